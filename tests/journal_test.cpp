// The journal: its format and the checks that refuse a malformed one, a
// journaled run (its records exactly the changes, each on disk before it is
// made, its report that of the run without a journal) and undo (only what
// the run set, never another entry, never a cut record), on the in-memory
// layer and on the platform's own.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#ifdef _WIN32
#include "tests/win32_test_support.h"
#endif
#include "transfer/core/forwarding_file_system.h"
#include "transfer/core/threads.h"
#include "transfer/journal/journal.h"
#include "transfer/journal/journal_file.h"
#include "transfer/run/repair_run.h"
#include "transfer/times/times_file.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(JournalFileTest, RecordsPrintBackAndParseTheSame) {
  JournalRecord change;
  change.number = 42;
  change.identity = {2049, 1234567};
  change.links = 3;
  change.before = SampleTimes(1);
  change.after = FileTimes{std::nullopt, {-5, 7}, {INT64_MAX, 999'999'999}};
  for (const std::string path : {".", "a", "dir/two\nlines", "quote\"d/tab\there"}) {
    change.path = path;
    std::string line;
    AppendJournalChange(line, change);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    JournalRecord back;
    const Result parsed = ParseJournalRecord(line, back);
    ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.reason;
    EXPECT_EQ(back.kind, JournalRecord::kChange);
    EXPECT_EQ(back.number, 42u);
    EXPECT_EQ(back.identity, change.identity);
    EXPECT_EQ(back.links, 3u);
    EXPECT_EQ(back.before, change.before);
    EXPECT_EQ(back.after, change.after);
    EXPECT_EQ(back.path, path);
  }
  std::string line;
  AppendNotMade(line, 7);
  JournalRecord back;
  ASSERT_TRUE(ParseJournalRecord(line.substr(0, line.size() - 1), back).ok()) << line;
  EXPECT_EQ(back.kind, JournalRecord::kNotMade);
  EXPECT_EQ(back.number, 7u);

  // The header names the root, its identity and its file system's, and
  // whether its file ids outlast a mount; one of version 2 names no file
  // system, and is read as before.
  for (const VolumeId& volume :
       {VolumeId{"fsid:8e1ac3b2d95f6a07", true}, VolumeId{"serial:1A2B3C4D", false}, VolumeId{}}) {
    const std::string header = JournalHeader({9, 8}, "/mnt/new tree", volume);
    JournalTree tree;
    ASSERT_TRUE(ParseJournalHeader(header.substr(0, header.size() - 1), tree).ok()) << header;
    EXPECT_EQ(tree.root_identity, (FileId{9, 8}));
    EXPECT_EQ(tree.root, "/mnt/new tree");
    EXPECT_EQ(tree.volume, volume) << header;
  }
  JournalTree old;
  ASSERT_TRUE(ParseJournalHeader("vendrel-journal 2 9 8 /mnt/new tree", old).ok());
  EXPECT_EQ(old.root_identity, (FileId{9, 8}));
  EXPECT_EQ(old.root, "/mnt/new tree");
  EXPECT_EQ(old.volume, VolumeId{});
}

// A change record of `path` numbered `number`, identity {1, number}.
std::string Change(uint64_t number, const std::string& path) {
  // The identity follows the number, so records made here with different numbers never seem to be
  // about the same file. The text ends with its line feed, so calls can be joined into a journal;
  // a case that wants a torn one cuts it with substr.
  JournalRecord change;
  change.number = number;
  change.identity = {1, number};
  change.before = SampleTimes(1);
  change.after = SampleTimes(2);
  change.path = path;
  std::string line;
  AppendJournalChange(line, change);
  return line;
}

// Read whole, and in parts (from one to six, so that the parts meet at
// many lines): the same verdict, and for a journal taken the same contents.
TEST(JournalFileTest, MalformedJournalsAreRefusedWithTheFirstFaultByLine) {
  const std::string header = JournalHeader({1, 1}, "new");
  const std::string abc = header + Change(1, "a") + Change(2, "b") + Change(3, "c");
  const struct {
    const char* what;
    std::string content;
    const char* problem;  // empty: read whole
    uint64_t changes = 2;
    bool torn = false;
  } cases[] = {
      {"whole", header + Change(1, "a") + Change(2, "b") + "x 1\n", ""},
      {"cut in its last line", header + Change(1, "a") + Change(2, "b").substr(0, 40), "", 1, true},
      {"cut in its last name", header + Change(1, "a") + Change(2, "bcd").substr(0, 100), "", 1,
       true},
      {"x records after later changes", abc + "x 1\nx 3\n" + Change(4, "d") + "x 4\n", "", 4},
      {"old version", "vendrel-journal 1 /new\nf - 1 2 0 a\n", "1: version 1"},
      {"times file", "vendrel-times 1 /new\n", "1: not a vendrel-journal file"},
      {"no identity", "vendrel-journal 2 new\n", "1: no identity of the root"},
      // A run that ended before its header was whole made no change.
      {"empty", "", "", 0},
      {"header cut off", "vendrel-journal 2 20", "", 0},
      {"first line cut off", "vendrel-times 1 /x", "1: a truncated line"},
      {"bad kind", header + Change(1, "a") + "q 2\n", "3: unknown kind 'q'"},
      {"bad time", header + "s 1 1 1 1 - 1x 2 - 3 4 a\n", "2: a bad time before the change"},
      {"no path", header + "s 1 1 1 1 - 1 2 - 3 4\n", "2: a truncated record"},
      {"dot dot", header + Change(1, "a/../../etc"), "2: a path with .."},
      {"absolute", header + Change(1, "/etc/passwd"), "2: an absolute path"},
      {"long name", header + Change(1, "a/" + std::string(256, 'n')), "2: a name longer than 255"},
      {"long name, cut short", header + Change(1, std::string(1 << 20, 'n')),
       "2: a name longer than 255"},
      {"numbers skip", header + Change(1, "a") + Change(3, "b"), "3: change 3 out of order"},
      {"numbers repeat", header + Change(1, "a") + Change(1, "b"), "3: change 1 out of order"},
      {"numbers skip later on", abc + Change(5, "d") + Change(6, "e"),
       "5: change 5 out of order (4 was next)"},
      {"numbers start past one", header + Change(2, "a"), "2: change 2 out of order (1 was next)"},
      {"path twice", header + Change(1, "a") + Change(2, "b") + Change(3, "a"),
       "4: a second change of a"},
      {"path twice before a fault", header + Change(1, "a") + Change(2, "a") + "q\n",
       "3: a second change of a"},
      {"path twice after a fault", header + Change(1, "a") + "q\n" + Change(2, "a"),
       "3: unknown kind 'q'"},
      {"paths twice far apart", abc + Change(4, "b") + Change(5, "a"), "5: a second change of b"},
      {"a path on every line", header + Change(1, "a") + Change(2, "a") + Change(3, "a"),
       "3: a second change of a"},
      {"x ahead", header + Change(1, "a") + "x 2\n", "3: x 2 names no change before it"},
      {"x ahead later on", abc + "x 1\n" + "x 4\n", "6: x 4 names no change before it"},
      {"x twice", header + Change(1, "a") + Change(2, "b") + "x 1\nx 1\n", "5: x 1 out of order"},
      {"x back later on", abc + "x 2\n" + Change(4, "d") + "x 1\n", "7: x 1 out of order"},
      {"torn in the middle", header + "s 1 1 1 1 - 1\n" + Change(2, "b"),
       "2: a bad time before the change"},
  };
  TempFolder temp;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string name = temp / "journal";
    WriteFile(name, test.content);
    std::unique_ptr<DataFile> file;
    ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
    JournalContents whole;
    const Result read = ReadJournal(*file, whole);
    if (std::string(test.problem).empty()) {
      EXPECT_TRUE(read.ok()) << read.reason;
      EXPECT_EQ(whole.torn, test.torn);
      EXPECT_EQ(whole.changes, test.changes);
    } else {
      EXPECT_THAT(read.Text(), HasSubstr(test.problem));
    }
    for (int threads = 1; threads <= 6; ++threads) {
      SCOPED_TRACE(threads);
      JournalContents parts;
      const Result in_parts = ReadJournal(*file, parts, {.threads = threads, .split_above = 0});
      EXPECT_EQ(in_parts.Text(), read.Text());
      if (!read.ok()) continue;
      EXPECT_EQ(parts.empty, whole.empty);
      if (whole.empty) continue;
      EXPECT_EQ(parts.torn, whole.torn);
      EXPECT_EQ(parts.changes, whole.changes);
      EXPECT_EQ(parts.records_end, whole.records_end);
      EXPECT_EQ(parts.not_made, whole.not_made);
      ASSERT_FALSE(parts.stretches.empty());
      EXPECT_EQ(parts.stretches.front(), whole.records_begin);
    }
  }
}

