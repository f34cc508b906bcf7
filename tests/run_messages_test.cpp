// "Save the list as..." as both windows save the list (window/run_messages.h):
// the file whole or not at all, and no other file written or removed.
#include "window/run_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/test_support.h"

namespace vendrel::testing {
namespace {

using Contents = std::map<std::string, std::string>;

// What lies directly in `folder`: each name with the file's text, or "/" for
// a folder.
Contents ContentsOf(const TempFolder& folder) {
  Contents contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    contents[name] = entry.is_directory() ? "/" : ReadFile(folder / name);
  }
  return contents;
}

// A folder with the list saved before and a file of the user's own that a
// save's temporary could be taken for.
class SaveListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(temp_ / "list.txt", "the old list\n");
    WriteFile(temp_ / "list.txt.partial", "the user's own\n");
  }

  TempFolder temp_;
};

TEST_F(SaveListTest, ReplacesTheListWholeAndTouchesNoOtherFile) {
  const std::string path = temp_ / "list.txt";
  for (const std::string text : {"first\nsecond\n", "third\n"}) {
    RunFailure failure;
    ASSERT_TRUE(design::SaveList(path, text, failure)) << failure.reason;
    EXPECT_EQ(ContentsOf(temp_),
              (Contents{{"list.txt", text}, {"list.txt.partial", "the user's own\n"}}));
  }
}

TEST_F(SaveListTest, ASaveThatFailsLeavesNeitherATemporaryNorAChangedFile) {
  std::filesystem::create_directory(temp_ / "a folder");
  enum class Fault { kNone, kDiskFull, kInUse };
  const struct {
    const char* name;
    std::string path;
    Fault fault;
    const char* reason;  // the system's, on POSIX
  } cases[] = {
      {"its folder is missing", temp_ / "missing/list.txt", Fault::kNone,
       "No such file or directory"},
      {"a folder has its name", temp_ / "a folder", Fault::kNone, "Is a directory"},
#ifdef _WIN32
      // The rename fails: a file open without FILE_SHARE_DELETE cannot be
      // replaced.
      {"another program has the file open", temp_ / "list.txt", Fault::kInUse, nullptr},
#else
      {"the disk fills midway", temp_ / "list.txt", Fault::kDiskFull, "File too large"},
#endif
  };
  const Contents before = ContentsOf(temp_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFailure failure;
    bool saved = false;
    {
#ifdef _WIN32
      std::ifstream open;
      if (c.fault == Fault::kInUse) {
        open.open(c.path);
        ASSERT_TRUE(open.is_open());
      }
#else
      std::optional<FileSizeLimit> limit;
      if (c.fault == Fault::kDiskFull) limit.emplace(4);  // no file grows past 4 bytes
#endif
      saved = design::SaveList(c.path, "first\nsecond\n", failure);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(failure.what, "The list could not be saved: " + c.path);
#ifdef _WIN32
    EXPECT_FALSE(failure.reason.empty());
#else
    EXPECT_EQ(failure.reason, c.reason);
#endif
    EXPECT_EQ(ContentsOf(temp_), before);
  }
}

}  // namespace
}  // namespace vendrel::testing
