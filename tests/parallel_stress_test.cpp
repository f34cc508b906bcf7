// The parallel scheduler under stress: many workers, tiny bounds on what may
// run ahead of the report, few descriptors, and random delays in every file
// call, over many seeds. A lost wake-up shows as a run that never ends: a
// watchdog fails the test and names the seed instead of letting it hang. A
// wait that timed out although it had something to do is counted by the walk
// and fails the test too, so the bound on the waits cannot hide a fault.
//
// VENDREL_STRESS_SEEDS=FIRST-LAST runs other seeds; scripts/stress-check.sh
// runs thousands.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "transfer/core/forwarding_file_system.h"
#include "transfer/run/repair_run.h"

namespace vendrel::testing {
namespace {

// The fake layer for worker threads: every call under one mutex, and before
// most calls a random pause outside it, so that the threads interleave in
// ways an even workload never shows.
class JitteryFileSystem final : public FileSystem {
 public:
  // `set_delay`: how long each SetTimes takes at least, as on a slow share.
  JitteryFileSystem(FakeFileSystem& fs, uint32_t seed,
                    std::chrono::microseconds set_delay = std::chrono::microseconds(0))
      : fs_(fs), seed_(seed), set_delay_(set_delay) {}

  void Pause(std::chrono::milliseconds duration) override {
    Jitter();
    std::lock_guard lock(mu_);
    fs_.Pause(duration);
  }
  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override {
    std::lock_guard lock(mu_);
    return fs_.OpenRoot(path, tree, folder);
  }
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    Jitter();
    std::lock_guard lock(mu_);
    return fs_.OpenSubfolder(parent, name, tree, folder);
  }
  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    Jitter();
    std::lock_guard lock(mu_);
    return fs_.ReadEntry(folder, entry);
  }
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    Jitter();
    std::lock_guard lock(mu_);
    return fs_.StatEntry(folder, name, info);
  }
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    Jitter();
    if (set_delay_.count() > 0) {
      // Spun, not slept: a short sleep may take nothing at all (Wine) or a
      // whole timer tick.
      const auto until = std::chrono::steady_clock::now() + set_delay_;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    std::lock_guard lock(mu_);
    return fs_.SetTimes(folder, name, times, original);
  }
  size_t OpenFoldersLeft() override {
    std::lock_guard lock(mu_);
    return fs_.OpenFoldersLeft();
  }

 private:
  // Mostly nothing, sometimes a yield, now and then up to half a millisecond:
  // enough for another thread to run ahead, short enough for many seeds.
  void Jitter() {
    thread_local std::minstd_rand random;
    thread_local uint32_t seeded = 0;
    if (seeded != seed_ + 1) {
      random.seed(seed_ * 7919u +
                  static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
      seeded = seed_ + 1;
    }
    const uint32_t roll = random() % 100;
    if (roll < 60) return;
    if (roll < 85) {
      std::this_thread::yield();
    } else if (roll < 98) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
  }

  std::mutex mu_;
  FakeFileSystem& fs_;
  const uint32_t seed_;
  const std::chrono::microseconds set_delay_;
};

