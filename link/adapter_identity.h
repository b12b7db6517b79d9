// Which adapter a serial device is: a new USB adapter gets the lowest free node and device number,
// so only what the adapter tells of itself tells two adapters apart on the same node.
#pragma once

#include <sys/types.h>

#include <string>

// A USB serial device as sysfs tells it; all empty for a device on no USB bus.
struct AdapterIdentity {
  // idVendor and idProduct.
  std::string Vendor;
  std::string Product;
  // The USB serial number; empty where the adapter has none.
  std::string Serial;
  // The USB device's place on the bus ("1-2.4": bus 1, port 2 of the root hub, port 4 of the hub
  // there), and its interface that the tty belongs to.
  std::string PortPath;
  std::string Interface;
  // The product's name, for people.
  std::string ProductName;
};

// The adapter behind a character device, from /sys/dev/char/MAJOR:MINOR and the USB device
// folders above it.
AdapterIdentity ReadAdapterIdentity(dev_t device);

// Whether now is the adapter recorded: with a serial number in any USB port, without one only in
// the same port. Devices on no USB bus are told apart by their node and number alone.
bool SameAdapter(const AdapterIdentity& recorded, const AdapterIdentity& now);
