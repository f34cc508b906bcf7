// vendrel-cli against faults on real trees: a table of faults (log, times that
// cannot be set, unreadable folders, links, depth, names, special files,
// entries vanishing mid-run, extreme times, a killed run) and a seeded random
// check against an independent model of the walk. Every run also checks that
// the original tree and a folder outside both trees keep every time, mode and
// byte.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "tests/test_support.h"
#include "tests/tree_kit.h"

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;

// --- which rows ran ---------------------------------------------------------

struct RowBook {
  std::vector<std::string> ran, skipped;
  static RowBook& Get() {
    static RowBook book;
    return book;
  }
};

std::string CurrentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (info->value_param() != nullptr) name += " [" + std::string(info->value_param()) + "]";
  return name;
}

class RowBookPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    const RowBook& book = RowBook::Get();
    std::printf("Rows run: %zu\n", book.ran.size());
    for (const auto& row : book.ran) std::printf("  ran      %s\n", row.c_str());
    for (const auto& row : book.skipped) std::printf("  skipped  %s\n", row.c_str());
  }
};
const auto* const kPrinter = ::testing::AddGlobalTestEnvironment(new RowBookPrinter);

#define SKIP_ROW(why)                                                                 \
  do {                                                                                \
    const std::string skip_reason = (why);                                            \
    RowBook::Get().skipped.push_back(CurrentTest() + ": " + skip_reason);             \
    std::printf("row skipped: %s: %s\n", CurrentTest().c_str(), skip_reason.c_str()); \
    GTEST_SKIP() << skip_reason;                                                      \
  } while (0)

void RowRan(const std::string& detail = "") {
  RowBook::Get().ran.push_back(CurrentTest() + (detail.empty() ? "" : " (" + detail + ")"));
}

// --- the rig ----------------------------------------------------------------

