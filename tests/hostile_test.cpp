// vendrel-cli against another user of the machine: real trees, a second
// process that swaps names under a running walk, and names made to forge
// report lines. Each row checks that the original tree and a sentinel outside
// both trees keep every time (ctime too: it moves whenever anything is set),
// size and mode.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "tests/test_support.h"
#include "tests/tree_kit.h"

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;

// --- full snapshots ---------------------------------------------------------

struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  timespec atime{}, mtime{}, ctime{};
  auto Key() const {
    return std::tuple(mode, uid, size, atime.tv_sec, atime.tv_nsec, mtime.tv_sec, mtime.tv_nsec,
                      ctime.tv_sec, ctime.tv_nsec);
  }
};
using Full = std::map<std::string, Entry>;

void SnapshotInto(const std::string& path, const std::string& rel, Full& all) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  all[rel] = {st.st_mode, st.st_uid, st.st_size, st.st_atim, st.st_mtim, st.st_ctim};
  if (!S_ISDIR(st.st_mode)) return;
  // O_NOATIME: taking the snapshot must not move the folders' access times.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list " << path;
    if (fd >= 0) close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* d = readdir(listing)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) SnapshotInto(path + "/" + name, rel + "/" + name, all);
}

Full SnapshotOf(const std::string& root) {
  Full all;
  SnapshotInto(root, "", all);
  return all;
}

// "" when equal; otherwise each entry that differs, escaped.
std::string Changes(const Full& before, const Full& after) {
  std::string out;
  for (const auto& [rel, entry] : before) {
    const auto found = after.find(rel);
    if (found == after.end()) {
      out += "gone: " + Esc(rel) + "\n";
    } else if (found->second.Key() != entry.Key()) {
      out += "changed: " + Esc(rel) + "\n";
    }
  }
  for (const auto& [rel, entry] : after) {
    if (!before.contains(rel)) out += "added: " + Esc(rel) + "\n";
  }
  return out;
}

// --- the attacker ------------------------------------------------------------

// Another user of the machine: a child process that runs `body`, as nobody
// when this test runs as root.
class Attacker {
 public:
  explicit Attacker(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    if (geteuid() == 0 && !BecomeNobody()) _exit(3);
    body();
    _exit(0);
  }
  ~Attacker() { Stop(); }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  // Ends a body that loops; returns its exit status.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 0;  // a stopped loop is fine
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Waits (up to 10 s) until the file at `path` holds `text`.
bool WaitFor(const std::string& path, const std::string& text) {
  for (int i = 0; i < 10000; ++i) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// --- the rig -----------------------------------------------------------------

// temp/orig        the original tree (root's): files, a folder, entries
//                  missing from the copy, so that records are written
// temp/outside     the sentinel: a file and a folder outside both trees
// temp/u           a folder of the attacker's (nobody's under a root run),
//   u/new          holding the copy, and
//   u/logs         a folder for the run log
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orig = temp / "orig";
    outside = temp / "outside";
    u = temp / "u";
    copy = temp / "u/new";
    logs = temp / "u/logs";
    MakeFolder(u);
    for (const std::string& root : {orig, copy}) {
      MakeFolder(root);
      MakeFolder(root + "/sub");
      MakeFile(root + "/a", "aaa");
      MakeFile(root + "/sub/b", "bb");
    }
    for (const char* missing : {"/m1", "/m2", "/sub/m3"}) MakeFile(orig + missing, "m");
    MakeFolder(outside);
    MakeFile(outside + "/victim", "victim\n");
    MakeFolder(outside + "/dir");
    MakeFolder(logs);
    StampTree(orig, 7);
    StampTree(outside, 9);
    if (geteuid() == 0) ChownTree(u, kNobody, kNobody);
    // Other users must reach u/ through the temporary folder's path.
    const int reach = Attacker([&] { _exit(access(u.c_str(), W_OK | X_OK) == 0 ? 0 : 4); }).Wait();
    if (reach != 0) {
      GTEST_SKIP() << "another user cannot reach " << u << " (a temporary folder inside a "
                   << "folder others cannot enter): the attacker's rows need it";
    }
    orig_before = SnapshotOf(orig);
    outside_before = SnapshotOf(outside);
  }

