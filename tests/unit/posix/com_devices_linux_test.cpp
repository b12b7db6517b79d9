// The survey's record on a /dev and a /sys of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "link/com_devices.h"
#include "link/port_survey.h"
#include "tests/unit/posix/test_system.h"

namespace {

// The lookup and the description on a /dev and a /sys of the test's own.
class ComDevicesOnThisSystem : public ::testing::Test {
 protected:
  // EnterPrivateMounts returns an empty string on success and otherwise the reason shown when the
  // test is skipped; both tmpfs mounts must then be in place.
  void SetUp() override {
    const std::string whyNot = EnterPrivateMounts();
    if (!whyNot.empty()) GTEST_SKIP() << whyNot;
    for (const ScopedMount* mounted : {&dev_, &sys_}) ASSERT_TRUE(mounted->Mounted());
  }

  // Folder creation errors are ignored here; any that matter show up as the failed write.
  static void Make(const std::string& path, const std::string& content = "") {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    ASSERT_TRUE(WriteWholeFile(path, content)) << path;
  }

  // An ASSERT in a helper returns only from the helper, so callers check HasFatalFailure before
  // going on.
  static void Link(const std::string& path, const std::string& target) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::filesystem::create_symlink(target, path, error);
    ASSERT_FALSE(error) << path << ": " << error.message();
  }

  // Arguments follow mount(2): source, target, file system type, flags and data, here a tmpfs with
  // mode 755.
  ScopedMount dev_{"none", "/dev", "tmpfs", 0, "mode=755"};
  ScopedMount sys_{"none", "/sys", "tmpfs", 0, "mode=755"};
};

// A USB device's folder in sysfs as the kernel makes it.
void UsbDevice(const std::string& folder, const char* vendor, const char* product,
               const char* serial, const char* name) {
  // Attribute files end in a newline as the kernel writes them; an empty serial leaves the serial
  // file out.
  ASSERT_TRUE(WriteWholeFile(folder + "/idVendor", std::string(vendor) + "\n"));
  ASSERT_TRUE(WriteWholeFile(folder + "/idProduct", std::string(product) + "\n"));
  if (*serial != '\0') {
    ASSERT_TRUE(WriteWholeFile(folder + "/serial", std::string(serial) + "\n"));
  }
  ASSERT_TRUE(WriteWholeFile(folder + "/product", std::string(name) + "\n"));
}

