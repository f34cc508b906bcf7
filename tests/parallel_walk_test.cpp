// The walk on worker threads must report exactly what the sequential walk
// reports, on seeded random trees with loops, links, missing entries,
// unreadable folders and counterparts whose times cannot be set, and leave
// the new tree the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "transfer/run/repair_run.h"

namespace vendrel::testing {
namespace {

class RandomTrees {
 public:
  RandomTrees(uint32_t seed, std::string base) : random_(seed), base_(std::move(base)) {}

  void Make() {
    Folder("orig", "new", 0);
    // Every entry of the new tree starts with the same known times, so that
    // the entries a run leaves alone compare equal across runs.
    // The original tree gets seeded times. Both are listed first: listing a
    // folder moves its access time.
    for (const char* root : {"/orig", "/new"}) {
      std::vector<std::string> all{base_ + root};
      for (auto it = std::filesystem::recursive_directory_iterator(base_ + root);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        all.push_back(it->path().string());
      }
      std::sort(all.begin(), all.end());
      for (const std::string& path : all) {
        if (std::string(root) == "/orig") {
          Times(path);
        } else {
          const timespec fixed[2] = {{500'000'000, 1}, {600'000'000, 2}};
          utimensat(AT_FDCWD, path.c_str(), fixed, AT_SYMLINK_NOFOLLOW);
        }
      }
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  void Times(const std::string& path) {
    const timespec ts[2] = {{1'000'000'000 + Pick(1'000'000), Pick(1'000'000'000)},
                            {1'100'000'000 + Pick(1'000'000), Pick(1'000'000'000)}};
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }

  std::string Name(int i) {
    static const char* const kOdd[] = {"plain", "two\nlines", "tab\there", "sp ace", "-dash"};
    return std::string(kOdd[Pick(5)]) + std::to_string(i);
  }

  void Folder(const std::string& orig, const std::string& copy, int depth) {
    const std::string o = base_ + "/" + orig, n = base_ + "/" + copy;
    mkdir(o.c_str(), 0755);
    mkdir(n.c_str(), 0755);
    // nobody owns both trees, so that its listings leave access times alone.
    chown(o.c_str(), kNobody, kNobody);
    chown(n.c_str(), kNobody, kNobody);
    const int entries = 2 + Pick(depth < 2 ? 12 : 6);
    for (int i = 0; i < entries; ++i) {
      const std::string name = Name(i);
      const std::string op = orig + "/" + name, np = copy + "/" + name;
      const std::string oa = base_ + "/" + op, na = base_ + "/" + np;
      const int kind = Pick(10);
      if (kind < 5 || depth >= 4) {  // a file, mostly copied
        WriteFile(oa, "x");
        chown(oa.c_str(), kNobody, kNobody);
        const int side = Pick(10);
        if (side < 7) {
          WriteFile(na, "x");
          chown(na.c_str(), side == 0 ? 0 : kNobody, kNobody);  // root's: cannot be set
        } else if (side == 7) {
          mkdir(na.c_str(), 0755);  // the other kind
        }                           // else missing
      } else if (kind < 8) {        // a folder
        Folder(op, np, depth + 1);
        if (Pick(8) == 0) chmod(oa.c_str(), 0);  // unreadable, even for its owner
        if (Pick(10) == 0) {
          std::filesystem::remove_all(na);  // missing with all below
        }
      } else if (kind == 8) {  // a link: up the tree (a loop), to a sibling, or dangling
        // (".." stays inside the original tree only below its root.) No link
        // makes a folder reachable twice: following a link counts as reading
        // it, which moves its access time, and two visits of one folder may
        // then see it before or after that depending on timing.
        const char* const targets[] = {".", "nowhere", "only-new", ".."};
        const char* target = targets[Pick(depth == 0 ? 3 : 4)];
        symlink(target, oa.c_str());
        lchown(oa.c_str(), kNobody, kNobody);
        if (Pick(3) > 0) symlink(target, na.c_str());
        lchown(na.c_str(), kNobody, kNobody);
      } else {  // the new tree has a link out of it where the original has a folder
        Folder(op, np, 4);
        std::filesystem::remove_all(na);
        symlink(base_.c_str(), na.c_str());
      }
    }
    WriteFile(n + "/only-new", "y");
  }

