// The walk driven through the in-memory file layer: order, lines, modes,
// run-log records and the mended faults (links, loops, names, failures).
#include "transfer/walk/walk_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "transfer/walk/time_compare.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each header line in the expectations ends with this character, so the texts are built with it
// instead of a fixed slash and hold on a platform with another separator.
constexpr char S = kSeparator;

// Shared ground for the tests below. The file layer, the log and the sink live as long as one
// test, so a second walk in the same test adds to what the first left behind; a test that compares
// two walks has to clear them in between.
class TreeWalkTest : public ::testing::Test {
 protected:
  // Runs the walk on new folder "new" and original folder "orig".
  void Walk(TransferMode mode = TransferMode::kDefault, std::string copy_root = "new",
            std::string original_root = "orig") {
    // Options and walk are built anew for each call, so no state inside the walk carries over to
    // the next one. Tests that need a pause, another action or exclusions build their own options.
    WalkOptions options;
    options.mode = mode;
    TreeWalk(fs, log, sink, options)
        .DirProcess({.original = P(original_root), .copy = P(copy_root)});
  }
  // Log records without their timestamps.
  std::vector<std::string> LogRecords() {
    std::vector<std::string> records;
    // Reads the file back from disk instead of asking the log object, so a record counts only once
    // it has really been written.
    for (const std::string& line : SplitCrLf(ReadFile(log.file_name()))) {
      // The stamp is 10 characters of date, a space and 8 of time, 19 in all, so what is left
      // starts with the space before the text, as in " Not copied: ...". A line of 19 characters
      // or fewer is kept whole and then shows up in a failed comparison.
      records.push_back(line.size() > 19 ? line.substr(19) : line);  // after "dd.mm.yyyy hh:nn:ss"
    }
    return records;
  }

  FakeFileSystem fs;
  // Must stay declared before the log, whose path is made from it. Members are destroyed in
  // reverse order, so the log goes before its folder does.
  TempFolder temp;
  RunLog log{temp / "Vendrel.log"};
  VectorSink sink;
};

// The fake lists each folder's entries in the order they were added; the
// walk reports them in name order.
TEST_F(TreeWalkTest, IdenticalTreesAreWalkedDepthFirstPreOrderInNameOrder) {
  // Both trees get the same entries in the order b.txt, sub, sub/inner, a.txt. That is not name
  // order, so a walk that simply followed the listing would fail the check of the lines.
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    fs.AddFolder(r, SampleTimes(90));
    fs.AddFile(P(r + "/b.txt"), SampleTimes(1));
    fs.AddFolder(P(r + "/sub"), SampleTimes(2));
    fs.AddFile(P(r + "/sub/inner"), SampleTimes(3));
    fs.AddFile(P(r + "/a.txt"), SampleTimes(4));
  }
  // The original root holds 90, so a walk that also set the root would turn this 99 into 90.
  fs.Find("new")->times = SampleTimes(99);
  // Moves each counterpart away from its original's times. The trees were built alike, and without
  // this step the checks after the walk would pass even if nothing had been set.
  for (const char* p : {"new/b.txt", "new/sub", "new/sub/inner", "new/a.txt"}) {
    fs.Find(P(p))->times = SampleTimes(50);
  }

  Walk();

  const std::string o = std::string("orig") + S, n = std::string("new") + S;
  // A folder has two lines in two roles: "Modified" as an entry of its parent, then the header
  // when its own entries are walked. "sub" sorts after "b.txt", so its contents come last here.
  EXPECT_THAT(sink.lines, ElementsAre("*** Original directory: " + o, "Modified: " + n + "a.txt",
                                      "Modified: " + n + "b.txt", "Modified: " + n + "sub",
                                      "*** Original directory: " + o + "sub" + S,
                                      "Modified: " + n + "sub" + S + "inner"));
  EXPECT_EQ(fs.Find(P("new/b.txt"))->times, SampleTimes(1));
  EXPECT_EQ(fs.Find(P("new/sub"))->times, SampleTimes(2));
  EXPECT_EQ(fs.Find(P("new/sub/inner"))->times, SampleTimes(3));
  EXPECT_EQ(fs.Find(P("new/a.txt"))->times, SampleTimes(4));
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(99)) << "the roots keep their times";
  // The folder's times are set before anything below it.
  EXPECT_THAT(fs.set_calls(),
              ElementsAre(P("new/a.txt"), P("new/b.txt"), P("new/sub"), P("new/sub/inner")));
}

TEST_F(TreeWalkTest, EachModeGivesTheCounterpartTheChosenTimes) {
  // One original serves all the modes. Its creation time is an optional value and is read without
  // a check in the next line, so the sample has to have one.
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
  // Each mode is checked twice, through a whole walk and through TimesForMode alone. If just the
  // first check fails, the mapping is right and the walk uses it wrongly.
  for (const auto& test : cases) {
    // A new file system per mode makes the counterpart start at SampleTimes(7) again, so times set
    // under an earlier mode can't pass for this one's result.
    FakeFileSystem local;
    local.AddFolder("orig");
    local.AddFolder("new");
    local.AddFile(P("orig/f"), original);
    local.AddFile(P("new/f"), SampleTimes(7));
    WalkOptions options;
    options.mode = test.mode;
    TreeWalk(local, log, sink, options).DirProcess({.original = "orig", .copy = "new"});
    EXPECT_EQ(local.Find(P("new/f"))->times, test.expected) << static_cast<int>(test.mode);
    EXPECT_EQ(TimesForMode(test.mode, original), test.expected) << static_cast<int>(test.mode);
  }
}

