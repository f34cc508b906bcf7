#include "transfer/core/file_time.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>

namespace vendrel {

namespace {

// Seconds from 1601-01-01 (the Windows epoch) to 1970-01-01 (the Unix epoch):
// 369 years, 89 of them leap years.
constexpr int64_t kWindowsToUnixSeconds = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kNanosecondsPerTick = 100;

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm), so that
// ToString works for any 64-bit time without the C library's range limits.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// FAT's first and last instants as its clock reads them, in seconds since
// 1970 on that clock.
constexpr int64_t kDosFirst = 315'532'800;   // 1980-01-01 00:00:00
constexpr int64_t kDosLast = 4'354'819'199;  // 2107-12-31 23:59:59

}  // namespace

FileTime FileTime::FromWindowsTicks(uint64_t ticks) {
  const auto whole = static_cast<int64_t>(ticks / kTicksPerSecond);
  FileTime t;
  t.seconds = whole - kWindowsToUnixSeconds;
  t.nanoseconds = static_cast<uint32_t>((ticks % kTicksPerSecond) * kNanosecondsPerTick);
  return t;
}

uint64_t FileTime::ToWindowsTicks() const {
  if (*this < kWindowsTimes.earliest) return 0;
  if (kWindowsTimes.latest < *this) return static_cast<uint64_t>(INT64_MAX);
  const auto since_1601 = static_cast<uint64_t>(seconds + kWindowsToUnixSeconds);
  return since_1601 * kTicksPerSecond + nanoseconds / kNanosecondsPerTick;
}

TimeRange DosTimes(int64_t offset_seconds) {
  return TimeRange::Seconds(kDosFirst - offset_seconds, kDosLast - offset_seconds);
}

TimeRange LocalDosTimes() {
  // mktime reads a civil time as local time, its summer time too.
  const auto local = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm civil{};
    civil.tm_year = year - 1900;
    civil.tm_mon = month - 1;
    civil.tm_mday = day;
    civil.tm_hour = hour;
    civil.tm_min = minute;
    civil.tm_sec = second;
    civil.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&civil));
  };
  const int64_t first = local(1980, 1, 1, 0, 0, 0);
  const int64_t last = local(2107, 12, 31, 23, 59, 59);
  // Where the C library cannot tell (a 32-bit time_t), UTC is assumed.
  if (first == -1 || last == -1) return DosTimes(0);
  return TimeRange::Seconds(first, last);
}

std::string FileTime::ToString() const {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char text[80];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02u %02d:%02d:%02d.%09u UTC", year, month,
                day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60), nanoseconds);
  return text;
}

int64_t NanosecondsBetween(const FileTime& a, const FileTime& b) {
  const FileTime& later = a < b ? b : a;
  const FileTime& earlier = a < b ? a : b;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The true difference of two int64 values always fits in uint64.
  const uint64_t whole =
      static_cast<uint64_t>(later.seconds) - static_cast<uint64_t>(earlier.seconds);
  if (whole >= static_cast<uint64_t>(kMax / 1'000'000'000)) return kMax;
  return static_cast<int64_t>(whole) * 1'000'000'000 + static_cast<int64_t>(later.nanoseconds) -
         static_cast<int64_t>(earlier.nanoseconds);
}

bool SameAtPrecision(const FileTime& a, const FileTime& b, TimePrecision precision) {
  return !precision.held() || NanosecondsBetween(a, b) < precision.step;
}

}  // namespace vendrel
