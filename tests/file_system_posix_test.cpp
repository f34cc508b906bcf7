// The POSIX file layer on real temporary trees, driven through the Copy run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/file_system_posix.h"
#include "tests/test_support.h"
#include "transfer/core/data_file.h"
#include "transfer/core/text_file.h"
#include "transfer/run/repair_run.h"
#include "transfer/walk/time_compare.h"

namespace vendrel::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the entry's own times, a link's rather than its target's. `creation` stays empty where the
// file system reports no birth time. With `dirfd` the path is relative to an open folder, which
// reaches entries whose full path is too long for a call.
FileTimes TimesOf(const std::string& path, int dirfd = AT_FDCWD) {
  struct statx sx {};
  EXPECT_EQ(statx(dirfd, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &sx), 0) << path;
  FileTimes times;
  times.access = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  times.write = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME)
    times.creation = FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return times;
}

// Sets a link's own times, not its target's. The ASSERT leaves only this helper: the test is
// marked failed but goes on after the call.
void SetTimes(const std::string& path, const FileTime& access, const FileTime& write,
              int dirfd = AT_FDCWD) {
  const timespec ts[2] = {{access.seconds, access.nanoseconds}, {write.seconds, write.nanoseconds}};
  ASSERT_EQ(utimensat(dirfd, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

class PosixFileSystemTest : public ::testing::Test {
 protected:
  PosixFileSystemTest() = default;
  explicit PosixFileSystemTest(TempFolder::ForOtherUsers reach) : temp(reach) {}

  std::vector<std::string> Run(TransferMode mode = TransferMode::kDefault) {
    VectorSink sink;
    WalkOptions options;
    options.mode = mode;
    auto fs = MakeNativeFileSystem();
    RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
    return sink.lines;
  }

  // Declared before `log`, whose initializer takes a path in it; members are built in this order.
  TempFolder temp;
  RunLog log{temp / "Vendrel.log"};
};

TEST_F(PosixFileSystemTest, NanosecondsRoundTripInEachMode) {
  // Access and write differ in every part, so a swap shows, and the nanoseconds use all nine
  // digits, so rounding to microseconds would too.
  const FileTime access{1234567890, 123456789}, write{1300000000, 987654321};
  for (const TransferMode mode : {TransferMode::kDefault, TransferMode::kCreation,
                                  TransferMode::kAccess, TransferMode::kModification}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Fresh trees for each mode; otherwise the counterparts would start with the times the mode
    // before gave them.
    std::filesystem::remove_all(temp.path() / "orig");
    std::filesystem::remove_all(temp.path() / "new");
    for (const char* root : {"orig", "new"}) {
      MakeFolder(temp / root);
      MakeFolder(temp / (std::string(root) + "/d"));
      WriteFile(temp / (std::string(root) + "/d/f"), "x");
    }
    for (const char* p : {"orig/d/f", "orig/d"}) SetTimes(temp / p, access, write);
    // Read back rather than taken from the constants because the birth time cannot be set; the
    // creation mode's expected times come from it.
    const FileTimes original_file = TimesOf(temp / "orig/d/f");
    const FileTimes original_folder = TimesOf(temp / "orig/d");

    const auto lines = Run(mode);
    EXPECT_THAT(lines, Contains("Modified: " + temp / "new/d/f"));

    for (const auto& [path, original] :
         {std::pair{temp / "new/d/f", original_file}, std::pair{temp / "new/d", original_folder}}) {
      const FileTimes got = TimesOf(path);
      const auto expected = TimesForMode(mode, original);
      ASSERT_TRUE(expected.has_value()) << "this file system records birth times";
      EXPECT_EQ(got.access, expected->access) << path;
      EXPECT_EQ(got.write, expected->write) << path;
    }
    EXPECT_EQ(TimesOf(temp / "orig/d/f"), original_file) << "the original tree is not changed";
    EXPECT_EQ(TimesOf(temp / "orig/d"), original_folder)
        << "listing left the access time as it was";
  }
}

// A file's content is read whole, in pieces, without its access time moving
// (relatime would move an access time older than the write time); a link
// is not followed, and a folder, a FIFO (which must not hold the open up)
// and a missing entry are not read.
TEST_F(PosixFileSystemTest, ContentIsReadWholeWithoutFollowingLinksOrMovingAccessTimes) {
  MakeFolder(temp / "orig");
  std::string big;
  for (int i = 0; i < (3 << 20) + 17; ++i) big += static_cast<char>(i * 13 + i / 4093);
  WriteFile(temp / "orig/big", big);
  WriteFile(temp / "orig/empty", "");
  ASSERT_EQ(symlink("big", (temp / "orig/link").c_str()), 0);
  MakeFolder(temp / "orig/folder");
  ASSERT_EQ(mkfifo((temp / "orig/fifo").c_str(), 0644), 0);
  const FileTime access{1000000000, 5}, write{1300000000, 7};
  SetTimes(temp / "orig/big", access, write);

  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(fs->OpenRoot(temp / "orig", Tree::kOriginal, folder).ok());
  const ReadBack whole = ReadContentOf(*fs, *folder, "big");
  ASSERT_TRUE(whole.result.ok()) << whole.result.reason;
  EXPECT_TRUE(whole.content == big) << whole.content.size() << " bytes of " << big.size();
  EXPECT_GT(whole.pieces, 1u);
  EXPECT_EQ(TimesOf(temp / "orig/big").access, access) << "read without moving its access time";
  EXPECT_EQ(TimesOf(temp / "orig/big").write, write);

  const ReadBack first = ReadContentOf(*fs, *folder, "big", 1);
  ASSERT_TRUE(first.result.ok()) << "stopped after the first piece";
  EXPECT_EQ(first.pieces, 1u);
  EXPECT_TRUE(big.starts_with(first.content));

  const ReadBack empty = ReadContentOf(*fs, *folder, "empty");
  ASSERT_TRUE(empty.result.ok());
  EXPECT_EQ(empty.pieces, 0u);
  for (const char* name : {"link", "folder", "fifo"}) {
    const ReadBack refused = ReadContentOf(*fs, *folder, name);
    EXPECT_EQ(refused.result.reason, kNotRegularFile) << name;
    EXPECT_EQ(refused.pieces, 0u) << name;
  }
  EXPECT_EQ(ReadContentOf(*fs, *folder, "gone").result.code, Result::kMissing);
}

// `sub` is a folder in the original but a link to `outside` in the copy. Were the run to go
// through it, it would find a `victim` there and set it; it must report the original's victim as
// not copied instead.
TEST_F(PosixFileSystemTest, LinksGiveAndGetTheirOwnTimesAndNothingOutsideChanges) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  MakeFolder(temp / "outside");
  WriteFile(temp / "outside/victim", "v");
  const FileTimes outside_before = TimesOf(temp / "outside/victim");
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    WriteFile(temp / (r + "/file.txt"), "x");
    ASSERT_EQ(symlink("file.txt", (temp / (r + "/docs")).c_str()), 0);
  }
  MakeFolder(temp / "orig/sub");
  WriteFile(temp / "orig/sub/victim", "v");
  ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / "new/sub").c_str()), 0);
  SetTimes(temp / "orig/file.txt", {1000, 1}, {2000, 2});
  SetTimes(temp / "orig/docs", {3000, 3}, {4000, 4});

  const auto lines = Run();

  // The link has its own 4000, not the 2000 of the file it points to.
  EXPECT_EQ(TimesOf(temp / "new/docs").write, (FileTime{4000, 4}));
  EXPECT_EQ(TimesOf(temp / "new/file.txt").write, (FileTime{2000, 2}));
  EXPECT_EQ(TimesOf(temp / "outside/victim"), outside_before);
  EXPECT_THAT(lines, Contains("Not copied: " + temp / "orig/sub/victim"));
}

