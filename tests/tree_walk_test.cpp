// The walk driven through the in-memory file layer: order, lines, modes,
// run-log records and the mended faults (links, loops, names, failures).
#include "transfer/tree_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr char S = kSeparator;

class TreeWalkTest : public ::testing::Test {
 protected:
  // Runs the walk on new folder "new" and original folder "orig".
  void Walk(TransferMode mode = TransferMode::kDefault, std::string new_root = "new",
            std::string original_root = "orig") {
    WalkOptions options;
    options.mode = mode;
    TreeWalk(fs, log, sink, options).DirProcess(P(new_root), P(original_root));
  }
  // Log records without their timestamps.
  std::vector<std::string> LogRecords() {
    std::vector<std::string> records;
    for (const std::string& line : SplitCrLf(ReadFile(log.file_name()))) {
      records.push_back(line.size() > 19 ? line.substr(19) : line);  // after "dd.mm.yyyy hh:nn:ss"
    }
    return records;
  }

  FakeFileSystem fs;
  TempDir temp;
  RunLog log{temp / "Vendrel.log"};
  VectorSink sink;
};

TEST_F(TreeWalkTest, IdenticalTreesAreWalkedDepthFirstPreOrderInListingOrder) {
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    fs.AddFolder(r, SampleTimes(90));
    fs.AddFile(P(r + "/b.txt"), SampleTimes(1));
    fs.AddFolder(P(r + "/sub"), SampleTimes(2));
    fs.AddFile(P(r + "/sub/inner"), SampleTimes(3));
    fs.AddFile(P(r + "/a.txt"), SampleTimes(4));
  }
  fs.Find("new")->times = SampleTimes(99);
  for (const char* p : {"new/b.txt", "new/sub", "new/sub/inner", "new/a.txt"}) {
    fs.Find(P(p))->times = SampleTimes(50);
  }

  Walk();

  const std::string o = std::string("orig") + S, n = std::string("new") + S;
  EXPECT_THAT(sink.lines, ElementsAre("*** Original directory: " + o, "Modified: " + n + "b.txt",
                                      "Modified: " + n + "sub",
                                      "*** Original directory: " + o + "sub" + S,
                                      "Modified: " + n + "sub" + S + "inner",
                                      "Modified: " + n + "a.txt"));
  EXPECT_EQ(fs.Find(P("new/b.txt"))->times, SampleTimes(1));
  EXPECT_EQ(fs.Find(P("new/sub"))->times, SampleTimes(2));
  EXPECT_EQ(fs.Find(P("new/sub/inner"))->times, SampleTimes(3));
  EXPECT_EQ(fs.Find(P("new/a.txt"))->times, SampleTimes(4));
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(99)) << "the roots keep their times";
  // The folder's times are set before anything below it.
  EXPECT_THAT(fs.set_calls(), ElementsAre(P("new/b.txt"), P("new/sub"), P("new/sub/inner"),
                                          P("new/a.txt")));
}

TEST_F(TreeWalkTest, EachModeGivesTheCounterpartTheChosenTimes) {
  const FileTimes original = SampleTimes(1);
  const FileTime c = *original.creation, a = original.access, w = original.write;
  const struct {
    TransferMode mode;
    FileTimes expected;
  } cases[] = {
      {TransferMode::kDefault, {c, a, w}},
      {TransferMode::kCreation, {c, c, c}},
      {TransferMode::kAccess, {a, a, a}},
      {TransferMode::kModification, {w, w, w}},
  };
  for (const auto& test : cases) {
    FakeFileSystem local;
    local.AddFolder("orig");
    local.AddFolder("new");
    local.AddFile(P("orig/f"), original);
    local.AddFile(P("new/f"), SampleTimes(7));
    WalkOptions options;
    options.mode = test.mode;
    TreeWalk(local, log, sink, options).DirProcess("new", "orig");
    EXPECT_EQ(local.Find(P("new/f"))->times, test.expected) << static_cast<int>(test.mode);
    EXPECT_EQ(TimesForMode(test.mode, original), test.expected) << static_cast<int>(test.mode);
  }
}

