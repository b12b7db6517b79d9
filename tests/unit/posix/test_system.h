// What the POSIX edge's tests need of the system: a private mount namespace in which /dev,
// /run/lock and the like can be replaced without touching the host, other processes that hold
// things, and a count of open descriptors.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

// Moves this process into a mount namespace of its own, once; every later mount is private to
// it. Empty when that worked, otherwise why not (it needs root).
std::string EnterPrivateMounts();

// A mount for the length of a scope, lazily detached with everything mounted below it. Made only
// inside the private mount namespace (entered first when need be).
class ScopedMount {
 public:
  ScopedMount(const char* source, const std::string& target, const char* type, unsigned long flags,
              const char* data = nullptr);
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();

  bool Mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

// A /dev and a /run/lock of the test's own, the /dev holding a new pty instance (ptmx and pts/)
// and nothing else: nothing of the host is seen or touched. Inside the private mount namespace,
// entered first; unmounted with the object.
struct PrivatePtyDev {
  std::optional<ScopedMount> Dev;
  std::optional<ScopedMount> Pts;
  std::optional<ScopedMount> Lock;
};

// Empty when the mounts are made, otherwise why not.
std::string MountPrivatePtyDev(PrivatePtyDev& mounts);

// Another program: a child process that runs setup, reports back, and then stays alive, holding
// what setup took, until the object goes.
class ChildProcess {
 public:
  // False from setup ends the child at once; Ready() tells.
  explicit ChildProcess(const std::function<bool()>& setup = [] { return true; });
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int holdFd_ = -1;
  bool ready_ = false;
};

// The pid of a process that has ended and been reaped.
pid_t DeadPid();

int OpenDescriptorCount();

// Names in a folder, "." and ".." left out, sorted.
std::string FolderListing(const std::string& folder);

std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& bytes);