// Two kinds of cycle: `a/up` leads back to its tree's root, so a walk that entered it without a
// check would never end, and `b` and `c` lead to each other and so to no file at all. The links
// are still entries with times of their own to set.
TEST_F(PosixFileSystemTest, LinkCycleEnds) {
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    MakeFolder(temp / r);
    MakeFolder(temp / (r + "/a"));
    ASSERT_EQ(symlink("..", (temp / (r + "/a/up")).c_str()), 0);
    ASSERT_EQ(symlink("b", (temp / (r + "/a/c")).c_str()), 0);
    ASSERT_EQ(symlink("c", (temp / (r + "/a/b")).c_str()), 0);  // c -> b -> c
  }
  const auto lines = Run();
  EXPECT_EQ(lines.back(), "*** Finished");
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/a/up"));
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/a/b"));
}

// Full paths in this tree pass PATH_MAX (75 * 61 = 4575 against 4096), where calls that take one
// fail with ENAMETOOLONG. So the test builds and reads it one name at a time from an open
// descriptor, and the run has to reach `bottom` without a full path either.
TEST_F(PosixFileSystemTest, TreeDeeperThanPathMaxIsWalkedWhole) {
  const std::string name(60, 'n');
  constexpr int kLevels = 75;  // 75 * 61 bytes > PATH_MAX
  static_assert(kLevels * 61 > PATH_MAX);
  for (const char* root : {"orig", "new"}) {
    MakeFolder(temp / root);
    int fd = open((temp / root).c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels; ++level) {
      ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
      // The child is opened before its parent is closed, so the loop holds two descriptors at most
      // and ends with the deepest folder open.
      const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    const int file = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    close(file);
    if (std::string(root) == "orig") SetTimes("bottom", {5000, 5}, {6000, 6}, fd);
    close(fd);
  }
  const auto lines = Run();
  std::string bottom = temp / "new";
  for (int level = 0; level < kLevels; ++level) bottom += "/" + name;
  bottom += "/bottom";
  EXPECT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
  EXPECT_THAT(lines, Contains("Modified: " + bottom));
  int fd = open((temp / "new").c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < kLevels; ++level) {
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  EXPECT_EQ(TimesOf("bottom", fd).write, (FileTime{6000, 6}));
  close(fd);
}

TEST_F(PosixFileSystemTest, NameWithNewlineIsRepairedAndShownEscaped) {
  for (const char* root : {"orig", "new"}) {
    MakeFolder(temp / root);
    WriteFile(temp / (std::string(root) + "/two\nlines"), "x");
  }
  // The \t in this literal is a tab: the name is "only", a tab, "here", and it exists in the
  // original alone.
  WriteFile(temp / "orig/only\there", "x");
  SetTimes(temp / "orig/two\nlines", {7000, 7}, {8000, 8});
  const auto lines = Run();
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/two\\nlines"));
  EXPECT_EQ(TimesOf(temp / "new/two\nlines").write, (FileTime{8000, 8}));
  // The name must not break the log's records: the third holds the whole of it, with the tab
  // written as a backslash and a t.
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[2], HasSubstr("Not copied: \"" + temp / "orig/only\\there\""));
}

TEST_F(PosixFileSystemTest, LogThatCannotBeWrittenEndsTheRunAtItsHeader) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  ASSERT_EQ(symlink("/dev/full", log.file_name().c_str()), 0);
  VectorSink sink;
  auto fs = MakeNativeFileSystem();
  try {
    RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, WalkOptions{});
    FAIL() << "expected RunLogError";
  } catch (const RunLogError& error) {
    EXPECT_STREQ(error.what(), "is a symbolic link (not followed)");
  }
  EXPECT_TRUE(sink.lines.empty());
}

