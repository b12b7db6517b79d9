// What the POSIX edges share: a descriptor and a folder listing that close themselves, a whole
// small file read, even one whose size stat() does not tell (those of /proc and /sys), and UTF-8,
// the encoding of file names and of what the kernel tells.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A text as the file system takes it: UTF-8. Nothing for a text that no file name can hold.
std::optional<std::string> ToUtf8(std::wstring_view text);

// A stray byte becomes U+FFFD and a cut-off sequence is dropped.
std::wstring FromUtf8(std::string_view bytes);
