// vendrel-cli as a user runs it: a real process on a small real fixture.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

using Args = std::vector<std::string>;

Args operator+(Args first, const Args& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Options written as one string, split at spaces (no paths in them).
Args Words(const std::string& text) {
  Args words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct Result : ChildResult {
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Runs vendrel-cli with `args`, each passed as it stands; `in_child` runs
// in the child first (to change its working directory, say).
Result RunCli(const Args& args, const std::function<bool()>& in_child = {}) {
  return {Spawn(Args{VENDREL_CLI_PATH} + args, in_child)};
}

struct Stat {
  timespec atime, mtime, ctime;
  mode_t mode;
  off_t size;
  bool operator==(const Stat& o) const {
    const auto key = [](const Stat& s) {
      return std::tuple(s.atime.tv_sec, s.atime.tv_nsec, s.mtime.tv_sec, s.mtime.tv_nsec,
                        s.ctime.tv_sec, s.ctime.tv_nsec, s.mode, s.size);
    };
    return key(*this) == key(o);
  }
};

Stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_atim, st.st_mtim, st.st_ctim, st.st_mode, st.st_size};
}

void PrintTo(const Stat& s, std::ostream* out) {
  *out << "{atime " << s.atime.tv_sec << "." << s.atime.tv_nsec << ", mtime " << s.mtime.tv_sec
       << "." << s.mtime.tv_nsec << ", ctime " << s.ctime.tv_sec << "." << s.ctime.tv_nsec << "}";
}

void SnapshotInto(const std::string& folder, std::map<std::string, Stat>& all) {
  // O_NOATIME: the snapshot must not itself move the folders' access times.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  ASSERT_GE(fd, 0) << folder;
  DIR* listing = fdopendir(fd);
  std::vector<std::string> folders;
  while (const dirent* d = readdir(listing)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    all[path] = StatOf(path);
    if (S_ISDIR(all[path].mode)) folders.push_back(path);
  }
  closedir(listing);
  for (const auto& sub : folders) SnapshotInto(sub, all);
}

// Every entry below and including `root`, with its full status (ctime too:
// it moves whenever times are set, so it shows any change at all).
std::map<std::string, Stat> Snapshot(const std::string& root) {
  std::map<std::string, Stat> all{{root, StatOf(root)}};
  SnapshotInto(root, all);
  return all;
}

void SetTimes(const std::string& path, timespec access, timespec write) {
  const timespec ts[2] = {access, write};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// orig/ and new/ as after a copy that gave every entry new times:
//   a.txt, sub/, sub/b.txt and grown.txt on both sides (grown.txt is one byte
//   longer in new/), gone.txt only in orig/, extra.txt only in new/.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* root : {"orig", "new"}) {
      const std::string r = root;
      std::filesystem::remove_all(temp / r);
      std::filesystem::create_directories(temp / (r + "/sub"));
      WriteFile(temp / (r + "/a.txt"), "aaaaa");
      WriteFile(temp / (r + "/sub/b.txt"), "bb");
      WriteFile(temp / (r + "/grown.txt"), r == "orig" ? "1234" : "12345");
    }
    WriteFile(temp / "orig/gone.txt", "g");
    WriteFile(temp / "new/extra.txt", "e");
    long nanos = 111111111;
    for (const char* p :
         {"orig/a.txt", "orig/sub/b.txt", "orig/grown.txt", "orig/gone.txt", "orig/sub", "orig"}) {
      SetTimes(temp / p, {1'000'000'000, nanos}, {1'100'000'000, nanos + 1});
      nanos += 10;
    }
  }
  std::string O(const std::string& rel = "") const { return rel.empty() ? temp / "orig" : temp / ("orig/" + rel); }
  std::string N(const std::string& rel = "") const { return rel.empty() ? temp / "new" : temp / ("new/" + rel); }
  Args Folders() const { return {O(), N()}; }
  // What a repaired counterpart's access and write times are, by --mode.
  enum class Gets { kBothTimes, kAccessTime, kWriteTime };
  // Whether new/REL got orig/REL's times as `gets` says.
  bool Repaired(const std::string& rel, Gets gets) const {
    const Stat a = StatOf(O(rel)), b = StatOf(N(rel));
    const timespec access = gets == Gets::kWriteTime ? a.mtime : a.atime;
    const timespec write = gets == Gets::kAccessTime ? a.atime : a.mtime;
    return b.atime.tv_sec == access.tv_sec && b.atime.tv_nsec == access.tv_nsec &&
           b.mtime.tv_sec == write.tv_sec && b.mtime.tv_nsec == write.tv_nsec;
  }
  std::vector<std::string> Repairs(Gets gets) const {
    std::vector<std::string> repaired;
    for (const char* rel : {"", "a.txt", "sub", "sub/b.txt", "grown.txt"}) {
      if (Repaired(rel, gets)) repaired.emplace_back(rel);
    }
    return repaired;
  }

  TempDir temp;
};

