// The COM numbering of the serial nodes present. It is the one Wine gives by default, so a port
// keeps the name it has when the Windows build runs under Wine on the same machine; devices that
// Wine's rule leaves out get the numbers after those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// 1 to 99 for "COM" followed by that number without leading zeros; 0 for anything else.
int ComPortNumber(std::wstring_view name);

// Whether the path is a node of a series the numbering takes: "/dev/ttyS", "/dev/ttyUSB" or
// "/dev/ttyACM" followed by an index as the kernel writes it.
bool IsNumberedSeriesPath(std::string_view path);

// The COM numbering of the serial nodes present, given as paths in any order ("/dev/ttyS0",
// "/dev/ttyUSB1", ...; other paths are passed over). Element i is the device of COM(i+1), at most
// 99 of them. First Wine's rule: /dev/ttyS0, /dev/ttyS1, ... up to the first missing index, then
// /dev/ttyUSB0, ... and /dev/ttyACM0, ... likewise. Then every node beyond such a gap (an adapter
// replugged while its old node was held comes back as ttyUSB1 with no ttyUSB0), in the same
// order of series and by rising index.
std::vector<std::string> NumberComDevices(const std::vector<std::string>& present);
