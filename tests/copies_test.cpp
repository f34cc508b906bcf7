// vendrel-cli on copies made the way users make them: a tree shaped like a
// system's shared-data folder (links to folders inside it, an absolute link
// out of it, links to files, a dangling link, loops) copied with cp -r, cp -a
// and cp -rL; and the --exclude table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/test_support.h"
#include "tests/tree_kit.h"

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;

// Every entry below `root` (not root) its own distinct times. The access
// times lie ahead (in 2096): reading a file, listing a folder or following a
// link then leaves them where they are under relatime, so the copies can be
// compared with the original to the nanosecond.
void StampAhead(const std::string& root, int64_t seed) {
  int64_t i = seed * 1000;
  for (const auto& [rel, node] : TakeSnapshot(root)) {
    if (rel.empty()) continue;
    ++i;
    SetTimes(root + "/" + rel, {4'000'000'000 + i, i * 7919 % 1'000'000'000},
             {1'000'000'000 + i * 3600, i * 104729 % 1'000'000'000});
  }
}

// A tree like /usr/share: versioned folders with links to them, links to
// files, a link out of the tree, a dangling link and loops.
void MakeShare(const std::string& share, const std::string& outside) {
  for (const char* folder : {"", "/perl", "/perl/5.36.0", "/perl/5.36.0/unicore", "/doc",
                             "/doc/pkg", "/doc/pkg2", "/fonts", "/fonts/truetype"}) {
    MakeFolder(share + folder);
  }
  MakeFile(share + "/perl/5.36.0/Carp.pm", "carp");
  MakeFile(share + "/perl/5.36.0/unicore/Name.pl", "names");
  MakeLink("5.36.0", share + "/perl/5.36");  // relative, to a folder inside
  MakeFile(share + "/doc/pkg/README", "read me");
  MakeFile(share + "/doc/pkg/changelog.gz", "changes");
  MakeLink("pkg", share + "/doc/alias");
  MakeLink("../pkg/README", share + "/doc/pkg2/README");  // to a file
  MakeFile(share + "/fonts/truetype/a.ttf", "font");
  MakeLink("../doc", share + "/fonts/docs");  // to a folder elsewhere in the tree
  MakeLink(outside, share + "/outside");      // absolute, out of the tree
  MakeLink(outside + "/file", share + "/outside-file");
  MakeLink("nowhere", share + "/dangling");
  MakeLink(".", share + "/loop");
  MakeLink("..", share + "/doc/up");
}

struct CopyRow {
  const char* how;  // cp's options
  // Relative paths cp leaves out (and so rightly "Not copied").
  std::set<std::string> not_copied;
};

void PrintTo(const CopyRow& row, std::ostream* os) { *os << "cp " << row.how; }

class Copies : public ::testing::TestWithParam<CopyRow> {};

