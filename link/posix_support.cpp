#include "link/posix_support.h"

#include <fcntl.h>

#include <cerrno>

bool ReadSmallFile(int dirFd, const char* path, std::string& text) {
  text.clear();
  const OwnedFd file(openat(dirFd, path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(file.Get(), chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

OwnedFolder OpenFolder(int dirFd, const char* path) {
  const int fd = openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) close(fd);
  return OwnedFolder(folder);
}

const dirent* NextEntry(const OwnedFolder& folder) {
  // readdir_r is deprecated: readdir is safe as long as no two threads share one listing, and
  // each listing here belongs to the call that opened it.
  // cppcheck-suppress readdirCalled
  return readdir(folder.get());
}
