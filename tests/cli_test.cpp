// vendrel-cli as a user runs it: a real process on a small real fixture.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/test_support.h"
#include "transfer/walk/time_compare.h"

namespace vendrel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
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

struct CliResult : ChildResult {
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Runs vendrel-cli with `args`, each passed as it stands; `in_child` runs
// in the child first (to change its working directory, say).
CliResult RunCli(const Args& args, const std::function<bool()>& in_child = {}) {
  return {Spawn(Args{VENDREL_CLI_PATH} + args, in_child)};
}

// The summary's second line on the times that the file system of the new
// tree `copy` cannot hold (on ext4 the creation time), as the layer tells it.
std::string NotHeldLine(const std::string& copy) {
  const auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> root;
  EXPECT_TRUE(fs->OpenRoot(copy, Tree::kCopy, root).ok());
  const std::string note = root ? TimesNotHeldNote(*fs, *root) : "";
  return note.empty() ? "" : "vendrel-cli: " + note + "\n";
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
  std::string O(const std::string& rel = "") const {
    return rel.empty() ? temp / "orig" : temp / ("orig/" + rel);
  }
  std::string N(const std::string& rel = "") const {
    return rel.empty() ? temp / "new" : temp / ("new/" + rel);
  }
  Args Folders() const { return {O(), N()}; }
  std::string NotHeld() const { return NotHeldLine(N()); }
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

  TempFolder temp;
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
       {"*** Starting...", dirs + O() + "/", "Would modify: " + N("a.txt"),
        "Would modify: " + N("sub"), dirs + O("sub") + "/", "Would modify: " + N("sub/b.txt"),
        "Would modify: " + N("grown.txt"), "Not copied: " + O("gone.txt"), "*** Finished"},
       {},
       "vendrel-cli: dry run: 4 would be modified, 1 not copied, 0 not modified; nothing was "
       "changed\n"},
      {"pause and mode",
       "--pause 1 --mode=access -q",
       1,
       {"Not copied: " + O("gone.txt")},
       {"a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 4 modified, 1 not copied, 0 not modified\n",
       Gets::kAccessTime},
      {"short options with their values attached",
       "-j1 -mmodification -q",
       1,
       {"Not copied: " + O("gone.txt")},
       {"a.txt", "sub", "sub/b.txt", "grown.txt"},
       "vendrel-cli: 4 modified, 1 not copied, 0 not modified\n",
       Gets::kWriteTime},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    const auto before = Snapshot(O());
    const CliResult r = RunCli(Words(test.args) + Folders());
    EXPECT_EQ(r.status, test.status);
    EXPECT_THAT(r.lines(), UnorderedElementsAreArray(test.lines));
    EXPECT_EQ(Repairs(test.gets), test.repaired);
    EXPECT_EQ(r.err, test.summary + NotHeld());
    EXPECT_EQ(Snapshot(O()), before) << "the original tree never changes";
  }
}

TEST_F(CliTest, DryRunAndCheckChangeNothingAndWriteNoLog) {
  const std::string log = temp / "run.log";
  for (const char* option : {"--dry-run", "-n", "--check", "--check --modify-window 2"}) {
    SCOPED_TRACE(option);
    const auto before_original = Snapshot(O()), before_copy = Snapshot(N());
    RunCli(Words(option) + Args{"--log", log} + Folders());
    EXPECT_EQ(Snapshot(O()), before_original);
    EXPECT_EQ(Snapshot(N()), before_copy);
    EXPECT_FALSE(std::filesystem::exists(log));
  }
}