// A counterpart that the run's user may not set: the run is made as nobody,
// on trees made where nobody can enter. (An immutable counterpart is a row
// of the reliability suite.)
class CounterpartThatCannotBeSetTest : public PosixFileSystemTest {
 protected:
  CounterpartThatCannotBeSetTest() : PosixFileSystemTest(TempFolder::ForOtherUsers{}) {}

  void SetUp() override {
    // A skip in SetUp keeps the test body from running as well. Root is needed both to become
    // nobody and to give files away with chown.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    if (!temp.why_unreachable().empty()) GTEST_SKIP() << temp.why_unreachable();
    for (const char* root : {"orig", "new"}) {
      MakeFolder(temp / root);
      WriteFile(temp / (std::string(root) + "/locked"), "x");
      WriteFile(temp / (std::string(root) + "/free"), "x");
    }
    SetTimes(temp / "orig/locked", {100, 1}, {200, 2});
    SetTimes(temp / "orig/free", {300, 3}, {400, 4});
  }
};

TEST_F(CounterpartThatCannotBeSetTest, FileOfAnotherOwnerIsNotModifiedForAnUnprivilegedRun) {
  // The new tree belongs to root; the run is made as nobody in a child.
  ASSERT_EQ(chown((temp / "new/free").c_str(), kNobody, kNobody), 0);
  const std::string log_name = temp / "nobody.log";
  WriteFile(log_name, "");
  ASSERT_EQ(chown(log_name.c_str(), kNobody, kNobody), 0);
  const ChildResult child = RunInChild(
      [&](std::string& out) {
        VectorSink sink;
        RunLog nobody_log(log_name);
        auto fs = MakeNativeFileSystem();
        RepairRun(*fs, nobody_log, sink, {.original = temp / "orig", .copy = temp / "new"},
                  WalkOptions{});
        for (const auto& line : sink.lines) out += line + "\n";
        return 0;
      },
      /*as_nobody=*/true);
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string& output = child.out;
  EXPECT_THAT(output,
              HasSubstr("Not modified: " + temp / "new/locked" + " (Operation not permitted)\n"));
  EXPECT_THAT(output, HasSubstr("Modified: " + temp / "new/free\n"));
  EXPECT_EQ(TimesOf(temp / "new/free").write, (FileTime{400, 4}));
}

namespace vendrel::testing {
namespace {

// Each open gives what it opened through its last parameter: a failed one
// must leave it null, not holding what it held before, which a caller that
// reuses its pointer would otherwise go on with.
TEST_F(PosixFileSystemTest, FailedOpensLeaveNoObjectBehind) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  WriteFile(temp / "new/file", "x");
  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> root, folder;
  ASSERT_TRUE(fs->OpenRoot(temp / "new", Tree::kCopy, root).ok());
  // Fills `folder` with a real object before each failing open. Without it a null pointer
  // afterwards could be one that was null all along.
  const auto held = [&] { return fs->OpenRoot(temp / "orig", Tree::kOriginal, folder).ok(); };

  ASSERT_TRUE(held());
  EXPECT_EQ(fs->OpenRoot(temp / "absent", Tree::kOriginal, folder).code, Result::kMissing);
  EXPECT_EQ(folder, nullptr);
  // A name that is there but is no folder counts as missing, just as an absent one.
  for (const char* name : {"absent", "file"}) {
    ASSERT_TRUE(held());
    EXPECT_EQ(fs->OpenSubfolder(*root, name, Tree::kCopy, folder).code, Result::kMissing) << name;
    EXPECT_EQ(folder, nullptr) << name;
  }
  ASSERT_TRUE(fs->OpenParent(*root, folder).ok());
  EXPECT_NE(folder, nullptr);

