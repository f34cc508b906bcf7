/*
 * Builds folder trees, records them entry by entry, runs the command-line program on them in a
 * child process, and predicts the outcome by walking the same trees. Model turns the original tree
 * into expected lines, log records and times; Apply lays those times over a snapshot taken before
 * the run, and Differences compares the result with one taken afterwards. The expected snapshot
 * has to be the first argument there, because only its any_atime and any_mtime flags are
 * consulted. The walks move by folder descriptor and single name rather than by full path, which
 * is how they get below PATH_MAX.
 */
#include "tests/tree_kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "transfer/core/names.h"

namespace vendrel::testing {

namespace {

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

Stamp FromStatx(const statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

// The names of a folder in the order the walk reports them, "." and ".."
// left out. `fd` stays open and unchanged.
std::vector<std::string> ListNames(int fd) {
  std::vector<std::string> names;
  // Opening "." gives a separate open file description, so reading the listing does not move the
  // caller's directory position. The kernel refuses O_NOATIME with EPERM unless the caller owns
  // the folder or is privileged; a folder that cannot be opened gives an empty list, just like an
  // empty one.
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (own < 0) return names;
  // On success the stream owns the descriptor and closedir releases it; only when fdopendir fails
  // must it be closed by hand.
  DIR* listing = fdopendir(own);
  if (listing == nullptr) {
    close(own);
    return names;
  }
  while (const dirent* d = readdir(listing)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NameLess(a, b); });
  return names;
}

// Following a link, or reading it, updates the link's own access time (as
// relatime allows). This puts it back, so that looking changes nothing.
void PutBackLinkAtime(int dirfd, const std::string& name, const statx_timestamp& atime) {
  struct statx now {};
  // The entry is checked again without following it, so nothing is written if the name no longer
  // stands for a link.
  if (statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ATIME | STATX_TYPE, &now) != 0 ||
      !S_ISLNK(now.stx_mode)) {
    return;
  }
  if (now.stx_atime.tv_sec == atime.tv_sec && now.stx_atime.tv_nsec == atime.tv_nsec) return;
  // UTIME_OMIT leaves the write time alone. The call still moves the link's change time, which
  // cannot be set back and which Node does not record.
  const timespec ts[2] = {{static_cast<time_t>(atime.tv_sec), atime.tv_nsec}, {0, UTIME_OMIT}};
  utimensat(dirfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Without `follow`, O_NOFOLLOW makes the open fail when the last component is a link, so a walk
// cannot leave its tree through one.
int OpenFolderAt(int base, const std::string& name, bool follow) {
  return openat(base, name.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME | (follow ? 0 : O_NOFOLLOW));
}

// The root has the empty relative path, so its children get bare names: ("", "a") gives "a" and
// ("a", "b") gives "a/b".
std::string Join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

Node NodeOf(const struct statx& sx) {
  Node node;
  node.mode = sx.stx_mode;
  node.uid = sx.stx_uid;
  node.gid = sx.stx_gid;
  node.inode = sx.stx_ino;
  node.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;  // a folder's size follows its entries
  node.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  node.atime = FromStatx(sx.stx_atime);
  node.mtime = FromStatx(sx.stx_mtime);
  // The kernel clears this mask bit when the filesystem has no birth time; btime then stays empty
  // instead of holding a zero time.
  if (sx.stx_mask & STATX_BTIME) node.btime = FromStatx(sx.stx_btime);
  return node;
}

// A file that cannot be opened hashes to 0, while an empty one keeps the nonzero starting value,
// so the two stay distinguishable in a snapshot.
uint64_t HashAt(int dirfd, const std::string& name) {
  const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME | O_NOFOLLOW);
  if (fd < 0) return 0;
  uint64_t hash = 1469598103934665603ULL;
  std::vector<char> buffer(65536);  // on the heap: snapshots recurse deep
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      hash ^= static_cast<unsigned char>(buffer[i]);
      hash *= 1099511628211ULL;
    }
  }
  close(fd);
  return hash;
}