TEST_F(TreeWalkTest, MissingFolderIsReportedWithEverythingBelowIt) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/gone"));
  fs.AddFile(P("orig/gone/x"));
  fs.AddFolder(P("orig/gone/deeper"));
  fs.AddFile(P("orig/gone/deeper/y"));
  fs.AddFile(P("new/only-new"), SampleTimes(5));

  Walk();

  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines,
              ElementsAre("*** Original directory: " + o, "Not copied: " + o + "gone",
                          "*** Original directory: " + o + "gone" + S,
                          "Not copied: " + o + "gone" + S + "x",
                          "Not copied: " + o + "gone" + S + "deeper",
                          "*** Original directory: " + o + "gone" + S + "deeper" + S,
                          "Not copied: " + o + "gone" + S + "deeper" + S + "y"));
  EXPECT_THAT(LogRecords(),
              ElementsAre(" Not copied: \"" + o + "gone\"", " Not copied: \"" + o + "gone" + S + "x\"",
                          " Not copied: \"" + o + "gone" + S + "deeper\"",
                          " Not copied: \"" + o + "gone" + S + "deeper" + S + "y\""));
  EXPECT_EQ(fs.Find(P("new/only-new"))->times, SampleTimes(5)) << "entries only in the new tree";
  EXPECT_THAT(ReadFile(log.file_name()),
              ::testing::ContainsRegex(std::string("^") + kLogStamp + " Not "));
}

TEST_F(TreeWalkTest, CounterpartOfTheOtherKindGetsTheTimesAndNothingBelowIsFound) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/d"), SampleTimes(1));
  fs.AddFile(P("orig/d/inside"));
  fs.AddFile(P("orig/f"), SampleTimes(2));
  fs.AddFile(P("new/d"));
  fs.AddFolder(P("new/f"));

  Walk();

  EXPECT_EQ(fs.Find(P("new/d"))->times, SampleTimes(1));
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(2));
  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines, ElementsAre("*** Original directory: " + o, "Modified: " + P("new/d"),
                                      "*** Original directory: " + o + "d" + S,
                                      "Not copied: " + o + "d" + S + "inside",
                                      "Modified: " + P("new/f")));
}

TEST_F(TreeWalkTest, RootWithAndWithoutTrailingSeparatorGiveTheSameReport) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/missing"));
  Walk(TransferMode::kDefault, "new", "orig");
  const auto first_lines = sink.lines;
  const auto first_records = LogRecords();
  sink.lines.clear();
  std::filesystem::resize_file(log.file_name(), 0);  // the log stays open for the fixture
  Walk(TransferMode::kDefault, std::string("new") + S, std::string("orig") + S);
  EXPECT_EQ(sink.lines, first_lines);
  EXPECT_EQ(LogRecords(), first_records);
}

TEST_F(TreeWalkTest, EmptyFolderTextOnlyPauses) {
  fs.AddFolder("orig");
  fs.AddFile(P("orig/f"));
  for (const auto& [new_root, original_root] :
       {std::pair{"", "orig"}, std::pair{"orig", ""}, std::pair{"", ""}}) {
    FakeFileSystem local;
    WalkOptions options;
    options.pause = std::chrono::milliseconds(20);
    TreeWalk(local, log, sink, options).DirProcess(new_root, original_root);
    EXPECT_EQ(local.pauses(), 1);
    EXPECT_EQ(local.last_pause(), std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(TreeWalkTest, PausesOnceAtEveryVisit) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/a"));
  fs.AddFolder(P("orig/a/b"));
  fs.AddFolder(P("orig/c"));  // missing in the new tree: still visited
  WalkOptions options;
  options.pause = std::chrono::milliseconds(20);
  TreeWalk(fs, log, sink, options).DirProcess("new", "orig");
  EXPECT_EQ(fs.pauses(), 4);
}

TEST_F(TreeWalkTest, UnreadableOriginalFolderYieldsOnlyItsHeaderLine) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/locked")).open_failure = "Permission denied";
  fs.AddFile(P("orig/locked/x"));
  fs.AddFolder(P("new/locked"));
  fs.AddFile(P("orig/after"), SampleTimes(3));
  fs.AddFile(P("new/after"));
  Walk();
  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines, ElementsAre("*** Original directory: " + o, "Modified: " + P("new/locked"),
                                      "*** Original directory: " + o + "locked" + S,
                                      "Modified: " + P("new/after")));
  // The same line text, but a kind of its own: nothing below got its times.
  EXPECT_EQ(sink.kinds[2], LineKind::kUnlistedDirectory);
  EXPECT_TRUE(IsProblem(sink.kinds[2]));
  EXPECT_EQ(sink.kinds[0], LineKind::kOriginalDirectory);
}

