// vendrel-bench-moved [--files N] [--size BYTES] [--jobs N] [--links] DIR:
// the moved-file matcher (transfer/walk/moved_files.h) against reading the
// same files with cat. Makes DIR/orig with N files of BYTES bytes each (100
// to a folder, every file's content its own) and DIR/new with each of them
// moved to another folder under another name (with --links as hard links,
// so that the page cache holds one copy of the bytes: the files are read
// twice all the same), unless they are there from an earlier run. Reads
// everything once to warm the cache, then measures:
//   cat     find DIR/orig DIR/new -type f | xargs cat > /dev/null
//   match   MovedFiles fed every file of both trees, then Match on --jobs
//           threads (every core by default), hashing each file once
//   read    every file read once through the file layer on --jobs threads
// and the matcher's memory: what it holds per file (MemoryHeld), and the
// growth of the process's resident memory from before the feed to its peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transfer/core/threads.h"
#include "transfer/walk/moved_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using vendrel::Folder;

constexpr int kPerFolder = 100;

// `prefix`, the number, `suffix`: appended, as GCC 12 warns falsely
// (-Wrestrict) on a chain of + that begins with a literal.
std::string Numbered(const char* prefix, long number, const char* suffix = "") {
  std::string name = prefix;
  name += std::to_string(number);
  name += suffix;
  return name;
}

std::string OrigFolder(int i) { return Numbered("d", i / kPerFolder); }
std::string OrigName(int i) { return Numbered("f", i, ".bin"); }
// Moved to another folder, under another name.
int CopyFolderNumber(int i, int files) {
  const int folders = (files + kPerFolder - 1) / kPerFolder;
  return static_cast<int>((i * 7919L + 13) % folders);
}
std::string CopyFolder(int i, int files) { return Numbered("e", CopyFolderNumber(i, files)); }
std::string CopyName(int i) { return Numbered("moved-", i, ".bin"); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vendrel-bench-moved: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die(path);
}

// Content of its own for file `i`: a xorshift stream seeded by it.
void Fill(std::vector<char>& bytes, int i) {
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  for (size_t at = 0; at < bytes.size(); at += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + at, &x, std::min<size_t>(8, bytes.size() - at));
  }
}

void MakeTrees(const std::string& dir, int files, size_t size, bool links) {
  MakeFolder(dir);
  MakeFolder(dir + "/orig");
  MakeFolder(dir + "/new");
  std::vector<char> bytes(size);
  for (int i = 0; i < files; ++i) {
    const std::string folder = dir + "/orig/" + OrigFolder(i);
    const std::string orig = folder + "/" + OrigName(i);
    const std::string copy_folder = dir + "/new/" + CopyFolder(i, files);
    const std::string copy = copy_folder + "/" + CopyName(i);
    struct stat st {};
    if (i % kPerFolder == 0) MakeFolder(folder);
    MakeFolder(copy_folder);
    if (stat(orig.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) {
      Fill(bytes, i);
      const int fd = open(orig.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) Die(orig);
      close(fd);
      unlink(copy.c_str());
    }
    if (stat(copy.c_str(), &st) == 0) continue;
    if (links) {
      if (link(orig.c_str(), copy.c_str()) != 0) Die(copy);
    } else {
      Fill(bytes, i);
      const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) Die(copy);
      close(fd);
    }
  }
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The process's resident memory now, in bytes.
size_t Resident() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) return 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t PeakResident() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

double Cat(const std::string& dir) {
  const std::string command =
      "find '" + dir + "/orig' '" + dir + "/new' -type f -print0 | xargs -0 cat > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) Die("cat");
  return Seconds(start);
}

struct Opened {
  std::unique_ptr<Folder> orig, copy;
};