  std::mt19937 random_;
  std::string base_;
};

// Folders reachable many times through links from folders of their own
// level, whose counterparts are missing, copied as links, or real folders:
// a folder already walked below a missing counterpart is walked no more, and
// which walk comes first is the sequential order's, whichever thread gets
// there first.
void MakeFanOut(uint32_t seed, const std::string& base) {
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  constexpr int kLevels = 12;
  for (const char* root : {"/orig", "/new"}) mkdir((base + root).c_str(), 0755);
  for (int level = 0; level < kLevels; ++level) {
    const std::string name = "/n" + std::to_string(level);
    const bool copied = pick(6) > 0;
    for (const char* root : {"/orig", "/new"}) {
      const bool orig = std::string(root) == "/orig";
      if (!orig && !copied) continue;
      const std::string folder = base + root + name;
      mkdir(folder.c_str(), 0755);
      mkdir((folder + "/sub").c_str(), 0755);
      for (int f = 0; f < 4; ++f) WriteFile(folder + "/f" + std::to_string(f), "x");
      WriteFile(folder + "/sub/g", "x");
    }
    for (int l = 0; level + 1 < kLevels && l < 3; ++l) {
      const std::string link = name + "/l" + std::to_string(l);
      const std::string target =
          "../n" + std::to_string(level + 1 + pick(2) * (level + 2 < kLevels));
      symlink(target.c_str(), (base + "/orig" + link).c_str());
      if (!copied) continue;
      switch (pick(4)) {
        case 0:
          symlink(target.c_str(), (base + "/new" + link).c_str());  // as cp -r leaves it
          break;
        case 1:  // as cp -rL leaves it, in part
          mkdir((base + "/new" + link).c_str(), 0755);
          WriteFile(base + "/new" + link + "/f1", "x");
          break;
        default:  // missing
          break;
      }
    }
  }
  // The original's access times lie ahead, so that following a link (which
  // counts as reading it) does not move them whichever walk follows it first.
  const time_t ahead = 4'000'000'000;  // in 2096
  std::vector<std::string> all;
  for (const char* root : {"/orig", "/new"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(base + root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      all.push_back(it->path().string());
    }
  }
  std::sort(all.begin(), all.end());
  for (const std::string& path : all) {
    lchown(path.c_str(), kNobody, kNobody);
    const bool orig = path.starts_with(base + "/orig");
    const timespec ts[2] = {{orig ? ahead + pick(1000) : 500'000'000, pick(1'000'000'000)},
                            {orig ? 1'000'000'000 + pick(1'000'000) : 600'000'000, 2}};
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  for (const char* root : {"/orig", "/new"}) lchown((base + root).c_str(), kNobody, kNobody);
}

using TreeMaker = void (*)(uint32_t seed, const std::string& base);

void MakeRandomTrees(uint32_t seed, const std::string& base) { RandomTrees(seed, base).Make(); }

struct Outcome {
  std::string lines, log;
  std::map<std::string, std::pair<int64_t, int64_t>> copy_tree;  // path -> mtime ns, atime ns
  int status = -1;
};

void Capture(const std::string& folder, Outcome& outcome) {
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    outcome.copy_tree[it->path().string().substr(folder.size())] = {
        st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
        st.st_atim.tv_sec * 1'000'000'000LL + st.st_atim.tv_nsec};
  }
}

// Makes the trees for `seed`, runs one Copy run in a child (as nobody when
// this is root, so that permissions bite) and returns what it did.
Outcome RunOnce(const TempFolder& temp, uint32_t seed, const WalkOptions& options, TreeMaker make) {
  const std::string base = temp / "t";
  RemoveTree(base);
  std::filesystem::remove(temp / "Vendrel.log");
  mkdir(base.c_str(), 0755);
  make(seed, base);
  const std::string log = temp / "Vendrel.log";
  WriteFile(log, "");
  chown(log.c_str(), kNobody, kNobody);
  const ChildResult child = RunInChild(
      [&](std::string& out) {
        VectorSink sink;
        RunLog run_log(log);
        auto fs = MakeNativeFileSystem();
        WalkOptions counted = options;
        std::atomic<uint64_t> excluded{0};
        counted.excluded = &excluded;
        RepairRun(*fs, run_log, sink, {.original = base + "/orig", .copy = base + "/new"}, counted);
        for (const auto& line : sink.lines) out += line + "\n";
        out += "(" + std::to_string(excluded.load()) + " excluded)\n";
        return 0;
      },
      /*as_nobody=*/geteuid() == 0);
  EXPECT_EQ(child.err, "");
  Outcome outcome;
  outcome.lines = child.out;
  outcome.status = child.status;
  // Log records without their time stamps ("dd.mm.yyyy hh:nn:ss").
  for (const std::string& record : SplitCrLf(ReadFile(log))) {
    outcome.log += (record.size() > 19 ? record.substr(19) : record) + "\n";
  }
  Capture(base + "/new", outcome);
  return outcome;
}

void ExpectSameReport(const WalkOptions& parallel, const char* what,
                      TreeMaker make = MakeRandomTrees) {
  if (::testing::Test::IsSkipped()) return;
  WalkOptions sequential = parallel;
  sequential.jobs = 1;
  TempFolder temp{TempFolder::ForOtherUsers{}};  // the same paths for both runs
  if (geteuid() == 0 && !temp.why_unreachable().empty()) GTEST_SKIP() << temp.why_unreachable();
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(std::string(what) + ", seed " + std::to_string(seed));
    const Outcome one = RunOnce(temp, seed, sequential, make);
    const Outcome many = RunOnce(temp, seed, parallel, make);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(many.status, 0);
    EXPECT_GT(one.lines.size(), 100u);
    EXPECT_EQ(many.lines, one.lines);
    EXPECT_EQ(many.log, one.log);
    for (const auto& [path, times] : one.copy_tree) {
      const auto other = many.copy_tree.find(path);
      EXPECT_TRUE(other != many.copy_tree.end() && other->second == times)
          << "new tree differs at " << path << ": " << times.first << " " << times.second << " vs "
          << (other != many.copy_tree.end()
                  ? std::to_string(other->second.first) + " " + std::to_string(other->second.second)
                  : "none");
    }
    EXPECT_EQ(many.copy_tree.size(), one.copy_tree.size());
  }
}

TEST(ParallelWalkTest, ReportEqualsTheSequentialOne) {
  WalkOptions options;
  options.jobs = 8;
  ExpectSameReport(options, "8 jobs");
}

TEST(ParallelWalkTest, ReportEqualsTheSequentialOneWhenWorkersMustWait) {
  // Tiny bounds make workers wait for the report and the emitting thread
  // walk subtrees itself.
  WalkOptions options;
  options.jobs = 4;
  options.max_waiting_lines = 3;
  options.max_queued_folders = 2;
  ExpectSameReport(options, "tight bounds");
  // Workers that found no room wait until a quarter of the lines are out.
  options.jobs = 8;
  options.max_waiting_lines = 8;
  options.max_queued_folders = 4;
  ExpectSameReport(options, "room made in steps");
  options.jobs = 2;
  options.max_waiting_lines = 1;
  options.max_queued_folders = 1;
  ExpectSameReport(options, "tightest bounds");
}

TEST(ParallelWalkTest, EveryOptionGivesTheSameReport) {
  WalkOptions options;
  options.jobs = 8;
  options.mode = TransferMode::kModification;
  options.include_root = true;
  options.same_size = true;
  ExpectSameReport(options, "same size, include root");
  options.action = WalkAction::kCheck;
  ExpectSameReport(options, "check");
  options.action = WalkAction::kDryRun;
  options.pause = std::chrono::milliseconds(1);
  ExpectSameReport(options, "dry run with pause");
}

TEST(ParallelWalkTest, FoldersReachedThroughManyLinksGiveTheSameReport) {
  WalkOptions options;
  options.jobs = 8;
  ExpectSameReport(options, "8 jobs", MakeFanOut);
  options.max_waiting_lines = 3;
  options.max_queued_folders = 2;
  ExpectSameReport(options, "tight bounds", MakeFanOut);
  options.action = WalkAction::kCheck;
  ExpectSameReport(options, "check", MakeFanOut);
}

TEST(ParallelWalkTest, ExclusionsGiveTheSameReport) {
  WalkOptions options;
  options.jobs = 8;
  for (const char* pattern : {"tab*", "*/sp ace*", "-dash*/", "**/plain1"}) {
    ASSERT_TRUE(options.exclude.Add(pattern).ok());
  }
  ExpectSameReport(options, "exclusions");
}

// The fake layer for worker threads: every call under one mutex. After
// `stop_after` counterparts got their times it raises the stop signal, and
// from then on counts the times still set.
class SerializedFileSystem final : public FileSystem {
 public:
  SerializedFileSystem(FakeFileSystem& fs, StopSignal& stop, size_t stop_after)
      : fs_(fs), stop_(stop), stop_after_(stop_after) {}

  void Pause(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mu_);
    fs_.Pause(duration);
  }
  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    return fs_.OpenRoot(path, tree, folder);
  }
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    return fs_.OpenSubfolder(parent, name, tree, folder);
  }
  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    std::lock_guard lock(mu_);
    return fs_.ReadEntry(folder, entry);
  }
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    std::lock_guard lock(mu_);
    return fs_.StatEntry(folder, name, info);
  }
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    std::lock_guard lock(mu_);
    Result result = fs_.SetTimes(folder, name, times, original);
    if (result.ok()) {
      if (stop_.requested()) ++set_after_stop_;
      if (fs_.set_calls().size() == stop_after_) stop_.Request();
    }
    return result;
  }
  size_t OpenFoldersLeft() override {
    std::lock_guard lock(mu_);
    return fs_.OpenFoldersLeft();
  }

