// Who else holds a device, from /proc/locks and the descriptors in /proc/PID/fd.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "link/device_holders.h"
#include "link/posix_support.h"

namespace {

// The device numbers of pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned PtySlaveMajors[] = {136, 143};

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& number, int base = 10) {
  const char* const first = text.data();
  const char* const last = first + text.size();
  const auto result = std::from_chars(first, last, number, base);
  return !text.empty() && result.ec == std::errc() && result.ptr == last;
}

// "fe:00:10953798": major and minor in hexadecimal, the inode in decimal.
bool ParseLockedFile(std::string_view text, LockedFile& file) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  return ParseNumber(text.substr(0, first), file.Major, 16) &&
         ParseNumber(text.substr(first + 1, second - first - 1), file.Minor, 16) &&
         ParseNumber(text.substr(second + 1), file.Inode);
}

}  // namespace

std::vector<LockedFile> ParseLockList(std::string_view text, pid_t ownPid) {
  std::vector<LockedFile> locked;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::vector<std::string_view> words = Words(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; a waiter's line has "->" after the number.
    if (words.size() < 6 || words[1] == "->") continue;
    pid_t pid = 0;
    LockedFile file{};
    // An open file description's lock shows the pid -1: its owner is unknown, so not us.
    if (!ParseNumber(words[4], pid) || pid == ownPid || !ParseLockedFile(words[5], file)) continue;
    file.Pid = pid;
    locked.push_back(file);
  }
  return locked;
}

std::vector<dev_t> ParseConsoleList(std::string_view text) {
  std::vector<dev_t> consoles;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // The flags in parentheses hold a blank where one is not set.
    const std::size_t open = line.find('(');
    const std::size_t close = open == std::string_view::npos ? open : line.find(')', open);
    if (close == std::string_view::npos ||
        line.substr(open, close - open).find('E') == std::string_view::npos) {
      continue;
    }
    // A console with no tty behind it (netconsole) has no device number.
    const std::vector<std::string_view> after = Words(line.substr(close + 1));
    if (after.size() != 1) continue;
    const std::size_t colon = after[0].find(':');
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    if (colon == std::string_view::npos || !ParseNumber(after[0].substr(0, colon), deviceMajor) ||
        !ParseNumber(after[0].substr(colon + 1), deviceMinor)) {
      continue;
    }
    consoles.push_back(makedev(deviceMajor, deviceMinor));
  }
  return consoles;
}

bool TargetMayBeDevice(std::string_view linkText) { return linkText.starts_with("/dev/"); }

bool DescriptorOnlyLooks(std::string_view fdInfo) {
  constexpr std::string_view label = "flags:";
  for (std::size_t at = 0; at < fdInfo.size();) {
    const std::size_t end = std::min(fdInfo.find('\n', at), fdInfo.size());
    const std::string_view line = fdInfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(label)) continue;
    const std::vector<std::string_view> words = Words(line.substr(label.size()));
    unsigned flags = 0;
    return words.size() == 1 && ParseNumber(words[0], flags, 8) && (flags & O_PATH) != 0;
  }
  return false;
}

DeviceHolders FindDeviceHolders(const std::vector<dev_t>& wanted) {
  DeviceHolders holders;
  const pid_t own = getpid();
  std::string locks;
  if (ReadSmallFile(AT_FDCWD, "/proc/locks", locks)) holders.Locked = ParseLockList(locks, own);
  std::string consoles;
  if (ReadSmallFile(AT_FDCWD, "/proc/consoles", consoles)) {
    holders.Consoles = ParseConsoleList(consoles);
  }
  if (wanted.empty()) return holders;

  const OwnedFolder processes = OpenFolder(AT_FDCWD, "/proc");
  if (!processes) return holders;
  const std::string ownName = std::to_string(own);
  while (const dirent* process = NextEntry(processes)) {
    const std::string_view name = process->d_name;
    if (name.find_first_not_of("0123456789") != std::string_view::npos || name == ownName) {
      continue;
    }
    // Another user's process, or one that has just ended: nothing to be seen there.
    const OwnedFolder descriptors =
        OpenFolder(dirfd(processes.get()), (std::string(name) + "/fd").c_str());
    if (!descriptors) continue;
    pid_t pid = 0;
    ParseNumber(name, pid);
    while (const dirent* descriptor = NextEntry(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      // The link's text costs no look at the target; only the prefix matters, so a longer text
      // cut short does no harm.
      char text[64];
      const ssize_t length =
          readlinkat(dirfd(descriptors.get()), descriptor->d_name, text, sizeof text);
      if (length <= 0 || !TargetMayBeDevice({text, static_cast<std::size_t>(length)})) continue;
      struct stat target {};
      if (fstatat(dirfd(descriptors.get()), descriptor->d_name, &target, 0) != 0 ||
          !S_ISCHR(target.st_mode)) {
        continue;
      }
      if (std::find(wanted.begin(), wanted.end(), target.st_rdev) == wanted.end()) continue;
      // Another program (another of ours, say, checking the node before its open) may only be
      // looking at the node: that uses nothing of the device.
      std::string fdInfo;
      if (ReadSmallFile(dirfd(processes.get()),
                        (std::string(name) + "/fdinfo/" + descriptor->d_name).c_str(), fdInfo) &&
          DescriptorOnlyLooks(fdInfo)) {
        continue;
      }
      holders.OpenDevices.push_back({target.st_rdev, target.st_dev, pid});
    }
  }
  return holders;
}

std::optional<DeviceHolder> HolderOf(const DeviceHolders& holders, const struct stat& node) {
  const auto sameFile = [&node](const LockedFile& file) {
    return file.Major == major(node.st_dev) && file.Minor == minor(node.st_dev) &&
           file.Inode == node.st_ino;
  };
  const auto lock = std::find_if(holders.Locked.begin(), holders.Locked.end(), sameFile);
  if (lock != holders.Locked.end()) return DeviceHolder{DeviceHolder::Lock, lock->Pid};
  if (!S_ISCHR(node.st_mode)) return std::nullopt;
  if (std::find(holders.Consoles.begin(), holders.Consoles.end(), node.st_rdev) !=
      holders.Consoles.end()) {
    return DeviceHolder{DeviceHolder::Console, 0};
  }
  // A pty's number means a device only within its devpts instance; every container has its own.
  const bool pty =
      major(node.st_rdev) >= PtySlaveMajors[0] && major(node.st_rdev) <= PtySlaveMajors[1];
  const auto opened = std::find_if(
      holders.OpenDevices.begin(), holders.OpenDevices.end(), [&node, pty](const OpenDevice& open) {
        return open.Device == node.st_rdev && (!pty || open.FileSystem == node.st_dev);
      });
  if (opened != holders.OpenDevices.end()) {
    return DeviceHolder{DeviceHolder::Descriptor, opened->Pid};
  }
  return std::nullopt;
}
