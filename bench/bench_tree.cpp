// vendrel-bench-tree: makes, resets and checks the two trees the benchmarks
// run on.
//
//   vendrel-bench-tree make DIR N [SEED]  DIR/original with N files in nested
//                                         folders, DIR/new with the same names
//   vendrel-bench-tree make-small DIR N [SEED]  the same with 10..25 files
//                                         per folder instead of 20..50
//   vendrel-bench-tree make-flat DIR N [SEED]  the same with all N files in
//                                         the one folder (a big folder)
//   vendrel-bench-tree make-chain DIR DEPTH  DIR/original and DIR/new each a
//                                         chain of DEPTH folders named d, the
//                                         original's with fixed times
//   vendrel-bench-tree reset DIR          original's times back to their
//                                         seeded values, new's all to now
//   vendrel-bench-tree check DIR          every counterpart's access and write
//                                         times against the original's
//
// An entry's seeded times are a hash of the seed and its relative path, so
// they can be restored and checked in any listing order without storing them.
// The seed is kept in DIR/seed. Files are sparse (sized with ftruncate, no
// data written), so even a million of them cost inodes, not disk space.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vendrel-bench-tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t HashPath(uint64_t seed, const std::string& relative) {
  uint64_t h = 0xcbf29ce484222325ULL ^ SplitMix(seed);
  for (const unsigned char c : relative) h = (h ^ c) * 0x100000001b3ULL;
  return SplitMix(h);
}

// The original's times of the entry at `relative`: a write time somewhere in
// 2015..2024 and an access time up to 30 days after it, both with nanoseconds.
struct SeededTimes {
  timespec access;
  timespec write;
};

SeededTimes TimesFor(uint64_t seed, const std::string& relative) {
  const uint64_t h1 = HashPath(seed, relative);
  const uint64_t h2 = SplitMix(h1);
  constexpr int64_t k2015 = 1420070400;
  constexpr int64_t kTenYears = 10LL * 365 * 86400;
  SeededTimes t{};
  t.write.tv_sec = static_cast<time_t>(k2015 + static_cast<int64_t>(h1 % kTenYears));
  t.write.tv_nsec = static_cast<long>((h1 >> 32) % 1000000000);
  t.access.tv_sec = t.write.tv_sec + static_cast<time_t>(h2 % (30 * 86400));
  t.access.tv_nsec = static_cast<long>((h2 >> 32) % 1000000000);
  return t;
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() { return SplitMix(state_++); }
  int Between(int low, int high) { return low + static_cast<int>(Next() % (high - low + 1)); }

 private:
  uint64_t state_;
};

// --- make -------------------------------------------------------------------

struct FolderPlan {
  std::string relative;  // "" for the root, else "a/b/c" without a trailing slash
  int files = 0;
};

constexpr const char* kExtensions[] = {".jpg", ".txt", ".pdf", ".cpp", ".mp3", ".png", ".docx", ""};

std::string FileName(Random& random, int index) {
  // Names of varied length, as in a real tree.
  std::string name = "file_" + std::to_string(index);
  const int extra = random.Between(0, 24);
  for (int i = 0; i < extra; ++i) name += static_cast<char>('a' + random.Next() % 26);
  return name + kExtensions[random.Next() % std::size(kExtensions)];
}

// Breadth first: each folder gets `low`..`high` (20..50) files and 3..10 subfolders until N
// files are placed, so the tree is a few levels deep (4 at 100,000 files, 5 at
// a million). A subfolder is only made once it gets files of its own.
std::vector<FolderPlan> PlanTree(uint64_t seed, int64_t total_files, int low, int high) {
  Random random(seed);
  std::vector<FolderPlan> folders;
  folders.push_back({"", 0});
  int64_t placed = 0;
  for (size_t i = 0; i < folders.size() && placed < total_files; ++i) {
    const int files =
        static_cast<int>(std::min<int64_t>(random.Between(low, high), total_files - placed));
    folders[i].files = files;
    placed += files;
    const int subfolders = random.Between(3, 10);
    for (int s = 0; s < subfolders; ++s) {
      const std::string name = "folder_" + std::to_string(s) + (s % 3 == 0 ? " data" : "");
      folders.push_back({folders[i].relative.empty() ? name : folders[i].relative + "/" + name, 0});
    }
  }
  // Planned subfolders that got no files are not made.
  while (!folders.empty() && folders.back().files == 0 && folders.size() > 1) folders.pop_back();
  return folders;
}

