// The Windows file layer on real temporary trees, driven through the Copy run
// (under Wine in the cross build).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include "platform/support_win32.h"
#include "tests/test_support.h"
#include "tests/win32_test_support.h"
#include "transfer/core/text_file.h"
#include "transfer/run/repair_run.h"

namespace vendrel::testing {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// path::string() would convert to the ANSI code page on Windows and could lose characters, so the
// UTF-8 form is taken instead. u8string() yields char8_t elements, which are copied one by one
// into a plain std::string.
std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class Win32FileSystemTest : public ::testing::Test {
 protected:
  // Whether a creation time can be set is tried out on the temporary folder itself, as that is
  // where the trees are built. When it can't, why_ receives the reason that NoteCreation prints.
  void SetUp() override { creation_settable_ = CreationTimeIsSettable(Utf8(temp.path()), why_); }
  // Also removes what std::filesystem cannot: read-only entries, long paths.
  void TearDown() override { RemoveTree(Utf8(temp.path())); }

  std::vector<std::string> Run(TransferMode mode = TransferMode::kDefault,
                               const std::string& base = "") {
    VectorSink sink;
    WalkOptions options;
    options.mode = mode;
    auto fs = MakeNativeFileSystem();
    RepairRun(*fs, log, sink, {.original = temp / (base + "orig"), .copy = temp / (base + "new")},
              options);
    return sink.lines;
  }

  // Both roots under `base` with the same entries.
  void MakeBoth(const std::string& base, std::initializer_list<const char*> folders,
                std::initializer_list<const char*> files) {
    // Folders are made before files and in the order listed, so a nested folder has to come after
    // its parent in the list. Two empty lists leave just the two empty roots.
    for (const char* root : {"orig", "new"}) {
      const std::string r = base + root;
      MakeFolder(temp / r);
      for (const char* folder : folders) MakeFolder(temp / (r + "/" + folder));
      for (const char* file : files) MakeFile(temp / (r + "/" + file));
    }
  }

  // Compares times, the creation time only where this system can set one.
  void ExpectTimes(const std::string& path, const FileTimes& expected) {
    const FileTimes got = TimesOf(path);
    EXPECT_EQ(got.access, expected.access) << path;
    EXPECT_EQ(got.write, expected.write) << path;
    // Without this condition the comparison would fail on a system that keeps its own creation
    // time, though the other two times were copied correctly.
    if (creation_settable_) {
      EXPECT_EQ(got.creation, expected.creation) << path;
    }
  }

  // Tests that compare creation times through ExpectTimes call this first, so the output of a
  // passing run still tells that one of the three times went unchecked.
  void NoteCreation() {
    if (!creation_settable_) {
      std::printf("[ NOTE ] creation times not compared: %s\n", why_.c_str());
    }
  }

  // Members are initialized in the order of declaration and the log's path is built from temp, so
  // temp has to stay above log.
  TempFolder temp;
  RunLog log{temp / "Vendrel.log"};
  bool creation_settable_ = false;
  std::string why_;
};

TEST_F(Win32FileSystemTest, HundredNanosecondRoundTripInEachMode) {
  NoteCreation();
  // Each mode works on its own pair of trees. With one shared pair, the times left by an earlier
  // mode could hide that a later one set nothing.
  const struct {
    TransferMode mode;
    const char* base;
  } kCases[] = {{TransferMode::kDefault, "m0-"},
                {TransferMode::kCreation, "m1-"},
                {TransferMode::kAccess, "m2-"},
                {TransferMode::kModification, "m3-"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base);
    const std::string base = c.base;
    MakeBoth(base, {"d"}, {"d/f", "top"});
    // A folder, a file inside it and a file at the top. The index doubles as the seed: "d" gets
    // TickTimes(0), "d/f" TickTimes(1) and "top" TickTimes(2).
    const std::string entries[] = {"d", "d/f", "top"};
    std::vector<FileTimes> originals;
    for (size_t i = 0; i < std::size(entries); ++i) {
      SetTimesOf(temp / (base + "orig/" + entries[i]), TickTimes(static_cast<int>(i)));
      // The expected values are read back from disk instead of being taken from TickTimes, because
      // a creation time that can't be set keeps whatever the system gave it, and kCreation derives
      // its result from that value.
      originals.push_back(TimesOf(temp / (base + "orig/" + entries[i])));
    }
    // A file is used to show that the original stays as it was. A folder would not do, since
    // listing it during the walk may move its access time.
    const FileTimes original_file = TimesOf(temp / (base + "orig/d/f"));

    const auto lines = Run(c.mode, base);

    // The division binds tighter than the addition, so this is the prefix followed by the full
    // path of the entry below the temporary folder.
    EXPECT_THAT(lines, Contains("Modified: " + temp / (base + "new/d/f")));
    for (size_t i = 0; i < std::size(entries); ++i) {
      // TimesForMode gives the times a counterpart should end up with for a mode. It returns an
      // optional, and each of the four modes here must yield a value before it is dereferenced.
      const auto expected = TimesForMode(c.mode, originals[i]);
      ASSERT_TRUE(expected.has_value());
      ExpectTimes(temp / (base + "new/" + entries[i]), *expected);
    }
    EXPECT_EQ(TimesOf(temp / (base + "orig/d/f")), original_file) << "the original is not changed";
  }
  // Mode 3 spelled out: every time of the counterpart is the original's last write.
  const FileTimes got = TimesOf(temp / "m3-new/top");
  // "top" has index 2 in the entries above, hence TickTimes(2). The literal values check the mode
  // without going through TimesForMode, which the loop relies on.
  EXPECT_EQ(got.access, TickTimes(2).write);
  EXPECT_EQ(got.write, TickTimes(2).write);
  if (creation_settable_) {
    EXPECT_EQ(got.creation, TickTimes(2).write);
  }
}

TEST_F(Win32FileSystemTest, ReadOnlyAndHeldOpenCounterpartsGetTheirTimes) {
  NoteCreation();
  MakeBoth("", {}, {"read-only", "held-open"});
  SetTimesOf(temp / "orig/read-only", TickTimes(1));
  SetTimesOf(temp / "orig/held-open", TickTimes(2));
  ASSERT_NE(
      SetFileAttributesW(platform::Widen(temp / "new/read-only").c_str(), FILE_ATTRIBUTE_READONLY),
      0);
  // Another program has the file open for writing and shares nothing.
  const HANDLE holder =
      CreateFileW(platform::Widen(temp / "new/held-open").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << platform::ErrorText(GetLastError());

  const auto lines = Run();
  CloseHandle(holder);

  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/read-only"));
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/held-open"));
  ExpectTimes(temp / "new/read-only", TickTimes(1));
  ExpectTimes(temp / "new/held-open", TickTimes(2));
  EXPECT_NE(
      GetFileAttributesW(platform::Widen(temp / "new/read-only").c_str()) & FILE_ATTRIBUTE_READONLY,
      0u)
      << "the attribute stays";
}

// FILETIME holds no time before 1601 (SetFileTime took the 0 such a time
// gave for "leave it" and the entry was reported modified) nor past 30828 (a
// far time wrapped): such a time sets nothing and says why.
TEST_F(Win32FileSystemTest, TimesOutsideWhatTheVolumeHoldsAreRefused) {
  MakeFolder(temp / "new");
  MakeFile(temp / "new/f");
  SetTimesOf(temp / "new/f", TickTimes(5));
  const FileTimes before = TimesOf(temp / "new/f");
  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> root;
  ASSERT_TRUE(fs->OpenRoot(temp / "new", Tree::kCopy, root).ok());
  const struct {
    FileTime time;
    const char* reason;
  } cases[] = {
      {{-14'831'769'600, 0}, "this file system cannot hold 1500-01-01 00:00:00.000000000 UTC"},
      {{-11'644'473'600, 99}, "this file system cannot hold 1601-01-01 00:00:00.000000099 UTC"},
      {{1'099'511'627'776, 0}, "this file system cannot hold 36812-02-20 00:36:16.000000000 UTC"},
  };
  for (const auto& test : cases) {
    const Result set = fs->SetTimes(*root, "f", {std::nullopt, before.access, test.time}, nullptr);
    EXPECT_EQ(set.reason, test.reason);
    EXPECT_EQ(TimesOf(temp / "new/f"), before) << "nothing is set";
  }
  const FileTime first{-11'644'473'600, 100};  // one tick after 1601 began
  ASSERT_TRUE(fs->SetTimes(*root, "f", {std::nullopt, before.access, first}, nullptr).ok());
  // Wine keeps it on a Linux file system, whose own range it cannot tell.
  if (!UnderWine()) {
    EXPECT_EQ(TimesOf(temp / "new/f").write, first);
  }
}

TEST_F(Win32FileSystemTest, EntriesPastMaxPathAreFoundAndSet) {
  const std::string level(40, 'L');
  std::string deep;
  for (int i = 0; i < 7; ++i) deep += (deep.empty() ? "" : "/") + level;
  for (const char* root : {"orig", "new"}) {
    std::string folder = std::string(root);
    MakeFolder(temp / folder);
    for (int i = 0; i < 7; ++i) MakeFolder(temp / (folder += "/" + level));
    MakeFile(temp / (folder + "/bottom.txt"));
  }
  MakeFile(temp / ("orig/" + deep + "/only-in-original.txt"));
  SetTimesOf(temp / ("orig/" + deep + "/bottom.txt"), TickTimes(3));
  const std::string bottom = temp / ("new/" + deep + "/bottom.txt");
  ASSERT_GT(bottom.size(), static_cast<size_t>(MAX_PATH));

  if (GetFileAttributesW(platform::Widen(bottom).c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::printf(
        "[ NOTE ] this system does not hold plain paths to MAX_PATH%s, so this run shows "
        "only that long paths work; LongPathForms checks the form used\n",
        UnderWine() ? " (Wine)" : "");
  }

  const auto lines = Run();

  EXPECT_THAT(lines, Contains("Modified: " + bottom));
  EXPECT_THAT(lines, Contains("Not copied: " + temp / ("orig/" + deep + "/only-in-original.txt")));
  const FileTimes got = TimesOf(bottom);
  EXPECT_EQ(got.write, TickTimes(3).write);
  EXPECT_EQ(got.access, TickTimes(3).access);
}

TEST_F(Win32FileSystemTest, NamesOutsideTheAnsiCodePageAreFoundAndSet) {
  NoteCreation();
  // Cyrillic, CJK, an emoji (a surrogate pair in UTF-16), and a mix.
  const char* const kNames[] = {"Привет.txt", "漢字テスト", "😀", "Ünï 한국어 ✓.dat"};
  for (const char* root : {"orig", "new"}) {
    MakeFolder(temp / root);
    // The same four names are made at the top and again below a folder with a Cyrillic name, so
    // both the folder part and the last part of a path have to survive the conversion between
    // UTF-8 and UTF-16.
    MakeFolder(temp / (std::string(root) + "/Папка"));
    for (const char* name : kNames) {
      MakeFile(temp / (std::string(root) + "/" + name));
      MakeFile(temp / (std::string(root) + "/Папка/" + name));
    }
  }
  // Seeds 10 to 13 go to the four names in order. The count restarts at 10 after the run, and the
  // loop there has to walk kNames in the same order to pair each name with its time.
  int seed = 10;
  for (const char* name : kNames) {
    SetTimesOf(temp / (std::string("orig/Папка/") + name), TickTimes(seed++));
  }

  const auto lines = Run();

  EXPECT_THAT(lines, Contains("*** Original directory: " + temp / "orig/Папка/"));
  seed = 10;
  for (const char* name : kNames) {
    const std::string counterpart = temp / (std::string("new/Папка/") + name);
    EXPECT_THAT(lines, Contains("Modified: " + counterpart));
    ExpectTimes(counterpart, TickTimes(seed++));
  }
  // A name damaged on the way would not be found in the copy and would be reported as not copied,
  // so the absence of such lines covers the files at the top as well.
  EXPECT_THAT(lines, Not(Contains(StartsWith("Not copied: "))));
}

TEST_F(Win32FileSystemTest, NamesEndingInADotOrASpaceAreKept) {
  // Plain paths lose a trailing dot or space; NTFS keeps such names and the
  // long form reaches them.
  const char* const kNames[] = {"dot.", "space "};
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  MakeFile(temp / "orig/dot.");
  WIN32_FIND_DATAW data;
  const HANDLE probe =
      FindFirstFileW((L"\\\\?\\" + platform::Widen(temp / "orig/dot*")).c_str(), &data);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  FindClose(probe);
  if (std::wstring(data.cFileName) != L"dot.") {
    GTEST_SKIP() << "this file system drops a trailing dot from a name"
                 << (UnderWine() ? " (Wine)" : "");
  }
  MakeFile(temp / "orig/space ");
  for (const char* name : kNames) MakeFile(temp / (std::string("new/") + name));
  SetTimesOf(temp / "orig/dot.", TickTimes(20));
  SetTimesOf(temp / "orig/space ", TickTimes(21));

  const auto lines = Run();

  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/dot."));
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/space "));
  EXPECT_EQ(TimesOf(temp / "new/dot.").write, TickTimes(20).write);
  EXPECT_EQ(TimesOf(temp / "new/space ").write, TickTimes(21).write);
}

TEST_F(Win32FileSystemTest, DeviceNamesAreOrdinaryNames) {
  // A plain path "nul" or "con.txt" names a device; below the roots each name
  // is only a name.
  const char* const kNames[] = {"nul", "con.txt", "aux"};
  // The empty lists give two bare roots. The files are made one by one below because each original
  // also needs its own seed, 90 to 92.
  MakeBoth("", {}, {});
  int seed = 90;
  for (const char* name : kNames) {
    MakeFile(temp / (std::string("orig/") + name));
    MakeFile(temp / (std::string("new/") + name));
    SetTimesOf(temp / (std::string("orig/") + name), TickTimes(seed++));
  }
  const auto lines = Run();
  seed = 90;
  for (const char* name : kNames) {
    EXPECT_THAT(lines, Contains("Modified: " + temp / (std::string("new/") + name)));
    EXPECT_EQ(TimesOf(temp / (std::string("new/") + name)).write, TickTimes(seed++).write) << name;
  }
}

TEST_F(Win32FileSystemTest, MissingCounterpartIsLoggedInUtf8WithCrLf) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  MakeFolder(temp / "orig/Пусто");
  MakeFile(temp / "orig/Пусто/файл-😀.txt");
  MakeFolder(temp / "журнал");
  RunLog utf8_log(temp / "журнал/Vendrel.log");
  VectorSink sink;
  auto fs = MakeNativeFileSystem();
  RepairRun(*fs, utf8_log, sink, {.original = temp / "orig", .copy = temp / "new"}, WalkOptions{});

  const std::string folder = temp / "orig/Пусто";
  const std::string file = temp / "orig/Пусто/файл-😀.txt";
  EXPECT_THAT(sink.lines, Contains("Not copied: " + folder));
  EXPECT_THAT(sink.lines, Contains("Not copied: " + file));
  const std::string text = ReadFile(utf8_log.file_name());
  const auto records = SplitCrLf(text);
  ASSERT_EQ(records.size(), 4u) << text;
  EXPECT_EQ(records[0], "");
  EXPECT_THAT(records[1],
              EndsWith(" Copying timestamps from " + temp / "orig" + " to " + temp / "new"));
  EXPECT_THAT(records[2], EndsWith(" Not copied: \"" + folder + "\""));
  EXPECT_THAT(records[3], EndsWith(" Not copied: \"" + file + "\""));
  EXPECT_THAT(text, EndsWith("\r\n"));
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r') << "every line ends with CR LF";
  }
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos) << "no byte-order mark";
}

TEST_F(Win32FileSystemTest, RelativeRootsAndForwardSlashesAreResolved) {
  MakeBoth("", {"d"}, {"d/f"});
  SetTimesOf(temp / "orig/d/f", TickTimes(4));
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  VectorSink sink;
  auto fs = MakeNativeFileSystem();
  RepairRun(*fs, log, sink, {.original = "./orig", .copy = "new"}, WalkOptions{});
  std::filesystem::current_path(here);
  EXPECT_THAT(sink.lines, Contains("*** Original directory: ./orig\\"));
  EXPECT_THAT(sink.lines, Contains("Modified: new\\d\\f"));
  EXPECT_EQ(TimesOf(temp / "new/d/f").write, TickTimes(4).write);
}

TEST_F(Win32FileSystemTest, FileWhereTheOriginalHasAFolderGetsItsTimesAndNothingBelowIsFound) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  MakeFolder(temp / "orig/d");
  MakeFile(temp / "orig/d/x");
  // "d" is a file here but a folder in the original. The times go by name, so the file gets the
  // folder's times, while "d/x" has nowhere to be looked up and is reported as not copied.
  MakeFile(temp / "new/d");
  SetTimesOf(temp / "orig/d", TickTimes(11));
  const auto lines = Run();
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/d"));
  EXPECT_THAT(lines, Contains("Not copied: " + temp / "orig/d/x"));
  EXPECT_EQ(TimesOf(temp / "new/d").write, TickTimes(11).write);
}

TEST_F(Win32FileSystemTest, IncludeRootSetsTheCopyRootItself) {
  MakeBoth("", {}, {"f"});
  SetTimesOf(temp / "orig", TickTimes(8));
  VectorSink sink;
  WalkOptions options;
  options.include_root = true;
  auto fs = MakeNativeFileSystem();
  RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
  EXPECT_THAT(sink.lines, Contains(StartsWith("Modified: " + temp / "new")));
  EXPECT_EQ(TimesOf(temp / "new").write, TickTimes(8).write);
}

TEST_F(Win32FileSystemTest, CheckAfterARepairFindsEverythingTheSameOnAnyNumberOfThreads) {
  // Wide enough that several workers have folders to take.
  for (const char* root : {"orig", "new"}) {
    MakeFolder(temp / root);
    for (int folder = 0; folder < 6; ++folder) {
      const std::string f = std::string(root) + "/folder " + std::to_string(folder);
      MakeFolder(temp / f);
      for (int file = 0; file < 5; ++file) MakeFile(temp / (f + "/файл " + std::to_string(file)));
    }
  }
  SetTimesOf(temp / "orig/folder 3/файл 2", TickTimes(9));
  auto fs = MakeNativeFileSystem();
  std::vector<std::vector<std::string>> reports;
  for (const WalkAction action : {WalkAction::kSet, WalkAction::kCheck}) {
    for (const int jobs : {1, 4}) {
      VectorSink sink;
      WalkOptions options;
      options.action = action;
      options.jobs = jobs;
      RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
      if (action == WalkAction::kCheck) {
        // Where no creation time can be set (Wine) it is not compared either.
        EXPECT_THAT(sink.lines, Not(Contains(StartsWith("Differs: ")))) << jobs << " jobs";
        EXPECT_THAT(sink.lines, Contains("Same: " + temp / "new/folder 3/файл 2"));
      }
      reports.push_back(sink.lines);
    }
  }
  EXPECT_EQ(reports[0], reports[1]) << "setting: the same report on 1 and 4 threads";
  EXPECT_EQ(reports[2], reports[3]) << "checking: the same report on 1 and 4 threads";
  std::unique_ptr<Folder> copy_root;
  ASSERT_TRUE(fs->OpenRoot(temp / "new", Tree::kCopy, copy_root).ok());
  EntryInfo held;
  ASSERT_TRUE(fs->StatEntry(*copy_root, "folder 3", held).ok());
  EXPECT_EQ(held.held.creation.held(), creation_settable_);
  EXPECT_EQ(held.held.write, TimePrecision{100});
}

// Symbolic links need a privilege on Windows (or developer mode) and support
// in Wine; the tests that need them skip with the reason when neither is there.
bool MakeLink(const std::string& link, const std::string& target, bool folder, std::string& why) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (CreateSymbolicLinkW(platform::Widen(link).c_str(), platform::Widen(target).c_str(), flags) ==
      0) {
    why = "cannot make a symbolic link here: " + platform::ErrorText(GetLastError());
    return false;
  }
  // Wine's CreateSymbolicLinkW reports success and makes nothing.
  const DWORD attributes = GetFileAttributesW(platform::Widen(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    why = std::string("CreateSymbolicLinkW made no link") + (UnderWine() ? " (Wine)" : "");
    return false;
  }
  return true;
}

// A link to a folder as this system lets an unprivileged program make one:
// a junction on Windows, a Unix symbolic link under Wine (which can make no
// junction).
bool MakeFolderLink(const std::string& link, const std::string& target, std::string& why) {
  // The junction's reason is kept apart from `why`, so a failed junction followed by a successful
  // Unix link does not leave a misleading reason with the caller.
  std::string junction_why;
  if (MakeJunction(link, target, junction_why)) return true;
  if (UnderWine() && MakeUnixLink(link, target, why)) return true;
  // Joins both reasons when both attempts failed, as in "first; second". Outside Wine the second
  // attempt is not made, so `why` should come in empty, as it does from the tests here.
  why = junction_why + (why.empty() ? "" : "; " + why);
  return false;
}

TEST_F(Win32FileSystemTest, LinksGetTheirOwnTimesAndTheCopyIsNeverLeft) {
  MakeBoth("", {}, {"file.txt"});
  MakeFolder(temp / "outside");
  MakeFile(temp / "outside/victim");
  MakeFolder(temp / "orig/sub");
  MakeFile(temp / "orig/sub/victim");
  std::string why;
  // new/link leads to a file and new/sub to a folder, both outside the copy. The original gets a
  // plain file and a real folder under those names, so the walk looks for both of them as
  // counterparts.
  if (!MakeLink(temp / "new/link", temp / "outside/victim", false, why) ||
      !MakeLink(temp / "new/sub", temp / "outside", true, why)) {
    GTEST_SKIP() << why;
  }
  MakeFile(temp / "orig/link");
  SetTimesOf(temp / "orig/link", TickTimes(5));
  // The outside file has other times than orig/link, so a write that followed the link would show.
  SetTimesOf(temp / "outside/victim", TickTimes(6));
  const FileTimes outside_before = TimesOf(temp / "outside/victim");

  const auto lines = Run();

  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/link"));
  EXPECT_EQ(TimesOf(temp / "new/link").write, TickTimes(5).write) << "the link's own times";
  EXPECT_EQ(TimesOf(temp / "outside/victim"), outside_before) << "nothing outside changes";
  // outside/victim has the same name as orig/sub/victim, so entering new/sub through the link
  // would have found a counterpart. The line that says it was not copied proves that the walk
  // stayed out.
  EXPECT_THAT(lines, Contains("Not copied: " + temp / "orig/sub/victim"));
}

// A file's content is read whole, in pieces, through a handle opened
// relative to its folder's; a folder and a missing entry are not read, nor
// a symbolic link, where this system can make one.
TEST_F(Win32FileSystemTest, ContentIsReadWholeAndNoLinkIsFollowed) {
  MakeFolder(temp / "orig");
  std::string big;
  for (int i = 0; i < (2 << 20) + 17; ++i) big += static_cast<char>(i * 13 + i / 4093);
  MakeFile(temp / "orig/big \xd0\xb6", big);
  MakeFile(temp / "orig/empty", "");
  MakeFolder(temp / "orig/folder");
  std::string why;
  const bool linked = MakeLink(temp / "orig/link", temp / "orig/big \xd0\xb6", false, why);

  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(fs->OpenRoot(temp / "orig", Tree::kOriginal, folder).ok());
  const ReadBack whole = ReadContentOf(*fs, *folder, "big \xd0\xb6");
  ASSERT_TRUE(whole.result.ok()) << whole.result.reason;
  EXPECT_TRUE(whole.content == big) << whole.content.size() << " bytes of " << big.size();
  EXPECT_GT(whole.pieces, 1u);
  const ReadBack empty = ReadContentOf(*fs, *folder, "empty");
  ASSERT_TRUE(empty.result.ok());
  EXPECT_EQ(empty.pieces, 0u);
  EXPECT_EQ(ReadContentOf(*fs, *folder, "folder").result.reason, kNotRegularFile);
  EXPECT_EQ(ReadContentOf(*fs, *folder, "gone").result.code, Result::kMissing);
  if (!linked) {
    std::printf("[ NOTE ] no link read: %s\n", why.c_str());
    return;
  }
  const ReadBack link = ReadContentOf(*fs, *folder, "link");
  EXPECT_EQ(link.result.reason, kNotRegularFile);
  EXPECT_EQ(link.pieces, 0u);
}

TEST_F(Win32FileSystemTest, LinkCycleInTheOriginalEnds) {
  MakeBoth("", {"a"}, {});
  std::string why;
  if (!MakeFolderLink(temp / "orig/a/up", temp / "orig", why)) GTEST_SKIP() << why;
  // In the copy "up" is a real folder, so the original's link has a counterpart that can be given
  // times, and only the walk of the original can run into the cycle.
  MakeFolder(temp / "new/a/up");
  const auto lines = Run();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "*** Finished");
  EXPECT_THAT(lines, Contains("Modified: " + temp / "new/a/up"));
  // The link leads back to the root, which this branch is visiting already.
  EXPECT_THAT(lines, Not(Contains("*** Original directory: " + temp / "orig/a/up/")));
}

// Every entry below `root` with its own times, for telling that nothing
// there was set. A folder's access time is left out: listing it, as taking
// the snapshot does, may move it.
std::map<std::string, FileTimes> Snapshot(const std::string& root) {
  std::map<std::string, FileTimes> times;
  for (const auto& item : std::filesystem::recursive_directory_iterator(
           std::filesystem::u8path(root),
           std::filesystem::directory_options::skip_permission_denied)) {
    const std::string path = Utf8(item.path());
    // Stores the times and keeps a reference to the stored value, so the next line clears the
    // access time inside the map. With paths as keys, comparing two snapshots also reveals an
    // entry that was added, removed or renamed. The root itself is not among them.
    FileTimes& own = times[path] = TimesOf(path);
    if (item.is_directory()) own.access = {};
  }
  return times;
}

// Runs `swap` once, on the walk's own thread, when the line that starts with
// `trigger` is added: the walk is then in the middle of a visit.
class SwappingSink final : public LineSink {
 public:
  SwappingSink(std::string trigger, std::function<void()> swap)
      : trigger_(std::move(trigger)), swap_(std::move(swap)) {}
  void AddLine(LineKind kind, std::string_view line) override {
    // The line is recorded before the swap runs, so `lines` holds the complete report in order,
    // the triggering line included.
    lines.AddLine(kind, line);
    if (swap_ && line.substr(0, trigger_.size()) == trigger_) {
      // The exchange empties swap_ before the call, so a later line with the same prefix, or one
      // added while the swap is under way, can't run it again.
      std::exchange(swap_, nullptr)();
      swapped = true;
    }
  }
  VectorSink lines;
  bool swapped = false;

 private:
  std::string trigger_;
  std::function<void()> swap_;
};

TEST_F(Win32FileSystemTest, CopyFolderSwappedForALinkMidVisitSendsNoWriteOutside) {
  // Folders first in the listing or last: some files are set before the swap
  // and some after, whatever order the file system lists them in.
  const char* const kFolders[] = {"sub", "sub/d0", "sub/d1", "sub/d2"};
  const char* const kFiles[] = {"sub/f0",   "sub/f1",   "sub/f2",  "sub/f3",
                                "sub/d0/g", "sub/d1/g", "sub/d2/g"};
  for (const char* root : {"orig", "new", "sentinel"}) {
    MakeFolder(temp / root);
    for (const char* folder : kFolders) MakeFolder(temp / (std::string(root) + "/" + folder));
    for (const char* file : kFiles) MakeFile(temp / (std::string(root) + "/" + file));
  }
  int seed = 30;
  for (const char* file : kFiles) {
    SetTimesOf(temp / (std::string("orig/") + file), TickTimes(seed));
    SetTimesOf(temp / (std::string("sentinel/") + file), TickTimes(seed + 20));
    ++seed;
  }
  const auto sentinel_before = Snapshot(temp / "sentinel");
  std::string why;
  bool linked = false;
  // While the walk is inside new/sub (its first subfolder's visit begins),
  // new/sub is renamed away and a link to the sentinel takes its name.
  SwappingSink sink("*** Original directory: " + temp / "orig/sub/d", [&] {
    ASSERT_NE(MoveFileW(platform::Widen(temp / "new/sub").c_str(),
                        platform::Widen(temp / "new/moved").c_str()),
              0)
        << platform::ErrorText(GetLastError());
    linked = MakeFolderLink(temp / "new/sub", temp / "sentinel/sub", why);
  });
  WalkOptions options;
  options.mode = TransferMode::kModification;
  auto fs = MakeNativeFileSystem();
  RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
  ASSERT_TRUE(sink.swapped);
  if (!linked) GTEST_SKIP() << why;

  EXPECT_EQ(Snapshot(temp / "sentinel"), sentinel_before) << "nothing outside the new tree changes";
  // Every entry below the folder held open got its times, before the swap or
  // after it, where the folder now is.
  seed = 30;
  for (const char* file : kFiles) {
    const std::string moved = temp / ("new/moved/" + std::string(file).substr(4));
    EXPECT_EQ(TimesOf(moved).write, TickTimes(seed++).write) << moved;
  }
  EXPECT_EQ(sink.lines.lines.back(), "*** Finished");
}

TEST_F(Win32FileSystemTest, CopyFolderLinkIsNeverEntered) {
  MakeBoth("", {"linked"}, {"linked/f"});
  MakeFolder(temp / "sentinel");
  MakeFile(temp / "sentinel/f");
  SetTimesOf(temp / "sentinel/f", TickTimes(40));
  SetTimesOf(temp / "sentinel", TickTimes(41));
  SetTimesOf(temp / "orig/linked", TickTimes(42));
  // MakeBoth made a real folder of this name in the copy. It has to go before a link can take its
  // place.
  RemoveTree(temp / "new/linked");
  std::string why;
  if (!MakeFolderLink(temp / "new/linked", temp / "sentinel", why)) GTEST_SKIP() << why;
  const auto sentinel_before = Snapshot(temp / "sentinel");
  // Snapshot covers what is below its root and not the root itself, so the times of the link's
  // target are read separately.
  const FileTimes sentinel_own = TimesOf(temp / "sentinel");

  const auto lines = Run(TransferMode::kCreation);

  EXPECT_THAT(lines, Contains("Not copied: " + temp / "orig/linked/f")) << "not entered";
  EXPECT_EQ(Snapshot(temp / "sentinel"), sentinel_before);
  EXPECT_EQ(TimesOf(temp / "sentinel").write, sentinel_own.write) << "the target keeps its times";
  if (UnderWine()) {
    // Wine opens a Unix link's target whatever it is asked: the link is left.
    EXPECT_THAT(lines, Contains("Not modified: " + temp / "new/linked" +
                                " (a Unix symbolic link, whose own times Wine cannot set)"));
  } else {
    EXPECT_THAT(lines, Contains("Modified: " + temp / "new/linked"));
    // The run used kCreation, which copies the original's creation time into the write time as
    // well. That is why a write time is compared with the creation part of TickTimes(42).
    EXPECT_EQ(TimesOf(temp / "new/linked").write, TickTimes(42).creation) << "its own times";
  }
}

TEST_F(Win32FileSystemTest, LinksAreReportedAsLinksOnEitherSide) {
  MakeBoth("", {"target"}, {"target/f"});
  std::string why;
  if (!MakeFolderLink(temp / "orig/link", temp / "orig/target", why) ||
      !MakeFolderLink(temp / "new/link", temp / "new/target", why)) {
    GTEST_SKIP() << why;
  }
  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> original, copy;
  Result result = fs->OpenRoot(temp / "orig", Tree::kOriginal, original);
  // The second root is opened only if the first one was, so `result` still holds the reason of the
  // failure when the assertion prints it.
  if (result.ok()) result = fs->OpenRoot(temp / "new", Tree::kCopy, copy);
  ASSERT_TRUE(original && copy) << result.reason;
  FolderEntry entry;
  std::map<std::string, FolderEntry> listed;
  while (fs->ReadEntry(*original, entry)) listed[entry.name] = entry;
  // The count is checked first because operator[] would add an empty entry for an absent name, and
  // the checks below would then judge that one.
  ASSERT_EQ(listed.count("link"), 1u);
  EXPECT_TRUE(listed["link"].is_link);
  EXPECT_TRUE(listed["link"].is_folder) << "it leads to a folder";
  EXPECT_FALSE(listed["target"].is_link);

  // The original's link is followed; the new tree's is not entered.
  std::unique_ptr<Folder> through, target, not_entered;
  result = fs->OpenSubfolder(*original, "link", Tree::kOriginal, through);
  ASSERT_TRUE(through) << result.reason;
  fs->OpenSubfolder(*original, "target", Tree::kOriginal, target);
  ASSERT_TRUE(target);
  EXPECT_EQ(through->id(), target->id()) << "one folder, so a loop through it is seen";
  result = fs->OpenSubfolder(*copy, "link", Tree::kCopy, not_entered);
  EXPECT_EQ(not_entered, nullptr);
  // The folder behind the copy's link is answered as missing, although the status read below still
  // finds the entry "link" itself. What lies below it in the original therefore has no
  // counterpart, while the link can still be given its own times.
  EXPECT_EQ(result.code, Result::kMissing);
  EntryInfo info;
  ASSERT_EQ(fs->StatEntry(*copy, "link", info).code, Result::kOk);
  EXPECT_TRUE(info.is_link);
  ASSERT_EQ(fs->StatEntry(*copy, "target", info).code, Result::kOk);
  EXPECT_FALSE(info.is_link);
}

TEST_F(Win32FileSystemTest, HardLinkedCopyLeavesTheOriginalAsItIs) {
  // The copy shares its files with the original; "pair" has two names in the
  // copy only, so it is a file of its own there.
  MakeBoth("", {"d"}, {});
  MakeFile(temp / "orig/f");
  MakeFile(temp / "orig/d/g");
  MakeFile(temp / "orig/pair");
  MakeFile(temp / "new/pair");
  std::string why;
  if (!MakeHardLink(temp / "new/f", temp / "orig/f", why) ||
      !MakeHardLink(temp / "new/d/g", temp / "orig/d/g", why) ||
      !MakeHardLink(temp / "new/pair-2", temp / "new/pair", why)) {
    GTEST_SKIP() << why;
  }
  SetTimesOf(temp / "orig/f", TickTimes(60));
  SetTimesOf(temp / "orig/d/g", TickTimes(61));
  SetTimesOf(temp / "orig/pair", TickTimes(62));
  const FileTimes f_before = TimesOf(temp / "orig/f");
  const FileTimes g_before = TimesOf(temp / "orig/d/g");
  const FileTimes pair = TimesOf(temp / "orig/pair");  // its creation time as kept
  const struct {
    const char* name;
    TransferMode mode;
    WalkAction action;
  } kCases[] = {
      {"creation", TransferMode::kCreation, WalkAction::kSet},
      {"access", TransferMode::kAccess, WalkAction::kSet},
      {"modification", TransferMode::kModification, WalkAction::kSet},
      {"default", TransferMode::kDefault, WalkAction::kSet},
      {"--check", TransferMode::kModification, WalkAction::kCheck},
      {"--dry-run", TransferMode::kModification, WalkAction::kDryRun},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VectorSink sink;
    WalkOptions options;
    options.mode = c.mode;
    options.action = c.action;
    auto fs = MakeNativeFileSystem();
    RepairRun(*fs, log, sink, {.original = temp / "orig", .copy = temp / "new"}, options);
    for (const char* shared : {"new/f", "new/d/g"}) {
      EXPECT_THAT(sink.lines,
                  Contains("Not modified: " + temp / shared + " (the same file as the original)"));
    }
    EXPECT_EQ(TimesOf(temp / "orig/f"), f_before);
    EXPECT_EQ(TimesOf(temp / "orig/d/g"), g_before);
    if (c.action == WalkAction::kSet) {
      EXPECT_THAT(sink.lines, Contains("Modified: " + temp / "new/pair"));
      EXPECT_EQ(TimesOf(temp / "new/pair").write, TimesForMode(c.mode, pair)->write)
          << "a file with two names of its own is set";
    }
  }
}

TEST_F(Win32FileSystemTest, SameFileIsToldWhereTheListingGaveNoIdentity) {
  MakeBoth("", {}, {});
  MakeFile(temp / "orig/f");
  MakeFile(temp / "orig/other");
  MakeFile(temp / "new/other");
  // other-2 is a separate file, while other-3 becomes a second name of new/other. That gives the
  // file to be set a link count of two without any tie to the original.
  MakeFile(temp / "new/other-2");
  std::string why;
  if (!MakeHardLink(temp / "new/f", temp / "orig/f", why) ||
      !MakeHardLink(temp / "new/other-3", temp / "new/other", why)) {
    GTEST_SKIP() << why;
  }
  SetTimesOf(temp / "orig/f", TickTimes(70));
  const FileTimes before = TimesOf(temp / "orig/f");
  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> original, copy;
  Result result = fs->OpenRoot(temp / "orig", Tree::kOriginal, original);
  if (result.ok()) result = fs->OpenRoot(temp / "new", Tree::kCopy, copy);
  ASSERT_TRUE(original && copy) << result.reason;
  std::map<std::string, FolderEntry> listed;
  for (FolderEntry entry; fs->ReadEntry(*original, entry);) listed[entry.name] = entry;

  // The listing's identity is the file's, as a status read of either name gives it.
  EntryInfo info;
  ASSERT_EQ(fs->StatEntry(*copy, "f", info).code, Result::kOk);
  EXPECT_EQ(info.identity, listed["f"].identity);
  // An empty FileId stands for no identity. Two empty ones would compare equal, so the match above
  // means something only if this one is filled in.
  EXPECT_NE(listed["f"].identity, FileId{});
  ASSERT_EQ(fs->StatEntry(*copy, "other", info).code, Result::kOk);
  EXPECT_NE(info.identity, listed["other"].identity);

  // The order matters: the second pass clears the identities in `listed` for good, so the pass
  // that uses them has to come first.
  for (const bool listing_identity : {true, false}) {
    SCOPED_TRACE(listing_identity ? "identity from the listing" : "identity read from the entry");
    for (auto& [name, entry] : listed) {
      if (!listing_identity) entry.identity = {};
    }
    const FileTimes times = TickTimes(71);
    const OriginalEntry f{*original, listed["f"]};
    // The original's folder is passed along with the entry, so that SetTimes can look the identity
    // up itself when the entry has none. It must then refuse with the same code and reason as in
    // the first pass.
    const Result same = fs->SetTimes(*copy, "f", times, &f);
    EXPECT_EQ(same.code, Result::kFailed);
    EXPECT_EQ(same.reason, kSameFileReason);
    EXPECT_EQ(TimesOf(temp / "orig/f"), before);
    const OriginalEntry other{*original, listed["other"]};
    // An entry without identity must not be refused for that alone: once the two files are found
    // to differ, the times are set.
    EXPECT_EQ(fs->SetTimes(*copy, "other", times, &other).code, Result::kOk);
    EXPECT_EQ(TimesOf(temp / "new/other").write, times.write);
  }
}

TEST_F(Win32FileSystemTest, ParentsLeadUpToTheVolumeRoot) {
  MakeFolder(temp / "orig");
  MakeFolder(temp / "orig/a");
  MakeFolder(temp / "orig/a/b");
  auto fs = MakeNativeFileSystem();
  // Opens a path afresh to get an identity to compare with. If that fails it returns an empty
  // FileId, which no opened folder is expected to have, so the comparison fails instead of passing
  // by chance.
  const auto id_of_root = [&](const std::string& path) {
    std::unique_ptr<Folder> root;
    fs->OpenRoot(path, Tree::kCopy, root);
    return root ? root->id() : FileId{};
  };
  std::unique_ptr<Folder> folder;
  Result result = fs->OpenRoot(temp / "orig/a/b", Tree::kCopy, folder);
  ASSERT_TRUE(folder) << result.reason;
  for (const char* above : {"orig/a", "orig"}) {
    std::unique_ptr<Folder> parent;
    result = fs->OpenParent(*folder, parent);
    ASSERT_TRUE(parent) << result.reason;
    // The child is released only here, after its parent has been opened from it. Starting at
    // orig/a/b, the two rounds end at orig.
    folder = std::move(parent);
    EXPECT_EQ(folder->id(), id_of_root(temp / above)) << above;
  }
  // Up to the top, which is its own parent.
  for (int level = 0;; ++level) {
    // Bounds the climb, so an OpenParent that never arrives at a folder that is its own parent
    // fails the test instead of hanging it.
    ASSERT_LT(level, 64) << "no top";
    std::unique_ptr<Folder> parent;
    result = fs->OpenParent(*folder, parent);
    ASSERT_TRUE(parent) << result.reason;
    if (parent->id() == folder->id()) break;
    folder = std::move(parent);
  }
  const std::string drive = Utf8(temp.path().root_path());
  EXPECT_EQ(folder->id(), id_of_root(drive)) << drive;
}

TEST_F(Win32FileSystemTest, NamesThatAreNotOneNameReachNothing) {
  // A name comes from a listing; one that held a separator (made on another
  // system) must not reach an entry below another folder, or above.
  MakeBoth("", {"a"}, {"a/b"});
  SetTimesOf(temp / "new/a/b", TickTimes(80));
  SetTimesOf(temp / "new", TickTimes(81));
  // These two are what the names could reach: "a\b" from the root leads to new/a/b, and ".." from
  // new/a leads to new. Their seeds, 80 and 81, differ from the 82 that is tried below.
  const FileTimes below = TimesOf(temp / "new/a/b"), root = TimesOf(temp / "new");
  auto fs = MakeNativeFileSystem();
  std::unique_ptr<Folder> copy, a;
  Result result = fs->OpenRoot(temp / "new", Tree::kCopy, copy);
  if (result.ok()) result = fs->OpenSubfolder(*copy, "a", Tree::kCopy, a);
  ASSERT_TRUE(copy && a) << result.reason;
  for (const char* name : {"a\\b", "a/b", "..", "."}) {
    SCOPED_TRACE(name);
    // The null pointer means that there is no original to compare with, so the refusal has to come
    // from the name alone.
    EXPECT_EQ(fs->SetTimes(*copy, name, TickTimes(82), nullptr).code, Result::kMissing);
    EXPECT_EQ(fs->SetTimes(*a, name, TickTimes(82), nullptr).code, Result::kMissing);
    std::unique_ptr<Folder> reached;
    fs->OpenSubfolder(*copy, name, Tree::kCopy, reached);
    EXPECT_EQ(reached, nullptr);
  }
  EXPECT_EQ(TimesOf(temp / "new/a/b"), below);
  EXPECT_EQ(TimesOf(temp / "new"), root);
}

TEST(Win32SupportTest, Utf16AndUtf8RoundTripEveryName) {
  const struct {
    std::wstring wide;
    std::string utf8;
  } kCases[] = {
      {L"plain", "plain"},
      {L"\u041f\u0440\u0438\u0432\u0435\u0442", "Привет"},
      {L"\u6f22\u5b57", "漢字"},
      {L"\U0001F600", "😀"},
      // An unpaired surrogate, which NTFS allows in a name, is carried in its
      // 3-byte form so that the entry can still be named.
      {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "\xED\xA0\x80x"},
      {L"x" + std::wstring(1, static_cast<wchar_t>(0xDFFF)), "x\xED\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::Narrow(c.wide), c.utf8);
    EXPECT_EQ(platform::Widen(c.utf8), c.wide);
  }
  EXPECT_EQ(platform::Widen(std::string("a\xFF") + "b"), L"a\uFFFDb") << "invalid UTF-8";
  EXPECT_EQ(platform::Widen("\xE2\x82"), L"\uFFFD\uFFFD") << "truncated sequence";
}

TEST(Win32SupportTest, LongPathForms) {
  DWORD error = 0;
  const std::wstring cwd = std::filesystem::current_path().wstring();
  const struct {
    std::string in;
    std::wstring out;
  } kCases[] = {
      {"C:\\dir\\file", LR"(\\?\C:\dir\file)"},
      {"C:/dir/sub/../file", LR"(\\?\C:\dir\file)"},
      {R"(\\server\share\dir)", LR"(\\?\UNC\server\share\dir)"},
      {R"(\\?\C:\kept\as is.)", LR"(\\?\C:\kept\as is.)"},
      {"relative", LR"(\\?\)" + cwd + L"\\relative"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::LongPath(c.in, error), c.out) << c.in;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_EQ(platform::LongPath("", error), L"");
  EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Win32SupportTest, FailureTextsComeFromTheSystemWithoutLineBreaks) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL}) {
    const std::string text = platform::ErrorText(code);
    EXPECT_THAT(text, Not(StartsWith("Windows error"))) << code;
    EXPECT_THAT(text, Not(HasSubstr("\n")));
    EXPECT_THAT(text, Not(EndsWith(" ")));
  }
  EXPECT_EQ(platform::ErrorText(0x2000FFFF), "Windows error 536936447");
}

TEST(Win32TextFileTest, AppendsThroughOneOpenFileAndReportsTheSystemText) {
  TempFolder temp;
  const std::string name = temp / "журнал.log";
  std::unique_ptr<AppendOnlyFile> file;
  Result result = OpenAppendOnly(name, nullptr, file);
  ASSERT_TRUE(file) << result.reason;
  EXPECT_EQ(file->Append("one\r\n").code, Result::kOk);
  EXPECT_EQ(ReadFile(name), "one\r\n") << "readable while it is open";
  EXPECT_EQ(file->Append("два\r\n").code, Result::kOk);
  EXPECT_EQ(file->Close().code, Result::kOk);
  EXPECT_EQ(ReadFile(name), "one\r\nдва\r\n");
  std::unique_ptr<AppendOnlyFile> absent;
  result = OpenAppendOnly(temp / "absent/x.log", nullptr, absent);
  EXPECT_FALSE(absent);
  EXPECT_EQ(result.reason, platform::ErrorText(ERROR_PATH_NOT_FOUND));
}

// What the log is refused as before anything is written or created: a file
// in the original tree, a folder, a device, a second name of a file.
TEST(Win32TextFileTest, RefusesALogInsideTheOriginalTreeAndWhatIsNoRegularFile) {
  TempFolder temp;
  std::filesystem::create_directories(temp.path() / "orig" / "sub");
  WriteFile(temp / "victim", "v");
  std::unique_ptr<Folder> original;
  const Result opened = MakeNativeFileSystem()->OpenRoot(temp / "orig", Tree::kOriginal, original);
  ASSERT_TRUE(original) << opened.reason;
  const FileId orig = original->id();
  const struct {
    std::string name;
    const FileId* outside_of;
    std::string reason;  // empty: accepted; "*": the system's text
  } cases[] = {
      {temp / "ok.log", &orig, ""},
      {temp / "orig/run.log", &orig, "lies inside the original tree"},
      {temp / "orig/sub/run.log", &orig, "lies inside the original tree"},
      {temp / "orig/sub/run.log", nullptr, ""},
      {temp / "orig", nullptr, "*"},
      {"NUL", nullptr, "is not a regular file"},
      {temp / "hard.log", nullptr, "has more than one name (a hard link)"},
  };
  ASSERT_NE(CreateHardLinkW(platform::Widen(temp / "hard.log").c_str(),
                            platform::Widen(temp / "victim").c_str(), nullptr),
            0);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::unique_ptr<AppendOnlyFile> file;
    const Result result = OpenAppendOnly(test.name, test.outside_of, file);
    EXPECT_EQ(file != nullptr, test.reason.empty()) << result.reason;
    EXPECT_EQ(result.ok(), file != nullptr);
    if (!test.reason.empty() && test.reason != "*") {
      EXPECT_EQ(result.reason, test.reason);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "orig" / "run.log"));
  EXPECT_EQ(ReadFile(temp / "victim"), "v");
}

// One step of the torn-record check, run by tests/torn_log_wine.cmake under a
// file-size limit of 4096 + VENDREL_LOG_ROOM bytes set from the Linux side
// (a Windows program cannot set one): a group that does not fit whole is
// taken back, so the log ends with a whole record at every byte.
TEST(Win32TextFileTest, GroupThatDoesNotFitWholeIsTakenBack) {
  const char* room_text = std::getenv("VENDREL_LOG_ROOM");
  if (room_text == nullptr) {
    GTEST_SKIP() << "run under a file-size limit by tests/torn_log_wine.cmake, one byte at a time";
  }
  // The number of bytes that may still be written after the 4096 already in the log.
  const size_t room = std::stoul(room_text);
  TempFolder temp;
  const std::string name = temp / "Vendrel.log";
  // 4094 letters and the line end make exactly 4096 bytes, the fixed part of the limit, so the
  // space left for the group is exactly `room`.
  const std::string earlier = std::string(4094, 'e') + "\r\n";
  WriteFile(name, earlier);
  const std::string group = "03.11.2026 07:05:09 Not copied: \"C:\\o\\x\"\r\n";
  std::unique_ptr<AppendOnlyFile> file;
  const Result opened = OpenAppendOnly(name, nullptr, file);
  ASSERT_TRUE(file) << opened.reason;
  const Result written = file->Append(group);
  file->Close();
  // The group is 42 bytes long: with a room of 41 it must vanish completely, with 42 it must be
  // there to its last byte.
  const bool fits = room >= group.size();
  EXPECT_EQ(written.code == Result::kOk, fits) << written.reason;
  EXPECT_THAT(written.reason, Not(HasSubstr("could not be taken back")));
  // Only two contents are allowed, the earlier 4096 bytes or those with the whole group behind
  // them. Any part of the group left at the end fails the comparison.
  EXPECT_EQ(ReadFile(name), fits ? earlier + group : earlier);
}

}  // namespace
}  // namespace vendrel::testing
