#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/port_survey.h"
#include "link/serial_port.h"
#include "link/sleep_clock.h"
#include "tests/unit/posix/test_system.h"

namespace {

using namespace std::string_literals;

std::string LockFileText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

bool Exists(const std::string& path) {
  struct stat entry {};
  return lstat(path.c_str(), &entry) == 0;
}

int ExclusiveFlag(int fd) {
  int exclusive = -1;
  return ioctl(fd, TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}

// Whether another program could take the device with flock; released again at once.
bool FlockFree(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(fd, LOCK_UN);
  return true;
}

// Up to count bytes from the far end, waiting at most a few seconds for each.
std::string ReadFarEnd(int master, std::size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) break;
    char chunk[256];
    const ssize_t got = read(master, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool WriteFarEnd(int master, const std::string& bytes) {
  return write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The pty's line discipline hands bytes on a moment after they were written.
int32_t WaitUntilWaiting(int32_t count) {
  for (int tries = 0; tries < 10000 && BytesWaiting() < count; ++tries) SleepMilliseconds(1);
  return BytesWaiting();
}

// Pseudo-terminals under the names the COM rule scans, on a /dev and a /run/lock of the test's
// own, in a private mount namespace: nothing of the host is seen or touched.
class PtyPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string whyNot = EnterPrivateMounts();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_EQ(MountPrivatePtyDev(mounts_), "");
    ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);
  }

  void TearDown() override {
    ClosePort();
    for (const int fd : fds_) close(fd);
  }

  // A pty whose slave is reachable as path; its master, the far end of the line.
  int MakePty(const std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0) fds_.push_back(master);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "no pty";
      return -1;
    }
    const char* slave = ptsname(master);
    EXPECT_EQ(symlink(slave, path.c_str()), 0) << path;
    // The survey at start, as discovery takes it, now with this device.
    SurveyPorts();
    return master;
  }

  // Another program's descriptor on the device, kept until the test ends.
  int OpenAgain(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::vector<int> fds_;

 private:
  PrivatePtyDev mounts_;
};

TEST_F(PtyPorts, OpenSetsARawLineAt9600EightNOne) {
  const int master = MakePty("/dev/ttyUSB0");
  // Start from a cooked line with flow control of every kind, and HUPCL off.
  termios before{};
  ASSERT_EQ(tcgetattr(master, &before), 0);
  before.c_iflag |= ICRNL | IXON | IXOFF | IXANY | BRKINT;
  before.c_oflag |= OPOST | ONLCR;
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  before.c_cflag |= CRTSCTS | CSTOPB;
  before.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CLOCAL);
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  ASSERT_EQ(tcsetattr(master, TCSANOW, &before), 0);

  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  termios line{};
  ASSERT_EQ(tcgetattr(master, &line), 0);
  EXPECT_EQ(cfgetospeed(&line), B9600);
  EXPECT_TRUE(cfgetispeed(&line) == B9600 || cfgetispeed(&line) == B0);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(line.c_cflag & HUPCL, 0u) << "HUPCL stays as it was";
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
}

TEST_F(PtyPorts, EveryByteValuePassesUnchangedBothWays) {
  const int master = MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  std::string all;
  for (int value = 0; value < 256; ++value) all += static_cast<char>(value);

  EXPECT_EQ(WriteBytes(reinterpret_cast<const uint8_t*>(all.data()), 256), 256);
  EXPECT_EQ(ReadFarEnd(master, 256), all);

  ASSERT_TRUE(WriteFarEnd(master, all));
  std::vector<uint8_t> got(256);
  EXPECT_EQ(ReadBytes(got.data(), 256), 256);
  EXPECT_EQ(std::string(got.begin(), got.end()), all);
  EXPECT_EQ(BytesWaiting(), 0) << "no echo, nothing added";
}

TEST_F(PtyPorts, HeldByEveryConventionUntilClosed) {
  MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  // Root gets past TIOCEXCL; a user's open would fail with EBUSY.
  const int other = OpenAgain("/dev/ttyUSB0");
  EXPECT_EQ(ExclusiveFlag(other), 1);
  EXPECT_FALSE(FlockFree(other));
  EXPECT_EQ(ReadWholeFile("/run/lock/LCK..ttyUSB0"), LockFileText(getpid()));

  ClosePort();
  EXPECT_EQ(ExclusiveFlag(other), 0) << "TIOCEXCL outlives our close unless cleared";
  EXPECT_TRUE(FlockFree(other));
  EXPECT_FALSE(Exists("/run/lock/LCK..ttyUSB0"));
  ClosePort();
}

struct HolderCase {
  const char* Convention;
  std::function<void(int fd)> Hold;
};

