// The file layer on POSIX systems: every operation relative to an open
// folder (openat, statx or fstatat, utimensat), so no path length limits the
// walk. What only Linux has (statx and its birth times, O_NOATIME, O_PATH,
// /proc and extended attributes) is used where it is there. Creation times
// are set where the new tree's file system takes them through an attribute
// (NTFS through ntfs-3g, SMB shares; see platform/file_system_posix.h).
#include "platform/file_system_posix.h"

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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/support_posix.h"
#include "transfer/core/file_system.h"
#include "transfer/walk/time_compare.h"

namespace vendrel::platform {

namespace {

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

  // The file system that holds it, once the layer has looked it up (a
  // subfolder on the same device takes its parent's).
  std::atomic<const Volume*> volume{nullptr};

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

// The identity of open file `fd`: 0, or the error. A device and inode number
// cannot change while the file is open, so statx is told not to ask the file
// system again (AT_STATX_DONT_SYNC): on a network or FUSE file system a
// plain fstat costs a round trip to the server. Where that statx fails
// (refused, or a C library's emulation that lacks the flag), fstat answers.
int ReadIdentity(int fd, FileId& id) {
#if defined(__linux__) && defined(AT_STATX_DONT_SYNC)
  struct statx sx {};
  if (!statx_refused.load(std::memory_order_relaxed) &&
      statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0) {
    id = FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    return 0;
  }
#endif
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  id = IdentityOf(st);
  return 0;
}

// Where SetTimes puts times: entry `name` of the open folder `fd`, or, with
// no name, the file `fd` itself; `by_proc` marks an O_PATH descriptor, which
// is reached through its name under /proc (futimens takes none).
struct Target {
  int fd;
  const char* name = nullptr;
  bool by_proc = false;
};

// The name under /proc through which an attribute of `target` is reached,
// and whether to follow it: a descriptor's name there leads to that very
// file (a link itself, when it is one); an entry's name below its folder's
// is not followed.
std::pair<std::string, bool> AttributePath(const Target& target) {
  std::string path = "/proc/self/fd/" + std::to_string(target.fd);
  if (target.name == nullptr) return {path, true};
  path += '/';
  path += target.name;
  return {path, false};
}

Result SetAccessAndWrite(const Target& target, const timespec values[2]) {
  int done = 0;
  if (target.name != nullptr) {
    done = utimensat(target.fd, target.name, values, AT_SYMLINK_NOFOLLOW);
  } else if (target.by_proc) {
    done = utimensat(AT_FDCWD, AttributePath(target).first.c_str(), values, 0);
  } else {
    done = futimens(target.fd, values);
  }
  return done == 0 ? Result::Ok() : EntryFailure(errno);
}

bool IsLink(const Target& target) {
  struct stat st {};
  const int done = target.name != nullptr
                       ? fstatat(target.fd, target.name, &st, AT_SYMLINK_NOFOLLOW)
                       : fstat(target.fd, &st);
  return done == 0 && S_ISLNK(st.st_mode);
}

// The reason for a creation time that could not be set through an attribute
// once the access and write times were.
Result CreationNotSet(int error) {
  if (error == ENOENT && access("/proc/self/fd", F_OK) != 0) {
    return Result::Failed("its creation time cannot be set without /proc");
  }
  return Result::Failed("its creation time could not be set: " + ErrorText(error));
}

// Windows times as ntfs-3g's attributes hold them: little-endian.
void PutLittleEndian(uint64_t value, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

constexpr char kNtfsCreation[] = "system.ntfs_crtime";
constexpr char kNtfsTimes[] = "system.ntfs_times";
constexpr char kCifsCreation[] = "user.cifs.creationtime";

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

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The status of listed entry `name` of `dirfd` into `entry`; false when it
// vanished since the listing. An entry whose status cannot be read is kept
// with the reason (`listed_as_folder`: what the listing said it is).
bool ReadListed(int dirfd, const char* name, bool listed_as_folder, FolderEntry& entry) {
  entry.name.assign(name);
  entry.error.clear();
  entry.is_link = false;
  entry.size = 0;
  entry.identity = {};
  entry.links = 0;
  Status status;
  const int error = ReadStatus(dirfd, name, status);
  if (error != 0) {
    if (error == ENOENT) return false;  // vanished since the listing
    entry.error = ErrorText(error);
    entry.is_folder = listed_as_folder;
    entry.times = {};
    return true;
  }
  entry.times = status.times;
  entry.size = status.size;
  entry.identity = status.identity;
  entry.links = status.links;
  entry.is_link = S_ISLNK(status.mode);
  // A link is not followed here: that would move its access time before
  // the walk reads it. LeadsToFolder tells where the walk needs to know.
  entry.is_folder = S_ISDIR(status.mode);
  return true;
}

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(std::shared_ptr<VolumeCalls> calls) : calls_(std::move(calls)) {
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
    PosixFolder& native = Native(parent);
    Result opened = Open(native.fd(), name.c_str(), tree, tree == Tree::kOriginal, folder,
                         /*subfolder=*/true);
    // A subfolder on its parent's device is on its parent's file system.
    if (opened.ok() && folder->id().device == parent.id().device) {
      Native(*folder).volume.store(native.volume.load(std::memory_order_acquire),
                                   std::memory_order_release);
    }
    return opened;
  }

  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    PosixFolder& native = Native(folder);
    DIR* listing = native.listing();
    if (listing == nullptr) return false;
    for (;;) {
      errno = 0;
      const dirent* d = readdir(listing);
      if (d == nullptr) return false;  // end, or a read error that ends the listing
      if (d->d_type == DT_DIR && IsDotName(d->d_name)) {
        entry = FolderEntry();
        entry.name.assign(d->d_name);
        entry.is_folder = true;
        return true;
      }
      if (ReadListedEntry(native, d->d_name, d->d_type == DT_DIR, entry)) return true;
    }
  }

