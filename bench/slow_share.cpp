// vendrel-slow-share: a slow share to measure on. A FUSE passthrough of
// SOURCE at MOUNTPOINT that waits a set delay before it answers any request,
// as a network share waits for a round trip, and counts the requests by kind.
//
//   vendrel-slow-share [--delay 1ms] [--threads 256] [--counts FILE]
//                      SOURCE MOUNTPOINT
//
// It serves up to --threads requests at once (libfuse's multithreaded loop)
// and lets the kernel keep nothing: entries and attributes time out at once
// (every name a program uses is looked up again, every status read asks
// again), folder listings are not cached and files are opened with direct
// I/O. So it is a share without any client cache, the worst case.
//
// The counts are written to FILE (default: slow-share.counts in the current
// folder) on SIGUSR1 and when the share is unmounted, one "KIND COUNT" line
// per kind of request, every kind listed; the file is replaced whole, so a
// reader never sees half of it. A FORGET (the kernel dropping an inode) gets
// no answer and is counted but not delayed: nobody waits for it. Requests
// this passthrough does not implement are answered by libfuse itself and are
// not counted; the kernel stops sending most of them after the first refusal.
//
// It runs in the foreground until the share is unmounted (umount MOUNTPOINT)
// or it gets SIGINT, SIGTERM or SIGHUP.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// --- counting and waiting ------------------------------------------------------

enum Kind {
  kLookup,
  kForget,
  kGetattr,
  kSetattr,
  kReadlink,
  kOpen,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReleasedir,
  kStatfs,
  kKinds
};

constexpr const char* kKindNames[kKinds] = {
    "LOOKUP", "FORGET",  "GETATTR", "SETATTR", "READLINK", "OPEN",       "READ",   "WRITE",
    "FLUSH",  "RELEASE", "FSYNC",   "OPENDIR", "READDIR",  "RELEASEDIR", "STATFS",
};

std::atomic<uint64_t> counts[kKinds];
std::chrono::nanoseconds delay{std::chrono::milliseconds(1)};
std::string counts_file = "slow-share.counts";

void WriteCounts() {
  static std::mutex writing;
  const std::lock_guard lock(writing);
  const std::string temporary = counts_file + ".part";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (int kind = 0; kind < kKinds; ++kind) {
      out << kKindNames[kind] << ' ' << counts[kind].load() << '\n';
    }
  }
  if (std::rename(temporary.c_str(), counts_file.c_str()) != 0) {
    std::perror(("vendrel-slow-share: " + counts_file).c_str());
  }
}

// Counts a request and waits the share's delay, as a round trip would.
void Answering(Kind kind) {
  counts[kind].fetch_add(1, std::memory_order_relaxed);
  // The default timer slack (50 us) would lengthen every wait by up to that.
  thread_local const bool exact = prctl(PR_SET_TIMERSLACK, 1UL) == 0;
  (void)exact;
  std::this_thread::sleep_for(delay);
}

// --- inodes -----------------------------------------------------------------

// A file the kernel holds a reference to: its path below SOURCE (the first
// name it was looked up by; the share is not meant for renames), and how many
// lookups the kernel has not yet forgotten. Paths, not held descriptors: a
// tree of tens of thousands of entries would need more descriptors than a
// process may have.
struct Inode {
  std::string path;
  dev_t device = 0;
  ino_t number = 0;
  uint64_t lookups = 0;
};

int source = -1;  // SOURCE, opened
Inode root{"."};
std::mutex inodes_mutex;
std::map<std::pair<dev_t, ino_t>, Inode*> inodes;

Inode& Get(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? root : *reinterpret_cast<Inode*>(static_cast<uintptr_t>(ino));
}