// A line with more bytes in a row without a "/" than any name can span is
// refused as too long, before whatever else is wrong with it, wherever the
// reads of the journal end within it: whole or in parts, the line starts
// ever further into the file.
TEST(JournalFileTest, ALineTooLongIsRefusedAsSuchWhereverTheReadsEnd) {
  const std::string too_long = std::string(kLongestStretch + 20, 'q') + "\n";
  TempFolder temp;
  const std::string name = temp / "journal";
  for (int before = 0; before < 60; ++before) {
    std::string content = JournalHeader({1, 1}, "new");
    for (int i = 1; i <= before; ++i) content += Change(i, std::to_string(i));
    WriteFile(name, content + too_long);
    std::unique_ptr<DataFile> file;
    ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
    const std::string problem = std::to_string(before + 2) + ": " + LongNameReason();
    for (const int threads : {1, 2, 3}) {
      JournalContents contents;
      EXPECT_EQ(ReadJournal(*file, contents, {.threads = threads, .split_above = 0}).Text(),
                problem)
          << before << " records before it, " << threads << " threads";
    }
  }
}

// Undo holds a few stretches of a journal in memory at once: a stretch ends
// at kJournalStretch lines, or sooner where the paths are long (a deep
// tree), whole or read in parts.
TEST(JournalFileTest, StretchesStayShortWhereThePathsAreLong) {
  TempFolder temp;
  struct Case {
    const char* what;
    size_t path_size;
    int records;
  };
  for (const Case& c : {Case{"short paths", 8, 2000}, Case{"deep paths", 100'000, 40}}) {
    SCOPED_TRACE(c.what);
    std::string content = JournalHeader({9, 8}, "new");
    size_t longest = 0;
    for (int i = 1; i <= c.records; ++i) {
      std::string path;
      while (path.size() < c.path_size) path += "d/";
      const std::string record = Change(static_cast<uint64_t>(i), path + std::to_string(i));
      longest = std::max(longest, record.size());
      content += record;
    }
    const std::string name = temp / "journal";
    WriteFile(name, content);
    std::unique_ptr<DataFile> file;
    ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
    for (int threads = 1; threads <= 3; ++threads) {
      SCOPED_TRACE(threads);
      JournalContents contents;
      ASSERT_TRUE(ReadJournal(*file, contents, {.threads = threads, .split_above = 0}).ok());
      ASSERT_FALSE(contents.stretches.empty());
      EXPECT_EQ(contents.stretches.front(), contents.records_begin);
      for (size_t i = 0; i < contents.stretches.size(); ++i) {
        const uint64_t end =
            i + 1 < contents.stretches.size() ? contents.stretches[i + 1] : contents.records_end;
        EXPECT_LE(end - contents.stretches[i], kJournalStretchBytes + longest) << i;
        EXPECT_LE(std::count(content.begin() + static_cast<std::ptrdiff_t>(contents.stretches[i]),
                             content.begin() + static_cast<std::ptrdiff_t>(end), '\n'),
                  static_cast<std::ptrdiff_t>(kJournalStretch))
            << i;
      }
    }
  }
}

// The fake tree's folders by identity, to name what a layer is asked to do.
std::map<uint64_t, std::string> FoldersByInode(FakeFileSystem& fs,
                                               const std::vector<std::string>& paths) {
  // A layer is handed an open folder and a name, not a path, so the inode is what leads back to
  // the path. The tree has to be built first: the result of Find is used at once, so each path
  // given must exist.
  std::map<uint64_t, std::string> folders;
  for (const std::string& path : paths) folders[fs.Find(P(path))->inode] = path;
  return folders;
}

// A journal file that remembers which of its bytes a sync has put on disk;
// its syncs fail from the `fail_at`th on.
class WatchedJournal final : public DataFile {
 public:
  // Syncs are counted from 1, so fail_at 2 lets the first one through and fails the second and
  // those after it. With the default the count is not reached in these tests. The file is held by
  // reference and has to outlive this object.
  explicit WatchedJournal(DataFile& file, int fail_at = INT_MAX) : file_(file), fail_at_(fail_at) {}
  Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    return file_.ReadAt(offset, buffer, size, got);
  }
  Result Size(uint64_t& size) const override { return file_.Size(size); }
  Result Identity(FileId& identity) const override { return file_.Identity(identity); }
  Result Append(std::string_view bytes) override {
    // The copy in text_ and the file grow under one lock, so that with several threads both hold
    // the records in the same order and an offset in one is an offset in the other's appended
    // part. Bytes that were in the file before it was wrapped are not in text_.
    std::lock_guard lock(mu_);
    text_ += bytes;
    return file_.Append(bytes);
  }
  Result Sync() override {
    size_t through = 0;
    {
      std::lock_guard lock(mu_);
      // A failing sync returns before synced_ moves, so the records it was meant to cover stay
      // counted as not on disk.
      if (++syncs_ >= fail_at_) return Result::Failed("No space left on device");
      // The length is taken before the sync starts. If text_ holds 300 bytes now and another
      // thread appends 100 during the sync, synced_ becomes 300 and not 400: the sync promises
      // nothing for bytes that came after it began.
      through = text_.size();
    }
    // As long as a disk may take.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The lock is not held during the wait and the sync, so other threads can append meanwhile,
    // which is the overlap these tests want to see handled.
    const Result synced = file_.Sync();
    std::lock_guard lock(mu_);
    // Syncs may overlap and end in another order than they began; max keeps one that covered 300
    // bytes from taking back what a later one with 500 has already reported.
    synced_ = std::max(synced_, through);
    return synced;
  }
  Result Close() override { return file_.Close(); }

  // Whether a synced change record ends in `path`.
  bool HoldsOnDisk(const std::string& path) const {
    // The blank in front makes the match start at the path field, so "x" does not match a record
    // of "a/x"; the line feed at the end means a record synced up to the middle of its name does
    // not count. This fits names the journal writes as they are: one with a line feed in it would
    // be printed differently and not be found.
    std::lock_guard lock(mu_);
    return std::string_view(text_).substr(0, synced_).find(" " + path + "\n") !=
           std::string_view::npos;
  }

 private:
  DataFile& file_;
  const int fail_at_;
  // Mutable because HoldsOnDisk is const and still has to lock.
  mutable std::mutex mu_;
  std::string text_;
  // The length of the start of text_ that a sync has covered; it only grows.
  size_t synced_ = 0;
  int syncs_ = 0;
};

// The fake layer for several threads: every call under one mutex.
class LockedFileSystem : public ForwardingFileSystem {
 public:
  explicit LockedFileSystem(FileSystem& fs) : ForwardingFileSystem(fs) {}
  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    return inner_.OpenRoot(path, tree, folder);
  }
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override {
    std::lock_guard lock(mu_);
    return inner_.OpenParent(folder, parent);
  }
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    return inner_.OpenSubfolder(parent, name, tree, folder);
  }
  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    std::lock_guard lock(mu_);
    return inner_.ReadEntry(folder, entry);
  }
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    std::lock_guard lock(mu_);
    return inner_.StatEntry(folder, name, info);
  }
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    std::lock_guard lock(mu_);
    return inner_.SetTimes(folder, name, times, original);
  }
  // The check of the condition and the change it allows happen within one hold of the mutex, so no
  // other call through this layer comes between them.
  Result SetTimesIf(Folder& folder, const std::string& name, const TimesCondition& condition,
                    const FileTimes& times, bool& set) override {
    std::lock_guard lock(mu_);
    return inner_.SetTimesIf(folder, name, condition, times, set);
  }

 protected:
  // Protected for the derived layers. It is not recursive: an override that locks it must go on to
  // inner_ and not to the method of this class, which would lock it again on the same thread.
  std::mutex mu_;
};