TEST_F(PtyPorts, RefusedWhileAnotherProgramHoldsIt) {
  std::optional<ChildProcess> lockOwner;
  const HolderCase holders[] = {
      {"flock", [](int fd) { ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0); }},
      {"TIOCEXCL", [](int fd) { ASSERT_EQ(ioctl(fd, TIOCEXCL), 0); }},
      {"lock file of a live program",
       [&lockOwner](int) {
         lockOwner.emplace();
         ASSERT_TRUE(lockOwner->Ready());
         ASSERT_TRUE(WriteWholeFile("/run/lock/LCK..ttyS0", LockFileText(lockOwner->Pid())));
       }},
  };
  MakePty("/dev/ttyS0");
  for (const HolderCase& holder : holders) {
    SCOPED_TRACE(holder.Convention);
    const int other = OpenAgain("/dev/ttyS0");
    holder.Hold(other);
    if (HasFatalFailure()) return;
    const std::string lockBefore = ReadWholeFile("/run/lock/LCK..ttyS0");
    const int descriptors = OpenDescriptorCount();

    EXPECT_EQ(OpenPort(L"COM1", PortSettings), 0);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(ReadWholeFile("/run/lock/LCK..ttyS0"), lockBefore);
    uint8_t byte = 0x5A;
    EXPECT_EQ(WriteBytes(&byte, 1), 0) << "no port is open";
    if (holder.Convention == "TIOCEXCL"s) {
      EXPECT_EQ(ExclusiveFlag(other), 1) << "the holder's flag is not ours to clear";
    }

    // The holder lets go.
    ioctl(other, TIOCNXCL);
    close(other);
    fds_.pop_back();
    unlink("/run/lock/LCK..ttyS0");
    lockOwner.reset();
    EXPECT_NE(OpenPort(L"COM1", PortSettings), 0);
    ClosePort();
  }
}

TEST_F(PtyPorts, AStaleLockFileIsReplaced) {
  const std::string stale[] = {LockFileText(DeadPid()), "", "not a pid\n"};
  MakePty("/dev/ttyUSB0");
  for (const std::string& text : stale) {
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_TRUE(WriteWholeFile("/run/lock/LCK..ttyUSB0", text));
    // Left a minute ago: a lock file with no line yet is stale only once nobody writes it.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, "/run/lock/LCK..ttyUSB0", times, 0), 0);
    ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
    EXPECT_EQ(ReadWholeFile("/run/lock/LCK..ttyUSB0"), LockFileText(getpid()));
    ClosePort();
    EXPECT_FALSE(Exists("/run/lock/LCK..ttyUSB0"));
  }
}

// Another program creates its lock file and has not written its pid yet: it is taking the port.
TEST_F(PtyPorts, ALockFileBeingWrittenRefusesTheOpen) {
  MakePty("/dev/ttyUSB0");
  ASSERT_TRUE(WriteWholeFile("/run/lock/LCK..ttyUSB0", ""));
  const int descriptors = OpenDescriptorCount();
  EXPECT_EQ(OpenPort(L"COM1", PortSettings), 0);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(ReadWholeFile("/run/lock/LCK..ttyUSB0"), "");
}

TEST_F(PtyPorts, ALockFileTakenOverIsNotOursToRemove) {
  MakePty("/dev/ttyUSB0");
  const ChildProcess other;
  ASSERT_TRUE(other.Ready());
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  ASSERT_EQ(unlink("/run/lock/LCK..ttyUSB0"), 0);
  ASSERT_TRUE(WriteWholeFile("/run/lock/LCK..ttyUSB0", LockFileText(other.Pid())));
  ClosePort();
  EXPECT_EQ(ReadWholeFile("/run/lock/LCK..ttyUSB0"), LockFileText(other.Pid()));
}

TEST_F(PtyPorts, ALockFolderWeCannotWriteDoesNotStopTheOpen) {
  MakePty("/dev/ttyUSB0");
  const ScopedMount readOnly("none", "/run/lock", "tmpfs", MS_RDONLY);
  ASSERT_TRUE(readOnly.Mounted());
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  const int other = OpenAgain("/dev/ttyUSB0");
  EXPECT_EQ(ExclusiveFlag(other), 1);
  EXPECT_FALSE(FlockFree(other));
  // Without a lock file our second open is still refused, by TIOCEXCL.
  EXPECT_EQ(OpenPort(L"COM1", PortSettings), 0);
  ClosePort();
  EXPECT_EQ(ExclusiveFlag(other), 0);
}

TEST_F(PtyPorts, ASecondOpenOfTheHeldPortFailsAndKeepsIt) {
  const int master = MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  EXPECT_EQ(OpenPort(L"COM1", PortSettings), 0);
  EXPECT_EQ(ReadWholeFile("/run/lock/LCK..ttyUSB0"), LockFileText(getpid()));
  ASSERT_TRUE(WriteFarEnd(master, "R:123;"));
  EXPECT_EQ(WaitUntilWaiting(6), 6);
  const uint8_t command[] = {'X', 'L', '1', '0', '0', '0', ';'};
  EXPECT_EQ(WriteBytes(command, 7), 7);
  EXPECT_EQ(ReadFarEnd(master, 7), "XL1000;");
}

