#include "link/com_devices.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "link/device_holders.h"
#include "link/port_survey.h"
#include "link/posix_support.h"

namespace {

constexpr std::string_view DeviceFolder = "/dev/";
constexpr std::string_view DeviceSeries[] = {"ttyS", "ttyUSB", "ttyACM"};
constexpr std::size_t MostPorts = 99;

// A node's place in the numbering: its series (index into DeviceSeries) and its index there.
struct SeriesPlace {
  std::size_t Series;
  unsigned Index;
  friend auto operator<=>(const SeriesPlace&, const SeriesPlace&) = default;
};

// "/dev/ttyUSB12" is the series ttyUSB, index 12; the index is written as the kernel writes it.
std::optional<SeriesPlace> PlaceOf(std::string_view path) {
  if (!path.starts_with(DeviceFolder)) return std::nullopt;
  path.remove_prefix(DeviceFolder.size());
  for (std::size_t series = 0; series < std::size(DeviceSeries); ++series) {
    if (!path.starts_with(DeviceSeries[series])) continue;
    const std::string_view digits = path.substr(DeviceSeries[series].size());
    if (digits.empty() || digits.size() > 6 || (digits.front() == '0' && digits.size() > 1) ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    unsigned index = 0;
    for (const char digit : digits) index = index * 10 + static_cast<unsigned>(digit - '0');
    return SeriesPlace{series, index};
  }
  return std::nullopt;
}

std::string PathOf(const SeriesPlace& place) {
  return std::string(DeviceFolder) + std::string(DeviceSeries[place.Series]) +
         std::to_string(place.Index);
}

struct SurveyedPort {
  ComDevice Device;
  // The survey's look at the holders, until the first open of the name has used it.
  std::optional<bool> HeldAtSurvey;
};

// The survey's record, one entry per COM number from COM1 on. Written at the survey, before any
// job starts; read by the jobs' opens and the tooltips.
std::mutex SurveyLock;
std::vector<SurveyedPort> Surveyed;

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

int ComPortNumber(std::wstring_view name) {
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

std::vector<std::string> NumberComDevices(const std::vector<std::string>& present) {
  std::vector<SeriesPlace> places;
  for (const std::string& path : present) {
    if (const std::optional<SeriesPlace> place = PlaceOf(path)) places.push_back(*place);
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<SeriesPlace> numbered;
  // Wine's rule: each series from index 0 up to its first gap.
  for (std::size_t series = 0; series < std::size(DeviceSeries); ++series) {
    for (unsigned index = 0;
         std::binary_search(places.begin(), places.end(), SeriesPlace{series, index}); ++index) {
      numbered.push_back({series, index});
    }
  }
  // Then what lies beyond the gaps, in the same order.
  const std::size_t byWine = numbered.size();
  for (const SeriesPlace& place : places) {
    if (std::find(numbered.begin(), numbered.begin() + static_cast<std::ptrdiff_t>(byWine),
                  place) == numbered.begin() + static_cast<std::ptrdiff_t>(byWine)) {
      numbered.push_back(place);
    }
  }
  std::vector<std::string> paths;
  for (std::size_t n = 0; n < numbered.size() && n < MostPorts; ++n) {
    paths.push_back(PathOf(numbered[n]));
  }
  return paths;
}

namespace {

void TakeSurvey() {
  std::vector<std::string> present;
  if (const OwnedFolder folder = OpenFolder(AT_FDCWD, "/dev")) {
    while (const dirent* entry = NextEntry(folder)) {
      std::string path = std::string(DeviceFolder) + entry->d_name;
      // A link to nothing is no device.
      struct stat node {};
      if (PlaceOf(path) && stat(path.c_str(), &node) == 0) present.push_back(std::move(path));
    }
  }
  std::vector<SurveyedPort> ports;
  std::vector<struct stat> nodes;
  std::vector<dev_t> devices;
  for (std::string& path : NumberComDevices(present)) {
    struct stat node {};
    const bool device = stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
    ports.push_back({{std::move(path), device ? node.st_rdev : 0}, std::nullopt});
    nodes.push_back(node);
    if (device) devices.push_back(node.st_rdev);
  }
  const DeviceHolders holders = FindDeviceHolders(devices);
  for (std::size_t n = 0; n < ports.size(); ++n) {
    if (ports[n].Device.Device != 0) ports[n].HeldAtSurvey = HeldElsewhere(holders, nodes[n]);
  }
  const std::lock_guard lock(SurveyLock);
  Surveyed = std::move(ports);
}

// Looking through every process's descriptors takes some 2 microseconds a descriptor, tens of
// milliseconds on a busy desktop: started early, that runs beside the window system's start.
pthread_t EarlySurvey;
bool EarlySurveyRunning;

void* RunEarlySurvey(void*) {
  TakeSurvey();
  return nullptr;
}

}  // namespace

void BeginPortSurvey() {
  EarlySurveyRunning = pthread_create(&EarlySurvey, nullptr, RunEarlySurvey, nullptr) == 0;
}

void SurveyPorts() {
  if (std::exchange(EarlySurveyRunning, false)) {
    pthread_join(EarlySurvey, nullptr);
    return;
  }
  TakeSurvey();
}

std::optional<ComDevice> RecordedComDevice(std::wstring_view name) {
  const std::size_t number = static_cast<std::size_t>(ComPortNumber(name));
  const std::lock_guard lock(SurveyLock);
  if (number == 0 || number > Surveyed.size()) return std::nullopt;
  return Surveyed[number - 1].Device;
}

bool ComDeviceHeldElsewhere(std::wstring_view name, const struct stat& node) {
  const std::size_t number = static_cast<std::size_t>(ComPortNumber(name));
  {
    const std::lock_guard lock(SurveyLock);
    if (number >= 1 && number <= Surveyed.size()) {
      std::optional<bool> held = std::exchange(Surveyed[number - 1].HeldAtSurvey, std::nullopt);
      if (held) return *held;
    }
  }
  return HeldElsewhere(FindDeviceHolders({node.st_rdev}), node);
}

std::wstring DescribePort(const std::wstring& name) {
  const std::optional<ComDevice> device = RecordedComDevice(name);
  if (!device) return {};
  const std::string& path = device->Path;
  std::wstring description = FromUtf8(path);
  const std::string product = UsbProductName(path.substr(path.rfind('/') + 1));
  if (!product.empty()) description += L" (" + FromUtf8(product) + L")";
  return description;
}
