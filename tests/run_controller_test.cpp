// The windows' run controller and what it is made of: the root checks the
// command line shares, the guard against swapped folders, the summary, and
// the state folder. On the in-memory file layer, with chosen birth times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include "tests/win32_test_support.h"
#else
#include <unistd.h>
#endif

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "transfer/core/forwarding_file_system.h"
#include "transfer/core/threads.h"
#include "transfer/run/root_checks.h"
#include "transfer/run/run_controller.h"
#include "transfer/run/run_summary.h"
#include "transfer/run/state_folder.h"
#include "transfer/run/swap_guard.h"

namespace vendrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives the run controller from check to finish on an in-memory tree, and tests the parts it is
// built from on their own. A controller test sets a file system, lets Check judge the request, and
// calls Start or Undo to put a worker to work. The worker's end callback wakes the waiting test,
// and Finish then yields the failure or nothing. Lines come from the worker through a locked sink.
// What the callback shares with the test is declared before the controller. Results are judged by
// lines, recorded time sets, journals and snapshots of times.
FileTime At(int64_t seconds, uint32_t nanoseconds = 0) { return {seconds, nanoseconds}; }

// The remainder feeds the sample, so 1000 and 5000 both pass 0. The creation time written over the
// sample afterwards is then the one difference this helper makes between entries born at those two
// moments.
FileTimes Born(int64_t seconds) {
  FileTimes times = SampleTimes(static_cast<int>(seconds % 1000));
  times.creation = At(seconds);
  return times;
}

// `older` pairs whose copy came plainly first and `newer` ones as after a
// copy, then `more`.
std::vector<BirthPair> Pairs(int older, int newer, std::vector<BirthPair> more = {}) {
  std::vector<BirthPair> pairs(static_cast<size_t>(older), {At(2000), At(1000)});
  pairs.insert(pairs.end(), static_cast<size_t>(newer), {At(1000), At(2000)});
  pairs.insert(pairs.end(), more.begin(), more.end());
  return pairs;
}

// An original saved anew after its copy was made is a new file, born later
// than the copy: in a swapped pair of folders it is a counterpart that says
// "not swapped", in a true copy one that says "swapped". Neither decides.
TEST(SwapGuardTest, LooksSwappedWhereThreeInFourKnownCounterpartsArePlainlyOlder) {
  const BirthPair unknown = {};
  const BirthPair older = {At(2000), At(1000)};               // the copy made first: swapped
  const BirthPair newer = {At(1000), At(2000)};               // as after a copy
  const BirthPair equal = {At(1000, 5), At(1000, 5)};         // a faithful copy repaired before
  const BirthPair close = {At(1000, 900'000'000), At(1000)};  // within a second
  const BirthPair half = {At(1000), std::nullopt};
  const struct {
    const char* name;
    BirthPair roots;
    std::vector<BirthPair> entries;
    bool swapped;
  } rows[] = {
      {"every counterpart older", older, Pairs(20, 0), true},
      {"swapped, one original saved anew", older, Pairs(19, 1), true},
      {"swapped, two originals saved anew", unknown, Pairs(18, 2), true},
      {"three in four older", unknown, Pairs(3, 1), true},
      {"fewer than three in four", unknown, Pairs(5, 2), false},
      {"a copy, one original saved anew", newer, Pairs(1, 19), false},
      {"a copy, two originals saved anew", unknown, Pairs(2, 18), false},
      {"a copy, half its originals saved anew", unknown, Pairs(10, 10), false},
      {"too few pairs to tell", unknown, Pairs(3, 0), false},
      {"roots newer: a root made before what was copied into it", newer, Pairs(20, 0), false},
      {"roots older, entries newer", older, Pairs(0, 20), false},
      {"repaired before: equal times", equal, {equal, equal, equal, equal}, false},
      {"equal times count against", unknown, Pairs(3, 0, {equal, equal}), false},
      {"within a second", unknown, {close, close, close, close}, false},
      {"times unknown say nothing", unknown, Pairs(4, 0, {unknown, half}), true},
      {"times unknown make no pair", unknown, Pairs(3, 0, {unknown, half, unknown}), false},
      {"nothing known: no guess", unknown, {unknown, half}, false},
      {"the roots alone decide nothing", older, {}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LooksSwapped(row.roots, row.entries), row.swapped) << row.name;
  }
}

// The first time is the one put into words; the second decides the precision. 1000.250 against
// 1000.750 would read the same in whole seconds, so .250 is appended, while against 5000 the
// seconds already tell them apart.
TEST(SwapGuardTest, BirthTextShowsMillisecondsOnlyWhereTheSecondsAgree) {
  EXPECT_EQ(BirthText(At(1000, 250'000'000), At(1000, 750'000'000)), LogTimestamp(1000) + ".250");
  EXPECT_EQ(BirthText(At(1000, 250'000'000), At(5000)), LogTimestamp(1000));
}

