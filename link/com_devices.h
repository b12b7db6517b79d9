// Which serial device a COM name stands for on Linux: the numbering Wine gives by default, so a
// port keeps the name it has when the Windows build runs under Wine on the same machine.
#pragma once

#include <functional>
#include <string>
#include <string_view>

using PathExistsFunction = std::function<bool(const std::string& path)>;

// /dev/ttyS0, /dev/ttyS1, ... then /dev/ttyUSB0, ... then /dev/ttyACM0, ..., each series up to
// its first missing index, numbered COM1, COM2, ... in that order. Only "COM" followed by 1 to 99
// without leading zeros names a port. Empty when the name is no port or has no device.
std::string ComDevicePath(std::wstring_view name, const PathExistsFunction& exists);

// The same on this machine's /dev.
std::string ComDevicePath(std::wstring_view name);

// For the port list's tooltips: the device path, followed by the USB product name in
// parentheses where the system knows one. Empty when the name has no device.
std::wstring DescribePort(const std::wstring& name);
