#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "link/posix_support.h"
#include "settings/file_access.h"
#include "settings/settings_file_rules.h"
#include "settings/settings_image.h"

namespace {

// A lock call failing this way says the file system takes no locks at all (NFS without its lock
// service, some FUSE mounts): nobody can hold the file by a lock there, so it counts as free.
bool NoLockSupport(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL; }

// Opens a regular file without ever waiting, and holds it with flock. Refused while another
// program has it locked, with flock or with an fcntl lock of either kind.
OwnedFd OpenHeld(const std::string& path, int access) {
  // Judged before the open as well: opening a device can act on it (a serial port raises its
  // lines).
  struct stat entry {};
  if (stat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return {};
  OwnedFd file(open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file || fstat(file.Get(), &entry) != 0 || !S_ISREG(entry.st_mode)) return {};
  if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0 && !NoLockSupport(errno)) return {};
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(file.Get(), F_GETLK, &probe) != 0) {
    if (!NoLockSupport(errno)) return {};
  } else if (probe.l_type != F_UNLCK) {
    return {};
  }
  return file;
}

// A scratch file that is removed again unless it was put in its place.
struct ScratchFile {
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    File.Close();
    if (!Path.empty() && !Placed) unlink(Path.c_str());
  }

  std::string Path;
  OwnedFd File;
  bool Placed = false;
};

// A new file beside the target, under a name nobody uses: in the target's folder (so the rename
// stays on one file system) and no longer than the name given (so it fits wherever that fits).
bool CreateScratchFile(const std::string& folder, std::wstring_view givenName,
                       ScratchFile& scratch) {
  const std::wstring_view base = givenName.substr(givenName.rfind(L'/') + 1);
  for (unsigned attempt = 0; attempt < ScratchNameAttempts; ++attempt) {
    const std::optional<std::string> name = ToUtf8(ScratchNameBeside(base, attempt));
    if (!name) return false;
    const std::string path = folder + *name;
    scratch.File = OwnedFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (scratch.File) {
      scratch.Path = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool WriteImage(int fd) {
  std::size_t total = 0;
  while (total < SettingsCount) {
    const ssize_t put = write(fd, SettingsImage.data() + total, SettingsCount - total);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    total += static_cast<std::size_t>(put);
  }
  return fsync(fd) == 0;
}

// The file a save replaces: a symbolic link is followed, so the link stays and its file is
// replaced. Empty when the name leads nowhere.
std::string SaveTarget(const std::string& given) {
  struct stat entry {};
  if (lstat(given.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return given;
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(given.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : std::string();
}

// Puts the new file in the target's place. Where no file was there at the start of the save, one
// that another program made meanwhile is not replaced, as a move without replace refuses it.
bool PutInPlace(const std::string& scratch, const std::string& target, bool replacing) {
  if (replacing) return rename(scratch.c_str(), target.c_str()) == 0;
  if (renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL) return false;
  // A file system without that flag (NFS among them): a hard link is refused just as well by a
  // name in use. Where there are no hard links either, nothing better than the rename is left.
  if (link(scratch.c_str(), target.c_str()) == 0) {
    unlink(scratch.c_str());
    return true;
  }
  return errno != EEXIST && rename(scratch.c_str(), target.c_str()) == 0;
}

}  // namespace

std::size_t ReadSettingsFile(const std::wstring& name,
                             std::span<std::uint8_t, SettingsCount> staged) {
  const std::optional<std::string> path = ToUtf8(name);
  if (!path) return 0;
  const OwnedFd file = OpenHeld(*path, O_RDONLY);
  // The size is taken while the file is held, so the size tested is the size read.
  struct stat entry {};
  if (!file || fstat(file.Get(), &entry) != 0 || entry.st_size != SettingsCount) return 0;
  std::size_t total = 0;
  while (total < staged.size()) {
    const ssize_t got =
        pread(file.Get(), staged.data() + total, staged.size() - total, static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

bool OpensForReading(const std::wstring& name) {
  const std::optional<std::string> path = ToUtf8(name);
  return path && static_cast<bool>(OpenHeld(*path, O_RDONLY));
}

bool WriteSettingsFile(const std::wstring& name) {
  const std::optional<std::string> given = ToUtf8(name);
  if (!given || given->empty()) return false;
  const std::string target = SaveTarget(*given);
  if (target.empty()) return false;

  // A file in the way must be one we could write ourselves, and nobody else's to hold: it stays
  // held until the new one has taken its place.
  OwnedFd replaced;
  struct stat old {};
  if (lstat(target.c_str(), &old) == 0) {
    replaced = OpenHeld(target, O_WRONLY);
    if (!replaced || fstat(replaced.Get(), &old) != 0) return false;
    // Root may write anything; a file nobody may write is refused all the same, as Windows
    // refuses a read-only file.
    if ((old.st_mode & 0222) == 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  const std::size_t slash = target.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  ScratchFile scratch;
  if (!CreateScratchFile(folder, name, scratch)) return false;
  if (replaced) {
    // The owner only where we may give it away, so a refusal is no failure; it goes first, as a
    // change of owner clears the set-id bits.
    if (fchown(scratch.File.Get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return false;
    if (fchmod(scratch.File.Get(), old.st_mode & 07777) != 0) return false;
  }
  if (!WriteImage(scratch.File.Get()) || !scratch.File.Close()) return false;
  if (!PutInPlace(scratch.Path, target, static_cast<bool>(replaced))) return false;
  scratch.Placed = true;

  // The rename itself is made lasting by syncing the folder; the save has succeeded either way.
  const OwnedFd directory(
      open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) fsync(directory.Get());
  return true;
}

void LowerCase(wchar_t* text) {
  for (; *text != L'\0'; ++text) *text = static_cast<wchar_t>(std::towlower(*text));
}