int StatOf(const std::string& path, struct stat& st) {
  return fstatat(source, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

void Forget(fuse_ino_t ino, uint64_t lookups) {
  if (ino == FUSE_ROOT_ID) return;
  Inode& inode = Get(ino);
  const std::lock_guard lock(inodes_mutex);
  inode.lookups -= std::min(lookups, inode.lookups);
  if (inode.lookups > 0) return;
  inodes.erase({inode.device, inode.number});
  delete &inode;
}

// --- the requests -----------------------------------------------------------

void Init(void* /*userdata*/, fuse_conn_info* conn) {
  // As many requests in flight as the share serves, background ones
  // (releases, forgets) included.
  conn->max_background = 256;
  conn->congestion_threshold = 192;
  // No caching of listings or data, no write-back.
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Answering(kLookup);
  const Inode& folder = Get(parent);
  std::string path = parent == FUSE_ROOT_ID ? name : folder.path + '/' + name;
  fuse_entry_param e{};
  if (const int error = StatOf(path, e.attr); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  Inode* inode = nullptr;
  {
    const std::lock_guard lock(inodes_mutex);
    Inode*& known = inodes[{e.attr.st_dev, e.attr.st_ino}];
    if (known == nullptr) known = new Inode{std::move(path), e.attr.st_dev, e.attr.st_ino, 0};
    ++known->lookups;
    inode = known;
  }
  e.ino = reinterpret_cast<uintptr_t>(inode);
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

void ForgetOne(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
  counts[kForget].fetch_add(1, std::memory_order_relaxed);
  Forget(ino, lookups);
  fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  counts[kForget].fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void ReplyAttr(fuse_req_t req, const std::string& path) {
  struct stat st {};
  if (const int error = StatOf(path, st); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  Answering(kGetattr);
  ReplyAttr(req, Get(ino).path);
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Answering(kSetattr);
  const char* path = Get(ino).path.c_str();
  int done = 0;
  if ((to_set & FUSE_SET_ATTR_MODE) != 0) done = fchmodat(source, path, attr->st_mode, 0);
  if (done == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) != 0 ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) != 0 ? attr->st_gid : static_cast<gid_t>(-1);
    done = fchownat(source, path, uid, gid, AT_SYMLINK_NOFOLLOW);
  }
  if (done == 0 && (to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (fi != nullptr) {
      done = ftruncate(static_cast<int>(fi->fh), attr->st_size);
    } else {
      const int fd = openat(source, path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      done = fd < 0 ? -1 : ftruncate(fd, attr->st_size);
      if (fd >= 0) close(fd);
    }
  }
  if (done == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if ((to_set & FUSE_SET_ATTR_ATIME_NOW) != 0) {
      times[0].tv_nsec = UTIME_NOW;
    } else if ((to_set & FUSE_SET_ATTR_ATIME) != 0) {
      times[0] = attr->st_atim;
    }
    if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) {
      times[1].tv_nsec = UTIME_NOW;
    } else if ((to_set & FUSE_SET_ATTR_MTIME) != 0) {
      times[1] = attr->st_mtim;
    }
    // A link's own times, never its target's.
    done = utimensat(source, path, times, AT_SYMLINK_NOFOLLOW);
  }
  if (done != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  ReplyAttr(req, Get(ino).path);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  Answering(kReadlink);
  char target[PATH_MAX + 1];
  const ssize_t size = readlinkat(source, Get(ino).path.c_str(), target, PATH_MAX);
  if (size < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[size] = '\0';
  fuse_reply_readlink(req, target);
}

// An open folder's listing and where in it the kernel is.
struct Listing {
  DIR* dir = nullptr;
  off_t offset = 0;
  dirent* pending = nullptr;  // read but not yet given: it did not fit
};

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Answering(kOpendir);
  // O_NOATIME as asked: a program that keeps the original's access times
  // keeps the source's too.
  const int fd = openat(source, Get(ino).path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (fi->flags & O_NOATIME));
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = reinterpret_cast<uintptr_t>(new Listing{dir, 0, nullptr});
  fi->cache_readdir = 0;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void ReadDir(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset, fuse_file_info* fi) {
  Answering(kReaddir);
  Listing& listing = *reinterpret_cast<Listing*>(static_cast<uintptr_t>(fi->fh));
  if (offset != listing.offset) {
    seekdir(listing.dir, offset);
    listing.offset = offset;
    listing.pending = nullptr;
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  for (;;) {
    if (listing.pending == nullptr) {
      errno = 0;
      listing.pending = readdir(listing.dir);
      if (listing.pending == nullptr) {
        if (errno != 0 && used == 0) {
          fuse_reply_err(req, errno);
          return;
        }
        break;
      }
    }
    struct stat st {};
    st.st_ino = listing.pending->d_ino;
    st.st_mode = static_cast<mode_t>(listing.pending->d_type) << 12;
    const off_t next = listing.pending->d_off;
    const size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used,
                                            listing.pending->d_name, &st, next);
    if (needed > size - used) break;
    used += needed;
    listing.offset = next;
    listing.pending = nullptr;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  Answering(kReleasedir);
  Listing* listing = reinterpret_cast<Listing*>(static_cast<uintptr_t>(fi->fh));
  closedir(listing->dir);
  delete listing;
  fuse_reply_err(req, 0);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Answering(kOpen);
  const int fd = openat(source, Get(ino).path.c_str(),
                        (fi->flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t offset, fuse_file_info* fi) {
  Answering(kRead);
  std::vector<char> buffer(size);
  const ssize_t got = pread(static_cast<int>(fi->fh), buffer.data(), size, offset);
  if (got < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_buf(req, buffer.data(), static_cast<size_t>(got));
}

void Write(fuse_req_t req, fuse_ino_t /*ino*/, const char* data, size_t size, off_t offset,
           fuse_file_info* fi) {
  Answering(kWrite);
  const ssize_t put = pwrite(static_cast<int>(fi->fh), data, size, offset);
  if (put < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(put));
}

void Flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/) {
  Answering(kFlush);
  fuse_reply_err(req, 0);
}

void Release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  Answering(kRelease);
  close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t /*ino*/, int datasync, fuse_file_info* fi) {
  Answering(kFsync);
  const int fd = static_cast<int>(fi->fh);
  fuse_reply_err(req, (datasync != 0 ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

void StatFs(fuse_req_t req, fuse_ino_t /*ino*/) {
  Answering(kStatfs);
  struct statvfs st {};
  if (fstatvfs(source, &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = ForgetOne;
  ops.forget_multi = ForgetMany;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readlink = ReadLink;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.statfs = StatFs;
  return ops;
}

// --- the command line -----------------------------------------------------------

int Usage() {
  std::fputs(
      "Usage: vendrel-slow-share [--delay D] [--threads N] [--counts FILE] SOURCE MOUNTPOINT\n"
      "  --delay D     wait D before answering each request: 1ms (default), 500us, 0\n"
      "  --threads N   serve up to N requests at once (default 256)\n"
      "  --counts FILE where SIGUSR1 and the unmount write the requests counted\n",
      stderr);
  return 2;
}

// "1ms", "500us", "2.5ms", "0": the delay; false when it is none of those.
bool ParseDelay(const std::string& text, std::chrono::nanoseconds& value) {
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || number < 0) return false;
  const std::string unit = end;
  double scale = 0;
  if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ns" || (unit.empty() && number == 0)) {
    scale = 1;
  } else if (unit == "s") {
    scale = 1e9;
  } else {
    return false;
  }
  value = std::chrono::nanoseconds(static_cast<long long>(number * scale));
  return true;
}

// The counts on SIGUSR1, on a thread of its own (a handler may not write files).
void CountsOnSignal() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  std::thread([wanted] {
    for (int signal = 0;;) {
      if (sigwait(&wanted, &signal) == 0) WriteCounts();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 256;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--delay" || arg == "--threads" || arg == "--counts") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--delay" && !ParseDelay(value, delay)) return Usage();
      if (arg == "--threads")
        threads = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
      if (arg == "--counts") counts_file = value;
    } else if (!arg.empty() && arg[0] != '-') {
      folders.push_back(arg);
    } else {
      return Usage();
    }
  }
  if (folders.size() != 2 || threads == 0) return Usage();
  if (counts_file[0] != '/') {
    char* here = getcwd(nullptr, 0);
    if (here != nullptr) counts_file = std::string(here) + "/" + counts_file;
    std::free(here);
  }

  source = open(folders[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (source < 0) {
    std::perror(("vendrel-slow-share: " + folders[0]).c_str());
    return 1;
  }

  // SIGUSR1 goes to the counting thread only: blocked here, before libfuse
  // starts its threads, which inherit the mask.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  CountsOnSignal();

  std::vector<std::string> options = {argv[0], "-o", "fsname=vendrel-slow-share,subtype=slow"};
  std::vector<char*> args;
  for (std::string& option : options) args.push_back(option.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  const fuse_lowlevel_ops ops = Operations();
  fuse_session* session = fuse_session_new(&fargs, &ops, sizeof ops, nullptr);
  if (session == nullptr) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, folders[1].c_str()) == 0) {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, threads);
      // Idle threads are kept, so that a burst finds them ready.
      fuse_loop_cfg_set_idle_threads(config, threads);
      status = fuse_session_loop_mt(session, config) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(config);
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  fuse_opt_free_args(&fargs);
  WriteCounts();
  return status;
}