  size_t set_after_stop() const { return set_after_stop_; }

 private:
  std::mutex mu_;
  FakeFileSystem& fs_;
  StopSignal& stop_;
  const size_t stop_after_;
  size_t set_after_stop_ = 0;
};

// 40 folders of 30 files, each folder with two entries that were not copied.
void MakeWideTrees(FakeFileSystem& fs) {
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    fs.AddFolder(r);
    for (int d = 0; d < 40; ++d) {
      const std::string folder = r + "/d" + std::to_string(d);
      fs.AddFolder(P(folder), SampleTimes(d));
      for (int f = 0; f < 30; ++f) {
        if (r == "new" && f % 15 == 7) continue;
        fs.AddFile(P(folder + "/f" + std::to_string(f)), SampleTimes(f));
      }
    }
  }
}

TEST(ParallelWalkTest, StopEndsTheRunAndReportsWhatWasDone) {
  struct Row {
    int jobs;
    size_t max_waiting_lines;
    size_t stop_after;  // counterparts set before the stop
  };
  const Row rows[] = {{4, 16384, 1}, {4, 16384, 200}, {8, 64, 500}, {2, 1, 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE("jobs " + std::to_string(row.jobs) + ", stop after " +
                 std::to_string(row.stop_after));
    // The whole report, for the order of the lines.
    FakeFileSystem whole_fs;
    MakeWideTrees(whole_fs);
    TempFolder whole_temp;
    RunLog whole_log(whole_temp / "Vendrel.log");
    VectorSink whole;
    RepairRun(whole_fs, whole_log, whole, {.original = P("orig"), .copy = P("new")}, WalkOptions{});

    FakeFileSystem fake;
    MakeWideTrees(fake);
    StopSignal stop;
    SerializedFileSystem fs(fake, stop, row.stop_after);
    TempFolder temp;
    RunLog log(temp / "Vendrel.log");
    VectorSink sink;
    WalkOptions options;
    options.jobs = row.jobs;
    options.max_waiting_lines = row.max_waiting_lines;
    options.stop = &stop;
    EXPECT_EQ(RepairRun(fs, log, sink, {.original = P("orig"), .copy = P("new")}, options),
              RunEnd::kStopped);
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.back(), "*** Stopped");

    // Workers took no new folder: at most the entries in hand were still set.
    EXPECT_LE(fs.set_after_stop(), static_cast<size_t>(row.jobs));
    EXPECT_LT(fake.set_calls().size(), whole_fs.set_calls().size());
    // Every counterpart that got its times is reported, and every line
    // reported comes in the order of the whole report.
    size_t modified = 0, not_copied = 0;
    auto next = whole.lines.begin();
    for (size_t i = 1; i + 1 < sink.lines.size(); ++i) {
      const std::string& line = sink.lines[i];
      modified += line.rfind("Modified: ", 0) == 0;
      not_copied += line.rfind("Not copied: ", 0) == 0;
      next = std::find(next, whole.lines.end(), line);
      ASSERT_NE(next, whole.lines.end()) << "out of order or unknown: " << line;
    }
    EXPECT_EQ(modified, fake.set_calls().size());
    // Each "Not copied: " line has its record: the log is written on a stop.
    const size_t header = SplitCrLf(ReadFile(whole_log.file_name())).size() -
                          static_cast<size_t>(std::count_if(
                              whole.lines.begin(), whole.lines.end(), [](const std::string& line) {
                                return line.rfind("Not copied: ", 0) == 0;
                              }));
    EXPECT_EQ(SplitCrLf(ReadFile(log.file_name())).size(), header + not_copied);
  }
}

