/*
 * Exercises the run log through real files in temporary folders: appends go through RunLog, and
 * the bytes are then read back from disk and compared. The cases cover record layout and
 * timestamps, when the file is opened and how long it is held, which paths are refused, and what
 * remains after a write that fails. Appends work with or without a prior Open call; an explicit
 * Open returns a Result, while a failing append throws RunLogError. Several tests change
 * process-wide state (the TZ variable, the current directory, the umask, a file size limit) and
 * put it back or move it on before ending, so they must not run in parallel threads of one
 * process.
 */
#include "transfer/run/run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/test_support.h"
#include "transfer/core/text_file.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Regular expression for a timestamp, used where the real clock supplies the time and the exact
// text cannot be known.
constexpr const char* kStamp = kLogStamp;

// Local time is UTC while it lives, so a fixed instant has one rendering.
class UtcZone {
 public:
  UtcZone() {
    // The value is copied into a string because the pointer from getenv may become invalid once
    // Set changes the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    Set("UTC0");
  }
  ~UtcZone() { Set(saved_ ? saved_->c_str() : nullptr); }

 private:
  static void Set(const char* zone) {
#ifdef _WIN32
    // With _putenv_s an empty value removes the variable, so null needs no branch of its own here.
    _putenv_s("TZ", zone != nullptr ? zone : "");
    _tzset();
#else
    if (zone != nullptr) {
      setenv("TZ", zone, 1);
    } else {
      // On POSIX an empty TZ is not the same as an absent one, so a variable that was unset before
      // must be removed again.
      unsetenv("TZ");
    }
    // Makes the C library reread TZ; without it, local time conversions could keep using the
    // previous zone.
    tzset();
#endif
  }
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ set to an
  // empty string.
  std::optional<std::string> saved_;
};

TEST(RunLogTest, FirstRunCreatesTheFileStartingWithAnEmptyLine) {
  TempFolder temp;
  RunLog log(temp / "Vendrel.log");
  log.AppendRunHeader({.original = "/orig", .copy = "/new"});
  const std::string text = ReadFile(log.file_name());
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  EXPECT_THAT(SplitCrLf(text),
              ElementsAre("", MatchesRegex(std::string(kStamp) +
                                           " Copying timestamps from /orig to /new")));
  // Checked on the raw text, because the split list above has no element that would show whether
  // the last line is terminated.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(RunLogTest, RecordsAreAppendedAndEarlierContentIsKept) {
  TempFolder temp;
  RunLog log(temp / "Vendrel.log");
  // Written before the first append, so the log meets an existing file and has to add to its end
  // rather than truncate it.
  WriteFile(log.file_name(), "kept\r\n");
  log.AppendRunHeader({.original = "a", .copy = "b"});
  log.AppendNotCopied("a/x");
  log.AppendNotModified("b/y", "Operation not permitted");
  // Quotes inside a path are escaped with a backslash: the record reads "a/\"quoted\"", so the end
  // of the path stays unambiguous.
  log.AppendNotCopied("a/\"quoted\"");
  // Empty paths still give a full header, with two spaces after "from" and one trailing space; the
  // blank line before it separates the second run from the first.
  log.AppendRunHeader({.original = "", .copy = ""});
  EXPECT_THAT(
      SplitCrLf(ReadFile(log.file_name())),
      ElementsAre("kept", "", MatchesRegex(std::string(kStamp) + " Copying .*"),
                  MatchesRegex(std::string(kStamp) + " Not copied: \"a/x\""),
                  MatchesRegex(std::string(kStamp) +
                               " Not modified: \"b/y\" \\(Operation not permitted\\)"),
                  MatchesRegex(std::string(kStamp) + " Not copied: \"a/\\\\\"quoted\\\\\"\""), "",
                  MatchesRegex(std::string(kStamp) + " Copying timestamps from  to ")));
}