  std::unique_ptr<DataFile> data;
  ASSERT_TRUE(DataFile::CreateNew(temp / "data", data).ok());
  EXPECT_FALSE(DataFile::CreateNew(temp / "data", data).ok()) << "it exists";
  EXPECT_EQ(data, nullptr);
  ASSERT_TRUE(DataFile::OpenForReading(temp / "data", data).ok());
  EXPECT_EQ(DataFile::OpenForReading(temp / "absent", data).code, Result::kMissing);
  EXPECT_EQ(data, nullptr);

  std::unique_ptr<AppendOnlyFile> log_file;
  ASSERT_TRUE(OpenAppendOnly(temp / "a.log", nullptr, log_file).ok());
  // The id given is that of the folder the log would lie in, and that makes the open fail;
  // `log_file` still held a.log until then.
  const FileId new_id = root->id();
  EXPECT_FALSE(OpenAppendOnly(temp / "new/b.log", &new_id, log_file).ok());
  EXPECT_EQ(log_file, nullptr);
}

// A tree copied with hard links (cp -al) shares its files with the original:
// setting a counterpart would change the original.
TEST_F(PosixFileSystemTest, CounterpartThatIsTheOriginalItselfIsLeftAlone) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  WriteFile(temp / "orig/shared", "x");
  ASSERT_EQ(link((temp / "orig/shared").c_str(), (temp / "new/shared").c_str()), 0);
  WriteFile(temp / "orig/own", "x");
  WriteFile(temp / "new/own", "x");
  SetTimes(temp / "orig/shared", {1000, 1}, {2000, 2});
  SetTimes(temp / "orig/own", {3000, 3}, {4000, 4});
  // The access mode makes a mistake visible: it gives the write time the original's access time,
  // so setting `shared` would turn its 2000 into 1000. In the default mode it would be set to the
  // times it already has.
  const auto lines = Run(TransferMode::kAccess);
  EXPECT_THAT(
      lines, Contains("Not modified: " + temp / "new/shared" + " (the same file as the original)"));
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/own"));
  EXPECT_EQ(TimesOf(temp / "orig/shared").write, (FileTime{2000, 2}));
  EXPECT_EQ(TimesOf(temp / "new/own").write, (FileTime{3000, 3}));
}

// Runs `body` in a forked child (RunInChild) and returns its exit status.
int InChild(const std::function<int()>& body) {
  // The child's text is dropped: these tests report through exit codes, since a failed expectation
  // in the child would not reach the parent's results.
  return RunInChild([&](std::string&) { return body(); }).status;
}