TEST_F(TreeWalkTest, CounterpartThatCannotBeSetIsNotModifiedWithTheReason) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/ro"), SampleTimes(1));
  fs.AddFile(P("new/ro"), SampleTimes(2)).set_failure = "Operation not permitted";
  fs.AddFile(P("orig/ok"), SampleTimes(3));
  fs.AddFile(P("new/ok"));
  Walk();
  EXPECT_THAT(sink.lines, ElementsAre(::testing::_,
                                      "Not modified: " + P("new/ro") + " (Operation not permitted)",
                                      "Modified: " + P("new/ok")));
  EXPECT_THAT(LogRecords(),
              ElementsAre(" Not modified: \"" + P("new/ro") + "\" (Operation not permitted)"));
  EXPECT_EQ(fs.Find(P("new/ro"))->times, SampleTimes(2));
}

TEST_F(TreeWalkTest, CreationModeWithoutCreationTimeIsNotModifiedButMissingStaysNotCopied) {
  FileTimes no_creation = SampleTimes(1);
  no_creation.creation.reset();
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/here"), no_creation);
  fs.AddFile(P("new/here"), SampleTimes(2));
  fs.AddFile(P("orig/gone"), no_creation);
  Walk(TransferMode::kCreation);
  EXPECT_THAT(sink.lines, ElementsAre(::testing::_,
                                      "Not modified: " + P("new/here") +
                                          " (the original's creation time is unknown)",
                                      "Not copied: " + P("orig/gone")));
  EXPECT_EQ(fs.Find(P("new/here"))->times, SampleTimes(2));
}

TEST_F(TreeWalkTest, UnreachableNewFolderReportsItsEntriesAsNotModified) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/d"));
  fs.AddFile(P("orig/d/x"));
  fs.AddFolder(P("new/d")).open_failure = "Permission denied";
  fs.AddFile(P("new/d/x"), SampleTimes(4));
  Walk();
  EXPECT_THAT(sink.lines, ElementsAre(::testing::_, "Modified: " + P("new/d"), ::testing::_,
                                      "Not modified: " + P("new/d/x") + " (Permission denied)"));
  EXPECT_EQ(fs.Find(P("new/d/x"))->times, SampleTimes(4));
}

TEST_F(TreeWalkTest, LinksGiveTheirOwnTimesAndTheNewTreeIsNeverEnteredThroughOne) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder("elsewhere");
  fs.AddFile(P("elsewhere/victim"), SampleTimes(9));
  // original: a real folder and a link to it
  fs.AddFolder(P("orig/real"), SampleTimes(1));
  fs.AddFile(P("orig/real/f"), SampleTimes(2));
  fs.AddLink(P("orig/alias"), P("orig/real"), SampleTimes(3));
  // new: the same folder, but "alias" is a link that leads out of the tree
  fs.AddFolder(P("new/real"));
  fs.AddFile(P("new/real/f"));
  fs.AddLink(P("new/alias"), "elsewhere", SampleTimes(8));

  Walk();

  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines,
              ElementsAre("*** Original directory: " + o, "Modified: " + P("new/real"),
                          "*** Original directory: " + o + "real" + S,
                          "Modified: " + P("new/real/f"), "Modified: " + P("new/alias"),
                          "*** Original directory: " + o + "alias" + S,
                          "Not copied: " + o + "alias" + S + "f"));
  EXPECT_EQ(fs.Find(P("new/alias"))->times, SampleTimes(3)) << "the link's own times";
  EXPECT_EQ(fs.Find(P("elsewhere/victim"))->times, SampleTimes(9));
  EXPECT_EQ(fs.Find("elsewhere")->times, FileTimes{});
}

TEST_F(TreeWalkTest, FolderAlreadyOnTheBranchIsNotVisitedAgain) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/a"));
  fs.AddLink(P("orig/a/up"), "orig");
  fs.AddLink(P("orig/a/self"), P("orig/a"));
  fs.AddFolder(P("new/a"));
  fs.AddLink(P("new/a/up"), "new");
  Walk();
  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines, ElementsAre("*** Original directory: " + o, "Modified: " + P("new/a"),
                                      "*** Original directory: " + o + "a" + S,
                                      "Modified: " + P("new/a/up"),
                                      "Not copied: " + P("orig/a/self")));
}

