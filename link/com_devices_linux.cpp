// The survey's record of each COM name's device, kept for the run.
#include <mutex>
#include <utility>

#include "link/com_devices.h"
#include "link/com_numbering.h"
#include "link/device_holders.h"
#include "link/posix_support.h"

namespace {

// Written at the survey, before any job starts; read by the jobs' opens and the tooltips.
std::mutex SurveyLock;
// Element i is COM(i+1). RecordSurvey replaces it whole, and every read holds SurveyLock.
std::vector<SurveyedPort> Surveyed;

}  // namespace

void RecordSurvey(std::vector<SurveyedPort> ports) {
  const std::lock_guard lock(SurveyLock);
  Surveyed = std::move(ports);
}

std::optional<ComDevice> RecordedComDevice(std::wstring_view name) {
  // ComPortNumber gives 0 for anything that is no COM name, so "COM3" reads Surveyed[2] and a bad
  // name returns none.
  const std::size_t number = static_cast<std::size_t>(ComPortNumber(name));
  const std::lock_guard lock(SurveyLock);
  if (number == 0 || number > Surveyed.size()) return std::nullopt;
  return Surveyed[number - 1].Device;
}

std::optional<DeviceHolder> ComDeviceHolder(std::wstring_view name, const struct stat& node) {
  const std::size_t number = static_cast<std::size_t>(ComPortNumber(name));
  {
    const std::lock_guard lock(SurveyLock);
    // The exchange clears Looked, so only the first open of a name gets the survey's answer; a
    // second open of COM3 falls through to a fresh look.
    if (number >= 1 && number <= Surveyed.size() &&
        std::exchange(Surveyed[number - 1].Looked, false)) {
      return Surveyed[number - 1].Holder;
    }
  }
  return HolderOf(FindDeviceHolders({node.st_rdev}), node);
}

void ForgetSurveyLooks() {
  const std::lock_guard lock(SurveyLock);
  // A name whose look is dropped gets a fresh look at its next open.
  for (SurveyedPort& port : Surveyed) port.Looked = false;
}

std::wstring DescribePort(const std::wstring& name) {
  const std::optional<ComDevice> device = RecordedComDevice(name);
  if (!device) return {};
  std::wstring description = FromUtf8(device->Path);
  const AdapterIdentity& adapter = device->Adapter;
  std::string about = adapter.ProductName;
  // Product "P" with serial "S" gives " (P, serial S)"; a serial alone gives " (serial S)".
  if (!adapter.Serial.empty()) about += (about.empty() ? "" : ", ") + ("serial " + adapter.Serial);
  if (!about.empty()) description += L" (" + FromUtf8(about) + L")";
  return description;
}
