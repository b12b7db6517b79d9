// Which serial device a COM name stands for on Linux. The numbering is the one Wine gives by
// default, so a port keeps the name it has when the Windows build runs under Wine on the same
// machine; devices that Wine's rule leaves out get the numbers after those. A name stays bound to
// the device that the survey at start found under it (SurveyPorts, link/port_survey.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// 1 to 99 for "COM" followed by that number without leading zeros; 0 for anything else.
int ComPortNumber(std::wstring_view name);

// The COM numbering of the serial nodes present, given as paths in any order ("/dev/ttyS0",
// "/dev/ttyUSB1", ...; other paths are passed over). Element i is the device of COM(i+1), at most
// 99 of them. First Wine's rule: /dev/ttyS0, /dev/ttyS1, ... up to the first missing index, then
// /dev/ttyUSB0, ... and /dev/ttyACM0, ... likewise. Then every node beyond such a gap (an adapter
// replugged while its old node was held comes back as ttyUSB1 with no ttyUSB0), in the same
// order of series and by rising index.
std::vector<std::string> NumberComDevices(const std::vector<std::string>& present);

// A COM name's device as the survey found it: the path and the device number (st_rdev; 0 for a
// node that is no character device, which no open accepts).
struct ComDevice {
  std::string Path;
  dev_t Device;
};

// The device that the last survey recorded for the name; none when it recorded none.
std::optional<ComDevice> RecordedComDevice(std::wstring_view name);

// Whether another program holds the named port's device, whose node (the stat of its path) is
// given, seen without opening it. The survey's single look answers the first open of each name
// (discovery's); any later open looks again.
bool ComDeviceHeldElsewhere(std::wstring_view name, const struct stat& node);

// For the port list's tooltips: the path of the device recorded for the name, followed by the
// USB product name in parentheses where the system knows one. Empty when the name has no device.
std::wstring DescribePort(const std::wstring& name);
