// Real trees for the reliability suite: building them (also deeper than
// PATH_MAX), taking full snapshots without disturbing access times, running
// vendrel-cli as a separate process (as another user, in a private mount
// namespace, under strace, with a watchdog), and an independent model of
// the walk that computes the expected lines, records and times from the
// trees themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace vendrel::testing {

struct Stamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// --- building -------------------------------------------------------------

// Each of these fails the current test (ADD_FAILURE) on error, naming the path.
void MakeFolder(const std::string& path, mode_t mode = 0755);
void MakeFile(const std::string& path, const std::string& content = "x");
void MakeLink(const std::string& target, const std::string& path);
// Sets an entry's own access and write times (a link's own, not its target's).
void SetTimes(const std::string& path, Stamp access, Stamp write, int dirfd = -100 /*AT_FDCWD*/);
// chown -R without following links.
void ChownTree(const std::string& path, uid_t uid, gid_t gid);
// Gives every entry below `root` (and root's children, not root) distinct
// times derived from `seed`, children before their folder.
void StampTree(const std::string& root, uint64_t seed);

// --- snapshots ------------------------------------------------------------

struct Node {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t hash = 0;   // FNV-1a of a regular file's content
  std::string target;  // a link's target
  uint64_t rdev = 0;
  Stamp atime, mtime;
  std::optional<Stamp> btime;
  // Expected only: the time cannot be known beforehand (see Expected).
  bool any_atime = false, any_mtime = false;
  friend bool operator==(const Node&, const Node&) = default;
};

// Every entry below root (root itself under ""), keyed by relative path.
// Links are not followed; folders and files are read with O_NOATIME, so
// taking a snapshot changes no access time. Works below PATH_MAX too.
using Snapshot = std::map<std::string, Node>;
Snapshot TakeSnapshot(const std::string& root);

// "" when equal, otherwise one line per difference (names escaped).
// `same_inodes` false compares two different trees: inode and birth time
// are left out. A link's access time is left out too: on Linux reading or
// following a link updates it (as the mount's atime rules allow), which the
// tool cannot avoid when it walks through a link of the original tree.
std::string Differences(const Snapshot& before, const Snapshot& after, bool same_inodes = true);

// --- running vendrel-cli --------------------------------------------------

struct CliOptions {
  std::vector<std::string> args;  // after the program name
  std::string cwd;                // empty: the test's own
  // As nobody (BecomeNobody), running a copy of vendrel-cli within nobody's
  // reach when the build tree is not (the trees must be within reach too).
  bool as_nobody = false;
  std::vector<std::string> prefix;  // e.g. strace ...; the program path follows
  // Set: the run is made in a private mount namespace (unshare -m); `setup`
  // runs there first (mounts), `teardown` after the run (while the mounts
  // still exist). Either returns "" or why it failed (the row is skipped).
  std::function<std::string()> setup, teardown;
  bool private_mounts = false;
  int timeout_seconds = 10;     // the watchdog kills the run after this
  unsigned max_open_files = 0;  // > 0: the run's RLIMIT_NOFILE (soft and hard)
  unsigned stack_kib = 0;       // > 0: the run's RLIMIT_STACK, its threads' stacks too
  // > 0: standard output is a one-page pipe; after this many bytes it is no
  // longer read, so the run stalls on its next write, and it is killed.
  size_t kill_after_output = 0;
};

struct CliRun {
  int status = -1;         // exit status; 128 + signal when killed
  bool timed_out = false;  // the watchdog had to kill it
  bool killed_on_stall = false;
  std::string skipped;  // non-empty: the run could not be made as asked, why
  std::string out, err;
  long peak_kib = 0;  // its largest resident memory (without private_mounts: the program's own)
  std::vector<std::string> OutLines() const;  // split at '\n'
};

std::string CliPath();
CliRun RunCli(const CliOptions& options);

// --- the model ------------------------------------------------------------

enum class Mode { kDefault, kCreation, kAccess, kModification };
const char* ModeName(Mode mode);

// Faults the model is told about (it never tries to set a time itself).
struct ModelFaults {
  // Relative new path -> the reason its times cannot be set.
  std::map<std::string, std::string> not_modified;
  // The n-th attempt to set a counterpart's times (1-based, in walk order)
  // fails with this error (as injected with strace).
  int inject_at = 0;
  int inject_errno = 0;
  // Relative original folders that cannot be listed by the run's user.
  std::set<std::string> unreadable;
};

struct Expected {
  std::vector<std::string> lines;    // standard output, "*** Starting..." to "*** Finished"
  std::vector<std::string> records;  // the log without timestamps: "", "Copying ...", ...
  // Relative new path -> the access and write times the run gives it.
  std::map<std::string, std::pair<Stamp, Stamp>> times;
  // Of those, the ones whose access (or, in the access mode, write) time
  // comes from a link's access time: following the link, or another one
  // first (l0 -> l1), may have updated it.
  std::set<std::string> link_atimes, link_mtimes;
  int exit_status = 0;
  // For each "Modified: " line, its index in `lines` and the relative new
  // path (to cut the expectation where a run ends early).
  std::vector<std::pair<size_t, std::string>> modified_at;
  // For each "Not copied: " line, its index in `lines`.
  std::vector<size_t> not_copied_at;
};

// Walks the original tree as the tool must (each folder in name order,
// depth first, pre-order) and computes what a run with these arguments gives.
// `snapshot` with the times that `expected` cannot know marked as such.
Snapshot MarkLinkTimes(Snapshot snapshot, const Expected& expected);

Expected Model(const std::string& original_arg, const std::string& copy_arg, Mode mode,
               const ModelFaults& faults = {});

// The snapshot the new tree must have after a run: `before` with the
// expected times applied.
Snapshot Apply(Snapshot before, const Expected& expected);

// The same escaping the lines and records must show: control bytes as \n,
// \r, \t or \xHH.
std::string Esc(const std::string& text);

// Log content split at CR LF with each line's "dd.mm.yyyy hh:nn:ss " stamp
// removed; a line without a well-formed stamp is kept whole with "!! "
// before it, and a last part without CR LF gets "!!partial " before it.
std::vector<std::string> Records(const std::string& log_content);

std::string ReadAll(const std::string& path);
std::string ErrnoText(int error);

}  // namespace vendrel::testing