// Passes every call on, one at a time, and notes every change of the new
// tree whose record was not on disk before it was made.
class WatchingFileSystem final : public LockedFileSystem {
 public:
  // The folders must list the new tree's folders by inode before the run starts. A folder missing
  // from the map is named "?", which no record matches, so a change in it is reported and not
  // passed over.
  WatchingFileSystem(FakeFileSystem& fs, const WatchedJournal& journal,
                     std::map<uint64_t, std::string> folders)
      : LockedFileSystem(fs), journal_(journal), folders_(std::move(folders)) {}

  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    std::lock_guard lock(mu_);
    unjournaled.push_back("SetTimes " + name);  // the journal makes changes only checked
    return inner_.SetTimes(folder, name, times, original);
  }
  Result SetTimesIf(Folder& folder, const std::string& name, const TimesCondition& condition,
                    const FileTimes& times, bool& set) override {
    std::lock_guard lock(mu_);
    const auto found = folders_.find(folder.id().inode);
    std::string path = found == folders_.end() ? "?" : found->second;
    // Turns the folder and name into the path a record would have. Folder "new/a/1" with name "x":
    // the part up to the first slash goes, which gives "a/1/x". An empty name means the root's own
    // times, which a record writes as ".".
    path = name.empty() ? "." : path.substr(path.find('/') + 1) + "/" + name;
    // Folder "new" has no slash: find gives npos, adding 1 wraps to 0, and substr keeps the whole
    // of it. Name "a" then makes "new/a", and the root's name comes off here to leave "a".
    if (path.starts_with("new/")) path = path.substr(4);
    // Asked before the change is passed on. Asked afterwards, a sync that ended in between could
    // make a change look recorded in time when it was not.
    if (!journal_.HoldsOnDisk(path)) unjournaled.push_back(path);
    return inner_.SetTimesIf(folder, name, condition, times, set);
  }

  // Filled under the mutex by the walk's threads; a test reads it without the lock, so only once
  // the run has returned.
  std::vector<std::string> unjournaled;

 private:
  const WatchedJournal& journal_;
  std::map<uint64_t, std::string> folders_;
};

// A tree of six folders of four folders of three files, in both trees.
void AddTree(FakeFileSystem& fs, std::vector<std::string>& folders) {
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFolder("new", SampleTimes(2));
  // Collects just the new tree's folders, as only these are changed: the root, 6 folders and 24
  // below them, 31 paths, which FoldersByInode then turns into the map for the watching layer.
  folders = {"new"};
  int seed = 10;
  for (const char* top : {"a", "b", "c", "d", "e", "f"}) {
    for (const std::string tree : {"orig", "new"}) {
      fs.AddFolder(P(tree + "/" + top), SampleTimes(seed));
      if (tree == "new") folders.push_back(tree + "/" + top);
      for (const char* sub : {"1", "2", "3", "4"}) {
        const std::string folder = tree + "/" + top + "/" + sub;
        fs.AddFolder(P(folder), SampleTimes(seed + 1));
        if (tree == "new") folders.push_back(folder);
        for (const char* file : {"x", "y", "z"}) {
          fs.AddFile(P(folder + "/" + file), SampleTimes(seed + 2));
        }
      }
    }
    seed += 3;
  }
}

std::unique_ptr<DataFile> NewJournal(const std::string& name, FakeFileSystem& fs,
                                     const std::string& copy) {
  std::unique_ptr<Folder> root;
  EXPECT_TRUE(fs.OpenRoot(copy, Tree::kCopy, root).ok());
  std::unique_ptr<DataFile> journal;
  const Result created = CreateJournal(name, copy, *root, journal);
  EXPECT_TRUE(created.ok()) << created.reason;
  return journal;
}

#ifndef _WIN32
// Only a file that exists is told it is never overwritten: a folder the
// user may not write says so, and nothing more.
TEST(JournalTest, AJournalThatCannotBeCreatedSaysWhyAndNoMore) {
  TempFolder temp{TempFolder::ForOtherUsers{}};
  if (!temp.why_unreachable().empty()) GTEST_SKIP() << temp.why_unreachable();
  const std::string locked = temp / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  const ChildResult child = RunInChild(
      [&](std::string& out) {
        FakeFileSystem fs;
        fs.AddFolder("new");
        std::unique_ptr<Folder> root;
        if (!fs.OpenRoot("new", Tree::kCopy, root).ok()) return 3;
        std::unique_ptr<DataFile> journal;
        out = CreateJournal(locked + "/journal", "new", *root, journal).Text();
        return journal ? 1 : 0;
      },
      /*as_nobody=*/true);
  if (child.status == 125) GTEST_SKIP() << child.err;
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, locked + "/journal: Permission denied");
}
#endif

RunEnd Journaled(FileSystem& fs, DataFile& journal, const std::string& name,
                 const WalkOptions& options, LineSink& sink) {
  OpenedRoots roots;
  EXPECT_TRUE(fs.OpenRoot("orig", Tree::kOriginal, roots.original).ok());
  EXPECT_TRUE(fs.OpenRoot("new", Tree::kCopy, roots.copy).ok());
  RunLog no_log("");
  return JournaledRepairRun(fs, no_log, sink, {.original = "orig", .copy = "new"}, std::move(roots),
                            options, journal, name);
}

TEST(JournalTest, EveryChangeIsOnDiskBeforeItIsMade) {
  for (const int jobs : {1, 2, 8}) {
    SCOPED_TRACE(jobs);
    TempFolder temp;
    FakeFileSystem fs;
    std::vector<std::string> folders;
    AddTree(fs, folders);
    const std::string name = temp / "journal";
    const std::unique_ptr<DataFile> file = NewJournal(name, fs, "new");
    WatchedJournal journal(*file);
    // Made after the tree is complete, because the map of folders is taken from it here. The
    // journal it asks is the wrapper, which must also be the one the run writes to, or no record
    // would be found on disk.
    WatchingFileSystem watching(fs, journal, FoldersByInode(fs, folders));
    WalkOptions options;
    // Puts the root among the changes, so that the record of "." is watched too.
    options.include_root = true;
    options.jobs = jobs;
    VectorSink sink;
    EXPECT_EQ(Journaled(watching, journal, name, options, sink), RunEnd::kFinished);
    ASSERT_TRUE(journal.Close().ok());
    EXPECT_THAT(watching.unjournaled, IsEmpty());
    // An empty list of unjournaled changes would also come from a run that did nothing. The root
    // shows it did something: it starts with SampleTimes(2) and has to end with the original's
    // SampleTimes(1).
    for (const char* path : {"", "/a", "/a/1", "/b/2", "/b/2/x", "/f/4", "/f/4/z"}) {
      EXPECT_EQ(fs.Find(P(std::string("new") + path))->times,
                fs.Find(P(std::string("orig") + path))->times)
          << path;
    }
  }
}

