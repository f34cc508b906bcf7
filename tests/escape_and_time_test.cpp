#include <gtest/gtest.h>

#include "transfer/core/escape.h"
#include "transfer/core/file_system.h"
#include "transfer/core/file_time.h"
#include "transfer/walk/time_mode.h"

namespace vendrel {
namespace {

TEST(EscapeTest, WhatCouldSplitOrForgeALineIsEscapedAndOtherTextKept) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\\there"},
      {"cr\r", "cr\\r"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\n\t\x01", "\\n\\t\\x01"},
      {"", ""},
      // Well-formed UTF-8 passes: Cyrillic, CJK, an emoji, U+00A0, U+2027,
      // U+202F and U+2065 (the neighbours of the escaped ranges).
      {"\xd0\x96 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\xd0\x96 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5",
       "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"},
      // C1 controls as characters: a reader may break the line at U+0085.
      {"a\xc2\x85"
       "Modified: fake",
       "a\\u0085Modified: fake"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      // Line and paragraph separators; bidirectional embeddings, overrides
      // and isolates, which show the text around them reordered.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"txt.\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"
       "exe",
       "txt.\\u2066\\u2067\\u2068\\u2069exe"},
      // Bytes that are not well-formed UTF-8, each as \xHH: C1 controls as
      // raw bytes, stray continuation bytes, overlong forms, surrogates,
      // values past U+10FFFF, a sequence cut short.
      {"a\x85"
       "b",
       "a\\x85b"},
      {"\xff\xfe invalid utf-8", "\\xff\\xfe invalid utf-8"},
      {"\xc0\x80", "\\xc0\\x80"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"\xe2\x80"
       "(",
       "\\xe2\\x80("},
      // A quote passes here: the log puts its own escape on it (below).
      {"quote\"d", "quote\"d"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Escaped(test.in), test.out) << test.in;
    std::string line = "Modified: ";
    AppendEscaped(line, test.in);
    EXPECT_EQ(line, "Modified: " + std::string(test.out)) << test.in;
  }
  // A POSIX name may hold a backslash: doubled, a name "a\\nb" reads apart
  // from "a\nb". On Windows it is the separator and stays as it is.
  EXPECT_EQ(Escaped("a\\nb"), kSeparator == '/' ? "a\\\\nb" : "a\\nb");
  // The same for "\x85" written out and the raw byte 0x85.
  if (kSeparator == '/') {
    EXPECT_NE(Escaped("\\x85"), Escaped("\x85"));
  }
}

TEST(EscapeTest, QuotesInARecordPathAreEscaped) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\"", "\\\""},
      {"a\"b\"", "a\\\"b\\\""},
      {"\" (forged)", "\\\" (forged)"},
  };
  for (const auto& test : cases) {
    std::string record = "\"";
    AppendQuoted(record, test.in);
    EXPECT_EQ(record, "\"" + std::string(test.out)) << test.in;
  }
}

TEST(FileTimeTest, WindowsTicksRoundTripAtTheirPrecision) {
  const struct {
    uint64_t ticks;
    int64_t seconds;
    uint32_t nanoseconds;
  } cases[] = {
      {0, -11644473600LL, 0},                          // 1601-01-01
      {116444736000000000ULL, 0, 0},                   // 1970-01-01
      {116444736000000001ULL, 0, 100},                 // one tick after
      {116444735999999999ULL, -1, 999999900},          // one tick before
      {128999999999999999ULL, 1255526399, 999999900},  // odd ticks, 2009
  };
  for (const auto& test : cases) {
    const FileTime t = FileTime::FromWindowsTicks(test.ticks);
    EXPECT_EQ(t.seconds, test.seconds) << test.ticks;
    EXPECT_EQ(t.nanoseconds, test.nanoseconds) << test.ticks;
    EXPECT_EQ(t.ToWindowsTicks(), test.ticks);
  }
  EXPECT_EQ((FileTime{0, 123456789}.ToWindowsTicks()), 116444736001234567ULL);
}