// Recurses with one open descriptor per level and looks up each entry by name relative to it, so
// the kernel never sees a long path. An entry whose statx fails is left out of the snapshot.
void SnapFolder(int fd, const std::string& rel, Snapshot& snapshot) {
  for (const std::string& name : ListNames(fd)) {
    struct statx sx {};
    // The times are taken before the content or the link target is read, so the snapshot holds
    // them as they were before this look.
    if (statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) continue;
    Node node = NodeOf(sx);
    const std::string key = Join(rel, name);
    if (S_ISREG(sx.stx_mode)) node.hash = HashAt(fd, name);
    if (S_ISLNK(sx.stx_mode)) {
      // Linux limits a link target to less than PATH_MAX (4096 bytes), so this buffer holds it
      // whole. readlinkat adds no terminating zero; its return value is the only length there is.
      std::string target(8192, '\0');
      const ssize_t n = readlinkat(fd, name.c_str(), target.data(), target.size());
      if (n >= 0) node.target.assign(target, 0, static_cast<size_t>(n));
      PutBackLinkAtime(fd, name, sx.stx_atime);
    }
    snapshot[key] = node;
    if (S_ISDIR(sx.stx_mode)) {
      const int child = OpenFolderAt(fd, name, /*follow=*/false);
      if (child >= 0) {
        SnapFolder(child, key, snapshot);
        close(child);
      }
    }
  }
}

// Calls `visit` with the parent's descriptor, the bare name and the relative path, after
// everything below the entry has been visited. Links are examined without following, so a link to
// a folder is visited but not entered. A folder that cannot be opened is still visited itself.
template <typename Visit>
void PostOrder(int fd, const std::string& rel, Visit&& visit) {
  for (const std::string& name : ListNames(fd)) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int child = OpenFolderAt(fd, name, false);
      if (child >= 0) {
        PostOrder(child, Join(rel, name), visit);
        close(child);
      }
    }
    visit(fd, name, Join(rel, name));
  }
}

}  // namespace

std::string ErrnoText(int error) { return std::strerror(error); }

void MakeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) ADD_FAILURE() << "mkdir " << path << ": " << ErrnoText(errno);
  // mkdir filters the mode through the umask, chmod does not. With umask 022, a mode of 0777 would
  // come out as 0755 without this second step.
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path;
}

void MakeFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << ErrnoText(errno);
    return;
  }
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ADD_FAILURE() << "write " << path;
  }
  close(fd);
}

void MakeLink(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << path << ": " << ErrnoText(errno);
  }
}

// A relative `path` is resolved against `dirfd`, which lets StampTree pass a bare name at any
// depth.
void SetTimes(const std::string& path, Stamp access, Stamp write, int dirfd) {
  const timespec ts[2] = {{static_cast<time_t>(access.sec), access.nsec},
                          {static_cast<time_t>(write.sec), write.nsec}};
  if (utimensat(dirfd, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << path << ": " << ErrnoText(errno);
  }
}

void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  // The root may itself be a link to a folder: it is followed here and by the chown at the end,
  // whereas links found inside the tree change owner themselves.
  const int fd = OpenFolderAt(AT_FDCWD, path, true);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path;
    return;
  }
  PostOrder(fd, "", [&](int dirfd, const std::string& name, const std::string&) {
    if (fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << "chown " << name << ": " << ErrnoText(errno);
    }
  });
  close(fd);
  if (chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
}