  // The original tree and the sentinel as they were.
  void ExpectUntouched() {
    EXPECT_EQ(Changes(orig_before, SnapshotOf(orig)), "") << "the original tree changed";
    EXPECT_EQ(Changes(outside_before, SnapshotOf(outside)), "") << "the sentinel changed";
  }

  // Whether `tree`/REL has orig/REL's access and write times.
  bool Repaired(const std::string& tree, const std::string& rel) {
    struct stat o {
    }, n{};
    if (lstat((orig + rel).c_str(), &o) != 0 || lstat((tree + rel).c_str(), &n) != 0) return false;
    return o.st_atim.tv_sec == n.st_atim.tv_sec && o.st_atim.tv_nsec == n.st_atim.tv_nsec &&
           o.st_mtim.tv_sec == n.st_mtim.tv_sec && o.st_mtim.tv_nsec == n.st_mtim.tv_nsec;
  }

  static CliRun Run(std::vector<std::string> args) {
    CliOptions options;
    options.args = std::move(args);
    return RunCli(options);
  }

  TempFolder temp{TempFolder::ForOtherUsers{}};  // the attacker works in it
  std::string orig, outside, u, copy, logs;
  Full orig_before, outside_before;
};

// NEW's path is pointed at ORIGINAL after the run has opened its roots (the
// header is in the log; the pause before the first visit gives time).
TEST_F(HostileTest, RootSwappedForTheOriginalAfterTheStart) {
  const std::string log = logs + "/run.log";
  Attacker attacker([&] {
    if (!WaitFor(log, "Copying timestamps")) _exit(5);
    if (rename(copy.c_str(), (u + "/new.real").c_str()) != 0) _exit(6);
    if (symlink(orig.c_str(), copy.c_str()) != 0) _exit(7);
  });
  const CliRun run = Run({"--pause", "500", "--jobs", "1", "--log", log, orig, copy});
  ASSERT_EQ(attacker.Wait(), 0) << "the swap was not made";
  EXPECT_EQ(run.status, 1) << run.err;
  ExpectUntouched();
  EXPECT_TRUE(Repaired(u + "/new.real", "/a")) << "the walk left the folder it opened";
  EXPECT_TRUE(Repaired(u + "/new.real", "/sub/b"));
}

// Without a pause: NEW and a link to ORIGINAL change places all the time.
// Whichever a run opens, it walks that one; the original is never written.
TEST_F(HostileTest, RootExchangedWithALinkToTheOriginalInALoop) {
  const std::string decoy = u + "/decoy";
  ASSERT_EQ(symlink(orig.c_str(), decoy.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(decoy.c_str(), kNobody, kNobody), 0);
  }
  Attacker attacker([&] {
    for (;;) renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  });
  std::map<int, int> statuses;
  for (int i = 0; i < 60; ++i) ++statuses[Run({"-q", "--jobs", "1", orig, copy}).status];
  attacker.Stop();
  ExpectUntouched();
  EXPECT_EQ(statuses.count(0) + statuses.count(3) + statuses.count(4), 0u)
      << "each run either repairs the copy (1: entries missing) or names the same folder (2)";
}