// A missing counterpart doesn't stop the descent: the original is still walked, and each entry
// below is reported on its own. "deeper" sorts before "x", so its whole subtree comes between the
// line of "gone" and that of "x".
TEST_F(TreeWalkTest, MissingFolderIsReportedWithEverythingBelowIt) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/gone"));
  fs.AddFile(P("orig/gone/x"));
  fs.AddFolder(P("orig/gone/deeper"));
  fs.AddFile(P("orig/gone/deeper/y"));
  // The walk follows the original's entries, so a file that exists just in the new tree should get
  // no line, no record and no new times.
  fs.AddFile(P("new/only-new"), SampleTimes(5));

  Walk();

  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines, ElementsAre("*** Original directory: " + o, "Not copied: " + o + "gone",
                                      "*** Original directory: " + o + "gone" + S,
                                      "Not copied: " + o + "gone" + S + "deeper",
                                      "*** Original directory: " + o + "gone" + S + "deeper" + S,
                                      "Not copied: " + o + "gone" + S + "deeper" + S + "y",
                                      "Not copied: " + o + "gone" + S + "x"));
  // Headers go to the sink but not to the log, so seven lines leave four records. A record also
  // puts the path in quotes, which the line doesn't.
  EXPECT_THAT(LogRecords(), ElementsAre(" Not copied: \"" + o + "gone\"",
                                        " Not copied: \"" + o + "gone" + S + "deeper\"",
                                        " Not copied: \"" + o + "gone" + S + "deeper" + S + "y\"",
                                        " Not copied: \"" + o + "gone" + S + "x\""));
  EXPECT_EQ(fs.Find(P("new/only-new"))->times, SampleTimes(5)) << "entries only in the new tree";
  // LogRecords cuts the stamps off unread, so the stamp's form is checked here, on the raw text.
  // The anchor ties the match to the start of the file, that is to the first record.
  EXPECT_THAT(ReadFile(log.file_name()),
              ::testing::ContainsRegex(std::string("^") + kLogStamp + " Not "));
}

// By default the kinds of the two entries are not compared: a file standing in for a folder still
// gets the folder's times. It has no entries of its own, so what the original folder holds comes
// out as "Not copied".
TEST_F(TreeWalkTest, CounterpartOfTheOtherKindGetsTheTimesAndNothingBelowIsFound) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/d"), SampleTimes(1));
  fs.AddFile(P("orig/d/inside"));
  fs.AddFile(P("orig/f"), SampleTimes(2));
  // This file and the folder below it are added without times, so the sample times found after the
  // walk can only have come from the originals.
  fs.AddFile(P("new/d"));
  fs.AddFolder(P("new/f"));

  Walk();

  EXPECT_EQ(fs.Find(P("new/d"))->times, SampleTimes(1));
  EXPECT_EQ(fs.Find(P("new/f"))->times, SampleTimes(2));
  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines,
              ElementsAre("*** Original directory: " + o, "Modified: " + P("new/d"),
                          "*** Original directory: " + o + "d" + S,
                          "Not copied: " + o + "d" + S + "inside", "Modified: " + P("new/f")));
}

TEST_F(TreeWalkTest, RootWithAndWithoutTrailingSeparatorGiveTheSameReport) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/missing"));
  Walk(TransferMode::kDefault, "new", "orig");
  // Copied, not referenced, because the sink is emptied before the second walk.
  const auto first_lines = sink.lines;
  const auto first_records = LogRecords();
  sink.lines.clear();
  // Without this, LogRecords would return the records of both walks, two where the first walk gave
  // one, and the comparison would fail for the wrong reason.
  std::filesystem::resize_file(log.file_name(), 0);  // the log stays open for the fixture
  Walk(TransferMode::kDefault, std::string("new") + S, std::string("orig") + S);
  EXPECT_EQ(sink.lines, first_lines);
  EXPECT_EQ(LogRecords(), first_records);
}

TEST_F(TreeWalkTest, EmptyFolderTextOnlyPauses) {
  fs.AddFolder("orig");
  fs.AddFile(P("orig/f"));
  for (const auto& [copy_root, original_root] :
       {std::pair{"", "orig"}, std::pair{"orig", ""}, std::pair{"", ""}}) {
    // Each pair gets its own file layer so that the pause counter starts at zero; a count of 1
    // then belongs to this one call.
    FakeFileSystem local;
    WalkOptions options;
    options.pause = std::chrono::milliseconds(20);
    TreeWalk(local, log, sink, options).DirProcess({.original = original_root, .copy = copy_root});
    EXPECT_EQ(local.pauses(), 1);
    EXPECT_EQ(local.last_pause(), std::chrono::milliseconds(20));
  }
  // Checked after the loop because the sink is shared: no line may have come from any of the three
  // pairs.
  EXPECT_TRUE(sink.lines.empty());
}

// The pause belongs to visiting a folder, not to finding its counterpart. The four visits are
// those of "orig", "orig/a", "orig/a/b" and "orig/c", and none of the three folders below the root
// exists in the new tree.
TEST_F(TreeWalkTest, PausesOnceAtEveryVisit) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/a"));
  fs.AddFolder(P("orig/a/b"));
  fs.AddFolder(P("orig/c"));  // missing in the new tree: still visited
  WalkOptions options;
  options.pause = std::chrono::milliseconds(20);
  TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});
  EXPECT_EQ(fs.pauses(), 4);
}