// vendrel-cli ARGS in a child that may hold `descriptors` open at most (soft
// and hard limit, as `ulimit -n` sets them); its output and exit status.
struct CliRun {
  std::string out;
  int status = -1;
};
CliRun RunCliWithDescriptors(const TempFolder& temp, std::vector<std::string> args,
                             rlim_t descriptors) {
  const std::string out = temp / "cli.out";
  args.insert(args.begin(), VENDREL_CLI_PATH);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    for (int other = 3; other < 4096; ++other) close(other);  // only stdio counts
    const rlimit limit{descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {ReadFile(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ParallelWalkTest, FewDescriptorsGiveTheOneThreadReport) {
  TempFolder temp;
  // Wide: 150 folders with a subfolder each. Deep: a chain of 30 folders.
  for (const char* root : {"wide/o", "wide/n"}) {
    for (int d = 0; d < 150; ++d) {
      const std::string folder = temp / (std::string(root) + "/d" + std::to_string(d));
      std::filesystem::create_directories(folder + "/s");
      WriteFile(folder + "/f", "x");
      WriteFile(folder + "/s/g", "x");
    }
  }
  // Deep: a chain of 30 folders, each with a file after its subfolder; and
  // a bare chain.
  std::string chain;
  for (int d = 0; d < 30; ++d) {
    chain += "/c" + std::to_string(d);
    for (const char* root : {"deep/o", "deep/n"}) {
      std::filesystem::create_directories(temp / (root + chain));
      WriteFile(temp / (root + chain + "/z"), "x");
    }
  }
  std::filesystem::create_directories(temp / ("bare/o" + chain));
  std::filesystem::create_directories(temp / ("bare/n" + chain));
  constexpr rlim_t kDescriptors = 20;

  const std::string wide_log = temp / "wide.log";
  std::string wide_report;
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("wide, -j ") + jobs);
    std::filesystem::remove(wide_log);
    const CliRun run = RunCliWithDescriptors(
        temp, {"-j", jobs, "--log", wide_log, temp / "wide/o", temp / "wide/n"}, kDescriptors);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("vendrel-cli: 600 modified, 0 not copied, 0 not modified\n"),
              std::string::npos)
        << run.out;
    if (wide_report.empty()) wide_report = run.out;
    EXPECT_EQ(run.out, wide_report);
  }

  // Flat: one folder of 3,000 files with a few subfolders among them, its
  // entries shared out between the workers in slices.
  for (const char* root : {"flat/o", "flat/n"}) {
    std::filesystem::create_directories(temp / root);
    for (int f = 0; f < 3000; ++f) {
      const std::string name = temp / (std::string(root) + "/f" + std::to_string(f));
      if (f % 700 == 3) {
        std::filesystem::create_directories(name + "/s");
        WriteFile(name + "/s/g", "x");
      } else if (std::string(root) == "flat/o" || f % 250 != 0) {
        WriteFile(name, "x");
      }
    }
  }
  const std::string flat_log = temp / "flat.log";
  std::string flat_report, flat_records;
  for (const char* jobs : {"1", "2", "8", "32"}) {
    SCOPED_TRACE(std::string("flat, -j ") + jobs);
    std::filesystem::remove(flat_log);
    const CliRun run = RunCliWithDescriptors(
        temp, {"-j", jobs, "--log", flat_log, temp / "flat/o", temp / "flat/n"}, kDescriptors);
    EXPECT_EQ(run.status, 1) << run.out;  // the files not copied
    std::string records;
    for (const std::string& record : SplitCrLf(ReadFile(flat_log))) {
      records += (record.size() > 19 ? record.substr(19) : record) + "\n";  // without stamps
    }
    if (flat_report.empty()) {
      flat_report = run.out;
      flat_records = records;
    }
    EXPECT_EQ(run.out, flat_report);
    EXPECT_EQ(records, flat_records);
  }
  EXPECT_NE(flat_report.find("Not copied: "), std::string::npos);

  // The parallel walk holds folders only for the visits in progress: it
  // reaches the end of the chain.
  const CliRun many =
      RunCliWithDescriptors(temp, {"-j", "8", temp / "deep/o", temp / "deep/n"}, kDescriptors);
  EXPECT_EQ(many.status, 0) << many.out;
  EXPECT_NE(many.out.find("vendrel-cli: 60 modified, 0 not copied, 0 not modified\n"),
            std::string::npos)
      << many.out;

  // On a bare chain a folder has nothing left once its subfolder is
  // entered: the one-thread walk closes it, and reaches the end too.
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("bare chain, -j ") + jobs);
    const CliRun bare =
        RunCliWithDescriptors(temp, {"-j", jobs, temp / "bare/o", temp / "bare/n"}, kDescriptors);
    EXPECT_EQ(bare.status, 0) << bare.out;
    EXPECT_NE(bare.out.find("vendrel-cli: 30 modified, 0 not copied, 0 not modified\n"),
              std::string::npos)
        << bare.out;
  }

  // The one-thread walk holds two folders per level whose entries are not
  // all done, and runs out on the chain with its files: the line names the
  // reason, and the run log has the record.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the one-thread run out of descriptors: under the sanitizers that trips UBSan's "
                  "vptr check itself (it needs a descriptor to read memory)";