// The paths of the changes a journal holds, and those marked not made.
void ChangesOf(const std::string& name, std::set<std::string>& made,
               std::set<std::string>& not_made) {
  std::unique_ptr<DataFile> file;
  ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
  // The contents give the numbers of the changes not made but are not used for paths, so the lines
  // are parsed a second time below to get those. ReadJournal comes first, so that the text is
  // known to be in order.
  JournalContents contents;
  const Result read = ReadJournal(*file, contents);
  ASSERT_TRUE(read.ok()) << read.reason;
  std::vector<std::string> paths;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::string text = ReadFile(name);
         // Starts behind the first line feed, which skips the header, and hands out the lines
         // without theirs. Needs a journal whose last line is whole, so it is called after the
         // journal has been closed.
         for (size_t start = text.find('\n') + 1, end; start < text.size(); start = end + 1) {
           end = text.find('\n', start);
           lines.push_back(text.substr(start, end - start));
         }
         return lines;
       }()) {
    JournalRecord record;
    ASSERT_TRUE(ParseJournalRecord(line, record).ok()) << line;
    // Records of changes not made are left out, so that a path's place in the list depends on the
    // changes alone.
    if (record.kind == JournalRecord::kChange) paths.push_back(record.path);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // Change numbers run from 1 without a gap, which ReadJournal has checked, so paths[i] is
    // change i + 1. The search needs not_made in ascending order; the reader refuses x records
    // that go back, which keeps it so.
    const bool marked =
        std::binary_search(contents.not_made.begin(), contents.not_made.end(), i + 1);
    (marked ? not_made : made).insert(paths[i]);
  }
}

// Excluded entries, entries without a counterpart or refused, and the root
// without --include-root are not in the journal; a change the system
// refuses is marked not made. The report is the run's without a journal.
TEST(JournalTest, TheJournalHoldsExactlyTheChangesOfTheRun) {
  const auto make = [](FakeFileSystem& fs) {
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFile(P("orig/a"), SampleTimes(2), 5);
    fs.AddFile(P("orig/keep.log"), SampleTimes(3));
    fs.AddFolder(P("orig/sub"), SampleTimes(4));
    fs.AddFile(P("orig/sub/c"), SampleTimes(5), 6);
    fs.AddFile(P("orig/sub/size"), SampleTimes(6), 7);
    fs.AddFile(P("orig/gone"), SampleTimes(7));
    fs.AddFile(P("orig/locked"), SampleTimes(8));
    fs.AddFolder("new", SampleTimes(11));
    fs.AddFile(P("new/a"), SampleTimes(12), 5);
    fs.AddFile(P("new/keep.log"), SampleTimes(13));
    fs.AddFolder(P("new/sub"), SampleTimes(14));
    fs.AddFile(P("new/sub/c"), SampleTimes(15), 6);
    fs.AddFile(P("new/sub/size"), SampleTimes(16), 70);
    fs.AddFile(P("new/extra"), SampleTimes(17));
    fs.AddFile(P("new/locked"), SampleTimes(18)).set_failure = "Permission denied";
  };
  for (const int jobs : {1, 2, 4}) {
    SCOPED_TRACE(jobs);
    WalkOptions options;
    options.jobs = jobs;
    options.same_size = true;
    ASSERT_TRUE(options.exclude.Add("*.log").ok());
    FakeFileSystem plain;
    make(plain);
    VectorSink expected;
    RunLog no_log("");
    RepairRun(plain, no_log, expected, {.original = "orig", .copy = "new"}, options);

    TempFolder temp;
    FakeFileSystem fs;
    make(fs);
    const std::string name = temp / "journal";
    const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
    VectorSink sink;
    Journaled(fs, *journal, name, options, sink);
    ASSERT_TRUE(journal->Close().ok());
    EXPECT_EQ(sink.lines, expected.lines);
    std::set<std::string> made, not_made;
    ChangesOf(name, made, not_made);
    EXPECT_THAT(made, ElementsAre("a", "sub", "sub/c"));
    EXPECT_THAT(not_made, ElementsAre("locked"));
    for (const char* path : {"new", "new/a", "new/keep.log", "new/sub", "new/sub/c", "new/sub/size",
                             "new/extra", "new/locked"}) {
      EXPECT_EQ(fs.Find(P(path))->times, plain.Find(P(path))->times) << path;
    }
  }
}

// A change whose record undo would refuse (a layer may list a name longer
// than a file system here holds, as FUSE can) is not made and has no
// record: the journal stays one that undo takes.
TEST(JournalTest, AChangeWhoseRecordUndoWouldRefuseIsNotMade) {
  const std::string long_name(300, 'n');
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFile(P("orig/a"), SampleTimes(2));
  fs.AddFile(P("orig/" + long_name), SampleTimes(3));
  fs.AddFolder("new", SampleTimes(11));
  fs.AddFile(P("new/a"), SampleTimes(12));
  fs.AddFile(P("new/" + long_name), SampleTimes(13));
  const std::string name = temp / "journal";
  const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
  VectorSink sink;
  Journaled(fs, *journal, name, WalkOptions{}, sink);
  ASSERT_TRUE(journal->Close().ok());
  EXPECT_THAT(sink.lines, ::testing::Contains("Not modified: " + P("new/" + long_name) + " (" +
                                              LongNameReason() + ")"));
  EXPECT_EQ(fs.Find(P("new/" + long_name))->times, SampleTimes(13));
  std::set<std::string> made, not_made;
  ChangesOf(name, made, not_made);
  EXPECT_THAT(made, ElementsAre("a"));
  EXPECT_THAT(not_made, IsEmpty());
}

Result Undo(FileSystem& fs, const std::string& name, const std::string& copy, VectorSink& sink,
            UndoOutcome& outcome, int jobs = 1) {
  std::unique_ptr<DataFile> file;
  EXPECT_TRUE(DataFile::OpenForReading(name, file).ok());
  std::unique_ptr<Folder> root;
  EXPECT_TRUE(fs.OpenRoot(copy, Tree::kCopy, root).ok());
  // The name "journal" is what messages call the file, wherever it really lies. This is why a
  // refusal reads "the journal journal was made on".
  return UndoJournal(fs, *file, "journal", copy, *root, sink, {.jobs = jobs}, outcome);
}

// A journal of the version before this one, whose header names no file
// system, is undone as it was: its tree told by the root's identity.
TEST(JournalTest, AJournalOfTheVersionBeforeIsUndoneAsBefore) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFile(P("orig/a"), SampleTimes(2));
  fs.AddFolder("new", SampleTimes(11));
  fs.AddFile(P("new/a"), SampleTimes(12));
  fs.AddFolder("other", SampleTimes(11));
  const std::string name = temp / "journal";
  const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
  VectorSink run;
  Journaled(fs, *journal, name, WalkOptions{}, run);
  ASSERT_TRUE(journal->Close().ok());
  std::string text = ReadFile(name);
  const std::string header = text.substr(0, text.find('\n'));
  ASSERT_THAT(header, ::testing::StartsWith("vendrel-journal 3 "));
  std::string old = header;
  old.replace(old.find(" 3 "), 3, " 2 ");
  old.erase(old.find(" - ids "), 6);  // no file system named
  WriteFile(name, old + text.substr(header.size()));
  VectorSink refused, sink;
  UndoOutcome outcome;
  EXPECT_THAT(Undo(fs, name, "other", refused, outcome).Text(),
              HasSubstr("other: is not the tree the journal journal was made on (new)"));
  const Result undone = Undo(fs, name, "new", sink, outcome);
  ASSERT_TRUE(undone.ok()) << undone.Text();
  EXPECT_EQ(outcome.restored, 1u);
  EXPECT_EQ(fs.Find(P("new/a"))->times, SampleTimes(12));
}