// The counterpart gets its times before the original folder is opened, so "locked" is still
// reported as modified. The failure costs just its contents: "x" has no line, and the walk goes on
// to "next".
TEST_F(TreeWalkTest, UnreadableOriginalFolderYieldsOnlyItsHeaderLine) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  // AddFolder returns a reference to the new entry, so the failure can be planted in the same
  // statement; the other tests do the same for files.
  fs.AddFolder(P("orig/locked")).open_failure = "Permission denied";
  fs.AddFile(P("orig/locked/x"));
  fs.AddFolder(P("new/locked"));
  fs.AddFile(P("orig/next"), SampleTimes(3));
  fs.AddFile(P("new/next"));
  Walk();
  const std::string o = std::string("orig") + S;
  EXPECT_THAT(
      sink.lines,
      ElementsAre("*** Original directory: " + o, "Modified: " + P("new/locked"),
                  "*** Original directory: " + o + "locked" + S, "Modified: " + P("new/next")));
  // The same line text, but a kind of its own: nothing below got its times.
  EXPECT_EQ(sink.kinds[2], LineKind::kUnlistedFolder);
  // The sink keeps one kind per line at the same index. Index 2 is the header of "locked", whose
  // text looks like any other header, so the kind is what tells a caller that something went wrong
  // there.
  EXPECT_TRUE(IsProblem(sink.kinds[2]));
  EXPECT_EQ(sink.kinds[0], LineKind::kOriginalFolder);
}

// A failed set ends neither the walk nor the report. "ok" sorts before "ro" and is set as usual;
// the failure's text appears in brackets in both the line and the record.
TEST_F(TreeWalkTest, CounterpartThatCannotBeSetIsNotModifiedWithTheReason) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/ro"), SampleTimes(1));
  fs.AddFile(P("new/ro"), SampleTimes(2)).set_failure = "Operation not permitted";
  fs.AddFile(P("orig/ok"), SampleTimes(3));
  fs.AddFile(P("new/ok"));
  Walk();
  EXPECT_THAT(sink.lines,
              ElementsAre(::testing::_, "Modified: " + P("new/ok"),
                          "Not modified: " + P("new/ro") + " (Operation not permitted)"));
  // The entry that was set leaves no record; the log holds just the one that failed.
  EXPECT_THAT(LogRecords(),
              ElementsAre(" Not modified: \"" + P("new/ro") + "\" (Operation not permitted)"));
  EXPECT_EQ(fs.Find(P("new/ro"))->times, SampleTimes(2));
}

// Creation mode puts the original's creation time into all three fields, so without one there is
// nothing to set. A missing counterpart comes first, though: "gone" has the same gap in its times
// and is still reported as not copied.
TEST_F(TreeWalkTest, CreationModeWithoutCreationTimeIsNotModifiedButMissingStaysNotCopied) {
  FileTimes no_creation = SampleTimes(1);
  no_creation.creation.reset();
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/here"), no_creation);
  fs.AddFile(P("new/here"), SampleTimes(2));
  fs.AddFile(P("orig/gone"), no_creation);
  Walk(TransferMode::kCreation);
  EXPECT_THAT(sink.lines, ElementsAre(::testing::_, "Not copied: " + P("orig/gone"),
                                      "Not modified: " + P("new/here") +
                                          " (the original's creation time is unknown)"));
  EXPECT_EQ(fs.Find(P("new/here"))->times, SampleTimes(2));
}

// When the copy's folder can't be opened, nobody can tell whether "x" is in it, so the entry is
// not called "Not copied". It is reported as not modified, with the folder's own failure as the
// reason. The folder's times are still set, as that needs no opening.
TEST_F(TreeWalkTest, UnreachableCopyFolderReportsItsEntriesAsNotModified) {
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

// Every entry here has its own sample number, so the number found after the walk tells where the
// times came from: the link "alias" holds 3, the folder it leads to holds 1.
TEST_F(TreeWalkTest, LinksGiveTheirOwnTimesAndTheCopyIsNeverEnteredThroughOne) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder("elsewhere");
  fs.AddFile(P("elsewhere/victim"), SampleTimes(9));
  // original: a real folder, a link to it, and a folder whose copy is a link
  fs.AddFolder(P("orig/real"), SampleTimes(1));
  fs.AddFile(P("orig/real/f"), SampleTimes(2));
  fs.AddLink(P("orig/alias"), P("orig/real"), SampleTimes(3));
  fs.AddFolder(P("orig/dir"), SampleTimes(4));
  fs.AddFile(P("orig/dir/f"), SampleTimes(5));
  // new: the links lead out of the tree
  fs.AddFolder(P("new/real"));
  fs.AddFile(P("new/real/f"));
  // Both links of the new tree lead to "elsewhere". Following one while setting times would change
  // that folder, and entering the tree through one would reach "victim"; the last two checks watch
  // for both.
  fs.AddLink(P("new/alias"), "elsewhere", SampleTimes(8));
  fs.AddLink(P("new/dir"), "elsewhere", SampleTimes(8));

  Walk();

  const std::string o = std::string("orig") + S;
  EXPECT_THAT(
      sink.lines,
      ElementsAre("*** Original directory: " + o,
                  // a link copied as a link: its own times, nothing below
                  "Modified: " + P("new/alias"),
                  // a folder copied as a link: the link gets the times,
                  // and the new tree is not entered through it
                  "Modified: " + P("new/dir"), "*** Original directory: " + o + "dir" + S,
                  "Not copied: " + P("orig/dir/f"), "Modified: " + P("new/real"),
                  "*** Original directory: " + o + "real" + S, "Modified: " + P("new/real/f")));
  // A 1 here would mean that the original link was followed and the times of "orig/real" were
  // taken instead.
  EXPECT_EQ(fs.Find(P("new/alias"))->times, SampleTimes(3)) << "the link's own times";
  EXPECT_EQ(fs.Find(P("new/dir"))->times, SampleTimes(4));
  EXPECT_EQ(fs.Find(P("elsewhere/victim"))->times, SampleTimes(9));
  // The folder was added without times and must still have none, which shows that the links' times
  // did not pass through to their target.
  EXPECT_EQ(fs.Find("elsewhere")->times, FileTimes{});
}