// Makes statx fail with `error` for the rest of this process, as a seccomp
// filter of a container or sandbox does; false when it cannot.
bool RefuseStatx(int error) {
  // Loads the number of the system call and compares it with statx. On a match the next statement
  // answers with `error` and the call is not made; otherwise that statement is jumped over and the
  // call goes ahead.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof *filter), filter};
  // no_new_privs comes first, as the kernel takes a filter from a process without privileges only
  // once it is set. The filter cannot be taken off again, so call this in a child process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where statx is refused, every status is read with fstatat instead, on every
// worker thread; only the birth times are then unknown.
TEST_F(PosixFileSystemTest, RefusedStatxFallsBackToFstatatOnce) {
  for (const char* root : {"orig", "new"}) {
    MakeFolder(temp / root);
    for (const char* sub : {"/a", "/b", "/c"}) {
      MakeFolder(temp / (std::string(root) + sub));
      WriteFile(temp / (std::string(root) + sub + "/f"), "x");
    }
  }
  int seed = 0;
  for (const char* p : {"orig/a/f", "orig/b/f", "orig/c/f", "orig/a", "orig/b", "orig/c"}) {
    ++seed;
    SetTimes(temp / p, {1000 + seed, static_cast<uint32_t>(seed)},
             {2000 + seed, static_cast<uint32_t>(seed)});
  }
  for (const int error : {ENOSYS, EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(error));
    const int status = InChild([&] {
      if (!RefuseStatx(error)) return 3;
      // The system call itself: the C library may emulate a refused statx.
      struct statx sx {};
      if (syscall(SYS_statx, AT_FDCWD, "/", 0, STATX_ALL, &sx) == 0 || errno != error) return 4;
      auto fs = MakeNativeFileSystem();
      RunLog no_log("");
      for (const TransferMode mode : {TransferMode::kDefault, TransferMode::kCreation}) {
        VectorSink sink;
        WalkOptions options;
        options.mode = mode;
        options.jobs = 4;
        RepairRun(*fs, no_log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
        if (sink.lines.back() != "*** Finished") return 5;
        for (const char* rel : {"a/f", "b/f", "c/f", "a", "b", "c"}) {
          const std::string line =
              std::string(mode == TransferMode::kDefault ? "Modified: " : "Not modified: ") +
              temp / ("new/" + std::string(rel)) +
              (mode == TransferMode::kDefault ? "" : " (the original's creation time is unknown)");
          if (std::find(sink.lines.begin(), sink.lines.end(), line) == sink.lines.end()) return 6;
        }
      }
      for (const char* rel : {"a/f", "b/f", "c/f", "a", "b", "c"}) {
        struct stat o {
        }, n{};
        if (lstat((temp / ("orig/" + std::string(rel))).c_str(), &o) != 0 ||
            lstat((temp / ("new/" + std::string(rel))).c_str(), &n) != 0)
          return 7;
        if (o.st_mtim.tv_sec != n.st_mtim.tv_sec || o.st_mtim.tv_nsec != n.st_mtim.tv_nsec ||
            o.st_atim.tv_sec != n.st_atim.tv_sec || o.st_atim.tv_nsec != n.st_atim.tv_nsec)
          return 8;
      }
      return 0;
    });
    if (status == 3) GTEST_SKIP() << "cannot install a seccomp filter here";
    EXPECT_EQ(status, 0) << "3: no filter, 4: statx not refused, 5: run did not finish, 6: a line "
                            "is missing, 7: an entry is gone, 8: times differ";
  }
}

// Counterparts of originals with several names are checked and set through
// one descriptor: a link keeps its target's times as they were, a folder (its
// ".." entries are names too) and a file with a second name of its own get
// their times, and the original itself is left alone.
TEST_F(PosixFileSystemTest, CounterpartsOfOriginalsWithSeveralNamesAreSetThroughTheCheckedFile) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  MakeFolder(temp / "target");
  WriteFile(temp / "target/t", "t");
  const FileTimes target_before = TimesOf(temp / "target/t");
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    ASSERT_EQ(symlink((temp / "target/t").c_str(), (temp / (r + "/link")).c_str()), 0);
    // A second name of the link itself (linkat does not follow it).
    ASSERT_EQ(linkat(AT_FDCWD, (temp / (r + "/link")).c_str(), AT_FDCWD,
                     (temp / (r + "/link2")).c_str(), 0),
              0);
    WriteFile(temp / (r + "/file"), "f");
    ASSERT_EQ(link((temp / (r + "/file")).c_str(), (temp / (r + "/file2")).c_str()), 0);
    MakeFolder(temp / (r + "/dir"));
  }
  WriteFile(temp / "orig/shared", "s");
  ASSERT_EQ(link((temp / "orig/shared").c_str(), (temp / "new/shared").c_str()), 0);
  SetTimes(temp / "orig/link", {1100, 11}, {1200, 12});
  SetTimes(temp / "orig/file", {1300, 13}, {1400, 14});
  SetTimes(temp / "orig/dir", {1500, 15}, {1600, 16});
  SetTimes(temp / "orig/shared", {1700, 17}, {1800, 18});
  const FileTimes shared_before = TimesOf(temp / "orig/shared");

  for (const bool without_proc : {false, true}) {
    SCOPED_TRACE(without_proc ? "without /proc" : "with /proc");
    if (without_proc && geteuid() != 0)
      GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
    const int status = InChild([&] {
      if (without_proc && (unshare(CLONE_NEWNS) != 0 ||
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0)) {
        return 3;
      }
      VectorSink sink;
      RunLog no_log("");
      RepairRun(*MakeNativeFileSystem(), no_log, sink,
                {.original = temp / "orig", .copy = temp / "new"}, WalkOptions{});
      for (const char* line :
           {without_proc ? "Not modified: new/link (has several names and cannot be set safely "
                           "without /proc)"
                         : "Modified: new/link",
            "Modified: new/file", "Modified: new/dir",
            "Not modified: new/shared (the same file as the original)"}) {
        std::string expected = line;
        expected.replace(expected.find("new/"), 4, temp / "new/");
        if (std::find(sink.lines.begin(), sink.lines.end(), expected) == sink.lines.end()) return 4;
      }
      return 0;
    });
    if (status == 3) GTEST_SKIP() << "cannot hide /proc in a mount namespace here";
    ASSERT_EQ(status, 0) << "a line is missing";
    // (Its access time is left out: link2, the same link, is read after
    // following link moved it.)
    if (!without_proc) {
      EXPECT_EQ(TimesOf(temp / "new/link").write, (FileTime{1200, 12}));
    }
    EXPECT_EQ(TimesOf(temp / "new/file").write, (FileTime{1400, 14}));
    EXPECT_EQ(TimesOf(temp / "new/dir").write, (FileTime{1600, 16}));
    EXPECT_EQ(TimesOf(temp / "target/t"), target_before) << "a link's target is never set";
    EXPECT_EQ(TimesOf(temp / "orig/shared"), shared_before);
  }
}

// An SMB share as the kernel's client shows it to the layer: every folder
// on SMB2's file system type, and "user.cifs.creationtime" kept as the
// client would pass it to the server. No SMB server can be had here, so the
// entries are on the test's own file system and only the attribute calls
// are stood in for.
class FakeSmbCalls final : public platform::VolumeCalls {
 public:
  // One accepted call to set the attribute, with the state of the entry at that moment, which lets
  // the test prove the order of the steps.
  struct Set {
    uint64_t inode;
    uint64_t ticks;         // the value, in host order
    FileTime write_before;  // the entry's write time when it came
  };

