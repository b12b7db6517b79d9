// The serial port against what real devices do and an ideal pty hides: a name bound to the device
// the survey found, other programs' holds seen without opening the device, and the device left as
// it was found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/device_holders.h"
#include "link/port_survey.h"
#include "link/serial_port.h"
#include "tests/unit/posix/test_system.h"

namespace {

// Opens of one file by anyone, as the kernel reports them.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0) {}
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }

  bool Watching() const { return watching_; }

  // The opens reported since the last call.
  int Opens() {
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
  bool watching_;
};

bool SameLine(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) &&
         std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc, b.c_cc + NCCS);
}

// Ptys under the names the COM rule scans, in a /dev and /run/lock of the test's own.
class SurveyedPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string whyNot = EnterPrivateMounts();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    ASSERT_EQ(MountPrivatePtyDev(mounts_), "");
  }

  void TearDown() override {
    ClosePort();
    for (const int fd : masters_) close(fd);
  }

  // A new pty: its master, the far end of the line; slave is its device path.
  int MakePty(std::string& slave) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "no pty";
      return -1;
    }
    masters_.push_back(master);
    slave = ptsname(master);
    return master;
  }

  // The line another program left: 38400 baud, cooked, with every kind of flow control.
  static termios SetAnotherProgramsLine(const std::string& device) {
    termios line{};
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &line), 0);
    line.c_iflag |= ICRNL | IXON | IXOFF;
    line.c_lflag |= ICANON | ECHO | ISIG;
    line.c_cflag |= CRTSCTS;
    cfsetispeed(&line, B38400);
    cfsetospeed(&line, B38400);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
    EXPECT_EQ(tcgetattr(fd, &line), 0);
    close(fd);
    return line;
  }

  static termios LineOf(const std::string& device) {
    termios line{};
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(tcgetattr(fd, &line), 0);
    close(fd);
    return line;
  }

  static std::string FarEnd(int master) {
    std::string bytes;
    char chunk[256];
    for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;) bytes.append(chunk, got);
    return bytes;
  }

 private:
  std::vector<int> masters_;
  PrivatePtyDev mounts_;
};

struct ReplugCase {
  const char* What;
  // What becomes of /dev/ttyUSB0 after the survey, given the surveyed device and another one.
  std::function<bool(const std::string& surveyed, const std::string& other)> Replug;
  bool Opens;
};

TEST_F(SurveyedPorts, ANameOpensOnlyTheDeviceTheSurveyFound) {
  const ReplugCase cases[] = {
      {"unplugged", [](const std::string&, const std::string&) { return true; }, false},
      {"another device under the name",
       [](const std::string&, const std::string& other) {
         return symlink(other.c_str(), "/dev/ttyUSB0") == 0;
       },
       false},
      {"no device any more",
       [](const std::string&, const std::string&) { return WriteWholeFile("/dev/ttyUSB0", ""); },
       false},
      {"the same device back",
       [](const std::string& surveyed, const std::string&) {
         return symlink(surveyed.c_str(), "/dev/ttyUSB0") == 0;
       },
       true},
  };
  std::string surveyed;
  std::string other;
  const int surveyedEnd = MakePty(surveyed);
  const int otherEnd = MakePty(other);
  ASSERT_EQ(symlink(surveyed.c_str(), "/dev/ttyUSB0"), 0);
  // The next device in the series: the old numbering at every open would make it COM1.
  ASSERT_EQ(symlink(other.c_str(), "/dev/ttyACM0"), 0);
  SurveyPorts();
  const termios otherLine = SetAnotherProgramsLine(other);
  for (const ReplugCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The previous row's node, if it left one, goes first.
    unlink("/dev/ttyUSB0");
    ASSERT_TRUE(c.Replug(surveyed, other));
    OpenWatch watch(other);
    ASSERT_TRUE(watch.Watching());
    EXPECT_EQ(OpenPort(L"COM1", PortSettings) != 0, c.Opens);
    const uint8_t command[] = {'X', 'L', '1', '0', '0', '0', ';'};
    EXPECT_EQ(WriteBytes(command, 7), c.Opens ? 7 : 0);
    ClosePort();
    EXPECT_EQ(FarEnd(surveyedEnd), c.Opens ? "XL1000;" : "");
    EXPECT_EQ(FarEnd(otherEnd), "") << "the other device received nothing";
    EXPECT_EQ(watch.Opens(), 0) << "the other device was opened";
    EXPECT_TRUE(SameLine(LineOf(other), otherLine));
  }
}