// orig/ and new/ with a file and a folder holding a file, with the birth
// times given (0: unknown), then `more` files e1, e2, ... `resaved`: the
// original of the first file was saved anew after the copy was made (their
// birth times the other way round); `roots_known` false: the roots' birth
// times are unknown.
struct Trees {
  FakeFileSystem fs;
  Trees(int64_t original_born, int64_t copy_born, int more = 0, bool resaved = false,
        bool roots_known = true) {
    const auto times = [](int64_t born) { return born == 0 ? FileTimes{} : Born(born); };
    for (const char* root : {"orig", "new"}) {
      const bool original = root[0] == 'o';
      const FileTimes t = times(original ? original_born : copy_born);
      const std::string r = root;
      fs.AddFolder(r, roots_known ? t : FileTimes{});
      fs.AddFile(P(r + "/f"), resaved ? times(original ? copy_born : original_born) : t);
      fs.AddFolder(P(r + "/d"), t);
      fs.AddFile(P(r + "/d/g"), t);
      for (int i = 1; i <= more; ++i) fs.AddFile(P(r + "/e" + std::to_string(i)), t);
    }
  }
};

TEST(SwapGuardTest, LookForSwapReadsTheRootsAndCounterpartsBelowThem) {
  const struct {
    int64_t original_born, copy_born;
    bool resaved, roots_known;
    bool swapped;
    size_t older;
  } rows[] = {
      {5000, 1000, false, true, true, 6}, {1000, 5000, false, true, false, 0},
      {0, 0, false, true, false, 0},      {5000, 5000, false, true, false, 0},
      {5000, 1000, true, false, true, 5}, {1000, 5000, true, false, false, 1},
  };
  // Its reads on as many threads as the sample, or as the system gives
  // (none: the caller reads them all).
  for (const int allowed : {-1, 0, 1}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.original_born) + " " + std::to_string(row.copy_born) +
                   (row.resaved ? " resaved" : "") +
                   ", threads to be had: " + std::to_string(allowed));
      Trees trees(row.original_born, row.copy_born, 3, row.resaved, row.roots_known);
      const Roots roots{.original = "orig", .copy = "new"};
      OpenedRoots opened;
      RootProblem problem;
      ASSERT_TRUE(OpenRoots(trees.fs, roots, opened, problem));
      std::optional<ThreadLimitForTests> limit;
      if (allowed >= 0) limit.emplace(static_cast<size_t>(allowed));
      const SwapEvidence evidence = LookForSwap(trees.fs, roots, opened);
      EXPECT_EQ(evidence.swapped, row.swapped);
      EXPECT_EQ(evidence.compared, row.original_born == 0 ? 0u : 6u);
      EXPECT_EQ(evidence.older, row.older);
      if (row.swapped) {
        // The roots' times, or else those of a counterpart that is older: not
        // the original saved anew, though it comes first.
        EXPECT_EQ(evidence.original_born, At(row.original_born));
        EXPECT_EQ(evidence.copy_born, At(row.copy_born));
        EXPECT_EQ(OlderCopiesText(evidence), std::to_string(row.older) +
                                                 " of 6 sampled copies are older than their "
                                                 "originals");
      }
      // The roots the walk starts from keep their listings.
      FolderEntry entry;
      std::vector<std::string> names;
      while (trees.fs.ReadEntry(*opened.original, entry)) {
        if (!IsDot(entry)) names.push_back(entry.name);
      }
      EXPECT_THAT(names, ElementsAre("f", "d", "e1", "e2", "e3"));
      EXPECT_TRUE(trees.fs.set_calls().empty());
    }
  }
  TakeThreadShortfall();
}

// problem.root names the tree to blame. Two equal roots blame the copy; with one root inside the
// other, the inner one is blamed, so orig/sub gives kCopy when it is the copy and kOriginal when
// it is the original.
TEST(RootChecksTest, RefusesEachRootThatCannotBeUsedNamingWhichAndWhy) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder(P("orig/sub"));
  fs.AddFolder("new");
  fs.AddFile("file");
  using Kind = RootProblem::Kind;
  const struct {
    Roots roots;
    bool ok;
    Tree root;
    Kind kind;
    std::string reason;
  } rows[] = {
      {{"orig", "new"}, true, Tree::kOriginal, Kind::kEmpty, ""},
      {{"", "new"}, false, Tree::kOriginal, Kind::kEmpty, ""},
      {{"orig", ""}, false, Tree::kCopy, Kind::kEmpty, ""},
      {{"missing", "new"}, false, Tree::kOriginal, Kind::kUnusable, "Not a directory"},
      {{"orig", "file"}, false, Tree::kCopy, Kind::kUnusable, "Not a directory"},
      {{"orig", "orig"}, false, Tree::kCopy, Kind::kSame, ""},
      {{"orig", P("orig/sub")}, false, Tree::kCopy, Kind::kInside, ""},
      {{P("orig/sub"), "orig"}, false, Tree::kOriginal, Kind::kInside, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.roots.original + " " + row.roots.copy);
    OpenedRoots opened;
    RootProblem problem;
    // CheckRootsApart compares the folders OpenRoots has opened, so the short circuit matters:
    // after a failed open it does not run, and problem keeps what the open reported.
    const bool ok = OpenRoots(fs, row.roots, opened, problem) &&
                    CheckRootsApart(fs, row.roots, opened, problem);
    EXPECT_EQ(ok, row.ok);
    if (ok) continue;
    EXPECT_EQ(problem.root, row.root);
    EXPECT_EQ(problem.kind, row.kind);
    EXPECT_EQ(problem.reason, row.reason);
  }
}