// An original link to a folder, by what its counterpart is, in every action:
// a link is a copied link (its own times, not walked); a real folder (a copy
// that followed links) is walked; a missing one gives "Not copied" for it and
// everything below; a file gets the times and nothing below is found.
TEST(CopiedLinksTest, FolderLinkIsWalkedOnlyWhereItsCounterpartIsNoLink) {
  const std::string o = std::string("orig") + S;
  // "@" stands for the line of a counterpart that is there.
  const struct Row {
    const char* counterpart;
    std::vector<std::string> lines;  // the link's own line and those below it
  } rows[] = {
      {"link", {"@" + P("new/link")}},
      {"folder",
       {"@" + P("new/link"), "*** Original directory: " + o + "link" + S, "@" + P("new/link/f")}},
      {"missing",
       {"Not copied: " + P("orig/link"), "*** Original directory: " + o + "link" + S,
        "Not copied: " + P("orig/link/f")}},
      {"file",
       {"@" + P("new/link"), "*** Original directory: " + o + "link" + S,
        "Not copied: " + P("orig/link/f")}},
  };
  for (const WalkAction action : {WalkAction::kSet, WalkAction::kCheck, WalkAction::kDryRun}) {
    const std::string there = action == WalkAction::kCheck    ? "Same: "
                              : action == WalkAction::kDryRun ? "Would modify: "
                                                              : "Modified: ";
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.counterpart) + ", action " +
                   std::to_string(static_cast<int>(action)));
      FakeFileSystem fs;
      for (const char* root : {"orig", "new"}) {
        const std::string r = root;
        fs.AddFolder(r);
        fs.AddFolder(P(r + "/target"), SampleTimes(1));
        fs.AddFile(P(r + "/target/f"), SampleTimes(2));
      }
      fs.AddLink(P("orig/link"), P("orig/target"), SampleTimes(3));
      const std::string c = row.counterpart;
      if (c == "link") fs.AddLink(P("new/link"), P("new/target"), SampleTimes(3));
      if (c == "folder") {
        fs.AddFolder(P("new/link"), SampleTimes(3));
        fs.AddFile(P("new/link/f"), SampleTimes(2));
      }
      if (c == "file") fs.AddFile(P("new/link"), SampleTimes(3));
      RunLog log("");
      VectorSink sink;
      WalkOptions options;
      options.action = action;
      TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});

      // "link" comes before "target".
      std::vector<std::string> expected{"*** Original directory: " + o};
      for (const std::string& line : row.lines) {
        expected.push_back(line[0] == '@' ? there + line.substr(1) : line);
      }
      expected.insert(expected.end(),
                      {there + P("new/target"), "*** Original directory: " + o + "target" + S,
                       there + P("new/target/f")});
      EXPECT_EQ(sink.lines, expected);
    }
  }
}