// A random pair of trees: folders a few levels deep with files, some entries
// and whole folders not copied (their visits go to the emitting thread), and
// some original folders that cannot be listed.
void MakeTrees(FakeFileSystem& fs, uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  fs.AddFolder("orig");
  fs.AddFolder("new");
  int serial = 0;
  const auto fill = [&](auto& self, const std::string& rel, int depth, bool copied) -> void {
    // Now and then a big folder, its subfolders listed before its files: its
    // worker publishes its lines in several batches while the report is
    // inside its subfolders.
    const bool big = depth < 3 && pick(6) == 0;
    const int files = big ? 520 + pick(600) : pick(4) == 0 ? pick(40) : pick(8);
    const int folders = depth >= 5 ? 0 : pick(depth < 2 ? 5 : 3);
    const auto add_files = [&] {
      for (int f = 0; f < files; ++f) {
        const std::string name = rel + "/f" + std::to_string(f);
        fs.AddFile(P("orig" + name), SampleTimes(++serial));
        if (copied && pick(10) > 0) fs.AddFile(P("new" + name), SampleTimes(0));
      }
    };
    if (!big) add_files();
    for (int d = 0; d < folders; ++d) {
      const std::string name = rel + "/d" + std::to_string(d);
      fs.AddFolder(P("orig" + name), SampleTimes(++serial));
      const bool sub_copied = copied && pick(8) > 0;
      if (sub_copied) fs.AddFolder(P("new" + name), SampleTimes(0));
      if (pick(25) == 0) fs.Find(P("orig" + name))->open_failure = "Permission denied";
      self(self, name, depth + 1, sub_copied);
    }
    if (big) add_files();
  };
  fill(fill, "", 0, true);
}

struct Shape {
  int jobs;
  size_t max_waiting_lines;
  size_t max_queued_folders;
  size_t folders_left;  // what the layer says can still be opened
  bool with_stop;       // a stop signal that is never raised (the CLI gives one)
};

Shape ShapeFor(uint32_t seed) {
  std::mt19937 random(seed ^ 0x5bd1e995u);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  static const int kJobs[] = {2, 3, 4, 8, 16};
  static const size_t kLines[] = {1, 2, 3, 5, 8, 16, 64};
  static const size_t kQueued[] = {1, 2, 3, 4, 16};
  Shape shape;
  shape.jobs = kJobs[pick(5)];
  shape.max_waiting_lines = kLines[pick(7)];
  shape.max_queued_folders = kQueued[pick(5)];
  shape.folders_left =
      pick(3) == 0 ? static_cast<size_t>(4 + pick(20)) : FileSystem::kNoFolderLimit;
  shape.with_stop = pick(2) == 0;
  return shape;
}

std::vector<std::string> Report(FileSystem& fs, const WalkOptions& options) {
  RunLog log("");
  VectorSink sink;
  RepairRun(fs, log, sink, {.original = P("orig"), .copy = P("new")}, options);
  return sink.lines;
}