// CountingSink hands each line on and counts by kind. Of the six lines, two modified and one not
// copied are entries, which makes 3; the starting, folder and finished lines pass through without
// counting as entries.
TEST(RunSummaryTest, CountsEachKindAndWordsTheSummaryAsTheCommandLinePrintsIt) {
  VectorSink lines;
  CountingSink counting(lines);
  for (const LineKind kind : {LineKind::kStarting, LineKind::kOriginalFolder, LineKind::kModified,
                              LineKind::kModified, LineKind::kNotCopied, LineKind::kFinished}) {
    counting.AddLine(kind, "line");
  }
  EXPECT_EQ(lines.lines.size(), 6u);
  const LineCounts& counts = counting.counts();
  EXPECT_EQ(counts.entries(), 3u);
  EXPECT_FALSE(counts.AllDone());
  EXPECT_EQ(Summary(counts, WalkAction::kSet), "2 modified, 1 not copied, 0 not modified");
  EXPECT_EQ(Summary(counts, WalkAction::kSet, 4),
            "2 modified, 1 not copied, 0 not modified, 4 excluded");
  EXPECT_EQ(Summary(counts, WalkAction::kDryRun),
            "dry run: 2 would be modified, 1 not copied, 0 not modified; nothing was changed");
  // The window's form: the note of what the new tree cannot hold, once.
  EXPECT_EQ(SummaryLine(counts, WalkAction::kSet, "creation times cannot be set here"),
            "*** 2 modified, 1 not copied, 0 not modified; creation times cannot be set here");
  EXPECT_EQ(SummaryLine(counts, WalkAction::kSet, ""),
            "*** 2 modified, 1 not copied, 0 not modified");
  // An unlisted folder adds its own item at the end, which the earlier summaries leave out while
  // that count is zero. The noun stays plural even for 1.
  counting.AddLine(LineKind::kUnlistedFolder, "line");
  EXPECT_EQ(Summary(counting.counts(), WalkAction::kSet),
            "2 modified, 1 not copied, 0 not modified, 1 folders not listed");
}

