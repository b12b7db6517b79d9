// When an adapter found on a node counts as the one recorded there.
#include <gtest/gtest.h>

#include "link/adapter_identity.h"

namespace {

struct SameAdapterCase {
  const char* What;
  AdapterIdentity Now;
  bool Same;
};

// The fields in order are vendor, product, serial, port path, interface and product name, as the
// tie in the node tests shows.
TEST(SameAdapter, BySerialInAnySocketOtherwiseByItsSocket) {
  // With a serial number, vendor, product, serial and interface must match; the socket path and
  // the product name may differ.
  const AdapterIdentity withSerial{"0403", "6001", "A1", "1-2", "00", "FT232R USB UART"};
  const SameAdapterCase withSerialCases[] = {
      {"the same in the same socket", withSerial, true},
      {"the same in another socket",
       {"0403", "6001", "A1", "3-1.4", "00", "FT232R USB UART"},
       true},
      {"the product's name is no part of it", {"0403", "6001", "A1", "1-2", "00", "renamed"}, true},
      {"another serial number", {"0403", "6001", "B2", "1-2", "00", "FT232R USB UART"}, false},
      {"none at all now", {"0403", "6001", "", "1-2", "00", "FT232R USB UART"}, false},
      {"another vendor", {"067b", "6001", "A1", "1-2", "00", ""}, false},
      {"another product", {"0403", "6015", "A1", "1-2", "00", ""}, false},
      {"another interface of a dual adapter", {"0403", "6001", "A1", "1-2", "01", ""}, false},
      {"no USB device now", {}, false},
  };
  for (const SameAdapterCase& c : withSerialCases) {
    EXPECT_EQ(SameAdapter(withSerial, c.Now), c.Same) << c.What;
  }

  // Without a serial number the socket path must match exactly: "1-2.1" behind a hub is not "1-2",
  // and an adapter that now reports a serial number does not match.
  const AdapterIdentity noSerial{"1a86", "7523", "", "1-2", "00", "USB Serial"};
  const SameAdapterCase noSerialCases[] = {
      {"the same socket", noSerial, true},
      {"another socket", {"1a86", "7523", "", "1-3", "00", "USB Serial"}, false},
      {"behind a hub in that socket", {"1a86", "7523", "", "1-2.1", "00", "USB Serial"}, false},
      {"one with a serial number there now", {"1a86", "7523", "C3", "1-2", "00", ""}, false},
      {"no USB device now", {}, false},
  };
  for (const SameAdapterCase& c : noSerialCases) {
    EXPECT_EQ(SameAdapter(noSerial, c.Now), c.Same) << c.What;
  }

  // A port on no USB bus is bound by its node and number alone.
  EXPECT_TRUE(SameAdapter({}, {}));
  // An empty recorded identity matches only an empty current one, never a USB adapter.
  EXPECT_FALSE(SameAdapter({}, withSerial));
}

}  // namespace