// Undo sets back only what still has the times the run gave it, never an
// entry put in the place of the one the run changed, and never another
// tree.
TEST(JournalTest, UndoPutsBackOnlyWhatTheRunSetAndStillIs) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFolder("other", SampleTimes(1));
  fs.AddFolder("new", SampleTimes(11));
  for (const char* tree : {"orig", "new", "other"}) {
    const std::string root = tree;
    const int seed = root == "new" ? 10 : 0;
    fs.AddFile(P(root + "/edited"), SampleTimes(seed + 2));
    fs.AddFile(P(root + "/kept"), SampleTimes(seed + 3));
    fs.AddFolder(P(root + "/sub"), SampleTimes(seed + 4));
    fs.AddFile(P(root + "/sub/replaced"), SampleTimes(seed + 5));
    fs.AddFile(P(root + "/sub/already"), SampleTimes(seed + 6));
  }
  const std::string name = temp / "journal";
  const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
  VectorSink run;
  for (const int jobs : {1}) {
    WalkOptions options;
    options.jobs = jobs;
    Journaled(fs, *journal, name, options, run);
  }
  ASSERT_TRUE(journal->Close().ok());
  ASSERT_EQ(fs.Find(P("new/kept"))->times, SampleTimes(3));
  // Since the run: an edit, a file saved anew under the name, and one set
  // back by hand.
  fs.Find(P("new/edited"))->times.write = FileTime{2'000'000'000, 1};
  fs.Find(P("new/sub/replaced"))->inode += 1000;
  fs.Find(P("new/sub/already"))->times = SampleTimes(16);

  VectorSink refused;
  UndoOutcome outcome;
  for (const char* tree : {"other", "orig"}) {
    EXPECT_EQ(Undo(fs, name, tree, refused, outcome).Text(),
              std::string(tree) +
                  ": is not the tree the journal journal was made on (new): another folder (its "
                  "file system gives no id to tell a remount by)");
  }
  EXPECT_THAT(refused.lines, IsEmpty());
  EXPECT_EQ(fs.Find(P("orig/kept"))->times, SampleTimes(3));

  VectorSink sink;
  const Result undone = Undo(fs, name, "new", sink, outcome, 2);
  ASSERT_TRUE(undone.ok()) << undone.reason;
  EXPECT_EQ(outcome.restored, 3u);
  EXPECT_EQ(outcome.not_restored, 2u);
  EXPECT_FALSE(outcome.torn);
  std::vector<std::string> lines = sink.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre(P("Not restored: new/edited (changed since the run)"),
                                 P("Not restored: new/sub/replaced (replaced since the run)"),
                                 P("Restored: new/kept"), P("Restored: new/sub"),
                                 P("Restored: new/sub/already")));
  EXPECT_EQ(fs.Find(P("new/kept"))->times, SampleTimes(13));
  EXPECT_EQ(fs.Find(P("new/sub"))->times, SampleTimes(14));
  EXPECT_EQ(fs.Find(P("new/edited"))->times.write, (FileTime{2'000'000'000, 1}));
  EXPECT_EQ(fs.Find(P("new/sub/replaced"))->times, SampleTimes(5));
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(11));
}

// A journal cut at any byte of its last records: the whole records are
// undone, the cut one is left out and said so, and nothing is undone in
// part (a cut name can spell another entry's).
TEST(JournalTest, ACutJournalIsUndoneUpToItsLastWholeRecord) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFolder("new", SampleTimes(2));
  // Each name is the start of the next, so a record of xyz cut in its name can read as one of xy
  // or x, which both exist. The loop below counts on the run journaling them in this order.
  const char* names[] = {"x", "xy", "xyz"};
  for (int i = 0; i < 3; ++i) {
    fs.AddFile(P(std::string("orig/") + names[i]), SampleTimes(10 + i));
    fs.AddFile(P(std::string("new/") + names[i]), SampleTimes(20 + i));
  }
  const std::string name = temp / "journal";
  {
    const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
    VectorSink sink;
    Journaled(fs, *journal, name, {}, sink);
    ASSERT_TRUE(journal->Close().ok());
  }
  const std::string whole = ReadFile(name);
  // The innermost find ends the header, the next one ends the first record and the outermost ends
  // the second, so this is the offset at which the third record starts. The first cut therefore
  // leaves two whole records and nothing torn, and the last one leaves the complete journal.
  const size_t second = whole.find('\n', whole.find('\n', whole.find('\n') + 1) + 1) + 1;
  for (size_t cut = second; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string part = whole.substr(0, cut);
    const std::string cut_name = temp / "cut";
    WriteFile(cut_name, part);
    // The pass before has set entries back, so each pass starts again from the state the run left:
    // times 10, 11 and 12.
    for (int i = 0; i < 3; ++i)
      fs.Find(P(std::string("new/") + names[i]))->times = SampleTimes(10 + i);
    VectorSink sink;
    UndoOutcome outcome;
    const Result undone = Undo(fs, cut_name, "new", sink, outcome);
    ASSERT_TRUE(undone.ok()) << undone.reason;
    // A record counts as whole only with its line feed. A cut just before it leaves the complete
    // text of the record, and that is still torn.
    EXPECT_EQ(outcome.torn, part.back() != '\n');
    // One less for the header. With the third record cut there are 3 line feeds and so 2 whole
    // records: x and xy go back to 20 and 21, and xyz keeps 12.
    const size_t whole_records = std::count(part.begin(), part.end(), '\n') - 1;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(fs.Find(P(std::string("new/") + names[i]))->times,
                SampleTimes(static_cast<int>(i < whole_records ? 20 + i : 10 + i)))
          << names[i];
    }
  }
}

// Undo opens each record's folder from the root, whatever became of the
// folder of the record before: one that cannot be opened does not send the
// next record to another folder.
TEST(JournalTest, UndoReachesEachRecordsOwnFolder) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("new");
  fs.AddFolder(P("new/a"));
  fs.AddFile(P("new/a/x"), SampleTimes(2));
  fs.AddFolder(P("new/a/b"));
  fs.AddFile(P("new/a/b/x"), SampleTimes(2));
  fs.AddFolder(P("new/\x01"));
  fs.AddFile(P("new/\x01/x"), SampleTimes(2));
  fs.AddFile(P("new/x"), SampleTimes(2));
  // The journal is written by hand, so its identities are taken from the tree: undo compares the
  // root's with the header and each entry's with its record. The four files named x have the times
  // the records look for, so the times would not give away an undo that landed in the wrong
  // folder.
  std::string content = JournalHeader({1, fs.Find("new")->inode}, "new");
  uint64_t number = 0;
  for (const char* path : {"\x01/x", "a/b/x"}) {
    JournalRecord change;
    change.number = ++number;
    change.identity = {1, fs.Find(P(std::string("new/") + path))->inode};
    change.before = SampleTimes(1);
    change.after = SampleTimes(2);
    change.path = path;
    AppendJournalChange(content, change);
  }
  const std::string name = temp / "journal";
  WriteFile(name, content);
  // Undo goes from the last record to the first, so it meets this folder first and the one that
  // can be opened after it, which is the order the test needs.
  fs.Find(P("new/a/b"))->open_failure = "Permission denied";
  VectorSink sink;
  UndoOutcome outcome;
  // An entry that cannot be reached gets its line and is counted, but it does not make the undo as
  // a whole fail.
  ASSERT_TRUE(Undo(fs, name, "new", sink, outcome).ok());
  EXPECT_THAT(sink.lines, ElementsAre(P("Not restored: new/a/b/x (Permission denied)"),
                                      P("Restored: new/\\x01/x")));
  EXPECT_EQ(fs.Find(P("new/\x01/x"))->times, SampleTimes(1));
  // Besides the refused entry itself, these are the x files in the parent of the folder that would
  // not open and in the root, where a wrong starting folder would lead.
  for (const char* untouched : {"new/a/x", "new/a/b/x", "new/x"}) {
    EXPECT_EQ(fs.Find(P(untouched))->times, SampleTimes(2)) << untouched;
  }
}

