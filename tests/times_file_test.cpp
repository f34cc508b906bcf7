// Times files and journals: the record format, the checks that refuse a
// malformed file before anything changes, and applying records through the
// walk as if they were the original tree.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "transfer/copy_run.h"
#include "transfer/times_file_system.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
    FileTimes times{FileTime{-5, 7}, {1, 2}, {3, 4}};
    AppendTimesRecord(line, TimesRecord::kFile, times, 42, "dir/" + name);
    ASSERT_EQ(line.back(), '\n');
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

// Writes `content` as a times file and opens it: the reason it is refused,
// empty when it is not.
std::string OpenProblem(const TempFolder& temp, const std::string& content, TimesCheck check = {}) {
  const std::string name = temp / "times.txt";
  WriteFile(name, content);
  std::unique_ptr<DataFile> file;
  const Result opened = DataFile::OpenForReading(name, file);
  EXPECT_TRUE(opened.ok()) << opened.reason;
  FakeFileSystem native;
  std::unique_ptr<TimesFileSystem> times;
  const Result checked = TimesFileSystem::Open(std::move(file), native, times, check);
  EXPECT_EQ(checked.ok(), times != nullptr);
  return checked.reason;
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
      {"journal given", "vendrel-journal 1 /photos\n" + root, "1: not a vendrel-times file"},
      {"dot dot", header + root + "f - 1 2 3 a/../../etc\n", "3: a path with .."},
      {"absolute", header + root + "f - 1 2 3 /etc/passwd\n", "3: an absolute path"},
      {"drive", header + root + "f - 1 2 3 C:/Windows\n", "3: an absolute path"},
      {"empty name", header + root + "f - 1 2 3 a//b\n", "3: an empty name"},
      {"duplicate", header + root + "f - 1 2 3 a\nf - 1 2 3 a\n", "4: a duplicate record for a"},
      {"root twice", header + root + root, "3: a duplicate record for the root"},
      {"no root first", header + "f - 1 2 3 a\n", "2: the first record is not the root's"},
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
    const TimesCheck check{.threads = threads, .split_above = 0};
    for (const auto& test : cases) {
      EXPECT_THAT(OpenProblem(temp, test.content, check), HasSubstr(test.problem))
          << test.what << ", " << threads << " threads";
    }
    EXPECT_EQ(OpenProblem(temp, header + root + "f - 1 2 3 a\r\n", check), "") << "CR LF line ends";
  }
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
    CopyRun(direct, no_log, expected, {.original = "orig", .copy = "new"}, options);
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
    CopyRun(*times, no_log, applied, {.original = times->root(), .copy = "new"}, options);
    EXPECT_EQ(applied.lines, expected.lines) << "jobs " << jobs;
    for (const char* path :
         {"new", "new/a", "new/sub", "new/sub/deeper", "new/sub/deeper/c", "new/z"}) {
      EXPECT_EQ(native.Find(P(path))->times, direct.Find(P(path))->times) << path;
    }
  }
}

// The journal holds every new-tree entry's times from before the run, and
// undoing puts them back, whatever the run changed.
TEST(TimesFileTest, UndoPutsBackWhatTheJournalHolds) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("orig", SampleTimes(1));
  fs.AddFile(P("orig/a"), SampleTimes(2));
  fs.AddFolder(P("orig/sub"), SampleTimes(3));
  fs.AddFile(P("orig/sub/b"), SampleTimes(4));
  fs.AddFolder("new", SampleTimes(11));
  fs.AddFile(P("new/a"), SampleTimes(12));
  fs.AddFolder(P("new/sub"), SampleTimes(13));
  fs.AddFile(P("new/sub/b"), SampleTimes(14));
  const std::string name = temp / "journal";
  std::unique_ptr<DataFile> journal;
  const Result created = DataFile::CreateNew(name, journal);
  ASSERT_TRUE(created.ok()) << created.reason;
  ASSERT_EQ(journal->Append(TimesHeader(kJournalFormat, "new")).code, Result::kOk);
  {
    JournalingFileSystem journaling(fs, *journal, name, 2);
    WalkOptions options;
    options.include_root = true;
    RunLog no_log("");
    VectorSink sink;
    CopyRun(journaling, no_log, sink, {.original = "orig", .copy = "new"}, options);
    journaling.Finish();
    ASSERT_TRUE(journal->Close().ok());
  }
  EXPECT_EQ(fs.Find(P("new/sub/b"))->times, SampleTimes(4));
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(1));

  std::unique_ptr<DataFile> reading;
  ASSERT_TRUE(DataFile::OpenForReading(name, reading).ok());
  VectorSink sink;
  UndoOutcome outcome;
  const Result undone = UndoJournal(fs, *reading, "new", sink, outcome);
  ASSERT_TRUE(undone.ok()) << undone.reason;
  EXPECT_EQ(outcome.restored, 4u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(fs.Find("new")->times, SampleTimes(11));
  EXPECT_EQ(fs.Find(P("new/a"))->times, SampleTimes(12));
  EXPECT_EQ(fs.Find(P("new/sub"))->times, SampleTimes(13));
  EXPECT_EQ(fs.Find(P("new/sub/b"))->times, SampleTimes(14));
}

