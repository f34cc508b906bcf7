// vendrel-cli as a user runs it: a real process on real temporary trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs vendrel-cli with `args` (already quoted for the shell).
Result RunCli(const std::string& args, const TempDir& temp) {
  const std::string out = temp / "stdout", err = temp / "stderr";
  const std::string command =
      std::string("'") + VENDREL_CLI_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  Result result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

std::string Q(const std::string& text) { return "'" + text + "'"; }

TEST(CliTest, RepairsACopiedTreeAndPrintsTheLines) {
  TempDir temp;
  for (const char* root : {"orig", "new"}) {
    std::filesystem::create_directories(temp / (std::string(root) + "/d"));
    WriteFile(temp / (std::string(root) + "/d/f"), "x");
  }
  const timespec ts[2] = {{1000, 111}, {2000, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, (temp / "orig/d/f").c_str(), ts, 0), 0);
  const Result r = RunCli("--mode modification " + Q(temp / "orig") + " " + Q(temp / "new"), temp);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "*** Starting...\n*** Original directory: " + temp / "orig/" +
                       "\nModified: " + temp / "new/d" + "\n*** Original directory: " +
                       temp / "orig/d/" + "\nModified: " + temp / "new/d/f" + "\n*** Finished\n");
  struct stat st {};
  ASSERT_EQ(stat((temp / "new/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 2000);
  EXPECT_EQ(st.st_atim.tv_nsec, 222);
  EXPECT_FALSE(std::filesystem::exists(temp / "Vendrel.log")) << "no log without --log";
}

TEST(CliTest, LogOptionAppendsTheRunLog) {
  TempDir temp;
  std::filesystem::create_directories(temp / "orig");
  std::filesystem::create_directories(temp / "new");
  WriteFile(temp / "orig/missing", "x");
  const std::string log = temp / "run.log";
  const Result r = RunCli("--log " + Q(log) + " " + Q(temp / "orig") + " " + Q(temp / "new"), temp);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto records = SplitCrLf(ReadFile(log));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[1], HasSubstr(" Copying timestamps from " + temp / "orig" + " to " +
                                    temp / "new"));
  EXPECT_THAT(records[2], HasSubstr(" Not copied: \"" + temp / "orig/missing" + "\""));
}

TEST(CliTest, CannotStartGivesExitTwoAndOneClearLine) {
  TempDir temp;
  std::filesystem::create_directories(temp / "dir");
  WriteFile(temp / "file", "x");
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {Q(temp / "absent") + " " + Q(temp / "dir"),
       "vendrel-cli: " + temp / "absent" + ": No such file or directory\n"},
      {Q(temp / "dir") + " " + Q(temp / "file"),
       "vendrel-cli: " + temp / "file" + ": Not a directory\n"},
      {"--mode sideways " + Q(temp / "dir") + " " + Q(temp / "dir"),
       "vendrel-cli: unknown mode 'sideways' (default, creation, access or modification)\n"},
      {"--log /dev/full " + Q(temp / "dir") + " " + Q(temp / "dir"),
       "vendrel-cli: /dev/full: No space left on device\n"},
  };
  for (const auto& test : cases) {
    const Result r = RunCli(test.args, temp);
    EXPECT_EQ(r.status, 2) << test.args;
    EXPECT_EQ(r.err, test.message) << test.args;
  }
  EXPECT_THAT(RunCli(Q(temp / "dir"), temp).err, StartsWith("vendrel-cli: expected ORIGINAL and NEW"));
}

}  // namespace
}  // namespace vendrel::testing
