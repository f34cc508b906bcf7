// The file layer on Linux: every operation relative to an open folder
// (openat, statx, utimensat), so no path length limits the walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "transfer/file_system.h"

namespace vendrel {

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// The result of a failed call on an entry: gone is kMissing, anything else
// kFailed.
FsResult FromErrno(int error) {
  return error == ENOENT ? FsResult::Missing(ErrorText(error)) : FsResult::Failed(ErrorText(error));
}

FileTime FromStatx(const struct statx_timestamp& t) { return FileTime{t.tv_sec, t.tv_nsec}; }

timespec ToTimespec(const FileTime& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.seconds);
  ts.tv_nsec = static_cast<long>(t.nanoseconds);
  return ts;
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, FolderId id) : fd_(fd), id_(id) {}
  ~PosixFolder() override {
    if (listing_ != nullptr) {
      closedir(listing_);  // also closes fd_
    } else {
      close(fd_);
    }
  }
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;

  FolderId id() const override { return id_; }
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
  FolderId id_;
  DIR* listing_ = nullptr;
  bool listing_failed_ = false;
};

PosixFolder& Native(Folder& folder) { return static_cast<PosixFolder&>(folder); }

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME | STATX_INO | STATX_NLINK;

FolderId IdentityOf(const struct statx& sx) {
  return FolderId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
}
constexpr int kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

void FillTimes(const struct statx& sx, FileTimes& times) {
  times.access = FromStatx(sx.stx_atime);
  times.write = FromStatx(sx.stx_mtime);
  // Birth time only where the file system records one.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    times.creation = FromStatx(sx.stx_btime);
  } else {
    times.creation.reset();
  }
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

  std::unique_ptr<Folder> OpenRoot(const std::string& path, Tree tree, FsResult& result) override {
    return Open(AT_FDCWD, path.c_str(), tree, /*follow_links=*/true, result);
  }

  std::unique_ptr<Folder> OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                        FsResult& result) override {
    return Open(Native(parent).fd(), name.c_str(), tree, tree == Tree::kOriginal, result);
  }

  bool ReadEntry(Folder& folder, DirEntry& entry) override {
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
        entry.is_directory = true;
        entry.times = {};
        return true;
      }
      struct statx sx {};
      if (statx(native.fd(), d->d_name, kStatxFlags, kStatxMask, &sx) != 0) {
        if (errno == ENOENT) continue;  // vanished since the listing
        entry.error = ErrorText(errno);
        entry.is_directory = d->d_type == DT_DIR;
        entry.times = {};
        return true;
      }
      FillTimes(sx, entry.times);
      entry.size = sx.stx_size;
      entry.identity = IdentityOf(sx);
      entry.links = sx.stx_nlink;
      entry.is_link = S_ISLNK(sx.stx_mode);
      entry.is_directory = S_ISDIR(sx.stx_mode);
      if (entry.is_link) {
        // A link to a folder is walked as a folder; its times stay its own.
        struct stat target {};
        entry.is_directory =
            fstatat(native.fd(), d->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      }
      return true;
    }
  }

  FsResult StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    struct statx sx {};
    const int flags = name.empty() ? kStatxFlags | AT_EMPTY_PATH : kStatxFlags;
    if (statx(Native(folder).fd(), name.c_str(), flags, kStatxMask, &sx) != 0)
      return FromErrno(errno);
    FillTimes(sx, info.times);
    info.size = sx.stx_size;
    info.identity = IdentityOf(sx);
    info.is_link = S_ISLNK(sx.stx_mode);
    info.is_directory = S_ISDIR(sx.stx_mode);
    return FsResult::Ok();
  }

  FsResult SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                    const OriginalEntry* original) override {
    if (original != nullptr && original->entry.links > 1 && !name.empty()) {
      EntryInfo info;
      const FsResult found = StatEntry(folder, name, info);
      if (found.code != FsResult::kOk) return found;
      if (info.identity == original->entry.identity) {
        return FsResult::Failed(std::string(kSameFileReason));
      }
    }
    // Linux has no call that sets a birth time: times.creation is not used.
    const timespec values[2] = {ToTimespec(times.access), ToTimespec(times.write)};
    const int done =
        name.empty() ? futimens(Native(folder).fd(), values)
                     : utimensat(Native(folder).fd(), name.c_str(), values, AT_SYMLINK_NOFOLLOW);
    return done == 0 ? FsResult::Ok() : FromErrno(errno);
  }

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
  static std::unique_ptr<Folder> Open(int base, const char* name, Tree tree, bool follow_links,
                                      FsResult& result) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd = -1;
    if (tree == Tree::kOriginal) {
      // Listing a folder updates its access time; O_NOATIME keeps the
      // original tree as it is, where the system allows it (owner or
      // CAP_FOWNER), and the open is retried without it otherwise.
      fd = openat(base, name, flags | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = openat(base, name, flags);
    } else {
      fd = openat(base, name, flags);
    }
    if (fd < 0) {
      const int error = errno;
      // Not there, or not a folder we may enter (a file, or a link in the new
      // tree): the entries below have no counterpart.
      const bool missing = error == ENOENT || error == ENOTDIR || (!follow_links && error == ELOOP);
      result = missing ? FsResult::Missing(ErrorText(error)) : FsResult::Failed(ErrorText(error));
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      result = FsResult::Failed(ErrorText(errno));
      close(fd);
      return nullptr;
    }
    result = FsResult::Ok();
    return std::make_unique<PosixFolder>(
        fd, FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() { return std::make_unique<PosixFileSystem>(); }

}  // namespace vendrel