// Lines as a window gets them: from the worker thread, one at a time.
// The lines of the controller's runs, taken as a window's timer takes them.
class WindowLines {
 public:
  explicit WindowLines(RunController& controller) : controller_(controller) {}
  std::vector<std::string> lines() {
    std::string batch;
    if (controller_.TakeLines(batch) > 0) {
      for (size_t start = 0;;) {
        const size_t end = batch.find('\n', start);
        lines_.push_back(batch.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return lines_;
  }

 private:
  RunController& controller_;
  std::vector<std::string> lines_;
};

class RunControllerTest : public ::testing::Test {
 protected:
  RunControllerTest()
      : state_(state_home_ / "state"), controller_([this] {
          const std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
        }) {}

  // Waits for the worker's end, as the window's event loop does, then
  // finishes the run.
  std::optional<RunFailure> WaitAndFinish() {
    std::unique_lock lock(mutex_);
    // The predicate covers both orders: an end that came before this wait is seen at once, and a
    // stray wake-up is ignored. The ten seconds bound the wait, so a worker that does not end
    // shows up as a failure here.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; }));
    // Reset for the next wait: a test may run and then undo, and a flag left true would let the
    // second wait return before that worker has ended.
    ended_ = false;
    // Finish is called without the lock, so nothing it waits for can be blocked on mutex_.
    lock.unlock();
    return controller_.Finish();
  }

  RunRequest Request(const std::string& original, const std::string& copy) {
    RunRequest request;
    request.folders = {.original = original, .copy = copy};
    request.mode_name = "Default";
    return request;
  }

  // Runs `request` to its end, expecting no failure.
  void RunToEnd(const RunRequest& request) {
    ASSERT_EQ(controller_.Check(request).verdict, RunCheck::Verdict::kReady);
    ASSERT_EQ(controller_.Start(), std::nullopt);
    EXPECT_FALSE(controller_.CanUndo()) << "nothing is undone during a run";
    ASSERT_EQ(WaitAndFinish(), std::nullopt);
  }

  // Undoes the last run to its end; returns what failed.
  std::optional<RunFailure> UndoToEnd() {
    // Start hands back early failures itself, while Undo's come out of Finish, so the caller gets
    // them from the value returned here. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(controller_.CanUndo());
    controller_.Undo();
    EXPECT_TRUE(controller_.running());
    EXPECT_FALSE(controller_.CanUndo());
    return WaitAndFinish();
  }

  // The lines from the `from`th on.
  std::vector<std::string> LinesFrom(size_t from) {
    const std::vector<std::string> all = lines_.lines();
    // A start beyond the end is cut back to the size, giving no lines: with 10 lines, 10 and 12
    // both yield an empty list.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  TempFolder state_home_;
  StateHome state_;  // before the controller: no run writes into the user's own
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  RunController controller_;
  WindowLines lines_{controller_};
};

// The times of every entry of the fake tree below `root`, by path.
std::map<std::string, FileTimes> Snapshot(FakeFileSystem& fs,
                                          const std::vector<std::string>& paths) {
  // Find's result is dereferenced at once, so each path has to be in the tree. As a map the
  // snapshot compares whole, and one changed time in one entry makes two of them differ.
  std::map<std::string, FileTimes> times;
  for (const std::string& path : paths) times[path] = fs.Find(path)->times;
  return times;
}

TEST_F(RunControllerTest, ARunSaysWhatItDoesAndWhatItDid) {
  Trees trees(1000, 5000);
  trees.fs.AddFile(P("orig/gone"), Born(1000));
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  const RunCheck check = controller_.Check(Request("orig", "new"));
  ASSERT_EQ(check.verdict, RunCheck::Verdict::kReady);
  controller_.Start();
  // The run is expected to count as running until Finish is called, even if the worker is already
  // through, so this does not depend on timing.
  EXPECT_TRUE(controller_.running());
  EXPECT_EQ(WaitAndFinish(), std::nullopt);
  EXPECT_FALSE(controller_.running());
  // The entries come in name order, d, f, gone, although f was added before d, and what lies in d
  // follows d at once. The roots themselves get no line, so the three modified are d, d/g and f.
  EXPECT_THAT(lines_.lines(),
              ElementsAre("*** Copying timestamps from orig to new (Default)", "*** Starting...",
                          "*** Original directory: " + P("orig/"), "Modified: " + P("new/d"),
                          "*** Original directory: " + P("orig/d/"), "Modified: " + P("new/d/g"),
                          "Modified: " + P("new/f"), "Not copied: " + P("orig/gone"),
                          "*** Finished", "*** 3 modified, 1 not copied, 0 not modified"));
}

// The fake layer as ntfs-3g behaves: listing a folder of `folders` moves
// its access time to `now`, whatever it was opened with.
class ListingMovesAccessLayer final : public ForwardingFileSystem {
 public:
  ListingMovesAccessLayer(FakeFileSystem& fake, const std::vector<std::string>& folders,
                          FileTime now)
      : ForwardingFileSystem(fake), fake_(fake), now_(now) {
    for (const std::string& folder : folders) by_id_[FileId{1, fake.Find(folder)->inode}] = folder;
  }
  void List(Folder& folder, Listing& listing) override {
    if (const auto found = by_id_.find(folder.id()); found != by_id_.end()) {
      fake_.Find(found->second)->times.access = now_;
    }
    inner_.List(folder, listing);
  }
  std::string_view ListingMovesAccess(Folder& /*folder*/) override { return "-o noatime"; }

 private:
  FakeFileSystem& fake_;
  FileTime now_;
  std::unordered_map<FileId, std::string> by_id_;
};

// The folders the swap guard lists before the walk reaches them give their
// counterparts the access times from before (the root too), and the
// summary line says how to keep the originals' as they are.
TEST_F(RunControllerTest, FoldersListedBeforeTheWalkGiveTheTimesTheyHadBefore) {
  Trees trees(1000, 5000);
  const std::map<std::string, FileTimes> before = {
      {"orig", trees.fs.Find("orig")->times}, {P("orig/d"), trees.fs.Find(P("orig/d"))->times}};
  controller_.SetFileSystem(std::make_unique<ListingMovesAccessLayer>(
      trees.fs, std::vector<std::string>{"orig", P("orig/d")}, At(9000)));
  RunRequest request = Request("orig", "new");
  request.options.include_root = true;
  RunToEnd(request);
  EXPECT_EQ(trees.fs.Find("new")->times, before.at("orig"));
  EXPECT_EQ(trees.fs.Find(P("new/d"))->times, before.at(P("orig/d")));
  EXPECT_EQ(trees.fs.Find(P("orig/d"))->times.access, At(9000)) << "listed";
  EXPECT_EQ(lines_.lines().back(),
            "*** 4 modified, 0 not copied, 0 not modified; listing moves the original folders' "
            "access times on this file system; mount it with -o noatime to keep them");
}

TEST_F(RunControllerTest, NothingStartsWhereTheFoldersAreRefused) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  for (const auto& [original, copy] :
       {std::pair{"", "new"}, std::pair{"orig", "missing"}, std::pair{"orig", "orig"}}) {
    SCOPED_TRACE(std::string(original) + " " + copy);
    const RunCheck check = controller_.Check(Request(original, copy));
    EXPECT_EQ(check.verdict, RunCheck::Verdict::kRefused);
    controller_.Start();
    EXPECT_FALSE(controller_.running());
  }
  EXPECT_TRUE(lines_.lines().empty());
  EXPECT_TRUE(trees.fs.set_calls().empty());
}

TEST_F(RunControllerTest, SwappedFoldersWaitForTheUsersWord) {
  Trees trees(5000, 1000, 3);  // the "copies" were there first
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  RunCheck check = controller_.Check(Request("orig", "new"));
  ASSERT_EQ(check.verdict, RunCheck::Verdict::kAskFirst);
  EXPECT_EQ(check.swap.copy_born, At(1000));
  EXPECT_EQ(check.swap.original_born, At(5000));
  controller_.Cancel();  // "No"
  controller_.Start();
  EXPECT_FALSE(controller_.running());
  EXPECT_TRUE(trees.fs.set_calls().empty());

  check = controller_.Check(Request("orig", "new"));
  ASSERT_EQ(check.verdict, RunCheck::Verdict::kAskFirst);
  controller_.Start();  // "Yes"
  EXPECT_EQ(WaitAndFinish(), std::nullopt);
  EXPECT_EQ(trees.fs.set_calls().size(), 6u);
}

// The log is opened before anything starts, the journal created after it:
// either failing, nothing starts and no journal is left behind.
TEST_F(RunControllerTest,
       ALogOrAJournalThatCannotBeMadeSaysFirstWhatFailedThenWhyAndNothingStarts) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  TempFolder temp;
  WriteFile(temp / "file", "a file where the state folder's parent should be");
  const struct {
    const char* name;
    std::string log_file;
    std::string state_home;
    std::string what;  // up to the path
    std::string path;
  } rows[] = {
      {"the log's folder missing", temp / "missing/Vendrel.log", state_home_ / "state",
       "The run log could not be written: ", temp / P("missing/Vendrel.log")},
      {"the state folder cannot be made", temp / "Vendrel.log", temp / "file",
       "The folder for the run's journal could not be made: ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const StateHome state(row.state_home);
    RunRequest request = Request("orig", "new");
    request.log_file = row.log_file;
    ASSERT_EQ(controller_.Check(request).verdict, RunCheck::Verdict::kReady);
    const std::optional<RunFailure> failure = controller_.Start();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->what, row.what + (row.path.empty() ? state.folder() : row.path));
    EXPECT_FALSE(failure->reason.empty());
    EXPECT_FALSE(controller_.running());
    EXPECT_FALSE(controller_.CanUndo());
    EXPECT_TRUE(state.Files().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(temp / "Vendrel.log")) << "the journal is made last";
  EXPECT_TRUE(lines_.lines().empty());
  EXPECT_TRUE(trees.fs.set_calls().empty());
}

#ifndef _WIN32
// A state folder that another user could read or swap the journal in is
// refused before anything is written: a link planted in its place (never
// followed, and its target left as it was), one that belongs to another
// user, one others may write in.
TEST_F(RunControllerTest, AStateFolderAnotherUserCouldReachIsRefused) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  TempFolder temp;
  const std::string target = temp / "elsewhere";
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> make;
    std::string reason;
  } rows[] = {
      {"a planted link",
       [&](const std::string& folder) {
         std::filesystem::create_directory(target);
         std::filesystem::permissions(target, std::filesystem::perms(0755));
         std::filesystem::create_directory_symlink(target, folder);
       },
       "It is a symbolic link (not followed)"},
      {"another user's",
       [&](const std::string& folder) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0700));
         ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
       },
       "It belongs to another user (uid " + std::to_string(kNobody) + ")"},
      {"written by others",
       [&](const std::string& folder) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0777));
       },
       "It may be written by other users (mode 777)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder home;
    const StateHome state(home.path().string());
    row.make(state.folder());
    ASSERT_EQ(controller_.Check(Request("orig", "new")).verdict, RunCheck::Verdict::kReady);
    const std::optional<RunFailure> failure = controller_.Start();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->what, "The folder for the run's journal cannot be used: " + state.folder());
    EXPECT_EQ(failure->reason, row.reason);
    EXPECT_FALSE(controller_.running());
    EXPECT_TRUE(state.Files().empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0755));
  EXPECT_TRUE(trees.fs.set_calls().empty());
  EXPECT_TRUE(lines_.lines().empty());
}
#endif