// Requests a stop as its `at`th line comes.
class StoppingSink final : public LineSink {
 public:
  StoppingSink(StopSignal& stop, size_t at) : stop_(stop), at_(at) {}
  void AddLine(LineKind, std::string_view line) override {
    lines.emplace_back(line);
    // Equality makes the request happen once, while lines that follow are still taken. SIZE_MAX is
    // not reached, which gives a sink that does not stop. There is no lock here, so lines must
    // come one at a time.
    if (lines.size() == at_) stop_.Request();
  }
  std::vector<std::string> lines;

 private:
  StopSignal& stop_;
  size_t at_;
};

// A journal long enough to be checked in parts and undone in many
// stretches: on any number of threads undo goes last first, its report the
// journal's changes in reverse. Stopped, it ends after the stretches in
// hand, and what it reports is exactly what it did.
TEST(JournalTest, ALongJournalIsUndoneLastFirstOnEveryThread) {
  // 40 folders of 250 files make 10,040 entries below the root. The originals' files use seeds 5
  // to 11 and the copies' 20 to 24, so the two sets of times do not overlap and the checks below
  // can tell an undone entry from one that was not.
  const auto make = [](FakeFileSystem& fs) {
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFolder("new", SampleTimes(2));
    for (int f = 0; f < 40; ++f) {
      const std::string folder = "f" + std::to_string(f);
      fs.AddFolder(P("orig/" + folder), SampleTimes(3));
      fs.AddFolder(P("new/" + folder), SampleTimes(4));
      for (int i = 0; i < 250; ++i) {
        const std::string file = folder + "/file" + std::to_string(i);
        fs.AddFile(P("orig/" + file), SampleTimes(5 + i % 7));
        fs.AddFile(P("new/" + file), SampleTimes(20 + i % 5));
      }
    }
  };
  for (const int jobs : {1, 8}) {
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(::testing::Message() << jobs << (stopped ? " jobs, stopped" : " jobs"));
      TempFolder temp;
      FakeFileSystem fs;
      make(fs);
      // Taken before the run, as this is the state undo has to bring back.
      std::map<std::string, FileTimes> before;
      for (int f = 0; f < 40; ++f) {
        const std::string folder = "new/f" + std::to_string(f);
        before[P(folder)] = fs.Find(P(folder))->times;
        for (int i = 0; i < 250; ++i) {
          const std::string file = P(folder + "/file" + std::to_string(i));
          before[file] = fs.Find(file)->times;
        }
      }
      LockedFileSystem locked(fs);
      const std::string name = temp / "journal";
      {
        const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
        VectorSink run;
        WalkOptions options;
        options.jobs = 4;
        Journaled(locked, *journal, name, options, run);
        ASSERT_TRUE(journal->Close().ok());
      }
      const std::string text = ReadFile(name);
      // The 10,040 records have to come to more than 1,048,576 bytes, a little over 104 each. A
      // shorter record format would need more files here to keep the test meaningful.
      ASSERT_GT(text.size(), 1u << 20) << "checked in parts";
      const std::string edited = P("new/f7/file9");
      fs.Find(edited)->times.write = FileTime{2'000'000'000, 1};
      // The expected report comes from the journal itself, since several jobs may journal the
      // changes in an order that is not known beforehand. Reading it front to back and reversing
      // it gives last first.
      std::vector<std::string> expected;
      for (size_t start = text.find('\n') + 1, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        JournalRecord record;
        ASSERT_TRUE(ParseJournalRecord(text.substr(start, end - start), record).ok());
        const std::string path = P("new/" + record.path);
        expected.push_back(path == edited ? "Not restored: " + path + " (changed since the run)"
                                          : "Restored: " + path);
      }
      std::reverse(expected.begin(), expected.end());
      // One record for each entry: none is missing, and the root, which was not asked for, is not
      // there.
      ASSERT_EQ(expected.size(), before.size());

      StopSignal stop;
      StoppingSink sink(stop, stopped ? 700 : SIZE_MAX);
      std::unique_ptr<DataFile> file;
      ASSERT_TRUE(DataFile::OpenForReading(name, file).ok());
      std::unique_ptr<Folder> root;
      ASSERT_TRUE(fs.OpenRoot("new", Tree::kCopy, root).ok());
      UndoOutcome outcome;
      const Result undone = UndoJournal(locked, *file, "journal", "new", *root, sink,
                                        {.jobs = jobs, .stop = &stop}, outcome);
      ASSERT_TRUE(undone.ok()) << undone.reason;
      EXPECT_EQ(outcome.stopped, stopped);
      const size_t reported = sink.lines.size();
      EXPECT_EQ(outcome.restored + outcome.not_restored, reported);
      if (stopped) {
        EXPECT_GE(reported, 700u);
        EXPECT_LT(reported, expected.size());
      } else {
        EXPECT_EQ(outcome.not_restored, 1u);
      }
      // Compares as many lines as were reported. After a stop they must be the start of the full
      // report, so no stretch may be skipped and none may come out of turn.
      EXPECT_TRUE(std::equal(sink.lines.begin(), sink.lines.end(), expected.begin()));
      // Each entry reported restored has its times from before; the others
      // those the run gave them.
      std::set<std::string> restored;
      for (const std::string& line : sink.lines) {
        // The prefix is 10 characters long, so the rest is the path. Lines with "Not restored: "
        // do not begin this way and stay out.
        if (line.starts_with("Restored: ")) restored.insert(line.substr(10));
      }
      for (const auto& [path, times] : before) {
        // This one has neither the times from before nor those of the run, because the test set
        // its write time by hand.
        if (path == edited) continue;
        const FileTimes& now = fs.Find(path)->times;
        if (restored.contains(path)) {
          EXPECT_EQ(now, times) << path;
        } else {
          // Dropping the 4 characters of "new/" leads to the same entry in the original tree,
          // whose times the run had given it.
          EXPECT_EQ(now, fs.Find(P("orig/") + path.substr(4))->times) << path;
        }
      }
    }
  }
}

// A journal that cannot be written ends the run, naming it; no change is
// made whose record a sync did not put on disk, and the report holds a
// "Modified: " line for exactly the changes made.
TEST(JournalTest, AJournalThatCannotBeWrittenEndsTheRunAndLeavesNoChangeUnrecorded) {
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    TempFolder temp;
    FakeFileSystem fs;
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFolder("new", SampleTimes(2));
    // The keys have no root name and use "/", as the journal writes paths, so that they can be
    // passed to HoldsOnDisk unchanged.
    std::map<std::string, FileTimes> entries;  // each with its original's times
    for (int f = 0; f < 20; ++f) {
      const std::string folder = "f" + std::to_string(f);
      fs.AddFolder(P("orig/" + folder), SampleTimes(3));
      fs.AddFolder(P("new/" + folder), SampleTimes(4));
      entries[folder] = SampleTimes(3);
      for (int i = 0; i < 1000; ++i) {
        const std::string file = folder + "/file" + std::to_string(i);
        fs.AddFile(P("orig/" + file), SampleTimes(5));
        fs.AddFile(P("new/" + file), SampleTimes(6));
        entries[file] = SampleTimes(5);
      }
    }
    LockedFileSystem locked(fs);
    const std::string name = temp / "journal";
    const std::unique_ptr<DataFile> file = NewJournal(name, fs, "new");
    // The first sync works and the second fails, so the run has made some changes when it ends.
    // The 20,020 entries are enough for a run to need more than one sync; with a small tree it
    // could finish before the failure.
    WatchedJournal journal(*file, /*fail_at=*/2);
    WalkOptions options;
    options.jobs = jobs;
    VectorSink sink;
    try {
      Journaled(locked, journal, name, options, sink);
      ADD_FAILURE() << "the run went on";
    } catch (const RunLogError& error) {
      EXPECT_EQ(error.file_name(), name);
      EXPECT_THAT(error.what(), HasSubstr("No space left on device"));
    }
    std::set<std::string> modified;
    for (const std::string& line : sink.lines) {
      if (line.starts_with("Modified: ")) modified.insert(line.substr(10));
    }
    size_t made = 0;
    for (const auto& [path, original] : entries) {
      // The copies start with other times than their originals, so times that differ mean the
      // change was not made, and then the report must not claim it.
      if (fs.Find(P("new/" + path))->times != original) {
        EXPECT_FALSE(modified.contains(P("new/" + path))) << path;
        continue;
      }
      ++made;
      // The wrapper counts a record as on disk only through the sync that worked, so a change made
      // on the strength of the failed one shows here.
      EXPECT_TRUE(journal.HoldsOnDisk(path)) << path;
      EXPECT_TRUE(modified.contains(P("new/" + path))) << path;
    }
    // Both limits keep the loop above from passing for nothing: without a change made or without
    // one left out, half of its checks would not have run.
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, entries.size());
  }
}

