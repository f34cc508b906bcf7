// How names compare: the report order (NameLess), canonical equivalence and
// case folding, and what names the platform's file systems take as one.
#include "transfer/core/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vendrel {
namespace {

// a comes before b in the report order; b never before a.
struct OrderRow {
  const char* a;
  const char* b;
};

void ExpectOrder(const OrderRow& row, bool ignore_case) {
  EXPECT_TRUE(NameLess(row.a, row.b, ignore_case)) << row.a << " before " << row.b;
  EXPECT_FALSE(NameLess(row.b, row.a, ignore_case)) << row.b << " not before " << row.a;
}

TEST(NameOrderTest, ByCodePointWithRawBytesLast) {
  const OrderRow rows[] = {
      {"", "a"},
      {"a", "ab"},  // a name before every longer name it begins
      {"B", "a"},
      {"_", "a"},
      {"z", "\xc3\xa4"},                     // z, ä
      {"\xef\xbf\xbf", "\xf0\x90\x80\x80"},  // U+FFFF, U+10000
      {"\xf4\x8f\xbf\xbf", "\xff"},          // U+10FFFF, then a raw byte
      {"\xfe", "\xff"},
      {"a\xff", "b"},
      // A decomposed é (NFD) is an e and a mark: it sorts among the e's,
      // the composed one (NFC) after z.
      {"e\xcc\x81", "f"},
      {"f", "\xc3\xa9"},
      {"e", "e\xcc\x81"},
  };
  for (const OrderRow& row : rows) ExpectOrder(row, /*ignore_case=*/false);
  EXPECT_FALSE(NameLess("same", "same", false));
}

TEST(NameOrderTest, IgnoringCaseLettersInEitherCaseCountAsOne) {
  const OrderRow rows[] = {
      {"a", "B"},
      {"B", "b"},  // equal but for case: by code point
      {"_", "A"},  // folded to lower case: '_' comes before the letters
      {"readme", "README.md"},
      {"\xc3\x84pfel", "\xc3\xa4pfel"},  // Äpfel, äpfel
      {"\xc3\xa4"
       "a",
       "\xc3\x84"
       "B"},  // äa, ÄB
      {"\xc5\x82"
       "b",
       "\xc5\x81"
       "C"},                                     // łb, ŁC
      {"\xce\xb1\xce\xb2", "\xce\x91\xce\x93"},  // αβ, ΑΓ
      {"\xce\xa3\xce\xb1", "\xcf\x83\xce\xb2"},  // Σα, σβ
      {"\xd0\xb4\xd0\xb0", "\xd0\x94\xd0\x91"},  // да, ДБ
      {"\xd0\x81\xd0\xb6", "\xd1\x91\xd0\xb7"},  // Ёж, ёз
      {"\xd1\x8f", "\xd0\x81"},                  // я, Ё (ё comes after я)
      {"z", "\xc3\x84"},                         // z, Ä
      {"\xc3\xbf",
       "\xc5\xb8"
       "a"},  // ÿ, Ÿa
      {"A\xff", "b"},
      // Decomposed names keep their marks where they are; the letter folds.
      {"E\xcc\x81", "\xc3\xa9"},  // E + U+0301, é
      {"e\xcc\x81", "\xc3\x89"},  // e + U+0301, É
      {"E\xcc\x81x", "e\xcc\x81y"},
      // Other alphabets fold too: Armenian, Latin Extended-B, Cyrillic
      // beyond Russian's, fullwidth Latin.
      {"\xd5\xa1"
       "a",
       "\xd4\xb1"
       "b"},  // աa, Աb
      {"\xc7\x8e"
       "a",
       "\xc7\x8d"
       "b"},  // ǎa, Ǎb
      {"\xd2\x91"
       "a",
       "\xd2\x90"
       "b"},  // ґa, Ґb
      {"\xef\xbd\x81"
       "a",
       "\xef\xbc\xa1"
       "b"},  // ａa, Ａb
  };
  for (const OrderRow& row : rows) ExpectOrder(row, /*ignore_case=*/true);
  EXPECT_FALSE(NameLess("Same", "Same", true));
  // A final sigma is a sigma to Unicode; to Windows's file systems it is
  // what their upcase table says (Wine's has no upper case for it).
  const std::string sigma = "\xcf\x83", final_sigma = "\xcf\x82";
  if (!kNamesIgnoreCase || SameFileName(sigma, final_sigma)) {
    ExpectOrder({"\xcf\x83"
                 "a",
                 "\xcf\x82"
                 "b"},
                true);  // σa, ςb
  } else {
    ExpectOrder({"\xcf\x82"
                 "b",
                 "\xcf\x83"
                 "a"},
                true);
  }
}

// Sorting needs a strict weak order: the names below, sorted, stand in an
// order that every pair of them agrees with.
TEST(NameOrderTest, IsAStrictWeakOrderOverMixedNames) {
  const std::vector<std::string> names = {
      "",         "a",        "A",        "ab",        "aB",        "_",
      "z",        "Z",        "\xc3\xa4", "\xc3\x84",  "\xc3\xa4z", "\xc3\x84Z",
      "\xff",     "a\xff",    "A\xff",    "e\xcc\x81", "E\xcc\x81", "\xc3\xa9",
      "\xc3\x89", "\xcf\x82", "\xcf\x83", "\xce\xa3",  "\xd5\xa1",  "\xd4\xb1",
      "\xd0\x81", "\xd1\x91", "\xd1\x8f", "x.txt",     "X.TXT",     "x_txt",
  };
  for (const bool ignore_case : {false, true}) {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), [&](const std::string& x, const std::string& y) {
      return NameLess(x, y, ignore_case);
    });
    for (size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_FALSE(NameLess(sorted[i], sorted[i], ignore_case));
      for (size_t j = i + 1; j < sorted.size(); ++j) {
        EXPECT_FALSE(NameLess(sorted[j], sorted[i], ignore_case))
            << sorted[j] << " before " << sorted[i] << (ignore_case ? " ignoring case" : "");
      }
    }
  }
}

