// The survey's record on a /dev and a /sys of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "link/com_devices.h"
#include "link/port_survey.h"
#include "tests/unit/posix/test_system.h"

namespace {

// The lookup and the description on a /dev and a /sys of the test's own.
class ComDevicesOnThisSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string whyNot = EnterPrivateMounts();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    for (const ScopedMount* mounted : {&dev_, &sys_}) ASSERT_TRUE(mounted->Mounted());
  }

  static void Make(const std::string& path, const std::string& content = "") {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    ASSERT_TRUE(WriteWholeFile(path, content)) << path;
  }

  static void Link(const std::string& path, const std::string& target) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::filesystem::create_symlink(target, path, error);
    ASSERT_FALSE(error) << path << ": " << error.message();
  }

  ScopedMount dev_{"none", "/dev", "tmpfs", 0, "mode=755"};
  ScopedMount sys_{"none", "/sys", "tmpfs", 0, "mode=755"};
};

TEST_F(ComDevicesOnThisSystem, PathAndUsbProductName) {
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
  Make("/dev/ttyS0");
  Make("/dev/ttyUSB0");
  Make("/dev/ttyACM0");
  // A link to nothing is no device.
  Link("/dev/ttyUSB1", "/dev/nowhere");
  Make("/dev/ttyACM2");

  Make("/sys/devices/platform/serial8250/tty/ttyS0/dev");
  Make("/sys/devices/product", "not a USB device\n");
  Link("/sys/class/tty/ttyS0/device", "../../../devices/platform/serial8250");
  Make(usb + "/1-2/product", "FT232R USB UART\n");
  Make(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0/dev");
  Link("/sys/class/tty/ttyUSB0/device", "../../../" + usb.substr(5) + "/1-2/1-2:1.0/ttyUSB0");
  Make(usb + "/1-3/product", "Funkger\xc3\xa4t \xe8\xa8\xad\xe5\xae\x9a\n");
  Make(usb + "/1-3/1-3:1.0/tty/ttyACM0/dev");
  Link("/sys/class/tty/ttyACM0/device", "../../../" + usb.substr(5) + "/1-3/1-3:1.0");
  if (HasFatalFailure()) return;

  SurveyPorts();
  EXPECT_EQ(DescribePort(L"COM1"), L"/dev/ttyS0");
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyUSB0 (FT232R USB UART)");
  EXPECT_EQ(DescribePort(L"COM3"), L"/dev/ttyACM0 (Funkger\u00e4t \u8a2d\u5b9a)");
  EXPECT_EQ(DescribePort(L"COM4"), L"/dev/ttyACM2") << "beyond the gap at ttyACM1";
  EXPECT_EQ(DescribePort(L"COM5"), L"");
  EXPECT_EQ(DescribePort(L"COM01"), L"");
}

// A name keeps the device the survey found under it, whatever happens to /dev afterwards.
TEST_F(ComDevicesOnThisSystem, NamesStayWithTheSurveyedDevices) {
  const dev_t first = makedev(4, 64);
  const dev_t second = makedev(188, 0);
  ASSERT_EQ(mknod("/dev/ttyS0", S_IFCHR | 0600, first), 0);
  ASSERT_EQ(mknod("/dev/ttyUSB0", S_IFCHR | 0600, second), 0);
  Make("/dev/ttyACM0");
  if (HasFatalFailure()) return;
  SurveyPorts();
  const struct {
    const wchar_t* Name;
    std::string Path;
    dev_t Device;
  } recorded[] = {{L"COM1", "/dev/ttyS0", first},
                  {L"COM2", "/dev/ttyUSB0", second},
                  {L"COM3", "/dev/ttyACM0", 0}};
  // The adapter behind COM2 is unplugged and another one takes ttyS0's place.
  ASSERT_EQ(unlink("/dev/ttyUSB0"), 0);
  ASSERT_EQ(unlink("/dev/ttyS0"), 0);
  ASSERT_EQ(mknod("/dev/ttyS0", S_IFCHR | 0600, makedev(188, 1)), 0);
  for (const auto& port : recorded) {
    const std::optional<ComDevice> device = RecordedComDevice(port.Name);
    ASSERT_TRUE(device.has_value()) << port.Path;
    EXPECT_EQ(device->Path, port.Path);
    EXPECT_EQ(device->Device, port.Device) << port.Path;
  }
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyUSB0") << "not the next device in the series";
  EXPECT_FALSE(RecordedComDevice(L"COM4").has_value());

  // The next start numbers what is there then.
  SurveyPorts();
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyACM0");
  EXPECT_EQ(RecordedComDevice(L"COM1")->Device, makedev(188, 1));
  EXPECT_FALSE(RecordedComDevice(L"COM3").has_value());
}

}  // namespace
