// Who else holds a device, found without opening it: on a serial port the open alone raises DTR
// and RTS, so a port that another program uses must not even be opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

// A locked file as /proc/locks names it: its file system's device number and its inode, and the
// locking process (-1 for an open file description's lock, whose owner is not told).
struct LockedFile {
  unsigned Major;
  unsigned Minor;
  unsigned long long Inode;
  pid_t Pid;
};

// The files locked by processes other than ownPid (flock, POSIX and open file description locks,
// leases), from the text of /proc/locks. A waiter for a lock holds nothing yet.
std::vector<LockedFile> ParseLockList(std::string_view text, pid_t ownPid);

// A device open in another process: its device number, the file system of the node it was
// opened through, and the process.
struct OpenDevice {
  dev_t Device;
  dev_t FileSystem;
  pid_t Pid;
};

// The devices of the active system consoles, from the text of /proc/consoles: those with "E"
// (enabled) among their flags, e.g. "ttyS0                -W- (EC  p a)    4:64".
std::vector<dev_t> ParseConsoleList(std::string_view text);

struct DeviceHolders {
  std::vector<LockedFile> Locked;
  // The kernel writes its messages to these, and may read a login from them.
  std::vector<dev_t> Consoles;
  // The devices among those asked for that other processes have open.
  std::vector<OpenDevice> OpenDevices;
};

// Whether a descriptor's target, as /proc/PID/fd/N's link text names it, may be looked at
// further: only a node under /dev. Anything else may sit on a file system that does not answer
// (a hung network or FUSE mount), and a look at it would wait with it.
bool TargetMayBeDevice(std::string_view linkText);

// Whether a descriptor, as /proc/PID/fdinfo/N describes it, was opened with O_PATH: a look at
// the node that never opened the device behind it.
bool DescriptorOnlyLooks(std::string_view fdInfo);

// One look at the system: /proc/locks, /proc/consoles, and the descriptors of every other process
// whose /proc/PID/fd we may read (all of them as root, our user's otherwise). wanted: the device
// numbers that matter; descriptors on anything else are passed over.
DeviceHolders FindDeviceHolders(const std::vector<dev_t>& wanted);

// How another program, or the kernel, holds a device, for the reason a refused open gives.
struct DeviceHolder {
  enum Kind { Lock, Descriptor, Console } Through;
  // 0 for the console; -1 for a lock whose owner is not told.
  pid_t Pid;
};

// Who else holds the device node (stat of its path): the kernel as its console, or another
// process by a lock or an open descriptor; none when nobody does.
std::optional<DeviceHolder> HolderOf(const DeviceHolders& holders, const struct stat& node);
