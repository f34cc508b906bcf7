// The POSIX file layer on real temporary trees, driven through the Copy run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tests/test_support.h"
#include "transfer/copy_run.h"

namespace vendrel::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

FileTimes TimesOf(const std::string& path, int dirfd = AT_FDCWD) {
  struct statx sx {};
  EXPECT_EQ(statx(dirfd, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &sx), 0) << path;
  FileTimes times;
  times.access = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  times.write = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME) times.creation = FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return times;
}

void SetTimes(const std::string& path, const FileTime& access, const FileTime& write,
              int dirfd = AT_FDCWD) {
  const timespec ts[2] = {{access.seconds, access.nanoseconds}, {write.seconds, write.nanoseconds}};
  ASSERT_EQ(utimensat(dirfd, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

class PosixFileSystemTest : public ::testing::Test {
 protected:
  PosixFileSystemTest() = default;
  explicit PosixFileSystemTest(TempDir::ForOtherUsers reach) : temp(reach) {}

  std::vector<std::string> Run(TransferMode mode = TransferMode::kDefault) {
    VectorSink sink;
    WalkOptions options;
    options.mode = mode;
    auto fs = MakeNativeFileSystem();
    CopyRun(*fs, log, sink, temp / "new", temp / "orig", options);
    return sink.lines;
  }

  TempDir temp;
  RunLog log{temp / "Vendrel.log"};
};

TEST_F(PosixFileSystemTest, NanosecondsRoundTripInEachMode) {
  const FileTime access{1234567890, 123456789}, write{1300000000, 987654321};
  for (const TransferMode mode : {TransferMode::kDefault, TransferMode::kCreation,
                                  TransferMode::kAccess, TransferMode::kModification}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::filesystem::remove_all(temp.path() / "orig");
    std::filesystem::remove_all(temp.path() / "new");
    for (const char* root : {"orig", "new"}) {
      MakeDir(temp / root);
      MakeDir(temp / (std::string(root) + "/d"));
      WriteFile(temp / (std::string(root) + "/d/f"), "x");
    }
    for (const char* p : {"orig/d/f", "orig/d"}) SetTimes(temp / p, access, write);
    const FileTimes original_file = TimesOf(temp / "orig/d/f");
    const FileTimes original_dir = TimesOf(temp / "orig/d");

    const auto lines = Run(mode);
    EXPECT_THAT(lines, Contains("Modified: " + temp / "new/d/f"));

    for (const auto& [path, original] :
         {std::pair{temp / "new/d/f", original_file}, std::pair{temp / "new/d", original_dir}}) {
      const FileTimes got = TimesOf(path);
      const auto expected = TimesForMode(mode, original);
      ASSERT_TRUE(expected.has_value()) << "this file system records birth times";
      EXPECT_EQ(got.access, expected->access) << path;
      EXPECT_EQ(got.write, expected->write) << path;
    }
    EXPECT_EQ(TimesOf(temp / "orig/d/f"), original_file) << "the original tree is not changed";
    EXPECT_EQ(TimesOf(temp / "orig/d"), original_dir) << "listing left the access time as it was";
  }
}

TEST_F(PosixFileSystemTest, LinksGiveAndGetTheirOwnTimesAndNothingOutsideChanges) {
  MakeDir(temp / "orig");
  MakeDir(temp / "new");
  MakeDir(temp / "outside");
  WriteFile(temp / "outside/victim", "v");
  const FileTimes outside_before = TimesOf(temp / "outside/victim");
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    WriteFile(temp / (r + "/file.txt"), "x");
    ASSERT_EQ(symlink("file.txt", (temp / (r + "/docs")).c_str()), 0);
  }
  MakeDir(temp / "orig/sub");
  WriteFile(temp / "orig/sub/victim", "v");
  ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / "new/sub").c_str()), 0);
  SetTimes(temp / "orig/file.txt", {1000, 1}, {2000, 2});
  SetTimes(temp / "orig/docs", {3000, 3}, {4000, 4});

  const auto lines = Run();

  EXPECT_EQ(TimesOf(temp / "new/docs").write, (FileTime{4000, 4}));
  EXPECT_EQ(TimesOf(temp / "new/file.txt").write, (FileTime{2000, 2}));
  EXPECT_EQ(TimesOf(temp / "outside/victim"), outside_before);
  EXPECT_THAT(lines, Contains("Not copied: " + temp / "orig/sub/victim"));
}

