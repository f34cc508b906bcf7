// Shared helpers for the tests: a line sink that keeps lines, a temporary
// folder that removes itself, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/file_system.h"
#include "transfer/core/file_time.h"
#include "transfer/core/line_sink.h"

namespace vendrel::testing {

class VectorSink final : public LineSink {
 public:
  void AddLine(LineKind kind, std::string_view line) override {
    lines.emplace_back(line);
    kinds.push_back(kind);
  }
  std::vector<std::string> lines;
  std::vector<LineKind> kinds;
};

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempFolder {
 public:
  TempFolder();
#ifndef _WIN32
  // A folder that other users can enter too, for tests that run a child as
  // nobody: mode 0755, on a path whose every folder others may pass. Under
  // the temporary folder when that path allows it (a TMPDIR inside a
  // private folder does not), else under /tmp or /var/tmp. When none does,
  // why_unreachable() says why and the folder is made as TempFolder() makes it.
  struct ForOtherUsers {};
  explicit TempFolder(ForOtherUsers);
  const std::string& why_unreachable() const { return why_unreachable_; }
#endif
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` below this folder, as a UTF-8 string.
  std::string operator/(std::string_view relative) const;

 private:
  static std::filesystem::path MakeFresh();

  std::filesystem::path path_;
  std::string why_unreachable_;
};

// What FileSystem::ReadContent gave of a file: its bytes, in how many pieces.
struct ReadBack {
  Result result;
  std::string content;
  size_t pieces = 0;
};
// Reads file `name` of `folder` through `fs`, up to `stop_after` pieces.
ReadBack ReadContentOf(FileSystem& fs, Folder& folder, const std::string& name,
                       size_t stop_after = SIZE_MAX);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

// Splits CR LF-ended text into lines; a trailing part without CR LF is kept
// as a last line.
std::vector<std::string> SplitCrLf(const std::string& text);

// The log timestamp "dd.mm.yyyy hh:nn:ss" as a regular expression in the
// dialect GoogleTest has here: POSIX on Linux, its own simple one on Windows
// (no brackets, no counts).
#if GTEST_USES_SIMPLE_RE
inline constexpr char kLogStamp[] = "\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d \\d\\d:\\d\\d:\\d\\d";
#else
inline constexpr char kLogStamp[] = "[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}";
#endif

#ifndef _WIN32
// While it lives, this process may write no file past `bytes` (RLIMIT_FSIZE),
// and a write that would goes short or fails with EFBIG instead of raising
// SIGXFSZ, as on a disk that is full at that size.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t soft_ = 0;
  void (*signal_)(int) = nullptr;
};
#endif

// Times with distinct odd nanoseconds, derived from `seed`.
FileTimes SampleTimes(int seed);

// While it lives, the user's state folder (transfer/run/state_folder.h) lies in
// `home`: XDG_STATE_HOME (on Windows LOCALAPPDATA) names it, so that no
// test writes a journal among the user's own.
class StateHome {
 public:
  explicit StateHome(const std::string& home);
  ~StateHome();
  StateHome(const StateHome&) = delete;
  StateHome& operator=(const StateHome&) = delete;

  // The state folder: `home`/vendrel (on Windows `home`\Vendrel).
  const std::string& folder() const { return folder_; }
  // The files in the state folder, by name, sorted; none when it is missing.
  std::vector<std::string> Files() const;

 private:
  std::string folder_;
  bool had_ = false;  // the variable was set before
  std::string saved_;
};

#ifndef _WIN32
// --- child processes (POSIX) ---------------------------------------------------

// The unprivileged user that children run as where permissions must bite.
inline constexpr unsigned kNobody = 65534;

struct ChildResult {
  int status = -1;  // exit status; 128 + the signal when killed
  std::string out, err;
};

// Starts `argv` (argv[0] looked up on PATH, no shell) with standard input
// from /dev/null, waits for it and returns what it wrote. `in_child`, when
// set, runs in the child before the program starts (to change its working
// folder, say); false ends the child with status 126.
ChildResult Spawn(const std::vector<std::string>& argv, const std::function<bool()>& in_child = {});

// For a child process: drops every group, then becomes nobody's group and
// user. False (with errno) when that is not allowed, as for a non-root user.
bool BecomeNobody();

// Runs `body` in a forked child, as nobody when `as_nobody`. What the child
// changes for itself (its user, a seccomp filter, a mount namespace) leaves
// this process as it was. The status is what `body` returns, `out` what it
// put in its argument; 125 when the child could not become nobody, 124 when
// `body` threw (`err` says why in both cases).
ChildResult RunInChild(const std::function<int(std::string& out)>& body, bool as_nobody = false);

// "" when other users may enter `folder` and every folder above it (the
// permission bits for others), else which folder stops them.
std::string WhyOthersCannotEnter(const std::string& folder);

// `file` itself when other users can reach it, else a copy of it (mode
// 0755) in a folder they can enter, made once per file and process and
// removed at exit; "" with `why` set when no such folder can be made. For
// programs a child runs as nobody from a build tree in a private folder.
std::string CopyForOtherUsers(const std::string& file, std::string& why);

// Removes `path` and everything below it: paths longer than PATH_MAX and
// folders without permission bits too; links are removed, never followed.
void RemoveTree(const std::string& path);
#endif

}  // namespace vendrel::testing