TEST_F(CliTest, CheckNamesEveryDifferingFieldAndHonoursTheWindow) {
  // Before any repair every counterpart differs.
  CliResult r = RunCli(Words("--check -q") + Folders());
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
  const CliResult version = RunCli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vendrel-cli 1.0.0.0\n");
  const CliResult help = RunCli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--mode", "--log", "--dry-run", "--check", "--modify-window",
                             "--same-size", "--include-root", "--pause", "--exclude", "--force",
                             "--quiet", "--help", "--version", "Example"}) {
    EXPECT_THAT(help.out, HasSubstr(option));
  }
  // Within a terminal of 80 columns, so that nothing wraps mid-word.
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// Waits until an entry made in `folder` now is born more than a second
// after `after`, as the file system's own clock tells.
void WaitForBirthTimeAfter(const std::string& folder, const struct statx_timestamp& after) {
  const std::string probe = folder + "/probe";
  for (;;) {
    WriteFile(probe, "");
    struct statx sx {};
    ASSERT_EQ(statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &sx), 0);
    std::filesystem::remove(probe);
    if (sx.stx_btime.tv_sec > after.tv_sec + 1 ||
        (sx.stx_btime.tv_sec == after.tv_sec + 1 && sx.stx_btime.tv_nsec > after.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The guard against swapped folders, on real trees whose birth times come
// from making them in order: the originals first, their copy more than a
// second later, as a copy is made after what it copies. One original,
// notes.txt, was saved anew after the copy (a new file, born after its
// copy): in neither direction does it decide.
TEST(CliSwapTest, SwappedFoldersAreRefusedUnlessForced) {
  TempFolder temp;
  const std::string photos = temp / "photos", backup = temp / "backup";
  std::filesystem::create_directories(photos + "/2009");
  for (int i = 0; i < 18; ++i) WriteFile(photos + "/2009/" + std::to_string(i) + ".jpg", "b");
  WriteFile(temp / "notes.txt", "n");  // the copy of notes.txt as it was, made early
  struct statx birth {};
  if (statx(AT_FDCWD, (temp / "notes.txt").c_str(), 0, STATX_BTIME, &birth) != 0 ||
      !(birth.stx_mask & STATX_BTIME)) {
    GTEST_SKIP() << "the file system here keeps no birth times";
  }
  WaitForBirthTimeAfter(temp.path().string(), birth.stx_btime);  // the last one made
  std::filesystem::create_directories(backup + "/2009");
  for (int i = 0; i < 18; ++i) WriteFile(backup + "/2009/" + std::to_string(i) + ".jpg", "b");
  std::filesystem::rename(temp / "notes.txt", backup + "/notes.txt");
  WriteFile(photos + "/notes.txt", "n");  // saved anew
  SetTimes(photos + "/notes.txt", {1'000'000'000, 5}, {1'100'000'000, 7});
  const auto before_photos = Snapshot(photos), before_backup = Snapshot(backup);

  // Swapped: the copy named as ORIGINAL. One line, exit 2, nothing changed.
  const CliResult swapped = RunCli({"--log", temp / "run.log", backup, photos});
  EXPECT_EQ(swapped.status, 2);
  EXPECT_THAT(swapped.err,
              MatchesRegex("vendrel-cli: NEW " + photos + " \\(made [0-9.: ]+\\) is older than " +
                           "ORIGINAL " + backup +
                           " \\(made [0-9.: ]+\\), and 19 of 20 sampled copies are older than "
                           "their originals: the two look swapped \\(ORIGINAL comes first\\); "
                           "--force runs anyway\n"));
  EXPECT_EQ(swapped.out, "");
  EXPECT_EQ(Snapshot(photos), before_photos);
  EXPECT_EQ(Snapshot(backup), before_backup);
  EXPECT_FALSE(std::filesystem::exists(temp / "run.log")) << "refused before the log";

  // The right way round it runs; --force runs the swapped way too.
  const CliResult right = RunCli({"-q", photos, backup});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(StatOf(backup + "/notes.txt").mtime.tv_nsec, 7);
  const CliResult forced = RunCli({"-q", "--force", backup, photos});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.err,
              ::testing::StartsWith("vendrel-cli: 20 modified, 0 not copied, 0 not modified\n"));
  // --check and --dry-run change nothing, but answer for the folders given:
  // they are refused the same way.
  EXPECT_EQ(RunCli({"--check", backup, photos}).status, 2);
}

// Following a link moves its own access time: read after that, the copy
// would get the time of the run, and the original tree would have changed.
// orig/ holds links to a file, to a folder and to nowhere in the first
// folders (which the swap guard samples) and in c0/.../c9 (deeper than it
// looks), copied as links with cp -a; lr leads to a folder whose
// counterpart is a folder, lm to one without a counterpart. Only these two
// are followed (and the links a pattern for folders only names), each once
// its own times are read.
TEST(CliLinkTest, LinksCopiedAsLinksAreNotFollowedAndKeepTheirAccessTimes) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "new";
  std::string deep = "c0";
  for (int i = 1; i < 10; ++i) deep += "/c" + std::to_string(i);
  std::filesystem::create_directories(orig + "/" + deep + "/sub");
  std::filesystem::create_directories(orig + "/d");
  std::filesystem::create_directories(orig + "/w");
  std::filesystem::create_directories(orig + "/m");
  for (const std::string& file : Args{"a", "d/f", "m/g", deep + "/x", deep + "/sub/y"}) {
    WriteFile(orig + "/" + file, "x");
  }
  const std::vector<std::pair<std::string, std::string>> links = {
      {"lf", "a"},         {"ld", "d"},           {"ln", "nowhere"},  {"d/lf", "f"},
      {deep + "/lf", "x"}, {deep + "/ld", "sub"}, {deep + "/ln", "-"}};
  for (const auto& [rel, target] : links) {
    ASSERT_EQ(symlink(target.c_str(), (orig + "/" + rel).c_str()), 0) << rel;
  }
  ASSERT_EQ(symlink("../d", (orig + "/w/lr").c_str()), 0);
  ASSERT_EQ(symlink("m", (orig + "/lm").c_str()), 0);
  const ChildResult cp = Spawn({"cp", "-a", orig, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;
  std::filesystem::remove(copy + "/w/lr");
  std::filesystem::remove(copy + "/lm");
  ASSERT_EQ(Spawn({"cp", "-a", orig + "/d", copy + "/w/lr"}).status, 0);

  // Old access times, older than the links' change times: under relatime
  // following a link moves its access time to now.
  const auto stamp = [&] {
    long i = 0;
    for (const auto& [rel, target] : links) {
      SetTimes(orig + "/" + rel, {978'307'200 + ++i, 7}, {946'684'800 + i, 9});
      SetTimes(copy + "/" + rel, {1'100'000'000, 0}, {1'100'000'000, 0});
    }
    SetTimes(orig + "/w/lr", {978'300'000, 3}, {946'600'000, 5});
    SetTimes(orig + "/lm", {978'300'000, 3}, {946'600'000, 5});
  };
  const struct {
    Args options;
    bool excludes_folder_links;
  } rows[] = {
      {{"--jobs", "1"}, false},
      {{}, false},
      {{"--exclude", "*.tmp"}, false},
      // A pattern for folders only needs to know where each link it
      // names leads: asked, after the link's times are read.
      {{"--exclude", "l?/"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.options));
    stamp();
    std::map<std::string, Stat> before;
    for (const auto& [rel, target] : links) before[rel] = StatOf(orig + "/" + rel);
    const Stat relinked = StatOf(orig + "/w/lr");

    const CliResult run = RunCli(row.options + Args{orig, copy});
    EXPECT_EQ(run.status, row.excludes_folder_links ? 0 : 1) << run.out << run.err;
    for (const auto& [rel, target] : links) {
      const bool folder_link = rel.ends_with("ld");
      const Stat now = StatOf(orig + "/" + rel), got = StatOf(copy + "/" + rel);
      if (!row.excludes_folder_links) {
        EXPECT_EQ(now, before[rel]) << rel << ": the original link was followed";
      }
      const bool set = !(row.excludes_folder_links && folder_link);
      const timespec want = set ? before[rel].atime : timespec{1'100'000'000, 0};
      EXPECT_EQ(got.atime.tv_sec, want.tv_sec) << rel;
      EXPECT_EQ(got.atime.tv_nsec, want.tv_nsec) << rel;
    }
    if (!row.excludes_folder_links) {
      // A link whose counterpart is a folder gives the folder its own times,
      // as read before it was followed, and is walked.
      const Stat lr = StatOf(copy + "/w/lr");
      EXPECT_EQ(lr.atime.tv_sec, relinked.atime.tv_sec);
      EXPECT_EQ(lr.atime.tv_nsec, relinked.atime.tv_nsec);
      EXPECT_THAT(run.out, HasSubstr("Modified: " + copy + "/w/lr/f\n"));
      EXPECT_THAT(run.out, HasSubstr("Not copied: " + orig + "/lm/g\n"));
    } else {
      EXPECT_THAT(run.out, Not(HasSubstr("/lm")));
      EXPECT_THAT(run.out, Not(HasSubstr("/w/lr")));
    }
  }
}

TEST_F(CliTest, CannotStartGivesExitTwoAndOneLineNamingThePathAndReason) {
  const auto before = Snapshot(N());
  const std::string p = "vendrel-cli: ";
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      // Each folder named as the usage names it, ORIGINAL or NEW.
      {{O("absent"), N()}, p + "ORIGINAL " + O("absent") + ": No such file or directory"},
      {{O(), N("a.txt")}, p + "NEW " + N("a.txt") + ": Not a directory"},
      {{O(), O()}, p + "NEW " + O() + ": is the same folder as ORIGINAL " + O()},
      {{O(), O("sub")}, p + "NEW " + O("sub") + ": lies inside ORIGINAL " + O()},
      {{N("sub"), N()}, p + "ORIGINAL " + N("sub") + ": lies inside NEW " + N()},
      {{"", N()}, p + "the ORIGINAL folder's name is empty"},
      {{O(), ""}, p + "the NEW folder's name is empty"},
      {Words("--mode sideways") + Folders(),
       p + "unknown mode 'sideways' (default, creation, access or modification)"},
      {Words("--frobnicate") + Folders(), p + "unknown option '--frobnicate' (see --help)"},
      {Folders() + Args{"--mode"}, p + "option --mode needs a value"},
      {Words("--pause soon") + Folders(),
       p + "--pause takes milliseconds from 0 to 3600000, not 'soon'"},
      {Words("--modify-window 2") + Folders(), p + "--modify-window goes with --check"},
      {Words("--check --modify-window -1") + Folders(),
       p + "--modify-window takes seconds, such as 2 or 0.5, not '-1'"},
      {Words("--check -n") + Folders(), p + "--check and --dry-run cannot be combined"},
      {Words("--quiet=yes") + Folders(), p + "option --quiet takes no value"},
      // A count of folders other than two says how the arguments were read.
      {Args{"--exclude"} + Folders(), p + "expected ORIGINAL and NEW folders, found one: '" + N() +
                                          "' (--exclude took '" + O() +
                                          "' as its PATTERN; see --help)"},
      {Args{"-j", "4", "--log"} + Folders(), p + "expected ORIGINAL and NEW folders, found one: '" +
                                                 N() + "' (-j took '4' as its N, --log took '" +
                                                 O() + "' as its FILE; see --help)"},
      {Args{"--exclude="} + Folders(), p + "--exclude: an empty pattern"},
      {Args{"--exclude=src/[a-"} + Folders(), p + "--exclude: 'src/[a-' has a '[' without its ']'"},
      {{}, p + "expected ORIGINAL and NEW folders, found none (see --help)"},
      {{O()}, p + "expected ORIGINAL and NEW folders, found one: '" + O() + "' (see --help)"},
      {Folders() + Args{N()}, p + "expected only ORIGINAL and NEW folders, found 3: '" + O() +
                                  "', '" + N() + "', '" + N() + "' (see --help)"},
      {Words("--log /dev/full") + Folders(), p + "/dev/full: is not a regular file"},
      {Args{"--log", temp / "fifo"} + Folders(), p + temp / "fifo" + ": is not a regular file"},
      {Args{"--log", temp / "link.log"} + Folders(),
       p + temp / "link.log" + ": is a symbolic link (not followed)"},
      {Args{"--log", O("run.log")} + Folders(),
       p + O("run.log") + ": lies inside the original tree"},
      {Args{"--log", O("sub/run.log")} + Folders(),
       p + O("sub/run.log") + ": lies inside the original tree"},
      // The user's paths are escaped: none can forge a line of its own.
      {{O("absent\nvendrel-cli: 9 modified"), N()},
       p + "ORIGINAL " + O("absent") + "\\nvendrel-cli: 9 modified: No such file or directory"},
      {{O(), N("\x1b[2Kgone\xc2\x85")},
       p + "NEW " + N("") + "/\\x1b[2Kgone\\u0085: No such file or directory"},
  };
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink(N("a.txt").c_str(), (temp / "link.log").c_str()), 0);
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    const CliResult r = RunCli(test.args);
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
    const CliResult r = RunCli(Args{"-q"} + test.folders, [&gone] {
      return chdir(gone.c_str()) == 0 && rmdir(gone.c_str()) == 0;
    });
    EXPECT_EQ(r.status, test.status);
    EXPECT_EQ(r.err, test.summary + NotHeld());
    std::filesystem::create_directories(temp / "gone");
  }
  EXPECT_EQ(Snapshot(N()), before);
}

TEST_F(CliTest, DoubleDashEndsTheOptions) {
  // Quotes too: each argument reaches vendrel-cli as it stands.
  std::filesystem::create_directories(temp / "-it's odd");
  std::filesystem::create_directories(temp / "-\"odd\" 2");
  const CliResult r = RunCli({"-q", "--", temp / "-it's odd", temp / "-\"odd\" 2"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// vendrel-cli started in the background with its output in files, so that
// a test can signal it in the middle of a run.
class Child {
 public:
  Child(const std::vector<std::string>& args, const TempFolder& temp) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = temp / "stdout", err = temp / "stderr";
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child takes the signals afresh, whatever the test runner blocks or ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(VENDREL_CLI_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VENDREL_CLI_PATH, &files, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int number) const { EXPECT_EQ(kill(pid_, number), 0); }
  // The wait status once the child has ended.
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Ctrl-C (SIGINT) or SIGTERM in the middle of a run on a real tree, with a
// pause at every folder visit so that the run is still going when the signal
// comes: orig/ holds folders d00 to d11, each with f (copied) and gone (not
// copied).
class CliInterruptTest : public ::testing::Test {
 protected:
  static constexpr int kFolders = 12;

  void SetUp() override {
    std::filesystem::remove(log());
    for (int i = 0; i < kFolders; ++i) {
      const std::string d = Folder(i);
      std::filesystem::create_directories(temp / ("orig/" + d));
      std::filesystem::create_directories(temp / ("new/" + d));
      WriteFile(temp / ("orig/" + d + "/f"), "f");
      WriteFile(temp / ("orig/" + d + "/gone"), "g");
      WriteFile(temp / ("new/" + d + "/f"), "f");
      SetTimes(temp / ("orig/" + d + "/f"), {1'000'000'000, 111}, {1'100'000'000, 222});
      SetTimes(temp / ("new/" + d + "/f"), {1'500'000'000, 333}, {1'600'000'000, 444});
    }
  }

  static std::string Folder(int i) { return (i < 10 ? "d0" : "d") + std::to_string(i); }
  std::string log() const { return temp / "run.log"; }

  // Starts a run and waits until it has written `records` records: it is
  // then at the pause of the next folder's visit.
  std::unique_ptr<Child> StartRun(int jobs, int pause_ms, size_t records) {
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"--jobs", std::to_string(jobs), "--pause",
                                                         std::to_string(pause_ms), "--log", log(),
                                                         temp / "orig", temp / "new"},
                                temp);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (LogLines().size() < 2 + records && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(LogLines().size(), 2 + records) << "the run never got going";
    // The record is written a few instructions before the next visit's
    // pause begins; on a loaded machine the run may not have got there yet
    // when the record shows. A tenth of the pause later it surely has.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms / 10));
    return child;
  }

  std::vector<std::string> LogLines() const { return SplitCrLf(ReadFile(log())); }

  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(temp / "stdout"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log holds the run header and then whole records, each ended by
  // CR LF; returns the paths they record.
  std::vector<std::string> WholeLogRecords() const {
    const std::string text = ReadFile(log());
    EXPECT_TRUE(text.ends_with("\r\n")) << "a record was cut";
    const std::vector<std::string> lines = SplitCrLf(text);
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return {};
    EXPECT_EQ(lines[0], "");
    EXPECT_THAT(lines[1], MatchesRegex(std::string(kLogStamp) + " Copying timestamps from " + O() +
                                       " to " + N()));
    std::vector<std::string> paths;
    for (size_t i = 2; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], MatchesRegex(std::string(kLogStamp) + " Not copied: \"" + O() +
                                         "/d[0-9]+/gone\""));
      const size_t quote = lines[i].find('"');
      if (quote != std::string::npos && lines[i].back() == '"') {
        paths.push_back(lines[i].substr(quote + 1, lines[i].size() - quote - 2));
      }
    }
    return paths;
  }

  // The paths of the lines that start with `prefix`, in order.
  static std::vector<std::string> Reported(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> paths;
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) paths.push_back(line.substr(prefix.size()));
    }
    return paths;
  }

  std::string O() const { return temp / "orig"; }
  std::string N() const { return temp / "new"; }
  // Whether new/REL has orig/REL's write time.
  bool Repaired(const std::string& rel) const {
    const Stat a = StatOf(O() + "/" + rel), b = StatOf(N() + "/" + rel);
    return a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }

  TempFolder temp;
};

TEST_F(CliInterruptTest, ASignalEndsTheRunAfterTheEntryInHandWithTheLogWhole) {
  const struct {
    int signal;
    int status;
    std::string name;
  } cases[] = {
      {SIGINT, 130, "Ctrl-C"},
      {SIGTERM, 143, "SIGTERM"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    auto child = StartRun(/*jobs=*/1, /*pause_ms=*/300, /*records=*/2);
    child->Signal(test.signal);
    const int status = child->Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), test.status);

    const std::vector<std::string> lines = OutLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "*** Starting...");
    EXPECT_EQ(lines.back(), "*** Stopped");
    EXPECT_THAT(lines, Not(Contains("*** Finished")));
    // The folder whose pause the signal met is the entry in hand: its header
    // is the last line before the stop, and nothing in it got times.
    const std::vector<std::string> visited = Reported(lines, "*** Original directory: ");
    ASSERT_GE(visited.size(), 3u);
    EXPECT_LT(visited.size(), kFolders + 1u) << "the run went on to its end";
    EXPECT_EQ(lines[lines.size() - 2], "*** Original directory: " + visited.back());
    for (int i = 0; i < kFolders; ++i) {
      const std::string folder = O() + "/" + Folder(i) + "/";
      const bool done = std::find(visited.begin(), visited.end() - 1, folder) != visited.end() - 1;
      EXPECT_EQ(Repaired(Folder(i) + "/f"), done) << folder;
    }

    const std::vector<std::string> modified = Reported(lines, "Modified: ");
    const std::vector<std::string> not_copied = Reported(lines, "Not copied: ");
    EXPECT_EQ(ReadFile(temp / "stderr"), "vendrel-cli: " + std::to_string(modified.size()) +
                                             " modified, " + std::to_string(not_copied.size()) +
                                             " not copied, 0 not modified; stopped by " +
                                             test.name + "\n" + NotHeldLine(temp / "new"));
    EXPECT_EQ(WholeLogRecords(), not_copied) << "one whole record for each missing entry";
  }
}

// With worker threads the run ends the same way; the records stay whole and
// match the report.
TEST_F(CliInterruptTest, ASignalEndsAParallelRunWithTheLogWhole) {
  auto child = StartRun(/*jobs=*/4, /*pause_ms=*/300, /*records=*/2);
  child->Signal(SIGINT);
  const int status = child->Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_THAT(ReadFile(temp / "stderr"), HasSubstr("Ctrl-C"));
  EXPECT_EQ(WholeLogRecords(), Reported(OutLines(), "Not copied: "));
}

// A second Ctrl-C does not wait for the entry in hand: the process ends by
// the signal, in the middle of a long pause; what the log holds is whole.
TEST_F(CliInterruptTest, ASecondCtrlCEndsAtOnce) {
  auto child = StartRun(/*jobs=*/1, /*pause_ms=*/800, /*records=*/1);
  child->Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  child->Signal(SIGINT);
  const int status = child->Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(WholeLogRecords().size(), 1u);
}

}  // namespace
}  // namespace vendrel::testing