  // Names only: each entry's status is read by ReadStatus, on whichever
  // thread handles it.
  void List(Folder& folder, Listing& out) override {
    out.Clear();
#ifdef __linux__
    // getdents64 itself: fdopendir would read the folder's status first, one
    // more round trip per folder on a share.
    alignas(8) char buffer[32 * 1024];
    for (;;) {
      const ssize_t got = getdents64(Native(folder).fd(), buffer, sizeof buffer);
      if (got <= 0) return;  // the end, or a read error that ends the listing
      for (ssize_t at = 0; at < got;) {
        const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
        at += d->d_reclen;
        if (d->d_type == DT_DIR && IsDotName(d->d_name)) continue;
        out.Add(d->d_name, d->d_type == DT_DIR);
      }
    }
#else
    DIR* listing = Native(folder).listing();
    if (listing == nullptr) return;
    while (const dirent* d = readdir(listing)) {
      if (d->d_type == DT_DIR && IsDotName(d->d_name)) continue;
      out.Add(d->d_name, d->d_type == DT_DIR);
    }
#endif
  }

  bool ReadStatus(Folder& folder, std::string_view name, FolderEntry& entry) override {
    // The name with its terminator, on the stack where it fits (NAME_MAX).
    char buffer[256];
    std::string longer;
    const char* terminated = buffer;
    if (name.size() < sizeof buffer) {
      name.copy(buffer, name.size());
      buffer[name.size()] = '\0';
    } else {
      longer.assign(name);
      terminated = longer.c_str();
    }
    return ReadListedEntry(Native(folder), terminated, entry.is_folder, entry);
  }

