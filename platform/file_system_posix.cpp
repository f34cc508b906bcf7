// The file layer on POSIX systems: every operation relative to an open
// folder (openat, statx or fstatat, utimensat), so no path length limits the
// walk. What only Linux has (statx and its birth times, O_NOATIME, O_PATH and
// /proc) is used where it is there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "transfer/file_system.h"

namespace vendrel {

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// The result of a failed call on an entry: gone is kMissing, anything else
// kFailed.
Result FromErrno(int error) {
  return error == ENOENT ? Result::Missing(ErrorText(error)) : Result::Failed(ErrorText(error));
}

timespec ToTimespec(const FileTime& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.seconds);
  ts.tv_nsec = static_cast<long>(t.nanoseconds);
  return ts;
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, FileId id) : fd_(fd), id_(id) {}
  ~PosixFolder() override {
    if (listing_ != nullptr) {
      closedir(listing_);  // also closes fd_
    } else {
      close(fd_);
    }
  }
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;

  FileId id() const override { return id_; }
  int fd() const { return fd_; }

  // The listing is opened on first use: folders of the new tree are never
  // listed, only used as the base of relative calls.
  DIR* listing() {
    if (listing_ == nullptr && !listing_failed_) {
      listing_ = fdopendir(fd_);
      listing_failed_ = listing_ == nullptr;
    }
    return listing_;
  }

 private:
  int fd_;
  FileId id_;
  DIR* listing_ = nullptr;
  bool listing_failed_ = false;
};

PosixFolder& Native(Folder& folder) { return static_cast<PosixFolder&>(folder); }

// What a status read gives, from statx or, where statx is refused, fstatat.
struct Status {
  mode_t mode = 0;
  uint64_t size = 0;
  FileId identity;
  uint32_t links = 0;
  FileTimes times;
};

FileId IdentityOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void FromStat(const struct stat& st, Status& status) {
  status.mode = st.st_mode;
  status.size = static_cast<uint64_t>(st.st_size);
  status.identity = IdentityOf(st);
  status.links = static_cast<uint32_t>(st.st_nlink);
#ifdef __APPLE__
  status.times.access =
      FileTime{st.st_atimespec.tv_sec, static_cast<uint32_t>(st.st_atimespec.tv_nsec)};
  status.times.write =
      FileTime{st.st_mtimespec.tv_sec, static_cast<uint32_t>(st.st_mtimespec.tv_nsec)};
#else
  status.times.access = FileTime{st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec)};
  status.times.write = FileTime{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
#endif
  status.times.creation.reset();  // stat keeps no birth time
}

#ifdef AT_NO_AUTOMOUNT
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
#else
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW;
#endif

#ifdef __linux__
constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME | STATX_INO | STATX_NLINK;

// Set once statx has been refused (a seccomp filter, an old kernel, a layer
// in between): from then on every thread uses fstatat, without birth times.
std::atomic<bool> statx_refused{false};

FileTime FromStatx(const struct statx_timestamp& t) { return FileTime{t.tv_sec, t.tv_nsec}; }

// 0 when statx gave `status`; otherwise its error, or -1 when it is refused.
int ReadStatx(int dirfd, const char* name, Status& status) {
  if (statx_refused.load(std::memory_order_relaxed)) return -1;
  const int flags = *name == '\0' ? kStatFlags | AT_EMPTY_PATH : kStatFlags;
  struct statx sx {};
  if (statx(dirfd, name, flags, kStatxMask, &sx) != 0) {
    const int error = errno;
    if (error != ENOSYS && error != EPERM && error != EOPNOTSUPP) return error;
    statx_refused.store(true, std::memory_order_relaxed);
    return -1;
  }
  status.mode = sx.stx_mode;
  status.size = sx.stx_size;
  status.identity = FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
  status.links = sx.stx_nlink;
  status.times.access = FromStatx(sx.stx_atime);
  status.times.write = FromStatx(sx.stx_mtime);
  // Birth time only where the file system records one.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    status.times.creation = FromStatx(sx.stx_btime);
  } else {
    status.times.creation.reset();
  }
  return 0;
}
#endif