// Fixed instants, each field distinct, so that day and month (or minute and
// second) cannot change places unseen; the clock is the log's own.
TEST(RunLogTest, TimestampShowsEveryFieldOfTheInstantInItsPlace) {
  const UtcZone utc;
  // The C library keeps the year as an int counted from 1900, so 2147483647 + 1900 = 2147485547 is
  // the last year it can show. One second later the text changes to the year-first form with
  // nanoseconds and "UTC". The two extreme values check both ends of a 64-bit time, the lower one
  // with a negative year.
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {1793689509, "03.11.2026 07:05:09"},  // leading zeros in every field
      {1927151998, "25.01.2031 23:59:58"},  // a day above 12, the last hour
      {0, "01.01.1970 00:00:00"},
#ifndef _WIN32
      // Past the C library's years, the instant as UTC; nothing overflows.
      {67'768'036'191'676'799, "31.12.2147485547 23:59:59"},  // its last
      {67'768'036'191'676'800, "2147485548-01-01 00:00:00.000000000 UTC"},
#endif
      {INT64_MAX, "292277026596-12-04 15:30:07.000000000 UTC"},
      {INT64_MIN, "-292277022657-01-27 08:29:52.000000000 UTC"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(LogTimestamp(test.when), test.text);
    TempFolder temp;
    RunLog log(temp / "Vendrel.log", [&] { return test.when; });
    log.AppendRunHeader({.original = "a", .copy = "b"});
    log.AppendNotCopied("x");
    EXPECT_THAT(SplitCrLf(ReadFile(log.file_name())),
                ElementsAre("", std::string(test.text) + " Copying timestamps from a to b",
                            std::string(test.text) + " Not copied: \"x\""));
  }
  // With no argument the instant is not under the test's control, so only the shape is compared.
  EXPECT_THAT(LogTimestamp(), MatchesRegex(kStamp));
}

TEST(RunLogTest, EmptyNameWritesNothing) {
  TempFolder temp;
  // A file created by mistake under a relative name would land in this folder and be caught by the
  // is_empty check.
  std::filesystem::current_path(temp.path());
  RunLog log("");
  EXPECT_EQ(log.Open().code, Result::kOk);
  log.AppendRunHeader({.original = "a", .copy = "b"});
  log.AppendNotCopied("x");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  // Steps out of the folder before temp goes out of scope, so the process is not left in a
  // directory that may vanish.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
}

// A name without a folder is resolved when the run opens the log: a later
// run follows the current directory, a run in progress keeps its file.
TEST(RunLogTest, NameWithoutFolderIsResolvedWhenTheRunOpensIt) {
  TempFolder first, second;
  {
    std::filesystem::current_path(first.path());
    RunLog run("Vendrel.log");
    run.AppendNotCopied("one");
    // The first append has already opened the log, so "still one" must go to the first folder
    // although the same name would now resolve to the second.
    std::filesystem::current_path(second.path());
    run.AppendNotCopied("still one");
  }
  {
    RunLog run("Vendrel.log");
    run.AppendNotCopied("two");
  }
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  EXPECT_THAT(ReadFile(first / "Vendrel.log"), HasSubstr("still one"));
  EXPECT_THAT(ReadFile(second / "Vendrel.log"), HasSubstr("two"));
  EXPECT_THAT(ReadFile(second / "Vendrel.log"), ::testing::Not(HasSubstr("one")));
}

// The log is held open for the run: other programs read every record as soon
// as it is written, and a name swapped meanwhile changes nothing.
TEST(RunLogTest, OneOpenFileForTheRunReadableWhileItLasts) {
  TempFolder temp;
  const std::string name = temp / "run.log";
  RunLog log(name);
  ASSERT_EQ(log.Open().code, Result::kOk);
  log.AppendRunHeader({.original = "a", .copy = "b"});
  // Read before Close, so the record must already have left any buffer and the open file must
  // permit other readers.
  EXPECT_THAT(ReadFile(name), HasSubstr("Copying timestamps from a to b"));
  // From here the open log and its old name part ways: the next record must follow the renamed
  // file, and the new file under the old name must stay untouched.
  std::filesystem::rename(name, temp / "moved.log");
  WriteFile(name, "someone else's\r\n");
  log.AppendNotCopied("x");
  log.Close();
  EXPECT_EQ(ReadFile(name), "someone else's\r\n");
  EXPECT_THAT(ReadFile(temp / "moved.log"), HasSubstr("Not copied: \"x\""));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat((temp / "moved.log").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. With a mask of
  // 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "created readable as the umask allows";
#endif
}

TEST(RunLogTest, WriteFailureRaisesWithThePlatformText) {
  TempFolder temp;
  RunLog missing_folder(temp / "absent/Vendrel.log");
  try {
    missing_folder.AppendRunHeader({.original = "a", .copy = "b"});
    FAIL() << "expected RunLogError";
  } catch (const RunLogError& error) {
    EXPECT_EQ(error.file_name(), temp / "absent/Vendrel.log");
    // The wording differs between platforms, so the text is only required not to be empty.
    EXPECT_STRNE(error.what(), "");
  }
}

// What the log is refused as, before anything is written or created.
TEST(RunLogTest, RefusedLogsNamedWithTheReason) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path() / "orig" / "sub");
  WriteFile(temp / "victim", "v");
  std::unique_ptr<Folder> original;
  const Result opened = MakeNativeFileSystem()->OpenRoot(temp / "orig", Tree::kOriginal, original);
  ASSERT_TRUE(opened.ok()) << opened.reason;
  const FileId orig = original->id();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // makes what is at `name`
    // Folder the log must not lie in; null lifts that restriction, which is why orig/sub/run.log
    // appears twice, once refused and once accepted. It points to the local orig, which outlives
    // the cases.
    const FileId* outside_of;
    std::string reason;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"ok.log", nullptr, &orig, ""},
      {"orig/run.log", nullptr, &orig, "lies inside the original tree"},
      {"orig/sub/run.log", nullptr, &orig, "lies inside the original tree"},
      {"orig/sub/run.log", nullptr, nullptr, ""},
      {"a-folder", [](const std::string& p) { std::filesystem::create_directory(p); }, nullptr,
       "*"},
  };
