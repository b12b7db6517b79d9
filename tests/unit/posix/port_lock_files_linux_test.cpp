// The lock-file protocol at its seam: every state a lock file can be found in, the release of our
// own, and two programs taking one lock at the same moment. In a private folder: no root needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "link/port_lock_files.h"
#include "tests/unit/posix/test_system.h"

namespace {

std::string LockText(pid_t pid, const char* after = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%10d%s\n", static_cast<int>(pid), after);
  return text;
}

// The file as another program left it a minute ago.
bool LeftLongAgo(const std::string& path) {
  // Backdates both the access and modification times to 60 seconds before now. AT_SYMLINK_NOFOLLOW
  // stamps a link itself rather than its target. A failure returns false, which fails the row's
  // Make.
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Gives each test a fresh folder from mkdtemp, with lock_ naming the lock inside it, and TearDown
// deletes the whole folder.
class LockFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template must be a writable array, because mkdtemp replaces the XXXXXX in place.
    char folder[] = "/tmp/qm-lock.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    lock_ = folder_ + "/LCK..ttyUSB0";
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // What is in the folder besides the lock: nothing of ours may be left there.
  std::string Others() const {
    // The entry names are joined with a trailing space each, so the result is "" when the folder
    // holds only the lock or nothing.
    std::string others;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path() != lock_) others += entry.path().filename().string() + " ";
    }
    return others;
  }

  std::string folder_;
  std::string lock_;
};

struct LockStateCase {
  const char* What;
  std::function<bool(const std::string& lock)> Make;
  LockFileOutcome::Kind Result;
  pid_t Holder;
};

