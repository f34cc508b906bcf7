// Patterns of --exclude: the glob itself, what a pattern is matched against,
// and case on each platform.
#include "transfer/walk/exclusion.h"

#include <gtest/gtest.h>

#include "tests/fake_file_system.h"

namespace vendrel::testing {
namespace {

// Each pattern must cover the whole text, so "node_modules" does not match "node_modules2". The
// long row of a's has no "b" to end on, which makes a matcher that retries every split of its
// stars do a great deal of work before it can say no.
TEST(GlobTest, MatchesWholeTextsByShellRules) {
  const struct Row {
    const char* pattern;
    const char* text;
    bool matches;
  } rows[] = {
      {"node_modules", "node_modules", true},
      {"node_modules", "node_modules2", false},
      {"*.o", "main.o", true},
      {"*.o", "main.obj", false},
      {"*.o", ".o", true},
      {"*", "", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c",
       "a\xc3\xbc"
       "c",
       true},  // one character, two bytes
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[!abc]x", "dx", true},
      {"[^abc]x", "ax", false},
      {"[a-f]1", "e1", true},
      {"[a-f]1", "g1", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*cache*", "my-cache-dir", true},
      // separators: one * stays within a name, ** crosses them
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/**", "a/b/c", true},
      {"a/**/c", "a/b/x/c", true},
      {"a/**/c", "a/c", true},  // "**/" also matches no folder
      {"**/c", "c", true},
      {"**/c", "x/y/c", true},
      {"a?b", "a/b", false},
      {"a[/]b", "a/b", false},
      // a byte that is no UTF-8 is one character that matches only itself
      {"?", "\xff", true},
      {"\xff", "\xff", true},
      {"\xfe", "\xff", false},
  };
  // Separator and case are passed explicitly, so the rows give the same answers on every platform.
  for (const Row& row : rows) {
    EXPECT_EQ(GlobMatches(row.pattern, row.text, '/', false), row.matches)
        << row.pattern << " against " << row.text;
  }
}

TEST(GlobTest, BackslashEscapesOnlyWhereItIsNoSeparator) {
  EXPECT_TRUE(GlobMatches("\\*", "*", '/', false));
  // The escaped star stands for itself. Were the backslash merely dropped, the star would match
  // "x" too.
  EXPECT_FALSE(GlobMatches("\\*", "x", '/', false));
  // Escaping the "[" makes all three characters literal; as a class the pattern would match just
  // "a".
  EXPECT_TRUE(GlobMatches("\\[a]", "[a]", '/', false));
  // On Windows a backslash separates folders.
  EXPECT_TRUE(GlobMatches("a\\*", "a\\b", '\\', false));
  EXPECT_FALSE(GlobMatches("a\\*", "a\\b\\c", '\\', false));
}

TEST(GlobTest, IgnoringCaseFoldsTheLettersOfEveryAlphabet) {
  const struct Row {
    const char* pattern;
    const char* text;
  } same[] = {
      {"readme.md", "README.MD"},
      {"[a-c]x", "BX"},
      {"[A-C]x", "bx"},
      {"\xc3\xa4pfel", "\xc3\x84PFEL"},  // äpfel, ÄPFEL
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba",
       "\xc5\x81\xc3\x93"
       "D\xc5\xb9"},                                             // łódź, ŁÓDŹ
      {"\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},                  // αβ, ΑΒ
      {"\xd0\xb4\xd0\xbe\xd0\xba", "\xd0\x94\xd0\x9e\xd0\x9a"},  // док, ДОК
      {"\xd1\x91", "\xd0\x81"},                                  // ё, Ё
      {"\xd5\xa1\xd5\xa2", "\xd4\xb1\xd4\xb2"},                  // աբ, ԱԲ
      {"[\xd5\xa1-\xd5\xa6]x", "\xd4\xb2X"},                     // [ա-զ]x, ԲX
      {"\xd2\x91*", "\xd2\x90\xd0\x90"},                         // ґ*, ҐА
      {"\xc7\x8e?", "\xc7\x8d\xc7\x8d"},                         // ǎ?, ǍǍ
      {"\xef\xbd\x81", "\xef\xbc\xa1"},                          // ａ, Ａ
      // A decomposed letter (NFD) folds as its base letter, its mark kept.
      {"e\xcc\x81t\xc3\xa9", "E\xcc\x81T\xc3\x89"},
  };
  for (const Row& row : same) {
    EXPECT_TRUE(GlobMatches(row.pattern, row.text, '/', true)) << row.pattern;
    EXPECT_FALSE(GlobMatches(row.pattern, row.text, '/', false)) << row.pattern;
  }
  EXPECT_FALSE(GlobMatches("a", "b", '/', true));
  EXPECT_FALSE(GlobMatches("[!a]", "A", '/', true));
}

TEST(ExclusionsTest, NamesPathsAndFoldersOnly) {
  Exclusions exclude;
  // Overrides the platform's default, which CaseFollowsThePlatform covers below.
  exclude.set_ignore_case(false);
  ASSERT_TRUE(exclude.Add(".git").ok());
  ASSERT_TRUE(exclude.Add("build/").ok());  // folders only
  ASSERT_TRUE(exclude.Add("docs/*.tmp").ok());
  ASSERT_TRUE(exclude.Add("/top-only").ok());
  const struct Row {
    const char* name;
    const char* path;
    bool folder, excluded;
  } rows[] = {
      {".git", ".git", true, true},
      {".git", "deep/in/.git", true, true},
      {"build", "build", true, true},
      {"build", "src/build", true, true},
      {"build", "build", false, false},  // a file named build stays
      {"a.tmp", "docs/a.tmp", false, true},
      {"a.tmp", "other/docs/a.tmp", false, false},  // paths are matched whole
      {"a.tmp", "a.tmp", false, false},
      {"top-only", "top-only", false, true},
      {"top-only", "x/top-only", false, false},
      {"kept", "kept", false, false},
  };
  for (const Row& row : rows) {
    const std::string path = P(row.path);
    EXPECT_EQ(exclude.Excludes(row.name, path, row.folder), row.excluded) << row.path;
  }
}

TEST(ExclusionsTest, UnusablePatternsAreRefusedWithTheReason) {
  Exclusions exclude;
  EXPECT_EQ(exclude.Add("").reason, "an empty pattern");
  // Nothing is left of "/" once its slash is taken as a marker, so it gets the same reason as "".
  EXPECT_EQ(exclude.Add("/").reason, "an empty pattern");
  EXPECT_EQ(exclude.Add("a[bc").reason, "'a[bc' has a '[' without its ']'");
  // A refused pattern is not kept, so a failed Add leaves the set as it was.
  EXPECT_TRUE(exclude.empty());
}

TEST(ExclusionsTest, CaseFollowsThePlatform) {
  Exclusions exclude;
  ASSERT_TRUE(exclude.Add("System Volume Information").ok());
  // set_ignore_case is not called here, so the answer comes from the default and must agree with
  // kNamesIgnoreCase.
  EXPECT_EQ(exclude.Excludes("SYSTEM VOLUME INFORMATION", "SYSTEM VOLUME INFORMATION", true),
            kNamesIgnoreCase);
#ifdef _WIN32
  ASSERT_TRUE(exclude.Add("a/b").ok());  // '/' separates on Windows too
  // Needs both conversions at once: the pattern's '/' has to meet the path's backslash, and "a/b"
  // has to match in the other case.
  EXPECT_TRUE(exclude.Excludes("b", "A\\B", true));
#endif
}

}  // namespace
}  // namespace vendrel::testing