TEST_F(ComDevicesOnThisSystem, PathAndAdapter) {
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
  ASSERT_EQ(mknod("/dev/ttyS0", S_IFCHR | 0600, makedev(4, 64)), 0);
  ASSERT_EQ(mknod("/dev/ttyUSB0", S_IFCHR | 0600, makedev(188, 0)), 0);
  ASSERT_EQ(mknod("/dev/ttyACM0", S_IFCHR | 0600, makedev(166, 0)), 0);
  // A link to nothing is no device.
  Link("/dev/ttyUSB1", "/dev/nowhere");
  ASSERT_EQ(mknod("/dev/ttyACM2", S_IFCHR | 0600, makedev(166, 2)), 0);

  // The dev file holds major:minor, and /sys/dev/char/major:minor links back to the tty's folder.
  Make("/sys/devices/platform/serial8250/tty/ttyS0/dev", "4:64\n");
  Link("/sys/dev/char/4:64", "../../devices/platform/serial8250/tty/ttyS0");
  // The root hub has the ids of a USB device too: the adapter is the first one up from the tty.
  Make(usb + "/1-2/1-2:1.0/bInterfaceNumber", "00\n");
  Make(usb + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0/dev", "188:0\n");
  Make(usb + "/1-3/1-3:1.2/bInterfaceNumber", "02\n");
  Make(usb + "/1-3/1-3:1.2/tty/ttyACM0/dev", "166:0\n");
  if (HasFatalFailure()) return;
  UsbDevice(usb, "1d6b", "0002", "0000:00:14.0", "xHCI Host Controller");
  UsbDevice(usb + "/1-2", "0403", "6001", "A1B2C3", "FT232R USB UART");
  // A UTF-8 product name with non-ASCII characters; DescribePort must return it decoded into wide
  // characters.
  UsbDevice(usb + "/1-3", "1209", "0001", "", "Funkger\xc3\xa4t \xe8\xa8\xad\xe5\xae\x9a");
  // usb.substr(5) drops "/sys/", so the relative target climbs from /sys/dev/char to /sys and back
  // down.
  Link("/sys/dev/char/188:0", "../../" + usb.substr(5) + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
  Link("/sys/dev/char/166:0", "../../" + usb.substr(5) + "/1-3/1-3:1.2/tty/ttyACM0");
  if (HasFatalFailure()) return;

  // The survey numbers ttyS0, ttyUSB0, ttyACM0 and ttyACM2 as COM1 to COM4: the dangling ttyUSB1
  // is skipped, and the gap at ttyACM1 does not end the series.
  SurveyPorts();
  EXPECT_EQ(DescribePort(L"COM1"), L"/dev/ttyS0");
  // The description adds the product name and, when there is one, the serial number in
  // parentheses.
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyUSB0 (FT232R USB UART, serial A1B2C3)");
  EXPECT_EQ(DescribePort(L"COM3"), L"/dev/ttyACM0 (Funkger\u00e4t \u8a2d\u5b9a)");
  EXPECT_EQ(DescribePort(L"COM4"), L"/dev/ttyACM2") << "beyond the gap at ttyACM1";
  EXPECT_EQ(DescribePort(L"COM5"), L"");
  // "COM01" is no port name even though COM1 exists.
  EXPECT_EQ(DescribePort(L"COM01"), L"");

  const struct {
    const wchar_t* Name;
    AdapterIdentity Adapter;
  } recorded[] = {
      {L"COM1", {}},
      {L"COM2", {"0403", "6001", "A1B2C3", "1-2", "00", "FT232R USB UART"}},
      {L"COM3", {"1209", "0001", "", "1-3", "02", "Funkger\xc3\xa4t \xe8\xa8\xad\xe5\xae\x9a"}},
      {L"COM4", {}},
  };
  // ttyS0 has no USB device above it and ttyACM2 no sysfs entry at all, so both record an empty
  // identity.
  for (const auto& port : recorded) {
    const std::optional<ComDevice> device = RecordedComDevice(port.Name);
    ASSERT_TRUE(device.has_value());
    const AdapterIdentity& got = device->Adapter;
    const AdapterIdentity& want = port.Adapter;
    // std::tie compares all six fields in one check and prints both sides when they differ.
    EXPECT_EQ(
        std::tie(got.Vendor, got.Product, got.Serial, got.PortPath, got.Interface, got.ProductName),
        std::tie(want.Vendor, want.Product, want.Serial, want.PortPath, want.Interface,
                 want.ProductName))
        << testing::PrintToString(std::wstring(port.Name));
  }
}

// A name keeps the device the survey found under it, whatever happens to /dev afterwards.
TEST_F(ComDevicesOnThisSystem, NamesStayWithTheSurveyedDevices) {
  const dev_t first = makedev(4, 64);
  const dev_t second = makedev(188, 0);
  ASSERT_EQ(mknod("/dev/ttyS0", S_IFCHR | 0600, first), 0);
  ASSERT_EQ(mknod("/dev/ttyUSB0", S_IFCHR | 0600, second), 0);
  // A regular file is accepted too, and the expectations record it with device number 0.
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
  // ttyS0 now has a different device number than it had at the survey.
  ASSERT_EQ(mknod("/dev/ttyS0", S_IFCHR | 0600, makedev(188, 1)), 0);
  // Each name keeps the path and device number read at the survey, not what /dev holds now.
  for (const auto& port : recorded) {
    const std::optional<ComDevice> device = RecordedComDevice(port.Name);
    ASSERT_TRUE(device.has_value()) << port.Path;
    EXPECT_EQ(device->Path, port.Path);
    EXPECT_EQ(device->Device, port.Device) << port.Path;
  }
  // COM2 keeps its vanished ttyUSB0 and is not shifted to the next device in the series.
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyUSB0") << "not the next device in the series";
  EXPECT_FALSE(RecordedComDevice(L"COM4").has_value());

  // The next start numbers what is there then.
  SurveyPorts();
  // After ttyUSB0 is gone the fresh survey moves ttyACM0 up to COM2 and leaves no COM3.
  EXPECT_EQ(DescribePort(L"COM2"), L"/dev/ttyACM0");
  EXPECT_EQ(RecordedComDevice(L"COM1")->Device, makedev(188, 1));
  EXPECT_FALSE(RecordedComDevice(L"COM3").has_value());
}

}  // namespace