#ifdef _WIN32
// A state folder that is a junction (or, under Wine, a Unix link another
// user planted) is refused, never followed.
TEST_F(RunControllerTest, AStateFolderThatIsALinkIsRefused) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  TempFolder temp, home;
  const std::string target = temp / "elsewhere";
  std::filesystem::create_directory(target);
  const StateHome state(home.path().string());
  std::string why, unix_why;
  if (!MakeJunction(state.folder(), target, why) &&
      !MakeUnixLink(state.folder(), target, unix_why)) {
    GTEST_SKIP() << why << "; " << unix_why;
  }
  ASSERT_EQ(controller_.Check(Request("orig", "new")).verdict, RunCheck::Verdict::kReady);
  const std::optional<RunFailure> failure = controller_.Start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->what, "The folder for the run's journal cannot be used: " + state.folder());
  EXPECT_EQ(failure->reason, "It is a reparse point, a link or a junction (not followed)");
  EXPECT_TRUE(std::filesystem::is_empty(target));
}
#endif

// A run writes its journal into the state folder; undo puts back exactly
// the times from before the run, and only in the new tree.
TEST_F(RunControllerTest, UndoPutsBackExactlyTheTimesBeforeTheRun) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  const std::vector<std::string> entries = {"new",  P("new/f"),  P("new/d"),  P("new/d/g"),
                                            "orig", P("orig/f"), P("orig/d"), P("orig/d/g")};
  const auto before = Snapshot(trees.fs, entries);
  EXPECT_FALSE(controller_.CanUndo()) << "no run yet";
  RunToEnd(Request("orig", "new"));
  EXPECT_NE(Snapshot(trees.fs, entries), before);
  const std::vector<std::string> journals = state_.Files();
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_TRUE(journals[0].starts_with("run-") && journals[0].ends_with(".journal")) << journals[0];
  const std::string journal = state_.folder() + P("/") + journals[0];
  EXPECT_EQ(controller_.UndoJournalName(), journal);

  const size_t from = lines_.lines().size();
  ASSERT_EQ(UndoToEnd(), std::nullopt);
  EXPECT_EQ(Snapshot(trees.fs, entries), before);
  EXPECT_THAT(LinesFrom(from), ElementsAre("*** Undoing the last run on new (journal " + journal +
                                               "): entries told by their file ids",
                                           "Restored: " + P("new/f"), "Restored: " + P("new/d/g"),
                                           "Restored: " + P("new/d"), "*** Finished",
                                           "*** 3 restored, 0 not restored"));
  for (const std::string& set : trees.fs.set_calls()) {
    EXPECT_TRUE(set.starts_with("new")) << set << ": the original tree was written";
  }
  EXPECT_FALSE(controller_.CanUndo()) << "undone already";
  EXPECT_EQ(state_.Files(), journals) << "the journal stays, as the CLI's does";
}