// One folder of N files, no subfolders.
std::vector<FolderPlan> PlanFlat(int64_t total_files) {
  return {{"", static_cast<int>(total_files)}};
}

int OpenFolder(int base, const std::string& relative) {
  const int fd =
      openat(base, relative.empty() ? "." : relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die("open " + relative);
  return fd;
}

void MakeFiles(int root, const FolderPlan& folder, uint64_t seed, size_t folder_index) {
  const int fd = OpenFolder(root, folder.relative);
  Random random(SplitMix(seed ^ (folder_index * 0x9e3779b97f4a7c15ULL)));
  for (int i = 0; i < folder.files; ++i) {
    const std::string name = FileName(random, i);
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) Die("create " + folder.relative + "/" + name);
    // Sparse: sizes from empty to 1 MiB without writing data.
    if (ftruncate(file, static_cast<off_t>(random.Next() % (1 << 20))) != 0) Die("size " + name);
    close(file);
  }
  close(fd);
}

void MakeTree(const std::string& path, const std::vector<FolderPlan>& plan, uint64_t seed,
              unsigned threads) {
  if (mkdir(path.c_str(), 0755) != 0) Die("mkdir " + path);
  const int root = OpenFolder(AT_FDCWD, path);
  for (size_t i = 1; i < plan.size(); ++i) {
    if (mkdirat(root, plan[i].relative.c_str(), 0755) != 0) Die("mkdir " + plan[i].relative);
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < plan.size();) MakeFiles(root, plan[i], seed, i);
    });
  }
  for (auto& worker : workers) worker.join();
  close(root);
}

// --- reset and check ----------------------------------------------------------

struct Tally {
  int64_t entries = 0;
  int64_t folders = 0;
  int64_t atime_files = 0, atime_folders = 0;        // counterpart's access time differs
  int64_t mtime_files = 0, mtime_folders = 0;        // counterpart's write time differs
  int64_t atime_subsecond = 0, mtime_subsecond = 0;  // of the files: only below the second
  int64_t missing = 0;                               // counterpart not there
  int64_t original_changed = 0;                      // original no longer has its seeded times

  Tally& operator+=(const Tally& o) {
    entries += o.entries;
    folders += o.folders;
    atime_files += o.atime_files;
    atime_folders += o.atime_folders;
    mtime_files += o.mtime_files;
    mtime_folders += o.mtime_folders;
    atime_subsecond += o.atime_subsecond;
    mtime_subsecond += o.mtime_subsecond;
    missing += o.missing;
    original_changed += o.original_changed;
    return *this;
  }
};

bool Same(const statx_timestamp& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && static_cast<long>(a.tv_nsec) == b.tv_nsec;
}

bool Same(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

enum class Action { kReset, kCheck };

// Folders still to visit, shared by the workers of a reset or check. A
// folder counts as pending from its Push until its Done, and its subfolders
// are pushed before its Done, so no worker stops while work can still appear.
class FolderQueue {
 public:
  void Push(std::string relative) {
    const std::lock_guard lock(mutex_);
    folders_.push_back(std::move(relative));
    ++pending_;
    ready_.notify_one();
  }
  // The next folder to visit; false once every folder is done.
  bool Pop(std::string& relative) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !folders_.empty() || pending_ == 0; });
    if (folders_.empty()) return false;
    relative = std::move(folders_.back());
    folders_.pop_back();
    return true;
  }
  void Done() {
    const std::lock_guard lock(mutex_);
    if (--pending_ == 0) ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> folders_;
  size_t pending_ = 0;
};

struct Roots {
  int original;
  int copy;
};