void StampTree(const std::string& root, uint64_t seed) {
  const int fd = OpenFolderAt(AT_FDCWD, root, true);
  if (fd < 0) {
    ADD_FAILURE() << "open " << root;
    return;
  }
  // Times follow from the seed and the relative path alone, so two trees
  // built alike get the same times whatever order their folders list in.
  PostOrder(fd, "", [&](int dirfd, const std::string& name, const std::string& rel) {
    uint64_t h = 1469598103934665603ULL ^ seed;
    for (const char c : rel) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    // k lies between 0 and 99,999,999. For k = 2 the access time is 1,000,000,002 s and 15,839 ns,
    // and the write time 1,000,500,002 s and 209,461 ns. The write time is 500,000 s later for
    // each entry, so swapped times show up.
    const auto k = static_cast<int64_t>(h % 100'000'000);
    const int64_t base = 1'000'000'000 + k;
    // Nanoseconds stay below a second: utimensat refuses any more.
    SetTimes(name, {base, (k * 7919 + 1) % 1'000'000'000},
             {base + 500'000, (k * 104729 + 3) % 1'000'000'000}, dirfd);
  });
  close(fd);
}

Snapshot TakeSnapshot(const std::string& root) {
  Snapshot snapshot;
  struct statx sx {};
  // No AT_SYMLINK_NOFOLLOW here: a root given as a link is described by its target, the same
  // folder that is opened below.
  if (statx(AT_FDCWD, root.c_str(), 0, kStatxMask, &sx) != 0) {
    ADD_FAILURE() << "statx " << root << ": " << ErrnoText(errno);
    return snapshot;
  }
  snapshot[""] = NodeOf(sx);
  const int fd = OpenFolderAt(AT_FDCWD, root, true);
  if (fd >= 0) {
    SnapFolder(fd, "", snapshot);
    close(fd);
  }
  return snapshot;
}

std::string Differences(const Snapshot& before, const Snapshot& after, bool same_inodes) {
  std::string out;
  const auto stamp = [](const Stamp& s) {
    return std::to_string(s.sec) + "." + std::to_string(s.nsec);
  };
  // The union of both key sets lets one loop find entries that appeared, vanished or changed, and
  // the set keeps the report in a fixed order.
  std::set<std::string> keys;
  for (const auto& [key, node] : before) keys.insert(key);
  for (const auto& [key, node] : after) keys.insert(key);
  for (const std::string& key : keys) {
    if (!same_inodes && key.empty()) continue;  // two roots made at different moments
    const auto b = before.find(key), a = after.find(key);
    const std::string name = "'" + Esc(key) + "'";
    if (b == before.end()) {
      out += name + " appeared\n";
      continue;
    }
    if (a == after.end()) {
      out += name + " vanished\n";
      continue;
    }
    // Works on copies, so that fields which must not count can be made equal before the whole
    // nodes are compared.
    Node x = b->second, y = a->second;
    if (!same_inodes) {
      x.inode = y.inode = 0;
      x.btime = y.btime = std::nullopt;
    }
    // Copying x's time into y makes the pair equal and so silences it. Only x, from `before`, is
    // asked for its any_ flags, while a link on either side is enough to leave the access time
    // out.
    if (x.any_atime || S_ISLNK(x.mode) || S_ISLNK(y.mode)) y.atime = x.atime;
    if (x.any_mtime) y.mtime = x.mtime;
    // The flags take part in Node's equality. Left set, an expected node would differ from the
    // observed one even when all times agree.
    x.any_atime = y.any_atime = x.any_mtime = y.any_mtime = false;
    if (x == y) continue;
    // From here the result is non-empty whichever field differs; the parts below only name the
    // ones they test. Modes print in decimal, so 0100644 shows as 33188.
    out += name + ":";
    if (x.atime != y.atime) out += " atime " + stamp(x.atime) + " -> " + stamp(y.atime);
    if (x.mtime != y.mtime) out += " mtime " + stamp(x.mtime) + " -> " + stamp(y.mtime);
    if (x.btime != y.btime) out += " btime changed";
    if (x.mode != y.mode)
      out += " mode " + std::to_string(x.mode) + " -> " + std::to_string(y.mode);
    if (x.size != y.size || x.hash != y.hash) out += " content changed";
    if (x.uid != y.uid || x.gid != y.gid) out += " owner changed";
    if (x.inode != y.inode) out += " inode changed";
    if (x.target != y.target) out += " link target changed";
    out += "\n";
  }
  return out;
}

// --- running vendrel-cli --------------------------------------------------

std::string CliPath() { return VENDREL_CLI_PATH; }

// A final newline ends the last line instead of starting an empty one: "a\n" gives one line, while
// "a\n\nb" gives "a", "" and "b".
std::vector<std::string> CliRun::OutLines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

std::string ReadFd(int fd) {
  std::string text;
  // The child wrote through a duplicate of this descriptor and so shared its file offset, which
  // now stands at the end of the output. Without the seek nothing would be read.
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void WriteText(int fd, const std::string& text) {
  // This runs in a forked child, where _exit avoids running the test process's exit handlers a
  // second time.
  if (write(fd, text.data(), text.size()) < 0) _exit(124);
}

// Turns the forked child into the program and does not come back. Status 126 means the environment
// could not be prepared, 127 that the exec itself failed; the parent sees either as the run's
// status.
[[noreturn]] void Exec(const CliOptions& options, const std::string& program) {
  std::vector<std::string> words = options.prefix;
  words.push_back(program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into `words`, so the list must be complete by now: growing it later could
  // move the strings and leave argv dangling.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (!options.prefix.empty()) {
    // LeakSanitizer cannot run under a tracer.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0").c_str(), 1);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  // The directory change and the limits come before the switch to nobody, while the process still
  // has the rights it started with; raising a hard limit, for one, needs privilege.
  if (options.max_open_files > 0) {
    const rlimit limit{options.max_open_files, options.max_open_files};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (options.stack_kib > 0) {
    const rlimit limit{options.stack_kib * 1024UL, options.stack_kib * 1024UL};
    if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(126);
  }
  if (options.as_nobody && !BecomeNobody()) {
    WriteText(2, "cannot become nobody: " + ErrnoText(errno) + "\n");
    _exit(126);
  }
  // execvp looks the first word up in PATH, so a prefix can name a tool such as strace without its
  // folder.
  execvp(argv[0], argv.data());
  WriteText(2, std::string("exec ") + argv[0] + ": " + ErrnoText(errno) + "\n");
  _exit(127);
}

}  // namespace

CliRun RunCli(const CliOptions& options) {
  CliRun run;
  std::string program = CliPath();
  if (options.as_nobody) {
    program = CopyForOtherUsers(program, run.skipped);
    // Nothing has been opened or forked yet, so this early return has nothing to release; status
    // stays at -1.
    if (program.empty()) return run;
  }
  // Memory files have no pipe capacity to fill, so the child can write at length while the parent
  // only polls. The close-on-exec flag does not pass to the dup2 copies, so the program keeps
  // standard output and error but not these originals.
  const int out = memfd_create("stdout", MFD_CLOEXEC);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  const int why = memfd_create("why", MFD_CLOEXEC);
  int pipe_fds[2] = {-1, -1};
  if (options.kill_after_output > 0) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 4096);
    // Only the read end becomes non-blocking, which keeps the polling loop from hanging. The write
    // end must go on blocking, since that is what stalls the program once the pipe is full.
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  }
  // Flushed before the fork so that the child does not inherit pending stdio output, which a flush
  // there would write a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own process group, so one kill(-pid) also reaches a tracer's child or
    // the second fork below.
    setpgid(0, 0);
    dup2(options.kill_after_output > 0 ? pipe_fds[1] : out, 1);
    dup2(err, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Exec does not return, so everything after this line belongs to the private mount case.
    // Failures there exit with 125 and leave their reason in `why`.
    if (!options.private_mounts) Exec(options, program);
    if (unshare(CLONE_NEWNS) != 0) {
      WriteText(why, "no private mount namespace (unshare -m): " + ErrnoText(errno));
      _exit(125);
    }
    // A new namespace starts with copies of the mounts that keep their propagation. Without this
    // step, what `setup` mounts under a shared mount would also appear outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      WriteText(why, "cannot make mounts private: " + ErrnoText(errno));
      _exit(125);
    }
    if (options.setup) {
      const std::string failed = options.setup();
      if (!failed.empty()) {
        WriteText(why, failed);
        _exit(125);
      }
    }
    // A second process runs the program, so this one survives it and can call `teardown` while the
    // namespace and its mounts still exist.
    const pid_t cli = fork();
    if (cli == 0) Exec(options, program);
    int status = 0;
    waitpid(cli, &status, 0);
    if (options.teardown) {
      const std::string failed = options.teardown();
      if (!failed.empty()) {
        WriteText(why, failed);
        _exit(125);
      }
    }
    // Passes the program's result on as this process's own exit status; a program killed by signal
    // 9 is reported as 137.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  setpgid(pid, pid);  // also here, so the group exists before any kill

  const auto start = std::chrono::steady_clock::now();
  // The default value means that the limit has not been reached yet; the stall check below tests
  // for exactly that.
  std::chrono::steady_clock::time_point stalled{};
  size_t piped = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    // Reading stops at the first chunk that reaches the limit, so it can overshoot. With a limit
    // of 1000 and full 512-byte reads, 1024 bytes are taken.
    if (pipe_fds[0] >= 0 && piped < options.kill_after_output) {
      char buffer[512];
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        run.out.append(buffer, static_cast<size_t>(n));
        piped += static_cast<size_t>(n);
        if (piped >= options.kill_after_output) stalled = std::chrono::steady_clock::now();
      }
    }
    // WNOHANG returns 0 while the child runs, so the loop can keep draining the pipe and watching
    // both clocks. The call that reaps the child also fills in its resource usage.
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    const auto now = std::chrono::steady_clock::now();
    // The 300 ms give the program time to fill the pipe and block on its next write. If it ends
    // within them, the branch above leaves the loop and killed_on_stall stays false.
    if (stalled != std::chrono::steady_clock::time_point{} &&
        now - stalled > std::chrono::milliseconds(300)) {
      kill(-pid, SIGKILL);
      run.killed_on_stall = true;
      waitpid(pid, &status, 0);
      break;
    }
    if (now - start > std::chrono::seconds(options.timeout_seconds)) {
      kill(-pid, SIGKILL);
      run.timed_out = true;
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peak_kib = usage.ru_maxrss;
  if (pipe_fds[0] >= 0) {
    char buffer[4096];
    ssize_t n;
    // Collects what the program had put into the pipe after the parent stopped reading, so `out`
    // can exceed kill_after_output by up to the pipe's capacity.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      run.out.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  } else {
    run.out = ReadFd(out);
  }
  run.err = ReadFd(err);
  if (run.status == 125) run.skipped = ReadFd(why);
  close(out);
  close(err);
  close(why);
  return run;
}

// --- the model ------------------------------------------------------------

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kDefault:
      return "default";
    case Mode::kCreation:
      return "creation";
    case Mode::kAccess:
      return "access";
    case Mode::kModification:
      return "modification";
  }
  return "?";
}

