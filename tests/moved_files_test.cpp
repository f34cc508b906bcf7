// Moved and renamed files matched by size and content: which copy takes
// which original's times, which files are read at all, and that the answer
// is the same on any number of threads.
#include "transfer/walk/moved_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;

// Hands MovedFiles what the walk would: the files of each tree whose path
// the other tree does not have, with the folders that hold them.
class MovedFilesTest : public ::testing::Test {
 protected:
  MovedFilesTest() {
    fs.AddFolder("orig");
    fs.AddFolder("new");
  }

  // The paths below `root` (relative, with the platform separator): its
  // files and its folders.
  void Collect(const std::string& root, const std::string& relative,
               std::vector<std::string>& files, std::vector<std::string>& folders) {
    const std::string full = relative.empty() ? root : root + kSeparator + relative;
    for (const std::string& child : fs.Find(full)->children) {
      const std::string path = relative.empty() ? child : relative + kSeparator + child;
      const auto* node = fs.Find(full + kSeparator + child);
      if (node->kind == FakeFileSystem::Kind::kFolder) {
        folders.push_back(path);
        Collect(root, path, files, folders);
      } else {
        files.push_back(path);
      }
    }
  }

  static std::pair<std::string, std::string> Split(const std::string& path) {
    const size_t cut = path.rfind(kSeparator);
    if (cut == std::string::npos) return {"", path};
    return {path.substr(0, cut), path.substr(cut + 1)};
  }

  void Feed(MovedFiles& moved) {
    std::vector<std::string> original_files, original_folders, copy_files, copy_folders;
    Collect("orig", "", original_files, original_folders);
    Collect("new", "", copy_files, copy_folders);
    std::map<std::string, OriginalFolder> originals;
    std::map<std::string, CopyFolder> copies;
    for (const std::string& file : original_files) {
      if (fs.Find("new" + std::string(1, kSeparator) + file) != nullptr) continue;
      const auto [folder, name] = Split(file);
      if (!originals.contains(folder)) {
        const std::string path =
            folder.empty() ? "orig" : "orig" + std::string(1, kSeparator) + folder;
        originals.emplace(folder, moved.AddOriginalFolder(folder, fs.Find(path)->times));
      }
      const auto* node = fs.Find("orig" + std::string(1, kSeparator) + file);
      moved.AddOriginal(originals.at(folder), name, node->size, node->times);
    }
    for (const std::string& file : copy_files) {
      if (fs.Find("orig" + std::string(1, kSeparator) + file) != nullptr) continue;
      const auto [folder, name] = Split(file);
      if (!copies.contains(folder)) {
        const bool counterpart =
            folder.empty() || fs.Find("orig" + std::string(1, kSeparator) + folder) != nullptr;
        copies.emplace(folder, moved.AddCopyFolder(folder, counterpart));
      }
      moved.AddCopy(copies.at(folder), name,
                    fs.Find("new" + std::string(1, kSeparator) + file)->size);
    }
  }

  // Each copy's line, in the order they are listed: "PATH (why)".
  std::vector<std::string> Lines(const MovedFiles& moved) {
    std::vector<std::string> lines;
    for (const CopyFile copy : moved.copies_in_order()) {
      lines.push_back(moved.path(copy) + " (" + moved.Why(moved.outcome(copy)) + ")");
    }
    return lines;
  }

  static std::string Line(const char* path, const std::string& why) {
    return P(path) + " (" + why + ")";
  }

  std::vector<std::string> FolderLines(const MovedFiles& moved) {
    std::vector<std::string> lines;
    for (const auto& move : moved.folders()) {
      lines.push_back(moved.path(move.copy) + " from " + moved.path(move.original));
    }
    return lines;
  }

  void Match(MovedFiles& moved, size_t threads, const StopSignal* stop = nullptr) {
    std::unique_ptr<Folder> orig, copy;
    ASSERT_TRUE(fs.OpenRoot("orig", Tree::kOriginal, orig).ok());
    ASSERT_TRUE(fs.OpenRoot("new", Tree::kCopy, copy).ok());
    moved.Match(TreeHasher(fs, *orig, *copy, stop), threads, stop);
  }

  FakeFileSystem fs;
};