struct HolderCase {
  const char* What;
  // Runs in the other program: takes the device open on fd.
  std::function<bool(int fd)> Hold;
};

// Another program holds the device: its lock or its descriptor is seen without opening the
// device, by the survey's look (discovery) and by the look of a later open (a job).
TEST_F(SurveyedPorts, AHeldDeviceIsNeverOpened) {
  const HolderCase holders[] = {
      {"flock", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }},
      {"POSIX lock",
       [](int fd) {
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         return fcntl(fd, F_SETLK, &lock) == 0;
       }},
      {"open, no lock", [](int) { return true; }},
  };
  for (const HolderCase& holder : holders) {
    for (const bool heldAtSurvey : {true, false}) {
      SCOPED_TRACE(std::string(holder.What) + (heldAtSurvey ? ", held at the survey" : ", later"));
      std::string slave;
      MakePty(slave);
      unlink("/dev/ttyS0");
      ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyS0"), 0);
      const auto take = [&holder, &slave] {
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && holder.Hold(fd);
      };
      std::optional<ChildProcess> other;
      if (heldAtSurvey) other.emplace(take);
      SurveyPorts();
      if (!heldAtSurvey) {
        // Discovery found it free; the other program takes it afterwards.
        ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
        ClosePort();
        other.emplace(take);
      }
      ASSERT_TRUE(other->Ready());
      const termios line = SetAnotherProgramsLine(slave);
      OpenWatch watch(slave);
      ASSERT_TRUE(watch.Watching());

      EXPECT_EQ(OpenPort(L"COM1", PortSettings), 0);
      EXPECT_EQ(watch.Opens(), 0) << "the held device was opened";
      EXPECT_TRUE(SameLine(LineOf(slave), line)) << "the holder's line was changed";
      EXPECT_EQ(FolderListing("/run/lock"), "") << "no lock file left behind";

      // Once the holder has let go, the same open goes through: the watch sees it.
      watch.Opens();
      other.reset();
      EXPECT_NE(OpenPort(L"COM1", PortSettings), 0);
      ClosePort();
      EXPECT_GE(watch.Opens(), 1);
    }
  }
}

// Discovery's opens use the survey's look; once it has ended, a job's open looks afresh, also on
// a name that discovery's own open never reached the look for.
TEST_F(SurveyedPorts, AJobLooksAfreshOnceDiscoveryHasEnded) {
  std::string slave;
  MakePty(slave);
  ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyS0"), 0);
  SurveyPorts();
  EndPortSurvey();
  const ChildProcess other([&slave] { return open(slave.c_str(), O_RDWR | O_NOCTTY) >= 0; });
  ASSERT_TRUE(other.Ready());
  OpenWatch watch(slave);
  ASSERT_TRUE(watch.Watching());
  EXPECT_EQ(OpenPort(L"COM1", PortSettings), 0);
  EXPECT_EQ(watch.Opens(), 0) << "the held device was opened";
}