// Doubling the backslash keeps the result unambiguous: a real newline becomes \n, while a
// backslash followed by the letter n becomes \\n.
std::string Esc(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto x = [&](std::string& out, unsigned b) {
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned b = byte(i);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      x(out, b);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Well-formed UTF-8 passes, but for the C1 controls, the line and
      // paragraph separators and the bidirectional controls (\uHHHH);
      // any other byte is \xHH.
      const size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
      uint32_t code = n == 4 ? b & 7 : n == 3 ? b & 15 : b & 31;
      // The length check comes first, so a sequence cut off by the end of the text is rejected
      // before its absent bytes are read.
      bool ok = n > 0 && i + n <= text.size();
      for (size_t k = 1; ok && k < n; ++k) {
        ok = (byte(i + k) & 0xc0) == 0x80;
        code = code << 6 | (byte(i + k) & 0x3f);
      }
      // Indexed by sequence length: the smallest code that needs that many bytes. c0 af decodes to
      // 0x2f, below 0x80, so it is rejected as overlong and comes out as \xc0\xaf.
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && code >= least[n] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff);
      if (!ok) {
        x(out, b);
        // Only the lead byte is consumed, so a valid character after a broken sequence survives:
        // e2 followed by "A" gives \xe2A.
        ++i;
        continue;
      }
      if (code <= 0x9f || code == 0x2028 || code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
          (code >= 0x2066 && code <= 0x2069)) {
        char u[16];
        std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(code));
        out += u;
      } else {
        out += text.substr(i, n);
      }
      i += n;
      continue;
    }
    ++i;
  }
  return out;
}

