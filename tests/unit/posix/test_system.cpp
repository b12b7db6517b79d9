/*
 * Gives the POSIX tests what they need from the system: a one-time move into a private mount
 * namespace, mounts that last for a scope and are only made inside it, a forked child that runs a
 * setup callback and then waits, the pid of a reaped process, a count of open descriptors, sorted
 * folder listings, and whole-file reads and writes. EnterPrivateMounts keeps its result in a
 * function-local static. ScopedMount and MountPrivatePtyDev both call it first and get the same
 * answer, where a non-empty string means nothing is mounted. ChildProcess ties its child's
 * lifetime to a pipe whose write end only the parent holds.
 */
#include "tests/unit/posix/test_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

std::string EnterPrivateMounts() {
  // The lambda runs once per process, so later calls return the stored reason and a failed unshare
  // is never retried.
  static const std::string whyNot = [] {
    if (geteuid() != 0) return std::string("a private mount namespace needs root");
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Without this, mounts made here would show up on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    // An empty string is the success signal that every caller tests for.
    return std::string();
  }();
  return whyNot;
}

ScopedMount::ScopedMount(const char* source, const std::string& target, const char* type,
                         unsigned long flags, const char* data)
    : target_(target) {
  // Never on the host's own mounts.
  if (!EnterPrivateMounts().empty()) return;
  // mounted_ stays false when the namespace could not be entered or mount fails, so the destructor
  // unmounts only what this object mounted.
  mounted_ = mount(source, target.c_str(), type, flags, data) == 0;
}

ScopedMount::~ScopedMount() {
  // MNT_DETACH detaches lazily, so the unmount goes through even while something below the target
  // is still busy.
  if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

// Uses two close-on-exec pipes. report carries one ready byte from the child to the parent. hold
// is never written: the child's read on it returns only at EOF, once the parent's write end
// closes. If either pipe fails, pid_ stays -1, so Ready() is false and the destructor does
// nothing.
ChildProcess::ChildProcess(const std::function<bool()>& setup) {
  int report[2];
  int hold[2];
  if (pipe2(report, O_CLOEXEC) != 0) return;
  if (pipe2(hold, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(report[0]);
    close(hold[1]);
    // A failed setup exits before writing, so the parent reads EOF and ready_ stays false.
    if (!setup()) _exit(1);
    const char ready = 'r';
    if (write(report[1], &ready, 1) != 1) _exit(1);
    // Lives until the parent lets go of its end of the pipe.
    char ignored;
    // Only EINTR restarts the read; EOF or any byte ends the wait.
    while (read(hold[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // The write end of report must be closed here, or the read below would never see EOF if the
  // child exits without reporting.
  close(report[1]);
  close(hold[0]);
  holdFd_ = hold[1];
  char got = 0;
  ssize_t n = 0;
  do {
    // When fork failed, pid_ is -1, so no read happens, n is 0 and ready_ ends up false.
    n = pid_ > 0 ? read(report[0], &got, 1) : 0;
  } while (n < 0 && errno == EINTR);
  ready_ = n == 1;
  close(report[0]);
}

ChildProcess::~ChildProcess() {
  // Closing the hold end ends the child's wait. SIGKILL then ends it in any case, and waitpid
  // reaps it so no zombie is left.
  if (holdFd_ >= 0) close(holdFd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

pid_t DeadPid() {
  // The child exits at once and is reaped before returning, so the pid names no live process, at
  // least until the system reuses it.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

int OpenDescriptorCount() {
  // Counts every entry of /proc/self/fd, including . and .. and the descriptor opendir itself
  // holds, so only the difference between two calls is meaningful. Returns -1 when the folder
  // cannot be opened.
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (readdir(folder) != nullptr) ++count;
  closedir(folder);
  return count;
}

std::string FolderListing(const std::string& path) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives the same empty listing as an empty folder.
  if (DIR* folder = opendir(path.c_str())) {
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  // Entries b and a give "a b": names are joined by single spaces, with none before or after.
  for (const std::string& name : names) listing += (listing.empty() ? "" : " ") + name;
  return listing;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A missing file gives the same empty string as an empty file.
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check makes a failed final flush count as failure.
  file.close();
  return static_cast<bool>(file);
}

// Builds the mounts in order: tmpfs over /dev, a new /dev/pts directory in it, a fresh devpts
// instance there, /dev/ptmx as a symlink to pts/ptmx so that opening it reaches that instance, and
// then tmpfs on /run/lock. Each step runs only after the previous one succeeded. On failure, the
// mounts already emplaced stay in the struct and come down with it.
std::string MountPrivatePtyDev(PrivatePtyDev& mounts) {
  std::string whyNot = EnterPrivateMounts();
  if (!whyNot.empty()) return whyNot;
  mounts.Dev.emplace("none", "/dev", "tmpfs", 0, "mode=755");
  if (!mounts.Dev->Mounted() || mkdir("/dev/pts", 0755) != 0) return "no /dev of our own";
  // newinstance keeps the host's ptys out of this /dev, and ptmxmode=0666 lets any user open the
  // multiplexer.
  mounts.Pts.emplace("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620");
  if (!mounts.Pts->Mounted() || symlink("pts/ptmx", "/dev/ptmx") != 0) return "no pty instance";
  mounts.Lock.emplace("none", "/run/lock", "tmpfs", 0, "mode=1777");
  return mounts.Lock->Mounted() ? "" : "no /run/lock of our own";
}
