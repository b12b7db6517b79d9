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
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "link/device_holders.h"
#include "link/port_survey.h"
#include "link/serial_port.h"
#include "tests/unit/posix/test_system.h"

namespace {

using namespace std::string_literals;

// Opens of one file for writing by anyone, as the kernel reports them once each is closed. The
// open of a serial device for reading and writing is the one that raises its modem lines; a look
// at the node alone (O_PATH) opens nothing, though kernels before 6.5 report IN_OPEN for it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE) >= 0) {}
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }

  bool Watching() const { return watching_; }

  // The opens for writing closed since the last call.
  int Opens() {
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_CLOSE_WRITE) != 0) ++opens;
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
      other.reset();
      watch.Opens();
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

// Another program that only looks at the node (another of ours between its check of the node and
// its open, say) holds nothing: the open goes through. Two of ours racing would otherwise both
// refuse the port.
TEST_F(SurveyedPorts, ALookAtTheNodeIsNoHold) {
  std::string slave;
  MakePty(slave);
  ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyS0"), 0);
  SurveyPorts();
  EndPortSurvey();
  const ChildProcess other([&slave] { return open(slave.c_str(), O_PATH | O_CLOEXEC) >= 0; });
  ASSERT_TRUE(other.Ready());
  EXPECT_NE(OpenPort(L"COM1", PortSettings), 0);
  ClosePort();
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

// The pty made to look like a USB adapter in a /sys of the test's own: its device number leads to
// a USB device with the serial number (none for "") in the socket; no socket, no adapter.
void PlugAdapter(const std::string& slave, const char* serial, const std::string& socket) {
  std::error_code ignored;
  std::filesystem::remove_all("/sys/devices", ignored);
  std::filesystem::remove_all("/sys/dev", ignored);
  struct stat node {};
  ASSERT_EQ(stat(slave.c_str(), &node), 0);
  if (socket.empty()) return;
  const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + socket;
  const std::string tty = device + "/" + socket + ":1.0/ttyUSB0/tty/ttyUSB0";
  std::filesystem::create_directories(tty);
  std::filesystem::create_directories("/sys/dev/char");
  ASSERT_TRUE(WriteWholeFile(device + "/idVendor", "0403\n"));
  ASSERT_TRUE(WriteWholeFile(device + "/idProduct", "6001\n"));
  ASSERT_TRUE(WriteWholeFile(device + "/product", "FT232R USB UART\n"));
  if (*serial != '\0') {
    ASSERT_TRUE(WriteWholeFile(device + "/serial", serial + "\n"s));
  }
  ASSERT_TRUE(WriteWholeFile(device + "/" + socket + ":1.0/bInterfaceNumber", "00\n"));
  const std::string number =
      std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
  ASSERT_EQ(symlink(tty.c_str(), ("/sys/dev/char/" + number).c_str()), 0);
}

struct AdapterCase {
  const char* What;
  const char* Serial;
  const char* Socket;
  bool Opens;
};

// The kernel gives a new adapter the node and device number of the one pulled out before it.
TEST_F(SurveyedPorts, ANameOpensOnlyTheAdapterTheSurveyFound) {
  const ScopedMount sys("none", "/sys", "tmpfs", 0, "mode=755");
  ASSERT_TRUE(sys.Mounted());
  const struct {
    const char* Serial;
    std::vector<AdapterCase> Replugs;
  } recorded[] = {
      {"A1",
       {{"another adapter", "B2", "1-2", false},
        {"the same in another socket", "A1", "1-4", true},
        {"one without a serial number", "", "1-2", false},
        {"no USB device behind the number", "", "", false},
        {"the same back", "A1", "1-2", true}}},
      {"",
       {{"the same socket", "", "1-2", true},
        {"another socket", "", "1-3", false},
        {"one with a serial number", "C3", "1-2", false}}},
  };
  for (const auto& adapter : recorded) {
    std::string slave;
    const int master = MakePty(slave);
    unlink("/dev/ttyUSB0");
    ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyUSB0"), 0);
    PlugAdapter(slave, adapter.Serial, "1-2");
    if (HasFatalFailure()) return;
    SurveyPorts();
    EndPortSurvey();
    for (const AdapterCase& c : adapter.Replugs) {
      SCOPED_TRACE(std::string("recorded \"") + adapter.Serial + "\", then " + c.What);
      PlugAdapter(slave, c.Serial, c.Socket);
      if (HasFatalFailure()) return;
      const termios line = SetAnotherProgramsLine(slave);
      EXPECT_EQ(OpenPort(L"COM1", PortSettings) != 0, c.Opens);
      const uint8_t command[] = {'X', 'L', '1', '0', '0', '0', ';'};
      EXPECT_EQ(WriteBytes(command, 7), c.Opens ? 7 : 0);
      ClosePort();
      EXPECT_EQ(FarEnd(master), c.Opens ? "XL1000;" : "");
      EXPECT_TRUE(SameLine(LineOf(slave), line));
    }
  }
}

// The kernel writes its messages to an active console, and may take a login on it: it holds the
// port. A console that is not enabled holds nothing.
TEST_F(SurveyedPorts, AnActiveSystemConsoleIsNeverOpened) {
  char folder[] = "/tmp/qm-consoles.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string consoles = std::string(folder) + "/consoles";
  std::string slave;
  MakePty(slave);
  ASSERT_EQ(symlink(slave.c_str(), "/dev/ttyS0"), 0);
  struct stat node {};
  ASSERT_EQ(stat(slave.c_str(), &node), 0);
  const std::string number =
      std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
  const std::pair<const char*, bool> flags[] = {{"(EC  p a)", false}, {"( C  p a)", true}};
  for (const auto& [flag, opens] : flags) {
    SCOPED_TRACE(flag);
    ASSERT_TRUE(WriteWholeFile(consoles,
                               "tty0                 -WU (E  p  )    4:7\n"
                               "ttyS0                -W- " +
                                   std::string(flag) + "  " + number + "\n"));
    const ScopedMount shown(consoles.c_str(), "/proc/consoles", nullptr, MS_BIND);
    ASSERT_TRUE(shown.Mounted());
    const termios line = SetAnotherProgramsLine(slave);
    OpenWatch watch(slave);
    ASSERT_TRUE(watch.Watching());
    // Discovery's open, on the survey's look, and a job's, on a look of its own.
    SurveyPorts();
    for (int open = 0; open < 2; ++open) {
      EXPECT_EQ(OpenPort(L"COM1", PortSettings) != 0, opens) << "open " << open;
      ClosePort();
      EndPortSurvey();
    }
    if (!opens) {
      EXPECT_EQ(watch.Opens(), 0) << "the console was opened";
      EXPECT_TRUE(SameLine(LineOf(slave), line));
    }
  }
  unlink(consoles.c_str());
  rmdir(folder);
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

struct ConsoleLineCase {
  const char* Line;
  std::vector<dev_t> Consoles;
};

TEST(ParseConsoleList, TheDevicesOfEnabledConsoles) {
  const ConsoleLineCase cases[] = {
      {"ttyS0                -W- (EC  p a)    4:64", {makedev(4, 64)}},
      {"tty0                 -WU (E  p  )    4:7", {makedev(4, 7)}},
      {"ttyUSB0              -W- (E   p a)  188:0", {makedev(188, 0)}},
      {"ttyS1                -W- ( C  p a)    4:65", {}},
      {"ttyS2                -W- (  B p a)    4:66", {}},
      {"netcon0              -W- (E      )", {}},
      {"ttyS3                -W- (EC  p a)    4", {}},
      {"ttyS3                -W- (EC  p a)    4:x", {}},
      {"ttyS3 -W- EC p a 4:67", {}},
      {"", {}},
  };
  std::string all;
  std::vector<dev_t> allConsoles;
  for (const ConsoleLineCase& c : cases) {
    EXPECT_EQ(ParseConsoleList(c.Line), c.Consoles) << c.Line;
    all += std::string(c.Line) + "\n";
    allConsoles.insert(allConsoles.end(), c.Consoles.begin(), c.Consoles.end());
  }
  EXPECT_EQ(ParseConsoleList(all), allConsoles);
}

TEST(DescriptorOnlyLooks, OPathOnlyFromTheFlagsLine) {
  const std::pair<const char*, bool> cases[] = {
      {"pos:\t0\nflags:\t012100000\nmnt_id:\t25\nino:\t5\n", true},
      {"pos:\t0\nflags:\t010000000\n", true},
      {"pos:\t0\nflags:\t02104002\nmnt_id:\t25\n", false},
      {"pos:\t0\nflags:\t02\n", false},
      {"pos:\t010000000\n", false},
      {"flags:\t01x000000\n", false},
      {"flags:\t\n", false},
      {"", false},
  };
  for (const auto& [text, onlyLooks] : cases)
    EXPECT_EQ(DescriptorOnlyLooks(text), onlyLooks) << text;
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