  bool LeadsToFolder(Folder& folder, const FolderEntry& link) override {
    struct stat target {};
    return fstatat(Native(folder).fd(), link.name.c_str(), &target, 0) == 0 &&
           S_ISDIR(target.st_mode);
  }

  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    Status status;
    const int error = platform::ReadStatus(Native(folder).fd(), name.c_str(), status);
    if (error != 0) return EntryFailure(error);
    PosixFolder& native = Native(folder);
    info.times = status.times;
    if (!info.times.creation) {
      info.times.creation = ReadCreation(native, name.empty() ? nullptr : name.c_str());
    }
    info.size = status.size;
    info.identity = status.identity;
    info.links = status.links;
    info.is_link = S_ISLNK(status.mode);
    info.is_folder = S_ISDIR(status.mode);
    info.held = VolumeOf(native).HeldFor(info.is_link);
    return Result::Ok();
  }

  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    PosixFolder& native = Native(folder);
    const Volume& volume = VolumeOf(native);
    // Before anything is set, so that the common case stays one call. A
    // link's own times are held as a file's (they differ only on SMB, which
    // keeps no creation time on a link at all).
    if (const Result fits = TimesFit(times, volume.HeldFor(false)); !fits.ok()) return fits;
    const int fd = native.fd();
    if (name.empty()) return Apply(volume, Target{fd}, times);
    // Only a counterpart of an original with several names can be that
    // original itself (a tree copied with hard links). A folder has several
    // names always ("." and its entries' ".."), but cannot be hard-linked:
    // that a counterpart folder is no original folder, the walk checks.
    const bool real_folder =
        original != nullptr && original->entry.is_folder && !original->entry.is_link;
    if (original != nullptr && original->entry.links > 1 && !real_folder) {
      return SetTimesUnlessOriginal(volume, fd, name, times, original->entry.identity);
    }
    return Apply(volume, Target{fd, name.c_str()}, times);
  }

  // SetTimesIf is the base's: the status read and the times set by name,
  // relative to the folder. Opening each entry itself (O_PATH) to set it
  // through one descriptor costs two more calls, and with several threads
  // their opens and closes wait for each other on the process's table of
  // descriptors: the journal's changes took twice as long.

  VolumeId VolumeIdOf(Folder& folder) override { return VolumeOf(Native(folder)).id; }
  std::string_view ListingMovesAccess(Folder& folder) override {
    return VolumeOf(Native(folder)).listing_moves_access;
  }

  size_t OpenFoldersLeft() override {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return kNoFolderLimit;
    }
    const size_t open = OpenDescriptors(limit.rlim_cur);
    return open < limit.rlim_cur ? limit.rlim_cur - open : 0;
  }

  // Content: the same calls as a plain read of the file (open, fstat, reads
  // to the end, close), so a share serves no more requests than for cat.
  // O_NONBLOCK keeps a FIFO from holding the open up; it is refused after.
  Result ReadContent(Folder& folder, const std::string& name, const ContentChunk& chunk) override {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
#ifdef O_NOATIME
    fd = openat(Native(folder).fd(), name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(Native(folder).fd(), name.c_str(), flags);
#else
    fd = openat(Native(folder).fd(), name.c_str(), flags);
#endif
    if (fd < 0) {
      if (errno == ELOOP) return Result::Failed(std::string(kNotRegularFile));  // a link
      return EntryFailure(errno);
    }
    const Descriptor file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return Failure(errno);
    if (!S_ISREG(st.st_mode)) return Result::Failed(std::string(kNotRegularFile));
    // Blocking again, for a file system that heeds it on a file.
    if (const int status = fcntl(fd, F_GETFL); status >= 0) {
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // One buffer per thread, kept: reads of many small files cost no
    // allocation each.
    static constexpr size_t kPiece = 1 << 20;
    thread_local const std::unique_ptr<std::byte[]> buffer(new std::byte[kPiece]);
    for (;;) {
      const ssize_t got = read(fd, buffer.get(), kPiece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Failure(errno);
      if (got == 0 || !chunk(std::span<const std::byte>(buffer.get(), static_cast<size_t>(got)))) {
        return Result::Ok();
      }
    }
  }

 private:
  // The file system that holds `folder`, looked up once per device.
  const Volume& VolumeOf(PosixFolder& folder) {
    if (const Volume* known = folder.volume.load(std::memory_order_acquire)) return *known;
    const uint64_t device = folder.id().device;
    std::lock_guard lock(volumes_mu_);
    auto found = volumes_.find(device);
    if (found == volumes_.end()) {
      found = volumes_.emplace(device, LearnVolume(*calls_, folder.fd(), device)).first;
    }
    folder.volume.store(&found->second, std::memory_order_release);
    return found->second;
  }

  // A creation time that statx did not give, read where the file system
  // keeps it in an attribute (ntfs-3g): of entry `name` of `folder`, or with
  // no name of `folder` itself.
  // ReadListed, with the creation time from where the file system keeps it
  // when the status does not give it.
  bool ReadListedEntry(PosixFolder& folder, const char* name, bool listed_as_folder,
                       FolderEntry& entry) {
    if (!ReadListed(folder.fd(), name, listed_as_folder, entry)) return false;
    if (entry.error.empty() && !entry.times.creation) {
      entry.times.creation = ReadCreation(folder, name);
    }
    return true;
  }

  std::optional<FileTime> ReadCreation(PosixFolder& folder, const char* name) {
    if (VolumeOf(folder).creation != CreationSetter::kNtfsAttribute) return std::nullopt;
    const auto [path, follow] = AttributePath(Target{folder.fd(), name});
    unsigned char value[8];
    if (calls_->GetAttribute(path, follow, kNtfsCreation, value, sizeof value) != sizeof value) {
      return std::nullopt;
    }
    return FileTime::FromWindowsTicks(GetLittleEndian(value));
  }

  // Sets `times` on `target` as its file system takes them.
  Result Apply(const Volume& volume, const Target& target, const FileTimes& times) {
    const timespec values[2] = {ToTimespec(times.access), ToTimespec(times.write)};
    switch (volume.creation) {
      case CreationSetter::kNone:
        break;
      case CreationSetter::kNtfsAttribute: {
        const auto [path, follow] = AttributePath(target);
        // All three in one write (see CreationSetter): a missing creation
        // time is the one the entry has.
        std::optional<uint64_t> creation;
        unsigned char value[24];
        if (times.creation) {
          creation = times.creation->ToWindowsTicks();
        } else if (calls_->GetAttribute(path, follow, kNtfsCreation, value, 8) == 8) {
          creation = GetLittleEndian(value);
        }
        if (!creation) break;
        PutLittleEndian(*creation, value);
        PutLittleEndian(times.write.ToWindowsTicks(), value + 8);
        PutLittleEndian(times.access.ToWindowsTicks(), value + 16);
        if (calls_->SetAttribute(path, follow, kNtfsTimes, value, sizeof value) == 0) {
          return Result::Ok();
        }
        const int error = errno;
        // Gone (kMissing from the call below), or no /proc to reach it by.
        if (error != ENOENT) return EntryFailure(error);
        const Result set = SetAccessAndWrite(target, values);
        return set.ok() && times.creation ? CreationNotSet(error) : set;
      }
      case CreationSetter::kCifsAttribute: {
        const Result set = SetAccessAndWrite(target, values);
        if (!set.ok() || !times.creation) return set;
        const uint64_t ticks = times.creation->ToWindowsTicks();  // in host order
        const auto [path, follow] = AttributePath(target);
        if (calls_->SetAttribute(path, follow, kCifsCreation, &ticks, sizeof ticks) == 0) {
          return Result::Ok();
        }
        const int error = errno;
        // The kernel sets no user attribute on a link: its creation time
        // stays as it is, as StatEntry's `held` says.
        if (IsLink(target)) return Result::Ok();
        return CreationNotSet(error);
      }
    }
    return SetAccessAndWrite(target, values);
  }

  // Sets the times of entry `name` of `dirfd` unless it is the file
  // `original`. The entry is opened itself (a link is not followed),
  // checked on that descriptor and set through it, so no other file can be
  // put in its place between the check and the setting.
  Result SetTimesUnlessOriginal(const Volume& volume, int dirfd, const std::string& name,
                                const FileTimes& times, const FileId& original) {
#ifdef O_PATH
    const Descriptor entry(openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
    const Descriptor entry(
        openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
#endif
    if (entry.get() < 0) return EntryFailure(errno);
    struct stat st {};
    if (fstat(entry.get(), &st) != 0) return EntryFailure(errno);
    if (IdentityOf(st) == original) return Result::Failed(std::string(kSameFileReason));
#ifdef O_PATH
    const Result set = Apply(volume, Target{entry.get(), nullptr, /*by_proc=*/true}, times);
    if (set.code != Result::kMissing) return set;
    // No /proc: a file or folder opened for reading is set through that
    // descriptor once it is known to be the same file. Anything else (a
    // link, a device whose opening may act) is not opened.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Result::Failed("has several names and cannot be set safely without /proc");
    }
    const Descriptor opened(
        openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat again {};
    if (opened.get() < 0 || fstat(opened.get(), &again) != 0) return EntryFailure(errno);
    if (IdentityOf(again) != IdentityOf(st)) return EntryFailure(ENOENT);  // replaced meanwhile
    return Apply(volume, Target{opened.get()}, times);
#else
    return Apply(volume, Target{entry.get()}, times);
#endif
  }

  // `subfolder`: a folder below a root, which in the new tree is never listed
  // nor set through its own descriptor, only used as the base of calls
  // relative to it; opened as a path only (no open of the folder itself
  // reaches its file system: one round trip less each way on a share). A
  // root is opened for reading, its own times being set through it.
  static Result Open(int base, const char* name, Tree tree, bool follow_links,
                     std::unique_ptr<Folder>& folder, bool subfolder = false) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
    if (tree == Tree::kCopy && subfolder) flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    (void)subfolder;
#endif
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
    FileId id;
    if (const int error = ReadIdentity(fd, id); error != 0) {
      close(fd);
      folder.reset();
      return Result::Failed(ErrorText(error));
    }
    folder = std::make_unique<PosixFolder>(fd, id);
    return Result::Ok();
  }

  std::shared_ptr<VolumeCalls> calls_;
  std::mutex volumes_mu_;
  // Stable addresses: folders point at their entries.
  std::unordered_map<uint64_t, Volume> volumes_;
};

}  // namespace

std::unique_ptr<FileSystem> MakePosixFileSystem(std::shared_ptr<VolumeCalls> calls) {
  return std::make_unique<PosixFileSystem>(std::move(calls));
}

}  // namespace vendrel::platform

namespace vendrel {

std::unique_ptr<FileSystem> MakeNativeFileSystem() {
  return platform::MakePosixFileSystem(std::make_shared<platform::VolumeCalls>());
}

}  // namespace vendrel
