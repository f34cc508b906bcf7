// The names of a folder of the new tree looked up by a name of the original
// tree: in another Unicode form, or in other case; the folder listed once,
// on the first look-up.
#include "transfer/walk/equivalent_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vendrel {
namespace {

// Names of a folder, listed as the file layer lists them; counts its listings.
struct ListedFolder {
  std::vector<std::string> names;
  std::atomic<int> listings{0};

  EquivalentNames::Lister lister() {
    return [this](Listing& listing) {
      ++listings;
      listing.Clear();
      for (const std::string& name : names) listing.Add(name, false);
    };
  }
};

constexpr char kCafeNfc[] = "caf\xc3\xa9";   // café, é composed
constexpr char kCafeNfd[] = "cafe\xcc\x81";  // café, e and a combining acute

TEST(EquivalentNamesTest, FindsTheOneNameThatFits) {
  using Kind = EquivalentNames::Found::Kind;
  const struct Row {
    const char* what;
    std::vector<std::string> folder;
    std::string original;
    // Without and with ignoring case: the kind, the name found, how many fit.
    Kind kind;
    std::string found;
    size_t count;
    Kind kind_ignoring_case;
    std::string found_ignoring_case;
    size_t count_ignoring_case;
  } rows[] = {
      {"an NFD copy of an NFC original",
       {"other", kCafeNfd},
       kCafeNfc,  //
       Kind::kOne,
       kCafeNfd,
       1,
       Kind::kOne,
       kCafeNfd,
       1},
      {"an NFC copy of an NFD original",
       {kCafeNfc},
       kCafeNfd,  //
       Kind::kOne,
       kCafeNfc,
       1,
       Kind::kOne,
       kCafeNfc,
       1},
      {"a name of both forms at once",
       {"Ame\xcc\x81lie \xc3\xa9t\xc3\xa9"},  // Amélie été: its first é decomposed
       "Am\xc3\xa9lie e\xcc\x81te\xcc\x81",   // the other way round
       Kind::kOne,
       "Ame\xcc\x81lie \xc3\xa9t\xc3\xa9",
       1,
       Kind::kOne,
       "Ame\xcc\x81lie \xc3\xa9t\xc3\xa9",
       1},
      {"both forms there: the exact one wins",
       {kCafeNfc, kCafeNfd},
       kCafeNfd,  //
       Kind::kOne,
       kCafeNfd,
       1,
       Kind::kOne,
       kCafeNfd,
       1},
      {"both forms there, the other way",
       {kCafeNfd, kCafeNfc},
       kCafeNfc,  //
       Kind::kOne,
       kCafeNfc,
       1,
       Kind::kOne,
       kCafeNfc,
       1},
      {"two forms there, neither exact",
       {"\xc3\x85", "A\xcc\x8a"},  // Å composed, and A with a ring above
       "\xe2\x84\xab",             // the Ångström sign
       Kind::kAmbiguous,
       "",
       2,
       Kind::kAmbiguous,
       "",
       2},
      {"other case",
       {"README.md", "notes"},
       "readme.md",  //
       Kind::kNone,
       "",
       0,
       Kind::kOne,
       "README.md",
       1},
      {"other case and other form",
       {"CAFE\xcc\x81"},
       kCafeNfc,  //
       Kind::kNone,
       "",
       0,
       Kind::kOne,
       "CAFE\xcc\x81",
       1},
      {"other case, beyond ASCII",
       {"\xd0\x94\xd0\x9e\xd0\x9a.txt"},
       "\xd0\xb4\xd0\xbe\xd0\xba.txt",
       Kind::kNone,
       "",
       0,
       Kind::kOne,
       "\xd0\x94\xd0\x9e\xd0\x9a.txt",
       1},  // ДОК, док
      {"two names in other case",
       {"Photo.JPG", "photo.jpg", "PHOTO.JPG"},
       "Photo.jpg",  //
       Kind::kNone,
       "",
       0,
       Kind::kAmbiguous,
       "",
       3},
      {"names in other case beside the exact one",
       {"Photo.JPG", "photo.jpg"},
       "photo.jpg",  //
       Kind::kOne,
       "photo.jpg",
       1,
       Kind::kOne,
       "photo.jpg",
       1},
      {"in other case and in other form",
       {"CAF\xc3\x89", kCafeNfd},
       kCafeNfc,  //
       Kind::kOne,
       kCafeNfd,
       1,
       Kind::kAmbiguous,
       "",
       2},
      {"nothing like it",
       {"a", "b"},
       "c",  //
       Kind::kNone,
       "",
       0,
       Kind::kNone,
       "",
       0},
      {"an empty folder", {}, "a", Kind::kNone, "", 0, Kind::kNone, "", 0},
      {"bytes that are no UTF-8 fit only themselves",
       {"a\xff", "A\xff"},
       "a\xff",  //
       Kind::kOne,
       "a\xff",
       1,
       Kind::kOne,
       "a\xff",
       1},
      {"not even in other case",
       {"A\xff"},
       "a\xff",  //
       Kind::kNone,
       "",
       0,
       Kind::kNone,
       "",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ListedFolder folder{row.folder};
    EquivalentNames names(folder.lister());
    const EquivalentNames::Found found = names.Equivalent(row.original);
    EXPECT_EQ(found.kind, row.kind);
    EXPECT_EQ(found.name, row.found);
    EXPECT_EQ(found.count, row.count);
    const EquivalentNames::Found folded = names.IgnoringCase(row.original);
    EXPECT_EQ(folded.kind, row.kind_ignoring_case);
    EXPECT_EQ(folded.name, row.found_ignoring_case);
    EXPECT_EQ(folded.count, row.count_ignoring_case);
    EXPECT_EQ(folder.listings, 1) << "one listing for both";
  }
}

TEST(EquivalentNamesTest, ListsTheFolderOnTheFirstLookUpOnly) {
  ListedFolder folder{{kCafeNfd, "b"}};
  EquivalentNames names(folder.lister());
  EXPECT_FALSE(names.listed());
  EXPECT_EQ(folder.listings, 0) << "nothing is listed before it is asked";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(names.Equivalent(kCafeNfc).name, kCafeNfd);
    EXPECT_EQ(names.IgnoringCase("B").name, "b");
  }
  EXPECT_TRUE(names.listed());
  EXPECT_EQ(folder.listings, 1);
}

// The walk's threads may ask of one folder at once: each gets the answer
// one thread gets, and the folder is listed once.
TEST(EquivalentNamesTest, ThreadsAskingAtOnceShareOneListing) {
  ListedFolder folder;
  for (int i = 0; i < 2000; ++i) folder.names.push_back("Fil" + std::to_string(i) + "e\xcc\x81");
  EquivalentNames names(folder.lister());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 2000; i += 3) {
        const std::string nfc = "Fil" + std::to_string(i) + "\xc3\xa9";
        const std::string upper = "FIL" + std::to_string(i) + "\xc3\x89";
        if (names.Equivalent(nfc).name != folder.names[i]) ++wrong;
        if (names.IgnoringCase(upper).name != folder.names[i]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(folder.listings, 1);
}

}  // namespace
}  // namespace vendrel