TEST_F(MovedFilesTest, EachCopyTakesTheOneOriginalOfItsSizeAndContent) {
  const auto file = [&](const char* path, std::string content, int times = 0) {
    return std::ref(fs.AddFileWithContent(P(path), std::move(content), SampleTimes(times)));
  };
  for (const char* folder : {"orig/photos", "orig/docs", "orig/old", "orig/locked", "new/2019",
                             "new/2019/trip", "new/mixed", "new/x", "new/y"}) {
    fs.AddFolder(P(folder), SampleTimes(static_cast<int>(std::string(folder).size())));
  }
  fs.Find(P("orig/locked"))->open_failure = "Permission denied";
  // Moved to other folders, renamed or not; the folder they went to has
  // no counterpart and takes their folder's times.
  file("orig/photos/a.jpg", "AAAA", 1);
  file("new/2019/trip/a.jpg", "AAAA");
  file("orig/photos/b.jpg", "BBBBB", 2);
  file("new/2019/trip/b2.jpg", "BBBBB");
  // Files from two folders: their new folder takes neither's times.
  file("orig/photos/c.jpg", "CCC", 3);
  file("new/mixed/c.jpg", "CCC");
  file("orig/docs/d.txt", "DDDD DDDD", 4);
  file("new/mixed/d.txt", "DDDD DDDD");
  // Duplicates with the same times: either will do, the first by path.
  file("orig/docs/same2.txt", "dup", 5);
  file("orig/docs/same1.txt", "dup", 5);
  file("new/x/dup.txt", "dup");
  // Duplicates with different times: none.
  file("orig/docs/diff1.txt", "DIFF!!", 6);
  file("orig/old/diff2.txt", "DIFF!!", 7);
  file("new/y/diff.txt", "DIFF!!");
  // Empty files are never matched, nor read.
  file("orig/e", "", 8);
  file("new/e2", "");
  // The same size, other content.
  file("orig/s1", "12345678", 9);
  file("new/s2", "87654321");
  // A size no original has: never read.
  file("new/unique", std::string(100, 'u'));
  // A copy at the path of an original is that original's counterpart,
  // whatever it holds: never considered, though an original without one
  // holds the same.
  file("orig/keep.txt", "old", 10);
  file("new/keep.txt", "new content");
  file("orig/old/gone.txt", "new content", 11);
  // Files that cannot be read, and a folder that cannot be opened.
  file("orig/bad0", "BAD BAD BAD!", 12);
  file("new/bad", "BAD BAD BAD!").get().read_failure = "Input/output error";
  file("orig/r1", "RRRRRRRRRRRRR", 13).get().read_failure = "Input/output error";
  file("new/r2", "RRRRRRRRRRRRR");
  file("orig/locked/l", "locked away!!!", 14);
  file("new/l2", "locked away!!!");

  std::vector<std::vector<std::string>> reports;
  for (const size_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    FakeFileSystem before = fs;
    MovedFiles moved;
    Feed(moved);
    Match(moved, threads);
    const std::vector<std::string> lines = Lines(moved);
    EXPECT_THAT(
        lines, ElementsAre(
                   Line("bad", "its content could not be read: Input/output error"),
                   Line("e2", "an empty file, not matched by content"),
                   Line("l2", P("locked/l") + " could not be read: its folder could not be opened: "
                                              "Permission denied"),
                   Line("r2", "r1 could not be read: Input/output error"),
                   Line("s2", "no original with this content"),
                   Line("unique", "no original with this content"),
                   Line("2019/trip/a.jpg", "moved from " + P("photos/a.jpg")),
                   Line("2019/trip/b2.jpg", "moved from " + P("photos/b.jpg")),
                   Line("mixed/c.jpg", "moved from " + P("photos/c.jpg")),
                   Line("mixed/d.txt", "moved from " + P("docs/d.txt")),
                   Line("x/dup.txt", "moved from " + P("docs/same1.txt")),
                   Line("y/diff.txt", "2 originals with this content and different times")));
    EXPECT_THAT(FolderLines(moved), ElementsAre(P("2019/trip from photos"), P("x from docs")));
    EXPECT_EQ(moved.times(moved.folders()[0].original), SampleTimes(11));  // "orig/photos"
    // The times a moved copy receives, and which originals were found.
    for (const CopyFile copy : moved.copies_in_order()) {
      const MovedFiles::Outcome outcome = moved.outcome(copy);
      if (outcome.verdict != MovedFiles::Verdict::kMoved) continue;
      EXPECT_EQ(moved.times(outcome.original),
                fs.Find("orig" + std::string(1, kSeparator) + moved.path(outcome.original))->times);
      EXPECT_TRUE(moved.moved(outcome.original));
    }
    size_t found = 0;
    for (uint32_t o = 0; o < moved.original_count(); ++o) found += moved.moved(OriginalFile(o));
    EXPECT_EQ(found, 5u);

    // Read: each file of a size both sides have, once; nothing else.
    std::vector<std::string> reads = fs.reads();
    std::sort(reads.begin(), reads.end());
    std::vector<std::string> expected_reads;
    for (const char* path : {"new/2019/trip/a.jpg",
                             "new/2019/trip/b2.jpg",
                             "new/bad",
                             "new/mixed/c.jpg",
                             "new/mixed/d.txt",
                             "new/l2",
                             "new/r2",
                             "new/s2",
                             "new/x/dup.txt",
                             "new/y/diff.txt",
                             "orig/bad0",
                             "orig/docs/d.txt",
                             "orig/docs/diff1.txt",
                             "orig/docs/same1.txt",
                             "orig/docs/same2.txt",
                             "orig/old/diff2.txt",
                             "orig/photos/a.jpg",
                             "orig/photos/b.jpg",
                             "orig/photos/c.jpg",
                             "orig/r1",
                             "orig/s1"}) {
      expected_reads.push_back(P(path));
    }
    std::sort(expected_reads.begin(), expected_reads.end());
    EXPECT_EQ(reads, expected_reads);
    reports.push_back(lines);
    fs = before;  // its record of reads too
  }
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(reports[0], reports[2]);
}