TEST_P(Copies, RepairedWithEveryTimeEqualToTheOriginal) {
  const CopyRow& row = GetParam();
  TempFolder temp;
  const std::string share = temp / "share", copy = temp / "copy", outside = temp / "outside";
  MakeFolder(outside);
  MakeFile(outside + "/file", "outside");
  MakeShare(share, outside);
  StampAhead(share, 1);
  StampAhead(outside, 2);
  // cp -rL refuses the dangling link and the loops, and says so.
  Spawn({"cp", row.how, share, copy});
  const Snapshot share_before = TakeSnapshot(share), outside_before = TakeSnapshot(outside);

  CliOptions repair;
  repair.args = {share, copy};
  const CliRun run = RunCli(repair);
  ASSERT_FALSE(run.timed_out);
  std::set<std::string> not_copied;
  for (const std::string& line : run.OutLines()) {
    if (line.starts_with("Not copied: ")) not_copied.insert(line.substr(12 + share.size() + 1));
    EXPECT_FALSE(line.starts_with("Not modified: ")) << line;
  }
  EXPECT_EQ(not_copied, row.not_copied) << run.out;
  EXPECT_EQ(run.status, row.not_copied.empty() ? 0 : 1) << run.err;
  EXPECT_EQ(Differences(share_before, TakeSnapshot(share)), "") << "the original changed";
  EXPECT_EQ(Differences(outside_before, TakeSnapshot(outside)), "") << "outside changed";

  // Every entry of the copy has the times of the original entry at its path
  // (a link's own times, the original's links followed on the way there).
  for (const auto& [rel, node] : TakeSnapshot(copy)) {
    if (rel.empty()) continue;
    struct stat original {};
    ASSERT_EQ(lstat((share + "/" + rel).c_str(), &original), 0) << rel;
    EXPECT_EQ(node.atime, (Stamp{original.st_atim.tv_sec, original.st_atim.tv_nsec})) << rel;
    EXPECT_EQ(node.mtime, (Stamp{original.st_mtim.tv_sec, original.st_mtim.tv_nsec})) << rel;
  }

  // Checking the repaired copy finds every entry the same, on one thread and
  // on many alike.
  std::string first;
  for (const char* jobs : {"1", "8"}) {
    CliOptions check;
    check.args = {"--check", "--jobs", jobs, share, copy};
    const CliRun checked = RunCli(check);
    EXPECT_EQ(checked.status, row.not_copied.empty() ? 0 : 1) << checked.out;
    EXPECT_THAT(checked.out, ::testing::Not(HasSubstr("Differs: "))) << jobs;
    if (first.empty()) first = checked.out;
    EXPECT_EQ(checked.out, first) << jobs;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Copies,
    ::testing::Values(CopyRow{"-r", {}}, CopyRow{"-a", {}},
                      CopyRow{"-rL", {"dangling", "loop", "doc/up", "fonts/docs/up"}}),
    [](const auto& info) {
      std::string name = info.param.how;
      std::replace(name.begin(), name.end(), '-', '_');
      return "cp" + name;
    });

TEST(Copies, ArchiveCopyIsFoundTheSameWithoutRepair) {
  TempFolder temp;
  const std::string share = temp / "share", copy = temp / "copy", outside = temp / "outside";
  MakeFolder(outside);
  MakeShare(share, outside);
  StampAhead(share, 3);
  const ChildResult cp = Spawn({"cp", "-a", share, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;
  CliOptions check;
  check.args = {"--check", share, copy};
  const CliRun run = RunCli(check);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr(" 0 differ, 0 not copied, 0 not modified"));
}

// --- exclusions -------------------------------------------------------------

struct ExcludeRow {
  std::vector<std::string> patterns;
  std::set<std::string> left_out;  // relative paths that get no line and keep their times
  int excluded;                    // the summary's count
};

void PrintTo(const ExcludeRow& row, std::ostream* os) {
  *os << ::testing::PrintToString(row.patterns);
}

// Whether a report line names the entry at `rel`: as a line's end, a
// folder's header, or before a reason.
bool Mentions(const std::string& lines, const std::string& rel) {
  for (const char* end : {"\n", "/\n", " ("}) {
    if (lines.find("/" + rel + end) != std::string::npos) return true;
  }
  return false;
}

class Exclude : public ::testing::TestWithParam<ExcludeRow> {};

TEST_P(Exclude, LeftOutEntriesGiveNoLineAndKeepTheirTimes) {
  const ExcludeRow& row = GetParam();
  TempFolder temp;
  const std::string orig = temp / "orig", copy = temp / "copy";
  for (const std::string& root : {orig, copy}) {
    for (const char* folder : {"", "/.git", "/.git/objects", "/src", "/src/gen", "/build"}) {
      MakeFolder(root + folder);
    }
    for (const char* file : {"/README", "/.git/HEAD", "/.git/objects/ab", "/src/main.c",
                             "/src/main.o", "/src/gen/table.c", "/build/app.o"}) {
      MakeFile(root + file);
    }
  }
  StampAhead(orig, 4);
  StampAhead(copy, 5);
  const Snapshot before = TakeSnapshot(copy);

  std::string report;
  for (const char* jobs : {"1", "8"}) {
    CliOptions options;
    options.args = {"--jobs", jobs, "--check"};
    for (const std::string& pattern : row.patterns) {
      options.args.insert(options.args.end(), {"--exclude", pattern});
    }
    options.args.insert(options.args.end(), {orig, copy});
    const CliRun checked = RunCli(options);
    if (report.empty()) report = checked.out;
    EXPECT_EQ(checked.out, report) << "--jobs " << jobs;
    EXPECT_THAT(checked.err, HasSubstr(", " + std::to_string(row.excluded) + " excluded\n"));
  }

  CliOptions repair;
  repair.args = {"--log", temp / "run.log"};
  for (const std::string& pattern : row.patterns) {
    repair.args.insert(repair.args.end(), {"--exclude", pattern});
  }
  repair.args.insert(repair.args.end(), {orig, copy});
  const CliRun run = RunCli(repair);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr(", " + std::to_string(row.excluded) + " excluded\n"));
  const Snapshot after = TakeSnapshot(copy);
  for (const auto& [rel, node] : before) {
    if (rel.empty()) continue;
    const bool left_out = row.left_out.count(rel) > 0;
    for (const std::string& lines : {run.out, report}) {
      EXPECT_EQ(!Mentions(lines, rel), left_out) << rel << " in\n" << lines;
    }
    EXPECT_EQ(after.at(rel).mtime == node.mtime, left_out) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Exclude,
    ::testing::Values(
        // a name, at any depth, with everything below it
        ExcludeRow{{".git"}, {".git", ".git/HEAD", ".git/objects", ".git/objects/ab"}, 1},
        ExcludeRow{{"*.o"}, {"src/main.o", "build/app.o"}, 2},
        // a path below ORIGINAL, and a folder with its content
        ExcludeRow{{"src/gen"}, {"src/gen", "src/gen/table.c"}, 1},
        ExcludeRow{{"/README", "build/"}, {"README", "build", "build/app.o"}, 2},
        // folders only: the files named like it stay
        ExcludeRow{{"HEAD/"}, {}, 0},
        // a pattern that matches nothing
        ExcludeRow{{"nothing-like-it"}, {}, 0}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

}  // namespace
}  // namespace vendrel::testing