TEST_F(PosixFileSystemTest, LinkCycleEnds) {
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    MakeDir(temp / r);
    MakeDir(temp / (r + "/a"));
    ASSERT_EQ(symlink("..", (temp / (r + "/a/up")).c_str()), 0);
    ASSERT_EQ(symlink("b", (temp / (r + "/a/c")).c_str()), 0);
    ASSERT_EQ(symlink("c", (temp / (r + "/a/b")).c_str()), 0);  // c -> b -> c
  }
  const auto lines = Run();
  EXPECT_EQ(lines.back(), "*** Finished");
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/a/up"));
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/a/b"));
}

TEST_F(PosixFileSystemTest, TreeDeeperThanPathMaxIsWalkedWhole) {
  const std::string name(60, 'n');
  constexpr int kLevels = 75;  // 75 * 61 bytes > PATH_MAX
  static_assert(kLevels * 61 > PATH_MAX);
  for (const char* root : {"orig", "new"}) {
    MakeDir(temp / root);
    int fd = open((temp / root).c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels; ++level) {
      ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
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
    MakeDir(temp / root);
    WriteFile(temp / (std::string(root) + "/two\nlines"), "x");
  }
  WriteFile(temp / "orig/only\there", "x");
  SetTimes(temp / "orig/two\nlines", {7000, 7}, {8000, 8});
  const auto lines = Run();
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/two\\nlines"));
  EXPECT_EQ(TimesOf(temp / "new/two\nlines").write, (FileTime{8000, 8}));
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[2], HasSubstr("Not copied: \"" + temp / "orig/only\\there\""));
}

TEST_F(PosixFileSystemTest, LogThatCannotBeWrittenEndsTheRunAtItsHeader) {
  MakeDir(temp / "orig");
  MakeDir(temp / "new");
  ASSERT_EQ(symlink("/dev/full", log.file_name().c_str()), 0);
  VectorSink sink;
  auto fs = MakeNativeFileSystem();
  try {
    CopyRun(*fs, log, sink, temp / "new", temp / "orig", WalkOptions{});
    FAIL() << "expected RunLogError";
  } catch (const RunLogError& error) {
    EXPECT_STREQ(error.what(), "No space left on device");
  }
  EXPECT_TRUE(sink.lines.empty());
}

// A counterpart that the run's user may not set: the run is made as nobody,
// on trees made where nobody can enter. (An immutable counterpart is a row
// of the reliability suite.)
class CounterpartThatCannotBeSetTest : public PosixFileSystemTest {
 protected:
  CounterpartThatCannotBeSetTest() : PosixFileSystemTest(TempDir::ForOtherUsers{}) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    if (!temp.why_unreachable().empty()) GTEST_SKIP() << temp.why_unreachable();
    for (const char* root : {"orig", "new"}) {
      MakeDir(temp / root);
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
      [&] {
        VectorSink sink;
        RunLog nobody_log(log_name);
        auto fs = MakeNativeFileSystem();
        CopyRun(*fs, nobody_log, sink, temp / "new", temp / "orig", WalkOptions{});
        std::string lines;
        for (const auto& line : sink.lines) lines += line + "\n";
        return lines;
      },
      /*as_nobody=*/true);
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string& output = child.out;
  EXPECT_THAT(output, HasSubstr("Not modified: " + temp / "new/locked" + " (Operation not permitted)\n"));
  EXPECT_THAT(output, HasSubstr("Modified: " + temp / "new/free\n"));
  EXPECT_EQ(TimesOf(temp / "new/free").write, (FileTime{400, 4}));
}

}  // namespace
}  // namespace vendrel::testing

namespace vendrel::testing {
namespace {

// A tree copied with hard links (cp -al) shares its files with the original:
// setting a counterpart would change the original.
TEST_F(PosixFileSystemTest, CounterpartThatIsTheOriginalItselfIsLeftAlone) {
  MakeDir(temp / "orig");
  MakeDir(temp / "new");
  WriteFile(temp / "orig/shared", "x");
  ASSERT_EQ(link((temp / "orig/shared").c_str(), (temp / "new/shared").c_str()), 0);
  WriteFile(temp / "orig/own", "x");
  WriteFile(temp / "new/own", "x");
  SetTimes(temp / "orig/shared", {1000, 1}, {2000, 2});
  SetTimes(temp / "orig/own", {3000, 3}, {4000, 4});
  const auto lines = Run(TransferMode::kAccess);
  EXPECT_THAT(lines, Contains("Not modified: " + temp / "new/shared" +
                              " (the same file as the original)"));
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/own"));
  EXPECT_EQ(TimesOf(temp / "orig/shared").write, (FileTime{2000, 2}));
  EXPECT_EQ(TimesOf(temp / "new/own").write, (FileTime{3000, 3}));
}

}  // namespace
}  // namespace vendrel::testing