// Holds the walk as it opens original folder `held` until released.
class HoldingFileSystem final : public LockedFileSystem {
 public:
  HoldingFileSystem(FileSystem& fs, std::string held) : LockedFileSystem(fs), held_(held) {}
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    if (tree == Tree::kOriginal && name == held_) {
      // Waits on a mutex of its own, before the layer's is taken. Waiting with the layer's mutex
      // held would block the other threads' calls, and the lines the test waits for could not
      // come.
      std::unique_lock lock(hold_mu_);
      holding_ = true;
      // The condition is tested before the wait, so a release that comes first is not lost. As
      // released_ is not reset, later openings of that name go straight through.
      hold_cv_.wait(lock, [&] { return released_; });
      holding_ = false;
    }
    // Goes through the locked layer's method, which takes its mutex itself; this one has not
    // locked it.
    return LockedFileSystem::OpenSubfolder(parent, name, tree, folder);
  }
  bool Holding() {
    std::lock_guard lock(hold_mu_);
    return holding_;
  }
  void Release() {
    {
      std::lock_guard lock(hold_mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }

 private:
  const std::string held_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool holding_ = false;
  bool released_ = false;
};

// Lines from any thread; a test can wait for them.
class WaitableSink final : public LineSink {
 public:
  void AddLine(LineKind, std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  // The lines once there are `count`, or after `bound`.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds bound) {
    // Gives a copy made under the lock, since a run on another thread may still be adding lines.
    // After the time limit it gives what has come so far, so the caller's comparison shows what is
    // missing. A count of 0 is met at once and simply reads the lines.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The report of a run without a journal on the tree `make` builds.
template <typename Make>
VectorSink ReportWithoutJournal(const Make& make, const WalkOptions& options) {
  FakeFileSystem plain;
  make(plain);
  LockedFileSystem locked(plain);
  VectorSink report;
  RunLog no_log("");
  RepairRun(locked, no_log, report, {.original = "orig", .copy = "new"}, options);
  return report;
}

// A walk held where it opens a folder (a slow share, the window's pause):
// the lines before it, their changes made, reach the sink while it waits,
// though no line comes after them. The report is the run's without a
// journal.
TEST(JournalTest, LinesComeWhileTheWalkWaits) {
  const auto make = [](FakeFileSystem& fs) {
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFolder("new", SampleTimes(2));
    for (const char* folder : {"a", "b"}) {
      for (const std::string tree : {"orig", "new"}) {
        fs.AddFolder(P(tree + "/" + folder), SampleTimes(tree == "orig" ? 3 : 4));
        for (const char* file : {"x", "y", "z"}) {
          fs.AddFile(P(tree + "/" + folder + "/" + file), SampleTimes(tree == "orig" ? 5 : 6));
        }
      }
    }
  };
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    WalkOptions options;
    options.jobs = jobs;
    const VectorSink expected = ReportWithoutJournal(make, options);
    // Folder b's first line marks the place where the walk will be held. What comes before it must
    // reach the sink during the hold, and the number of those lines is what the test waits for.
    const auto held_line = std::find(expected.lines.begin(), expected.lines.end(),
                                     "*** Original directory: " + P("orig/b/"));
    ASSERT_NE(held_line, expected.lines.end());
    const size_t before = static_cast<size_t>(held_line - expected.lines.begin());

    TempFolder temp;
    FakeFileSystem fs;
    make(fs);
    HoldingFileSystem holding(fs, "b");
    const std::string name = temp / "journal";
    const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
    WaitableSink sink;
    std::thread run([&] { Journaled(holding, *journal, name, options, sink); });
    const std::vector<std::string> seen = sink.WaitFor(before, std::chrono::seconds(10));
    // Asked before the release, to show that the lines came while the walk stood still and not at
    // its end. From the start of the thread to its join the checks are EXPECTs: an ASSERT would
    // leave the function with the thread still joinable, which ends the program.
    EXPECT_TRUE(holding.Holding());
    EXPECT_EQ(seen, std::vector<std::string>(expected.lines.begin(), held_line));
    // Checks the tree as well as the report: z is the last file in folder a, and its change must
    // have been made by now, not just announced.
    EXPECT_EQ(fs.Find(P("new/a/z"))->times, SampleTimes(5));
    // Has to come before the join, which would otherwise wait for a walk that is itself waiting.
    holding.Release();
    run.join();
    EXPECT_EQ(sink.WaitFor(0, std::chrono::milliseconds(0)), expected.lines);
  }
}

// Lines with no change among them (a new tree that holds none of the
// originals) reach the sink as the run without a journal gives them.
TEST(JournalTest, ARunWithNothingToChangeReportsEveryLine) {
  const auto make = [](FakeFileSystem& fs) {
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFolder("new", SampleTimes(1));
    for (int i = 0; i < 40; ++i) {
      const std::string folder = "d" + std::to_string(i);
      fs.AddFolder(P("orig/" + folder), SampleTimes(3));
      fs.AddFile(P("orig/" + folder + "/gone"), SampleTimes(5));
    }
  };
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    WalkOptions options;
    options.jobs = jobs;
    const VectorSink expected = ReportWithoutJournal(make, options);
    ASSERT_GT(expected.lines.size(), 40u);

    TempFolder temp;
    FakeFileSystem fs;
    make(fs);
    LockedFileSystem locked(fs);
    const std::string name = temp / "journal";
    const std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
    VectorSink sink;
    EXPECT_EQ(Journaled(locked, *journal, name, options, sink), RunEnd::kFinished);
    EXPECT_EQ(sink.lines, expected.lines);
  }
}

// What the system says when it gives no more threads.
std::string NoMoreThreads() {
  return std::make_error_code(std::errc::resource_unavailable_try_again).message();
}

// The times of a tree's entries below its root, path by path.
std::map<std::string, FileTimes> TreeTimes(FakeFileSystem& fs, const std::string& root,
                                           const std::vector<std::string>& folders) {
  std::map<std::string, FileTimes> all;
  for (const std::string& copy_folder : folders) {
    if (copy_folder == "new") continue;
    const std::string folder = root + copy_folder.substr(3);
    all[folder.substr(root.size())] = fs.Find(P(folder))->times;
    for (const char* file : {"/x", "/y", "/z"}) {
      if (const FakeFileSystem::Node* node = fs.Find(P(folder + file))) {
        all[folder.substr(root.size()) + file] = node->times;
      }
    }
  }
  return all;
}

// Where the system gives fewer threads than a run asks for (a limit on
// processes), the walk, the journal's threads and undo go on with those
// they got, down to the caller's alone, report and change what a run with
// all of them does, and say so once. A journaled run whose stage cannot
// start is refused before any change.
TEST(JournalTest, FewerThreadsThanAskedGiveTheSameRunAndSaySo) {
  std::vector<std::string> folders;
  const auto make = [&](FakeFileSystem& fs) {
    AddTree(fs, folders);
    for (const auto& [path, times] : TreeTimes(fs, "new", folders)) {
      fs.Find(P("new" + path))->times = SampleTimes(99);
    }
  };
  WalkOptions one;
  one.jobs = 1;
  const VectorSink expected = ReportWithoutJournal(make, one);
  const std::string refused = ": " + NoMoreThreads();
  struct Case {
    size_t allowed;
    std::string walk;     // the note without a journal
    std::string journal;  // with one; empty: refused
    std::string undo;
  };
  // At 4 jobs the walk asks for 4 workers; a journaled run first for its
  // stage, then for 4 threads that make changes, then for the walk's;
  // undo for 3 besides its caller's.
  const Case cases[] = {
      {0, "only 0 of 4 threads could be started for the walk", "", ""},
      {1, "only 1 of 4 threads could be started for the walk",
       "only 0 of 4 threads could be started for the walk",
       "only 1 of 3 threads could be started for undo"},
      {3, "only 3 of 4 threads could be started for the walk",
       "only 0 of 4 threads could be started for the walk", ""},
      {7, "", "only 2 of 4 threads could be started for the walk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    WalkOptions options;
    options.jobs = 4;
    TakeThreadShortfall();
    {
      const ThreadLimitForTests limit(c.allowed);
      EXPECT_EQ(ReportWithoutJournal(make, options).lines, expected.lines);
    }
    EXPECT_EQ(TakeThreadShortfall(), c.walk.empty() ? c.walk : c.walk + refused);

    TempFolder temp;
    FakeFileSystem fs;
    make(fs);
    const auto before = TreeTimes(fs, "new", folders);
    LockedFileSystem locked(fs);
    const std::string name = temp / "journal";
    std::unique_ptr<DataFile> journal = NewJournal(name, fs, "new");
    const size_t header = ReadFile(name).size();
    VectorSink sink;
    if (c.journal.empty()) {
      const ThreadLimitForTests limit(c.allowed);
      try {
        Journaled(locked, *journal, name, options, sink);
        ADD_FAILURE() << "a journaled run went on without its stage";
      } catch (const ThreadsUnavailable& error) {
        EXPECT_EQ(error.what(), "the journal's thread could not be started" + refused);
      }
      EXPECT_THAT(sink.lines, IsEmpty());
      EXPECT_THAT(fs.set_calls(), IsEmpty());
      EXPECT_TRUE(TreeTimes(fs, "new", folders) == before);
      EXPECT_EQ(ReadFile(name).size(), header) << "the journal holds no change";
      continue;
    }
    {
      const ThreadLimitForTests limit(c.allowed);
      EXPECT_EQ(Journaled(locked, *journal, name, options, sink), RunEnd::kFinished);
    }
    ASSERT_TRUE(journal->Close().ok());
    EXPECT_EQ(sink.lines, expected.lines);
    EXPECT_EQ(TakeThreadShortfall(), c.journal + refused);
    EXPECT_TRUE(TreeTimes(fs, "new", folders) == TreeTimes(fs, "orig", folders));

    VectorSink undone;
    UndoOutcome outcome;
    {
      const ThreadLimitForTests limit(c.allowed);
      ASSERT_TRUE(Undo(locked, name, "new", undone, outcome, 4).ok());
    }
    EXPECT_EQ(outcome.restored, before.size());
    EXPECT_EQ(outcome.not_restored, 0u);
    EXPECT_TRUE(TreeTimes(fs, "new", folders) == before);
    EXPECT_EQ(TakeThreadShortfall(), c.undo.empty() ? c.undo : c.undo + refused);
  }
}

// The platform's own layer: the journal's changes made and undone through
// it, on one thread and on several (on Windows the layer opens no folder
// anew by ".", so the journal must reach every folder from the root).
TEST(JournalTest, ARunAndItsUndoOnThePlatformsLayer) {
  const auto native = MakeNativeFileSystem();
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    TempFolder temp;
    const std::vector<std::string> entries = {
        "", "a", "sub", P("sub/b"), P("sub/deeper"), P("sub/deeper/c")};
    for (const char* tree : {"orig", "new"}) {
      std::filesystem::create_directories(temp.path() / tree / "sub" / "deeper");
      WriteFile(temp / (std::string(tree) + "/a"), "a");
      WriteFile(temp / P(std::string(tree) + "/sub/b"), "b");
      WriteFile(temp / P(std::string(tree) + "/sub/deeper/c"), "c");
    }
    // Times of whole 100 ns steps, which both platforms keep; deepest first.
    const auto times_of = [&](const std::string& tree) {
      std::map<std::string, FileTimes> all;
      std::unique_ptr<Folder> root;
      EXPECT_TRUE(native->OpenRoot(temp / tree, Tree::kCopy, root).ok());
      for (const std::string& entry : entries) {
        const std::filesystem::path path(entry);
        std::unique_ptr<Folder> folder;
        EXPECT_TRUE(
            native
                ->OpenRoot((temp.path() / tree / path.parent_path()).string(), Tree::kCopy, folder)
                .ok());
        EntryInfo info;
        EXPECT_TRUE(
            native->StatEntry(*folder, entry.empty() ? "" : path.filename().string(), info).ok());
        info.times.creation.reset();
        all[entry] = info.times;
      }
      return all;
    };
    int seed = 0;
    for (const char* tree : {"orig", "new"}) {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::filesystem::path path(*it);
        std::unique_ptr<Folder> folder;
        ASSERT_TRUE(
            native
                ->OpenRoot((temp.path() / tree / path.parent_path()).string(), Tree::kCopy, folder)
                .ok());
        ++seed;
        const FileTimes times{
            std::nullopt, {1'500'000'000 + seed, 100u * seed}, {1'400'000'000 + seed, 200u * seed}};
        ASSERT_TRUE(
            native->SetTimes(*folder, it->empty() ? "" : path.filename().string(), times, nullptr)
                .ok());
      }
    }
    const auto before = times_of("new");
    // Taken before the run: the walk lists the original folders, which moves
    // their access times where it cannot open them with O_NOATIME (Wine).
    const auto original = times_of("orig");
    const std::string name = temp / "journal";
    OpenedRoots roots;
    ASSERT_TRUE(native->OpenRoot(temp / "orig", Tree::kOriginal, roots.original).ok());
    ASSERT_TRUE(native->OpenRoot(temp / "new", Tree::kCopy, roots.copy).ok());
    std::unique_ptr<DataFile> journal;
    ASSERT_TRUE(CreateJournal(name, temp / "new", *roots.copy, journal).ok());
    WalkOptions options;
    options.jobs = jobs;
    options.include_root = true;
    RunLog no_log("");
    VectorSink run;
    JournaledRepairRun(*native, no_log, run, {.original = temp / "orig", .copy = temp / "new"},
                       std::move(roots), options, *journal, name);
    ASSERT_TRUE(journal->Close().ok());
    EXPECT_EQ(std::count(run.kinds.begin(), run.kinds.end(), LineKind::kModified), 6);
    EXPECT_EQ(times_of("new"), original);

    std::unique_ptr<DataFile> reading;
    ASSERT_TRUE(DataFile::OpenForReading(name, reading).ok());
    std::unique_ptr<Folder> copy;
    ASSERT_TRUE(native->OpenRoot(temp / "new", Tree::kCopy, copy).ok());
    VectorSink sink;
    UndoOutcome outcome;
    const Result undone =
        UndoJournal(*native, *reading, name, temp / "new", *copy, sink, {.jobs = jobs}, outcome);
    ASSERT_TRUE(undone.ok()) << undone.reason;
    EXPECT_EQ(outcome.restored, 6u) << ::testing::PrintToString(sink.lines);
    EXPECT_EQ(times_of("new"), before);
  }
}

}  // namespace
}  // namespace vendrel::testing