// A journal file that remembers which of its bytes a sync has put on disk.
class WatchedJournal final : public DataFile {
 public:
  explicit WatchedJournal(DataFile& file) : file_(file) {}
  Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    return file_.ReadAt(offset, buffer, size, got);
  }
  Result Size(uint64_t& size) const override { return file_.Size(size); }
  Result Append(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return file_.Append(bytes);
  }
  Result Sync() override {
    size_t through = 0;
    {
      std::lock_guard lock(mu_);
      through = text_.size();
    }
    // As long as a disk may take: what is appended meanwhile waits for the
    // next sync.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Result synced = file_.Sync();
    std::lock_guard lock(mu_);
    synced_ = std::max(synced_, through);
    return synced;
  }
  Result Close() override { return file_.Close(); }

  // Whether a synced record ends in `path`.
  bool HoldsOnDisk(const std::string& path) const {
    std::lock_guard lock(mu_);
    return std::string_view(text_).substr(0, synced_).find(" " + path + "\n") !=
           std::string_view::npos;
  }

 private:
  DataFile& file_;
  mutable std::mutex mu_;
  std::string text_;
  size_t synced_ = 0;
};

// The in-memory layer, one call at a time, where listing a new-tree folder
// moves its access time (as on a system that cannot list without updating
// it) and every change is checked to find its entry's old times on disk.
class WatchingFileSystem final : public FileSystem {
 public:
  WatchingFileSystem(FakeFileSystem& fs, const WatchedJournal& journal)
      : fs_(fs), journal_(journal) {}

  void Pause(std::chrono::milliseconds) override {}
  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    std::string own = path;
    while (own.size() > 1 && own.back() == kSeparator) own.pop_back();
    const Result opened = fs_.OpenRoot(path, tree, folder);
    Wrap(folder, own, tree);
    return opened;
  }
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    Watched& watched = Unwrap(parent);
    const std::string path = name == "." ? watched.path : watched.path + kSeparator + name;
    if (tree == Tree::kCopy && path == replaced_on_open) {
      fs_.Find(path)->inode += 1000;  // another folder under the name now
      replaced_on_open.clear();
    }
    const Result opened = fs_.OpenSubfolder(*watched.inner, name, tree, folder);
    Wrap(folder, path, watched.tree == Tree::kCopy ? Tree::kCopy : tree);
    return opened;
  }
  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    std::lock_guard lock(mu_);
    Watched& watched = Unwrap(folder);
    if (watched.tree == Tree::kCopy && !watched.listed) {
      watched.listed = true;
      fs_.Find(watched.path)->times.access = kListedAt;
    }
    return fs_.ReadEntry(*watched.inner, entry);
  }
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    std::lock_guard lock(mu_);
    return fs_.StatEntry(*Unwrap(folder).inner, name, info);
  }
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    std::lock_guard lock(mu_);
    Watched& watched = Unwrap(folder);
    std::string path = watched.path + kSeparator + name;
    std::replace(path.begin(), path.end(), kSeparator, '/');
    path = path.substr(path.find('/') + 1);  // below the copy's root
    if (path.empty()) path.push_back('.');   // the root itself
    if (!journal_.HoldsOnDisk(path)) unjournaled.push_back(path);
    return fs_.SetTimes(*watched.inner, name, times, original);
  }

  static constexpr FileTime kListedAt{2'000'000'000, 0};
  std::vector<std::string> unjournaled;  // changed before the journal held them
  // A new-tree folder that is replaced by another, as its first open finds
  // it: not the folder its parent's listing named.
  std::string replaced_on_open;

 private:
  struct Watched final : Folder {
    FileId id() const override { return inner->id(); }
    std::unique_ptr<Folder> inner;
    std::string path;
    Tree tree = Tree::kOriginal;
    bool listed = false;
  };
  static void Wrap(std::unique_ptr<Folder>& folder, const std::string& path, Tree tree) {
    if (!folder) return;
    auto watched = std::make_unique<Watched>();
    watched->inner = std::move(folder);
    watched->path = path;
    watched->tree = tree;
    folder = std::move(watched);
  }
  static Watched& Unwrap(Folder& folder) { return dynamic_cast<Watched&>(folder); }

  FakeFileSystem& fs_;
  const WatchedJournal& journal_;
  std::mutex mu_;
};