// Shutdown has begun: an open that comes now touches neither the device nor the lock folder.
TEST_F(SurveyedPorts, OnceClosedForGoodNothingIsOpened) {
  std::string slave;
  MakePty(slave);
  ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyUSB0"), 0);
  SurveyPorts();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ClosePortForGood();
        OpenWatch device(slave);
        OpenWatch lockFolder("/run/lock");
        if (!device.Watching() || !lockFolder.Watching()) _exit(1);
        if (OpenPort(L"COM1", PortSettings) != 0) _exit(2);
        if (device.Opens() != 0) _exit(3);
        _exit(lockFolder.Opens() == 0 && FolderListing("/run/lock").empty() ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(SurveyedPorts, TheLineAsFoundGoesBackAtClose) {
  std::string slave;
  const int master = MakePty(slave);
  ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyUSB0"), 0);
  SurveyPorts();
  const termios found = SetAnotherProgramsLine(slave);
  for (int round = 0; round < 2; ++round) {
    ASSERT_NE(OpenPort(L"COM1", PortSettings), 0);
    termios during{};
    ASSERT_EQ(tcgetattr(master, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), B9600);
    EXPECT_EQ(during.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    ClosePort();
    EXPECT_TRUE(SameLine(LineOf(slave), found)) << "round " << round;
  }
}

}  // namespace

namespace {

struct LockLineCase {
  const char* Line;
  std::vector<std::string> Locked;  // "major:minor:inode" in decimal
};

TEST(ParseLockList, EveryHoldingLockOfAnotherProcessByFileSystemAndInode) {
  constexpr pid_t own = 4242;
  const LockLineCase cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", {"0:5:87"}},
      {"2: POSIX  ADVISORY  WRITE 99 fe:00:10953798 0 0", {"254:0:10953798"}},
      {"3: OFDLCK ADVISORY  READ  -1 103:1a:12 0 EOF", {"259:26:12"}},
      {"4: LEASE  ACTIVE    READ  77 00:1a:9 0 EOF", {"0:26:9"}},
      {"5: -> FLOCK  ADVISORY  WRITE 555 00:05:87 0 EOF", {}},
      {"6: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF", {}},
      {"7: FLOCK  ADVISORY  WRITE x 00:05:87 0 EOF", {}},
      {"8: FLOCK  ADVISORY  WRITE 12 00:05 0 EOF", {}},
      {"9: FLOCK  ADVISORY  WRITE 12 0g:05:1 0 EOF", {}},
      {"garbage", {}},
      {"", {}},
  };
  std::string all;
  std::vector<std::string> allLocked;
  for (const LockLineCase& c : cases) {
    std::vector<std::string> locked;
    for (const LockedFile& file : ParseLockList(c.Line, own)) {
      locked.push_back(std::to_string(file.Major) + ":" + std::to_string(file.Minor) + ":" +
                       std::to_string(file.Inode));
    }
    EXPECT_EQ(locked, c.Locked) << c.Line;
    all += std::string(c.Line) + "\n";
    allLocked.insert(allLocked.end(), c.Locked.begin(), c.Locked.end());
  }
  // The whole file at once gives the same, line by line.
  EXPECT_EQ(ParseLockList(all, own).size(), allLocked.size());
}

// A descriptor on a file system that does not answer (a hung network or FUSE mount) is passed
// over by the look at who holds a device, instead of making it wait.
TEST(FindDeviceHolders, NeverWaitsOnAFileOutsideDev) {
  const std::string whyNot = EnterPrivateMounts();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fuse, 0) << "no /dev/fuse";
  char folder[] = "/tmp/qm-fuse.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  {
    // No server ever answers: every look at a file in it waits until the connection ends.
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    const ScopedMount hung("quellmark-test", folder, "fuse", MS_NOSUID | MS_NODEV, options.c_str());
    ASSERT_TRUE(hung.Mounted());
    const ChildProcess holder([fuse, &folder] {
      close(fuse);
      return open(folder, O_PATH | O_CLOEXEC) >= 0;
    });
    ASSERT_TRUE(holder.Ready());
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread look([&done] {
      FindDeviceHolders({makedev(4, 64)});
      done.set_value();
    });
    const bool answered = finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Ends the connection: a look still waiting comes back.
    close(fuse);
    look.join();
    EXPECT_TRUE(answered) << "the look waited on the FUSE file";
  }
  rmdir(folder);
}

}  // namespace
