// Who else holds a device, found without opening it: on a serial port the open alone raises DTR
// and RTS, so a port that another program uses must not even be opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>
#include <vector>

// A locked file as /proc/locks names it: its file system's device number and its inode.
struct LockedFile {
  unsigned Major;
  unsigned Minor;
  unsigned long long Inode;
};

// The files locked by processes other than ownPid (flock, POSIX and open file description locks,
// leases), from the text of /proc/locks. A waiter for a lock holds nothing yet.
std::vector<LockedFile> ParseLockList(std::string_view text, pid_t ownPid);

// A device open in another process: its device number, and the file system of the node it was
// opened through.
struct OpenDevice {
  dev_t Device;
  dev_t FileSystem;
};

struct DeviceHolders {
  std::vector<LockedFile> Locked;
  // The devices among those asked for that other processes have open.
  std::vector<OpenDevice> OpenDevices;
};

// One look at the system: /proc/locks, and the descriptors of every other process whose
// /proc/PID/fd we may read (all of them as root, our user's otherwise). wanted: the device numbers
// that matter; descriptors on anything else are passed over.
DeviceHolders FindDeviceHolders(const std::vector<dev_t>& wanted);

// Whether the device node (stat of its path) is locked or open in another process.
bool HeldElsewhere(const DeviceHolders& holders, const struct stat& node);