// A run or an undo whose worker, or whose journal's stage, cannot be
// started is refused before any change, saying what failed and then the
// system's reason, and leaves no journal; a run that gets fewer threads
// than it asks for goes on, and its summary says so.
TEST_F(RunControllerTest, ThreadsTheSystemRefusesAreNamedAndNothingChangesWithoutThem) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  const std::vector<std::string> entries = {"new", P("new/f"), P("new/d"), P("new/d/g")};
  const auto before = Snapshot(trees.fs, entries);
  const std::string refused =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  // What failed and why, as the box shows them.
  const auto box = [](const std::optional<RunFailure>& failure) {
    return failure ? failure->what + " | " + failure->reason : std::string("none");
  };
  ASSERT_EQ(controller_.Check(Request("orig", "new")).verdict, RunCheck::Verdict::kReady);
  {
    const ThreadLimitForTests limit(0);
    EXPECT_EQ(box(controller_.Start()), "The run could not be started | " + refused);
    EXPECT_FALSE(controller_.running());
  }
  ASSERT_EQ(controller_.Check(Request("orig", "new")).verdict, RunCheck::Verdict::kReady);
  {
    const ThreadLimitForTests limit(1);  // the worker, not the journal's stage
    ASSERT_EQ(controller_.Start(), std::nullopt);
    EXPECT_EQ(
        box(WaitAndFinish()),
        "The run could not be started | the journal's thread could not be started: " + refused);
  }
  EXPECT_THAT(lines_.lines(), ElementsAre());
  EXPECT_THAT(trees.fs.set_calls(), ElementsAre());
  EXPECT_THAT(state_.Files(), ElementsAre());
  EXPECT_FALSE(controller_.CanUndo());
  ASSERT_EQ(controller_.Check(Request("orig", "new")).verdict, RunCheck::Verdict::kReady);
  {
    // The worker and the stage, which then makes the changes itself.
    const ThreadLimitForTests limit(2);
    ASSERT_EQ(controller_.Start(), std::nullopt);
    ASSERT_EQ(WaitAndFinish(), std::nullopt);
  }
  EXPECT_EQ(lines_.lines().back(),
            "*** 3 modified, 0 not copied, 0 not modified; only 0 of 1 threads could be started "
            "for the journal: " +
                refused);
  EXPECT_NE(Snapshot(trees.fs, entries), before);
  {
    const ThreadLimitForTests limit(0);
    EXPECT_EQ(box(controller_.Undo()), "The last run could not be undone: new | " + refused);
    EXPECT_FALSE(controller_.running());
    EXPECT_TRUE(controller_.CanUndo());
  }
  ASSERT_EQ(UndoToEnd(), std::nullopt);
  EXPECT_EQ(Snapshot(trees.fs, entries), before);
}

// The undo restores an entry only while it still has the times the run gave it. Here f gets other
// times in between, so it is reported and left alone, d/g and d go back, and the undo as a whole
// still ends without a failure.
TEST_F(RunControllerTest, AnEntryChangedSinceTheRunIsNotRestoredAndKeepsItsTimes) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  const FileTimes before_g = trees.fs.Find(P("new/d/g"))->times;
  RunToEnd(Request("orig", "new"));
  const FileTimes edited = SampleTimes(77);
  trees.fs.Find(P("new/f"))->times = edited;
  const size_t from = lines_.lines().size();
  ASSERT_EQ(UndoToEnd(), std::nullopt);
  EXPECT_THAT(LinesFrom(from),
              ElementsAre(::testing::StartsWith("*** Undoing the last run on new"),
                          "Not restored: " + P("new/f") + " (changed since the run)",
                          "Restored: " + P("new/d/g"), "Restored: " + P("new/d"), "*** Finished",
                          "*** 2 restored, 1 not restored"));
  EXPECT_EQ(trees.fs.Find(P("new/f"))->times, edited);
  EXPECT_EQ(trees.fs.Find(P("new/d/g"))->times, before_g);
}

// A run that changes nothing leaves no journal, and the run before it is
// still the one to undo.
TEST_F(RunControllerTest, TheLastRunToUndoIsTheLastThatChangedAnything) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  RunToEnd(Request("orig", "new"));
  const std::string journal = controller_.UndoJournalName();
  trees.fs.AddFolder("empty");
  RunToEnd(Request("orig", "empty"));  // no counterparts: nothing to change
  // All three entries count as not copied, d/g included: a folder without a counterpart does not
  // hide what is below it from the count.
  EXPECT_EQ(lines_.lines().back(), "*** 0 modified, 3 not copied, 0 not modified");
  EXPECT_EQ(state_.Files().size(), 1u) << "a journal of no change undoes nothing";
  EXPECT_TRUE(controller_.CanUndo());
  EXPECT_EQ(controller_.UndoJournalName(), journal);
}