  uint64_t FileSystemType(int /*fd*/) override { return 0xFE534D42; }
  ssize_t GetAttribute(const std::string&, bool, const char*, void*, size_t) override {
    errno = ENODATA;
    return -1;
  }
  int SetAttribute(const std::string& path, bool follow, const char* name, const void* value,
                   size_t size) override {
    struct stat st {};
    // Follows a link just when the caller asks, so the inode noted is that of the entry the kernel
    // would act on. On failure errno is the one stat left.
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return -1;
    // The run may set entries from several threads at once, and they share `sets`.
    std::lock_guard lock(mu_);
    // The kernel refuses user attributes on anything but files and folders.
    if (std::string_view(name) != "user.cifs.creationtime" || size != 8 || S_ISLNK(st.st_mode) ||
        refused.count(st.st_ino) > 0) {
      // EACCES is what the run shows as "Permission denied" for a refused inode; a wrong name or
      // size is refused the same way.
      errno = S_ISLNK(st.st_mode) ? EPERM : EACCES;
      return -1;
    }
    uint64_t ticks = 0;
    std::memcpy(&ticks, value, sizeof ticks);
    // The write time comes from the stat above, so it is the one the entry had when this call
    // came: if the run set the times later, the old one would be noted here.
    sets.push_back(
        {st.st_ino, ticks, {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)}});
    return 0;
  }

  std::vector<Set> sets;
  std::set<uint64_t> refused;  // inodes whose attribute the share refuses

 private:
  std::mutex mu_;
};

uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// On SMB the creation time is set through the client's attribute, once the
// access and write times are set (so nothing set later can move it), on
// files and folders; a link keeps its own, and says it holds none.
TEST_F(PosixFileSystemTest, SmbCreationTimesAreSetThroughTheClientsAttribute) {
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    MakeFolder(temp / r);
    MakeFolder(temp / (r + "/d"));
    WriteFile(temp / (r + "/d/f"), "x");
    WriteFile(temp / (r + "/refused"), "x");
    ASSERT_EQ(symlink("d/f", (temp / (r + "/l")).c_str()), 0);
  }
  SetTimes(temp / "orig/d/f", {1'000'000'000, 123'456'789}, {1'100'000'000, 987'654'321});
  SetTimes(temp / "orig/d", {1'200'000'000, 1}, {1'300'000'000, 2});
  const FileTimes original_file = TimesOf(temp / "orig/d/f");
  const FileTimes original_folder = TimesOf(temp / "orig/d");
  if (!original_file.creation) GTEST_SKIP() << "this file system keeps no birth times";

  for (const TransferMode mode : {TransferMode::kDefault, TransferMode::kCreation}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto calls = std::make_shared<FakeSmbCalls>();
    calls->refused.insert(InodeOf(temp / "new/refused"));
    auto fs = platform::MakePosixFileSystem(calls);
    VectorSink sink;
    WalkOptions options;
    options.mode = mode;
    RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
    EXPECT_THAT(sink.lines, Contains("Modified: " + temp / "new/d/f"));
    EXPECT_THAT(sink.lines, Contains("Modified: " + temp / "new/l"));
    EXPECT_THAT(sink.lines, Contains("Not modified: " + temp / "new/refused" +
                                     " (its creation time could not be set: Permission denied)"));

    std::map<uint64_t, FakeSmbCalls::Set> set;
    for (const auto& one : calls->sets) set[one.inode] = one;
    EXPECT_EQ(set.size(), 2u) << "the file and the folder, not the link";
    for (const auto& [path, original] :
         {std::pair{temp / "new/d/f", original_file}, std::pair{temp / "new/d", original_folder}}) {
      SCOPED_TRACE(path);
      const auto expected = TimesForMode(mode, original);
      ASSERT_TRUE(expected.has_value());
      ASSERT_EQ(set.count(InodeOf(path)), 1u);
      const FakeSmbCalls::Set& got = set[InodeOf(path)];
      EXPECT_EQ(got.ticks, expected->creation->ToWindowsTicks());
      EXPECT_EQ(got.write_before, expected->write) << "access and write times are set first";
      EXPECT_EQ(TimesOf(path).write, expected->write);
    }

    std::unique_ptr<Folder> root;
    ASSERT_TRUE(fs->OpenRoot(temp / "new", Tree::kCopy, root).ok());
    EntryInfo file, link;
    ASSERT_TRUE(fs->StatEntry(*root, "refused", file).ok());
    ASSERT_TRUE(fs->StatEntry(*root, "l", link).ok());
    EXPECT_EQ(file.held.creation, TimePrecision{100});
    EXPECT_EQ(file.held.write, TimePrecision{100});
    EXPECT_EQ(file.held.file_system, "SMB");
    EXPECT_FALSE(link.held.creation.held()) << "no creation time is set on a link";
    EXPECT_EQ(TimesNotHeldNote(*fs, *root), "") << "a folder holds all three";
  }
}

}  // namespace
}  // namespace vendrel::testing

// --- the times a volume can hold --------------------------------------------------

// A file system as the layer learns it: of statfs type `type`, the start of
// its device as `device_start` holds it (empty: the device cannot be read),
// every status last changed at `changed`.
class FakeVolumeCalls final : public platform::VolumeCalls {
 public:
  FakeVolumeCalls(uint64_t type, std::string device_start, FileTime changed)
      : type_(type), device_start_(std::move(device_start)), changed_(changed) {}
  uint64_t FileSystemType(int /*fd*/) override { return type_; }
  bool ReadDeviceStart(const std::string&, uint64_t, void* buffer, size_t size) override {
    if (device_start_.empty()) return false;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, device_start_.data(), std::min(size, device_start_.size()));
    return true;
  }
  bool ChangeTime(int /*fd*/, FileTime& time) override {
    time = changed_;
    return true;
  }

 private:
  uint64_t type_;
  std::string device_start_;
  FileTime changed_;
};

