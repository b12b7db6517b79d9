// The identity of a USB serial adapter, read from sysfs.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <memory>

#include "link/adapter_identity.h"
#include "link/posix_support.h"

namespace {

// A sysfs attribute's one line, without its newline; empty when it is not there.
std::string Attribute(const std::string& folder, const char* name) {
  std::string text;
  if (!ReadSmallFile(AT_FDCWD, (folder + "/" + name).c_str(), text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

AdapterIdentity ReadAdapterIdentity(dev_t device) {
  AdapterIdentity identity;
  const std::string link =
      "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(link.c_str(), nullptr),
                                                         &std::free);
  if (!real) return identity;
  // Up from the tty: the USB interface it belongs to, then the USB device that holds it.
  constexpr std::string_view devices = "/sys/devices/";
  for (std::string folder = real.get(); folder.starts_with(devices);
       folder.erase(folder.rfind('/'))) {
    if (identity.Interface.empty() && Exists(folder + "/bInterfaceNumber")) {
      identity.Interface = Attribute(folder, "bInterfaceNumber");
      continue;
    }
    if (!Exists(folder + "/idVendor")) continue;
    identity.Vendor = Attribute(folder, "idVendor");
    identity.Product = Attribute(folder, "idProduct");
    identity.Serial = Attribute(folder, "serial");
    identity.ProductName = Attribute(folder, "product");
    identity.PortPath = folder.substr(folder.rfind('/') + 1);
    break;
  }
  // An interface with no USB device above it is no USB adapter.
  if (identity.PortPath.empty()) identity = {};
  return identity;
}

bool SameAdapter(const AdapterIdentity& recorded, const AdapterIdentity& now) {
  if (recorded.PortPath.empty() || now.PortPath.empty()) {
    return recorded.PortPath.empty() && now.PortPath.empty();
  }
  if (recorded.Vendor != now.Vendor || recorded.Product != now.Product ||
      recorded.Interface != now.Interface || recorded.Serial != now.Serial) {
    return false;
  }
  return !recorded.Serial.empty() || recorded.PortPath == now.PortPath;
}
