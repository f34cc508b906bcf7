// vendrel-cli's times files on real trees: save and apply, the journal and
// undo after a finished, a killed and an interrupted run, and the refusals.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

void Copy(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  // cp -r keeps links as links and gives the copies new times.
  const ChildResult cp = Spawn({"cp", "-r", from, to});
  ASSERT_EQ(cp.status, 0) << cp.err;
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

}  // namespace
}  // namespace vendrel::testing