TEST_F(PtyPorts, OpeningAnotherPortClosesTheOldOneOnceTheNewIsReady) {
  MakePty("/dev/ttyUSB0");
  const int second = MakePty("/dev/ttyUSB1");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  const int first = OpenAgain("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM2", PortSettings), 0);
  EXPECT_EQ(ExclusiveFlag(first), 0);
  EXPECT_TRUE(FlockFree(first));
  EXPECT_FALSE(Exists("/run/lock/LCK..ttyUSB0"));
  EXPECT_TRUE(Exists("/run/lock/LCK..ttyUSB1"));
  const uint8_t byte = '!';
  EXPECT_EQ(WriteBytes(&byte, 1), 1);
  EXPECT_EQ(ReadFarEnd(second, 1), "!");
}

// Shutdown closes the port for the rest of the process, so it runs in a child of its own.
TEST_F(PtyPorts, OnceClosedForGoodNoPortOpensAgain) {
  MakePty("/dev/ttyUSB0");
  const int other = OpenAgain("/dev/ttyUSB0");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (OpenPort(L"COM1", PortSettings) == 0) _exit(1);
        ClosePortForGood();
        if (ExclusiveFlag(other) != 0 || !FlockFree(other) || Exists("/run/lock/LCK..ttyUSB0")) {
          _exit(2);
        }
        if (OpenPort(L"COM1", PortSettings) != 0) _exit(3);
        if (Exists("/run/lock/LCK..ttyUSB0") || ExclusiveFlag(other) != 0) _exit(4);
        _exit(BytesWaiting() == 0 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

struct RefusedCase {
  const char* What;
  std::wstring Name;
  std::function<bool()> Make;
};

TEST_F(PtyPorts, NoDeviceOrNoTtyOpensNothing) {
  const RefusedCase cases[] = {
      {"nothing selected", L"", [] { return true; }},
      {"no device", L"COM2", [] { return WriteWholeFile("/dev/ttyS0", ""); }},
      {"a regular file", L"COM1", [] { return WriteWholeFile("/dev/ttyS0", "x"); }},
      {"a folder", L"COM1", [] { return mkdir("/dev/ttyS0", 0755) == 0; }},
      {"a device that is no tty", L"COM1", [] { return symlink("/dev/null", "/dev/ttyS0") == 0; }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(c.Make());
    SurveyPorts();
    const int descriptors = OpenDescriptorCount();
    EXPECT_EQ(OpenPort(c.Name, PortSettings), 0);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_EQ(FolderListing("/run/lock"), "") << "no lock file left behind";
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(BytesWaiting(), 0);
    EXPECT_EQ(ReadBytes(buffer, 4), 0);
    EXPECT_EQ(WriteBytes(buffer, 4), 0);
    EXPECT_EQ(buffer[0] + buffer[3], 5) << "the buffer is not touched";
    remove("/dev/ttyS0");
  }
}

TEST_F(PtyPorts, BytesWaitingCountsWithoutTakingAndReadsTakeInOrder) {
  const int master = MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  EXPECT_EQ(BytesWaiting(), 0);
  ASSERT_TRUE(WriteFarEnd(master, "R:042;"));
  ASSERT_EQ(WaitUntilWaiting(6), 6);
  EXPECT_EQ(BytesWaiting(), 6);
  uint8_t reply[6] = {};
  EXPECT_EQ(ReadBytes(reply, 4), 4);
  EXPECT_EQ(std::string(reply, reply + 4), "R:04");
  EXPECT_EQ(BytesWaiting(), 2);
  EXPECT_EQ(ReadBytes(reply, 2), 2);
  EXPECT_EQ(std::string(reply, reply + 2), "2;");
  EXPECT_EQ(BytesWaiting(), 0);
}

TEST_F(PtyPorts, ReadBytesWaitsForTheRest) {
  const int master = MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  ASSERT_TRUE(WriteFarEnd(master, "R:1"));
  ASSERT_EQ(WaitUntilWaiting(3), 3);
  uint8_t reply[6] = {};
  std::atomic<int32_t> result{-1};
  std::thread reader([&] { result = ReadBytes(reply, 6); });
  // However long the rest takes, the read does not come back with a part.
  SleepMilliseconds(50);
  EXPECT_EQ(result.load(), -1);
  ASSERT_TRUE(WriteFarEnd(master, "23;"));
  reader.join();
  EXPECT_EQ(result.load(), 6);
  EXPECT_EQ(std::string(reply, reply + 6), "R:123;");
}

TEST_F(PtyPorts, AWriteTheLineCannotTakeEndsAtItsDeadline) {
  const int master = MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  // Another writer fills the line until it takes nothing more; the far end reads nothing.
  const int other = OpenAgain("/dev/ttyUSB0");
  const char filler = '#';
  std::size_t filled = 0;
  // The kernel moves written bytes on to the far end's line discipline in a worker of its own,
  // later on a busy machine, and each move makes room again. Once that buffer holds its 4095
  // bytes nothing moves any more.
  constexpr int FarEndBuffer = 4095;
  for (int atFarEnd = 0; atFarEnd < FarEndBuffer;) {
    while (write(other, &filler, 1) == 1) ++filled;
    ASSERT_EQ(errno, EAGAIN);
    SleepMilliseconds(1);
    ASSERT_EQ(ioctl(master, FIONREAD, &atFarEnd), 0);
  }
  while (write(other, &filler, 1) == 1) ++filled;
  const uint8_t command[] = {'X', 'L', '1', '0', '0', '0', ';'};
  EXPECT_EQ(WriteBytes(command, 7), 0) << "the write came back at its deadline with nothing taken";

  EXPECT_EQ(ReadFarEnd(master, filled), std::string(filled, '#'));
  EXPECT_EQ(WriteBytes(command, 7), 7);
  EXPECT_EQ(ReadFarEnd(master, 7), "XL1000;");
}

TEST_F(PtyPorts, AHangUpMakesEveryOperationReturnZero) {
  const int master = MakePty("/dev/ttyUSB0");
  ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
  ASSERT_TRUE(WriteFarEnd(master, "R:"));
  ASSERT_EQ(WaitUntilWaiting(2), 2);
  uint8_t reply[6] = {};
  std::atomic<int32_t> result{-1};
  std::thread reader([&] { result = ReadBytes(reply, 6); });
  // The adapter is pulled while the read waits for the rest.
  close(master);
  fds_.erase(fds_.begin());
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(BytesWaiting(), 0);
  EXPECT_EQ(ReadBytes(reply, 6), 0);
  EXPECT_EQ(WriteBytes(reply, 6), 0);
}

TEST(SerialPortClosed, EveryOperationReturnsZeroAndTouchesNothing) {
  ClosePort();
  ClosePort();
  uint8_t buffer[4] = {9, 8, 7, 6};
  EXPECT_EQ(BytesWaiting(), 0);
  EXPECT_EQ(ReadBytes(buffer, 4), 0);
  EXPECT_EQ(WriteBytes(buffer, 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
}

// The descriptors of this process open on the file at path, told by the file itself: the text of
// a /proc/self/fd link is not unique, since a pty of another devpts instance (a terminal on stdin)
// reads "/dev/pts/0" just as this test's own first pty does.
int DescriptorsOn(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return -1;
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && opened.st_dev == file.st_dev && opened.st_ino == file.st_ino) {
      ++found;
    }
  }
  return found;
}

// Whether the thread is blocked in poll (the kernel names the system call it waits in).
bool WaitsInPoll(pid_t tid) {
  if (tid == 0) return false;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  long number = -1;
  const bool read = std::fscanf(file, "%ld", &number) == 1;
  std::fclose(file);
  return read && number == SYS_poll;
}

// Shutdown under a read that waits: the device is given up at once, but the descriptor stays the
// read's until the read ends, so its number never names another file under the read.
TEST_F(PtyPorts, ClosedForGoodUnderAWaitingReadKeepsItsDescriptorUntilTheReadEnds) {
  const int master = MakePty("/dev/ttyUSB0");
  const std::string slave = ptsname(master);
  const int other = OpenAgain("/dev/ttyUSB0");
  // The line is put back as it was found before the device is given up: raw, as a radio program
  // leaves it, the waiting read still ends with the bytes that come.
  termios raw{};
  ASSERT_EQ(tcgetattr(other, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &raw), 0);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (OpenPort(L"COM1", PortSettings) == 0) _exit(1);
        uint8_t reply[2] = {};
        std::atomic<int32_t> result{-1};
        std::atomic<pid_t> tid{0};
        std::thread reader([&] {
          tid = gettid();
          result = ReadBytes(reply, 2);
        });
        while (!WaitsInPoll(tid)) SleepMilliseconds(1);
        ClosePortForGood();
        if (ExclusiveFlag(other) != 0 || Exists("/run/lock/LCK..ttyUSB0")) _exit(2);
        if (DescriptorsOn(slave) != 2) _exit(3);
        if (!WriteFarEnd(master, "R:")) _exit(4);
        reader.join();
        if (result != 2) _exit(5);
        _exit(DescriptorsOn(slave) == 1 ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