constexpr uint64_t kExtType = 0xEF53, kXfsType = 0x58465342;

// The start of an ext4 device whose superblock gives `inode_size`.
std::string Ext4Start(uint32_t inode_size, uint32_t revision = 1) {
  std::string start(2048, '\0');
  const auto put = [&](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) start[1024 + at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0x38, 0xEF53, 2);  // magic
  put(0x4C, revision, 4);
  put(0x58, inode_size, 2);
  return start;
}

// The start of an xfs device: its superblock's version and, from version 5
// on, whether it was made with bigtime.
std::string XfsStart(int version, bool bigtime) {
  std::string start(512, '\0');
  std::memcpy(start.data(), "XFSB", 4);
  start[100] = static_cast<char>(0xB4);
  start[101] = static_cast<char>(0xA0 | version);
  start[219] = static_cast<char>(0x03 | (bigtime ? 0x08 : 0));  // with other features
  return start;
}

// Each kind of volume against a table of times: which it holds, as
// TimesFit tells before anything is set. A column per volume below.
TEST(VolumeRangeTest, EachVolumeHoldsTheTimesItsFormatKeeps) {
  constexpr int64_t kSecond = 1'000'000'000;
  const FileTime changed{1'700'000'000, 0}, changed_finely{1'700'000'000, 123'456'789};
  const struct {
    const char* what;
    uint64_t type;
    std::string device_start;
    FileTime changed;
    std::string_view unsure;  // why its range is assumed, where it is
    int64_t write_step;
  } volumes[] = {
      {"ext4 -I 128", kExtType, Ext4Start(128), changed_finely, "", kSecond},
      {"ext4 -I 256", kExtType, Ext4Start(256), changed, "", 1},
      {"ext4 of revision 0", kExtType, Ext4Start(512, 0), changed_finely, "", kSecond},
      {"ext4 unread, nanoseconds in its change time", kExtType, "", changed_finely, "", 1},
      {"ext4 unread, whole seconds", kExtType, "", changed, "its inode size could not be read",
       kSecond},
      {"xfs with bigtime", kXfsType, XfsStart(5, true), changed, "", 1},
      {"xfs without", kXfsType, XfsStart(5, false), changed, "", 1},
      {"xfs of version 4", kXfsType, XfsStart(4, true), changed, "", 1},
      {"xfs unread", kXfsType, "", changed, "its superblock could not be read", 1},
      {"exFAT", 0x2011BAB0, "", changed, "", 2 * kSecond},
      {"NTFS (ntfs3)", 0x7366746e, "", changed, "", 100},
      {"SMB", 0xFE534D42, "", changed, "", 100},
      {"HFS+", 0x482b, "", changed, "", kSecond},
      {"btrfs", 0x9123683E, "", changed, "", 1},
      {"tmpfs", 0x01021994, "", changed, "", 1},
  };
  // One letter per volume above, y where it holds the time.
  const struct {
    FileTime time;
    const char* held;
  } times[] = {
      {{INT64_MIN, 0}, ".............yy"},
      {{-14'831'769'600, 0}, ".............yy"},            // 1500-01-01
      {{-11'644'473'600, 99}, ".............yy"},           // 1601, FILETIME's tick 0
      {{-11'644'473'600, 100}, "..........yy.yy"},          // its tick 1
      {{-5'364'662'400, 0}, "..........yy.yy"},             // 1800-01-01
      {{-2'147'483'649, 999'999'999}, "..........yy.yy"},   // 1901-12-13 20:45:51
      {{-2'147'483'648, 0}, "yyyyyyyyy.yy.yy"},             // 1901-12-13 20:45:52
      {{-2'082'844'800, 0}, "yyyyyyyyy.yyyyy"},             // 1904-01-01
      {{-1, 999'999'999}, "yyyyyyyyy.yyyyy"},               // 1969
      {{315'532'799, 999'999'999}, "yyyyyyyyy.yyyyy"},      // 1979-12-31 23:59:59
      {{315'532'800, 0}, "yyyyyyyyyyyyyyy"},                // 1980-01-01
      {{2'147'483'647, 999'999'999}, "yyyyyyyyyyyyyyy"},    // 2038-01-19 03:14:07
      {{2'147'483'648, 0}, ".y.y.y...yyyyyy"},              // 2038-01-19 03:14:08
      {{2'212'122'496, 0}, ".y.y.y...yyy.yy"},              // 2040-02-06 06:28:16
      {{4'354'819'199, 999'999'999}, ".y.y.y...yyy.yy"},    // 2107-12-31 23:59:59
      {{4'354'819'200, 0}, ".y.y.y....yy.yy"},              // 2108-01-01
      {{15'032'385'535, 999'999'999}, ".y.y.y....yy.yy"},   // 2446-05-10 22:38:55
      {{15'032'385'536, 0}, ".....y....yy.yy"},             // 2446-05-10 22:38:56
      {{16'299'260'424, 0}, ".....y....yy.yy"},             // 2486-07-02 08:20:24
      {{16'299'260'425, 0}, "..........yy.yy"},             // 2486-07-02 08:20:25
      {{16'725'225'600, 0}, "..........yy.yy"},             // 2500-01-01
      {{910'692'730'085, 477'580'799}, "..........yy.yy"},  // INT64_MAX ticks, 30828
      {{910'692'730'085, 477'580'800}, ".............yy"},  // a tick later
      {{1'099'511'627'776, 0}, ".............yy"},          // 36812
      {{INT64_MAX, 999'999'999}, ".............yy"},
  };
  TempFolder temp;
  const int fd = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  for (size_t v = 0; v < std::size(volumes); ++v) {
    const auto& volume = volumes[v];
    SCOPED_TRACE(volume.what);
    FakeVolumeCalls calls(volume.type, volume.device_start, volume.changed);
    const platform::Volume learned = platform::LearnVolume(calls, fd, st.st_dev);
    const TimesHeld held = learned.HeldFor(false);
    EXPECT_EQ(held.range_unsure, volume.unsure);
    EXPECT_EQ(held.write.step, volume.write_step);
    for (const auto& row : times) {
      ASSERT_EQ(std::strlen(row.held), std::size(volumes));
      const Result fits = TimesFit({std::nullopt, row.time, row.time}, held);
      EXPECT_EQ(fits.ok(), row.held[v] == 'y') << row.time.ToString() << ": " << fits.reason;
      if (fits.ok()) continue;
      const std::string said = (volume.unsure.empty() ? "this file system cannot hold "
                                                      : "this file system may not hold ") +
                               row.time.ToString();
      EXPECT_TRUE(fits.reason.starts_with(said)) << fits.reason;
    }
  }
  close(fd);
}

// On a volume that cannot hold an original's time, its counterpart is not
// modified, with the reason, whether the walk sets it at once (a file) or
// reads its status first (a folder): nothing of it is set. A dry run says
// the same, and --check says it differs whatever the counterpart shows.
TEST_F(PosixFileSystemTest, TimesTheVolumeCannotHoldAreRefusedBeforeAnythingIsSet) {
  for (const char* root : {"orig", "new"}) {
    MakeFolder(temp / root);
    MakeFolder(temp / (std::string(root) + "/late-folder"));
    WriteFile(temp / (std::string(root) + "/early"), "x");
    WriteFile(temp / (std::string(root) + "/late"), "x");
  }
  // 2100 is held here, not on ext4 with 128-byte inodes, which the layer is
  // told it sets.
  const FileTime y2100{4'102'444'800, 500'000'000}, y1950{-631'152'000, 250'000'000};
  SetTimes(temp / "orig/early", y1950, y1950);
  SetTimes(temp / "orig/late", y1950, y2100);
  SetTimes(temp / "orig/late-folder", y2100, y1950);
  const FileTime copied{1'000'000'000, 0};
  for (const char* entry : {"early", "late", "late-folder"}) {
    SetTimes(temp / "new/" + entry, copied, copied);
  }
  auto fs = platform::MakePosixFileSystem(
      std::make_shared<FakeVolumeCalls>(kExtType, Ext4Start(128), FileTime{}));
  const auto run = [&](WalkAction action) {
    VectorSink sink;
    WalkOptions options;
    options.action = action;
    RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
    return sink.lines;
  };
  const std::string late = "this file system cannot hold 2100-01-01 00:00:00.500000000 UTC";
  for (const WalkAction action : {WalkAction::kDryRun, WalkAction::kSet}) {
    SCOPED_TRACE(static_cast<int>(action));
    const auto lines = run(action);
    EXPECT_THAT(lines, Contains((action == WalkAction::kSet ? "Modified: " : "Would modify: ") +
                                temp / "new/early"));
    EXPECT_THAT(lines, Contains("Not modified: " + temp / "new/late (" + late + ")"));
    EXPECT_THAT(lines, Contains("Not modified: " + temp / "new/late-folder (" + late + ")"));
    for (const char* entry : {"late", "late-folder"}) {
      EXPECT_EQ(TimesOf(temp / "new/" + entry).write, copied) << entry << ": nothing is set";
    }
  }
  EXPECT_EQ(TimesOf(temp / "new/early").write, y1950);
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  EXPECT_THAT(records, Contains(HasSubstr("\"" + temp / "new/late\" (" + late + ")")));

  // The counterpart shows the time asked for, as a kernel's cache may show
  // a clamped one until the volume is mounted again: it still differs.
  SetTimes(temp / "new/late", y1950, y2100);
  const auto checked = run(WalkAction::kCheck);
  EXPECT_THAT(checked, Contains("Same: " + temp / "new/early"));
  EXPECT_THAT(checked, Contains("Differs: " + temp / "new/late" +
                                " (write 2100-01-01 00:00:00.500000000 UTC, original "
                                "2100-01-01 00:00:00.500000000 UTC, which this file system cannot "
                                "hold)"));
}

}  // namespace
}  // namespace vendrel::testing