// A folder that is gone, or another tree in its place: the undo is refused
// before any change, naming what failed, and can be taken up again once
// the tree is back.
TEST_F(RunControllerTest, UndoRefusesAFolderThatIsGoneOrAnotherTree) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  RunToEnd(Request("orig", "new"));
  const std::string journal = controller_.UndoJournalName();
  FakeFileSystem gone;
  FakeFileSystem other;
  other.AddFolder("elsewhere");
  other.AddFolder("new");  // another folder's identity
  other.AddFile(P("new/f"), trees.fs.Find(P("new/f"))->times);
  const struct {
    const char* name;
    FakeFileSystem& fs;
    std::string reason;
  } rows[] = {
      {"gone", gone, "Not a directory"},
      {"another tree", other,
       "It is not the tree the journal " + journal +
           " was made on: another folder (its file system gives no id to tell a remount by)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t from = lines_.lines().size();
    controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(row.fs));
    const std::optional<RunFailure> failure = UndoToEnd();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->what, "The last run could not be undone: new");
    EXPECT_EQ(failure->reason, row.reason);
    EXPECT_TRUE(LinesFrom(from).empty());
    EXPECT_TRUE(row.fs.set_calls().empty());
    EXPECT_TRUE(controller_.CanUndo()) << "still there to undo";
  }
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  ASSERT_EQ(UndoToEnd(), std::nullopt);
  EXPECT_EQ(lines_.lines().back(), "*** 3 restored, 0 not restored");
}

// A journal gone or damaged since the run: refused before any change,
// naming the journal.
TEST_F(RunControllerTest, AJournalThatCannotBeReadIsRefusedBeforeAnyChange) {
  Trees trees(1000, 5000);
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(trees.fs));
  RunToEnd(Request("orig", "new"));
  const std::string journal = controller_.UndoJournalName();
  const std::string whole = ReadFile(journal);
  // Taken after the run, so the comparison in the loop concerns the undo alone. The damaged
  // journal has its good lines first and the bad one last; an undo that restored while reading
  // would already have set times by then, and the count would have grown.
  const size_t sets = trees.fs.set_calls().size();
  const struct {
    const char* name;
    std::string text;  // the journal's; none: removed
    std::string reason_start;
  } rows[] = {
      {"damaged", whole + "s 9 nonsense\n", "5: "},
      {"removed", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The name is taken as UTF-8, which a path built from a plain string on Windows would read in
    // the local code page; going through u8string avoids that. Removing a file that is absent is
    // no error.
    std::filesystem::remove(std::filesystem::path(std::u8string(journal.begin(), journal.end())));
    if (!row.text.empty()) WriteFile(journal, row.text);
    const std::optional<RunFailure> failure = UndoToEnd();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->what, "The journal of the last run could not be read: " + journal);
    EXPECT_TRUE(failure->reason.starts_with(row.reason_start)) << failure->reason;
    EXPECT_FALSE(failure->reason.empty());
    EXPECT_EQ(trees.fs.set_calls().size(), sets);
    EXPECT_TRUE(controller_.CanUndo());
  }
}

// Holds the worker where it is until the test lets it go.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    // The result is ignored: after ten seconds the worker goes on by itself, so a test that fails
    // before Release does not leave it stuck.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; }));
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// Holds the walk at its first pause.
class HeldFileSystem final : public ForwardingFileSystem {
 public:
  HeldFileSystem(FileSystem& inner, Gate& gate) : ForwardingFileSystem(inner), gate_(gate) {}
  void Pause(std::chrono::milliseconds) override { gate_.Hold(); }

 private:
  Gate& gate_;
};

// Holds the first time set (an undo's first).
class HeldSetFileSystem final : public ForwardingFileSystem {
 public:
  HeldSetFileSystem(FileSystem& inner, Gate& gate) : ForwardingFileSystem(inner), gate_(gate) {}
  Result SetTimesIf(Folder& folder, const std::string& name, const TimesCondition& condition,
                    const FileTimes& times, bool& set) override {
    // Held before the call is passed on, so once the test sees the worker here, this undo has set
    // no time yet. Later calls find the gate released and go straight through.
    gate_.Hold();
    return ForwardingFileSystem::SetTimesIf(folder, name, condition, times, set);
  }

 private:
  Gate& gate_;
};