TEST_F(TreeWalkTest, SameFolderOnAnotherBranchIsVisitedOnEach) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/shared"));
  fs.AddFile(P("orig/shared/f"));
  fs.AddLink(P("orig/again"), P("orig/shared"));
  Walk();
  EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(),
                       "Not copied: " + P("orig/shared/f")),
            1);
  EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), "Not copied: " + P("orig/again/f")),
            1);
}

TEST_F(TreeWalkTest, ControlCharactersInNamesAreEscapedInLinesAndRecords) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/evil\nModified: forged\x1b[31m"));
  Walk();
  const std::string shown = P("orig/evil\\nModified: forged\\x1b[31m");
  EXPECT_THAT(sink.lines, ElementsAre(::testing::_, "Not copied: " + shown));
  EXPECT_THAT(LogRecords(), ElementsAre(" Not copied: \"" + shown + "\""));
}

TEST_F(TreeWalkTest, EntryWhoseTimesCannotBeReadIsNotModified) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/f")).stat_failure = "Permission denied";
  fs.AddFile(P("new/f"), SampleTimes(6));
  Walk();
  EXPECT_THAT(sink.lines,
              ElementsAre(::testing::_, "Not modified: " + P("new/f") + " (Permission denied)"));
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(6));
}

TEST_F(TreeWalkTest, LogFailureEndsTheWalkAtThatRecord) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/a"), SampleTimes(1));
  fs.AddFile(P("new/a"));
  fs.AddFile(P("orig/missing"));
  fs.AddFile(P("orig/z"), SampleTimes(2));
  fs.AddFile(P("new/z"), SampleTimes(3));
  RunLog broken(temp / P("no-such-folder/Vendrel.log"));
  TreeWalk walk(fs, broken, sink, WalkOptions{});
  EXPECT_THROW(walk.DirProcess("new", "orig"), RunLogError);
  EXPECT_EQ(sink.lines.back(), "Not copied: " + P("orig/missing"));
  EXPECT_EQ(fs.Find(P("new/z"))->times, SampleTimes(3)) << "no later entry is touched";
}

}  // namespace
}  // namespace vendrel::testing

namespace vendrel::testing {
namespace {

TEST(TreeWalkOptionsTest, IncludeRootReportsTheRootBeforeItsVisit) {
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFolder("new", SampleTimes(2));
  RunLog log("");
  VectorSink sink;
  WalkOptions options;
  options.include_root = true;
  TreeWalk(fs, log, sink, options).DirProcess("new", "orig");
  EXPECT_THAT(sink.lines, ::testing::ElementsAre("Modified: new",
                                                 std::string("*** Original directory: orig") + kSeparator));
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(1));
}

TEST(TreeWalkOptionsTest, CheckComparesCreationWhereItCanBeSetAndChangesNothing) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  FileTimes other_creation = SampleTimes(1);
  other_creation.creation = FileTime{5, 0};
  fs.AddFile(P("orig/f"), SampleTimes(1));
  fs.AddFile(P("new/f"), other_creation);
  fs.AddFile(P("orig/g"), SampleTimes(2));
  fs.AddFile(P("new/g"), SampleTimes(2));
  RunLog log("");
  VectorSink sink;
  WalkOptions options;
  options.action = WalkAction::kCheck;
  TreeWalk(fs, log, sink, options).DirProcess("new", "orig");
  EXPECT_THAT(sink.lines,
              ::testing::ElementsAre(::testing::_,
                                     "Differs: " + P("new/f") +
                                         " (creation 1970-01-01 00:00:05.000000000 UTC, original "
                                         "2001-09-09 02:03:20.123456790 UTC)",
                                     "Same: " + P("new/g")));
  EXPECT_TRUE(fs.set_calls().empty());
}

TEST(TreeWalkOptionsTest, SameSizeNeedsMatchingKinds) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/d"));
  fs.AddFile(P("new/d"));
  fs.AddFile(P("orig/f"), {}, 3);
  fs.AddLink(P("new/f"), "nowhere");
  RunLog log("");
  VectorSink sink;
  WalkOptions options;
  options.same_size = true;
  TreeWalk(fs, log, sink, options).DirProcess("new", "orig");
  EXPECT_THAT(sink.lines, ::testing::ElementsAre(
                              ::testing::_,
                              "Not modified: " + P("new/d") + " (the original is a folder, this is a file)",
                              ::testing::_, "Not modified: " + P("new/f") +
                                                " (the original is a file, this is a link)"));
  EXPECT_TRUE(fs.set_calls().empty());
}

}  // namespace
}  // namespace vendrel::testing
