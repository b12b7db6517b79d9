// What the POSIX edges share: a descriptor and a folder listing that close themselves, and reading
// the small text files of /proc and /sys, whose size stat() does not tell.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

// Closes the descriptor on every way out.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Close(); }

  explicit operator bool() const { return fd_ >= 0; }
  int Get() const { return fd_; }

  // False when the system could not finish the file, e.g. a write it had kept back failed.
  bool Close() {
    if (fd_ < 0) return true;
    return close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

// The whole of a file read to its end, path relative to the folder dirFd (AT_FDCWD for the
// current one). False when it cannot be opened or read; text then holds what came.
bool ReadSmallFile(int dirFd, const char* path, std::string& text);

struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};
using OwnedFolder = std::unique_ptr<DIR, CloseFolder>;

// The listing of a folder, path relative to dirFd; empty when it cannot be read.
OwnedFolder OpenFolder(int dirFd, const char* path);

// The listing's next entry; null at its end.
const dirent* NextEntry(const OwnedFolder& folder);
