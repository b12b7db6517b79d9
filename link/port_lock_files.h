// UUCP lock files: the convention by which programs such as minicom tell each other that they
// use a serial device.
#pragma once

#include <string>

// Takes the device's lock file for us, replacing a stale one. False when a live program holds
// it. lockFile gets the path of ours, or stays empty where the lock folder takes none: that alone
// is no reason to refuse the device.
bool TakeLockFile(const std::string& device, std::string& lockFile);

// Lets go of a lock file that TakeLockFile gave us.
void ReleaseLockFile(const std::string& lockFile);