// Whatever order the walk's threads hand the files over in, the answer is
// the one in name order.
TEST_F(MovedFilesTest, TheOrderFilesAreAddedInChangesNothing) {
  fs.AddFolder(P("orig/a"), SampleTimes(1));
  fs.AddFolder(P("orig/b"), SampleTimes(2));
  fs.AddFileWithContent(P("orig/a/one"), "same", SampleTimes(3));
  fs.AddFileWithContent(P("orig/b/one"), "same", SampleTimes(3));
  fs.AddFileWithContent(P("new/moved"), "same");
  const auto run = [&](std::vector<std::string> folders) {
    MovedFiles moved;
    const CopyFolder root = moved.AddCopyFolder("", true);
    for (const std::string& folder : folders) {
      const OriginalFolder added =
          moved.AddOriginalFolder(folder, fs.Find(P("orig/" + folder))->times);
      moved.AddOriginal(added, "one", 4, SampleTimes(3));
    }
    moved.AddCopy(root, "moved", 4);
    Match(moved, 2);
    return Lines(moved);
  };
  EXPECT_THAT(run({"a", "b"}), ElementsAre(Line("moved", "moved from " + P("a/one"))));
  EXPECT_THAT(run({"b", "a"}), ElementsAre(Line("moved", "moved from " + P("a/one"))));
}

// A stop leaves what was not decided undecided: no copy is said to have no
// original where an original of its size was not read.
TEST_F(MovedFilesTest, AStopLeavesUndecidedCopiesStopped) {
  for (int i = 0; i < 300; ++i) {
    const std::string content = "file " + std::to_string(i % 100);
    fs.AddFileWithContent(P("orig/o" + std::to_string(i)), content, SampleTimes(i));
    fs.AddFileWithContent(P("new/c" + std::to_string(i)), content);
  }
  StopSignal stop;
  std::unique_ptr<Folder> orig, copy;
  ASSERT_TRUE(fs.OpenRoot("orig", Tree::kOriginal, orig).ok());
  ASSERT_TRUE(fs.OpenRoot("new", Tree::kCopy, copy).ok());
  const TreeHasher hasher(fs, *orig, *copy, &stop);
  std::atomic<int> requests{0};
  MovedFiles moved;
  Feed(moved);
  moved.Match(
      [&](HashRequest& request) {
        hasher(request);
        if (++requests == 2) stop.Request();
      },
      1, &stop);
  size_t stopped = 0;
  for (const CopyFile c : moved.copies_in_order()) {
    const MovedFiles::Outcome outcome = moved.outcome(c);
    EXPECT_NE(outcome.verdict, MovedFiles::Verdict::kNoOriginal) << moved.path(c);
    EXPECT_NE(outcome.verdict, MovedFiles::Verdict::kMoved) << moved.path(c);
    stopped += outcome.verdict == MovedFiles::Verdict::kStopped;
  }
  EXPECT_GT(stopped, 0u);
  EXPECT_LT(fs.reads().size(), 600u) << "the reads end with the stop";

  MovedFiles none;
  Feed(none);
  Match(none, 4, &stop);
  EXPECT_EQ(fs.reads().size(), static_cast<size_t>(requests) * 64) << "nothing more is read";
  for (const CopyFile c : none.copies_in_order()) {
    EXPECT_EQ(none.outcome(c).verdict, MovedFiles::Verdict::kStopped);
  }
}

}  // namespace
}  // namespace vendrel::testing