Opened OpenRoots(vendrel::FileSystem& fs, const std::string& dir) {
  Opened roots;
  if (!fs.OpenRoot(dir + "/orig", vendrel::Tree::kOriginal, roots.orig).ok() ||
      !fs.OpenRoot(dir + "/new", vendrel::Tree::kCopy, roots.copy).ok()) {
    Die("open " + dir);
  }
  return roots;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, jobs = static_cast<int>(std::thread::hardware_concurrency());
  size_t size = 100 * 1024;
  bool links = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--size" && i + 1 < argc) {
      size = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--jobs" && i + 1 < argc) {
      jobs = std::atoi(argv[++i]);
    } else if (arg == "--links") {
      links = true;
    } else {
      dir = arg;
    }
  }
  if (dir.empty() || files <= 0 || size == 0 || jobs <= 0) {
    std::fprintf(
        stderr, "usage: vendrel-bench-moved [--files N] [--size BYTES] [--jobs N] [--links] DIR\n");
    return 2;
  }
  MakeTrees(dir, files, size, links);
  auto fs = vendrel::MakeNativeFileSystem();
  const double bytes = 2.0 * files * static_cast<double>(size);
  Cat(dir);  // warms the cache
  const double cat = Cat(dir);

  // The matcher, fed as the walk would feed it, then matching.
  const size_t resident_before = Resident();
  vendrel::MovedFiles moved;
  std::vector<vendrel::OriginalFolder> orig_folders;
  std::vector<vendrel::CopyFolder> copy_folders;
  const int folders = (files + kPerFolder - 1) / kPerFolder;
  for (int f = 0; f < folders; ++f) {
    orig_folders.push_back(moved.AddOriginalFolder(Numbered("d", f), {}));
    copy_folders.push_back(moved.AddCopyFolder(Numbered("e", f), false));
  }
  for (int i = 0; i < files; ++i) {
    vendrel::FileTimes times;
    times.write = {1600000000 + i, 0};
    moved.AddOriginal(orig_folders[i / kPerFolder], OrigName(i), size, times);
    moved.AddCopy(copy_folders[CopyFolderNumber(i, files)], CopyName(i), size);
  }
  const size_t resident_fed = Resident();
  Opened roots = OpenRoots(*fs, dir);
  const auto start = Clock::now();
  moved.Match(vendrel::TreeHasher(*fs, *roots.orig, *roots.copy), static_cast<size_t>(jobs));
  const double match = Seconds(start);
  size_t matched = 0;
  for (const vendrel::CopyFile copy : moved.copies_in_order()) {
    matched += moved.outcome(copy).verdict == vendrel::MovedFiles::Verdict::kMoved;
  }
  const size_t peak = PeakResident();

  // Every file read once through the layer, on `jobs` threads.
  double read = 0;
  {
    Opened roots = OpenRoots(*fs, dir);
    std::atomic<uint64_t> total{0};
    const auto start = Clock::now();
    vendrel::RunSpread(
        2 * static_cast<size_t>(files), static_cast<size_t>(jobs), "reading", [&](size_t k) {
          const int i = static_cast<int>(k / 2);
          const bool orig = k % 2 == 0;
          std::unique_ptr<Folder> folder;
          const std::string name = orig ? OrigFolder(i) : CopyFolder(i, files);
          fs->OpenSubfolder(orig ? *roots.orig : *roots.copy, name,
                            orig ? vendrel::Tree::kOriginal : vendrel::Tree::kCopy, folder);
          if (!folder) return;
          fs->ReadContent(*folder, orig ? OrigName(i) : CopyName(i),
                          [&](std::span<const std::byte> piece) {
                            total += piece.size();
                            return true;
                          });
        });
    read = Seconds(start);
    if (total != static_cast<uint64_t>(bytes)) Die("short read");
  }

  const double entries = 2.0 * files;
  std::printf("files: %d moved, %zu bytes each (%.2f GB read in all)%s; %d threads\n", files, size,
              bytes / 1e9, links ? ", copies hard-linked" : "", jobs);
  std::printf("cat:   %7.3f s  %6.2f GB/s\n", cat, bytes / cat / 1e9);
  std::printf("read:  %7.3f s  %6.2f GB/s  (the file layer, %d threads)\n", read,
              bytes / read / 1e9, jobs);
  std::printf("match: %7.3f s  %6.2f GB/s  %.2fx cat, %.2fx read; %zu of %d matched\n", match,
              bytes / match / 1e9, match / cat, match / read, matched, files);
  std::printf(
      "memory: held %.1f bytes per file; resident %+.1f bytes per file fed, "
      "peak %+.1f MB over before the feed\n",
      static_cast<double>(moved.MemoryHeld()) / entries,
      static_cast<double>(resident_fed - resident_before) / entries,
      (static_cast<double>(peak) - static_cast<double>(resident_before)) / 1e6);
  return matched == static_cast<size_t>(files) ? 0 : 1;
}