bool SetFlag(const std::string& path, int flag, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

bool HaveStrace() { return Spawn({"strace", "-V"}).status == 0; }

// "" when equal, else where two line lists part (names escaped).
std::string LinesDiffer(const std::vector<std::string>& actual,
                        const std::vector<std::string>& expected) {
  if (actual == expected) return "";
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  std::string out = std::to_string(actual.size()) + " lines, expected " +
                    std::to_string(expected.size()) + "; first difference at " + std::to_string(i) +
                    ":\n";
  for (size_t j = i; j < i + 3; ++j) {
    if (j < actual.size()) out += "  got      " + Esc(actual[j]) + "\n";
    if (j < expected.size()) out += "  expected " + Esc(expected[j]) + "\n";
  }
  return out;
}

struct Outcome {
  CliRun run;
  Snapshot copy_before, copy_after;
  std::string log_before, log_after;
};

// Two trees side by side (orig, new), a log folder and a folder outside both
// with a sentinel file. Every run checks that orig and outside are unchanged.
// `for_nobody`: runs are made as nobody, so all is made where nobody can
// enter (temp.why_unreachable() says why not).
class Rig {
 public:
  explicit Rig(bool for_nobody = false)
      : temp(for_nobody ? TempFolder(TempFolder::ForOtherUsers{}) : TempFolder()) {
    MakeFolder(orig);
    MakeFolder(copy);
    MakeFolder(outside);
    MakeFolder(logs);
    MakeFile(outside + "/sentinel", "keep");
    MakeFolder(outside + "/inner");
    MakeFile(outside + "/inner/f", "keep too");
    StampTree(outside, 99);
  }
  ~Rig() {
    for (const std::string& path : flagged) {
      SetFlag(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    }
  }

  // The full status of the sentinel outside both trees, change time included.
  struct statx SentinelStat() const {
    struct statx sx {};
    statx(AT_FDCWD, (outside + "/sentinel").c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &sx);
    return sx;
  }

  // Runs with `--mode MODE --log LOG ORIG NEW` (or options.args when set).
  Outcome Run(CliOptions options, Mode mode = Mode::kDefault) {
    if (options.args.empty()) {
      options.args = {"--mode", ModeName(mode), "--log", log, orig, copy};
    }
    Outcome outcome;
    const Snapshot orig_before = TakeSnapshot(orig), outside_before = TakeSnapshot(outside);
    const struct statx sentinel_before = SentinelStat();
    outcome.copy_before = TakeSnapshot(copy);
    outcome.log_before = ReadAll(log);
    outcome.run = RunCli(options);
    outcome.copy_after = TakeSnapshot(copy);
    outcome.log_after = ReadAll(log);
    EXPECT_FALSE(outcome.run.timed_out)
        << "the run did not end within " << options.timeout_seconds << " s and was killed";
    EXPECT_EQ(Differences(orig_before, TakeSnapshot(orig)), "") << "the original tree changed";
    EXPECT_EQ(Differences(outside_before, TakeSnapshot(outside)), "")
        << "something outside both trees changed";
    const struct statx sentinel_after = SentinelStat();
    EXPECT_EQ(std::memcmp(&sentinel_before, &sentinel_after, sizeof sentinel_after), 0)
        << "the sentinel outside both trees changed (its full status, change time included)";
    return outcome;
  }

  // Checks lines, records, exit status and the new tree against `expected`.
  static void Expect(const Outcome& outcome, const Expected& expected) {
    EXPECT_EQ(LinesDiffer(outcome.run.OutLines(), expected.lines), "") << outcome.run.err;
    EXPECT_TRUE(outcome.log_after.starts_with(outcome.log_before))
        << "what the log held before is not an unchanged prefix";
    EXPECT_EQ(LinesDiffer(Records(outcome.log_after.substr(
                              std::min(outcome.log_before.size(), outcome.log_after.size()))),
                          expected.records),
              "")
        << "log records";
    EXPECT_EQ(outcome.run.status, expected.exit_status) << outcome.run.err;
    EXPECT_EQ(Differences(Apply(outcome.copy_before, expected), outcome.copy_after), "")
        << "the new tree is not as the run must leave it";
  }

  TempFolder temp;
  std::string orig = temp / "orig", copy = temp / "new", outside = temp / "outside";
  std::string logs = temp / "logs", log = temp / "logs/Vendrel.log";
  std::vector<std::string> flagged;  // immutable or append-only: cleared at the end
};

// Builds the same relative entries in both trees; a trailing "/" makes a folder.
void Both(Rig& rig, const std::vector<std::string>& entries) {
  for (const std::string& root : {rig.orig, rig.copy}) {
    for (const std::string& entry : entries) {
      if (entry.ends_with('/')) {
        MakeFolder(root + "/" + entry.substr(0, entry.size() - 1));
      } else {
        MakeFile(root + "/" + entry, root + entry);
      }
    }
  }
}

void StampBoth(Rig& rig) {
  StampTree(rig.orig, 1);
  StampTree(rig.copy, 2);
}

// --- 1. the log cannot be written -------------------------------------------

struct LogFault {
  const char* name;
  bool as_nobody = false;
  bool tmpfs = false;
  std::string expect_reason;
  // The walk's threads, given whatever the core count: "1", or several, so
  // that workers run ahead of the report when the log fails.
  const char* jobs = "1";
};

void PrintTo(const LogFault& row, std::ostream* os) { *os << row.name; }

class LogCannotBeWritten : public ::testing::TestWithParam<LogFault> {};

TEST_P(LogCannotBeWritten, RunEndsAtThatRecordAndNothingLaterIsTouched) {
  const LogFault& fault = GetParam();
  Rig rig(fault.as_nobody);
  if (!rig.temp.why_unreachable().empty()) SKIP_ROW(rig.temp.why_unreachable());
  CliOptions options;
  const std::string earlier = "\r\n01.01.2020 10:00:00 Copying timestamps from a to b\r\n";
  std::string log_arg = rig.log;
  // Many missing entries with long names, so records fill a small disk.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    MakeFile(rig.orig + "/present-" + n, "p");
    MakeFile(rig.copy + "/present-" + n, "q");
    MakeFile(rig.orig + "/missing-" + n + "-" + std::string(40, 'm'), "m");
  }
  StampBoth(rig);

  if (std::string(fault.name) == "folder-unwritable-as-nobody") {
    // The log folder and the log belong to root; the run is made as nobody
    // on trees that nobody owns, so only the log fails.
    MakeFile(rig.log, earlier);
    ChownTree(rig.orig, kNobody, kNobody);
    ChownTree(rig.copy, kNobody, kNobody);
    options.as_nobody = true;
  } else if (std::string(fault.name) == "dev-full") {
    log_arg = "/dev/full";
  } else if (std::string(fault.name) == "log-links-to-dev-full") {
    MakeLink("/dev/full", rig.log);
    options.cwd = rig.logs;
    log_arg = "Vendrel.log";
  } else if (std::string(fault.name).starts_with("small-tmpfs")) {
    // A one-page tmpfs over the log folder, in a private mount namespace;
    // the log is copied out before the namespace goes.
    const std::string logs = rig.logs, log = rig.log, copy = rig.temp / "log-copy";
    options.private_mounts = true;
    options.setup = [logs, log, earlier]() -> std::string {
      if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=4k") != 0) {
        return "cannot mount a small tmpfs: " + ErrnoText(errno);
      }
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 || write(fd, earlier.data(), earlier.size()) < 0) return "cannot write the log";
      close(fd);
      return "";
    };
    options.teardown = [log, copy]() -> std::string {
      const std::string text = ReadAll(log);
      const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, text.data(), text.size()) < 0) return "cannot copy the log out";
      close(fd);
      return "";
    };
  }
  options.args = {"--log", log_arg, rig.orig, rig.copy};
  options.args.insert(options.args.begin(), {"--jobs", fault.jobs});
  const Expected model = Model(rig.orig, rig.copy, Mode::kDefault);
  Outcome outcome = rig.Run(options);
  if (!outcome.run.skipped.empty()) SKIP_ROW(outcome.run.skipped);
  if (fault.tmpfs) {
    outcome.log_before = earlier;
    outcome.log_after = ReadAll(rig.temp / "log-copy");
  }

  EXPECT_EQ(outcome.run.status, 2) << outcome.run.err;
  EXPECT_EQ(std::count(outcome.run.err.begin(), outcome.run.err.end(), '\n'), 1)
      << "one line on standard error: " << outcome.run.err;
  EXPECT_THAT(outcome.run.err, HasSubstr(fault.expect_reason));
  EXPECT_THAT(outcome.run.err, HasSubstr(log_arg));
  EXPECT_TRUE(outcome.log_after.starts_with(outcome.log_before))
      << "what the log held before is not an unchanged prefix";

  const std::vector<std::string> lines = outcome.run.OutLines();
  if (!fault.tmpfs) {
    // The header cannot be written: the run ends before "*** Starting...".
    EXPECT_THAT(lines, ::testing::IsEmpty());
    EXPECT_EQ(outcome.log_after, outcome.log_before);
    EXPECT_EQ(Differences(outcome.copy_before, outcome.copy_after), "");
    RowRan(fault.name);
    return;
  }
  // Part-way. The log holds the header and whole records for the missing
  // entries before the one whose record did not fit; no torn record.
  const std::vector<std::string> records =
      Records(outcome.log_after.substr(outcome.log_before.size()));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(LinesDiffer(records, {model.records.begin(), model.records.begin() + records.size()}),
            "");
  const size_t written = records.size() - 2;
  ASSERT_LT(written, model.not_copied_at.size()) << "the small disk did not fill";
  const size_t failed_at = model.not_copied_at[written];
  const bool one_thread = std::string(fault.jobs) == "1";
  Expected cut = model;
  cut.times.clear();
  if (one_thread) {
    // The lines end with that entry's "Not copied: " line.
    EXPECT_EQ(LinesDiffer(lines, {model.lines.begin(), model.lines.begin() + failed_at + 1}), "")
        << "the run did not end at the record that could not be written";
    // Entries before the failing record are repaired, none after it.
    for (const auto& [at, rel] : model.modified_at) {
      if (at < failed_at) cut.times[rel] = model.times.at(rel);
    }
  } else {
    // Workers stop at once, but entries they had already changed ahead of
    // the report are still reported after that line: every line is the
    // model's, in its order, and every changed entry has its line.
    ASSERT_GT(lines.size(), failed_at);
    EXPECT_EQ(LinesDiffer({lines.begin(), lines.begin() + failed_at + 1},
                          {model.lines.begin(), model.lines.begin() + failed_at + 1}),
              "");
    size_t next = failed_at + 1;
    for (size_t i = failed_at + 1; i < lines.size(); ++i) {
      while (next < model.lines.size() && model.lines[next] != lines[i]) ++next;
      ASSERT_LT(next, model.lines.size()) << "not a line of the run, or out of order: " << lines[i];
      ++next;
    }
    std::map<std::string, std::string> rel_of_line;
    for (const auto& [at, rel] : model.modified_at) rel_of_line[model.lines[at]] = rel;
    for (const std::string& line : lines) {
      if (const auto it = rel_of_line.find(line); it != rel_of_line.end()) {
        cut.times[it->second] = model.times.at(it->second);
      }
    }
  }
  EXPECT_EQ(Differences(Apply(outcome.copy_before, cut), outcome.copy_after), "")
      << "an entry was changed without its line, or one before the failure was not";
  RowRan(fault.name);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogCannotBeWritten,
    ::testing::Values(
        LogFault{"folder-unwritable-as-nobody", true, false, "Permission denied"},
        LogFault{"dev-full", false, false, "is not a regular file"},
        LogFault{"log-links-to-dev-full", false, false, "is a symbolic link (not followed)"},
        LogFault{"small-tmpfs-fills-part-way", false, true, "No space left on device"},
        LogFault{"small-tmpfs-fills-part-way-8-jobs", false, true, "No space left on device", "8"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// --- 2. a counterpart whose times cannot be set -------------------------------

struct SetFault {
  const char* name;
};

void PrintTo(const SetFault& row, std::ostream* os) { *os << row.name; }

class TimesCannotBeSet : public ::testing::TestWithParam<SetFault> {};

TEST_P(TimesCannotBeSet, NotModifiedWithTheReasonAndTheRunGoesOn) {
  const std::string name = GetParam().name;
  Rig rig(name.ends_with("_as_nobody"));
  if (!rig.temp.why_unreachable().empty()) SKIP_ROW(rig.temp.why_unreachable());
  Both(rig, {"a", "b", "c", "d/", "d/e", "z"});
  StampBoth(rig);
  CliOptions options;
  ModelFaults faults;
  if (name == "immutable" || name == "append_only") {
    const int flag = name == "immutable" ? FS_IMMUTABLE_FL : FS_APPEND_FL;
    rig.flagged.push_back(rig.copy + "/b");
    if (!SetFlag(rig.copy + "/b", flag, true)) {
      SKIP_ROW(std::string("chattr +") + (name == "immutable" ? "i" : "a") +
               " is not supported here: " + ErrnoText(errno));
    }
    faults.not_modified["b"] = ErrnoText(EPERM);
  } else if (name == "read_only_mount") {
    const std::string d = rig.copy + "/d";
    options.private_mounts = true;
    options.setup = [d]() -> std::string {
      if (mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return "cannot bind-mount read-only: " + ErrnoText(errno);
      }
      return "";
    };
    faults.not_modified["d"] = ErrnoText(EROFS);
    faults.not_modified["d/e"] = ErrnoText(EROFS);
  } else {
    // Run as nobody; every counterpart is nobody's but b, which is root's.
    ChownTree(rig.orig, kNobody, kNobody);
    ChownTree(rig.copy, kNobody, kNobody);
    ASSERT_EQ(lchown((rig.copy + "/b").c_str(), 0, 0), 0);
    ChownTree(rig.logs, kNobody, kNobody);
    options.as_nobody = true;
    faults.not_modified["b"] = ErrnoText(EPERM);
  }
  const Expected expected = Model(rig.orig, rig.copy, Mode::kDefault, faults);
  EXPECT_EQ(expected.exit_status, 1);
  const Outcome outcome = rig.Run(options);
  if (!outcome.run.skipped.empty()) SKIP_ROW(outcome.run.skipped);
  Rig::Expect(outcome, expected);
  RowRan();
}

INSTANTIATE_TEST_SUITE_P(Rows, TimesCannotBeSet,
                         ::testing::Values(SetFault{"immutable"}, SetFault{"append_only"},
                                           SetFault{"read_only_mount"},
                                           SetFault{"owned_by_another_user_as_nobody"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CreationTimeUnknown, ModeCreationOnAnOriginalWithoutBirthTimes) {
  // The original on ramfs, which keeps no birth time, in a private mount
  // namespace; the counterparts exist but have nothing to be given.
  Rig rig;
  Both(rig, {"a", "d/", "d/e"});
  StampTree(rig.copy, 2);
  const std::string orig = rig.orig;
  CliOptions options;
  options.private_mounts = true;
  options.setup = [orig]() -> std::string {
    if (mount("ramfs", orig.c_str(), "ramfs", 0, nullptr) != 0) {
      return "cannot mount ramfs: " + ErrnoText(errno);
    }
    if (mkdir((orig + "/d").c_str(), 0755) != 0) return "cannot build the tree";
    for (const std::string file : {"/a", "/d/e"}) {
      const int fd = open((orig + file).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) return "cannot build the tree";
      close(fd);
    }
    struct statx sx {};
    if (statx(AT_FDCWD, (orig + "/a").c_str(), 0, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME)) {
      return "ramfs keeps birth times here";
    }
    return "";
  };
  options.args = {"--mode", "creation", "--log", rig.log, rig.orig, rig.copy};
  const Outcome outcome = rig.Run(options);
  if (!outcome.run.skipped.empty()) SKIP_ROW(outcome.run.skipped);
  const std::string why = " (the original's creation time is unknown)";
  const std::string o = rig.orig + "/", n = rig.copy + "/";
  const std::vector<std::string> a = {"Not modified: " + n + "a" + why};
  const std::vector<std::string> d = {"Not modified: " + n + "d" + why,
                                      "*** Original directory: " + o + "d/",
                                      "Not modified: " + n + "d/e" + why};
  const auto in_order = [&](const std::vector<std::string>& first,
                            const std::vector<std::string>& second) {
    std::vector<std::string> lines = {"*** Starting...", "*** Original directory: " + o};
    lines.insert(lines.end(), first.begin(), first.end());
    lines.insert(lines.end(), second.begin(), second.end());
    lines.push_back("*** Finished");
    return lines;
  };
  const auto lines = outcome.run.OutLines();
  EXPECT_TRUE(lines == in_order(a, d) || lines == in_order(d, a))
      << LinesDiffer(lines, in_order(a, d));
  EXPECT_EQ(outcome.run.status, 1) << outcome.run.err;
  std::vector<std::string> records;
  for (const std::string& line : lines) {
    if (line.starts_with("Not modified: ")) {
      const std::string path = line.substr(14, line.size() - 14 - why.size());
      records.push_back("Not modified: \"" + path + "\"" + why);
    }
  }
  records.insert(records.begin(), {"", "Copying timestamps from " + rig.orig + " to " + rig.copy});
  EXPECT_EQ(LinesDiffer(Records(outcome.log_after), records), "");
  EXPECT_EQ(Differences(outcome.copy_before, outcome.copy_after), "");
  RowRan();
}

// --- 3. an original folder that cannot be read ---------------------------------

TEST(OriginalFolderUnreadable, OnlyItsLineAndTheRestIsRepaired) {
  Rig rig(/*for_nobody=*/true);
  if (!rig.temp.why_unreachable().empty()) SKIP_ROW(rig.temp.why_unreachable());
  Both(rig, {"a", "locked/", "locked/inner", "locked/sub/", "locked/sub/x", "z", "zz/", "zz/y"});
  StampBoth(rig);
  ChownTree(rig.orig, kNobody, kNobody);
  ChownTree(rig.copy, kNobody, kNobody);
  ChownTree(rig.logs, kNobody, kNobody);
  ASSERT_EQ(chmod((rig.orig + "/locked").c_str(), 0), 0);
  ModelFaults faults;
  faults.unreadable.insert("locked");
  Expected expected = Model(rig.orig, rig.copy, Mode::kDefault, faults);
  // The entries below the unreadable folder got no times: not a full success.
  expected.exit_status = 1;
  CliOptions options;
  options.as_nobody = true;
  const Outcome outcome = rig.Run(options);
  if (!outcome.run.skipped.empty()) SKIP_ROW(outcome.run.skipped);
  Rig::Expect(outcome, expected);
  EXPECT_THAT(outcome.run.OutLines(),
              ::testing::Contains("*** Original directory: " + rig.orig + "/locked/"));
  chmod((rig.orig + "/locked").c_str(), 0755);
  RowRan();
}

// --- 4. links -------------------------------------------------------------------

struct LinkCase {
  const char* name;
  std::function<void(Rig&)> build;
};

void PrintTo(const LinkCase& row, std::ostream* os) { *os << row.name; }

class Links : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Links, EndWithinTheWatchdogAndNothingOutsideChanges) {
  Rig rig;
  Both(rig, {"file", "d/", "d/f"});
  GetParam().build(rig);
  StampBoth(rig);
  const Expected expected = Model(rig.orig, rig.copy, Mode::kDefault);
  const Outcome outcome = rig.Run({});
  Rig::Expect(outcome, expected);
  RowRan();
}

void LinkBoth(Rig& rig, const std::string& target, const std::string& rel) {
  MakeLink(target, rig.orig + "/" + rel);
  MakeLink(target, rig.copy + "/" + rel);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Links,
    ::testing::Values(LinkCase{"to_itself", [](Rig& r) { LinkBoth(r, "self", "self"); }},
                      LinkCase{"to_a_parent",
                               [](Rig& r) {
                                 LinkBoth(r, "..", "d/up");
                                 LinkBoth(r, r.orig, "d/root");
                               }},
                      LinkCase{"two_pointing_at_each_other",
                               [](Rig& r) {
                                 LinkBoth(r, "pong", "ping");
                                 LinkBoth(r, "ping", "pong");
                               }},
                      LinkCase{"chain_of_400",
                               [](Rig& r) {
                                 for (int i = 0; i < 400; ++i) {
                                   LinkBoth(r, i == 399 ? "d" : "l" + std::to_string(i + 1),
                                            "l" + std::to_string(i));
                                 }
                               }},
                      LinkCase{"dangling",
                               [](Rig& r) { LinkBoth(r, "nowhere/at/all", "dangling"); }},
                      LinkCase{"copy_link_pointing_outside",
                               [](Rig& r) {
                                 // Folders and files of the original whose counterparts are
                                 // links out of the new tree.
                                 MakeFolder(r.orig + "/out");
                                 MakeFile(r.orig + "/out/sentinel", "orig");
                                 MakeFile(r.orig + "/out/inner", "orig");
                                 MakeLink(r.outside, r.copy + "/out");
                                 MakeFile(r.orig + "/to-file", "orig");
                                 MakeLink(r.outside + "/sentinel", r.copy + "/to-file");
                                 MakeFolder(r.orig + "/rel");
                                 MakeFile(r.orig + "/rel/f", "orig");
                                 MakeLink("../../outside/inner", r.copy + "/rel");
                               }},
                      LinkCase{"original_link_pointing_outside",
                               [](Rig& r) {
                                 MakeLink(r.outside, r.orig + "/ext");
                                 MakeFolder(r.copy + "/ext");
                                 MakeFile(r.copy + "/ext/sentinel", "copy");
                                 MakeFolder(r.copy + "/ext/inner");
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// 26 folders, each with two links to the next, none of them copied: walked
// anew below every missing link, the fan-out would make 2^25 walks. Every
// folder is walked once below missing counterparts, on one thread and many
// alike, well within the watchdog.
TEST(Links, FanOutBelowMissingCounterpartsStaysLinear) {
  Rig rig;
  constexpr int kLevels = 26;
  for (int i = 0; i < kLevels; ++i) {
    const std::string name = "/n" + std::to_string(i);
    for (const std::string& root : {rig.orig, rig.copy}) {
      MakeFolder(root + name);
      MakeFile(root + name + "/f");
    }
    if (i + 1 < kLevels) {
      for (const char* link : {"/a", "/b"}) {
        MakeLink("../n" + std::to_string(i + 1), rig.orig + name + link);
      }
    }
  }
  StampBoth(rig);
  const Expected expected = Model(rig.orig, rig.copy, Mode::kDefault);
  EXPECT_LT(expected.lines.size(), 400u);
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    CliOptions options;
    options.args = {"--jobs", jobs, "--log", rig.log, rig.orig, rig.copy};
    options.timeout_seconds = 20;
    const Outcome outcome = rig.Run(options);
    EXPECT_EQ(LinesDiffer(outcome.run.OutLines(), expected.lines), "");
    EXPECT_EQ(outcome.run.status, 1);
  }
  RowRan();
}

// --- 4b. trees that meet through mounts -----------------------------------------

// A bind mount (made in a private mount namespace, so nothing outside the run
// sees it) joins the trees where the path check cannot see it. The walk
// neither sets nor enters a new-tree folder that is the original tree, and
// does not walk an original folder that is the new tree.
struct MountCase {
  const char* name;
  const char* source;  // relative to the test's folder, bound onto `target`
  const char* target;
  const char* copy_path;  // the counterpart the one line names, below NEW
  const char* reason;
  const char* kept;  // a folder whose entries must all stay as they were
};

void PrintTo(const MountCase& row, std::ostream* os) { *os << row.name; }

class TreesThatMeet : public ::testing::TestWithParam<MountCase> {};

TEST_P(TreesThatMeet, NeitherTreeIsWalkedAsTheOther) {
  const MountCase& row = GetParam();
  Rig rig;
  Both(rig, {"a", "sub/", "sub/b", "sub/sub/", "sub/sub/c"});
  StampBoth(rig);
  const std::string source = rig.temp / row.source, target = rig.temp / row.target;
  const std::string kept = rig.temp / row.kept;
  const std::string path = rig.copy + "/" + row.copy_path;
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    CliOptions options;
    options.args = {"--jobs", jobs, "--log", rig.log, rig.orig, rig.copy};
    options.private_mounts = true;
    options.setup = [source, target]() -> std::string {
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind-mount: " + ErrnoText(errno);
      }
      return "";
    };
    Snapshot kept_before = TakeSnapshot(kept);
    const Outcome outcome = rig.Run(options);
    if (!outcome.run.skipped.empty()) SKIP_ROW(outcome.run.skipped);
    const std::vector<std::string> lines = outcome.run.OutLines();
    const std::string line = "Not modified: " + path + " (" + row.reason + ")";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << outcome.run.out;
    EXPECT_EQ(outcome.run.status, 1);
    EXPECT_THAT(outcome.log_after,
                HasSubstr("Not modified: \"" + path + "\" (" + row.reason + ")\r\n"));
    Snapshot kept_after = TakeSnapshot(kept);
    kept_before.erase("");  // the folder's own times may be the counterpart's
    kept_after.erase("");
    EXPECT_EQ(Differences(kept_before, kept_after), "") << row.kept << " changed";
  }
  RowRan();
}

INSTANTIATE_TEST_SUITE_P(Rows, TreesThatMeet,
                         ::testing::Values(
                             // mount --bind ORIGINAL NEW/sub: a new folder is the original root
                             MountCase{"copy_folder_is_the_original_root", "orig", "new/sub", "sub",
                                       "the original tree itself", "orig"},
                             // mount --bind NEW/sub ORIGINAL: the original root is a new folder,
                             // which the original's own "sub" would enter as the new side
                             MountCase{"original_root_is_a_copy_folder", "new/sub", "orig", "sub",
                                       "the original tree itself", "new/sub"},
                             // mount --bind ORIGINAL/sub NEW/sub/sub: a new folder is an original
                             // folder on the branch being walked
                             MountCase{"copy_folder_is_an_original_folder_above", "orig/sub",
                                       "new/sub/sub", "sub/sub", "the original tree itself",
                                       "orig"},
                             // mount --bind NEW ORIGINAL/sub: an original folder is the new root
                             MountCase{"original_folder_is_the_copy_root", "new", "orig/sub", "sub",
                                       "its original is the new tree itself", "new/sub"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- 5. depth ---------------------------------------------------------------------

TEST(Depth, PathsOverPathMaxAreRepairedWhole) {
  Rig rig;
  constexpr int kLevels = 70;
  const std::string name(60, 'n');
  for (const std::string& root : {rig.orig, rig.copy}) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kLevels; ++level) {
      const std::string level_name = name.substr(0, 57) + std::to_string(100 + level);
      ASSERT_EQ(mkdirat(fd, level_name.c_str(), 0755), 0);
      const int file =
          openat(fd, ("f" + std::to_string(level)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      close(file);
      const int next = openat(fd, level_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
      ASSERT_GE(fd, 0);
    }
    close(fd);
  }
  StampBoth(rig);
  const Expected expected = Model(rig.orig, rig.copy, Mode::kModification);
  ASSERT_EQ(expected.times.size(), 2u * kLevels);
  size_t longest = 0;
  for (const auto& line : expected.lines) longest = std::max(longest, line.size());
  EXPECT_GT(longest, 4096u);
  const Outcome outcome = rig.Run({}, Mode::kModification);
  Rig::Expect(outcome, expected);
  RowRan();
}

// What stands beside each subfolder "d" of a chain.
enum class Beside { kNothing, kFile, kFolder };

// A chain of `levels` folders named "d" below `root`, each with a file "e"
// or an empty folder "x" beside its subfolder as `beside` says; made and
// removed one folder at a time relative to the one before (the paths are
// far over PATH_MAX, and a descriptor a level would run out).
bool MakeChain(const std::string& root, int levels, Beside beside) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels && fd >= 0; ++level) {
    if (beside == Beside::kFile) {
      const int file = openat(fd, "e", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (file < 0) break;
      close(file);
    }
    if (beside == Beside::kFolder && mkdirat(fd, "x", 0755) != 0) break;
    const int next =
        mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

void RemoveChain(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; fd >= 0 && (next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
       ++depth) {
    close(fd);
    fd = next;
  }
  for (; fd >= 0; --depth) {
    unlinkat(fd, "e", 0);
    unlinkat(fd, "x", AT_REMOVEDIR);
    if (depth == 0) break;
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    if (fd >= 0) unlinkat(fd, "d", AT_REMOVEDIR);
  }
  if (fd >= 0) close(fd);
}

// The peak memory a run on a deep tree stays below: at the depths below,
// the quadratic cost took hundreds of MiB and more.
constexpr long kDeepBoundKib = 128 * 1024;
#ifdef __SANITIZE_ADDRESS__
constexpr bool kUnderSanitizers = true;
#else
constexpr bool kUnderSanitizers = false;
#endif
constexpr char kSanitizersHoldMost[] =
    "the sanitizers' own memory (shadow, quarantine) is most of what the run holds";

// A chain 20,000 folders deep, as any user's mkdir loop makes one in a
// fraction of a second: the walk keeps each folder's name, not its path, and
// the lines waiting to be reported stay within their bound, so what it holds
// grows with the depth, not with its square (a bare chain took 1.2 GB at
// --jobs 4 and at --jobs 1 ran out of descriptors half way; with a file
// after each folder, 1.9 GB at --jobs 4). A bound on memory, not on time.
// Where the descriptors run out (two a level whose folder has entries still
// to come), the report says so and the exit status is 1.
TEST(Depth, ADeepChainTakesMemoryLinearInItsDepth) {
  if (kUnderSanitizers) SKIP_ROW(kSanitizersHoldMost);
  constexpr int kLevels = 20000;
  for (const bool with_files : {false, true}) {
    const std::string shape = with_files ? "a file after each folder" : "a bare chain";
    const Beside beside = with_files ? Beside::kFile : Beside::kNothing;
    SCOPED_TRACE(shape);
    TempFolder temp;
    const std::string orig = temp / "orig", copy = temp / "new";
    MakeFolder(orig);
    MakeFolder(copy);
    const bool made = MakeChain(orig, kLevels, beside) && MakeChain(copy, kLevels, beside);
    for (const char* jobs : {"1", "4"}) {
      if (!made) break;
      SCOPED_TRACE(std::string("--jobs ") + jobs);
      CliOptions options;
      options.args = {"-q", "--jobs", jobs, orig, copy};
      options.timeout_seconds = 120;
      // A branch let go at once is freed link after link, not by 20,000
      // nested destructors.
      options.stack_kib = 256;
      const CliRun run = RunCli(options);
      EXPECT_FALSE(run.timed_out);
      if (!with_files) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err,
                    HasSubstr("vendrel-cli: 20000 modified, 0 not copied, 0 not modified\n"));
      } else if (run.status != 0) {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.out, HasSubstr(" (" + ErrnoText(EMFILE) + ")\n"));
        EXPECT_THAT(run.err, HasSubstr(" folders not listed\n"));
      }
      EXPECT_LT(run.peak_kib, kDeepBoundKib) << "peak resident memory, KiB";
      RowRan(shape + ", --jobs " + jobs + ": " + std::to_string(run.peak_kib / 1024) +
             " MiB at its peak");
    }
    RemoveChain(orig);
    RemoveChain(copy);
    ASSERT_TRUE(made) << "the chains could not be made";
  }
}

// --save on a chain with an empty folder beside each subfolder: every
// folder still to save is kept by its name, not by its path and the folders
// above it (which took 355 MiB at 5,000 deep), and the file is the same.
TEST(Depth, SavingADeepTreeTakesMemoryLinearInItsDepth) {
  if (kUnderSanitizers) SKIP_ROW(kSanitizersHoldMost);
  constexpr int kLevels = 5000;
  TempFolder temp;
  const std::string orig = temp / "orig", saved = temp / "saved.times";
  MakeFolder(orig);
  const bool made = MakeChain(orig, kLevels, Beside::kFolder);
  if (made) {
    CliOptions options;
    options.args = {"-q", "--save", saved, orig};
    options.timeout_seconds = 120;
    const CliRun run = RunCli(options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "vendrel-cli: 10001 records saved to " + saved + "\n");
    EXPECT_LT(run.peak_kib, kDeepBoundKib) << "peak resident memory, KiB";
    // Each folder's records, in the walk's order: "d" and "x" below the
    // folder before, then into "d".
    const std::string file = ReadAll(saved);
    std::string folder;
    size_t at = file.find('\n') + 1;  // past the header
    at = file.find('\n', at) + 1;     // past the root's record
    for (int level = 0; level < kLevels && at != 0; ++level) {
      for (const char* name : {"d", "x"}) {
        const size_t end = file.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(std::string_view(file).substr(at, end - at).ends_with(" " + folder + name))
            << "level " << level;
        at = end + 1;
      }
      folder += "d/";
    }
    EXPECT_EQ(at, file.size());
    RowRan(std::to_string(run.peak_kib / 1024) + " MiB at its peak");
  }
  RemoveChain(orig);
  ASSERT_TRUE(made) << "the chain could not be made";
}

// Deeper than the descriptors the run may hold: whatever the walk reaches,
// the report is true to the tree, and the exit status says whether every
// entry got its times.
class DescriptorLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(DescriptorLimit, TheReportIsTrueAndTheExitStatusHonest) {
#ifdef __SANITIZE_ADDRESS__
  // The sequential walk uses up every descriptor, and then UBSan's vptr check,
  // which needs a pipe to read memory, reports a type error that is not there.
  if (std::string(GetParam()).starts_with("1")) {
    SKIP_ROW("under the sanitizers a run out of descriptors trips UBSan's vptr check itself");
  }
#endif
  Rig rig;
  constexpr int kLevels = 300;
  for (const std::string& root : {rig.orig, rig.copy}) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < kLevels; ++level) {
      const std::string name = "d" + std::to_string(level);
      ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
      const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    close(fd);
  }
  StampBoth(rig);
  const Expected whole = Model(rig.orig, rig.copy, Mode::kDefault);
  CliOptions options;
  options.max_open_files = 64;
  const std::string param = GetParam();
  const bool with_log = !param.ends_with("-no-log");
  options.args = {"--jobs", param.substr(0, param.find('-')), rig.orig, rig.copy};
  if (with_log) options.args.insert(options.args.begin(), {"--log", rig.log});
  const Outcome outcome = rig.Run(options);
  const auto lines = outcome.run.OutLines();
  // Every "Modified: " line is an entry that got its times, and no other did.
  Expected reported;
  for (const auto& [at, rel] : whole.modified_at) {
    if (std::find(lines.begin(), lines.end(), whole.lines[at]) != lines.end()) {
      reported.times[rel] = whole.times.at(rel);
    }
  }
  EXPECT_EQ(Differences(Apply(outcome.copy_before, reported), outcome.copy_after), "");
  const bool everything = reported.times.size() == whole.times.size();
  if (outcome.run.status == 2 && with_log) {
    // The walk held every descriptor and the log could not be opened: the
    // run ends on that error, as for any log that cannot be written.
    EXPECT_FALSE(everything);
    EXPECT_THAT(outcome.run.err, HasSubstr(rig.log + ": " + ErrnoText(EMFILE)));
  } else {
    EXPECT_EQ(outcome.run.status, everything ? 0 : 1) << outcome.run.err;
  }
  if (everything) {
    EXPECT_EQ(LinesDiffer(lines, whole.lines), "");
  }
  RowRan(std::to_string(reported.times.size()) + " of " + std::to_string(whole.times.size()) +
         " entries reached with 64 descriptors");
}

INSTANTIATE_TEST_SUITE_P(Rows, DescriptorLimit, ::testing::Values("1", "1-no-log", "4"),
                         [](const auto& info) {
                           std::string name = std::string("jobs_") + info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// --- 5b. no thread to be had ------------------------------------------------------

// Run as nobody with no process to spare (prlimit --nproc=1): no thread can
// be started. The walk goes on alone, changes and reports every entry and
// says so once; a journaled run, which needs its journal's thread, is
// refused before any change and leaves no journal.
class NoThreadToBeHad : public ::testing::TestWithParam<const char*> {};

TEST_P(NoThreadToBeHad, TheRunGoesOnAloneOrIsRefusedBeforeAnyChange) {
  if (access("/usr/bin/prlimit", X_OK) != 0) SKIP_ROW("no /usr/bin/prlimit (util-linux)");
  Rig rig(/*for_nobody=*/true);
  if (!rig.temp.why_unreachable().empty()) SKIP_ROW(rig.temp.why_unreachable());
  Both(rig, {"a", "d/", "d/b", "d/e/", "d/e/c", "z"});
  StampBoth(rig);
  ChownTree(rig.orig, kNobody, kNobody);
  ChownTree(rig.copy, kNobody, kNobody);
  ChownTree(rig.logs, kNobody, kNobody);
  const bool journaled = std::string(GetParam()) == "journaled";
  const std::string journal = rig.logs + "/run.journal";
  CliOptions options;
  options.as_nobody = true;
  options.prefix = {"/usr/bin/prlimit", "--nproc=1"};
  options.args = {"--jobs", "4", "--log", rig.log, rig.orig, rig.copy};
  if (journaled) options.args.insert(options.args.begin(), {"--journal", journal});
  const Outcome outcome = rig.Run(options);
  if (!outcome.run.skipped.empty()) SKIP_ROW(outcome.run.skipped);
  const std::string refused = ErrnoText(EAGAIN);
  if (journaled) {
    EXPECT_EQ(outcome.run.status, 2);
    EXPECT_EQ(outcome.run.err,
              "vendrel-cli: the journal's thread could not be started: " + refused + "\n");
    EXPECT_EQ(outcome.run.out, "");
    EXPECT_EQ(Differences(outcome.copy_before, outcome.copy_after), "") << "the new tree changed";
    EXPECT_NE(access(journal.c_str(), F_OK), 0) << "a journal of no change was left";
  } else {
    Rig::Expect(outcome, Model(rig.orig, rig.copy, Mode::kDefault));
    EXPECT_THAT(outcome.run.err,
                HasSubstr("vendrel-cli: 6 modified, 0 not copied, 0 not modified\n"));
    EXPECT_THAT(outcome.run.err,
                HasSubstr("\nvendrel-cli: only 0 of 4 threads could be started for the walk: " +
                          refused + "\n"));
  }
  RowRan(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, NoThreadToBeHad, ::testing::Values("walk", "journaled"));

// --- 6. names ------------------------------------------------------------------------

const std::vector<std::string>& OddNames() {
  static const std::vector<std::string> names = {"\xff\xfe",
                                                 "\xc0\x80",
                                                 "new\nline",
                                                 "tab\there",
                                                 "esc\x1b[31mred",
                                                 "cr\rreturn",
                                                 "del\x7f",
                                                 "quote\"d",
                                                 "it's",
                                                 "-leading-dash",
                                                 "--help",
                                                 " spaces  in ",
                                                 "back\\slash",
                                                 "\xc3\xa9t\xc3\xa9",
                                                 std::string(255, 'L'),
                                                 "*?[glob]",
                                                 "Not copied: forged"};
  return names;
}

TEST(Names, EveryEntryRepairedAndEveryRecordOneLine) {
  Rig rig;
  for (const std::string& root : {rig.orig, rig.copy}) {
    for (const std::string& name : OddNames()) MakeFile(root + "/" + name, name);
    MakeFolder(root +
               "/dir\nwith\x01"
               "ctl");
  }
  for (const std::string& name : OddNames()) {
    MakeFile(rig.orig +
                 "/dir\nwith\x01"
                 "ctl/" +
                 name,
             name);
    if (name[0] != '-')
      MakeFile(rig.copy +
                   "/dir\nwith\x01"
                   "ctl/" +
                   name,
               name);
  }
  StampBoth(rig);
  const Expected expected = Model(rig.orig, rig.copy, Mode::kDefault);
  const Outcome outcome = rig.Run({});
  Rig::Expect(outcome, expected);
  for (const std::string& record : Records(outcome.log_after)) {
    EXPECT_FALSE(record.starts_with("!!")) << "a record is not one line: " << Esc(record);
  }
  RowRan();
}

TEST(Names, RootsWithALeadingDashAfterDoubleDash) {
  Rig rig;
  for (const char* root : {"-orig", "-new"}) {
    MakeFolder(rig.temp / root);
    MakeFile(rig.temp / (std::string(root) + "/f"), "x");
  }
  StampTree(rig.temp / "-orig", 5);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(rig.temp.path().c_str()), 0);
  const Expected expected = Model("-orig", "-new", Mode::kDefault);
  ASSERT_EQ(chdir(cwd), 0);
  rig.orig = rig.temp / "-orig";
  rig.copy = rig.temp / "-new";
  CliOptions options;
  options.cwd = rig.temp.path();
  options.args = {"--log", rig.log, "--", "-orig", "-new"};
  Rig::Expect(rig.Run(options), expected);
  RowRan();
}

TEST(Names, RootsWithATrailingSeparatorGiveTheSameLines) {
  Rig rig;
  Both(rig, {"a", "d/", "d/b"});
  MakeFile(rig.orig + "/only-in-original", "x");
  StampBoth(rig);
  const Expected expected = Model(rig.orig + "/", rig.copy + "/", Mode::kDefault);
  CliOptions options;
  options.args = {"--log", rig.log, rig.orig + "/", rig.copy + "/"};
  const Outcome outcome = rig.Run(options);
  Rig::Expect(outcome, expected);
  // Only the log's header shows the folders as typed.
  EXPECT_EQ(LinesDiffer(outcome.run.OutLines(), Model(rig.orig, rig.copy, Mode::kDefault).lines),
            "");
  RowRan();
}

// --- 7. FIFOs, sockets and device nodes ---------------------------------------------

TEST(SpecialFiles, TimesSetNoneOpenedNoHang) {
  Rig rig;
  bool devices = true;
  int mknod_error = 0;
  for (const std::string& root : {rig.orig, rig.copy}) {
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = root + "/sock";
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(sock);
    devices = devices && mknod((root + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
              mknod((root + "/blockdev").c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
    if (!devices && mknod_error == 0) mknod_error = errno;
  }
  // A FIFO in the original whose counterpart is a folder, and the reverse.
  ASSERT_EQ(mkfifo((rig.orig + "/fifo-vs-dir").c_str(), 0644), 0);
  MakeFolder(rig.copy + "/fifo-vs-dir");
  MakeFolder(rig.orig + "/dir-vs-fifo");
  ASSERT_EQ(mkfifo((rig.copy + "/dir-vs-fifo").c_str(), 0644), 0);
  StampBoth(rig);
  const Expected expected = Model(rig.orig, rig.copy, Mode::kDefault);
  Rig::Expect(rig.Run({}), expected);

  if (HaveStrace()) {
    // A second run, traced: no special file is ever opened.
    const std::string trace = rig.temp / "trace";
    CliOptions traced;
    traced.prefix = {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace};
    const Outcome again = rig.Run(traced);
    EXPECT_EQ(again.run.OutLines(), expected.lines);
    const std::string calls = ReadAll(trace);
    for (const char* name : {"fifo", "sock", "chardev", "blockdev"}) {
      EXPECT_THAT(calls, ::testing::Not(HasSubstr(std::string("\"") + name + "\"")))
          << name << " was opened:\n"
          << calls;
    }
  }
  RowRan(std::string(devices ? "with" : "without") + " device nodes" +
         (HaveStrace() ? ", opens traced" : ", opens not traced: no strace"));
  if (!devices) {
    std::printf("device nodes not made here (mknod: %s); FIFOs and sockets ran\n",
                ErrnoText(mknod_error).c_str());
  }
}

// --- 8. entries that vanish or appear while the walk runs ----------------------------

struct Injection {
  const char* name;
  int at;
  int error;
  bool parallel = false;  // worker threads: which entry gets the fault is not fixed
};

void PrintTo(const Injection& row, std::ostream* os) { *os << row.name; }

class InjectedFault : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectedFault, ReportedAndTheRunGoesOn) {
  if (!HaveStrace()) SKIP_ROW("strace is not installed");
  const Injection& fault = GetParam();
  Rig rig;
  Both(rig, {"a", "b", "c", "d/", "d/e", "d/f", "g", "h/", "h/i", "h/j/", "h/j/k"});
  StampBoth(rig);
  CliOptions options;
  options.prefix = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "inject=utimensat:error=" + std::string(strerrorname_np(fault.error)) +
                        ":when=" + std::to_string(fault.at)};
  options.args = {"--jobs", fault.parallel ? "4" : "1", "--log", rig.log, rig.orig, rig.copy};
  // One walk, one fault: with one thread at the n-th set in walk order; with
  // several, at whichever set came n-th in time, so any one entry.
  const auto model_at = [&](int at) {
    ModelFaults faults;
    faults.inject_at = at;
    faults.inject_errno = fault.error;
    return Model(rig.orig, rig.copy, Mode::kDefault, faults);
  };
  const Outcome outcome = rig.Run(options);
  Expected expected = model_at(fault.at);
  if (fault.parallel) {
    const Expected unfaulted = Model(rig.orig, rig.copy, Mode::kDefault);
    for (int at = 1; at < 100; ++at) {
      Expected candidate = model_at(at);
      if (candidate.lines == unfaulted.lines) break;  // past the last set
      if (candidate.lines == outcome.run.OutLines()) {
        expected = std::move(candidate);
        break;
      }
    }
  }
  EXPECT_EQ(expected.exit_status, 1);
  Rig::Expect(outcome, expected);
  RowRan();
}

INSTANTIATE_TEST_SUITE_P(Rows, InjectedFault,
                         ::testing::Values(Injection{"vanished_at_3rd_set", 3, ENOENT},
                                           Injection{"vanished_at_5th_set", 5, ENOENT},
                                           Injection{"io_error_at_2nd_set", 2, EIO},
                                           Injection{"denied_at_1st_set", 1, EACCES},
                                           Injection{"vanished_at_4th_set_parallel", 4, ENOENT,
                                                     true},
                                           Injection{"io_error_at_6th_set_parallel", 6, EIO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VanishAndAppear, ProcessChangingTheTreesInParallel) {
  Rig rig;
  std::vector<std::string> entries;
  for (int d = 0; d < 20; ++d) {
    entries.push_back("d" + std::to_string(d) + "/");
    for (int f = 0; f < 20; ++f)
      entries.push_back("d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  Both(rig, entries);
  MakeFolder(rig.orig + "/churn");
  StampBoth(rig);
  // A process deletes and re-creates entries of the new tree and creates and
  // deletes entries in one folder of the original while the run goes on.
  const pid_t churn = fork();
  if (churn == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    for (unsigned i = 0;; ++i) {
      const std::string d = rig.copy + "/d" + std::to_string(i % 20);
      const std::string f = d + "/f" + std::to_string((i * 7) % 20);
      unlink(f.c_str());
      if (i % 3 == 0) rename(d.c_str(), (d + ".away").c_str());
      const std::string c = rig.orig + "/churn/c" + std::to_string(i % 50);
      close(open(c.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (i % 3 == 0) rename((d + ".away").c_str(), d.c_str());
      close(open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      unlink((rig.orig + "/churn/c" + std::to_string((i + 25) % 50)).c_str());
    }
  }
  const Snapshot orig_before = TakeSnapshot(rig.orig);
  CliOptions options;
  options.args = {"--log", rig.log, rig.orig, rig.copy};
  std::vector<CliRun> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(RunCli(options));
  kill(churn, SIGKILL);
  waitpid(churn, nullptr, 0);
  for (const CliRun& run : runs) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << " " << run.err;
    const auto lines = run.OutLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "*** Starting...");
    EXPECT_EQ(lines.back(), "*** Finished");
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with("*** ") || line.starts_with("Modified: " + rig.copy) ||
                  line.starts_with("Not copied: " + rig.orig) ||
                  line.starts_with("Not modified: " + rig.copy))
          << line;
    }
  }
  for (const std::string& record : Records(ReadAll(rig.log))) {
    EXPECT_FALSE(record.starts_with("!!")) << record;
  }
  // Apart from the churned folder, the original is as it was.
  Snapshot before = orig_before, after = TakeSnapshot(rig.orig);
  std::erase_if(before, [](const auto& e) { return e.first.starts_with("churn"); });
  std::erase_if(after, [](const auto& e) { return e.first.starts_with("churn"); });
  EXPECT_EQ(Differences(before, after), "");
  RowRan();
}

// --- 9. extreme times ------------------------------------------------------------------

TEST(ExtremeTimes, CarriedExactlyWhereTheFileSystemKeepsThem) {
  const std::vector<Stamp> stamps = {
      {-2'147'483'648, 1},          // 1901
      {-1'000'000'000, 123456789},  // 1938
      {-1, 999'999'999},
      {0, 0},
      {1, 1},
      {4'102'444'800 + 12'345, 999'999'999},  // after 2100
      {16'000'000'000, 7},                    // 2477
  };
  for (const Mode mode : {Mode::kDefault, Mode::kModification, Mode::kAccess}) {
    SCOPED_TRACE(ModeName(mode));
    Rig rig;
    std::string clamped;
    for (size_t i = 0; i < stamps.size(); ++i) {
      const std::string name = "t" + std::to_string(i);
      Both(rig, {name});
      const Stamp other{stamps[stamps.size() - 1 - i].sec, 500'000'001};
      SetTimes(rig.orig + "/" + name, stamps[i], other);
      SetTimes(rig.copy + "/" + name, {1'500'000'000, 3}, {1'500'000'000, 5});
      const Node kept = TakeSnapshot(rig.orig).at(name);
      if (kept.atime != stamps[i]) {
        clamped += " " + std::to_string(stamps[i].sec) + "." + std::to_string(stamps[i].nsec) +
                   "->" + std::to_string(kept.atime.sec) + "." + std::to_string(kept.atime.nsec);
      }
    }
    const Expected expected = Model(rig.orig, rig.copy, mode);
    Rig::Expect(rig.Run({}, mode), expected);
    if (!clamped.empty()) std::printf("the file system keeps other times:%s\n", clamped.c_str());
  }
  RowRan();
}

// --- 10. a run killed part-way, then run again ---------------------------------------------

void BuildLarge(const std::string& orig, const std::string& copy) {
  // Over 64 KiB of lines, more than vendrel-cli buffers before it writes.
  for (int d = 0; d < 40; ++d) {
    const std::string folder = "/dir" + std::to_string(d);
    MakeFolder(orig + folder);
    MakeFolder(copy + folder);
    for (int f = 0; f < 40; ++f) {
      const std::string file = folder + "/file" + std::to_string(f);
      MakeFile(orig + file, "o");
      if (f % 3 != 0) MakeFile(copy + file, "n");
    }
  }
  StampTree(orig, 11);
  StampTree(copy, 12);
}

TEST(KilledRun, RunAgainEndsAsOneCleanRunAndRecordsAreIntact) {
  Rig rig;
  BuildLarge(rig.orig, rig.copy);
  // A twin pair, repaired by one clean run, is the reference.
  const std::string twin_orig = rig.temp / "twin-orig", twin_copy = rig.temp / "twin-new";
  MakeFolder(twin_orig);
  MakeFolder(twin_copy);
  BuildLarge(twin_orig, twin_copy);
  CliOptions clean;
  clean.args = {twin_orig, twin_copy};
  EXPECT_EQ(RunCli(clean).status, 1);

  CliOptions stalled;
  stalled.kill_after_output = 3000;  // then standard output is no longer read
  const Outcome killed = rig.Run(stalled);
  ASSERT_TRUE(killed.run.killed_on_stall) << "the run ended before it could be killed";
  EXPECT_EQ(killed.run.status, 128 + SIGKILL);
  const auto first = Records(killed.log_after);
  ASSERT_GE(first.size(), 2u);
  for (const std::string& record : first) {
    EXPECT_FALSE(record.starts_with("!!")) << "a torn record: " << Esc(record);
  }
  EXPECT_NE(Differences(killed.copy_before, killed.copy_after), "")
      << "killed before it repaired anything";

  const Expected expected = Model(rig.orig, rig.copy, Mode::kDefault);
  const Outcome again = rig.Run({});
  Rig::Expect(again, expected);
  EXPECT_EQ(Differences(TakeSnapshot(twin_copy), again.copy_after, /*same_inodes=*/false), "")
      << "not as one clean run leaves the tree";
  RowRan();
}

// --- the randomized check ----------------------------------------------------------------

// Seeded random tree pairs: files, folders, links (to files, to folders up the
// branch, dangling, out of the tree), entries missing on either side, kind
// mismatches, entries only in the new tree, odd names.
class TreePairGenerator {
 public:
  TreePairGenerator(uint64_t seed, std::string orig, std::string copy, std::string outside)
      : rng_(seed), orig_(std::move(orig)), copy_(std::move(copy)), outside_(std::move(outside)) {}

  // Builds both trees; counterparts made immutable (their times cannot be
  // set) are listed in `locked`, relative to the new tree.
  void Build(std::vector<std::string>& locked) {
    Folder("", 0, true);
    StampTree(orig_, rng_());
    StampTree(copy_, rng_());
    for (const std::string& rel : to_lock_) {
      if (SetFlag(copy_ + rel, FS_IMMUTABLE_FL, true)) locked.push_back(rel.substr(1));
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string Name(int i) {
    static const char* const kNames[] = {
        "file",    "Dir",      ".hidden",  "sp ace",
        "tab\tx",  "nl\nx",    "\xff\xfe", "-dash",
        "q\"uote", "\xc3\xbc", "esc\x1b",  "long-name-long-name-long-name-long-name"};
    return std::to_string(i) + kNames[Pick(sizeof kNames / sizeof *kNames)];
  }

  std::string LinkTarget(bool want_folder, int depth) {
    if (want_folder) {
      switch (Pick(4)) {
        case 0:
          return ".";
        case 1:
          return depth > 0 ? ".." : ".";
        case 2:
          return orig_;
        default:
          return outside_;
      }
    }
    return Pick(2) == 0 ? "missing-target" : outside_ + "/sentinel";
  }

  // Makes one folder's entries; `mirrored` when the new tree has this folder.
  void Folder(const std::string& rel, int depth, bool mirrored) {
    const int count = depth >= 4 ? Pick(3) : 2 + Pick(6);
    const std::string o = orig_ + rel + "/", n = copy_ + rel + "/";
    for (int i = 0; i < count; ++i) {
      const std::string name = Name(i);
      const int kind = Pick(10);  // 0-4 file, 5-7 folder, 8 link to file, 9 link to folder
      const bool folder = kind >= 5 && kind <= 7;
      if (folder) {
        MakeFolder(o + name);
      } else if (kind >= 8) {
        MakeLink(LinkTarget(kind == 9, depth), o + name);
      } else {
        MakeFile(o + name, name);
      }
      bool child_mirrored = false;
      if (mirrored) {
        const int side = Pick(100);
        if (side < 60) {  // same kind
          if (folder) {
            MakeFolder(n + name);
            child_mirrored = true;
          } else if (kind >= 8) {
            MakeLink(LinkTarget(kind == 9, depth), n + name);
          } else {
            MakeFile(n + name, "copy");
            if (Pick(12) == 0) to_lock_.push_back(rel + "/" + name);
          }
        } else if (side < 75) {
          // missing in the new tree
        } else if (side < 87) {  // the other kind
          if (folder) {
            MakeFile(n + name, "not a folder");
          } else {
            MakeFolder(n + name);
            MakeFile(n + name + "/inside", "x");
          }
        } else {  // a link in the new tree, to a folder of it or out of it
          MakeLink(Pick(2) == 0 ? std::string(depth > 0 ? ".." : ".") : outside_, n + name);
        }
      }
      if (folder) Folder(rel + "/" + name, depth + 1, child_mirrored);
    }
    if (mirrored && Pick(4) == 0) MakeFile(n + "only-in-new", "extra");
  }

  std::mt19937_64 rng_;
  std::string orig_, copy_, outside_;
  std::vector<std::string> to_lock_;
};

std::vector<uint64_t> Seeds() {
  // VENDREL_RANDOM_SEEDS="FIRST-LAST" (scripts/random-check.sh) or a fixed set.
  if (const char* text = std::getenv("VENDREL_RANDOM_SEEDS")) {
    uint64_t first = 0, last = 0;
    if (std::sscanf(text, "%lu-%lu", &first, &last) == 2 && first <= last) {
      std::vector<uint64_t> seeds;
      for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
      return seeds;
    }
    if (std::sscanf(text, "%lu", &first) == 1) return {first};
  }
  return {1,   2,   3,   5,   8,   13,   21,   34,   55,   89,
          144, 233, 377, 610, 987, 1597, 2584, 4181, 6765, 10946};
}

TEST(RandomCheck, SeededTreePairsMatchTheModelInEveryMode) {
  int runs = 0;
  std::vector<std::pair<std::string, int>> tally = {{"*** Original directory: ", 0},
                                                    {"Modified: ", 0},
                                                    {"Not copied: ", 0},
                                                    {"Not modified: ", 0}};
  for (const uint64_t seed : Seeds()) {
    for (const Mode mode : {Mode::kDefault, Mode::kCreation, Mode::kAccess, Mode::kModification}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + ModeName(mode) +
                   " (rerun: VENDREL_RANDOM_SEEDS=" + std::to_string(seed) + ")");
      Rig rig;
      std::vector<std::string> locked;
      TreePairGenerator(seed, rig.orig, rig.copy, rig.outside).Build(locked);
      ModelFaults faults;
      for (const std::string& rel : locked) {
        rig.flagged.push_back(rig.copy + "/" + rel);
        faults.not_modified[rel] = ErrnoText(EPERM);
      }
      const Expected expected = Model(rig.orig, rig.copy, mode, faults);
      for (const std::string& line : expected.lines) {
        for (auto& [prefix, count] : tally) count += line.starts_with(prefix);
      }
      const Outcome first = rig.Run({}, mode);
      Rig::Expect(first, expected);
      // A second run over the result, on one thread, changes nothing and
      // says the same.
      CliOptions sequential;
      sequential.args = {"--jobs", "1",     "--mode", ModeName(mode),
                         "--log",  rig.log, rig.orig, rig.copy};
      const Outcome second = rig.Run(sequential, mode);
      EXPECT_EQ(Differences(MarkLinkTimes(first.copy_after, expected), second.copy_after), "")
          << "the second run changed the new tree";
      EXPECT_EQ(second.run.OutLines(), first.run.OutLines());
      EXPECT_EQ(second.run.status, first.run.status);
      runs += 2;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::string lines;
  for (const auto& [prefix, count] : tally)
    lines += ", " + std::to_string(count) + " \"" + prefix + "\"";
  RowRan(std::to_string(Seeds().size()) + " seeds, " + std::to_string(runs) + " runs" + lines);
}

}  // namespace
}  // namespace vendrel::testing
