// Times files: a tree's times written down, to be applied later or elsewhere
// (vendrel-cli --save and --from). UTF-8 text, one record a line, after a
// header line that names the format, its version and the tree the records
// were taken from:
//
//   vendrel-times 1 /home/me/photos
//   d 1700000000123456789 1700000001000000000 1700000002000000000 4096 .
//   f - 1700000003000000000 1700000004000000000 12 holiday/beach.jpg
//
// A record is the entry's kind (f file, d folder, l link, L link to a
// folder), its creation, last-access and last-write times as nanoseconds
// since 1970-01-01 00:00:00 UTC ("-" where unknown), its size in bytes and
// its path relative to the root ("." for the root itself), with "/" between
// names on every platform and each name escaped as in the report. The
// entries of one folder stand together, in the order the folder listed them;
// each folder's group follows the groups of the folders before it in the
// walk's order, so a reader finds every folder's entries in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/core/file_system.h"
#include "transfer/core/result.h"

namespace vendrel {

inline constexpr std::string_view kTimesFormat = "vendrel-times";
inline constexpr int kTimesVersion = 1;

// The longest name the platform's file systems hold: 255 bytes on POSIX, 255
// UTF-16 units on Windows. A record naming a longer one is malformed.
inline constexpr size_t kLongestName = 255;
// No escaped name of kLongestName can span more bytes than this without a
// "/" (an escape is at most four bytes per byte); the readers stop reading a
// line at such a stretch instead of holding it whole.
inline constexpr size_t kLongestStretch = 4 * kLongestName + 256;

struct TimesRecord {
  enum Kind : char { kFile = 'f', kFolder = 'd', kLink = 'l', kFolderLink = 'L' };
  Kind kind = kFile;
  FileTimes times;  // creation where it was known
  uint64_t size = 0;
  std::string path;  // relative, "/"-separated, unescaped; "." is the root

  bool is_folder() const { return kind == kFolder || kind == kFolderLink; }
  bool is_link() const { return kind == kLink || kind == kFolderLink; }
};

// The record's kind for a listed entry.
TimesRecord::Kind KindOf(bool is_folder, bool is_link);

// "vendrel-times 1 ROOT\n", the root escaped.
std::string TimesHeader(std::string_view format, std::string_view root);

// Appends one record line, with its line feed.
void AppendTimesRecord(std::string& out, TimesRecord::Kind kind, const FileTimes& times,
                       uint64_t size, std::string_view path);

// Reads the header line; on success `root` is the unescaped root it names.
// Fails with the reason the line is not a header of `format` in a version
// this program reads.
Result ParseTimesHeader(std::string_view line, std::string_view format, std::string& root);

// Reads one record line (without its line feed). Fails with the reason it
// is malformed ("bad escape \q", "a path with ..").
Result ParseTimesRecord(std::string_view line, TimesRecord& record);

// Checks a record's unescaped path: relative (on Windows a drive letter
// makes it absolute; elsewhere "C:x" is a name), "/" between names, none of
// them empty, ".", "..", or longer than kLongestName, and on Windows none
// holding "\\" or ":"; "." alone is the root. Fails with the reason. The
// writers check what they write with it too: nothing is written that a
// reader on the same system refuses.
Result CheckRecordPath(std::string_view path);
// The reason CheckRecordPath gives for a name longer than kLongestName.
std::string LongNameReason();

// Splits off the text up to the next space.
std::string_view NextField(std::string_view& line);

// Appends `text` escaped as a record's path or a header's root: as the
// report escapes, and "\\" also where it is the separator, so that a file
// reads the same on every platform.
void AppendPortablyEscaped(std::string& out, std::string_view text);

// The path a record's `relative` path (or "." for the root) stands for
// below `root`, with the platform's separator, as the report shows it.
std::string ReportPath(const std::string& root, std::string_view relative);

// The folder that holds `path` ("." for entries of the root), and its last
// name; and the path of `name` in `folder`, the other way round.
std::string_view ParentOf(std::string_view path);
std::string_view NameOf(std::string_view path);
std::string ChildPath(std::string_view folder, std::string_view name);

// Nanoseconds since 1970 as decimal text, and back. Any FileTime fits: its
// seconds are 64-bit, so the text may be longer than a 64-bit count holds.
std::string NanosecondsText(const FileTime& time);
void AppendNanoseconds(std::string& out, const FileTime& time);
bool ParseNanoseconds(std::string_view text, FileTime& time);
// The same for a time that may be unknown, written "-".
void AppendOptionalNanoseconds(std::string& out, const std::optional<FileTime>& time);
bool ParseOptionalNanoseconds(std::string_view text, std::optional<FileTime>& time);

// Undoes the report's escapes (\n \r \t \\ \" \xHH \uHHHH). False on a bad
// escape.
bool Unescape(std::string_view text, std::string& out);

}  // namespace vendrel
