#include "link/com_devices.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

constexpr const char* DeviceSeries[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};

// 1 to 99 for "COM" followed by a number without leading zeros; 0 for anything else.
int PortNumber(std::wstring_view name) {
  constexpr std::wstring_view prefix = L"COM";
  if (!name.starts_with(prefix)) return 0;
  const std::wstring_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 2 || digits.front() == L'0') return 0;
  int number = 0;
  for (const wchar_t digit : digits) {
    if (digit < L'0' || digit > L'9') return 0;
    number = number * 10 + (digit - L'0');
  }
  return number;
}

// sysfs texts are UTF-8; a stray byte becomes U+FFFD and a cut-off sequence is dropped.
std::wstring FromUtf8(std::string_view bytes) {
  std::wstring text;
  char32_t code = 0;
  int pending = 0;
  for (const char byte : bytes) {
    const auto unit = static_cast<unsigned char>(byte);
    if ((unit & 0xC0) == 0x80) {
      if (pending == 0) {
        text += L'\uFFFD';
        continue;
      }
      code = (code << 6) | (unit & 0x3F);
      if (--pending == 0) text += static_cast<wchar_t>(code);
      continue;
    }
    if (unit < 0x80) {
      pending = 0;
      text += static_cast<wchar_t>(unit);
      continue;
    }
    pending = unit >= 0xF0 ? 3 : unit >= 0xE0 ? 2 : 1;
    code = unit & (0x3F >> pending);
  }
  return text;
}

// A USB serial adapter's tty sits a few levels below the USB device that names its product.
// Linux only: this is where sysfs keeps it.
std::string UsbProductName(const std::string& deviceBase) {
  const std::string link = "/sys/class/tty/" + deviceBase + "/device";
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(link.c_str(), nullptr),
                                                         &std::free);
  if (!real) return {};
  constexpr std::string_view devices = "/sys/devices/";
  for (std::string folder = real.get(); folder.starts_with(devices);
       folder.erase(folder.rfind('/'))) {
    std::ifstream product(folder + "/product");
    std::string line;
    if (std::getline(product, line) && !line.empty()) return line;
  }
  return {};
}

}  // namespace

std::string ComDevicePath(std::wstring_view name, const PathExistsFunction& exists) {
  int remaining = PortNumber(name);
  if (remaining == 0) return {};
  for (const char* series : DeviceSeries) {
    for (unsigned index = 0;; ++index) {
      std::string path = series + std::to_string(index);
      if (!exists(path)) break;
      if (--remaining == 0) return path;
    }
  }
  return {};
}

std::string ComDevicePath(std::wstring_view name) {
  return ComDevicePath(name, [](const std::string& path) {
    struct stat entry {};
    return stat(path.c_str(), &entry) == 0;
  });
}

std::wstring DescribePort(const std::wstring& name) {
  const std::string path = ComDevicePath(name);
  if (path.empty()) return {};
  std::wstring description = FromUtf8(path);
  const std::string product = UsbProductName(path.substr(path.rfind('/') + 1));
  if (!product.empty()) description += L" (" + FromUtf8(product) + L")";
  return description;
}