#ifndef _WIN32
  const auto link_to_victim = [&](const std::string& p) {
    // ASSERT_EQ returns from the lambda only, so a failed setup is reported but the loop still
    // goes on with the case.
    ASSERT_EQ(symlink((temp / "victim").c_str(), p.c_str()), 0);
  };
  const auto fifo = [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); };
  const auto second_name = [&](const std::string& p) {
    ASSERT_EQ(link((temp / "victim").c_str(), p.c_str()), 0);
  };
  cases.push_back({"link.log", link_to_victim, nullptr, "is a symbolic link (not followed)"});
  cases.push_back(
      {"dangling.log",
       [&](const std::string& p) { ASSERT_EQ(symlink((temp / "nothing").c_str(), p.c_str()), 0); },
       nullptr, "is a symbolic link (not followed)"});
  cases.push_back({"fifo.log", fifo, nullptr, "is not a regular file"});
  cases.push_back({"hard.log", second_name, nullptr, "has more than one name (a hard link)"});
  cases.push_back({"/dev/null", nullptr, nullptr, "is not a regular file"});
#endif
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = test.name.front() == '/' ? test.name : temp / test.name;
    if (test.make) test.make(path);
    // Taken after the setup step and before Open, so any change found later comes from the log
    // writing through a link.
    const std::string victim_before = ReadFile(temp / "victim");
    RunLog log(path);
    const Result result = log.Open(test.outside_of);
    if (test.reason.empty()) {
      EXPECT_EQ(result.code, Result::kOk) << result.reason;
      continue;
    }
    EXPECT_FALSE(result.ok());
    // "*" stands for a refusal whose wording is not compared.
    if (test.reason != "*") {
      EXPECT_EQ(result.reason, test.reason);
    }
    // A refusal has to hold for later appends too. They pass no folder to stay out of, so one that
    // simply opened the path again could create orig/run.log, which is checked after the loop.
    EXPECT_THROW(log.AppendNotCopied("x"), RunLogError);
    EXPECT_EQ(ReadFile(temp / "victim"), victim_before);
  }
  // Only orig/run.log is checked, since orig/sub/run.log is also used by a case that is accepted.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "orig" / "run.log"))
      << "a refused log inside the original tree is not even created";
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "nothing"));
}

#ifndef _WIN32
// The file may grow by only so many bytes: at every cut inside a record
// group, the part written is taken back and the log ends with a whole record.
TEST(RunLogTest, AGroupThatDoesNotFitWholeIsTakenBackAtEveryByte) {
  const UtcZone utc;
  TempFolder temp;
  const std::string earlier = "\r\n01.01.2020 10:00:00 Copying timestamps from a to b\r\n";
  const struct {
    const char* name;
    std::function<void(RunLog&)> append;
    std::string group;
  } groups[] = {
      {"header", [](RunLog& log) { log.AppendRunHeader({.original = "/o", .copy = "/n"}); },
       "\r\n03.11.2026 07:05:09 Copying timestamps from /o to /n\r\n"},
      {"not copied", [](RunLog& log) { log.AppendNotCopied("/o/x"); },
       "03.11.2026 07:05:09 Not copied: \"/o/x\"\r\n"},
      {"not modified", [](RunLog& log) { log.AppendNotModified("/n/y", "why"); },
       "03.11.2026 07:05:09 Not modified: \"/n/y\" (why)\r\n"},
  };
  for (const auto& group : groups) {
    // Room runs from 0 to the full length inclusive. The "not copied" group has 40 bytes, so room
    // 0 to 39 must throw and leave the earlier text alone, and room 40 must succeed.
    for (size_t room = 0; room <= group.group.size(); ++room) {
      SCOPED_TRACE(std::string(group.name) + ", room for " + std::to_string(room) + " bytes");
      const std::string name = temp / "Vendrel.log";
      // Resets the file for every round, so each cut starts from the same length.
      WriteFile(name, earlier);
      RunLog log(name, [] { return std::time_t{1793689509}; });
      ASSERT_EQ(log.Open().code, Result::kOk);
      bool threw = false;
      {
        // The limit applies to the whole file, hence the earlier length plus the room. It is set
        // after Open and ends with this block, before the next round writes the file afresh.
        const FileSizeLimit limit(earlier.size() + room);
        try {
          group.append(log);
        } catch (const RunLogError& error) {
          threw = true;
          EXPECT_STREQ(error.what(), "File too large");
        }
      }
      const bool fits = room == group.group.size();
      EXPECT_EQ(threw, !fits);
      EXPECT_EQ(ReadFile(name), fits ? earlier + group.group : earlier);
    }
  }
}
#endif

}  // namespace
}  // namespace vendrel::testing