// The status of entry `name` of `dirfd` (an empty name: `dirfd` itself),
// without following a link. 0, or the error.
int ReadStatus(int dirfd, const char* name, Status& status) {
#ifdef __linux__
  const int error = ReadStatx(dirfd, name, status);
  if (error >= 0) return error;
#endif
  struct stat st {};
  const int done = *name == '\0' ? fstat(dirfd, &st) : fstatat(dirfd, name, &st, kStatFlags);
  if (done != 0) return errno;
  FromStat(st, status);
  return 0;
}

EntryInfo InfoOf(const Status& status) {
  EntryInfo info;
  info.times = status.times;
  info.size = status.size;
  info.identity = status.identity;
  info.links = status.links;
  info.is_link = S_ISLNK(status.mode);
  info.is_folder = S_ISDIR(status.mode);
  return info;
}

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sets the times of entry `name` of `dirfd` unless it is the file `original`.
// The entry is opened itself (a link is not followed), checked on that
// descriptor and set through it, so no other file can be put in its place
// between the check and the setting.
Result SetTimesUnlessOriginal(int dirfd, const std::string& name, const timespec values[2],
                              const FileId& original) {
#ifdef O_PATH
  const Descriptor entry(openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
  const Descriptor entry(
      openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
#endif
  if (entry.get() < 0) return FromErrno(errno);
  struct stat st {};
  if (fstat(entry.get(), &st) != 0) return FromErrno(errno);
  if (IdentityOf(st) == original) return Result::Failed(std::string(kSameFileReason));
#ifdef O_PATH
  // futimens takes no O_PATH descriptor; the descriptor's name under /proc
  // leads to this very file (a link itself, when it is one).
  char proc_name[40];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", entry.get());
  if (utimensat(AT_FDCWD, proc_name, values, 0) == 0) return Result::Ok();
  if (errno != ENOENT) return FromErrno(errno);
  // No /proc: a file or folder opened for reading is set through that
  // descriptor once it is known to be the same file. Anything else (a link,
  // a device whose opening may act) is not opened.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Result::Failed("has several names and cannot be set safely without /proc");
  }
  const Descriptor opened(
      openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat again {};
  if (opened.get() < 0 || fstat(opened.get(), &again) != 0) return FromErrno(errno);
  if (IdentityOf(again) != IdentityOf(st)) return FromErrno(ENOENT);  // replaced meanwhile
  return futimens(opened.get(), values) == 0 ? Result::Ok() : FromErrno(errno);
#else
  return futimens(entry.get(), values) == 0 ? Result::Ok() : FromErrno(errno);
#endif
}

// How many descriptors this process has open, below `limit`: the entries of
// /proc/self/fd, or where that cannot be listed (no /proc, or no descriptor
// left to list it with) each number asked in turn.
size_t OpenDescriptors(rlim_t limit) {
  if (DIR* fds = opendir("/proc/self/fd")) {
    size_t open = 0;
    while (const dirent* d = readdir(fds)) open += d->d_name[0] != '.';
    closedir(fds);
    return open > 0 ? open - 1 : 0;  // without the listing's own
  }
  size_t open = 0;
  const int last = static_cast<int>(std::min<rlim_t>(limit, 1 << 16));
  for (int fd = 0; fd < last; ++fd) open += fcntl(fd, F_GETFD) != -1;
  return open;
}

class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem() {
    // Each level of a deep tree holds two folders open, one per tree. Allow
    // as many descriptors as the system lets this process have.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  void Pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override {
    return Open(AT_FDCWD, path.c_str(), tree, /*follow_links=*/true, folder);
  }

  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override {
#ifdef O_PATH
    const int fd = openat(Native(folder).fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    const int fd = openat(Native(folder).fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      const Result failed = Result::Failed(ErrorText(errno));
      if (fd >= 0) close(fd);
      parent.reset();
      return failed;
    }
    parent = std::make_unique<PosixFolder>(fd, IdentityOf(st));
    return Result::Ok();
  }

  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    return Open(Native(parent).fd(), name.c_str(), tree, tree == Tree::kOriginal, folder);
  }

  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    PosixFolder& native = Native(folder);
    DIR* listing = native.listing();
    if (listing == nullptr) return false;
    for (;;) {
      errno = 0;
      const dirent* d = readdir(listing);
      if (d == nullptr) return false;  // end, or a read error that ends the listing
      entry.name.assign(d->d_name);
      entry.error.clear();
      entry.is_link = false;
      entry.size = 0;
      entry.identity = {};
      entry.links = 0;
      if (d->d_type == DT_DIR && (entry.name == "." || entry.name == "..")) {
        entry.is_folder = true;
        entry.times = {};
        return true;
      }
      Status status;
      const int error = ReadStatus(native.fd(), d->d_name, status);
      if (error != 0) {
        if (error == ENOENT) continue;  // vanished since the listing
        entry.error = ErrorText(error);
        entry.is_folder = d->d_type == DT_DIR;
        entry.times = {};
        return true;
      }
      entry.times = status.times;
      entry.size = status.size;
      entry.identity = status.identity;
      entry.links = status.links;
      entry.is_link = S_ISLNK(status.mode);
      entry.is_folder = S_ISDIR(status.mode);
      if (entry.is_link) {
        // A link to a folder is walked as a folder; its times stay its own.
        struct stat target {};
        entry.is_folder =
            fstatat(native.fd(), d->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      }
      return true;
    }
  }

  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    Status status;
    const int error = ReadStatus(Native(folder).fd(), name.c_str(), status);
    if (error != 0) return FromErrno(error);
    info = InfoOf(status);
    return Result::Ok();
  }

  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    // No POSIX call sets a birth time: times.creation is not used.
    const timespec values[2] = {ToTimespec(times.access), ToTimespec(times.write)};
    const int fd = Native(folder).fd();
    if (name.empty()) return futimens(fd, values) == 0 ? Result::Ok() : FromErrno(errno);
    // Only a counterpart of an original with several names can be that
    // original itself (a tree copied with hard links). A folder has several
    // names always ("." and its entries' ".."), but cannot be hard-linked:
    // that a counterpart folder is no original folder, the walk checks.
    const bool real_folder =
        original != nullptr && original->entry.is_folder && !original->entry.is_link;
    if (original != nullptr && original->entry.links > 1 && !real_folder) {
      return SetTimesUnlessOriginal(fd, name, values, original->entry.identity);
    }
    return utimensat(fd, name.c_str(), values, AT_SYMLINK_NOFOLLOW) == 0 ? Result::Ok()
                                                                         : FromErrno(errno);
  }

  // SetTimesIf is the base's: the status read and the times set by name,
  // relative to the folder. Opening each entry itself (O_PATH) to set it
  // through one descriptor costs two more calls, and with several threads
  // their opens and closes wait for each other on the process's table of
  // descriptors: the journal's changes took twice as long.

  bool CanSetCreationTime() const override { return false; }

  size_t OpenFoldersLeft() override {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return kNoFolderLimit;
    }
    const size_t open = OpenDescriptors(limit.rlim_cur);
    return open < limit.rlim_cur ? limit.rlim_cur - open : 0;
  }

 private:
  static Result Open(int base, const char* name, Tree tree, bool follow_links,
                     std::unique_ptr<Folder>& folder) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd = -1;
#ifdef O_NOATIME
    if (tree == Tree::kOriginal) {
      // Listing a folder updates its access time; O_NOATIME keeps the
      // original tree as it is, where the system allows it (owner or
      // CAP_FOWNER), and the open is retried without it otherwise.
      fd = openat(base, name, flags | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = openat(base, name, flags);
    } else {
      fd = openat(base, name, flags);
    }
#else
    (void)tree;
    fd = openat(base, name, flags);
#endif
    if (fd < 0) {
      const int error = errno;
      // Not there, or not a folder we may enter (a file, or a link in the new
      // tree): the entries below have no counterpart.
      const bool missing = error == ENOENT || error == ENOTDIR || (!follow_links && error == ELOOP);
      folder.reset();
      return missing ? Result::Missing(ErrorText(error)) : Result::Failed(ErrorText(error));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const Result failed = Result::Failed(ErrorText(errno));
      close(fd);
      folder.reset();
      return failed;
    }
    folder = std::make_unique<PosixFolder>(fd, IdentityOf(st));
    return Result::Ok();
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() { return std::make_unique<PosixFileSystem>(); }

}  // namespace vendrel