// Canonically equivalent names (a name that went through a Mac is NFD) have
// one canonical form; bytes that are no UTF-8 are kept and equal no other
// name.
TEST(NameFormsTest, CanonicalFormIsNfcAndKeepsWhatIsNoUtf8) {
  const struct {
    const char* name;
    const char* normal;
  } rows[] = {
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // café, NFC already
      {"cafe\xcc\x81", "caf\xc3\xa9"},                // café, NFD
      {"A\xcc\x8a", "\xc3\x85"},                      // A + ring above: Å
      {"\xe2\x84\xab", "\xc3\x85"},                   // the Ångström sign: Å
      {"\xea\xb0\x80", "\xea\xb0\x80"},               // 가, composed
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},   // 가 as its two jamo
      {"o\xcc\x88\xcc\xa3", "\xe1\xbb\x8d\xcc\x88"},  // marks reordered: ọ̈
      {"\xef\xac\x81", "\xef\xac\x81"},               // the ligature fi: only compatibly equal
      {"cafe\xcc\x81\xff", "cafe\xcc\x81\xff"},       // not UTF-8 throughout: kept
      {"\xed\xa0\x80", "\xed\xa0\x80"},               // an unpaired surrogate (Windows): kept
  };
  for (const auto& row : rows) EXPECT_EQ(NormalizedName(row.name), row.normal) << row.name;
}

// Names that differ in case have one folded form; canonically equivalent
// ones too. What counts as one case differs as the platforms' file systems
// differ.
// Two names, and whether they count as one.
struct PairRow {
  const char* a;
  const char* b;
  bool same;
};

TEST(NameFormsTest, FoldedFormsAreEqualForNamesThatDifferOnlyInCase) {
  const PairRow rows[] = {
      {"readme.md", "README.MD", true},
      {"readme.md", "readme.txt", false},
      {"\xc3\x84pfel", "\xc3\xa4PFEL", true},  // Äpfel, äPFEL
      {"Cafe\xcc\x81", "CAF\xc3\x89", true},   // Café (NFD), CAFÉ (NFC)
      {"\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
       true},                                                          // Σοφία, σοφία
      {"\xd0\x94\xd0\x9e\xd0\x9a", "\xd0\xb4\xd0\xbe\xd0\xba", true},  // ДОК, док
      {"\xd4\xb1\xd6\x80", "\xd5\xa1\xd6\x80", true},                  // Ար, ար
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},                          // Ａ, ａ
      {"a", "b", false},
      {"\xff", "\xfe", false},
      {"A\xff", "a\xff", false},  // not UTF-8 throughout: only itself
      // Full folding on POSIX; one unit for one on Windows, as NTFS.
      {"stra\xc3\x9f"
       "e",
       "STRASSE", !kNamesIgnoreCase},
  };
  for (const PairRow& row : rows) {
    EXPECT_EQ(FoldedName(row.a) == FoldedName(row.b), row.same) << row.a << " and " << row.b;
  }
}

TEST(NameFormsTest, OneEntryNamesAsThePlatformsFileSystemsTellThem) {
  const PairRow rows[] = {
      {"Vendrel.log", "Vendrel.log", true},
      {"Vendrel.log", "VENDREL.LOG", kNamesIgnoreCase},
      {"\xc3\x84.log", "\xc3\xa4.log", kNamesIgnoreCase},  // Ä.log, ä.log
      {"\xd4\xb1.log", "\xd5\xa1.log", kNamesIgnoreCase},  // Ա.log, ա.log
      {"\xd0\x96.log", "\xd0\xb6.log", kNamesIgnoreCase},  // Ж.log, ж.log
      {"caf\xc3\xa9", "cafe\xcc\x81", false},              // file systems do not normalize
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},
      {"a", "b", false},
  };
  for (const PairRow& row : rows) {
    EXPECT_EQ(SameFileName(row.a, row.b), row.same) << row.a << " and " << row.b;
  }
}

}  // namespace
}  // namespace vendrel