// Runs `run` on a thread of its own; if it has not ended within `limit`, the
// process cannot go on (the walk's threads are stuck on this stack): the
// seed is printed and the process ends failing.
template <typename Run>
void WithWatchdog(uint32_t seed, const Shape& shape, std::chrono::seconds limit, Run run) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread runner([&] {
    run();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, limit, [&] { return done; })) {
    std::fprintf(stderr,
                 "HANG: seed %u (jobs %d, lines %zu, queued %zu, folders %zu, stop %d) did not "
                 "end within %lld s\n",
                 seed, shape.jobs, shape.max_waiting_lines, shape.max_queued_folders,
                 shape.folders_left, shape.with_stop, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  lock.unlock();
  runner.join();
}

// A run here takes well under a second, several times that under the
// sanitizers.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSeeds = 60;
constexpr std::chrono::seconds kRunLimit{30};
#else
constexpr uint32_t kSeeds = 200;
constexpr std::chrono::seconds kRunLimit{10};
#endif

std::pair<uint32_t, uint32_t> Seeds() {
  uint32_t first = 1, last = kSeeds;
  if (const char* range = std::getenv("VENDREL_STRESS_SEEDS")) {
    unsigned a = 0, b = 0;
    const int got = std::sscanf(range, "%u-%u", &a, &b);
    if (got >= 1) first = a;
    last = got == 2 ? b : first;
  }
  return {first, last};
}

TEST(ParallelStressTest, EveryRunEndsWithTheSequentialReport) {
  const auto [first, last] = Seeds();
  for (uint32_t seed = first; seed <= last; ++seed) {
    const Shape shape = ShapeFor(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    FakeFileSystem one_fake;
    MakeTrees(one_fake, seed);
    const std::vector<std::string> expected = Report(one_fake, WalkOptions{});

    FakeFileSystem fake;
    MakeTrees(fake, seed);
    fake.folders_left = shape.folders_left;
    JitteryFileSystem fs(fake, seed);
    StopSignal never;
    WalkOptions options;
    options.jobs = shape.jobs;
    options.max_waiting_lines = shape.max_waiting_lines;
    options.max_queued_folders = shape.max_queued_folders;
    if (shape.with_stop) options.stop = &never;
    std::atomic<uint64_t> missed{0};
    options.missed_wakeups = &missed;
    std::vector<std::string> lines;
    WithWatchdog(seed, shape, kRunLimit, [&] { lines = Report(fs, options); });
    ASSERT_EQ(lines, expected) << "jobs " << shape.jobs << ", lines " << shape.max_waiting_lines
                               << ", queued " << shape.max_queued_folders;
    ASSERT_EQ(missed.load(), 0u) << "waits that timed out although their thread had work: jobs "
                                 << shape.jobs << ", lines " << shape.max_waiting_lines
                                 << ", queued " << shape.max_queued_folders;
  }
}

// Which threads set the times of each folder's entries.
class ThreadsPerFolder final : public ForwardingFileSystem {
 public:
  explicit ThreadsPerFolder(FileSystem& inner) : ForwardingFileSystem(inner) {}
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    {
      std::lock_guard lock(mu_);
      threads_[&folder].insert(std::this_thread::get_id());
    }
    return inner_.SetTimes(folder, name, times, original);
  }
  size_t most() const {
    size_t most = 0;
    for (const auto& [folder, threads] : threads_) most = std::max(most, threads.size());
    return most;
  }

 private:
  std::mutex mu_;
  std::map<const Folder*, std::set<std::thread::id>> threads_;
};

// One big folder, the shape of a photo or download folder, with a few
// subfolders among its files and some entries not copied: its entries are
// shared out between the workers that would otherwise wait, and the report
// is the one-thread report at every job count, with few descriptors too.
TEST(ParallelStressTest, BigFolderSharedOutGivesTheOneThreadReport) {
  const auto make = [](FakeFileSystem& fs) {
    fs.AddFolder("orig");
    fs.AddFolder("new");
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "/f" + std::to_string(i);
      if (i % 250 == 17) {
        fs.AddFolder(P("orig" + name), SampleTimes(i));
        fs.AddFile(P("orig" + name + "/inner"), SampleTimes(i + 1));
        if (i % 500 != 17) fs.AddFolder(P("new" + name));
        continue;
      }
      fs.AddFile(P("orig" + name), SampleTimes(i));
      if (i % 97 != 0) fs.AddFile(P("new" + name));
    }
  };
  FakeFileSystem one_fake;
  make(one_fake);
  const std::vector<std::string> expected = Report(one_fake, WalkOptions{});
  for (const int jobs : {2, 4, 8, 16, 64}) {
    for (const size_t folders_left : {FileSystem::kNoFolderLimit, size_t{6}}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + ", folders left " +
                   std::to_string(folders_left));
      FakeFileSystem fake;
      make(fake);
      fake.folders_left = folders_left;
      // Slow enough that every worker is under way before the big folder's
      // entries run out.
      JitteryFileSystem jittery(fake, static_cast<uint32_t>(jobs), std::chrono::microseconds(50));
      ThreadsPerFolder fs(jittery);
      WalkOptions options;
      options.jobs = jobs;
      std::atomic<uint64_t> missed{0};
      options.missed_wakeups = &missed;
      std::vector<std::string> lines;
      WithWatchdog(
          0,
          Shape{jobs, options.max_waiting_lines, options.max_queued_folders, folders_left, false},
          kRunLimit, [&] { lines = Report(fs, options); });
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(missed.load(), 0u);
      if (jobs >= 4) {
        EXPECT_GE(fs.most(), 2u) << "no folder's entries were shared out";
      }
    }
  }
}

}  // namespace
}  // namespace vendrel::testing