int OpenOriginal(int base, const char* name) {
  // O_NOATIME: looking at the original must not change what is checked.
  int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Resets or checks the entries of the folder at `folder` (relative to both
// roots, "" for the roots themselves) and queues its subfolders.
void VisitFolder(Action action, const Roots& roots, const std::string& folder, uint64_t seed,
                 const timespec (&now)[2], Tally& tally, FolderQueue& queue) {
  const char* where = folder.empty() ? "." : folder.c_str();
  const int orig = OpenOriginal(roots.original, where);
  if (orig < 0) Die("open " + folder);
  const int copy = openat(roots.copy, where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) Die("open new " + folder);
  DIR* listing = fdopendir(orig);
  if (listing == nullptr) Die("list " + folder);
  std::string relative;
  while (const dirent* d = readdir(listing)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    relative = folder.empty() ? d->d_name : folder + '/' + d->d_name;
    const SeededTimes seeded = TimesFor(seed, relative);
    ++tally.entries;
    struct statx o {};
    if (statx(orig, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_ATIME | STATX_MTIME, &o) !=
        0) {
      Die("status " + relative);
    }
    const bool is_folder = S_ISDIR(o.stx_mode);
    if (is_folder) ++tally.folders;
    if (action == Action::kReset) {
      const timespec original[2] = {seeded.access, seeded.write};
      if (utimensat(orig, d->d_name, original, AT_SYMLINK_NOFOLLOW) != 0) Die("reset " + relative);
      if (utimensat(copy, d->d_name, now, AT_SYMLINK_NOFOLLOW) != 0) Die("reset new " + relative);
    } else {
      if (!Same(o.stx_atime, seeded.access) || !Same(o.stx_mtime, seeded.write)) {
        ++tally.original_changed;
      }
      struct statx n {};
      if (statx(copy, d->d_name, AT_SYMLINK_NOFOLLOW, STATX_ATIME | STATX_MTIME, &n) != 0) {
        ++tally.missing;
      } else {
        if (!Same(n.stx_atime, o.stx_atime)) {
          ++(is_folder ? tally.atime_folders : tally.atime_files);
          if (!is_folder && n.stx_atime.tv_sec == o.stx_atime.tv_sec) ++tally.atime_subsecond;
        }
        if (!Same(n.stx_mtime, o.stx_mtime)) {
          ++(is_folder ? tally.mtime_folders : tally.mtime_files);
          if (!is_folder && n.stx_mtime.tv_sec == o.stx_mtime.tv_sec) ++tally.mtime_subsecond;
        }
      }
    }
    if (is_folder) queue.Push(relative);
  }
  closedir(listing);
  close(copy);
}

uint64_t ReadSeed(const std::string& trees) {
  std::ifstream in(trees + "/seed");
  uint64_t seed = 0;
  if (!(in >> seed)) {
    std::fprintf(stderr, "vendrel-bench-tree: %s/seed: not a tree made by 'make'\n", trees.c_str());
    std::exit(2);
  }
  return seed;
}

// Resets or checks both trees, folders spread over a few threads (the
// benchmark waits for this before every run).
Tally WalkTrees(Action action, const std::string& trees, uint64_t seed) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec fresh[2] = {now, now};
  const Roots roots{OpenFolder(AT_FDCWD, trees + "/original"),
                    OpenFolder(AT_FDCWD, trees + "/new")};
  FolderQueue queue;
  queue.Push("");
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
  std::vector<Tally> tallies(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::string folder; queue.Pop(folder); queue.Done()) {
        VisitFolder(action, roots, folder, seed, fresh, tallies[t], queue);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  close(roots.original);
  close(roots.copy);
  Tally total;
  for (const Tally& t : tallies) total += t;
  return total;
}

// A chain of `depth` folders named d below `root`, made relative to the
// folder before (its paths are far over PATH_MAX); with `stamp`, each gets
// fixed times.
void MakeChain(const std::string& root, int64_t depth, const timespec* stamp) {
  if (mkdir(root.c_str(), 0755) != 0) Die("mkdir " + root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Die("open " + root);
  for (int64_t level = 0; level < depth; ++level) {
    if (mkdirat(fd, "d", 0755) != 0) Die("mkdir at level " + std::to_string(level));
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) Die("open at level " + std::to_string(level));
    if (stamp != nullptr) futimens(fd, stamp);
    close(fd);
    fd = next;
  }
  if (stamp != nullptr) futimens(fd, stamp);
  close(fd);
}

int Usage() {
  std::fputs(
      "Usage: vendrel-bench-tree make|make-small|make-flat DIR N [SEED] | make-chain DIR DEPTH |\n"
      "       reset DIR | check DIR\n"
      "  make   DIR/original with N files in nested folders, DIR/new with the same names\n"
      "  make-small  the same with 10..25 files per folder instead of 20..50\n"
      "  make-flat   the same with all N files in one folder\n"
      "  make-chain  DIR/original and DIR/new each a chain of DEPTH folders named d\n"
      "  reset  original's times back to their seeded values, new's all to now\n"
      "  check  every counterpart's access and write times against the original's\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string trees = argv[2];
  if ((command == "make" || command == "make-small" || command == "make-flat") &&
      (argc == 4 || argc == 5)) {
    const int64_t files = std::strtoll(argv[3], nullptr, 10);
    const uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
    if (files <= 0) return Usage();
    if (mkdir(trees.c_str(), 0755) != 0) Die("mkdir " + trees);
    const std::vector<FolderPlan> plan = command == "make"         ? PlanTree(seed, files, 20, 50)
                                         : command == "make-small" ? PlanTree(seed, files, 10, 25)
                                                                   : PlanFlat(files);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
    MakeTree(trees + "/original", plan, seed, threads);
    MakeTree(trees + "/new", plan, seed, threads);
    std::ofstream(trees + "/seed") << seed << '\n';
    const Tally tally = WalkTrees(Action::kReset, trees, seed);
    std::printf("%s: %" PRId64 " files in %" PRId64 " folders (%" PRId64 " entries)\n",
                trees.c_str(), tally.entries - tally.folders, tally.folders, tally.entries);
    return 0;
  }
  if (command == "make-chain" && argc == 4) {
    const int64_t depth = std::strtoll(argv[3], nullptr, 10);
    if (depth <= 0) return Usage();
    if (mkdir(trees.c_str(), 0755) != 0) Die("mkdir " + trees);
    const timespec stamp[2] = {{1'500'000'000, 123'456'789}, {1'400'000'000, 987'654'321}};
    MakeChain(trees + "/original", depth, stamp);
    MakeChain(trees + "/new", depth, nullptr);
    std::printf("%s: two chains of %" PRId64 " folders\n", trees.c_str(), depth);
    return 0;
  }
  if (argc != 3) return Usage();
  if (command == "reset") {
    WalkTrees(Action::kReset, trees, ReadSeed(trees));
    return 0;
  }
  if (command == "check") {
    const Tally t = WalkTrees(Action::kCheck, trees, ReadSeed(trees));
    std::string problems;
    const auto add = [&problems](int64_t count, const std::string& text) {
      if (count == 0) return;
      problems += problems.empty() ? "" : "; ";
      problems += text;
    };
    const auto differs = [](int64_t files, int64_t subsecond, int64_t folders) {
      std::string text = std::to_string(files) + " files";
      if (subsecond != 0) text += " (" + std::to_string(subsecond) + " only below the second)";
      return text + " and " + std::to_string(folders) + " folders";
    };
    add(t.atime_files + t.atime_folders,
        "access time differs on " + differs(t.atime_files, t.atime_subsecond, t.atime_folders));
    add(t.mtime_files + t.mtime_folders,
        "write time differs on " + differs(t.mtime_files, t.mtime_subsecond, t.mtime_folders));
    add(t.missing, std::to_string(t.missing) + " counterparts missing");
    add(t.original_changed,
        "the original's own times changed on " + std::to_string(t.original_changed) + " entries");
    std::printf("%s: %" PRId64 " entries%s%s\n", problems.empty() ? "ok" : "MISMATCH", t.entries,
                problems.empty() ? ", access and write times equal" : "; ", problems.c_str());
    return problems.empty() ? 0 : 1;
  }
  return Usage();
}