TEST_F(LockFolder, EveryStateOfTheLockFile) {
  // A child that lives for the whole test; its pid stands for another program that is still
  // running.
  const ChildProcess live;
  ASSERT_TRUE(live.Ready());
  const pid_t own = getpid();
  // Builds a Make that writes the content; with old set, it also backdates the file.
  const auto text = [](const std::string& content, bool old = false) {
    return [content, old](const std::string& lock) {
      return WriteWholeFile(lock, content) && (!old || LeftLongAgo(lock));
    };
  };
  // The empty and partial rows differ only in age: written just now they give BeingWritten,
  // backdated a minute they give Taken.
  const LockStateCase cases[] = {
      {"none", [](const std::string&) { return true; }, LockFileOutcome::Taken, 0},
      {"empty, written to just now", text(""), LockFileOutcome::BeingWritten, 0},
      {"partial, written to just now", text("      12"), LockFileOutcome::BeingWritten, 0},
      {"empty, left long ago", text("", true), LockFileOutcome::Taken, 0},
      {"partial, left long ago", text("      12", true), LockFileOutcome::Taken, 0},
      {"ours", text(LockText(own)), LockFileOutcome::HeldByProgram, own},
      {"another live program's", text(LockText(live.Pid()), true), LockFileOutcome::HeldByProgram,
       live.Pid()},
      {"a live program's, its name after the pid", text(LockText(live.Pid(), " minicom root")),
       LockFileOutcome::HeldByProgram, live.Pid()},
      {"a dead program's", text(LockText(DeadPid())), LockFileOutcome::Taken, 0},
      {"garbage", text("not a pid\n"), LockFileOutcome::Taken, 0},
      {"no pid above 0", text("         0\n"), LockFileOutcome::Taken, 0},
      {"a pid run into other text", text("1234x\n"), LockFileOutcome::Taken, 0},
      {"a directory", [](const std::string& lock) { return mkdir(lock.c_str(), 0755) == 0; },
       LockFileOutcome::NotALockFile, 0},
      {"a symlink to a live program's lock",
       [this, &live](const std::string& lock) {
         const std::string target = folder_ + "/elsewhere";
         return WriteWholeFile(target, LockText(live.Pid())) &&
                symlink(target.c_str(), lock.c_str()) == 0;
       },
       LockFileOutcome::NotALockFile, 0},
  };
  for (const LockStateCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::error_code ignored;
    // remove_all also clears the directory row's lock, and 109 clears the symlink row's target, so
    // every row starts from an empty folder.
    std::filesystem::remove_all(lock_, ignored);
    std::filesystem::remove(folder_ + "/elsewhere", ignored);
    ASSERT_TRUE(c.Make(lock_));
    // before is zeroed, so when nothing exists S_ISREG is false and textBefore stays "".
    struct stat before {};
    const bool existed = lstat(lock_.c_str(), &before) == 0;
    const std::string textBefore = S_ISREG(before.st_mode) ? ReadWholeFile(lock_) : "";
    const std::string othersBefore = Others();

    const LockFileOutcome outcome = TakeLockFile(folder_, "ttyUSB0");
    EXPECT_EQ(outcome.Result, c.Result);
    EXPECT_EQ(outcome.Holder, c.Holder);
    EXPECT_EQ(outcome.Path, lock_);
    EXPECT_EQ(Others(), othersBefore) << "nothing of ours is left beside the lock";
    // Taken rewrites the file with our pid, and release must then delete it; continue skips the
    // untouched-file checks that follow.
    if (c.Result == LockFileOutcome::Taken) {
      EXPECT_EQ(ReadWholeFile(lock_), LockText(own));
      ReleaseLockFile(outcome.Path);
      EXPECT_FALSE(std::filesystem::exists(lock_));
      continue;
    }
    struct stat after {};
    // For every other outcome the lock must keep its existence, inode, mode and content.
    ASSERT_EQ(existed, lstat(lock_.c_str(), &after) == 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the lock is not ours to replace";
    EXPECT_EQ(after.st_mode, before.st_mode);
    const std::string textAfter = S_ISREG(after.st_mode) ? ReadWholeFile(lock_) : "";
    EXPECT_EQ(textAfter, textBefore);
  }
}

TEST_F(LockFolder, AFolderThatTakesNoLockFile) {
  const std::string missing = folder_ + "/missing";
  // The folder does not exist, yet Path is still formed from it.
  const LockFileOutcome outcome = TakeLockFile(missing, "ttyS0");
  EXPECT_EQ(outcome.Result, LockFileOutcome::NoLockFile);
  EXPECT_EQ(outcome.Path, missing + "/LCK..ttyS0");
}

TEST_F(LockFolder, OnlyALockThatStillHoldsOurPidIsReleased) {
  const ChildProcess other;
  ASSERT_TRUE(other.Ready());
  ASSERT_EQ(TakeLockFile(folder_, "ttyUSB0").Result, LockFileOutcome::Taken);
  // Another program judged ours stale meanwhile (our pid reused, say) and put its own there.
  ASSERT_EQ(unlink(lock_.c_str()), 0);
  ASSERT_TRUE(WriteWholeFile(lock_, LockText(other.Pid())));
  // The release must leave another program's lock in place.
  ReleaseLockFile(lock_);
  EXPECT_EQ(ReadWholeFile(lock_), LockText(other.Pid()));
  ASSERT_EQ(unlink(lock_.c_str()), 0);
  // Gone already: nothing to do.
  ReleaseLockFile(lock_);
  EXPECT_EQ(Others(), "");
}

// Two programs started at the same moment, each keeping what it took while it lives.
TEST_F(LockFolder, OfTwoProgramsTakingItAtOnceExactlyOneGetsIt) {
  // Twenty rounds give the race more chances to show a double take.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int start[2];
    int results[2];
    int hold[2];
    // Three pipes: start lets both children go at its EOF, results carries one byte from each
    // child, and hold keeps both alive until the parent closes it.
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    std::vector<pid_t> programs;
    for (int n = 0; n < 2; ++n) {
      const pid_t pid = fork();
      if (pid == 0) {
        char ignored;
        // The child closes its copies of the write ends, so the parent's close alone produces EOF;
        // otherwise the reads would block forever.
        close(start[1]);
        close(hold[1]);
        if (read(start[0], &ignored, 1) != 0) _exit(1);
        const char took =
            TakeLockFile(folder_, "ttyUSB0").Result == LockFileOutcome::Taken ? 'T' : 'R';
        if (write(results[1], &took, 1) != 1) _exit(1);
        // Staying alive keeps the winner's pid live, so the loser must see the lock as held, not
        // as left by a dead program.
        while (read(hold[0], &ignored, 1) > 0) {
        }
        _exit(0);
      }
      programs.push_back(pid);
    }
    close(start[0]);
    // With the parent's write end closed, the read at 190 returns 0 if both children exit without
    // writing, instead of blocking.
    close(results[1]);
    // Both are let go at once.
    close(start[1]);
    std::string took;
    for (char got = 0; took.size() < 2 && read(results[0], &got, 1) == 1;) took += got;
    close(hold[1]);
    close(hold[0]);
    for (const pid_t pid : programs) waitpid(pid, nullptr, 0);
    close(results[0]);
    EXPECT_TRUE(took == "TR" || took == "RT") << took;
    // Clears the lock the winner left, since its pid is now dead, so the next round starts empty.
    unlink(lock_.c_str());
    EXPECT_EQ(Others(), "");
  }
}

}  // namespace