// The journal is written while the walk runs, on threads of its own: still
// no entry changes before its old times are on disk, and no folder is listed
// for the journal after its times were set, also where a folder was replaced
// between its parent's listing and its own.
TEST(TimesFileTest, TheJournalKeepsAheadOfEveryChange) {
  for (const int jobs : {1, 2, 8}) {
    SCOPED_TRACE(jobs);
    TempFolder temp;
    FakeFileSystem fs;
    fs.AddFolder("orig", SampleTimes(1));
    fs.AddFolder("new", SampleTimes(2));
    int seed = 10;
    for (const char* top : {"a", "b", "c", "d", "e", "f"}) {
      for (const std::string tree : {"orig", "new"}) {
        fs.AddFolder(P(tree + "/" + top), SampleTimes(seed));
        for (const char* sub : {"1", "2", "3", "4"}) {
          const std::string folder = tree + "/" + top + "/" + sub;
          fs.AddFolder(P(folder), SampleTimes(seed + 1));
          for (const char* file : {"x", "y", "z"}) {
            fs.AddFile(P(folder + "/" + file), SampleTimes(seed + 2));
          }
        }
      }
      seed += 3;
    }
    for (const char* tree : {"orig", "new"}) fs.AddFolder(P(std::string(tree) + "/empty"));
    const std::string name = temp / "journal";
    std::unique_ptr<DataFile> file;
    const Result created = DataFile::CreateNew(name, file);
    ASSERT_TRUE(created.ok()) << created.reason;
    WatchedJournal journal(*file);
    ASSERT_TRUE(journal.Append(TimesHeader(kJournalFormat, "new")).ok());
    WatchingFileSystem watching(fs, journal);
    watching.replaced_on_open = P("new/b/2");
    {
      // A head start of a few records: the walk sets out while the journal's
      // threads are still listing, and catches them up.
      JournalingFileSystem journaling(watching, journal, name, jobs, /*head_start=*/256);
      WalkOptions options;
      options.include_root = true;
      options.jobs = jobs;
      RunLog no_log("");
      VectorSink sink;
      CopyRun(journaling, no_log, sink, {.original = "orig", .copy = "new"}, options);
      journaling.Finish();
      ASSERT_TRUE(journal.Close().ok());
    }
    EXPECT_THAT(watching.unjournaled, ::testing::IsEmpty());
    for (const char* path : {"", "/a", "/a/1", "/b/2", "/b/2/x", "/f/4", "/f/4/z", "/empty"}) {
      EXPECT_EQ(fs.Find(P(std::string("new") + path))->times,
                fs.Find(P(std::string("orig") + path))->times)
          << path;
    }
  }
}

TEST(TimesFileTest, UndoLeavesOutTheLastGroupOfAKilledRunAndRefusesAMalformedJournal) {
  TempFolder temp;
  FakeFileSystem fs;
  fs.AddFolder("new");
  fs.AddFile(P("new/a"), SampleTimes(1));
  fs.AddFile(P("new/b"), SampleTimes(1));
  const std::string a = "f - 10 20 0 a\n", b = "f - 30 40 0 b\n";
  const struct {
    std::string content;
    const char* problem;
    FileTime a_write, b_write;  // after the undo
  } cases[] = {
      {"vendrel-journal 1 new\n" + a + "f - 30 4", "", {0, 20}, SampleTimes(1).write},
      {"vendrel-journal 1 new\n" + a + b, "", {0, 20}, {0, 40}},
      {"vendrel-journal 1 new\n" + a + "f - 3x 40 0 b\n" + b, "3: a bad access time",
       SampleTimes(1).write, SampleTimes(1).write},
      {"vendrel-times 1 new\n" + a, "1: not a vendrel-journal file", SampleTimes(1).write,
       SampleTimes(1).write},
  };
  for (const auto& test : cases) {
    fs.Find(P("new/a"))->times = SampleTimes(1);
    fs.Find(P("new/b"))->times = SampleTimes(1);
    const std::string name = temp / "journal";
    WriteFile(name, test.content);
    std::unique_ptr<DataFile> journal;
    ASSERT_TRUE(DataFile::OpenForReading(name, journal).ok());
    VectorSink sink;
    UndoOutcome outcome;
    EXPECT_THAT(UndoJournal(fs, *journal, "new", sink, outcome).reason, HasSubstr(test.problem));
    EXPECT_EQ(fs.Find(P("new/a"))->times.write, test.a_write) << test.content;
    EXPECT_EQ(fs.Find(P("new/b"))->times.write, test.b_write) << test.content;
  }
}

}  // namespace
}  // namespace vendrel::testing
