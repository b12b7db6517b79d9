// UUCP lock files: the convention by which programs such as minicom tell each other that they
// use a serial device.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Where Linux programs leave the lock files of the serial devices they use.
inline constexpr const char* LockFileFolder = "/run/lock";

struct LockFileOutcome {
  enum Kind {
    // The lock file is ours.
    Taken,
    // The folder takes no lock file of ours (missing, read-only, not ours to write) and no live
    // program holds one: that alone is no reason to refuse the device.
    NoLockFile,
    // A live program's pid is in it: Holder. Our own pid counts, for the port we hold.
    HeldByProgram,
    // Empty or with no newline yet, and written to a moment ago: its program is taking it now.
    BeingWritten,
    // A directory, a link, anything else that no program writes as its lock, or one we may not
    // read: nothing tells whether its program lives.
    NotALockFile,
  } Result;
  pid_t Holder;
  // The lock file's path, whatever the outcome.
  std::string Path;
};

// Takes folder/LCK..<deviceName> for us. The pid is written into a file of our own first and then
// linked to the lock's name, so no other program ever sees our lock half written, and of two
// programs taking it at once exactly one succeeds. A stale lock (its program gone, or no pid in
// it) is removed, but only while it is still the very file judged stale.
LockFileOutcome TakeLockFile(const std::string& folder, std::string_view deviceName);

// Lets go of our lock file: removed only while it still holds our pid, so a lock that another
// program has taken over since stays.
void ReleaseLockFile(const std::string& path);
