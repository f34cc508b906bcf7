// vendrel-cli's times files on real trees: save and apply, the journal and
// undo after a finished, a killed and an interrupted run, and the refusals.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "tests/test_support.h"

extern char** environ;

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Starts vendrel-cli with `args`, its output to files in `temp`.
pid_t Start(const std::vector<std::string>& args, const TempFolder& temp) {
  std::vector<std::string> all{VENDREL_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = temp / "stdout", err = temp / "stderr";
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

Outcome Finish(pid_t pid, const TempFolder& temp) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  Outcome run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.out = ReadFile(temp / "stdout");
  run.err = ReadFile(temp / "stderr");
  return run;
}

Outcome Cli(const std::vector<std::string>& args, const TempFolder& temp) {
  return Finish(Start(args, temp), temp);
}

constexpr char kGnuTime[] = "/usr/bin/time";

// Under a sanitizer a run's memory is mostly the sanitizer's: peaks are
// measured in the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// vendrel-cli with `args` under GNU time, which gives its peak resident
// memory in KiB (a child's own count would hold this process's memory,
// which it shares until it starts the program).
Outcome CliPeak(std::vector<std::string> args, const TempFolder& temp, long& peak_kib) {
  args.insert(args.begin(), {"-f", "%M", "-o", temp / "peak", VENDREL_CLI_PATH});
  std::vector<char*> argv{const_cast<char*>(kGnuTime)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string out = temp / "stdout", err = temp / "stderr";
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, kGnuTime, &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  Outcome run = Finish(pid, temp);
  // The last line: before it GNU time says how a failing child ended.
  std::string peak = ReadFile(temp / "peak");
  while (!peak.empty() && peak.back() == '\n') peak.pop_back();
  peak_kib = std::atol(peak.substr(peak.rfind('\n') + 1).c_str());
  EXPECT_GT(peak_kib, 0) << ReadFile(temp / "peak");
  return run;
}

using Times = std::tuple<int64_t, long, int64_t, long>;  // access, write

void TimesInto(const std::string& root, const std::string& relative,
               std::map<std::string, Times>& all) {
  // O_NOATIME: listing must not itself move the folders' access times.
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  ASSERT_GE(fd, 0) << folder;
  DIR* listing = fdopendir(fd);
  std::vector<std::string> folders;
  while (const dirent* d = readdir(listing)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    EXPECT_EQ(fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    all[path] = Times{st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (S_ISDIR(st.st_mode)) folders.push_back(path);
  }
  closedir(listing);
  for (const std::string& sub : folders) TimesInto(root, sub, all);
}

// The access and write times of every entry below `root`, by relative path.
std::map<std::string, Times> TimesBelow(const std::string& root) {
  std::map<std::string, Times> all;
  TimesInto(root, "", all);
  return all;
}

void Stamp(const std::string& path, int64_t seconds, long nanos) {
  const timespec both[2] = {{seconds, nanos}, {seconds + 1000, nanos + 1}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Make(const std::string& root, int folders) {
  std::filesystem::create_directories(root);
  for (int i = 0; i < folders; ++i) {
    const std::string folder = root + "/f" + std::to_string(i);
    std::filesystem::create_directories(folder + "/inner");
    WriteFile(folder + "/file one", "x");
    WriteFile(folder + "/inner/two\nlines", "yy");
    ASSERT_EQ(symlink("file one", (folder + "/link").c_str()), 0);
    ASSERT_EQ(symlink("inner", (folder + "/folder link").c_str()), 0);
  }
}

// Gives every entry below `root` distinct times, deepest first, so that no
// later step moves a folder's times again.
void StampAll(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(entry.path().string());
  }
  long n = 1;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    Stamp(*it, 1'000'000'000 + n, n * 7);
    ++n;
  }
}

void Copy(const std::string& from, const std::string& to, const char* how = "-r") {
  std::filesystem::remove_all(to);
  // cp -r keeps links as links and gives the copies new times; cp -a keeps
  // hard links too, and the times.
  const ChildResult cp = Spawn({"cp", how, from, to});
  ASSERT_EQ(cp.status, 0) << cp.err;
}

// A tree of `folders` folders with distinct times at `orig`, and its copy
// made with cp -r at `copy`.
void MakeCopied(const std::string& orig, const std::string& copy, int folders) {
  Make(orig, folders);
  StampAll(orig);
  Copy(orig, copy);
}

TEST(TimesCliTest, SavedTimesApplyAsTheOriginalTreeDoes) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy", saved = temp / "t.times";
  Make(orig, 3);
  StampAll(orig);
  Copy(orig, copy);
  const Outcome direct = Cli({"-j1", "--include-root", orig, copy}, temp);
  ASSERT_EQ(direct.status, 0) << direct.err;
  const auto repaired = TimesBelow(copy);
  EXPECT_EQ(repaired, TimesBelow(orig));

  const Outcome save = Cli({"--save", saved, orig}, temp);
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_THAT(save.err, HasSubstr("records saved to"));
  EXPECT_THAT(ReadFile(saved), StartsWith("vendrel-times 1 " + orig + "\n"));
  EXPECT_FALSE(std::filesystem::exists(saved + ".partial"));

  for (const char* jobs : {"-j1", "-j4"}) {
    Copy(orig, copy);
    const Outcome from = Cli({jobs, "--include-root", "--from", saved, copy}, temp);
    ASSERT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(from.out, direct.out) << jobs;
    EXPECT_EQ(TimesBelow(copy), repaired) << jobs;
    const Outcome check = Cli({"--check", "-q", "--from", saved, copy}, temp);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  // Exclusions leave entries out of the file, and out of applying it.
  const std::string partial = temp / "partial.times";
  const Outcome save_some = Cli({"--save", partial, "--exclude", "inner", orig}, temp);
  ASSERT_EQ(save_some.status, 0) << save_some.err;
  EXPECT_THAT(save_some.err, HasSubstr(", 3 excluded"));
  EXPECT_EQ(ReadFile(partial).find("inner"), std::string::npos);
  Copy(orig, copy);
  const Outcome direct_some = Cli({"-j1", "--exclude", "file one", orig, copy}, temp);
  Copy(orig, copy);
  const Outcome from_some = Cli({"-j1", "--exclude", "file one", "--from", saved, copy}, temp);
  EXPECT_EQ(from_some.out, direct_some.out);
  EXPECT_EQ(from_some.status, direct_some.status);
}

TEST(TimesCliTest, UndoPutsBackTheTimesAfterAFinishedAKilledAndAnInterruptedRun) {
  const struct {
    const char* what;
    int signal;       // 0: the run finishes
    bool from_times;  // the run applies a times file of the original
  } cases[] = {{"finished", 0, false},
               {"killed", SIGKILL, false},
               {"interrupted", SIGINT, false},
               {"finished, from a times file", 0, true}};
  for (const auto& test : cases) {
    TempFolder temp;
    const std::string orig = temp / "orig", copy = temp / "copy", journal = temp / "journal";
    Make(orig, 8);
    StampAll(orig);
    Copy(orig, copy);
    const auto before = TimesBelow(copy);
    if (test.from_times) {
      const std::string saved = temp / "orig.times";
      ASSERT_EQ(Cli({"-q", "--save", saved, orig}, temp).status, 0);
      ASSERT_EQ(Cli({"--journal", journal, "--from", saved, copy}, temp).status, 0);
      EXPECT_EQ(TimesBelow(copy), TimesBelow(orig));
    } else if (test.signal == 0) {
      ASSERT_EQ(Cli({"--journal", journal, orig, copy}, temp).status, 0);
      EXPECT_EQ(TimesBelow(copy), TimesBelow(orig));
    } else {
      // Eight folders at 60 ms each: the signal lands mid-run, once the run
      // has changed something (a paused run writes each line as it comes).
      const pid_t pid = Start({"-j1", "--pause", "60", "--journal", journal, orig, copy}, temp);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ReadFile(temp / "stdout").find("\nModified: ") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      kill(pid, test.signal);
      Finish(pid, temp);
      EXPECT_NE(TimesBelow(copy), before) << test.what << ": the run changed nothing";
    }
    const Outcome undo = Cli({"-q", "--undo", journal, copy}, temp);
    EXPECT_EQ(undo.status, 0) << test.what << ": " << undo.out << undo.err;
    EXPECT_THAT(undo.err, HasSubstr(" restored, 0 not restored"));
    EXPECT_EQ(TimesBelow(copy), before) << test.what;
  }
}

// A name whose second character is ":" is a name here, not a drive: a
// journaled run sets it and undo puts it back, and a times file saved with
// it applies, at the top of the tree and below it.
TEST(TimesCliTest, NamesWithAColonAfterTheirFirstCharacterAreNamesHere) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy", journal = temp / "journal",
                    saved = temp / "t.times";
  std::filesystem::create_directories(orig + "/C:x");
  for (const char* name : {"a:b", "8:00 notes.txt", "C:x/d:e"}) WriteFile(orig + "/" + name, "x");
  StampAll(orig);
  Copy(orig, copy);
  const auto before = TimesBelow(copy);
  const Outcome run = Cli({"--journal", journal, orig, copy}, temp);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(TimesBelow(copy), TimesBelow(orig));
  const Outcome undo = Cli({"--undo", journal, copy}, temp);
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_THAT(undo.err, HasSubstr("4 restored, 0 not restored"));
  EXPECT_EQ(TimesBelow(copy), before);

  const Outcome save = Cli({"--save", saved, orig}, temp);
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_THAT(save.err, HasSubstr("5 records saved"));
  const Outcome from = Cli({"--from", saved, copy}, temp);
  EXPECT_EQ(from.status, 0) << from.out << from.err;
  EXPECT_EQ(TimesBelow(copy), TimesBelow(orig));
}

TEST(TimesCliTest, RefusalsNameTheFileAndChangeNothing) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy";
  Make(orig, 1);
  StampAll(orig);
  Copy(orig, copy);
  WriteFile(temp / "old-journal", "keep me");
  WriteFile(temp / "bad.times", "vendrel-times 1 x\nd - 1 2 0 .\nf - 1 2 3 ../../etc/passwd\n");
  const auto before = TimesBelow(copy);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--journal", temp / "old-journal", orig, copy}, "old-journal: File exists"},
      {{"--from", temp / "bad.times", copy}, "bad.times:3: a path with .."},
      {{"--from", temp / "missing.times", copy}, "missing.times: No such file"},
      {{"--save", orig + "/inside.times", orig}, "inside.times: lies inside"},
      {{"--journal", orig + "/j", orig, copy}, "j: lies inside"},
      {{"--undo", temp / "bad.times", copy}, "bad.times:1: not a vendrel-journal file"},
      {{"--save", temp / "t", orig, copy}, "expected only the ORIGINAL folder with --save"},
      {{"--check", "--journal", temp / "j", orig, copy}, "--journal goes with a run that sets"},
  };
  for (const auto& test : cases) {
    const Outcome run = Cli(test.args, temp);
    EXPECT_EQ(run.status, 2) << test.message;
    EXPECT_THAT(run.err, HasSubstr(test.message));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(ReadFile(temp / "old-journal"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(orig + "/inside.times"));
  EXPECT_FALSE(std::filesystem::exists(orig + "/j"));
  EXPECT_EQ(TimesBelow(copy), before);
}

// Hard links: cp -a keeps them, so the copy has two names of one file, each
// with its own record; whichever name is set or undone first, undo puts the
// file back as it was before the run. (Main left 200 of 10,200 files with the
// run's times at -j 1.)
// Records at the edges of 64-bit seconds, applied, dry-run, checked and
// journaled: each is set where the copy's file system holds it, else refused
// with the reason and left as it was; nothing on the way overflows (the
// sanitizers' build runs this too).
TEST(TimesCliTest, TimesAtTheEdgesOf64BitSecondsAreSetOrRefusedWhole) {
  TempFolder temp;
  const std::string copy = temp / "copy", times = temp / "edges.times";
  std::filesystem::create_directories(copy);
  for (const char* name : {"earliest", "latest"}) {
    WriteFile(copy + "/" + name, "x");
    Stamp(copy + "/" + name, 1'000'000'000, 0);
  }
  WriteFile(times,
            "vendrel-times 1 /elsewhere\n"
            "d - 1000000000000000000 1000000000000000000 0 .\n"
            "f -9223372036854775808000000000 -9223372036854775808000000000 "
            "-9223372036854775808000000000 1 earliest\n"
            "f 9223372036854775807999999999 9223372036854775807999999999 "
            "9223372036854775807999999999 1 latest\n");
  const auto before = TimesBelow(copy);
  for (const char* action : {"--dry-run", "--check"}) {
    const Outcome run = Cli({action, "--from", times, copy}, temp);
    EXPECT_LE(run.status, 1) << action << ": " << run.err;
    EXPECT_EQ(TimesBelow(copy), before) << action;
  }
  const Outcome run = Cli({"--journal", temp / "run.journal", "--from", times, copy}, temp);
  EXPECT_LE(run.status, 1) << run.err;
  const auto after = TimesBelow(copy);
  const struct {
    const char* name;
    int64_t seconds;
    long nanoseconds;
    const char* text;
  } edges[] = {
      {"earliest", INT64_MIN, 0, "-292277022657-01-27 08:29:52.000000000 UTC"},
      {"latest", INT64_MAX, 999'999'999, "292277026596-12-04 15:30:07.999999999 UTC"},
  };
  for (const auto& edge : edges) {
    const std::string path = copy + "/" + edge.name;
    if (run.out.find("Modified: " + path + "\n") != std::string::npos) {
      EXPECT_EQ(after.at(edge.name),
                (Times{edge.seconds, edge.nanoseconds, edge.seconds, edge.nanoseconds}));
    } else {
      EXPECT_THAT(run.out, HasSubstr("Not modified: " + path + " (this file system cannot hold " +
                                     edge.text + ")"));
      EXPECT_EQ(after.at(edge.name), before.at(edge.name)) << edge.name << ": nothing is set";
    }
  }
}

TEST(TimesCliTest, UndoPutsBackFilesWithSeveralNames) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy";
  // 10,000 files in 100 folders; every 50th also in the next folder, and
  // under a second name in its own: enough for the walk to meet a file's
  // second name long after its first.
  for (int i = 0; i < 100; ++i) {
    const std::string folder = orig + "/d" + std::to_string(i);
    std::filesystem::create_directories(folder);
    for (int j = 0; j < 100; ++j) WriteFile(folder + "/f" + std::to_string(j), "");
  }
  for (int i = 0; i < 100; ++i) {
    const std::string folder = orig + "/d" + std::to_string(i);
    for (int j = 0; j < 100; j += 50) {
      const std::string file = folder + "/f" + std::to_string(j);
      ASSERT_EQ(link(file.c_str(),
                     (orig + "/d" + std::to_string((i + 1) % 100) + "/linked" + std::to_string(j))
                         .c_str()),
                0);
      ASSERT_EQ(link(file.c_str(), (file + ".again").c_str()), 0);
    }
  }
  StampAll(orig);
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    Copy(orig, copy, "-a");
    StampAll(copy);
    const auto before = TimesBelow(copy);
    const std::string journal = temp / (std::string("journal") + jobs);
    const Outcome run = Cli({jobs, "-q", "--journal", journal, orig, copy}, temp);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_NE(TimesBelow(copy), before);
    const Outcome undo = Cli({jobs, "-q", "--undo", journal, copy}, temp);
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_THAT(undo.err, HasSubstr(" restored, 0 not restored"));
    EXPECT_EQ(TimesBelow(copy), before);
  }
}

// The journal holds only what the run changes: an excluded entry, one
// without a counterpart and the root (without --include-root) are edited
// after the run, and undo leaves the edits alone.
TEST(TimesCliTest, UndoLeavesAloneWhatTheRunDidNotChange) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy", journal = temp / "journal";
  Make(orig, 2);
  WriteFile(orig + "/keep.log", "log");
  StampAll(orig);
  Copy(orig, copy);
  WriteFile(copy + "/extra", "no counterpart");
  StampAll(copy);
  const Outcome run = Cli({"-q", "--exclude", "*.log", "--journal", journal, orig, copy}, temp);
  ASSERT_EQ(run.status, 0) << run.err;
  Stamp(copy + "/keep.log", 1'800'000'000, 1);
  Stamp(copy + "/extra", 1'800'000'000, 2);
  Stamp(copy, 1'800'000'000, 3);
  const auto edited = TimesBelow(copy);
  const Outcome undo = Cli({"-q", "--undo", journal, copy}, temp);
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  const auto after = TimesBelow(copy);
  for (const char* kept : {"keep.log", "extra"}) EXPECT_EQ(after.at(kept), edited.at(kept)) << kept;
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'800'000'000 + 1000);
  EXPECT_EQ(ReadFile(journal).find("keep.log"), std::string::npos);
  EXPECT_EQ(ReadFile(journal).find("extra"), std::string::npos);
}

// Undo of a journal on another tree than its run's, or on the original, is
// refused naming both, and changes nothing.
// A journal that never got its header (its run killed before it, or its
// disk full) holds no change: undo says so and succeeds, and a run tried
// again takes the empty file over. Only an empty file of one name, not a
// link, this user's own and held by no other run is taken.
TEST(TimesCliTest, AJournalWithoutItsHeaderHoldsNoChangeAndATryAgainTakesItOver) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy", journal = temp / "journal";
  MakeCopied(orig, copy, 2);
  const auto before = TimesBelow(copy);
  for (const char* content : {"", "vendrel-journal 2 2049 13"}) {
    WriteFile(journal, content);
    const Outcome undo = Cli({"--undo", journal, copy}, temp);
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_THAT(undo.err, HasSubstr(journal + ": holds no change"));
    EXPECT_EQ(TimesBelow(copy), before);
  }

  WriteFile(journal, "");
  const Outcome retry = Cli({"-q", "--journal", journal, orig, copy}, temp);
  ASSERT_EQ(retry.status, 0) << retry.err;
  EXPECT_THAT(ReadFile(journal), StartsWith("vendrel-journal "));
  const Outcome undo = Cli({"-q", "--undo", journal, copy}, temp);
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(TimesBelow(copy), before);

  const std::string empty = temp / "empty";
  const struct {
    const char* what;
    std::function<void()> make;
    const char* refusal;
  } kept[] = {
      {"a journal", [&] { WriteFile(journal, "vendrel-journal 2 1 2 x\n"); },
       "File exists (a journal is never overwritten)"},
      {"a link to an empty file",
       [&] {
         WriteFile(empty, "");
         ASSERT_EQ(symlink(empty.c_str(), journal.c_str()), 0);
       },
       "File exists (a journal is never overwritten)"},
      {"another user's",
       [&] {
         WriteFile(journal, "");
         ASSERT_EQ(chown(journal.c_str(), kNobody, kNobody), 0);
       },
       "File exists (a journal is never overwritten)"},
      {"a second name",
       [&] {
         WriteFile(empty, "");
         ASSERT_EQ(link(empty.c_str(), journal.c_str()), 0);
       },
       "File exists (a journal is never overwritten)"},
  };
  for (const auto& test : kept) {
    std::filesystem::remove(journal);
    std::filesystem::remove(empty);
    test.make();
    const std::string held = ReadFile(journal);
    const Outcome run = Cli({"-q", "--journal", journal, orig, copy}, temp);
    EXPECT_EQ(run.status, 2) << test.what;
    EXPECT_THAT(run.err, HasSubstr(journal + ": " + test.refusal)) << test.what;
    EXPECT_EQ(ReadFile(journal), held) << test.what;
    EXPECT_EQ(TimesBelow(copy), before) << test.what;
  }

  // Held by a run that is writing it: a file just created, before its header.
  std::filesystem::remove(journal);
  WriteFile(journal, "");
  const int holder = open(journal.c_str(), O_WRONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const Outcome run = Cli({"-q", "--journal", journal, orig, copy}, temp);
  close(holder);
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr(journal + ": is an empty journal that another run holds"));
  EXPECT_EQ(ReadFile(journal), "");
  EXPECT_EQ(TimesBelow(copy), before);
}

// A dry run of undo is its preview: the same checks, each line what undo
// would say, nothing changed. Options that mean nothing to undo are refused.
TEST(TimesCliTest, ADryRunOfUndoSaysWhatUndoWouldDoAndChangesNothing) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy", journal = temp / "journal";
  MakeCopied(orig, copy, 2);
  const auto before = TimesBelow(copy);
  ASSERT_EQ(Cli({"-q", "--journal", journal, orig, copy}, temp).status, 0);
  Stamp(copy + "/f1/file one", 1'500'000'000, 5);  // changed since the run
  const auto after_run = TimesBelow(copy);
  for (const char* dry_run : {"--dry-run", "-n"}) {
    const Outcome preview = Cli({"-j2", dry_run, "--undo", journal, copy}, temp);
    EXPECT_EQ(preview.status, 1) << preview.err;
    EXPECT_THAT(preview.out, HasSubstr("Would restore: " + copy + "/f0/file one\n"));
    EXPECT_THAT(preview.out,
                HasSubstr("Not restored: " + copy + "/f1/file one (changed since the run)\n"));
    EXPECT_EQ(preview.out.find("Restored:"), std::string::npos);
    EXPECT_THAT(preview.err, HasSubstr(" would be restored, 1 not restored"));
    EXPECT_EQ(TimesBelow(copy), after_run);
  }
  const Outcome preview = Cli({"--dry-run", "--undo", journal, copy}, temp);
  const Outcome undo = Cli({"--undo", journal, copy}, temp);
  EXPECT_EQ(undo.status, 1);
  EXPECT_THAT(preview.out, StartsWith("*** A dry run of undoing " + journal + " on " + copy +
                                      ": entries told by their file ids\n"));
  EXPECT_THAT(undo.out, StartsWith("*** Undoing " + journal + " on " + copy +
                                   ": entries told by their file ids\n"));
  std::string expected = preview.out.substr(preview.out.find('\n'));
  for (size_t at; (at = expected.find("Would restore: ")) != std::string::npos;) {
    expected.replace(at, 15, "Restored: ");
  }
  EXPECT_EQ(undo.out.substr(undo.out.find('\n')), expected);
  auto restored = TimesBelow(copy);
  restored.erase("f1/file one");
  auto expected_times = before;
  expected_times.erase("f1/file one");
  EXPECT_EQ(restored, expected_times);

  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--check"},
                                                {"--exclude", "x"},
                                                {"--log", temp / "log"},
                                                {"-m", "access"},
                                                {"--mode=creation"},
                                                {"--same-size"},
                                                {"--include-root"},
                                                {"--pause", "5"},
                                                {"--force"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--undo", journal, copy});
    const Outcome refused = Cli(args, temp);
    EXPECT_EQ(refused.status, 2) << extra[0];
    const std::string name = extra[0] == "-m" ? "--mode" : extra[0].substr(0, extra[0].find('='));
    EXPECT_THAT(refused.err, HasSubstr("--undo cannot be combined with " + name)) << extra[0];
    EXPECT_FALSE(std::filesystem::exists(temp / "log"));
  }
}

TEST(TimesCliTest, UndoOnAnotherTreeIsRefused) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy1 = temp / "copy1", copy2 = temp / "copy2",
                    journal = temp / "journal";
  Make(orig, 2);
  StampAll(orig);
  Copy(orig, copy1);
  Copy(orig, copy2);
  ASSERT_EQ(Cli({"-q", "--journal", journal, orig, copy1}, temp).status, 0);
  const auto orig_times = TimesBelow(orig), copy2_times = TimesBelow(copy2);
  for (const std::string& other : {copy2, orig}) {
    const Outcome undo = Cli({"--undo", journal, other}, temp);
    EXPECT_EQ(undo.status, 2) << other;
    EXPECT_THAT(undo.err, HasSubstr(other + ": is not the tree the journal " + journal +
                                    " was made on (" + copy1 + ")"));
    EXPECT_EQ(undo.out, "");
  }
  EXPECT_EQ(TimesBelow(orig), orig_times);
  EXPECT_EQ(TimesBelow(copy2), copy2_times);
}

// The run log, the journal and the times file must be three files: a log
// appended to the times file or the journal would spoil the next --from or
// --undo. Refused with exit 2 before anything is created, the journal
// included, so that the run can be tried again as it is.
TEST(TimesCliTest, NoFileServesTwice) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy", times = temp / "t.times";
  Make(orig, 1);
  StampAll(orig);
  Copy(orig, copy);
  ASSERT_EQ(Cli({"-q", "--save", times, orig}, temp).status, 0);
  const std::string saved = ReadFile(times);
  ASSERT_EQ(link(times.c_str(), (temp / "t.again").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (temp / "log link").c_str()), 0);
  const auto before = TimesBelow(copy);
  const std::string journal = temp / "journal";
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--from", times, "--log", times, copy}, "--log names the file that --from names"},
      {{"--from", times, "--log", temp / "t.again", copy}, "--log names the file that --from"},
      {{"--journal", journal, "--log", journal, orig, copy}, "--log names the file that --journal"},
      {{"--journal", journal, "--log", temp / "./journal", orig, copy},
       "--log names the file that --journal"},
      {{"--from", times, "--journal", times, copy}, "--journal names the file that --from"},
      {{"--journal", journal, "--log", copy, orig, copy}, "--log names the folder "},
      {{"--journal", journal, "--log", temp / "log link", orig, copy}, "is a symbolic link"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    const Outcome run = Cli(test.args, temp);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr(test.message));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(ReadFile(times), saved);
  }
  EXPECT_EQ(TimesBelow(copy), before);
  // The run tried again with a log of its own.
  const Outcome again =
      Cli({"-q", "--journal", journal, "--log", temp / "run.log", orig, copy}, temp);
  EXPECT_EQ(again.status, 0) << again.err;
}

// --save writes a temporary of its own: one of the same name that is there
// already (another user's, or a killed save's) is neither removed nor
// written, and the save is refused.
TEST(TimesCliTest, SaveNeverRemovesAFileItDidNotCreate) {
  TempFolder temp;
  const std::string orig = temp / "orig", times = temp / "t.times";
  Make(orig, 1);
  WriteFile(times + ".partial", "someone else's");
  const Outcome save = Cli({"--save", times, orig}, temp);
  EXPECT_EQ(save.status, 2);
  EXPECT_THAT(save.err, HasSubstr("t.times.partial: File exists"));
  EXPECT_EQ(ReadFile(times + ".partial"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(times));
  std::filesystem::remove(times + ".partial");
  EXPECT_EQ(Cli({"-q", "--save", times, orig}, temp).status, 0);
  EXPECT_FALSE(std::filesystem::exists(times + ".partial"));
}

// A name longer than any file system holds is refused with its line, the
// file read once (a name of 64 MiB took main 1.9 s and 559 MB).
TEST(TimesCliTest, ANameLongerThanThePlatformHoldsIsRefusedByLine) {
  TempFolder temp;
  const std::string copy = temp / "copy";
  std::filesystem::create_directories(copy);
  const std::string times = temp / "long.times", journal = temp / "long.journal";
  WriteFile(times, "vendrel-times 1 /x\nd - 1 2 0 .\nf - 1 2 0 short\nf - 1 2 0 " +
                       std::string(64 << 20, 'n') + "\n");
  if (access(kGnuTime, X_OK) != 0) GTEST_SKIP() << "no GNU time (apt-get install time)";
  long peak = 0;
  const Outcome from = CliPeak({"--from", times, copy}, temp, peak);
  EXPECT_EQ(from.status, 2);
  EXPECT_THAT(from.err, HasSubstr("long.times:4: a name longer than 255 bytes"));
  if (!kSanitized) {
    EXPECT_LT(peak, 32 * 1024) << "KiB";
  }
}

// A million records in one folder: --from keeps about 60 bytes for each
// entry of the folder (the walk's listing of its names, and where each
// record lies), as the README says (77 MiB before the check kept hashes,
// 200 MiB with the walk holding each listed status).
TEST(TimesCliTest, AMillionRecordsInOneFolderStayWithinTheStatedMemory) {
  TempFolder temp;
  const std::string copy = temp / "copy", times = temp / "wide.times";
  std::filesystem::create_directories(copy);
  std::string content = "vendrel-times 1 /x\nd - 1 2 0 .\n";
  for (int i = 0; i < 1'000'000; ++i) content += "f - 1 2 0 n" + std::to_string(i) + "\n";
  WriteFile(times, content);
  if (access(kGnuTime, X_OK) != 0) GTEST_SKIP() << "no GNU time (apt-get install time)";
  long peak = 0;
  const Outcome from = CliPeak({"-q", "-j1", "--from", times, copy}, temp, peak);
  EXPECT_EQ(from.status, 1) << from.err;
  EXPECT_THAT(from.err, HasSubstr("1000000 not copied"));
  if (!kSanitized) {
    EXPECT_LT(peak, 72 * 1024) << "KiB";
  }
}

// Few descriptors: the journal's take no room the walk counts on, so a
// journaled run gives the report of the run without one (main: 220 "Not
// modified" and 14 folders not listed at 24 descriptors and 8 jobs).
TEST(TimesCliTest, AJournaledRunWithFewDescriptorsGivesTheSameReport) {
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy";
  // 42,000 files three folders deep, 1,200 folders at the bottom.
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      for (int k = 0; k < 12; ++k) {
        const std::string folder =
            orig + "/a" + std::to_string(i) + "/b" + std::to_string(j) + "/c" + std::to_string(k);
        std::filesystem::create_directories(folder);
        for (int f = 0; f < 35; ++f) WriteFile(folder + "/f" + std::to_string(f), "");
      }
    }
  }
  Copy(orig, copy);
  const auto few = [] {
    const rlimit limit{24, 24};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  };
  const ChildResult plain = Spawn({VENDREL_CLI_PATH, "-j8", orig, copy}, few);
  ASSERT_EQ(plain.status, 0) << plain.err;
  Copy(orig, copy);
  const ChildResult journaled =
      Spawn({VENDREL_CLI_PATH, "-j8", "--journal", temp / "journal", orig, copy}, few);
  EXPECT_EQ(journaled.status, 0) << journaled.err;
  EXPECT_EQ(journaled.out, plain.out);
  EXPECT_EQ(journaled.err, plain.err);
}

}  // namespace
}  // namespace vendrel::testing
