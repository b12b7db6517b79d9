// What the POSIX edges share: owned descriptors and listings, small files read whole, UTF-8.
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
  // The descriptor stays ours when fdopendir fails, so it is closed here; on success, closing the
  // listing closes it too.
  if (folder == nullptr) close(fd);
  return OwnedFolder(folder);
}

const dirent* NextEntry(const OwnedFolder& folder) {
  // readdir_r is deprecated: readdir is safe as long as no two threads share one listing, and
  // each listing here belongs to the call that opened it.
  // cppcheck-suppress readdirCalled
  return readdir(folder.get());
}

std::optional<std::string> ToUtf8(std::wstring_view text) {
  std::string bytes;
  for (const wchar_t character : text) {
    const auto code = static_cast<char32_t>(character);
    // NUL, values above U+10FFFF and surrogate values have no UTF-8 form that a file name can
    // hold.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    if (code < 0x80) {
      bytes += static_cast<char>(code);
      continue;
    }
    constexpr unsigned char leads[] = {0xC0, 0xE0, 0xF0};
    // Example: U+00E9 is below 0x800, so extra is 1; the lead is 0xC0 | (0xE9 >> 6) = 0xC3, then
    // 0x80 | 0x29 = 0xA9.
    const int extra = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    bytes += static_cast<char>(leads[extra - 1] | (code >> (6 * extra)));
    for (int shift = 6 * (extra - 1); shift >= 0; shift -= 6) {
      bytes += static_cast<char>(0x80 | ((code >> shift) & 0x3F));
    }
  }
  return bytes;
}

std::wstring FromUtf8(std::string_view bytes) {
  std::wstring text;
  char32_t code = 0;
  int pending = 0;
  for (const char byte : bytes) {
    const auto unit = static_cast<unsigned char>(byte);
    // A continuation byte with no lead pending is stray; otherwise it adds six payload bits.
    if ((unit & 0xC0) == 0x80) {
      if (pending == 0) {
        text += L'\uFFFD';
        continue;
      }
      code = (code << 6) | (unit & 0x3F);
      if (--pending == 0) text += static_cast<wchar_t>(code);
      continue;
    }
    if (unit < 0x80) {
      // An ASCII byte drops any sequence cut off before it.
      pending = 0;
      text += static_cast<wchar_t>(unit);
      continue;
    }
    // The lead sets how many continuation bytes follow and keeps its payload bits: 0xC3 gives
    // pending 1 and code 0x03, then 0xA9 makes (0x03 << 6) | 0x29 = 0xE9.
    pending = unit >= 0xF0 ? 3 : unit >= 0xE0 ? 2 : 1;
    code = unit & (0x3F >> pending);
  }
  return text;
}