// A folder reachable through several links is walked each time below a
// counterpart that is a real folder, but only once below missing ones: those
// walks change nothing, and repeating them makes links exponential.
TEST(RepeatedFoldersTest, WalkedOnceWithoutCounterpartEachTimeWithOne) {
  const std::string o = std::string("orig") + S;
  const struct Row {
    const char* name;
    bool first_copied, second_copied;
    // With both missing, the walk through "a" uses up the one walk allowed and "b" gives just its
    // own line, so 1. With "a" copied, the walk below it doesn't count as that one walk, so the
    // missing "b" is still walked and the result is 2; the reverse case gives 2 as well.
    int walks_of_shared_content;  // how often "shared/f"'s line comes up via the links
  } rows[] = {
      {"both copied", true, true, 2},
      {"both missing", false, false, 1},
      {"the first copied", true, false, 2},
      {"the second copied", false, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFileSystem fs;
    for (const char* root : {"orig", "new"}) {
      fs.AddFolder(root);
      fs.AddFolder(P(std::string(root) + "/shared"));
      fs.AddFile(P(std::string(root) + "/shared/f"));
    }
    // Both links lead to the same folder and sort before it, so they are met first, "a" then "b",
    // and "shared" itself follows at its own place.
    fs.AddLink(P("orig/a"), P("orig/shared"));
    fs.AddLink(P("orig/b"), P("orig/shared"));
    for (const auto& [name, copied] :
         {std::pair{"a", row.first_copied}, {"b", row.second_copied}}) {
      if (!copied) continue;
      fs.AddFolder(P(std::string("new/") + name));  // as cp -rL makes it
      fs.AddFile(P(std::string("new/") + name + "/f"));
    }
    RunLog log("");
    VectorSink sink;
    TreeWalk(fs, log, sink, WalkOptions{}).DirProcess({.original = "orig", .copy = "new"});
    int via_links = 0;
    for (const std::string& line : sink.lines) {
      // The four texts are those "f" can have below either link, with or without a counterpart. At
      // most one matches a given line, so each line adds 0 or 1; the line of "shared/f" matches
      // none and is not counted.
      via_links += line == "Not copied: " + P("orig/a/f") ||
                   line == "Not copied: " + P("orig/b/f") || line == "Modified: " + P("new/a/f") ||
                   line == "Modified: " + P("new/b/f");
    }
    EXPECT_EQ(via_links, row.walks_of_shared_content) << ::testing::PrintToString(sink.lines);
    // Each link has its own line, walked or not.
    EXPECT_EQ(std::count_if(sink.lines.begin(), sink.lines.end(),
                            [&](const std::string& line) {
                              return line.ends_with(P("/a")) || line.ends_with(P("/b"));
                            }),
              2);
  }
}

TEST(RepeatedFoldersTest, FanOutOfLinksBelowMissingCounterpartsStaysLinear) {
  // 26 folders, each with two links to the next: 2^25 walks if each link
  // were walked below its missing counterpart.
  constexpr int kLevels = 26;
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  // The folders lie side by side below "orig" and are chained by their links alone. The new root
  // stays empty, so every one of them lacks a counterpart, which is the case where walks are not
  // repeated.
  for (int i = 0; i < kLevels; ++i) {
    const std::string folder = P("orig/n" + std::to_string(i));
    fs.AddFolder(folder);
    fs.AddFile(P(folder + "/f"));
    // The last folder gets no links, as there is no next one to lead to.
    if (i + 1 < kLevels) {
      fs.AddLink(P(folder + "/l1"), P("orig/n" + std::to_string(i + 1)));
      fs.AddLink(P(folder + "/l2"), P("orig/n" + std::to_string(i + 1)));
    }
  }
  RunLog log("");
  VectorSink sink;
  TreeWalk(fs, log, sink, WalkOptions{}).DirProcess({.original = "orig", .copy = "new"});
  // Every folder is walked at its own place, each below a link once more;
  // each entry has its own line each time its folder is walked.
  size_t headers = 0;
  for (const std::string& line : sink.lines)
    headers += line.starts_with("*** Original directory: ");
  // One header for the root and at most two for each of the 26 folders, 53 in all.
  EXPECT_LE(headers, 1u + 2u * kLevels);
  // At most 52 walks with a header and up to three entries each make 208 lines; the root's header
  // and its 26 entries bring that to 235, below the limit of 260. A walk that repeated itself
  // would pass the limit within a few levels.
  EXPECT_LE(sink.lines.size(), 10u * kLevels);
}

// Where the trees meet through mounts or links, the walk writes to neither
// tree from itself: a new-tree folder that is an original folder on the
// branch is neither set nor entered, and an original folder that is the new
// tree is not walked; one line each, with its record.
TEST(TreesThatMeetTest, NeitherTreeIsWalkedAsTheOther) {
  const std::string o = std::string("orig") + S;
  const struct Row {
    const char* name;
    // Adds what makes the trees meet to a common base: "orig" with "sub", which holds "f" and
    // "deeper", and an empty "new".
    std::function<void(FakeFileSystem&)> build;
    std::vector<std::string> lines;  // after the root's header
  } rows[] = {
      {"a new folder mounts the original root",
       [](FakeFileSystem& fs) { fs.AddMount(P("new/sub"), "orig"); },
       {"Not modified: " + P("new/sub") + " (the original tree itself)"}},
      {"a new folder mounts its own original",
       [](FakeFileSystem& fs) { fs.AddMount(P("new/sub"), P("orig/sub")); },
       {"Not modified: " + P("new/sub") + " (the original tree itself)"}},
      {"a new folder mounts an original folder above it",
       [](FakeFileSystem& fs) {
         fs.AddFolder(P("new/sub"));
         // When the walk comes to "orig/sub/deeper", the branch is "orig", "orig/sub". The
         // counterpart is "orig/sub" itself, so the comparison has to cover every original folder
         // on the branch, not just the root or the entry's own original.
         fs.AddMount(P("new/sub/deeper"), P("orig/sub"));
       },
       {"Modified: " + P("new/sub"), "*** Original directory: " + o + "sub" + S,
        "Not modified: " + P("new/sub/deeper") + " (the original tree itself)",
        "Not copied: " + P("orig/sub/f")}},
      {"an original folder mounts the new root, not copied",
       [](FakeFileSystem& fs) {
         fs.AddFolder(P("new/sub"));
         fs.AddFolder(P("new/sub/deeper"));
         // Here the original side leads into the new tree. The entry has no counterpart, so it
         // gets its "Not copied" line first, and the refusal to walk it follows as a line of its
         // own.
         fs.AddMount(P("orig/sub/into-new"), "new");
       },
       {"Modified: " + P("new/sub"), "*** Original directory: " + o + "sub" + S,
        "Modified: " + P("new/sub/deeper"),
        "*** Original directory: " + o + "sub" + S + "deeper" + S, "Not copied: " + P("orig/sub/f"),
        "Not copied: " + P("orig/sub/into-new"),
        "Not modified: " + P("new/sub/into-new") + " (its original is the new tree itself)"}},
      {"an original link leads to the new root, copied as a folder",
       [](FakeFileSystem& fs) {
         fs.AddFolder(P("new/sub"));
         fs.AddFolder(P("new/sub/deeper"));
         fs.AddLink(P("orig/sub/into-new"), "new");
         // A real folder as counterpart is what makes the walk want to follow the original link;
         // with a link in its place it would stop there anyway. The folder still gets the link's
         // times before the walk into it is refused.
         fs.AddFolder(P("new/sub/into-new"));
       },
       {"Modified: " + P("new/sub"), "*** Original directory: " + o + "sub" + S,
        "Modified: " + P("new/sub/deeper"),
        "*** Original directory: " + o + "sub" + S + "deeper" + S, "Not copied: " + P("orig/sub/f"),
        "Modified: " + P("new/sub/into-new"),
        "Not modified: " + P("new/sub/into-new") + " (its original is the new tree itself)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeFileSystem fs;
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFolder(P("orig/sub"), SampleTimes(2));
    fs.AddFile(P("orig/sub/f"), SampleTimes(3));
    fs.AddFolder(P("orig/sub/deeper"), SampleTimes(4));
    fs.AddFolder("new");
    // Runs after the common folders are in place, since the mounts and links it adds name them.
    row.build(fs);
    TempFolder temp;
    RunLog log(temp / "Vendrel.log");
    VectorSink sink;
    TreeWalk(fs, log, sink, WalkOptions{}).DirProcess({.original = "orig", .copy = "new"});
    std::vector<std::string> expected{"*** Original directory: " + o};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    EXPECT_EQ(sink.lines, expected);
    // The prefix includes the separator, so just the root and paths below it match, not a sibling
    // whose name merely begins with "orig".
    for (const std::string& path : fs.set_calls()) {
      EXPECT_FALSE(path == "orig" || path.starts_with(P("orig/")))
          << "set in the original: " << path;
    }
    // Both reasons, "the original tree itself" and "its original is the new tree itself", end in
    // this text, so one check covers every row's record.
    EXPECT_THAT(ReadFile(log.file_name()), ::testing::HasSubstr("itself)"));
  }
}

// When the two roots are one folder, the walk is refused before the header, and the one line names
// the copy's root as it was given.
TEST(TreesThatMeetTest, RootsThatAreOneFolderGiveOneLineAndNothingElse) {
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFile(P("orig/f"), SampleTimes(2));
  fs.AddMount("mounted", "orig");
  // Including the root would set its times before its visit, so the refusal has to come before
  // that step too. The file layer is shared by both rounds, and its list of set calls must still
  // be empty after the second.
  for (const bool include_root : {false, true}) {
    RunLog log("");
    VectorSink sink;
    WalkOptions options;
    options.include_root = include_root;
    TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "mounted"});
    EXPECT_THAT(sink.lines, ElementsAre("Not modified: mounted (the original tree itself)"));
    EXPECT_TRUE(fs.set_calls().empty());
  }
}

// Left-out entries give no line and no record, and nothing of theirs is
// opened or set, on either side; the count is kept.
TEST(ExcludedEntriesTest, LeaveNoTraceAndAreCounted) {
  const std::string o = std::string("orig") + S;
  const struct Row {
    std::vector<const char*> patterns;
    // These serve two checks: their lines are struck from the expected report, and none of them
    // may appear among the set calls. That is why a path such as "src/locked/x" is listed although
    // it has no line in any row.
    std::vector<std::string> gone;  // relative original paths not reported
    // Counts the entries at which a pattern took effect, not what lies below them. Leaving out
    // "src" removes five paths but counts 1, since its contents are never listed; "*.tmp" with
    // "locked" hits three separate entries and counts 3.
    uint64_t excluded;
  } rows[] = {
      {{"*.tmp"}, {"a.tmp", "src/b.tmp"}, 2},
      {{"src/*.tmp"}, {"src/b.tmp"}, 1},
      {{"/a.tmp"}, {"a.tmp"}, 1},
      {{"src"}, {"src", "src/b.tmp", "src/keep", "src/locked", "src/locked/x"}, 1},
      {{"locked/"}, {"src/locked", "src/locked/x"}, 1},
      {{"nothing-like-it"}, {}, 0},
      {{"*.tmp", "locked"}, {"a.tmp", "src/b.tmp", "src/locked", "src/locked/x"}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.patterns));
    FakeFileSystem fs;
    for (const char* root : {"orig", "new"}) {
      const std::string r = root;
      fs.AddFolder(r);
      fs.AddFile(P(r + "/a.tmp"), SampleTimes(1));
      fs.AddFolder(P(r + "/src"), SampleTimes(2));
      fs.AddFile(P(r + "/src/b.tmp"), SampleTimes(3));
      fs.AddFile(P(r + "/src/keep"), SampleTimes(4));
      fs.AddFolder(P(r + "/src/locked"), SampleTimes(5));
    }
    // Opening or setting these would fail, so any attempt shows in the report.
    fs.Find(P("orig/src/locked"))->open_failure = "Permission denied";
    fs.AddFile(P("orig/src/locked/x"));
    // With the failed opening above, this makes "src/locked" the one entry that can leave a log
    // record, which the check of the log file relies on.
    fs.Find(P("new/src/locked"))->set_failure = "Read-only file system";
    WalkOptions options;
    // A rejected pattern ends the test at once; walking on without it would just give a misleading
    // difference in the lines.
    for (const char* pattern : row.patterns) ASSERT_TRUE(options.exclude.Add(pattern).ok());
    // The options hold a pointer to this counter, so it has to outlive the walk. It is new for
    // each row, so counts don't add up across rows.
    std::atomic<uint64_t> excluded{0};
    options.excluded = &excluded;
    TempFolder temp;
    RunLog log(temp / "Vendrel.log");
    VectorSink sink;
    TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});

    // What an unexcluded walk reports, less the lines of the left-out paths.
    const std::vector<std::pair<std::string, std::vector<std::string>>> all = {
        {"", {"*** Original directory: " + o}},
        {"a.tmp", {"Modified: " + P("new/a.tmp")}},
        {"src", {"Modified: " + P("new/src"), "*** Original directory: " + o + "src" + S}},
        {"src/b.tmp", {"Modified: " + P("new/src/b.tmp")}},
        {"src/keep", {"Modified: " + P("new/src/keep")}},
        {"src/locked",
         {"Not modified: " + P("new/src/locked") + " (Read-only file system)",
          "*** Original directory: " + o + P("src/locked") + S}},
    };
    std::vector<std::string> expected;
    bool records = false;
    for (const auto& [path, lines] : all) {
      // Matches whole paths, which is why a row that leaves out a folder has to name the folder's
      // contents as well.
      if (std::find(row.gone.begin(), row.gone.end(), path) != row.gone.end()) continue;
      expected.insert(expected.end(), lines.begin(), lines.end());
      // True just when "src/locked" stays in the report, as nothing else in these trees fails.
      records = records || path == "src/locked";
    }
    EXPECT_EQ(sink.lines, expected);
    EXPECT_EQ(excluded.load(), row.excluded);
    // The log file comes into being with its first record. The folder is new for each row, so a
    // file found here was made by this walk.
    EXPECT_EQ(std::filesystem::exists(log.file_name()), records) << "no record for left-out ones";
    for (const std::string& gone : row.gone) {
      for (const std::string& set : fs.set_calls()) EXPECT_NE(set, P("new/" + gone));
    }
  }
}

