// The one time type of Vendrel: an instant kept at nanosecond precision, and
// the three times the file system keeps per entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vendrel {

// An instant as whole seconds since 1970-01-01 00:00:00 UTC plus nanoseconds.
// Seconds are 64-bit, so times far before 1970 or after 2100 are carried as
// they are; nanoseconds are always in [0, 999999999], also for negative times
// (-0.25 s is seconds -1, nanoseconds 750000000), exactly as POSIX timespec.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;

  // Windows FILETIME: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
  // Converting to ticks drops what is below 100 ns (rounding toward the past);
  // a time outside what FILETIME holds (kWindowsTimes) gives its nearer end,
  // 0 or INT64_MAX ticks, never a wrapped value. Callers refuse such times
  // first (TimesFit in transfer/walk/time_compare.h).
  static FileTime FromWindowsTicks(uint64_t ticks);
  uint64_t ToWindowsTicks() const;

  // "2009-11-18 10:15:00.123456789 UTC", for reports and test failures.
  std::string ToString() const;
};

// The instants a file system can hold at all, both ends included. The default
// is every FileTime.
struct TimeRange {
  FileTime earliest{INT64_MIN, 0};
  FileTime latest{INT64_MAX, 999'999'999};

  bool Holds(const FileTime& t) const { return earliest <= t && t <= latest; }
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
  // From the start of second `first` to the end of second `last`.
  static constexpr TimeRange Seconds(int64_t first, int64_t last) {
    return {{first, 0}, {last, 999'999'999}};
  }
};

// What FILETIME holds, as NTFS, SMB and Windows keep times: from one tick
// after 1601-01-01 00:00:00 UTC (SetFileTime takes tick 0 for "leave this
// time as it is") to INT64_MAX ticks, 30828-09-14 02:48:05.4775807 UTC.
inline constexpr TimeRange kWindowsTimes{{-11'644'473'600, 100}, {910'692'730'085, 477'580'799}};

// What FAT and exFAT hold: 1980-01-01 00:00:00 to 2107-12-31 23:59:59 as the
// volume's clock reads, that clock being `offset_seconds` ahead of UTC.
TimeRange DosTimes(int64_t offset_seconds);
// The same in this process's local time (its time zone, summer time
// included), as Windows and FUSE's exfat keep FAT and exFAT times.
TimeRange LocalDosTimes();

// Absolute difference in nanoseconds, saturated at INT64_MAX.
int64_t NanosecondsBetween(const FileTime& a, const FileTime& b);

// How closely a file system keeps one of an entry's times: in steps of
// `step` nanoseconds (1: to the nanosecond; 100: NTFS, SMB and Windows;
// 2 s: FAT's write times; a day: FAT's access dates), or, with a step of 0,
// not at all (a creation time Linux cannot set on ext4).
struct TimePrecision {
  int64_t step = 1;

  bool held() const { return step > 0; }
  friend bool operator==(const TimePrecision&, const TimePrecision&) = default;
};

inline constexpr int64_t kNanosecondsPerDay = 86'400'000'000'000;

// Whether `a` and `b` are the same time as a file system that keeps times at
// `precision` can hold them: less than one step apart, which allows for a
// file system that truncates, one that rounds to the nearest step and one
// that rounds up. A time the file system cannot hold at all (a step of 0)
// counts as the same: there is nothing to compare. This is the one test of
// "as the copy holds it" for every comparison of a copy's time with the
// time it was given (--check, the journal's).
bool SameAtPrecision(const FileTime& a, const FileTime& b, TimePrecision precision);

// Creation time is optional: many file systems keep none, and POSIX has no
// call that sets one. Access and write times are always present.
struct FileTimes {
  std::optional<FileTime> creation;
  FileTime access;
  FileTime write;

  friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

}  // namespace vendrel