#endif
  const std::string deep_log = temp / "deep.log";
  const CliRun one = RunCliWithDescriptors(
      temp, {"-j", "1", "--log", deep_log, temp / "deep/o", temp / "deep/n"}, kDescriptors);
  EXPECT_EQ(one.status, 1) << one.out;
  // Which tree's folder fails to open first depends on the descriptors the
  // process started with; either line names the reason.
  const std::string reason = " (" + std::string(std::strerror(EMFILE)) + ")\n";
  EXPECT_NE(one.out.find(reason), std::string::npos) << one.out;
  EXPECT_NE(ReadFile(deep_log).find(std::strerror(EMFILE)), std::string::npos)
      << ReadFile(deep_log);
}

TEST(ParallelWalkTest, FolderNotListedForWantOfDescriptorsNamesTheReason) {
  const std::string kTooMany = "Too many open files";
  struct Row {
    int jobs;
    size_t folders_left;  // after the failure
    std::string line;     // the folder's line
    bool record;          // whether the run log has a record for it
  };
  const std::string header = "*** Original directory: " + P("orig/sub/");
  const Row rows[] = {
      {1, 0, header + " (" + kTooMany + ")", true},
      {4, 0, header + " (" + kTooMany + ")", true},
      // Any other failure to list it: only its line, as ever.
      {1, 3, header, false},
      {4, 3, header, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("jobs " + std::to_string(row.jobs) + ", folders left " +
                 std::to_string(row.folders_left));
    FakeFileSystem fake;
    for (const char* root : {"orig", "new"}) {
      const std::string r = root;
      fake.AddFolder(r);
      fake.AddFile(P(r + "/a"), SampleTimes(1));
      fake.AddFolder(P(r + "/sub"), SampleTimes(2));
      fake.AddFile(P(r + "/sub/x"), SampleTimes(3));
      fake.AddFile(P(r + "/z"), SampleTimes(4));
    }
    fake.Find(P("orig/sub"))->open_failure = kTooMany;
    fake.folders_left = row.folders_left;
    StopSignal never;
    SerializedFileSystem fs(fake, never, 0);
    TempFolder temp;
    RunLog log(temp / "Vendrel.log");
    VectorSink sink;
    WalkOptions options;
    options.jobs = row.jobs;
    EXPECT_EQ(RepairRun(fs, log, sink, {.original = P("orig"), .copy = P("new")}, options),
              RunEnd::kFinished);
    const auto at = std::find(sink.lines.begin(), sink.lines.end(), row.line);
    ASSERT_NE(at, sink.lines.end());
    EXPECT_EQ(sink.kinds[at - sink.lines.begin()], LineKind::kUnlistedFolder);
    EXPECT_EQ(*(at - 1), "Modified: " + P("new/sub"));
    EXPECT_EQ(*(at + 1), "Modified: " + P("new/z"));
    const std::string records = ReadFile(log.file_name());
    const std::string record = "Not modified: \"" + P("new/sub/") + "\" (" + kTooMany + ")";
    EXPECT_EQ(records.find(record) != std::string::npos, row.record) << records;
  }
}

TEST(ParallelWalkTest, LogFailureStopsTheRunAndReportsWhatWasChanged) {
  TempFolder temp;
  constexpr size_t kFolders = 40, kFiles = 50;
  for (const char* root : {"orig", "new"}) {
    for (size_t d = 0; d < kFolders; ++d) {
      const std::string folder = temp / (std::string(root) + "/d" + std::to_string(d));
      std::filesystem::create_directories(folder);
      for (size_t f = 0; f < kFiles; ++f) WriteFile(folder + "/f" + std::to_string(f), "x");
      // Every folder has an entry without a counterpart: its record fails.
      if (std::string(root) == "orig") WriteFile(folder + "/missing", "x");
    }
  }
  VectorSink sink;
  auto fs = MakeNativeFileSystem();
  WalkOptions options;
  options.jobs = 8;
  options.max_waiting_lines = 16;  // keeps the workers close to the report
  options.max_queued_folders = 4;
  RunLog log("/dev/full");
  TreeWalk walk(*fs, log, sink, options);
  EXPECT_THROW(walk.DirProcess({.original = temp / "orig", .copy = temp / "new"}), RunLogError);
  // Every entry that got new times is still in the report.
  size_t modified = 0;
  for (const auto& line : sink.lines) modified += line.rfind("Modified: ", 0) == 0;
  size_t changed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp / "new")) {
    struct stat o {
    }, n{};
    const std::string rel = entry.path().string().substr((temp / "new").size());
    lstat((temp / "orig" + rel).c_str(), &o);
    lstat(entry.path().c_str(), &n);
    changed += o.st_mtim.tv_sec == n.st_mtim.tv_sec && o.st_mtim.tv_nsec == n.st_mtim.tv_nsec;
  }
  EXPECT_EQ(modified, changed);
  // The root's folders get their times before anything below them is
  // reported; past that, the workers run ahead of the report by at most
  // the bound: the lines waiting to be reported and the folder each worker
  // holds when the run stops (its files and the entry that fails).
  const size_t folder_entries = kFiles + 1;
  EXPECT_LE(changed, kFolders + options.max_waiting_lines +
                         static_cast<size_t>(options.jobs) * folder_entries)
      << "the workers ran further ahead of the report than its bounds allow";
  EXPECT_NE(sink.lines.back(), "*** Finished");
}

}  // namespace
}  // namespace vendrel::testing