TEST_F(CliTest, OptionsChangeTheTreeTheLinesAndTheExitStatus) {
  const std::string dirs = "*** Original directory: ";
  const struct {
    const char* name;
    std::string args;  // before the folders
    int status;
    std::vector<std::string> lines;     // in any order
    std::vector<std::string> repaired;  // new-tree entries that got the original's times
    std::string summary;
    Gets gets = Gets::kBothTimes;  // which of the original's times they got
  } cases[] = {
      {"plain run",
       "",
       1,
       {"*** Starting...", dirs + O() + "/", "Modified: " + N("a.txt"), "Modified: " + N("sub"),
        dirs + O("sub") + "/", "Modified: " + N("sub/b.txt"), "Modified: " + N("grown.txt"),
        "Not copied: " + O("gone.txt"), "*** Finished"},
       {"a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 4 modified, 1 not copied, 0 not modified\n"},
      {"quiet",
       "-q",
       1,
       {"Not copied: " + O("gone.txt")},
       {"a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 4 modified, 1 not copied, 0 not modified\n"},
      {"same size",
       "--same-size --quiet",
       1,
       {"Not copied: " + O("gone.txt"),
        "Not modified: " + N("grown.txt") + " (size 5 bytes, original 4 bytes)"},
       {"a.txt", "sub", "sub/b.txt"},
       "vendrel-cli: 3 modified, 1 not copied, 1 not modified\n"},
      {"include root",
       "--include-root -q",
       1,
       {"Not copied: " + O("gone.txt")},
       {"", "a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 5 modified, 1 not copied, 0 not modified\n"},
      {"dry run",
       "--dry-run",
       1,
       {"*** Starting...", dirs + O() + "/", "Modified: " + N("a.txt"), "Modified: " + N("sub"),
        dirs + O("sub") + "/", "Modified: " + N("sub/b.txt"), "Modified: " + N("grown.txt"),
        "Not copied: " + O("gone.txt"), "*** Finished"},
       {},
       "vendrel-cli: dry run: 4 would be modified, 1 not copied, 0 not modified; nothing was "
       "changed\n"},
      {"pause and mode", "--pause 1 --mode=access -q", 1, {"Not copied: " + O("gone.txt")},
       {"a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 4 modified, 1 not copied, 0 not modified\n", Gets::kAccessTime},
      {"short options with their values attached", "-j1 -mmodification -q", 1,
       {"Not copied: " + O("gone.txt")}, {"a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 4 modified, 1 not copied, 0 not modified\n", Gets::kWriteTime},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    const auto before = Snapshot(O());
    const Result r = RunCli(Words(test.args) + Folders());
    EXPECT_EQ(r.status, test.status);
    EXPECT_THAT(r.lines(), UnorderedElementsAreArray(test.lines));
    EXPECT_EQ(Repairs(test.gets), test.repaired);
    EXPECT_EQ(r.err, test.summary);
    EXPECT_EQ(Snapshot(O()), before) << "the original tree never changes";
  }
}

TEST_F(CliTest, DryRunAndCheckChangeNothingAndWriteNoLog) {
  const std::string log = temp / "run.log";
  for (const char* option : {"--dry-run", "-n", "--check", "--check --modify-window 2"}) {
    SCOPED_TRACE(option);
    const auto before_original = Snapshot(O()), before_new = Snapshot(N());
    RunCli(Words(option) + Args{"--log", log} + Folders());
    EXPECT_EQ(Snapshot(O()), before_original);
    EXPECT_EQ(Snapshot(N()), before_new);
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST_F(CliTest, CheckNamesEveryDifferingFieldAndHonoursTheWindow) {
  // Before any repair every counterpart differs.
  Result r = RunCli(Words("--check -q") + Folders());
  EXPECT_EQ(r.status, 1);
  const auto lines = r.lines();
  const auto differs = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind("Differs: " + N("a.txt") + " (", 0) == 0;
  });
  ASSERT_NE(differs, lines.end()) << r.out;
  EXPECT_THAT(*differs, HasSubstr("access "));
  EXPECT_THAT(*differs, HasSubstr(", original 2001-09-09 01:46:40.111111111 UTC; write "));
  EXPECT_THAT(*differs, HasSubstr(", original 2004-11-09 11:33:20.111111112 UTC)"));
  EXPECT_THAT(r.err, HasSubstr("0 same, 4 differ, 1 not copied, 0 not modified"));

  // Repaired, the folder without missing entries checks clean: exit 0.
  ASSERT_EQ(RunCli(Folders()).status, 1);
  r = RunCli({"--check", O("sub"), N("sub")});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Same: " + N("sub/b.txt") + "\n"));

  // One second off: differs, unless the window allows it.
  SetTimes(N("sub/b.txt"), {1'000'000'001, 111111121}, {1'100'000'001, 111111122});
  EXPECT_EQ(RunCli({"--check", O("sub"), N("sub")}).status, 1);
  EXPECT_EQ(RunCli({"--check", "--modify-window", "1.5", O("sub"), N("sub")}).status, 0);
  EXPECT_EQ(RunCli({"--check", "--modify-window", "0.999", O("sub"), N("sub")}).status, 1);
}

TEST_F(CliTest, LogOptionAppendsTheRunLog) {
  const std::string log = temp / "run.log";
  EXPECT_EQ(RunCli(Args{"--log", log} + Folders()).status, 1);
  const auto records = SplitCrLf(ReadFile(log));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "");
  EXPECT_THAT(records[1], HasSubstr(" Copying timestamps from " + O() + " to " + N()));
  EXPECT_THAT(records[2], HasSubstr(" Not copied: \"" + O("gone.txt") + "\""));
  EXPECT_FALSE(std::filesystem::exists(temp / "Vendrel.log"));
}

TEST_F(CliTest, HelpAndVersion) {
  const Result version = RunCli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vendrel-cli 1.0.0.0\n");
  const Result help = RunCli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--mode", "--log", "--dry-run", "--check", "--modify-window", "--same-size",
        "--include-root", "--pause", "--exclude", "--quiet", "--help", "--version", "Example"}) {
    EXPECT_THAT(help.out, HasSubstr(option));
  }
}

TEST_F(CliTest, CannotStartGivesExitTwoAndOneLineNamingThePathAndReason) {
  const auto before = Snapshot(N());
  const std::string p = "vendrel-cli: ";
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{O("absent"), N()}, p + O("absent") + ": No such file or directory"},
      {{O(), N("a.txt")}, p + N("a.txt") + ": Not a directory"},
      {{O(), O()}, p + O() + ": is the same folder as " + O()},
      {{O(), O("sub")}, p + O("sub") + ": lies inside " + O()},
      {{N("sub"), N()}, p + N("sub") + ": lies inside " + N()},
      {Words("--mode sideways") + Folders(),
       p + "unknown mode 'sideways' (default, creation, access or modification)"},
      {Words("--frobnicate") + Folders(), p + "unknown option '--frobnicate' (see --help)"},
      {Folders() + Args{"--mode"}, p + "option --mode needs a value"},
      {Words("--pause soon") + Folders(), p + "--pause takes milliseconds from 0 to 3600000, not 'soon'"},
      {Words("--modify-window 2") + Folders(), p + "--modify-window goes with --check"},
      {Words("--check --modify-window -1") + Folders(),
       p + "--modify-window takes seconds, such as 2 or 0.5, not '-1'"},
      {Words("--check -n") + Folders(), p + "--check and --dry-run cannot be combined"},
      {Words("--quiet=yes") + Folders(), p + "option --quiet takes no value"},
      {Args{"--exclude"} + Folders(), p + "expected ORIGINAL and NEW folders (see --help)"},
      {Args{"--exclude="} + Folders(), p + "--exclude: an empty pattern"},
      {Args{"--exclude=src/[a-"} + Folders(), p + "--exclude: 'src/[a-' has a '[' without its ']'"},
      {{O()}, p + "expected ORIGINAL and NEW folders (see --help)"},
      {Folders() + Args{N()}, p + "too many folders: expected only ORIGINAL and NEW (see --help)"},
      {Words("--log /dev/full") + Folders(), p + "/dev/full: is not a regular file"},
      {Args{"--log", temp / "fifo"} + Folders(), p + temp / "fifo" + ": is not a regular file"},
      {Args{"--log", temp / "link.log"} + Folders(),
       p + temp / "link.log" + ": is a symbolic link (not followed)"},
      {Args{"--log", O("run.log")} + Folders(), p + O("run.log") + ": lies inside the original tree"},
      {Args{"--log", O("sub/run.log")} + Folders(),
       p + O("sub/run.log") + ": lies inside the original tree"},
      // The user's paths are escaped: none can forge a line of its own.
      {{O("absent\nvendrel-cli: 9 modified"), N()},
       p + O("absent") + "\\nvendrel-cli: 9 modified: No such file or directory"},
      {{O(), N("\x1b[2Kgone\xc2\x85")},
       p + N("") + "/\\x1b[2Kgone\\u0085: No such file or directory"},
  };
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink(N("a.txt").c_str(), (temp / "link.log").c_str()), 0);
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    const Result r = RunCli(test.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, test.message + "\n");
  }
  EXPECT_EQ(Snapshot(N()), before);
  EXPECT_FALSE(std::filesystem::exists(O("run.log"))) << "a refused log is not created";
  EXPECT_FALSE(std::filesystem::exists(O("sub/run.log")));
}

