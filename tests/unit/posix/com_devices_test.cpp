/*
 * Checks how ComDevicePath turns a COMn name into a /dev path, first through an injected existence
 * check over sets of paths, then on a private tmpfs /dev and /sys together with DescribePort's USB
 * product name. The cases show the numbering: ttyS from index 0 upward until the first missing
 * index, then ttyUSB and then ttyACM the same way, with COMn taking the nth path found. Only "COM"
 * followed by a number from 1 to 99 without leading zeros names a port. The system tests need
 * private mounts and skip without them.
 */
#include "link/com_devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "tests/unit/posix/test_system.h"

namespace {

// Gives prefix0 up to prefix(count - 1), e.g. Series("/dev/ttyS", 4) is ttyS0 to ttyS3.
std::set<std::string> Series(const std::string& prefix, unsigned count) {
  std::set<std::string> paths;
  for (unsigned index = 0; index < count; ++index) paths.insert(prefix + std::to_string(index));
  return paths;
}

// Takes the first set by value and returns the union.
std::set<std::string> Join(std::set<std::string> paths, const std::set<std::string>& more) {
  paths.insert(more.begin(), more.end());
  return paths;
}

struct ComCase {
  const char* What;
  std::set<std::string> Devices;
  std::wstring Name;
  std::string Path;
};

TEST(ComDevicePath, NumbersTheSeriesInTurnUpToTheirFirstGap) {
  const std::set<std::string> fourAndUsb = Join(Series("/dev/ttyS", 4), {"/dev/ttyUSB0"});
  const std::set<std::string> gapAtS1 = {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB0"};
  const std::set<std::string> usbOnly = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"};
  const std::set<std::string> gapAtUsb0 = {"/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyACM0"};
  const std::set<std::string> many = Join(Series("/dev/ttyS", 32), {"/dev/ttyUSB0"});
  const std::set<std::string> tooMany = Series("/dev/ttyS", 120);
  const ComCase cases[] = {
      {"first", fourAndUsb, L"COM1", "/dev/ttyS0"},
      {"last ttyS", fourAndUsb, L"COM4", "/dev/ttyS3"},
      {"USB after 4 ttyS", fourAndUsb, L"COM5", "/dev/ttyUSB0"},
      {"past the last device", fourAndUsb, L"COM6", ""},
      {"gap at ttyS1 stops the ttyS scan", gapAtS1, L"COM2", "/dev/ttyUSB0"},
      {"nothing after the gap", gapAtS1, L"COM3", ""},
      {"no ttyS", usbOnly, L"COM2", "/dev/ttyUSB1"},
      {"ACM last", usbOnly, L"COM3", "/dev/ttyACM0"},
      {"a series starts at 0", gapAtUsb0, L"COM2", "/dev/ttyACM0"},
      {"USB after 32 ttyS", many, L"COM33", "/dev/ttyUSB0"},
      {"two digits", many, L"COM10", "/dev/ttyS9"},
      {"COM99", tooMany, L"COM99", "/dev/ttyS98"},
      {"no devices", {}, L"COM1", ""},
  };
  // The lambda stands in for the file system: a path exists only if the case lists it.
  for (const ComCase& c : cases) {
    const auto exists = [&c](const std::string& path) { return c.Devices.count(path) == 1; };
    EXPECT_EQ(ComDevicePath(c.Name, exists), c.Path) << c.What;
  }
}

// Zero, leading zeros, 100, other letter case, spaces, signs, trailing text, fullwidth digits and
// device paths are all refused even though 120 ttyS devices exist.
TEST(ComDevicePath, OnlyCOMAndANumberFrom1To99NamesAPort) {
  const std::set<std::string> devices = Series("/dev/ttyS", 120);
  const auto exists = [&devices](const std::string& path) { return devices.count(path) == 1; };
  const wchar_t* notPorts[] = {L"",       L"COM",   L"COM0",        L"COM01",     L"COM007",
                               L"COM100", L"com1",  L"Com1",        L"COM1 ",     L" COM1",
                               L"COM+1",  L"COM-1", L"COM1x",       L"COMx",      L"COM\uff11",
                               L"LPT1",   L"COM 1", L"\\\\.\\COM1", L"/dev/ttyS0"};
  for (const wchar_t* name : notPorts) {
    EXPECT_EQ(ComDevicePath(name, exists), "") << testing::PrintToString(std::wstring(name));
  }
}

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

// ttyS0's device link leads to a platform folder without a product file, so its description is the
// bare path; the product file placed directly in /sys/devices must not be picked up for it.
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
  // ttyUSB0's device link points at the port folder inside the interface, two levels below the 1-2
  // folder that holds product.
  Link("/sys/class/tty/ttyUSB0/device", "../../../" + usb.substr(5) + "/1-2/1-2:1.0/ttyUSB0");
  Make(usb + "/1-3/product", "Funkger\xc3\xa4t \xe8\xa8\xad\xe5\xae\x9a\n");
  Make(usb + "/1-3/1-3:1.0/tty/ttyACM0/dev");
  // ttyACM0's device link points at the interface folder itself, one level below its product file.
  Link("/sys/class/tty/ttyACM0/device", "../../../" + usb.substr(5) + "/1-3/1-3:1.0");
  if (HasFatalFailure()) return;

  EXPECT_EQ(ComDevicePath(L"COM2"), "/dev/ttyUSB0");
  EXPECT_EQ(DescribePort(L"COM1"), L"/dev/ttyS0");
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyUSB0 (FT232R USB UART)");
  EXPECT_EQ(DescribePort(L"COM3"), L"/dev/ttyACM0 (Funkger\u00e4t \u8a2d\u5b9a)");
  // The gap at ttyACM1 ends that series and the dangling ttyUSB1 does not count, so ttyACM2 gets
  // no name.
  EXPECT_EQ(DescribePort(L"COM4"), L"");
  EXPECT_EQ(DescribePort(L"COM01"), L"");
}

}  // namespace
