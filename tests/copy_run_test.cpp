/*
 * Runs CopyRun over an in-memory file system, with a log on disk and a sink that collects the
 * lines shown to the user. A run writes its log header first, then sends the starting line, walks
 * the entries and closes with a finished or stopped line. The tests check how an unwritable log or
 * a stop request cuts that sequence short, and which entries have their times set by then. CopyRun
 * takes the new tree before the original, while the header names the original first.
 */
#include "transfer/copy_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// The index of the first checked choice wins, and the current mode counts only when none is
// checked: {false, true, true, false} gives 1, all false with current 3 gives 3. In the checked
// rows current differs from the expected value, so merely returning it would fail.
TEST(CopyRunTest, TimeModeComesFromTheFirstCheckedChoice) {
  const struct {
    std::array<bool, 4> checked;
    int current;
    int expected;
  } cases[] = {
      {{true, false, false, false}, 2, 0}, {{false, true, false, false}, 0, 1},
      {{false, false, true, false}, 0, 2}, {{false, false, false, true}, 0, 3},
      {{false, true, true, false}, 0, 1},  {{false, false, false, false}, 3, 3},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(TimeModeFromChoices(test.checked, test.current), test.expected);
  }
}

TEST(CopyRunTest, EmptyFieldsStillWriteTheHeaderAndBracketTheRun) {
  TempDir temp;
  FakeFileSystem fs;
  RunLog log(temp / "Vendrel.log");
  VectorSink sink;
  WalkOptions options;
  options.pause = std::chrono::milliseconds(20);
  CopyRun(fs, log, sink, "", "", options);
  EXPECT_THAT(sink.lines, ElementsAre("*** Starting...", "*** Finished"));
  EXPECT_EQ(fs.pauses(), 1);
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  ASSERT_EQ(records.size(), 2u);
  // Each run's header starts with an empty record, which sets it apart from the run above. One run
  // therefore leaves two records, and the two runs in the next test leave four.
  EXPECT_EQ(records[0], "");
  EXPECT_THAT(records[1], EndsWith(" Copying timestamps from  to "));
}

TEST(CopyRunTest, HeaderNamesTheOriginalFirstAndRunsAppendBelowEachOther) {
  TempDir temp;
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/f"), SampleTimes(1));
  fs.AddFile(P("new/f"));
  RunLog log(temp / "Vendrel.log");
  VectorSink sink;
  CopyRun(fs, log, sink, "new", "orig", WalkOptions{});
  CopyRun(fs, log, sink, "new", "orig", WalkOptions{});
  // Four lines a run: starting, the original directory, the entry and finished. The second run
  // gives as many although the first has already set the file's times.
  ASSERT_EQ(sink.lines.size(), 8u);
  EXPECT_EQ(sink.lines[3], "*** Finished");
  EXPECT_EQ(sink.lines[4], "*** Starting...");
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(1));
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(records[1], EndsWith(" Copying timestamps from orig to new"));
}

TEST(CopyRunTest, UnwritableLogEndsTheRunBeforeItStarts) {
  TempDir temp;
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/f"), SampleTimes(1));
  fs.AddFile(P("new/f"), SampleTimes(2));
  // The folder "absent" is never made. Constructing the log must not throw, since that happens
  // outside EXPECT_THROW; the error has to come from CopyRun's first write.
  RunLog log(temp / "absent/Vendrel.log");
  VectorSink sink;
  EXPECT_THROW(CopyRun(fs, log, sink, "new", "orig", WalkOptions{}), RunLogError);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(2));
}

// The record of "missing" cannot be written: the walk ends there, no later
// entry is touched, and the run leaves out "*** Finished".
TEST(CopyRunTest, LogFailureInTheWalkEndsTheRunAtThatRecord) {
  TempDir temp;
  const std::string log_path = temp / "Vendrel.log";
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/a"), SampleTimes(1));
  fs.AddFile(P("new/a"));
  fs.AddFile(P("orig/missing"));
  fs.AddFile(P("orig/z"), SampleTimes(2));
  fs.AddFile(P("new/z"), SampleTimes(3));
  RunLog log(log_path);
  VectorSink sink;
  // The header goes in; then the log's folder is replaced by nothing.
  struct Breaker : LineSink {
    VectorSink& inner;
    std::string victim;
    explicit Breaker(VectorSink& s, std::string v) : inner(s), victim(std::move(v)) {}
    void AddLine(LineKind kind, std::string_view line) override {
      inner.AddLine(kind, line);
      // The starting line arrives after the header is written, so removing the folder here spares
      // the header and makes the next record fail. Removing it sooner would test the unwritable
      // header instead.
      if (kind == LineKind::kStarting) std::filesystem::remove_all(victim);
    }
  } breaker(sink, temp.path().string());
  EXPECT_THROW(CopyRun(fs, log, breaker, "new", "orig", WalkOptions{}), RunLogError);
  // The line reaches the sink before its record is tried, so the entry whose record failed is
  // still shown, and shown last.
  EXPECT_EQ(sink.lines.back(), "Not copied: " + P("orig/missing"));
  EXPECT_EQ(fs.Find(P("new/a"))->times, SampleTimes(1));
  EXPECT_EQ(fs.Find(P("new/z"))->times, SampleTimes(3)) << "no later entry is touched";
}

// A sink that asks the run to stop once it has seen `after` lines, as the
// window's Stop button would from another thread.
class StoppingSink final : public LineSink {
 public:
  StoppingSink(StopSignal& stop, size_t after) : stop_(stop), after_(after) {}
  void AddLine(LineKind, std::string_view line) override {
    lines.emplace_back(line);
    // The line is stored before the request, and equality makes the request happen once, at
    // exactly that count.
    if (lines.size() == after_) stop_.Request();
  }
  std::vector<std::string> lines;

 private:
  StopSignal& stop_;
  size_t after_;
};

TEST(CopyRunTest, StopEndsTheRunAfterTheEntryInHand) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  for (const char* name : {"a", "b", "c"}) {
    fs.AddFile(P(std::string("orig/") + name), SampleTimes(1));
    fs.AddFile(P(std::string("new/") + name));
  }
  RunLog log("");
  StopSignal stop;
  StoppingSink sink(stop, 3);  // stop asked for with the first entry's line
  WalkOptions options;
  options.stop = &stop;
  EXPECT_EQ(CopyRun(fs, log, sink, "new", "orig", options), RunEnd::kStopped);
  EXPECT_THAT(sink.lines, ElementsAre("*** Starting...", "*** Original directory: " + P("orig/"),
                                      "Modified: " + P("new/a"), "*** Stopped"));
  // One call, for "a": the stop is noticed before "b", and the entry already in hand is completed.
  EXPECT_EQ(fs.set_calls().size(), 1u);
}

}  // namespace
}  // namespace vendrel::testing
