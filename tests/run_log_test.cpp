#include "transfer/run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* kStamp = kLogStamp;

TEST(RunLogTest, FirstRunCreatesTheFileStartingWithAnEmptyLine) {
  TempDir temp;
  RunLog log(temp / "Vendrel.log");
  log.AppendRunHeader("/orig", "/new");
  const std::string text = ReadFile(log.file_name());
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  EXPECT_THAT(SplitCrLf(text),
              ElementsAre("", MatchesRegex(std::string(kStamp) +
                                           " Copying timestamps from /orig to /new")));
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(RunLogTest, RecordsAreAppendedAndEarlierContentIsKept) {
  TempDir temp;
  RunLog log(temp / "Vendrel.log");
  WriteFile(log.file_name(), "kept\r\n");
  log.AppendRunHeader("a", "b");
  log.AppendNotCopied("a/x");
  log.AppendNotModified("b/y", "Operation not permitted");
  log.AppendRunHeader("", "");
  EXPECT_THAT(SplitCrLf(ReadFile(log.file_name())),
              ElementsAre("kept", "", MatchesRegex(std::string(kStamp) + " Copying .*"),
                          MatchesRegex(std::string(kStamp) + " Not copied: \"a/x\""),
                          MatchesRegex(std::string(kStamp) +
                                       " Not modified: \"b/y\" \\(Operation not permitted\\)"),
                          "", MatchesRegex(std::string(kStamp) + " Copying timestamps from  to ")));
}

TEST(RunLogTest, TimestampHasFixedSeparatorsAndLeadingZeros) {
  EXPECT_THAT(LogTimestamp(), MatchesRegex(kStamp));
}

TEST(RunLogTest, EmptyNameWritesNothing) {
  TempDir temp;
  std::filesystem::current_path(temp.path());
  RunLog log("");
  log.AppendRunHeader("a", "b");
  log.AppendNotCopied("x");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  std::filesystem::current_path(std::filesystem::temp_directory_path());
}

TEST(RunLogTest, NameWithoutFolderFollowsTheCurrentDirectory) {
  TempDir first, second;
  RunLog log("Vendrel.log");
  std::filesystem::current_path(first.path());
  log.AppendNotCopied("one");
  std::filesystem::current_path(second.path());
  log.AppendNotCopied("two");
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  EXPECT_THAT(ReadFile(first / "Vendrel.log"), ::testing::HasSubstr("one"));
  EXPECT_THAT(ReadFile(second / "Vendrel.log"), ::testing::HasSubstr("two"));
}

TEST(RunLogTest, WriteFailureRaisesWithThePlatformText) {
  TempDir temp;
  RunLog missing_folder(temp / "absent/Vendrel.log");
  try {
    missing_folder.AppendRunHeader("a", "b");
    FAIL() << "expected RunLogError";
  } catch (const RunLogError& error) {
    EXPECT_EQ(error.file_name(), temp / "absent/Vendrel.log");
    EXPECT_STRNE(error.what(), "");
  }
#ifndef _WIN32
  std::filesystem::create_symlink("/dev/full", temp.path() / "Vendrel.log");
  RunLog full(temp / "Vendrel.log");
  try {
    full.AppendNotCopied("x");
    FAIL() << "expected RunLogError";
  } catch (const RunLogError& error) {
    EXPECT_STREQ(error.what(), "No space left on device");
  }
#endif
}

}  // namespace
}  // namespace vendrel::testing
