/*
 * Judges whether times can be kept by a file system, words the differences, and builds the notes
 * for a run's summary. Nothing here sets a time. In the walk, CheckSizeAndKind runs first under
 * --same-size; then TimesFit screens an entry about to be planned or set, while a check calls
 * DescribeDifferences instead. Both rely on the TimesHeld read with the counterpart's status, and
 * the two note builders read theirs from a root's status.
 */
#include "transfer/walk/time_compare.h"

#include <optional>
#include <utility>

namespace vendrel {

namespace {

// Appends to `out` only when the field differs. The window is inclusive: a distance of
// 1,500,000,000 ns passes a window of 2 s. An expected time outside the range is reported even
// when both values are equal.
void Compare(std::string& out, const char* field, const FileTime& got, const FileTime& expected,
             TimePrecision precision, const TimesHeld& held, std::chrono::nanoseconds window) {
  const bool holds = !precision.held() || held.range.Holds(expected);
  if (holds && (SameAtPrecision(got, expected, precision) ||
                NanosecondsBetween(got, expected) <= window.count())) {
    return;
  }
  // `out` is shared by the calls for successive fields, so the separator is written only after an
  // earlier difference.
  if (!out.empty()) out += "; ";
  out += field;
  out += ' ';
  out += got.ToString();
  out += ", original ";
  out += expected.ToString();
  if (!holds)
    out += held.range_unsure.empty() ? ", which this file system cannot hold"
                                     : ", which this file system may not hold";
}

enum class Kind { kFile, kFolder, kLink };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "a file";
    case Kind::kFolder:
      return "a folder";
    case Kind::kLink:
      return "a link";
  }
  return "";
}

}  // namespace

Result TimesFit(const FileTimes& times, const TimesHeld& held) {
  // The order decides which time a failure names: creation, then access, then write. Only creation
  // can be absent; the optional lets one loop treat all three alike.
  const std::pair<const std::optional<FileTime>, TimePrecision> kept[] = {
      {times.creation, held.creation}, {times.access, held.access}, {times.write, held.write}};
  for (const auto& [time, precision] : kept) {
    // A time that is unknown or not kept at all cannot make the entry fail.
    if (!time || !precision.held() || held.range.Holds(*time)) continue;
    if (held.range_unsure.empty()) {
      return Result::Failed("this file system cannot hold " + time->ToString());
    }
    std::string reason = "this file system may not hold " + time->ToString() + " (";
    reason += held.file_system;
    reason += ": ";
    reason += held.range_unsure;
    return Result::Failed(reason + ')');
  }
  return Result::Ok();
}

std::string DescribeDifferences(const FileTimes& counterpart, const FileTimes& expected,
                                const TimesHeld& held, std::chrono::nanoseconds window) {
  std::string out;
  if (held.creation.held() && expected.creation) {
    if (counterpart.creation) {
      Compare(out, "creation", *counterpart.creation, *expected.creation, held.creation, held,
              window);
    } else {
      // Creation is handled first, so `out` is still empty and needs no separator.
      out += "creation unknown, original " + expected.creation->ToString();
    }
  }
  Compare(out, "access", counterpart.access, expected.access, held.access, held, window);
  Compare(out, "write", counterpart.write, expected.write, held.write, held, window);
  return out;
}

std::string TimesNotHeldNote(FileSystem& fs, Folder& copy_root) {
  EntryInfo root;
  if (!fs.StatEntry(copy_root, "", root).ok()) return {};
  std::string times;
  const std::pair<const char*, TimePrecision> kinds[] = {
      {"creation", root.held.creation}, {"access", root.held.access}, {"write", root.held.write}};
  // Counted beforehand so that the loop below knows which separator follows each name.
  size_t left = 0;
  for (const auto& [name, precision] : kinds) left += !precision.held();
  for (const auto& [name, precision] : kinds) {
    if (precision.held()) continue;
    // With none of the three held, `left` goes 3, 2, 1, 0, giving "creation, access and write".
    --left;
    times += name;
    times += left == 0 ? "" : left == 1 ? " and " : ", ";
  }
  if (times.empty()) return {};
  std::string note = times + " times cannot be set on this file system";
  if (!root.held.file_system.empty()) {
    note += " (";
    note += root.held.file_system;
    note += ')';
  }
  return note;
}

std::string ListingMovesAccessNote(FileSystem& fs, Folder& original_root) {
  const std::string_view option = fs.ListingMovesAccess(original_root);
  if (option.empty()) return {};
  EntryInfo root;
  std::string note = "listing moves the original folders' access times on this file system";
  // A failed status read only drops the file system's name; the note is still given.
  if (fs.StatEntry(original_root, "", root).ok() && !root.held.file_system.empty()) {
    note += " (";
    note += root.held.file_system;
    note += ')';
  }
  note += "; mount it with ";
  note += option;
  note += " to keep them";
  return note;
}

// The link flag is tested before the folder flag because the walk also sets is_folder on a link
// that leads to a folder.
Result CheckSizeAndKind(const FolderEntry& original, const EntryInfo& counterpart) {
  // Kinds as the entries are themselves: a link is a link, wherever it leads.
  const Kind want = original.is_link     ? Kind::kLink
                    : original.is_folder ? Kind::kFolder
                                         : Kind::kFile;
  const Kind have = counterpart.is_link     ? Kind::kLink
                    : counterpart.is_folder ? Kind::kFolder
                                            : Kind::kFile;
  if (want != have) {
    return Result::Failed(std::string("the original is ") + Name(want) + ", this is " + Name(have));
  }
  // A folder's size is ignored; links, like files, must match in size.
  if (want == Kind::kFolder || original.size == counterpart.size) return Result::Ok();
  return Result::Failed("size " + std::to_string(counterpart.size) + " bytes, original " +
                        std::to_string(original.size) + " bytes");
}

}  // namespace vendrel