// Expects text that has been through Esc. Backslashes are already doubled there, so only the
// double quote still needs one.
static std::string Quoted(const std::string& escaped) {
  std::string out;
  for (const char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// State of the new tree's folder at the current level: open, absent, or present but impossible to
// open. Everything below an absent or failed folder inherits that state.
enum class Side { kOk, kMissing, kFailed };

// Walks the original tree and appends to the caller's Expected, setting no times of the new tree.
// It keeps references to the faults and the result, so both must outlive it. For each entry Visit
// asks Transfer for the outcome first and then decides whether to descend.
class ModelWalk {
 public:
  ModelWalk(Mode mode, const ModelFaults& faults, Expected& expected,
            std::function<void()> put_back_links)
      : mode_(mode), faults_(faults), e_(expected), put_back_links_(std::move(put_back_links)) {}

  void Root(const std::string& original_arg, const std::string& copy_arg) {
    e_.lines.push_back("*** Starting...");
    e_.records = {"", "Copying timestamps from " + Esc(original_arg) + " to " + Esc(copy_arg)};
    const std::string o = WithSlash(original_arg), n = WithSlash(copy_arg);
    e_.lines.push_back("*** Original directory: " + Esc(o));
    // An original root that cannot be opened leaves just the three framing lines, and the exit
    // status stays 0 because no problem was noted.
    const int ofd = faults_.unreadable.count("") ? -1 : OpenFolderAt(AT_FDCWD, o, true);
    if (ofd >= 0) {
      const int nfd = open(n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const Side side = nfd >= 0                                ? Side::kOk
                        : (errno == ENOENT || errno == ENOTDIR) ? Side::kMissing
                                                                : Side::kFailed;
      // The reason is taken before the fstat calls below, which could overwrite errno.
      const std::string reason = nfd >= 0 ? "" : ErrnoText(errno);
      struct stat st {};
      fstat(ofd, &st);
      branch_.push_back({st.st_dev, st.st_ino});
      struct stat nst {};
      if (nfd >= 0 && fstat(nfd, &nst) == 0) copy_root_ = {nst.st_dev, nst.st_ino};
      Visit(ofd, side, reason, nfd, o, n, "", "");
      if (nfd >= 0) close(nfd);
      close(ofd);
    }
    e_.lines.push_back("*** Finished");
    e_.exit_status = problems_ ? 1 : 0;
  }

 private:
  static std::string WithSlash(const std::string& folder) {
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  }

  void NotCopied(const std::string& original_path) {
    // The index is noted before the push, so it is the position the new line is about to take.
    e_.not_copied_at.push_back(e_.lines.size());
    e_.lines.push_back("Not copied: " + Esc(original_path));
    e_.records.push_back("Not copied: \"" + Quoted(Esc(original_path)) + "\"");
    problems_ = true;
  }

  void NotModified(const std::string& copy_path, const std::string& reason) {
    e_.lines.push_back("Not modified: " + Esc(copy_path) + " (" + Esc(reason) + ")");
    e_.records.push_back("Not modified: \"" + Quoted(Esc(copy_path)) + "\" (" + Esc(reason) + ")");
    problems_ = true;
  }

  std::optional<std::pair<Stamp, Stamp>> TimesFor(const struct statx& sx) const {
    const Stamp a = FromStatx(sx.stx_atime), m = FromStatx(sx.stx_mtime);
    switch (mode_) {
      case Mode::kDefault:
        return std::pair{a, m};
      case Mode::kAccess:
        return std::pair{a, a};
      case Mode::kModification:
        return std::pair{m, m};
      case Mode::kCreation:
        // Without a birth time there is no value to give, and Transfer turns the empty result into
        // its own message.
        if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
        return std::pair{FromStatx(sx.stx_btime), FromStatx(sx.stx_btime)};
    }
    return std::nullopt;
  }

  // Returns whether the counterpart is there (ok or failed) or missing.
  Side Transfer(const struct statx* sx, bool is_folder, int entry_error, Side side,
                const std::string& reason, int nfd, const std::string& name, const std::string& o,
                const std::string& n, const std::string& nrel) {
    if (side == Side::kMissing) {
      NotCopied(o);
      return Side::kMissing;
    }
    if (side == Side::kFailed) {
      NotModified(n, reason);
      return Side::kFailed;
    }
    if (entry_error != 0) {
      NotModified(n, ErrnoText(entry_error));
      return Side::kFailed;
    }
    struct stat counterpart {};
    const bool exists = fstatat(nfd, name.c_str(), &counterpart, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && is_folder) {
      // A folder's counterpart is looked at before anything is set.
      NotCopied(o);
      return Side::kMissing;
    }
    const auto times = TimesFor(*sx);
    if (!times) {
      if (!exists) {
        NotCopied(o);
        return Side::kMissing;
      }
      NotModified(n, "the original's creation time is unknown");
      return Side::kFailed;
    }
    // A missing file has counted as an attempt by the time it is reported, a missing folder has
    // not. With inject_at 2, a missing file followed by an existing one puts the error on the
    // second.
    ++attempts_;
    if (attempts_ == faults_.inject_at) {
      // An injected ENOENT looks the same as a counterpart that is not there, so it gives the same
      // message and state.
      if (faults_.inject_errno == ENOENT) {
        NotCopied(o);
        return Side::kMissing;
      }
      NotModified(n, ErrnoText(faults_.inject_errno));
      return Side::kFailed;
    }
    if (!exists) {
      NotCopied(o);
      return Side::kMissing;
    }
    if (const auto fault = faults_.not_modified.find(nrel); fault != faults_.not_modified.end()) {
      NotModified(n, fault->second);
      return Side::kFailed;
    }
    e_.modified_at.emplace_back(e_.lines.size(), nrel);
    e_.lines.push_back("Modified: " + Esc(n));
    e_.times[nrel] = *times;
    // Only these two modes use the access time. The default mode writes it to the access time
    // alone, the access mode to both, so there the write time is uncertain as well.
    if (S_ISLNK(sx->stx_mode) && (mode_ == Mode::kDefault || mode_ == Mode::kAccess)) {
      e_.link_atimes.insert(nrel);
      if (mode_ == Mode::kAccess) e_.link_mtimes.insert(nrel);
    }
    return Side::kOk;
  }

  // Handles one original folder: `ofd` is open on it, and `nfd` on its counterpart only while
  // `side` is kOk. The caller keeps ownership of both. `opath` and `npath` end in a slash and
  // serve for messages, while `orel` and `nrel` are the keys for faults and results.
  void Visit(int ofd, Side side, const std::string& reason, int nfd, const std::string& opath,
             const std::string& npath, const std::string& orel, const std::string& nrel) {
    for (const std::string& name : ListNames(ofd)) {
      struct statx sx {};
      int entry_error = 0;
      if (statx(ofd, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) {
        // An entry that is gone between the listing and this call leaves no line. After any other
        // error `sx` stays zeroed, so the entry does not count as a folder and is not entered.
        if (errno == ENOENT) continue;
        entry_error = errno;
      }
      bool is_folder = S_ISDIR(sx.stx_mode);
      if (S_ISLNK(sx.stx_mode)) {
        struct stat target {};
        // Flag 0 follows the link, so a link to a folder is walked like one, while a dangling link
        // is treated as a plain entry.
        is_folder = fstatat(ofd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        // Put back at once rather than at the end: following l0 -> l1 touches l1, whose access
        // time would otherwise be read changed when its turn comes.
        put_back_links_();
      }
      const std::string o = opath + name, n = npath + name;
      const std::string child_orel = Join(orel, name), child_nrel = Join(nrel, name);
      bool walk_below = is_folder;
      if (is_folder && side == Side::kOk && entry_error == 0) {
        // A folder's counterpart: the original tree itself (a bind mount) is
        // neither set nor entered; a link copied as a link is not walked.
        struct stat counterpart {};
        if (fstatat(nfd, name.c_str(), &counterpart, AT_SYMLINK_NOFOLLOW) == 0) {
          const std::pair<dev_t, ino_t> id{counterpart.st_dev, counterpart.st_ino};
          if (S_ISDIR(counterpart.st_mode) &&
              (OnBranch(id) ||
               id == std::pair<dev_t, ino_t>{makedev(sx.stx_dev_major, sx.stx_dev_minor),
                                             sx.stx_ino})) {
            NotModified(n, "the original tree itself");
            continue;
          }
          // Both sides being links stops the descent only; the link's own times are still handled
          // by Transfer. A link whose counterpart is a real folder is walked.
          if (S_ISLNK(sx.stx_mode) && S_ISLNK(counterpart.st_mode)) walk_below = false;
        }
      }
      const Side counterpart =
          Transfer(&sx, is_folder, entry_error, side, reason, nfd, name, o, n, child_nrel);
      if (!walk_below) continue;

      const int child = faults_.unreadable.count(child_orel) ? -1 : OpenFolderAt(ofd, name, true);
      if (S_ISLNK(sx.stx_mode)) put_back_links_();
      if (child < 0) {
        // A folder that cannot be read still gets its heading, with nothing listed below it.
        e_.lines.push_back("*** Original directory: " + Esc(o + "/"));
        continue;
      }
      struct stat st {};
      fstat(child, &st);
      const std::pair<dev_t, ino_t> child_id{st.st_dev, st.st_ino};
      // Compares device and inode rather than paths, so a link such as a/up -> .. is recognised as
      // the folder already open above it.
      if (OnBranch(child_id)) {
        close(child);
        continue;  // already being visited higher up: a loop
      }
      // The new tree can lie inside the original one. Entering it would make the walk treat the
      // copy as its own source.
      if (copy_root_ && child_id == *copy_root_) {
        close(child);
        NotModified(n, "its original is the new tree itself");
        continue;
      }
      Side child_side = side;
      std::string child_reason = reason;
      int child_nfd = -1;
      if (side == Side::kOk) {
        if (counterpart == Side::kMissing) {
          child_side = Side::kMissing;
        } else {
          // Tried even when setting the folder's own times failed, because its entries can still
          // be reached. O_NOFOLLOW refuses a link here, and the ELOOP or ENOTDIR that follows
          // counts as a missing folder.
          child_nfd = openat(nfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child_nfd < 0) {
            child_side = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? Side::kMissing
                                                                                 : Side::kFailed;
            child_reason = ErrnoText(errno);
          }
        }
      }
      // A folder already walked without a counterpart folder is not walked
      // again without one: that would only repeat its lines.
      if (child_side != Side::kOk && !walked_without_counterpart_.insert(child_id).second) {
        close(child);
        continue;
      }
      e_.lines.push_back("*** Original directory: " + Esc(o + "/"));
      // The folder stays on the branch only while its contents are visited, so reaching it again
      // later by another route is not taken for a loop.
      branch_.push_back(child_id);
      Visit(child, child_side, child_reason, child_nfd, o + "/", n + "/", child_orel, child_nrel);
      branch_.pop_back();
      if (child_nfd >= 0) close(child_nfd);
      close(child);
    }
  }

  Mode mode_;
  const ModelFaults& faults_;
  Expected& e_;
  bool problems_ = false;
  int attempts_ = 0;
  bool OnBranch(const std::pair<dev_t, ino_t>& id) const {
    return std::find(branch_.begin(), branch_.end(), id) != branch_.end();
  }

  // Device and inode of each original folder from the root down to the one being visited, used to
  // detect loops and bind mounts.
  std::vector<std::pair<dev_t, ino_t>> branch_;
  // Stays empty when the new root could not be opened; the test for walking into the new tree is
  // then skipped.
  std::optional<std::pair<dev_t, ino_t>> copy_root_;
  std::set<std::pair<dev_t, ino_t>> walked_without_counterpart_;
  std::function<void()> put_back_links_;
};

}  // namespace

Expected Model(const std::string& original_arg, const std::string& copy_arg, Mode mode,
               const ModelFaults& faults) {
  // The model follows links with the kernel, which updates the access time
  // of every link on the way; after each follow they are all put back.
  const Snapshot before = TakeSnapshot(original_arg);
  std::vector<std::pair<std::string, Stamp>> links;
  for (const auto& [rel, node] : before) {
    if (S_ISLNK(node.mode)) links.emplace_back(original_arg + "/" + rel, node.atime);
  }
  // Holds `links` by reference, which is sound because the walk ends before Model returns.
  const auto put_back = [&links] {
    for (const auto& [path, atime] : links) {
      const timespec ts[2] = {{static_cast<time_t>(atime.sec), atime.nsec}, {0, UTIME_OMIT}};
      utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
  };
  Expected expected;
  ModelWalk(mode, faults, expected, put_back).Root(original_arg, copy_arg);
  return expected;
}

Snapshot Apply(Snapshot before, const Expected& expected) {
  for (const auto& [rel, times] : expected.times) {
    const auto it = before.find(rel);
    // A path that the snapshot does not contain is skipped rather than added, so Apply never
    // invents an entry.
    if (it == before.end()) continue;
    it->second.atime = times.first;
    it->second.mtime = times.second;
  }
  // Marking comes last and leaves the times in place; it only tells Differences which of them not
  // to compare.
  return MarkLinkTimes(std::move(before), expected);
}

Snapshot MarkLinkTimes(Snapshot snapshot, const Expected& expected) {
  for (const std::string& rel : expected.link_atimes) {
    if (const auto it = snapshot.find(rel); it != snapshot.end()) it->second.any_atime = true;
  }
  for (const std::string& rel : expected.link_mtimes) {
    if (const auto it = snapshot.find(rel); it != snapshot.end()) it->second.any_mtime = true;
  }
  return snapshot;
}

std::vector<std::string> Records(const std::string& log_content) {
  std::vector<std::string> records;
  size_t start = 0;
  const auto stamped = [](const std::string& line) {
    // dd.mm.yyyy hh:nn:ss followed by one space
    static const char* shape = "99.99.9999 99:99:99 ";
    if (line.size() < 20) return false;
    // Checks the shape alone, not whether the date exists: "00.00.0000 00:00:00 Done" passes and
    // gives "Done".
    for (size_t i = 0; i < 20; ++i) {
      if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                          : line[i] != shape[i]) {
        return false;
      }
    }
    return true;
  };
  for (;;) {
    const size_t end = log_content.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = log_content.substr(start, end - start);
    if (line.empty()) {
      records.emplace_back();
    } else if (stamped(line) && line.find_first_of("\r\n") == std::string::npos) {
      records.push_back(line.substr(20));
    } else {
      records.push_back("!! " + line);
    }
    start = end + 2;
  }
  if (start < log_content.size()) records.push_back("!!partial " + log_content.substr(start));
  return records;
}

std::string ReadAll(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and
  // O_NOFOLLOW refuses a link as the last component. Each failure returns "", the same as an empty
  // file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // not /dev/full, not a FIFO
    close(fd);
    return {};
  }
  std::string text = ReadFd(fd);
  close(fd);
  return text;
}

}  // namespace vendrel::testing