TEST_F(TreeWalkTest, FolderAlreadyOnTheBranchIsNotVisitedAgain) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/a"));
  fs.AddLink(P("orig/a/up"), "orig");
  // This is the entry that puts the branch to the test. It has no counterpart, and a missing one
  // would normally be walked below; just the fact that "orig/a" is already on the branch stops it.
  // "up" has a link as its counterpart and would not be entered in any case.
  fs.AddLink(P("orig/a/self"), P("orig/a"));
  fs.AddFolder(P("new/a"));
  fs.AddLink(P("new/a/up"), "new");
  Walk();
  const std::string o = std::string("orig") + S;
  EXPECT_THAT(sink.lines,
              ElementsAre("*** Original directory: " + o, "Modified: " + P("new/a"),
                          "*** Original directory: " + o + "a" + S,
                          "Not copied: " + P("orig/a/self"), "Modified: " + P("new/a/up")));
}

// An unescaped line break would split one entry into two lines, the second reading "Modified:
// forged", and a report read line by line would show an entry that doesn't exist.
TEST_F(TreeWalkTest, ControlCharactersInNamesAreEscapedInLinesAndRecords) {
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFile(P("orig/evil\nModified: forged\x1b[31m"));
  Walk();
  // The doubled backslashes stand for single ones: the break appears as a backslash and "n", the
  // control byte as a backslash and "x1b". The printable rest, "[31m", stays as it is.
  const std::string shown = P("orig/evil\\nModified: forged\\x1b[31m");
  EXPECT_THAT(sink.lines, ElementsAre(::testing::_, "Not copied: " + shown));
  EXPECT_THAT(LogRecords(), ElementsAre(" Not copied: \"" + shown + "\""));
}

