// The UUCP lock files of serial devices, in Linux's lock folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "link/port_lock_files.h"

namespace {

// Where Linux programs leave UUCP lock files for the serial ports they use: the folder and the
// start of each file's name, which goes on with the device's name.
constexpr const char* LockFilePrefix = "/run/lock/LCK..";

// A lock file names its owner's pid; one whose owner is gone, or that names nobody, is stale.
bool LockOwnerAlive(const std::string& lockFile) {
  const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof text);
  close(fd);
  if (got <= 0) return false;
  const char* first = text;
  while (first < text + got && *first == ' ') ++first;
  int pid = 0;
  if (std::from_chars(first, text + got, pid).ec != std::errc() || pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

bool TakeLockFile(const std::string& device, std::string& lockFile) {
  const std::string path = LockFilePrefix + device.substr(device.rfind('/') + 1);
  bool staleRemoved = false;
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
      if (close(fd) == 0 && written) {
        lockFile = path;
      } else {
        unlink(path.c_str());
      }
      return true;
    }
    if (errno != EEXIST) return true;
    if (LockOwnerAlive(path)) return false;
    if (staleRemoved || unlink(path.c_str()) != 0) return true;
    staleRemoved = true;
  }
}

void ReleaseLockFile(const std::string& lockFile) {
  if (!lockFile.empty()) unlink(lockFile.c_str());
}
