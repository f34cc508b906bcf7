#include "transfer/run/repair_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

TEST(RepairRunTest, EmptyFieldsStillWriteTheHeaderAndBracketTheRun) {
  TempFolder temp;
  FakeFileSystem fs;
  RunLog log(temp / "Vendrel.log");
  VectorSink sink;
  WalkOptions options;
  options.pause = std::chrono::milliseconds(20);
  RepairRun(fs, log, sink, {.original = "", .copy = ""}, options);
  EXPECT_THAT(sink.lines, ElementsAre("*** Starting...", "*** Finished"));
  EXPECT_EQ(fs.pauses(), 1);
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "");
  EXPECT_THAT(records[1], EndsWith(" Copying timestamps from  to "));
}

TEST(RepairRunTest, HeaderNamesTheOriginalFirstAndRunsAppendBelowEachOther) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/f"), SampleTimes(1));
  fs.AddFile(P("new/f"));
  RunLog log(temp / "Vendrel.log");
  VectorSink sink;
  RepairRun(fs, log, sink, {.original = "orig", .copy = "new"}, WalkOptions{});
  RepairRun(fs, log, sink, {.original = "orig", .copy = "new"}, WalkOptions{});
  ASSERT_EQ(sink.lines.size(), 8u);
  EXPECT_EQ(sink.lines[3], "*** Finished");
  EXPECT_EQ(sink.lines[4], "*** Starting...");
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(1));
  const auto records = SplitCrLf(ReadFile(log.file_name()));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(records[1], EndsWith(" Copying timestamps from orig to new"));
}

TEST(RepairRunTest, UnwritableLogEndsTheRunBeforeItStarts) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/f"), SampleTimes(1));
  fs.AddFile(P("new/f"), SampleTimes(2));
  RunLog log(temp / "absent/Vendrel.log");
  VectorSink sink;
  EXPECT_THROW(RepairRun(fs, log, sink, {.original = "orig", .copy = "new"}, WalkOptions{}),
               RunLogError);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(2));
}

TEST(RepairRunTest, LogFailureInTheWalkLeavesOutFinished) {
#ifdef _WIN32
  GTEST_SKIP() << "no file-size limit to make the open log fail part-way on Windows";
#else
  TempFolder temp;
  const std::string log_path = temp / "Vendrel.log";
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/missing"));
  RunLog log(log_path);
  VectorSink sink;
  // The header goes in; then the file may grow no further.
  std::optional<FileSizeLimit> limit;
  struct Breaker : LineSink {
    VectorSink& inner;
    std::function<void()> on_start;
    Breaker(VectorSink& s, std::function<void()> f) : inner(s), on_start(std::move(f)) {}
    void AddLine(LineKind kind, std::string_view line) override {
      inner.AddLine(kind, line);
      if (kind == LineKind::kStarting) on_start();
    }
  } breaker(sink, [&] { limit.emplace(std::filesystem::file_size(log_path)); });
  EXPECT_THROW(RepairRun(fs, log, breaker, {.original = "orig", .copy = "new"}, WalkOptions{}),
               RunLogError);
  limit.reset();
  EXPECT_EQ(sink.lines.back(), "Not copied: " + P("orig/missing"));
#endif
}

// A sink that asks the run to stop once it has seen `after` lines, as the
// window's Stop button would from another thread.
class StoppingSink final : public LineSink {
 public:
  StoppingSink(StopSignal& stop, size_t after) : stop_(stop), after_(after) {}
  void AddLine(LineKind, std::string_view line) override {
    lines.emplace_back(line);
    if (lines.size() == after_) stop_.Request();
  }
  std::vector<std::string> lines;

 private:
  StopSignal& stop_;
  size_t after_;
};

TEST(RepairRunTest, StopEndsTheRunAfterTheEntryInHand) {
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
  EXPECT_EQ(RepairRun(fs, log, sink, {.original = "orig", .copy = "new"}, options),
            RunEnd::kStopped);
  EXPECT_THAT(sink.lines, ElementsAre("*** Starting...", "*** Original directory: " + P("orig/"),
                                      "Modified: " + P("new/a"), "*** Stopped"));
  EXPECT_EQ(fs.set_calls().size(), 1u);
}

}  // namespace
}  // namespace vendrel::testing
