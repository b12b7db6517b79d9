// The UUCP lock files of serial devices, taken and let go without a race.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "link/port_lock_files.h"
#include "link/posix_support.h"

namespace {

// A lock file written to more recently than this, with no complete line yet, belongs to a
// program that is writing it now.
constexpr time_t WritingGraceSeconds = 5;

// Stale locks removed and found again, or locks that vanish under us, end the attempt after this
// many rounds: some other program keeps taking the device.
constexpr int MostRounds = 4;

// The pid in a lock file's first line: blanks, the digits, then a blank or the line's end
// (programs may add their name). 0 when the text names no pid; -1 when the line is not complete.
pid_t PidInLockText(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return -1;
  std::string_view line = text.substr(0, end);
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  const char* const first = line.data();
  const char* const last = first + line.size();
  pid_t pid = 0;
  const auto [stop, error] = std::from_chars(first, last, pid);
  if (error != std::errc() || pid <= 0 || (stop != last && *stop != ' ' && *stop != '\t')) {
    return 0;
  }
  return pid;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

struct Verdict {
  enum Kind { Absent, Stale, Held, Writing, Foreign } Result;
  pid_t Holder = 0;
  // The file judged, for its removal.
  dev_t Device = 0;
  ino_t Inode = 0;
};

Verdict Judge(const std::string& path) {
  const OwnedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {errno == ENOENT ? Verdict::Absent : Verdict::Foreign};
  struct stat file {};
  if (fstat(fd.Get(), &file) != 0 || !S_ISREG(file.st_mode)) return {Verdict::Foreign};
  char text[128];
  const ssize_t got = read(fd.Get(), text, sizeof text);
  const pid_t pid = PidInLockText({text, got > 0 ? static_cast<std::size_t>(got) : 0});
  Verdict verdict{Verdict::Stale, 0, file.st_dev, file.st_ino};
  if (pid < 0 && time(nullptr) - file.st_mtime < WritingGraceSeconds) {
    verdict.Result = Verdict::Writing;
  } else if (pid > 0 && (pid == getpid() || Alive(pid))) {
    verdict.Result = Verdict::Held;
    verdict.Holder = pid;
  }
  return verdict;
}

// Removed only while the name still stands for the file judged: another program may have
// replaced it with its own lock since.
void RemoveIfSame(const std::string& path, dev_t device, ino_t inode) {
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) {
    unlink(path.c_str());
  }
}

// Our pid in a file of our own in the folder, written whole; empty when the folder takes none.
std::string WriteOwnLock(const std::string& folder) {
  std::string path = folder + "/LTMP." + std::to_string(getpid());
  unlink(path.c_str());
  OwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return {};
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  const bool written = write(fd.Get(), text, static_cast<std::size_t>(length)) == length;
  if (fd.Close() && written) return path;
  unlink(path.c_str());
  return {};
}

}  // namespace

LockFileOutcome TakeLockFile(const std::string& folder, std::string_view deviceName) {
  LockFileOutcome outcome{LockFileOutcome::NoLockFile, 0,
                          folder + "/LCK.." + std::string(deviceName)};
  const std::string own = WriteOwnLock(folder);
  for (int round = 0; round < MostRounds; ++round) {
    if (!own.empty()) {
      if (link(own.c_str(), outcome.Path.c_str()) == 0) {
        outcome.Result = LockFileOutcome::Taken;
        break;
      }
      // A file system without hard links takes no lock file of ours.
      if (errno != EEXIST) break;
    }
    const Verdict verdict = Judge(outcome.Path);
    if (verdict.Result == Verdict::Held) {
      outcome.Result = LockFileOutcome::HeldByProgram;
      outcome.Holder = verdict.Holder;
      break;
    }
    if (verdict.Result == Verdict::Writing) {
      outcome.Result = LockFileOutcome::BeingWritten;
      break;
    }
    if (verdict.Result == Verdict::Foreign) {
      outcome.Result = LockFileOutcome::NotALockFile;
      break;
    }
    // Absent or stale: without a lock of our own there is nothing more to do.
    if (own.empty()) break;
    if (verdict.Result == Verdict::Stale) RemoveIfSame(outcome.Path, verdict.Device, verdict.Inode);
    // Taken by others round after round: refused like a lock being written.
    if (round == MostRounds - 1) outcome.Result = LockFileOutcome::BeingWritten;
  }
  if (!own.empty()) unlink(own.c_str());
  return outcome;
}

void ReleaseLockFile(const std::string& path) {
  if (path.empty()) return;
  const OwnedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat file {};
  if (!fd || fstat(fd.Get(), &file) != 0 || !S_ISREG(file.st_mode)) return;
  char text[128];
  const ssize_t got = read(fd.Get(), text, sizeof text);
  if (PidInLockText({text, got > 0 ? static_cast<std::size_t>(got) : 0}) != getpid()) return;
  RemoveIfSame(path, file.st_dev, file.st_ino);
}
