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