// The failure lies with the original, but the line names the counterpart, the entry that was left
// unchanged, and gives the original's failure as the reason.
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
  // The folder in this path is never created, so the file can't be opened. The log is built
  // outside the expected throw: building it must succeed, and the failure must come with the first
  // record.
  RunLog broken(temp / P("no-such-folder/Vendrel.log"));
  TreeWalk walk(fs, broken, sink, WalkOptions{});
  // "a" is set without a record, so the walk gets past it; "missing" needs the first record and
  // ends the walk, before "z".
  EXPECT_THROW(walk.DirProcess({.original = "orig", .copy = "new"}), RunLogError);
  // The line reaches the sink before its record is written, so the last line names the entry whose
  // record failed.
  EXPECT_EQ(sink.lines.back(), "Not copied: " + P("orig/missing"));
  EXPECT_EQ(fs.Find(P("new/z"))->times, SampleTimes(3)) << "no later entry is touched";
}

}  // namespace
}  // namespace vendrel::testing

namespace vendrel::testing {
namespace {

// Without this option the roots keep their times. With it, the new root is treated like any other
// entry: its times are set and its line given first, then the header follows.
TEST(TreeWalkOptionsTest, IncludeRootReportsTheRootBeforeItsVisit) {
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFolder("new", SampleTimes(2));
  RunLog log("");
  VectorSink sink;
  WalkOptions options;
  options.include_root = true;
  TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});
  EXPECT_THAT(sink.lines,
              ::testing::ElementsAre("Modified: new",
                                     std::string("*** Original directory: orig") + kSeparator));
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(1));
}

TEST(TreeWalkOptionsTest, CheckComparesCreationWhereItCanBeSetAndChangesNothing) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  FileTimes other_creation = SampleTimes(1);
  // Just the creation time differs, so the line has to name that field alone. Five seconds from
  // the epoch show as 00:00:05 in the expected text.
  other_creation.creation = FileTime{5, 0};
  fs.AddFile(P("orig/f"), SampleTimes(1));
  fs.AddFile(P("new/f"), other_creation);
  fs.AddFile(P("orig/g"), SampleTimes(2));
  fs.AddFile(P("new/g"), SampleTimes(2));
  RunLog log("");
  VectorSink sink;
  WalkOptions options;
  options.action = WalkAction::kCheck;
  TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});
  EXPECT_THAT(sink.lines,
              ::testing::ElementsAre(::testing::_,
                                     "Differs: " + P("new/f") +
                                         " (creation 1970-01-01 00:00:05.000000000 UTC, original "
                                         "2001-09-09 02:03:20.123456790 UTC)",
                                     "Same: " + P("new/g")));
  // A check reports differences but must not touch the copy, not even the file found to differ.
  EXPECT_TRUE(fs.set_calls().empty());
}