// The run log's name is swapped for a link to a file of root's after the
// header: the records still go to the file the run opened.
TEST_F(HostileTest, LogSwappedForALinkMidRun) {
  const std::string log = logs + "/run.log";
  Attacker attacker([&] {
    if (!WaitFor(log, "Copying timestamps")) _exit(5);
    if (rename(log.c_str(), (log + ".old").c_str()) != 0) _exit(6);
    if (symlink((outside + "/victim").c_str(), log.c_str()) != 0) _exit(7);
  });
  const CliRun run = Run({"--pause", "300", "--jobs", "1", "--log", log, orig, copy});
  ASSERT_EQ(attacker.Wait(), 0) << "the swap was not made";
  EXPECT_EQ(run.status, 1) << run.err;
  ExpectUntouched();
  const std::vector<std::string> records = Records(ReadAll(log + ".old"));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1], "Copying timestamps from " + orig + " to " + copy);
  EXPECT_THAT(std::vector<std::string>(records.begin() + 2, records.end()),
              ::testing::UnorderedElementsAre("Not copied: \"" + orig + "/m1\"",
                                              "Not copied: \"" + orig + "/m2\"",
                                              "Not copied: \"" + orig + "/sub/m3\""));
}

// Logs the run refuses before it starts: one line naming the path and the
// reason, exit 2, nothing written anywhere, and no wait on a FIFO.
TEST_F(HostileTest, LogsThatAreRefused) {
  ASSERT_EQ(mkfifo((outside + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink(orig.c_str(), (temp / "to-orig").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (logs + "/link.log").c_str()), 0);
  orig_before = SnapshotOf(orig);
  outside_before = SnapshotOf(outside);
  const struct {
    std::string log, reason;
  } cases[] = {
      {orig + "/run.log", "lies inside the original tree"},
      {orig + "/sub/run.log", "lies inside the original tree"},
      {temp / "to-orig/run.log", "lies inside the original tree"},
      {outside + "/fifo", "is not a regular file"},
      {logs + "/link.log", "is a symbolic link (not followed)"},
      {"/dev/null", "is not a regular file"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.log);
    const CliRun run = Run({"--log", test.log, orig, copy});
    EXPECT_FALSE(run.timed_out) << "the run waited";
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "vendrel-cli: " + test.log + ": " + test.reason + "\n");
    EXPECT_EQ(run.out, "");
  }
  ExpectUntouched();
}

// Counterparts are swapped, again and again, between files of their own and
// second names of their originals (which have two names, so each is
// checked). The originals' times never change, whichever the run meets.
TEST_F(HostileTest, CounterpartSwappedForAHardLinkToTheOriginal) {
  constexpr int kFiles = 40;
  // The second names live outside u/, in a folder the attacker may write.
  MakeFolder(temp / "keep");
  for (int i = 0; i < kFiles; ++i) {
    const std::string h = "/h" + std::to_string(i);
    MakeFile(orig + h, "h");
    SetTimes(orig + h, {1'000'000'000 + i, 111}, {1'200'000'000 + i, 222});
    if (link((orig + h).c_str(), (temp / ("keep" + h)).c_str()) != 0) {
      GTEST_SKIP() << "cannot give an original a second name: " << ErrnoText(errno);
    }
    MakeFile(copy + h, "h");
  }
  if (geteuid() == 0) {
    ChownTree(temp / "keep", kNobody, kNobody);
    ChownTree(copy, kNobody, kNobody);
  }
  orig_before = SnapshotOf(orig);
  outside_before = SnapshotOf(outside);
  const std::string keep = temp / "keep", tmp = copy + "/.swap", own = copy + "/.own";
  Attacker attacker([&] {
    for (unsigned n = 0;; ++n) {
      const std::string h = "/h" + std::to_string(n % kFiles);
      // The original's second name is linked in as the counterpart...
      unlink(tmp.c_str());
      if (link((keep + h).c_str(), tmp.c_str()) == 0) rename(tmp.c_str(), (copy + h).c_str());
      // ...and replaced by a file of its own again, soon.
      if (n % 3 == 0) {
        const int fd = open(own.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) close(fd);
        rename(own.c_str(), (copy + "/h" + std::to_string((n / 3) % kFiles)).c_str());
      }
    }
  });
  std::map<std::string, int> refused;
  for (int i = 0; i < 150; ++i) {
    const CliRun run = Run({"-q", "--jobs", "1", "--mode", "modification", orig, copy});
    for (const std::string& line : run.OutLines()) {
      if (line.starts_with("Not modified: " + copy + "/h")) ++refused[line.substr(line.find(" ("))];
    }
  }
  attacker.Stop();
  // (The originals' ctimes are left out: each link the attacker makes moves
  // them.)
  Full orig_now = SnapshotOf(orig);
  for (Full* snapshot : {&orig_before, &orig_now}) {
    for (auto& [rel, entry] : *snapshot) {
      if (rel.starts_with("/h")) entry.ctime = {};
    }
  }
  EXPECT_EQ(Changes(orig_before, orig_now), "") << "an original was set through its second name";
  EXPECT_EQ(Changes(outside_before, SnapshotOf(outside)), "");
  for (const auto& [reason, count] : refused) {
    EXPECT_EQ(reason, " (the same file as the original)") << count << " times";
  }
}

// Names made to split a line or a record for a reader, or to show it
// reordered: every line and record stays one, starting as the tool wrote it.
TEST_F(HostileTest, ForgedNamesNeitherSplitNorForgeALineOrRecord) {
  const std::vector<std::string> names = {
      "a\xc2\x85Modified: forged",        // NEL, U+0085
      "b\xe2\x80\xa8Not copied: forged",  // LINE SEPARATOR
      "c\xe2\x80\xa9"
      "d",  // PARAGRAPH SEPARATOR
      "e\xe2\x80\xae"
      "exe.txt",  // RIGHT-TO-LEFT OVERRIDE
      "f\xe2\x81\xa6"
      "g\xe2\x81\xa9",  // LEFT-TO-RIGHT ISOLATE ... POP
      "raw\x85"
      "byte",  // a C1 control as a raw byte
      "q\"uote\" (forged)",
      "r\rNot copied: forged",
  };
  for (const std::string& name : names) {
    MakeFile(orig + "/" + name, "x");
    MakeFile(orig + "/only-" + name, "x");  // missing from the copy: a record
    MakeFile(copy + "/" + name, "x");
  }
  StampTree(orig, 11);
  orig_before = SnapshotOf(orig);
  const std::string log = logs + "/run.log";
  const CliRun run = Run({"--jobs", "1", "--log", log, orig, copy});
  EXPECT_EQ(run.status, 1) << run.err;
  ExpectUntouched();
  const std::string forged[] = {
      "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xae", "\xe2\x81\xa6", "\x85", "\r"};
  const auto lines = run.OutLines();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("*** ") || line.starts_with("Modified: " + copy + "/") ||
                line.starts_with("Not copied: " + orig + "/"))
        << Esc(line);
    for (const std::string& bytes : forged)
      EXPECT_EQ(line.find(bytes), std::string::npos) << Esc(line);
  }
  const std::string text = ReadAll(log);
  for (const std::string& bytes : forged) {
    if (bytes != "\r") {
      EXPECT_EQ(text.find(bytes), std::string::npos) << Esc(bytes);
    }
  }
  size_t not_copied = 0;
  for (const std::string& record : Records(text)) {
    if (record.empty() || record.starts_with("Copying timestamps from ")) continue;
    ASSERT_TRUE(record.starts_with("Not copied: \"" + orig + "/")) << Esc(record);
    ASSERT_TRUE(record.ends_with("\"")) << Esc(record);
    // Between the quotes every quote is escaped: the record reads one way.
    const std::string path = record.substr(13, record.size() - 14);
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '\\') {
        ++i;
      } else {
        EXPECT_NE(path[i], '"') << Esc(record);
      }
    }
    if (record.starts_with("Not copied: \"" + orig + "/only-")) ++not_copied;
  }
  EXPECT_EQ(not_copied, names.size());
  EXPECT_THAT(text, HasSubstr("only-q\\\"uote\\\" (forged)\""));
  EXPECT_THAT(text, HasSubstr("only-a\\u0085Modified: forged\""));
  EXPECT_THAT(text, HasSubstr("only-raw\\x85byte\""));
}

}  // namespace
}  // namespace vendrel::testing