TEST_F(RunControllerTest, StopEndsTheRunAfterTheEntryInHandAndStillSumsItUp) {
  Trees trees(1000, 5000);
  Gate gate;
  controller_.SetFileSystem(std::make_unique<HeldFileSystem>(trees.fs, gate));
  RunRequest request = Request("orig", "new");
  request.options.pause = std::chrono::milliseconds(20);  // each visit pauses: the gate
  ASSERT_EQ(controller_.Check(request).verdict, RunCheck::Verdict::kReady);
  controller_.Start();
  // Waiting here fixes the moment of Stop: the worker is inside its first pause, with the opening
  // lines written and no entry changed yet. That is what makes the exact lines below possible.
  gate.WaitUntilHeld();
  EXPECT_FALSE(controller_.stopping());
  controller_.Stop();
  EXPECT_TRUE(controller_.stopping()) << "a window greys Stop once clicked";
  gate.Release();
  EXPECT_EQ(WaitAndFinish(), std::nullopt);
  EXPECT_THAT(lines_.lines(),
              ElementsAre("*** Copying timestamps from orig to new (Default)", "*** Starting...",
                          "*** Original directory: " + P("orig/"), "*** Stopped",
                          "*** 0 modified, 0 not copied, 0 not modified"));
  EXPECT_FALSE(controller_.stopping());
}

// Stop ends an undo after the changes in hand (a chunk of them); what it
// left can be undone after.
TEST_F(RunControllerTest, StopEndsAnUndoThatCanBeTakenUpAgain) {
  FakeFileSystem fs;
  fs.AddFolder("orig");
  fs.AddFolder("new");
  std::vector<std::string> entries;
  constexpr int kFiles = 9000;  // more than an undo's chunk
  for (int i = 0; i < kFiles; ++i) {
    // Counting from 10000 gives each name five digits, f10000 to f18999, so sorting by name and by
    // number agree.
    const std::string name = "f" + std::to_string(10000 + i);
    fs.AddFile(P("orig/" + name), SampleTimes(1));
    fs.AddFile(P("new/" + name), SampleTimes(2));
    entries.push_back(P("new/" + name));
  }
  controller_.SetFileSystem(std::make_unique<ForwardingFileSystem>(fs));
  const auto before = Snapshot(fs, entries);
  RunToEnd(Request("orig", "new"));

  Gate gate;
  // Put in after the run, so that the run's own work does not stop at the gate; the undo's first
  // time set does.
  controller_.SetFileSystem(std::make_unique<HeldSetFileSystem>(fs, gate));
  const size_t from = lines_.lines().size();
  // Undo is called directly because UndoToEnd would wait for an end that the closed gate holds
  // back.
  controller_.Undo();
  gate.WaitUntilHeld();
  controller_.Stop();
  EXPECT_TRUE(controller_.stopping());
  gate.Release();
  ASSERT_EQ(WaitAndFinish(), std::nullopt);
  const std::vector<std::string> stopped = LinesFrom(from);
  ASSERT_GE(stopped.size(), 3u);
  EXPECT_EQ(stopped[stopped.size() - 2], "*** Stopped");
  const std::string summary = stopped.back();
  EXPECT_TRUE(summary.starts_with("*** ") && summary.ends_with(" restored, 0 not restored"))
      << summary;
  EXPECT_NE(summary, "*** " + std::to_string(kFiles) + " restored, 0 not restored")
      << "the undo went on after Stop";
  EXPECT_NE(Snapshot(fs, entries), before);
  EXPECT_TRUE(controller_.CanUndo()) << "the rest is still to undo";

  // The same held file system serves again; its gate is open by now, so the second undo goes
  // through without a stop.
  ASSERT_EQ(UndoToEnd(), std::nullopt);
  EXPECT_EQ(lines_.lines().back(), "*** " + std::to_string(kFiles) + " restored, 0 not restored")
      << "what the first undo restored counts as restored";
  EXPECT_EQ(Snapshot(fs, entries), before);
  EXPECT_FALSE(controller_.CanUndo());
}

TEST(StateFolderTest, FollowsThePlatformsRules) {
#ifdef _WIN32
  const std::string saved = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
  _putenv_s("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local");
  EXPECT_EQ(StateFolder(), "C:\\Users\\me\\AppData\\Local\\Vendrel");
  _putenv_s("LOCALAPPDATA", "relative");
  EXPECT_EQ(StateFolder(), "");
  _putenv_s("LOCALAPPDATA", saved.c_str());
#else
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> home = saved("HOME"), state = saved("XDG_STATE_HOME");
  const struct {
    const char* home;
    const char* state;
    std::string folder;
  } rows[] = {
      {"/home/me", nullptr, "/home/me/.local/state/vendrel"},
      {"/home/me", "/var/state", "/var/state/vendrel"},
      {"/home/me", "relative/state", "/home/me/.local/state/vendrel"},  // ignored, as XDG asks
      {nullptr, nullptr, ""},
  };
  for (const auto& row : rows) {
    row.home ? setenv("HOME", row.home, 1) : unsetenv("HOME");
    row.state ? setenv("XDG_STATE_HOME", row.state, 1) : unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(StateFolder(), row.folder)
        << (row.home ? row.home : "-") << " " << (row.state ? row.state : "-");
  }
  // Made with what is missing above it, its owner's alone.
  TempFolder temp;
  setenv("XDG_STATE_HOME", (temp / "a/b").c_str(), 1);
  std::string folder;
  std::unique_ptr<PrivateFolder> held;
  ASSERT_TRUE(OpenStateFolder(held, folder).ok());
  EXPECT_EQ(folder, temp / "a/b/vendrel");
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
  state ? setenv("XDG_STATE_HOME", state->c_str(), 1) : unsetenv("XDG_STATE_HOME");
#endif
}

}  // namespace
}  // namespace vendrel::testing