// --check counts a time the same when the copy holds it as closely as its
// file system can, leaves out a time it cannot hold at all, and still
// allows the user's window.
TEST(TreeWalkOptionsTest, CheckComparesEachTimeAtThePrecisionTheCopyHolds) {
  constexpr int64_t kSecond = 1'000'000'000;
  // The steps are nanoseconds for creation, access and write, in that order: 0 for a time that
  // can't be held, 1 for one held exactly, otherwise the size of the steps it is held in.
  const TimesHeld ntfs{{100}, {100}, {100}, "NTFS"};
  const TimesHeld fat{{0}, {0}, {2 * kSecond}, "FAT"};
  const TimesHeld ext4{{0}, {1}, {1}, "ext4"};
  const TimesHeld exact;
  const FileTimes original = SampleTimes(1);  // odd nanoseconds in each
  // The original's times as NTFS (100 ns steps) and FAT (2 s) truncate them.
  const auto truncated = [&](bool to_2_seconds) {
    // Integer division drops the remainder: at 100 ns steps 123456790 becomes 123456700, and at 2
    // s steps second 7 becomes 6, with its nanoseconds dropped.
    const auto cut = [to_2_seconds](FileTime t) {
      return to_2_seconds ? FileTime{t.seconds / 2 * 2, 0}
                          : FileTime{t.seconds, t.nanoseconds / 100 * 100};
    };
    return FileTimes{cut(*original.creation), cut(original.access), cut(original.write)};
  };
  // One full step below the truncated value, the smallest deviation that precision can't explain.
  FileTimes off_by_100 = truncated(false);
  off_by_100.write.nanoseconds -= 100;
  FileTimes fat_other = truncated(true);
  // Values far from the original's. If the check compared creation or access times despite their
  // step of 0, this copy would be reported as different.
  fat_other.creation = FileTime{5, 0};
  fat_other.access = FileTime{6, 0};
  // Creation and access stay wrong as before, so the one difference the check may name is the
  // write time, now a full step of 2 s lower.
  FileTimes fat_off = fat_other;
  fat_off.write.seconds -= 2;
  FileTimes ext4_other = original;
  ext4_other.creation = FileTime{5, 0};
  FileTimes second_off = original;
  second_off.write.seconds += 1;
  const struct {
    const char* what;
    TimesHeld held;
    FileTimes copy;
    // An empty initializer in the rows means a window of zero, where just the precision of the
    // copy's file system is allowed for.
    std::chrono::nanoseconds window;
    const char* differs;  // the first field that differs; null: the same
  } cases[] = {
      {"NTFS, to 100 ns", ntfs, truncated(false), {}, nullptr},
      {"NTFS, 100 ns off", ntfs, off_by_100, {}, "write "},
      {"NTFS, the original's nanoseconds held exactly", ntfs, original, {}, nullptr},
      {"FAT: writes to 2 s, no creation, no access", fat, fat_other, {}, nullptr},
      {"FAT, 2 s off", fat, fat_off, {}, "write "},
      {"ext4: no creation time", ext4, ext4_other, {}, nullptr},
      {"exact, 1 s off", exact, second_off, {}, "write "},
      {"exact, 1 s off within the window", exact, second_off, std::chrono::seconds(1), nullptr},
      {"FAT, 2 s off, within the window", fat, fat_off, std::chrono::seconds(3), nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    FakeFileSystem fs;
    fs.AddFolder("orig");
    fs.AddFolder("new");
    fs.AddFile(P("orig/f"), original);
    // The precision is planted on the copy's file; the original keeps the default. The check has
    // to go by what the copy can hold.
    fs.AddFile(P("new/f"), test.copy).held = test.held;
    RunLog log("");
    VectorSink sink;
    WalkOptions options;
    options.action = WalkAction::kCheck;
    options.modify_window = test.window;
    TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});
    // The root's header and the file's own line. Stops here if there are fewer, as the second line
    // is read by index below.
    ASSERT_EQ(sink.lines.size(), 2u);
    if (test.differs == nullptr) {
      EXPECT_EQ(sink.lines[1], "Same: " + P("new/f"));
    } else {
      EXPECT_THAT(sink.lines[1],
                  ::testing::StartsWith("Differs: " + P("new/f") + " (" + test.differs));
    }
  }
}

// The summary's note names each time the new root's file system cannot
// hold, once, with the file system's name.
TEST(TreeWalkOptionsTest, NoteNamesTheTimesTheCopysFileSystemCannotHold) {
  // The rows cover one, two and three names, which are joined differently. The coarse steps of the
  // last row and the 2 s write times of "FAT" are still held, so they are not named; just a step
  // of 0 is.
  const struct {
    TimesHeld held;
    const char* note;
  } cases[] = {
      {{{0}, {1}, {1}, "ext4"}, "creation times cannot be set on this file system (ext4)"},
      {{{0}, {0}, {2'000'000'000}, "FAT"},
       "creation and access times cannot be set on this file system (FAT)"},
      {{{0}, {0}, {0}, ""}, "creation, access and write times cannot be set on this file system"},
      {{{100}, {100}, {100}, "NTFS"}, ""},
  };
  for (const auto& test : cases) {
    FakeFileSystem fs;
    fs.AddFolder("new").held = test.held;
    std::unique_ptr<Folder> root;
    // The note is made from the opened root, so a failed opening has to end the test before the
    // pointer is used.
    ASSERT_TRUE(fs.OpenRoot("new", Tree::kCopy, root).ok());
    EXPECT_EQ(TimesNotHeldNote(fs, *root), test.note);
  }
}

// With this option a counterpart must be of the same kind as its original, where by default a file
// would get a folder's times. The walk still goes into "orig/d" after the mismatch, hence the
// header between the two lines.
TEST(TreeWalkOptionsTest, SameSizeNeedsMatchingKinds) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  fs.AddFolder(P("orig/d"));
  fs.AddFile(P("new/d"));
  fs.AddFile(P("orig/f"), {}, 3);
  // A link is judged as a link, not by what it leads to; its target doesn't even exist here, and
  // the reason given is still the kind.
  fs.AddLink(P("new/f"), "nowhere");
  RunLog log("");
  VectorSink sink;
  WalkOptions options;
  options.same_size = true;
  TreeWalk(fs, log, sink, options).DirProcess({.original = "orig", .copy = "new"});
  EXPECT_THAT(sink.lines,
              ::testing::ElementsAre(
                  ::testing::_,
                  "Not modified: " + P("new/d") + " (the original is a folder, this is a file)",
                  ::testing::_,
                  "Not modified: " + P("new/f") + " (the original is a file, this is a link)"));
  EXPECT_TRUE(fs.set_calls().empty());
}

}  // namespace
}  // namespace vendrel::testing
