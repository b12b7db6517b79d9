/*
 * Exercises the settings file routines on real files in a fresh folder under /tmp. Reads must take
 * only a regular file of exactly SettingsCount bytes that no other program holds by flock or fcntl
 * lock, and must leave the staging buffer untouched otherwise. Saves write the image's first
 * SettingsCount bytes through a scratch file that takes the target's place. They keep mode, owner
 * and symbolic links, and do not replace a file that appeared meanwhile. The tests also check that
 * no scratch file or descriptor is left behind. Failures of chosen system calls are injected with
 * RunWithFailingCalls and RunWithCallsStopped, and the read-only folder and full disk tests skip
 * without private mounts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "settings/file_access.h"
#include "settings/settings_image.h"
#include "tests/unit/posix/system_call_filter.h"
#include "tests/unit/posix/test_system.h"

namespace {

using Staged = std::array<std::uint8_t, SettingsCount>;

// Fill value of the staging buffer; if every byte still equals it, a refused read wrote nothing.
constexpr std::uint8_t Untouched = 0xA5;

// Byte i is (i * 31 + seed) % 251, e.g. seed 11 gives 11, 42, 73; the seed tells one test file's
// content from another's and from the image.
std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

// What a save is expected to write: the settings without the spare byte at SettingsCount.
std::string ImageBytes() {
  return std::string(SettingsImage.begin(), SettingsImage.begin() + SettingsCount);
}

// lstat reports a symbolic link itself, not its target.
struct stat StatOf(const std::string& path) {
  struct stat entry {};
  EXPECT_EQ(lstat(path.c_str(), &entry), 0) << path;
  return entry;
}

// Whether another program could take the file with flock now.
bool FlockFree(const std::string& path) {
  // O_NONBLOCK keeps a FIFO's open from waiting; a file that cannot be opened counts as not free.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // A non-blocking exclusive flock succeeds only if no one else holds one; closing the descriptor
  // lets it go again.
  const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return taken;
}

class SettingsFiles : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX; the image gets a*7+3 per address and a spare byte past the
  // settings.
  void SetUp() override {
    char folder[] = "/tmp/qm-settings-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    for (int a = 0; a < SettingsCount; ++a) SettingsImage[a] = static_cast<uint8_t>(a * 7 + 3);
    SettingsImage[SettingsCount] = 0x5A;
    staged_.fill(Untouched);
  }

  // The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // The test's folder names are ASCII.
  static std::wstring Wide(const std::string& path) { return {path.begin(), path.end()}; }

  // True only if every one of the SettingsCount staged bytes still holds Untouched.
  bool StagedUntouched() const {
    for (const std::uint8_t byte : staged_) {
      if (byte != Untouched) return false;
    }
    return true;
  }

  std::string folder_;
  Staged staged_{};
};

TEST_F(SettingsFiles, ReadsAWholeFileFromItsStart) {
  const std::string file = Path("whole.set");
  const std::string content = Pattern(SettingsCount, 11);
  ASSERT_TRUE(WriteWholeFile(file, content));
  // Counting descriptors before and after catches one left open by the call.
  const int descriptors = OpenDescriptorCount();
  EXPECT_TRUE(OpensForReading(Wide(file)));
  ASSERT_EQ(ReadSettingsFile(Wide(file), staged_), std::size_t{SettingsCount});
  EXPECT_EQ(std::string(staged_.begin(), staged_.end()), content);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  // The read lets go of any lock it took.
  EXPECT_TRUE(FlockFree(file));
}

struct NotASettingsFile {
  const char* What;
  std::string Name;
  bool Opens;
};

// Each refused read returns 0 and leaves the buffer untouched; OpensForReading still succeeds for
// regular files of the wrong size, so it does not check the size.
TEST_F(SettingsFiles, RefusesWhatIsNotAWholeSettingsFile) {
  ASSERT_TRUE(WriteWholeFile(Path("0.set"), ""));
  ASSERT_TRUE(WriteWholeFile(Path("1023.set"), Pattern(SettingsCount - 1, 1)));
  ASSERT_TRUE(WriteWholeFile(Path("1025.set"), Pattern(SettingsCount + 1, 1)));
  ASSERT_EQ(mkdir(Path("folder.set").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo.set").c_str(), 0644), 0);
  const NotASettingsFile cases[] = {
      {"empty", Path("0.set"), true},
      {"1023 bytes", Path("1023.set"), true},
      {"1025 bytes", Path("1025.set"), true},
      {"a folder", Path("folder.set"), false},
      {"a FIFO, which must not hang", Path("fifo.set"), false},
      {"a device", "/dev/null", false},
      {"missing", Path("missing.set"), false},
      {"no extension added", Path("1023"), false},
      {"no name", "", false},
  };
  // "1023" stays refused although 1023.set exists, so the name is used exactly as given.
  for (const NotASettingsFile& c : cases) {
    SCOPED_TRACE(c.What);
    const int descriptors = OpenDescriptorCount();
    EXPECT_EQ(ReadSettingsFile(Wide(c.Name), staged_), 0u);
    EXPECT_TRUE(StagedUntouched());
    EXPECT_EQ(OpensForReading(Wide(c.Name)), c.Opens);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

TEST_F(SettingsFiles, AFifoIsRefusedWithoutBeingOpened) {
  // Opening a FIFO is an act of its own: it would release a writer waiting for a reader.
  ASSERT_EQ(mkfifo(Path("fifo.set").c_str(), 0644), 0);
  // An IN_OPEN watch records any open of the FIFO; with IN_NONBLOCK, read returns -1 when no event
  // was queued.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Path("fifo.set").c_str(), IN_OPEN), 0);
  EXPECT_EQ(ReadSettingsFile(Wide(Path("fifo.set")), staged_), 0u);
  EXPECT_FALSE(OpensForReading(Wide(Path("fifo.set"))));
  EXPECT_FALSE(WriteSettingsFile(Wide(Path("fifo.set"))));
  // Aligned for inotify_event, the layout in which the kernel returns events.
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the FIFO was opened";
  close(watch);
}

// Another program's hold on a file, by one of the conventions Linux programs use.
struct Holder {
  // Fd holds a flock taken in this process; Child holds an fcntl lock, since fcntl record locks of
  // one process never conflict with that same process's own opens.
  int Fd = -1;
  std::optional<ChildProcess> Child;
};

struct HoldCase {
  const char* What;
  void (*Take)(const std::string& path, Holder& holder);
};

// A separate open of the file, so the flock conflicts with the one the code under test tries even
// within this process.
void TakeFlock(const std::string& path, Holder& holder, int how) {
  holder.Fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder.Fd, how | LOCK_NB), 0);
}

// The child opens read-write so both read and write locks can be set; the checks go on only once
// the child reports ready.
void TakeFcntlLock(const std::string& path, Holder& holder, short type, off_t start, off_t length) {
  holder.Child.emplace([&path, type, start, length] {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
  });
  ASSERT_TRUE(holder.Child->Ready());
}

TEST_F(SettingsFiles, RefusesAFileAnotherProgramHolds) {
  const HoldCase holds[] = {
      {"flock, exclusive", [](const std::string& p, Holder& h) { TakeFlock(p, h, LOCK_EX); }},
      {"flock, shared", [](const std::string& p, Holder& h) { TakeFlock(p, h, LOCK_SH); }},
      {"fcntl write lock",
       [](const std::string& p, Holder& h) { TakeFcntlLock(p, h, F_WRLCK, 0, 0); }},
      {"fcntl read lock on a part",
       [](const std::string& p, Holder& h) { TakeFcntlLock(p, h, F_RDLCK, 100, 100); }},
  };
  const std::string file = Path("held.set");
  const std::string content = Pattern(SettingsCount, 5);
  ASSERT_TRUE(WriteWholeFile(file, content));
  for (const HoldCase& hold : holds) {
    SCOPED_TRACE(hold.What);
    {
      Holder holder;
      hold.Take(file, holder);
      // An ASSERT inside Take returns only from Take, so the test stops here.
      if (HasFatalFailure()) return;
      const int descriptors = OpenDescriptorCount();
      EXPECT_EQ(ReadSettingsFile(Wide(file), staged_), 0u);
      EXPECT_TRUE(StagedUntouched());
      EXPECT_FALSE(OpensForReading(Wide(file)));
      EXPECT_FALSE(WriteSettingsFile(Wide(file)));
      // Neither the content nor the folder listing changes: the refused save left no scratch file.
      EXPECT_EQ(ReadWholeFile(file), content);
      EXPECT_EQ(FolderListing(folder_), "held.set");
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      // The flock descriptor is closed here; the child in holder goes with holder at the end of
      // the block.
      if (holder.Fd >= 0) close(holder.Fd);
    }
    // Once it is let go, the same file loads.
    EXPECT_EQ(ReadSettingsFile(Wide(file), staged_), std::size_t{SettingsCount});
    staged_.fill(Untouched);
  }
}

struct LockFailure {
  const char* What;
  FailedCall Call;
  bool Free;
};

// How a file system without lock support answers (NFS without its lock service), against the one
// answer that means another program holds the file.
TEST_F(SettingsFiles, LocksTheFileSystemCannotTakeLeaveTheFileFree) {
  // ENOLCK, EOPNOTSUPP and EINVAL from flock or from fcntl F_GETLK count as no lock support and
  // leave the file usable; EWOULDBLOCK from flock means another program holds it.
  const LockFailure cases[] = {
      {"flock: ENOLCK", {SYS_flock, ENOLCK}, true},
      {"flock: EOPNOTSUPP", {SYS_flock, EOPNOTSUPP}, true},
      {"flock: EINVAL", {SYS_flock, EINVAL}, true},
      {"fcntl F_GETLK: ENOLCK", {SYS_fcntl, ENOLCK, F_GETLK}, true},
      {"fcntl F_GETLK: EOPNOTSUPP", {SYS_fcntl, EOPNOTSUPP, F_GETLK}, true},
      {"fcntl F_GETLK: EINVAL", {SYS_fcntl, EINVAL, F_GETLK}, true},
      {"flock: EWOULDBLOCK, held", {SYS_flock, EWOULDBLOCK}, false},
  };
  const std::string file = Path("nfs.set");
  const std::string content = Pattern(SettingsCount, 6);
  for (const LockFailure& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(WriteWholeFile(file, content));
    staged_.fill(Untouched);
    std::size_t read = 0;
    bool opens = false;
    bool saved = false;
    // Only the one call in the case fails, for all three routines.
    ASSERT_TRUE(RunWithFailingCalls(std::span(&c.Call, 1), [&] {
      read = ReadSettingsFile(Wide(file), staged_);
      opens = OpensForReading(Wide(file));
      saved = WriteSettingsFile(Wide(file));
    }));
    EXPECT_EQ(read, c.Free ? std::size_t{SettingsCount} : 0u);
    EXPECT_EQ(opens, c.Free);
    EXPECT_EQ(saved, c.Free);
    // A free file is overwritten with the image by the save; a held one keeps its content.
    EXPECT_TRUE(ReadWholeFile(file) == (c.Free ? ImageBytes() : content))
        << (c.Free ? "not saved" : "overwritten");
    EXPECT_EQ(FolderListing(folder_), "nfs.set");
  }
}

// Root could open a 0444 file for writing anyway, yet the save is refused and the mode stays 0444.
TEST_F(SettingsFiles, AFileNobodyMayWriteIsRefusedEvenToRoot) {
  const std::string file = Path("readonly.set");
  const std::string content = Pattern(SettingsCount, 2);
  ASSERT_TRUE(WriteWholeFile(file, content));
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  EXPECT_TRUE(OpensForReading(Wide(file)));
  EXPECT_FALSE(WriteSettingsFile(Wide(file)));
  EXPECT_EQ(ReadWholeFile(file), content);
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0444u);
  EXPECT_EQ(FolderListing(folder_), "readonly.set");
}

struct NameTakenCase {
  const char* What;
  std::vector<FailedCall> Failures;
  std::vector<long> Stops;  // another program makes the file at the first of these calls
  bool Saved;
};

// A save to a name nobody used must not replace a file that another program made under that
// name while the save ran, whatever the file system offers for it.
TEST_F(SettingsFiles, AFileMadeUnderTheNameDuringTheSaveIsNotReplaced) {
  // The calls that can put the scratch file under the final name; another program's file appears
  // at the first of them.
  const std::vector<long> placing = {SYS_rename, SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat};
  // renameat2 failing with EINVAL leads to the hard link route; with hard links refused too and no
  // file made under the name, the save goes through.
  const NameTakenCase cases[] = {
      {"rename without replace", {}, placing, false},
      {"no such rename: a hard link", {{SYS_renameat2, EINVAL}}, placing, false},
      {"no such rename, no hard links, nobody in the way",
       {{SYS_renameat2, EINVAL}, {SYS_link, EPERM}, {SYS_linkat, EPERM}},
       {},
       true},
  };
  const std::string file = Path("new.set");
  const std::string theirs = "another program's file";
  for (const NameTakenCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Clears the previous case's file; a missing file is not an error here.
    unlink(file.c_str());
    bool saved = false;
    const auto save = [&] {
      ASSERT_TRUE(RunWithFailingCalls(c.Failures, [&] { saved = WriteSettingsFile(Wide(file)); }));
    };
    bool madeTheirs = false;
    // The callback runs at the first stopped call, and madeTheirs keeps it from making the file
    // twice.
    ASSERT_TRUE(RunWithCallsStopped(
        c.Stops,
        [&] {
          if (!madeTheirs) madeTheirs = WriteWholeFile(file, theirs);
        },
        save));
    EXPECT_EQ(saved, c.Saved);
    EXPECT_TRUE(ReadWholeFile(file) == (c.Saved ? ImageBytes() : theirs))
        << (c.Saved ? "not saved" : "their file was replaced");
    // Whether saved or refused, the folder holds only the target name.
    EXPECT_EQ(FolderListing(folder_), "new.set") << "no scratch file is left";
  }
}

// A foreign file sits under the name new.~00; the save must leave it as it is and not leave a
// scratch file of its own.
TEST_F(SettingsFiles, SavesANewFileBesideOneUnderTheScratchName) {
  ASSERT_TRUE(WriteWholeFile(Path("new.~00"), "someone else's"));
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  const int descriptors = OpenDescriptorCount();
  ASSERT_TRUE(WriteSettingsFile(Wide(Path("new.set"))));
  EXPECT_EQ(ReadWholeFile(Path("new.set")), ImageBytes()) << "1024 bytes; the spare one stays";
  // A new file gets 0666 less the umask, e.g. 0644 under umask 022.
  EXPECT_EQ(StatOf(Path("new.set")).st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(ReadWholeFile(Path("new.~00")), "someone else's");
  EXPECT_EQ(FolderListing(folder_), "new.set new.~00");
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_TRUE(FlockFree(Path("new.set")));
}

TEST_F(SettingsFiles, ReplacingKeepsModeAndOwner) {
  const std::string file = Path("old.set");
  ASSERT_TRUE(WriteWholeFile(file, Pattern(SettingsCount, 9)));
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // Only root may give a file away; anybody else keeps the owner that is already there.
  const bool root = geteuid() == 0;
  if (root) {
    // Arbitrary ids show that the save keeps an owner other than the running user.
    ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
  }
  const struct stat before = StatOf(file);

  ASSERT_TRUE(WriteSettingsFile(Wide(file)));
  const struct stat after = StatOf(file);
  EXPECT_EQ(ReadWholeFile(file), ImageBytes());
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // A new inode shows the file was replaced, not rewritten in place, yet mode and owner carry
  // over.
  EXPECT_NE(after.st_ino, before.st_ino) << "the new file took the old one's place";
  EXPECT_EQ(FolderListing(folder_), "old.set");
}

TEST_F(SettingsFiles, SavingThroughASymbolicLinkReplacesItsFileAndKeepsTheLink) {
  ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(Path("real/data.set"), Pattern(SettingsCount, 3)));
  ASSERT_EQ(chmod(Path("real/data.set").c_str(), 0600), 0);
  ASSERT_EQ(symlink("real/data.set", Path("link.set").c_str()), 0);

  ASSERT_TRUE(WriteSettingsFile(Wide(Path("link.set"))));
  EXPECT_TRUE(S_ISLNK(StatOf(Path("link.set")).st_mode));
  char target[64] = {};
  // readlink does not append a terminator; the zeroed buffer and size - 1 leave room for one.
  ASSERT_GT(readlink(Path("link.set").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "real/data.set");
  EXPECT_EQ(ReadWholeFile(Path("real/data.set")), ImageBytes());
  EXPECT_EQ(StatOf(Path("real/data.set")).st_mode & 07777, 0600u);
  EXPECT_EQ(FolderListing(folder_), "link.set real");
  EXPECT_EQ(FolderListing(Path("real")), "data.set");
}

TEST_F(SettingsFiles, RefusesToSaveOverWhatIsNoFile) {
  ASSERT_EQ(mkdir(Path("folder.set").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo.set").c_str(), 0644), 0);
  EXPECT_FALSE(WriteSettingsFile(Wide(Path("folder.set"))));
  EXPECT_FALSE(WriteSettingsFile(Wide(Path("fifo.set"))));
  EXPECT_TRUE(S_ISDIR(StatOf(Path("folder.set")).st_mode));
  EXPECT_TRUE(S_ISFIFO(StatOf(Path("fifo.set")).st_mode));
  // The folder stays empty: the refused save put nothing inside it.
  EXPECT_EQ(FolderListing(Path("folder.set")), "");
  EXPECT_EQ(FolderListing(folder_), "fifo.set folder.set");
  // An empty name is refused too.
  EXPECT_FALSE(WriteSettingsFile(L""));
}

TEST_F(SettingsFiles, AReadOnlyFolderRefusesTheSaveAndKeepsTheOldFile) {
  const std::string whyNot = EnterPrivateMounts();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ASSERT_EQ(mkdir(Path("data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("ro").c_str(), 0755), 0);
  const std::string content = Pattern(SettingsCount, 4);
  ASSERT_TRUE(WriteWholeFile(Path("data/old.set"), content));
  // A bind view of data, remounted read-only, refuses writes through ro while data stays writable
  // for the checks.
  const ScopedMount view(Path("data").c_str(), Path("ro"), nullptr, MS_BIND);
  ASSERT_TRUE(view.Mounted());
  ASSERT_EQ(mount(nullptr, Path("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0);

  EXPECT_FALSE(WriteSettingsFile(Wide(Path("ro/old.set"))));
  EXPECT_FALSE(WriteSettingsFile(Wide(Path("ro/new.set"))));
  EXPECT_EQ(ReadWholeFile(Path("data/old.set")), content);
  EXPECT_EQ(FolderListing(Path("data")), "old.set");
}

TEST_F(SettingsFiles, AFullDiskRefusesTheSaveAndKeepsTheOldFile) {
  const std::string whyNot = EnterPrivateMounts();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  ASSERT_EQ(mkdir(Path("small").c_str(), 0755), 0);
  // A 64 KiB tmpfs that the filler can fill to the last byte.
  const ScopedMount disk("none", Path("small"), "tmpfs", 0, "size=64k");
  ASSERT_TRUE(disk.Mounted());
  const std::string content = Pattern(SettingsCount, 8);
  ASSERT_TRUE(WriteWholeFile(Path("small/old.set"), content));
  // The filler takes every byte that is left.
  const int filler = open(Path("small/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  // Whole blocks first, then single bytes until the disk refuses even one.
  while (write(filler, block.data(), block.size()) > 0) {
  }
  while (write(filler, "f", 1) == 1) {
  }
  // The last write failed because the disk is full, not for another reason.
  EXPECT_EQ(errno, ENOSPC);
  close(filler);

  const int descriptors = OpenDescriptorCount();
  EXPECT_FALSE(WriteSettingsFile(Wide(Path("small/old.set"))));
  EXPECT_FALSE(WriteSettingsFile(Wide(Path("small/new.set"))));
  EXPECT_EQ(ReadWholeFile(Path("small/old.set")), content);
  // The failed saves left no scratch file next to old.set.
  EXPECT_EQ(FolderListing(Path("small")), "filler old.set") << "no scratch file is left";
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

struct NameCase {
  std::wstring Name;
  std::string OnDisk;
  bool Saves;
};

TEST_F(SettingsFiles, NamesAreUtf8UpToWhatTheFileSystemTakes) {
  std::wstring wide249;
  std::string bytes249;
  // 83 characters of three UTF-8 bytes each make 249 bytes.
  for (int i = 0; i < 83; ++i) {
    wide249 += L'\u8a2d';
    bytes249 += "\xe8\xa8\xad";
  }
  // Names are stored as UTF-8 and the file system takes at most 255 bytes: 251 + ".set" and 249 +
  // "xx.set" make 255 and save, 252 + ".set" and 249 + "xxx.set" make 256 and fail.
  const NameCase names[] = {
      {L"Einstellungen_M\u00fcller_\u8a2d\u5b9a.set",
       "Einstellungen_M\xc3\xbcller_\xe8\xa8\xad\xe5\xae\x9a.set", true},
      {std::wstring(251, L'n') + L".set", std::string(251, 'n') + ".set", true},
      {wide249 + L"xx.set", bytes249 + "xx.set", true},
      {std::wstring(252, L'm') + L".set", std::string(252, 'm') + ".set", false},
      {wide249 + L"xxx.set", bytes249 + "xxx.set", false},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.OnDisk.size());
    const std::wstring path = Wide(folder_ + "/") + c.Name;
    EXPECT_EQ(WriteSettingsFile(path), c.Saves);
    EXPECT_EQ(FolderListing(folder_), c.Saves ? c.OnDisk : "");
    if (c.Saves) {
      EXPECT_EQ(ReadSettingsFile(path, staged_), std::size_t{SettingsCount});
      EXPECT_EQ(ReadWholeFile(Path(c.OnDisk)), ImageBytes());
      // Removing the file keeps the next case's folder listing down to its own name.
      unlink(Path(c.OnDisk).c_str());
    }
  }
}

// Only letters change, in place; digits, punctuation, slashes and the empty string stay as they
// are.
TEST(LowerCase, LowersEveryLetterInPlace) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"REPORT.SET", L"report.set"},
      {L".Set", L".set"},
      {L"a1-_/~.set", L"a1-_/~.set"},
      {L"", L""},
  };
  for (const auto& [text, lowered] : cases) {
    std::wstring buffer = text;
    LowerCase(buffer.data());
    EXPECT_EQ(buffer, lowered);
  }
}

}  // namespace
