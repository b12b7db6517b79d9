// The benchmark's start-up floor on Linux: what any Qt program that starts as the program does
// pays before its own work. It shows a plain 600 x 400 window with a list, tries the names COM1 to
// COM99 as port discovery does (each name's device found by the same series of /dev nodes, opened,
// locked, set to 9600 8N1 and let go again), then adds one entry to the list and runs the event
// loop until it is ended. It shares no code with the program. It prints how many ports it could
// open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QListWidget>
#include <QTime>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kSeries[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};

// COMn is the nth existing node of the series, each counted from 0 up to its first gap.
std::string DeviceOf(int number) {
  for (const char* series : kSeries) {
    for (int index = 0;; ++index) {
      std::string path = series + std::to_string(index);
      struct stat entry {};
      if (stat(path.c_str(), &entry) != 0) break;
      if (--number == 0) return path;
    }
  }
  return {};
}

bool SetLine(int fd) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return false;
  cfmakeraw(&line);
  line.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  line.c_cflag |= CREAD | CLOCAL;
  return cfsetispeed(&line, B9600) == 0 && cfsetospeed(&line, B9600) == 0 &&
         tcsetattr(fd, TCSANOW, &line) == 0;
}

// Lock file, exclusive open, RTS off and the line settings, then all of it undone.
bool TryPort(const std::string& device) {
  const std::string lock = "/run/lock/LCK.." + device.substr(device.rfind('/') + 1);
  const int lockFd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lockFd >= 0) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = write(lockFd, text, static_cast<size_t>(length)) == length;
    close(lockFd);
    if (!written) unlink(lock.c_str());
  }
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  bool usable = false;
  if (fd >= 0) {
    int exclusive = 0;
    int rts = TIOCM_RTS;
    usable = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive == 0 &&
             flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0 &&
             (ioctl(fd, TIOCMBIC, &rts) == 0 || errno == ENOTTY || errno == EINVAL) && SetLine(fd);
    ioctl(fd, TIOCNXCL);
    close(fd);
  }
  if (lockFd >= 0) unlink(lock.c_str());
  return usable;
}

}  // namespace

int main(int, char** argv) {
  int arguments = 1;
  QApplication application(arguments, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("bare window"));
  window.setFixedSize(600, 400);
  auto* list = new QListWidget(&window);
  list->setGeometry(10, 50, 580, 320);
  window.show();
  int found = 0;
  for (int number = 1; number <= 99; ++number) {
    const std::string device = DeviceOf(number);
    if (!device.empty() && TryPort(device)) ++found;
  }
  // The bench checks that the port it provided was usable, as it is for the program.
  std::printf("bare window found %d\n", found);
  std::fflush(stdout);
  list->addItem(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                QStringLiteral(" Start program"));
  return QApplication::exec();
}
