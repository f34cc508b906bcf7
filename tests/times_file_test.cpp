// Times files: the record format, the checks that refuse a malformed file
// before anything changes, and applying records through the walk as if they
// were the original tree.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "transfer/core/threads.h"
#include "transfer/run/repair_run.h"
#include "transfer/times/times_file.h"
#include "transfer/times/times_file_system.h"
#include "transfer/times/times_save.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Text for a time is one whole number of nanoseconds, and the same pairs are checked in both
// directions. The nanosecond part counts forward from the second even before zero, so {-1,
// 750'000'000} is -1,000,000,000 + 750,000,000 = -250,000,000. The two extreme cases have 28
// digits, more than a 64-bit integer holds, so a conversion that went through int64_t would fail
// here.
TEST(TimesFileTest, NanosecondsRoundTripOverTheWholeRange) {
  const struct {
    FileTime time;
    const char* text;
  } cases[] = {
      {{0, 0}, "0"},
      {{1, 5}, "1000000005"},
      {{-1, 750'000'000}, "-250000000"},
      {{1'700'000'000, 123'456'789}, "1700000000123456789"},
      {{INT64_MAX, 999'999'999}, "9223372036854775807999999999"},
      {{INT64_MIN, 0}, "-9223372036854775808000000000"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(NanosecondsText(test.time), test.text);
    FileTime back;
    ASSERT_TRUE(ParseNanoseconds(test.text, back)) << test.text;
    EXPECT_EQ(back, test.time) << test.text;
  }
  FileTime ignored;
  // Each of these must be refused as a whole: no digits, a sign with nothing after it, trailing
  // letters, a fraction, a leading plus, and a number beyond what the seconds of a FileTime can
  // hold.
  for (const char* bad : {"", "-", "12a", "1.5", "+3", "99999999999999999999999999999999"}) {
    EXPECT_FALSE(ParseNanoseconds(bad, ignored)) << bad;
  }
}

TEST(TimesFileTest, RecordsKeepEveryNameAsItWas) {
  const std::string names[] = {"plain",      "with space", "two\nlines",
                               "tab\there",  "quote\"d",   "Unicode \xc3\xa9\xe2\x80\xa8",
                               "back\\slash"};
  for (const std::string& name : names) {
    std::string line;
    // The three times differ from each other, so two fields swapped on the way out or in would
    // show. The first is negative, to cover times before zero.
    FileTimes times{FileTime{-5, 7}, {1, 2}, {3, 4}};
    AppendTimesRecord(line, TimesRecord::kFile, times, 42, "dir/" + name);
    ASSERT_EQ(line.back(), '\n');
    // The parser gets a line without its end, so the line feed comes off once it is known to be
    // there. Another one left inside would cut the record in two when a file is read line by line.
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    TimesRecord record;
    if (kSeparator == '\\' && name.find('\\') != std::string::npos) {
      // There "\\" would lead out of the folder: no name may hold it.
      EXPECT_EQ(ParseTimesRecord(line, record).reason, "a name with \\") << line;
      continue;
    }
    const Result parsed = ParseTimesRecord(line, record);
    ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.reason;
    EXPECT_EQ(record.path, "dir/" + name);
    EXPECT_EQ(record.times, times);
    EXPECT_EQ(record.size, 42u);
  }
}

// Repeating the four characters of \x01 256 times gives 1024 characters of text that stand for a
// name of 256 bytes, one more than the limit of 255.
std::string Repeat(std::string_view text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) all += text;
  return all;
}

// Writes `content` as a times file and opens it: the reason it is refused,
// empty when it is not.
std::string OpenProblem(const TempFolder& temp, const std::string& content, PartsCheck check = {}) {
  const std::string name = temp / "times.txt";
  WriteFile(name, content);
  std::unique_ptr<DataFile> file;
  const Result opened = DataFile::OpenForReading(name, file);
  EXPECT_TRUE(opened.ok()) << opened.reason;
  FakeFileSystem native;
  std::unique_ptr<TimesFileSystem> times;
  const Result checked = TimesFileSystem::Open(std::move(file), native, times, check);
  EXPECT_EQ(checked.ok(), times != nullptr);
  return checked.Text();
}

TEST(TimesFileTest, MalformedFilesAreRefusedWithTheLineAndTheReason) {
  const std::string header = "vendrel-times 1 /photos\n";
  const std::string root = "d - 1 2 0 .\n";
  const struct {
    const char* what;
    std::string content;
    const char* problem;
  } cases[] = {
      {"truncated line", header + root + "f - 1 2 3 a", "3: a truncated line"},
      {"missing fields", header + root + "f - 1 2\n", "3: a truncated record"},
      {"bad escape", header + root + "f - 1 2 3 a\\q\n", "3: a bad escape in the path"},
      {"cut escape", header + root + "f - 1 2 3 a\\x4\n", "3: a bad escape in the path"},
      {"unknown version", "vendrel-times 2 /photos\n" + root, "1: version 2"},
      {"not a times file", "hello\n", "1: not a vendrel-times file"},
      {"journal given", "vendrel-journal 2 1 2 /photos\n" + root, "1: not a vendrel-times file"},
      {"name too long", header + root + "f - 1 2 3 a/" + std::string(256, 'n') + "\n",
       "3: a name longer than 255"},
      {"name too long, escaped", header + root + "f - 1 2 3 " + Repeat("\\x01", 256) + "\n",
       "3: a name longer than 255"},
      {"long name cut short", header + root + "f - 1 2 3 " + std::string(100000, 'n'),
       "3: a name longer than 255"},
      {"duplicate after others", header + root + "f - 1 2 3 a\nf - 1 2 3 b\nf - 1 2 3 a\n",
       "5: a duplicate record for a"},
      {"duplicate before a fault", header + root + "f - 1 2 3 a\nf - 1 2 3 a\nf - x\n",
       "4: a duplicate record for a"},
      {"dot dot", header + root + "f - 1 2 3 a/../../etc\n", "3: a path with .."},
      {"absolute", header + root + "f - 1 2 3 /etc/passwd\n", "3: an absolute path"},
#ifdef _WIN32
      {"drive", header + root + "f - 1 2 3 C:/Windows\n", "3: an absolute path"},
      {"stream", header + root + "f - 1 2 3 8:00 notes\n", "3: a name with :"},
#else
      // A name here, as "a:b" is: below a folder of that name.
      {"drive letter", header + root + "f - 1 2 3 C:/Windows\n", "3: an entry below C:,"},
#endif
      {"empty name", header + root + "f - 1 2 3 a//b\n", "3: an empty name"},
      {"duplicate", header + root + "f - 1 2 3 a\nf - 1 2 3 a\n", "4: a duplicate record for a"},
      {"root twice", header + root + root, "3: a duplicate record for the root"},
      {"no root first", header + "f - 1 2 3 a\n", "2: the first record is not the root's"},
      {"root a file", header + "f - 1 2 3 .\n", "2: a root that is no folder"},
      {"root a link to a folder", header + "L - 1 2 0 .\nf - 1 2 3 a\n",
       "2: a root that is no folder"},
      {"orphan", header + root + "f - 1 2 3 x/y\n", "3: an entry below x, which has no folder"},
      {"split folder", header + root + "d - 1 2 0 x\nf - 1 2 3 x/a\nf - 1 2 3 b\n",
       "5: a duplicate record: the entries of . do not stand together"},
      {"bad kind", header + root + "q - 1 2 3 a\n", "3: unknown kind 'q'"},
      {"bad time", header + root + "f - 1x 2 3 a\n", "3: a bad access time"},
      {"empty", "", "1: an empty file"},
      {"no records", header, "2: no record for the root"},
  };
  TempFolder temp;
  // On one thread, and in parts of a line or two, whose faults lie within a
  // part or across parts.
  for (const int threads : {1, 2, 3, 4, 5, 8}) {
    const PartsCheck check{.threads = threads, .split_above = 0};
    for (const auto& test : cases) {
      EXPECT_THAT(OpenProblem(temp, test.content, check), HasSubstr(test.problem))
          << test.what << ", " << threads << " threads";
    }
    EXPECT_EQ(OpenProblem(temp, header + root + "f - 1 2 3 a\r\n", check), "") << "CR LF line ends";
  }
  // In 8 parts with fewer threads than parts, down to the caller's alone:
  // the same verdicts.
  for (const size_t allowed : {0, 2}) {
    const ThreadLimitForTests limit(allowed);
    const PartsCheck check{.threads = 8, .split_above = 0};
    for (const auto& test : cases) {
      EXPECT_THAT(OpenProblem(temp, test.content, check), HasSubstr(test.problem))
          << test.what << ", " << allowed << " threads to be had";
    }
  }
  TakeThreadShortfall();
}

// A line with more bytes in a row without a "/" than any name can span is
// refused as too long, before whatever else is wrong with it, wherever the
// reads of the file end within it: whole or in parts, the line starts ever
// further into the file.
TEST(TimesFileTest, ALineTooLongIsRefusedAsSuchWhereverTheReadsEnd) {
  const std::string too_long = std::string(kLongestStretch + 20, 'q') + "\n";
  TempFolder temp;
  for (int before = 0; before < 100; ++before) {
    std::string content = "vendrel-times 1 /photos\nd - 1 2 0 .\n";
    for (int i = 0; i < before; ++i)
      content += "f - 1 2 3 " + std::to_string(i) + std::string(50, 'p') + "\n";
    content += too_long;
    const std::string problem = std::to_string(before + 3) + ": " + LongNameReason();
    for (const int threads : {1, 2, 3}) {
      EXPECT_EQ(OpenProblem(temp, content, {.threads = threads, .split_above = 0}), problem)
          << before << " records before it, " << threads << " threads";
    }
  }
}

// A file just over the size that is checked in parts, whose folder "big"
// spans both halves; near its end the later half holds a duplicate of its
// own (line 30005), then one of a name from the first half (line 30006).
TEST(TimesFileTest, AFolderAcrossPartsGivesTheFirstDuplicate) {
  std::string content = "vendrel-times 1 /photos\nd - 1 2 0 .\nd - 1 2 0 big\n";
  const auto entry = [](int i) {
    const std::string number = std::to_string(i);
    return "f - 1 2 3 big/n" + std::string(19 - number.size(), '0') + number + "\n";
  };
  for (int i = 0; i < 30001; ++i) content += entry(i);
  content += entry(30000) + entry(0);
  ASSERT_GT(content.size(), PartsCheck{}.split_above);
  TempFolder temp;
  const char* problem = "30005: a duplicate record for big/n0000000000000030000";
  EXPECT_EQ(OpenProblem(temp, content, {.threads = 1}), problem) << "whole";
  EXPECT_EQ(OpenProblem(temp, content, {.threads = 2}), problem) << "in parts";
}

// A folder's entries across a part's start: the later part's first fault
// and a name it repeats from the part before, in either order.
TEST(TimesFileTest, InPartsTheFirstFaultAcrossPartsIsTheOneWhole) {
  // Lines 3 to 11: the folder x and its entries a to h. Split in two, the
  // parts meet within them.
  std::string before = "vendrel-times 1 /photos\nd - 1 2 0 .\nd - 1 2 0 x\n";
  for (const char name : std::string("abcdefgh"))
    before += std::string("f - 1 2 3 x/") + name + "\n";
  const struct {
    const char* what;
    std::string after;
    std::string problem;
  } cases[] = {
      {"its own duplicate first", "f - 1 2 3 x/h\nf - 1 2 3 x/a\n",
       "12: a duplicate record for x/h"},
      {"the duplicate across first", "f - 1 2 3 x/a\nf - 1 2 3 x/h\n",
       "12: a duplicate record for x/a"},
      {"its own duplicate, then one across, then a bad line", "f - 1 2 3 x/h\nf - 1 2 3 x/a\nq\n",
       "12: a duplicate record for x/h"},
      {"a bad escape first", "f - 1 2 3 x/\\q\nf - 1 2 3 x/a\n", "12: a bad escape in the path"},
      {"a long name first", "f - 1 2 3 x/" + std::string(300, 'n') + "\nf - 1 2 3 x/a\n",
       "12: " + LongNameReason()},
      {"the root again first", "d - 1 2 0 .\nf - 1 2 3 x/a\n",
       "12: a duplicate record for the root"},
      {"an orphan first", "f - 1 2 3 y/z\nf - 1 2 3 x/a\n",
       "12: an entry below y, which has no folder record before it"},
  };
  TempFolder temp;
  for (const auto& test : cases) {
    for (const int threads : {1, 2, 3, 4, 5, 8}) {
      EXPECT_EQ(OpenProblem(temp, before + test.after, {.threads = threads, .split_above = 0}),
                test.problem)
          << test.what << ", " << threads << " threads";
    }
  }
}

// A name that --from would refuse is never saved (a layer may list a name
// longer than a file system here holds, as FUSE can): it is named, and the
// rest of the file applies.
TEST(TimesFileTest, ANameTheReaderWouldRefuseIsNotSaved) {
  TempFolder temp;
  FakeFileSystem orig;
  orig.AddFolder("orig", SampleTimes(1));
  orig.AddFile(P("orig/a"), SampleTimes(2), 5);
  const std::string long_name(300, 'n');
  orig.AddFile(P("orig/" + long_name), SampleTimes(3), 6);
  const std::string name = temp / "t.times";
  std::unique_ptr<DataFile> out;
  ASSERT_TRUE(DataFile::CreateNew(name, out).ok());
  VectorSink problems;
  SaveOutcome outcome;
  std::unique_ptr<Folder> top;
  ASSERT_TRUE(orig.OpenRoot("orig", Tree::kOriginal, top).ok());
  ASSERT_TRUE(SaveTimes(orig, "orig", std::move(top), *out, problems, Exclusions{}, outcome).ok());
  ASSERT_TRUE(out->Close().ok());
  EXPECT_EQ(outcome.records, 2u);
  EXPECT_EQ(outcome.unreadable, 1u);
  EXPECT_THAT(problems.lines, ::testing::ElementsAre("Not saved: " + P("orig/" + long_name) + " (" +
                                                     LongNameReason() + ")"));
  std::unique_ptr<DataFile> file;
  ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
  FakeFileSystem native;
  std::unique_ptr<TimesFileSystem> times;
  const Result opened = TimesFileSystem::Open(std::move(file), native, times);
  EXPECT_TRUE(opened.ok()) << opened.Text();
}

// The records of a small tree, applied to a fake new tree through the walk.
TEST(TimesFileTest, AppliedRecordsGiveTheWalksReport) {
  TempFolder temp;
  FakeFileSystem orig;
  orig.AddFolder("orig", SampleTimes(1));
  orig.AddFile(P("orig/a"), SampleTimes(2), 5);
  orig.AddFolder(P("orig/sub"), SampleTimes(3));
  orig.AddFile(P("orig/sub/b"), SampleTimes(4), 6);
  orig.AddFolder(P("orig/sub/deeper"), SampleTimes(5));
  orig.AddFile(P("orig/sub/deeper/c"), SampleTimes(6), 7);
  orig.AddFile(P("orig/z"), SampleTimes(7), 8);

  const std::string name = temp / "t.times";
  {
    std::unique_ptr<DataFile> out;
    const Result created = DataFile::CreateNew(name, out);
    ASSERT_TRUE(created.ok()) << created.reason;
    VectorSink problems;
    SaveOutcome outcome;
    std::unique_ptr<Folder> top;
    ASSERT_TRUE(orig.OpenRoot("orig", Tree::kOriginal, top).ok());
    ASSERT_EQ(SaveTimes(orig, "orig", std::move(top), *out, problems, Exclusions{}, outcome).code,
              Result::kOk);
    ASSERT_EQ(out->Close().code, Result::kOk);
    EXPECT_EQ(outcome.records, 7u);
    EXPECT_TRUE(problems.lines.empty());
  }
  const auto make_copy = [](FakeFileSystem& fs) {
    fs.AddFolder("new");
    fs.AddFile(P("new/a"));
    fs.AddFolder(P("new/sub"));
    fs.AddFolder(P("new/sub/deeper"));
    fs.AddFile(P("new/sub/deeper/c"));
    fs.AddFile(P("new/z"));
  };
  for (const int jobs : {1, 2, 3, 4, 7}) {
    WalkOptions options;
    options.jobs = jobs;
    options.include_root = true;
    // The walk over the original tree itself...
    FakeFileSystem direct = orig;
    make_copy(direct);
    RunLog no_log("");
    VectorSink expected;
    RepairRun(direct, no_log, expected, {.original = "orig", .copy = "new"}, options);
    // ... and over its records.
    FakeFileSystem native;
    make_copy(native);
    std::unique_ptr<DataFile> file;
    ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
    std::unique_ptr<TimesFileSystem> times;
    // Checked in as many parts as jobs: a folder's entries on both sides of
    // a part's start.
    const Result opened =
        TimesFileSystem::Open(std::move(file), native, times, {.threads = jobs, .split_above = 0});
    ASSERT_TRUE(opened.ok() && times) << opened.reason;
    EXPECT_EQ(times->root(), "orig");
    VectorSink applied;
    RepairRun(*times, no_log, applied, {.original = times->root(), .copy = "new"}, options);
    EXPECT_EQ(applied.lines, expected.lines) << "jobs " << jobs;
    for (const char* path :
         {"new", "new/a", "new/sub", "new/sub/deeper", "new/sub/deeper/c", "new/z"}) {
      EXPECT_EQ(native.Find(P(path))->times, direct.Find(P(path))->times) << path;
    }
  }
}

// A times file holds times, not content: reading a record's fails with the
// reason, while the new tree's files are read through the real layer.
TEST(TimesFileTest, RecordsHoldNoContent) {
  TempFolder temp;
  FakeFileSystem orig;
  orig.AddFolder("orig", SampleTimes(1));
  orig.AddFileWithContent(P("orig/a"), "bytes", SampleTimes(2));
  const std::string name = temp / "t.times";
  {
    std::unique_ptr<DataFile> out;
    ASSERT_TRUE(DataFile::CreateNew(name, out).ok());
    VectorSink problems;
    SaveOutcome outcome;
    std::unique_ptr<Folder> top;
    ASSERT_TRUE(orig.OpenRoot("orig", Tree::kOriginal, top).ok());
    ASSERT_TRUE(
        SaveTimes(orig, "orig", std::move(top), *out, problems, Exclusions{}, outcome).ok());
    ASSERT_TRUE(out->Close().ok());
  }
  FakeFileSystem native;
  native.AddFolder("new");
  native.AddFileWithContent(P("new/a"), "bytes");
  std::unique_ptr<DataFile> file;
  ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
  std::unique_ptr<TimesFileSystem> times;
  ASSERT_TRUE(TimesFileSystem::Open(std::move(file), native, times).ok());
  std::unique_ptr<Folder> records, copy;
  ASSERT_TRUE(times->OpenRoot(times->root(), Tree::kOriginal, records).ok());
  ASSERT_TRUE(times->OpenRoot("new", Tree::kCopy, copy).ok());
  const ReadBack record = ReadContentOf(*times, *records, "a");
  EXPECT_EQ(record.result.reason, TimesFileSystem::kNoContent);
  EXPECT_EQ(record.pieces, 0u);
  const ReadBack copied = ReadContentOf(*times, *copy, "a");
  EXPECT_TRUE(copied.result.ok());
  EXPECT_EQ(copied.content, "bytes");
}

}  // namespace
}  // namespace vendrel::testing