// Run from a folder that has been removed, "." is told apart from the other
// root on the open folders, not taken to hold it: an empty original repairs
// nothing, an empty copy has nothing copied.
TEST_F(CliTest, VanishedWorkingDirectoryIsNotTakenForTheOtherRoot) {
  std::filesystem::create_directories(temp / "gone");
  const auto before = Snapshot(N());
  const struct {
    Args folders;
    int status;
    std::string summary;
  } cases[] = {
      {{".", N()}, 0, "vendrel-cli: 0 modified, 0 not copied, 0 not modified\n"},
      {{O(), "."}, 1, "vendrel-cli: 0 modified, 5 not copied, 0 not modified\n"},
  };
  const std::string gone = temp / "gone";
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.folders));
    const Result r = RunCli(Args{"-q"} + test.folders, [&gone] {
      return chdir(gone.c_str()) == 0 && rmdir(gone.c_str()) == 0;
    });
    EXPECT_EQ(r.status, test.status);
    EXPECT_EQ(r.err, test.summary);
    std::filesystem::create_directories(temp / "gone");
  }
  EXPECT_EQ(Snapshot(N()), before);
}

TEST_F(CliTest, DoubleDashEndsTheOptions) {
  // Quotes too: each argument reaches vendrel-cli as it stands.
  std::filesystem::create_directories(temp / "-it's odd");
  std::filesystem::create_directories(temp / "-\"odd\" 2");
  const Result r = RunCli({"-q", "--", temp / "-it's odd", temp / "-\"odd\" 2"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace vendrel::testing