// A time outside what FILETIME holds gives its nearer end, never a wrapped
// value (year 36812 was -21644), and nothing overflows at the 64-bit edges.
TEST(FileTimeTest, WindowsTicksStopAtWhatFiletimeHolds) {
  constexpr uint64_t kLast = INT64_MAX;
  const struct {
    FileTime time;
    uint64_t ticks;
  } cases[] = {
      {{INT64_MIN, 0}, 0},
      {{-14'831'769'600, 0}, 0},  // 1500
      {{910'692'730'085, 477'580'799}, kLast},
      {{910'692'730'085, 477'580'800}, kLast},
      {{1'099'511'627'776, 0}, kLast},  // 36812
      {{INT64_MAX, 999'999'999}, kLast},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.time.ToWindowsTicks(), test.ticks) << test.time.ToString();
  }
  EXPECT_EQ(FileTime::FromWindowsTicks(kLast), (FileTime{910'692'730'085, 477'580'700}));
  EXPECT_TRUE(kWindowsTimes.Holds(FileTime::FromWindowsTicks(1)));
  EXPECT_FALSE(kWindowsTimes.Holds(FileTime::FromWindowsTicks(0))) << "SetFileTime's \"leave it\"";
}

TEST(FileTimeTest, ToStringCoversTimesBefore1970AndAfter2100) {
  EXPECT_EQ((FileTime{0, 1}.ToString()), "1970-01-01 00:00:00.000000001 UTC");
  EXPECT_EQ((FileTime{-1, 500000000}.ToString()), "1969-12-31 23:59:59.500000000 UTC");
  EXPECT_EQ((FileTime{4102444800, 7}.ToString()), "2100-01-01 00:00:00.000000007 UTC");
  EXPECT_EQ((FileTime{INT64_MIN, 0}.ToString()), "-292277022657-01-27 08:29:52.000000000 UTC");
  EXPECT_EQ((FileTime{INT64_MAX, 999'999'999}.ToString()),
            "292277026596-12-04 15:30:07.999999999 UTC");
  EXPECT_EQ((NanosecondsBetween(FileTime{1, 0}, FileTime{0, 999999999})), 1);
}

// A time as a file system that keeps it in steps holds it, whichever way it
// rounds, is the same; one step or more off is not.
TEST(FileTimeTest, SameAtPrecisionAllowsLessThanOneStepEitherWay) {
  const FileTime set{1'300'000'001, 987'654'321};
  constexpr int64_t kSecond = 1'000'000'000;
  const struct {
    const char* what;
    FileTime held;
    TimePrecision precision;
    bool same;
  } cases[] = {
      {"exact", set, {1}, true},
      {"a nanosecond off, kept exactly", {1'300'000'001, 987'654'320}, {1}, false},
      {"NTFS truncates to 100 ns", {1'300'000'001, 987'654'300}, {100}, true},
      {"100 ns off at 100 ns", {1'300'000'001, 987'654'221}, {100}, false},
      {"FAT truncates to 2 s", {1'300'000'000, 0}, {2 * kSecond}, true},
      {"FAT rounds up to 2 s", {1'300'000'002, 0}, {2 * kSecond}, true},
      {"2 s off at 2 s", {1'299'999'999, 987'654'321}, {2 * kSecond}, false},
      {"the day, for an access date", {1'299'974'400, 0}, {kNanosecondsPerDay}, true},
      {"a day off", {1'299'887'000, 0}, {kNanosecondsPerDay}, false},
      {"not held at all", {0, 0}, {0}, true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(SameAtPrecision(test.held, set, test.precision), test.same) << test.what;
    EXPECT_EQ(SameAtPrecision(set, test.held, test.precision), test.same) << test.what;
  }
}

// The mode table itself is the walk test's (each mode through a walk).
TEST(TimeModeTest, CreationModeNeedsTheOriginalsCreationTime) {
  const FileTimes original{FileTime{1, 1}, FileTime{2, 2}, FileTime{3, 3}};
  FileTimes no_creation = original;
  no_creation.creation.reset();
  EXPECT_FALSE(TimesForMode(TransferMode::kCreation, no_creation).has_value());
  EXPECT_EQ(TimesForMode(TransferMode::kDefault, no_creation), no_creation);
}

}  // namespace
}  // namespace vendrel
