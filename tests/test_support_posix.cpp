// The POSIX half of the test helpers: child processes, nobody, folders that
// other users can enter, and a tree removal that nothing in a tree stops.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "tests/test_support.h"

namespace vendrel::testing {

namespace {

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Reads to the end of the file. On a pipe that end comes only when no process holds the write end
// any more.
std::string ReadFrom(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Gives up silently on an error: its callers are in a forked child, with nowhere else to report.
void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// An unlinked temporary file, for a child's output: nothing to remove, and
// no pipe that a child writing much could fill while nobody reads it.
int AnonymousFile() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile: " + std::string(std::strerror(errno)));
  // fclose closes the stream's own descriptor; the duplicate keeps the file, which has no name, in
  // existence.
  const int fd = dup(fileno(file));
  std::fclose(file);
  return fd;
}

// The child wrote through the same open file, so the shared offset stands after its output and
// must go back to 0. The descriptor is closed here, so this works once for each file.
std::string Rewound(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string text = ReadFrom(fd);
  close(fd);
  return text;
}

// Works from folder descriptors with one name at a time, so the length of the whole path does not
// matter. Failures are passed over and the rest is still removed.
void RemoveBelow(int fd) {
  // closedir closes the descriptor it was given, and fd is still needed for the removals below.
  DIR* listing = fdopendir(dup(fd));
  if (listing == nullptr) return;
  // Names are collected first, because removing entries during a listing can upset it, and so that
  // the listing is closed before the recursion opens more descriptors.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    struct stat st {};
    // Without following links: a link to a folder counts as a link and is unlinked, and its target
    // stays.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder without permission bits cannot be listed by its owner.
      fchmodat(fd, name.c_str(), 0700, 0);
      const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        RemoveBelow(child);
        close(child);
      }
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(fd, name.c_str(), 0);
    }
  }
}

// The first temporary folder (TMPDIR, /tmp, /var/tmp) that other users can
// enter; "" with `why` set when there is none.
std::string ReachableBase(std::string& why) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> bases;
  if (tmpdir != nullptr && *tmpdir != '\0') bases.emplace_back(tmpdir);
  bases.insert(bases.end(), {"/tmp", "/var/tmp"});
  std::string stops;
  for (const std::string& base : bases) {
    const std::string stop = WhyOthersCannotEnter(base);
    if (stop.empty()) return base;
    // Collects the reason for each base, joined by "; ", for the case that all of them fail.
    stops += (stops.empty() ? "" : "; ") + stop;
  }
  why = "no temporary folder that other users can enter: " + stops;
  return "";
}

}  // namespace

TempFolder::TempFolder(ForOtherUsers) {
  const std::string base = ReachableBase(why_unreachable_);
  if (base.empty()) {
    path_ = MakeFresh();
    return;
  }
  std::string pattern = base + "/vendrel-test-XXXXXX";
  // mkdtemp writes the chosen name into pattern and makes the folder with mode 0700; chmod then
  // opens it to others whatever the umask is.
  if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make a temporary folder under " + base + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
}

ChildResult Spawn(const std::vector<std::string>& argv, const std::function<bool()>& in_child) {
  ChildResult result;
  std::vector<char*> words;
  // The pointers lead into argv, which outlives the call; execvp takes them as non-const but does
  // not change the text.
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const int out = AnonymousFile(), err = AnonymousFile();
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // Runs after the redirection, so what it prints lands in the captured output, and its errno is
    // reported on the captured error stream.
    if (in_child && !in_child()) {
      WriteAll(2, std::string("the child's set-up failed: ") + std::strerror(errno) + "\n");
      _exit(126);
    }
    execvp(words[0], words.data());
    // Reached only when execvp failed, since on success it does not return.
    WriteAll(2, "cannot start " + argv[0] + ": " + std::strerror(errno) + "\n");
    _exit(127);
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(raw);
  result.out = Rewound(out);
  result.err = Rewound(err);
  return result;
}

bool BecomeNobody() {
  // The order matters: once the user is no longer root, the groups can't be changed. Setting the
  // real, effective and saved ids together leaves no way back to root.
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

ChildResult RunInChild(const std::function<int(std::string& out)>& body, bool as_nobody) {
  ChildResult result;
  int pipe_fds[2];
  // O_CLOEXEC keeps a program started by the body from holding the write end open, which would
  // delay the end of the parent's read.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int err = AnonymousFile();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (as_nobody && !BecomeNobody()) {
      WriteAll(err, std::string("cannot become nobody: ") + std::strerror(errno));
      _exit(125);
    }
    // Stays 124 unless the body returns; a throw leaves it as it is, and out is then not sent.
    int status = 124;
    try {
      std::string out;
      status = body(out);
      WriteAll(pipe_fds[1], out);
    } catch (const std::exception& error) {
      WriteAll(err, error.what());
    }
    _exit(status);  // no exit(): the parent's static objects are not this process's to destroy
  }
  // The parent's own write end must go first, or the read below would wait for an end that can't
  // come.
  close(pipe_fds[1]);
  // Read before waiting: a child with more output than the pipe holds blocks until someone reads,
  // and waiting first would leave both stuck.
  result.out = ReadFrom(pipe_fds[0]);
  close(pipe_fds[0]);
  int raw = 0;
  while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(raw);
  result.err = Rewound(err);
  return result;
}

std::string WhyOthersCannotEnter(const std::string& folder) {
  char resolved[PATH_MAX];
  // Links are resolved first, so that the walk upwards checks the folders really passed through.
  if (realpath(folder.c_str(), resolved) == nullptr) {
    return folder + ": " + std::strerror(errno);
  }
  std::string path = resolved;
  for (;;) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    // Passing through a folder takes only the execute bit; whether others may list it is not
    // asked.
    if ((st.st_mode & S_IXOTH) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return path + " (mode " + mode + ") lets no other user in";
    }
    if (path == "/") return "";
    const size_t slash = path.rfind('/');
    // "/tmp/a" is followed by "/tmp", then by "/", where the slash at position 0 would otherwise
    // leave an empty path.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::string CopyForOtherUsers(const std::string& file, std::string& why) {
  // Made on first use, removed when the process ends (forked children end
  // with _exit and leave it alone).
  static std::map<std::string, std::pair<std::string, std::string>> copies;  // file -> copy, why
  static std::unique_ptr<TempFolder> folder;
  // Failures are remembered with their reason too, so a second call gives the same answer without
  // another try.
  if (const auto it = copies.find(file); it != copies.end()) {
    why = it->second.second;
    return it->second.first;
  }
  std::string copy;
  if (const std::string stop = WhyOthersCannotEnter(std::filesystem::path(file).parent_path());
      stop.empty()) {
    copy = file;  // already within reach
  } else {
    // One folder serves all the copies; it is made only when a file out of reach first turns up.
    if (!folder) folder = std::make_unique<TempFolder>(TempFolder::ForOtherUsers{});
    if (!folder->why_unreachable().empty()) {
      why = folder->why_unreachable();
    } else {
      copy = *folder / std::filesystem::path(file).filename().string();
      std::error_code error;
      std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing,
                                 error);
      if (error || chmod(copy.c_str(), 0755) != 0) {
        why = "cannot copy " + file + " to " + copy + ": " + error.message();
        copy.clear();
      }
    }
  }
  copies[file] = {copy, why};
  return copy;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Gives the owner back the right to list and change the folder, without which it could not be
    // emptied.
    chmod(path.c_str(), 0700);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      RemoveBelow(fd);
      close(fd);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace vendrel::testing
