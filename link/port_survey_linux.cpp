// The survey at start: the serial devices present, numbered, and who holds them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "link/adapter_identity.h"
#include "link/com_devices.h"
#include "link/com_numbering.h"
#include "link/device_holders.h"
#include "link/port_survey.h"
#include "link/posix_support.h"

namespace {

void TakeSurvey() {
  std::vector<std::string> present;
  if (const OwnedFolder folder = OpenFolder(AT_FDCWD, "/dev")) {
    while (const dirent* entry = NextEntry(folder)) {
      std::string path = std::string("/dev/") + entry->d_name;
      // A link to nothing is no device.
      struct stat node {};
      if (IsNumberedSeriesPath(path) && stat(path.c_str(), &node) == 0) {
        present.push_back(std::move(path));
      }
    }
  }
  std::vector<SurveyedPort> ports;
  std::vector<struct stat> nodes;
  std::vector<dev_t> devices;
  for (std::string& path : NumberComDevices(present)) {
    struct stat node {};
    const bool device = stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
    ports.push_back({{std::move(path), device ? node.st_rdev : 0,
                      device ? ReadAdapterIdentity(node.st_rdev) : AdapterIdentity{}},
                     false,
                     std::nullopt});
    nodes.push_back(node);
    if (device) devices.push_back(node.st_rdev);
  }
  const DeviceHolders holders = FindDeviceHolders(devices);
  for (std::size_t n = 0; n < ports.size(); ++n) {
    if (ports[n].Device.Device == 0) continue;
    ports[n].Looked = true;
    ports[n].Holder = HolderOf(holders, nodes[n]);
  }
  RecordSurvey(std::move(ports));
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

void EndPortSurvey() { ForgetSurveyLooks(); }

void SurveyPorts() {
  if (std::exchange(EarlySurveyRunning, false)) {
    pthread_join(EarlySurvey, nullptr);
    return;
  }
  TakeSurvey();
}
