// vendrel-baseline [--jobs N] ORIGINAL NEW: the least a timestamp repair must
// do, as a yardstick for vendrel-cli. Per entry of ORIGINAL one status read
// (statx, the entry's own times, as vendrel-cli reads them) and one utimensat
// on the counterpart relative to NEW's open folder. Nothing is printed; exit
// status 1 (with a count on standard error) when some call failed.
//
// Without --jobs it walks depth first on one thread (openat, fdopendir,
// readdir). With --jobs N, N threads share a stack of open folder pairs: each
// takes a pair, lists it, and pushes the pairs of its subfolders; nothing
// else is shared, no order is kept and nothing is reported.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::atomic<long> failures = 0;

int OpenOriginalFolder(int base, const char* name) {
  // Like vendrel-cli: listing the original must not change its access times.
  int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

bool IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Sets the counterpart's times of entry `name` of `orig`; true when it is a
// folder to descend into.
bool Repair(int orig, int copy, const char* name) {
  struct statx sx;
  if (statx(orig, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_ATIME | STATX_MTIME, &sx) != 0) {
    ++failures;
    return false;
  }
  const timespec times[2] = {{sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec},
                             {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}};
  if (utimensat(copy, name, times, AT_SYMLINK_NOFOLLOW) != 0) ++failures;
  return S_ISDIR(sx.stx_mode);
}

// Opens subfolder `name` in both trees; false (nothing left open) on failure.
bool OpenPair(int orig, int copy, const char* name, int& sub_orig, int& sub_copy) {
  sub_orig = OpenOriginalFolder(orig, name);
  sub_copy = openat(copy, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (sub_orig >= 0 && sub_copy >= 0) return true;
  ++failures;
  if (sub_orig >= 0) close(sub_orig);
  if (sub_copy >= 0) close(sub_copy);
  return false;
}

// Walks the folder open as `orig` and repairs its counterpart open as `copy`;
// both are closed on return.
void Walk(int orig, int copy) {
  DIR* listing = fdopendir(orig);
  if (listing == nullptr) {
    ++failures;
    close(orig);
    close(copy);
    return;
  }
  while (const dirent* d = readdir(listing)) {
    if (IsDot(d->d_name) || !Repair(orig, copy, d->d_name)) continue;
    int sub_orig, sub_copy;
    if (OpenPair(orig, copy, d->d_name, sub_orig, sub_copy)) Walk(sub_orig, sub_copy);
  }
  closedir(listing);
  close(copy);
}

// The shared stack of folder pairs still to be walked.
class PairStack {
 public:
  void Push(std::pair<int, int> folders) {
    {
      std::lock_guard lock(mu_);
      pairs_.push_back(folders);
    }
    cv_.notify_one();
  }

  // The next pair; false when the stack is empty and no thread can push more.
  bool Pop(std::pair<int, int>& folders) {
    std::unique_lock lock(mu_);
    --busy_;
    if (pairs_.empty() && busy_ == 0) cv_.notify_all();
    cv_.wait(lock, [&] { return !pairs_.empty() || busy_ == 0; });
    if (pairs_.empty()) return false;
    folders = pairs_.back();
    pairs_.pop_back();
    ++busy_;
    return true;
  }

  explicit PairStack(int threads) : busy_(threads) {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, int>> pairs_;
  int busy_;  // threads that hold a pair (each starts as one, to push the root)
};

void Worker(PairStack& stack) {
  std::pair<int, int> folders;
  while (stack.Pop(folders)) {
    const auto [orig, copy] = folders;
    DIR* listing = fdopendir(orig);
    if (listing == nullptr) {
      ++failures;
      close(orig);
      close(copy);
      continue;
    }
    while (const dirent* d = readdir(listing)) {
      if (IsDot(d->d_name) || !Repair(orig, copy, d->d_name)) continue;
      int sub_orig, sub_copy;
      if (OpenPair(orig, copy, d->d_name, sub_orig, sub_copy)) stack.Push({sub_orig, sub_copy});
    }
    closedir(listing);
    close(copy);
  }
}

void WalkParallel(int orig, int copy, int jobs) {
  PairStack stack(jobs);
  stack.Push({orig, copy});
  std::vector<std::thread> threads;
  for (int i = 0; i < jobs; ++i) threads.emplace_back(Worker, std::ref(stack));
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 0;  // 0: the one-thread recursive walk
  int first = 1;
  if (argc == 5 && std::strcmp(argv[1], "--jobs") == 0) {
    jobs = std::atoi(argv[2]);
    first = 3;
  }
  if (argc - first != 2 || (first == 3 && jobs < 1)) {
    std::fputs("Usage: vendrel-baseline [--jobs N] ORIGINAL NEW\n", stderr);
    return 2;
  }
  // The shared stack holds two descriptors per queued folder; allow what
  // vendrel-cli allows itself.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int orig = OpenOriginalFolder(AT_FDCWD, argv[first]);
  const int copy = openat(AT_FDCWD, argv[first + 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (orig < 0 || copy < 0) {
    std::fprintf(stderr, "vendrel-baseline: %s: %s\n", orig < 0 ? argv[first] : argv[first + 1],
                 std::strerror(errno));
    return 2;
  }
  if (jobs == 0) {
    Walk(orig, copy);
  } else {
    WalkParallel(orig, copy, jobs);
  }
  if (failures != 0) {
    std::fprintf(stderr, "vendrel-baseline: %ld calls failed\n", failures.load());
    return 1;
  }
  return 0;
}
