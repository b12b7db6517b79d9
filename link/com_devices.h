// The device each COM name stands for on Linux, as the survey at start recorded it
// (SurveyPorts, link/port_survey.h): a name stays bound to that device for the whole run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/adapter_identity.h"
#include "link/device_holders.h"

// A COM name's device as the survey found it: the path, the device number (st_rdev; 0 for a
// node that is no character device, which no open accepts) and the adapter behind it.
struct ComDevice {
  std::string Path;
  dev_t Device;
  AdapterIdentity Adapter;
};

// What the survey found under one COM name: its device, and the survey's look at who else holds
// it, for discovery's open of the name only.
struct SurveyedPort {
  ComDevice Device;
  bool Looked = false;
  std::optional<DeviceHolder> Holder;
};

// Replaces the record, element i being COM(i+1).
void RecordSurvey(std::vector<SurveyedPort> ports);

// The device that the last survey recorded for the name; none when it recorded none.
std::optional<ComDevice> RecordedComDevice(std::wstring_view name);

// Who else holds the named port's device, whose node (the stat of its path) is given, seen without
// opening it; none when nobody does. The survey's single look answers the first open of each name
// (discovery's); any later open looks again.
std::optional<DeviceHolder> ComDeviceHolder(std::wstring_view name, const struct stat& node);

// Drops the survey's looks at the holders that no open has used.
void ForgetSurveyLooks();

// For the port list's tooltips: the path of the device recorded for the name, followed by the USB
// adapter in parentheses: its product's name, and its serial number where it has one. Empty when
// the name has no device.
std::wstring DescribePort(const std::wstring& name);
