// The benchmark's reference on Linux: the 1024 exchanges of a transfer, with the same line settings
// and the same reply wait as the program, but nothing else: no window, no threads, no shared code.
// Whatever the program spends beyond this loop is its own cost.
//
//   bare_loop_posix DEVICE read          reads the 1024 settings, prints the sum of the values
//   bare_loop_posix DEVICE write VALUE   writes VALUE to every address
//
// Exit status 0 when all 1024 exchanges were answered, 1 on a reply time-out, 2 on bad usage or a
// port that does not open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSettings = 1024;
constexpr int kWireOffset = 1000;
constexpr int kReadReply = 6;
constexpr int kWriteReply = 4;
constexpr int kPollLimit = 500;

int Port = -1;
char Tx[17];
char Rx[17];

void SleepMs(long milliseconds) {
  timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR) {
  }
}

// The program's open: never our controlling terminal, refused while someone else holds the device
// (TIOCEXCL or flock), then held exclusively, RTS dropped at once, raw 9600 8N1 with the modem
// lines ignored and no flow control.
bool OpenLine(const char* device) {
  Port = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (Port < 0) return false;
  int exclusive = 0;
  if (ioctl(Port, TIOCGEXCL, &exclusive) != 0 || exclusive != 0) return false;
  if (flock(Port, LOCK_EX | LOCK_NB) != 0 || ioctl(Port, TIOCEXCL) != 0) return false;
  int rts = TIOCM_RTS;
  if (ioctl(Port, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL) return false;
  termios line{};
  if (tcgetattr(Port, &line) != 0) return false;
  cfmakeraw(&line);
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CREAD | CLOCAL;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, B9600) != 0 || cfsetospeed(&line, B9600) != 0) return false;
  return tcsetattr(Port, TCSANOW, &line) == 0;
}

void CloseLine() {
  ioctl(Port, TIOCNXCL);
  close(Port);
  Port = -1;
}

int Waiting() {
  int waiting = 0;
  return ioctl(Port, FIONREAD, &waiting) == 0 ? waiting : 0;
}

// Reads exactly count bytes that are known to be waiting.
bool Take(int count) {
  int got = 0;
  while (got < count) {
    const ssize_t part = read(Port, Rx + got, static_cast<size_t>(count - got));
    if (part > 0) {
      got += static_cast<int>(part);
    } else if (part == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
  return true;
}

void Drain() {
  SleepMs(100);
  for (int waiting = Waiting(); waiting > 0; waiting = Waiting()) {
    if (!Take(waiting < static_cast<int>(sizeof Rx) ? waiting : static_cast<int>(sizeof Rx))) {
      return;
    }
  }
}

// One command out, then the program's reply wait: a poll after each 1 ms sleep, done when exactly
// the reply's length is waiting, given up at the 500th poll. A command is a few bytes: a pty or
// a UART buffer takes it whole.
bool Exchange(int length, int reply) {
  if (write(Port, Tx, static_cast<size_t>(length)) != length) return false;
  int polls = 0;
  do {
    SleepMs(1);
    ++polls;
  } while (Waiting() != reply && polls != kPollLimit);
  return polls != kPollLimit && Take(reply);
}

int Usage() {
  std::fputs("usage: bare_loop_posix DEVICE read | bare_loop_posix DEVICE write VALUE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const bool writing = std::strcmp(argv[2], "write") == 0;
  if (!writing && std::strcmp(argv[2], "read") != 0) return Usage();
  if (writing && argc < 4) return Usage();
  const long value = writing ? std::strtol(argv[3], nullptr, 10) : 0;
  if (value < 0 || value > 255) return Usage();

  if (!OpenLine(argv[1])) {
    std::perror("bare_loop_posix: cannot open the port");
    return 2;
  }
  Drain();
  long sum = 0;
  for (int address = 0; address < kSettings; ++address) {
    const int wire = address + kWireOffset;
    const bool answered =
        writing ? Exchange(std::snprintf(Tx, sizeof Tx, "XS%d %ld;", wire, value), kWriteReply)
                : Exchange(std::snprintf(Tx, sizeof Tx, "XL%d;", wire), kReadReply);
    if (!answered) {
      std::fprintf(stderr, "bare_loop_posix: no reply at address %d\n", address);
      CloseLine();
      return 1;
    }
    if (!writing) {
      const char digits[4] = {Rx[2], Rx[3], Rx[4], '\0'};
      sum += std::strtol(digits, nullptr, 10) & 0xFF;
    }
  }
  CloseLine();
  std::printf("%s 1024 sum %ld\n", writing ? "write" : "read", writing ? value * kSettings : sum);
  return 0;
}
