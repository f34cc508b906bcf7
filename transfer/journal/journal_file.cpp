#include "transfer/journal/journal_file.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <unordered_map>

#include "transfer/core/escape.h"
#include "transfer/core/line_reader.h"
#include "transfer/core/parts_check.h"
#include "transfer/core/threads.h"
#include "transfer/times/times_file.h"

namespace vendrel {

namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

void AppendTimes(std::string& out, const FileTimes& times) {
  AppendOptionalNanoseconds(out, times.creation);
  out += ' ';
  AppendNanoseconds(out, times.access);
  out += ' ';
  AppendNanoseconds(out, times.write);
}

bool ParseTimes(std::string_view& line, FileTimes& times) {
  return ParseOptionalNanoseconds(NextField(line), times.creation) &&
         ParseNanoseconds(NextField(line), times.access) &&
         ParseNanoseconds(NextField(line), times.write);
}

}  // namespace

std::string JournalHeader(const FileId& root_identity, std::string_view root,
                          const VolumeId& volume) {
  std::string header(kJournalFormat);
  header += ' ';
  header += std::to_string(kJournalVersion);
  header += ' ';
  header += std::to_string(root_identity.device);
  header += ' ';
  header += std::to_string(root_identity.inode);
  header += ' ';
  // The layers' ids hold no spaces or line ends; one that did is unknown.
  const bool plain = !volume.id.empty() && volume.id.find_first_of(" \n\r") == std::string::npos;
  header += plain ? volume.id : "-";
  header += volume.stable_ids ? " ids " : " paths ";
  AppendPortablyEscaped(header, root);
  header += '\n';
  return header;
}

Result ParseJournalHeader(std::string_view line, JournalTree& tree) {
  tree = JournalTree{};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (NextField(line) != kJournalFormat) {
    return Result::Failed("not a " + std::string(kJournalFormat) + " file");
  }
  const std::string_view version = NextField(line);
  int number = 0;
  if (!ParseNumber(version, number)) return Result::Failed("no version");
  if (number != kJournalVersion && number != kOldestJournalVersion) {
    return Result::Failed(
        "version " + std::string(version) + ", which this vendrel-cli cannot read (it reads " +
        std::to_string(kOldestJournalVersion) + " and " + std::to_string(kJournalVersion) + ")");
  }
  if (!ParseNumber(NextField(line), tree.root_identity.device) ||
      !ParseNumber(NextField(line), tree.root_identity.inode)) {
    return Result::Failed("no identity of the root");
  }
  if (number >= 3) {
    // The root's file system, and how its entries are told across mounts.
    const std::string_view volume = NextField(line);
    const std::string_view ids = NextField(line);
    if (volume.empty() || volume.find('\r') != std::string_view::npos ||
        (ids != "ids" && ids != "paths")) {
      return Result::Failed("no identity of the root's file system");
    }
    if (volume != "-") tree.volume.id.assign(volume);
    tree.volume.stable_ids = ids == "ids";
  }
  if (line.empty()) return Result::Failed("no root");
  if (!Unescape(line, tree.root)) return Result::Failed("a bad escape in the root");
  return Result::Ok();
}

Result ReadJournalTree(const DataFile& file, JournalTree& tree, bool& empty, uint64_t* end) {
  empty = false;
  Line line;
  Result io;
  // Alone: the root it names may be long.
  LineReader header(file, 0);
  const std::string start = std::string(kJournalFormat) + ' ';
  // Nothing, or a header cut off: the run ended before its header was whole
  // (killed, or its disk full), and so before any change.
  if (!header.Next(line, io) ||
      (line.torn && std::string_view(start).starts_with(line.text.substr(0, start.size())))) {
    empty = io.ok();
    return io;
  }
  if (line.torn) return Result::FailedAt(1, "a truncated line");
  if (Result parsed = ParseJournalHeader(line.text, tree); !parsed.ok()) {
    return Result::FailedAt(1, parsed.reason);
  }
  if (end != nullptr) *end = line.text.size() + 1;
  return Result::Ok();
}

namespace {

// The journal's tree as its header names it, for a refusal: "(ROOT)" where
// the user named the folder otherwise, so that no path is named twice.
std::string NotTheTree(const JournalTree& tree, const std::string& copy_name,
                       const std::string& journal_name, const std::string& why) {
  std::string text = "is not the tree the journal " + journal_name + " was made on";
  if (tree.root != copy_name) text += " (" + tree.root + ")";
  return text + ": " + why;
}

}  // namespace

Result MatchJournalTree(FileSystem& fs, Folder& copy, const std::string& copy_name,
                        const JournalTree& tree, const std::string& journal_name,
                        TreeMatch& match) {
  match = TreeMatch{};
  const FileId now = copy.id();
  const VolumeId volume = fs.VolumeIdOf(copy);
  const auto refused = [&](const std::string& why) {
    return Result::Refused(NotTheTree(tree, copy_name, journal_name, why)).About(copy_name);
  };
  if (now == tree.root_identity) {
    // The very folder, in the mount the run had: its file ids as recorded.
    match.how = "entries told by their file ids";
    return Result::Ok();
  }
  if (tree.volume.id.empty() || volume.id.empty()) {
    return refused("another folder (its file system gives no id to tell a remount by)");
  }
  if (volume.id != tree.volume.id) return refused("it is on another file system");
  if (!tree.volume.stable_ids || !volume.stable_ids) {
    // Mounted again: its entries have other file ids now.
    match.by_path = true;
    match.how = "entries told by their paths and times (its file system, " + volume.id +
                ", numbers them anew at each mount)";
    return Result::Ok();
  }
  if (now.inode != tree.root_identity.inode) return refused("another folder of its file system");
  match.recorded_device = tree.root_identity.device;
  match.device = now.device;
  match.how =
      "entries told by their file ids (its file system, " + volume.id + ", is mounted again)";
  return Result::Ok();
}

void AppendJournalChange(std::string& out, const JournalRecord& change) {
  out += static_cast<char>(JournalRecord::kChange);
  out += ' ';
  out += std::to_string(change.number);
  out += ' ';
  AppendJournalChangeTail(out, change.identity, change.links, change.before, change.after,
                          change.path);
}

void AppendJournalChangeTail(std::string& out, const FileId& identity, uint32_t links,
                             const FileTimes& before, const FileTimes& after,
                             std::string_view path) {
  out += std::to_string(identity.device);
  out += ' ';
  out += std::to_string(identity.inode);
  out += ' ';
  out += std::to_string(links);
  out += ' ';
  AppendTimes(out, before);
  out += ' ';
  AppendTimes(out, after);
  out += ' ';
  AppendPortablyEscaped(out, path);
  out += '\n';
}

void AppendNotMade(std::string& out, uint64_t number) {
  out += static_cast<char>(JournalRecord::kNotMade);
  out += ' ';
  out += std::to_string(number);
  out += '\n';
}

Result ParseJournalRecord(std::string_view line, JournalRecord& record) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view kind = NextField(line);
  if (kind.size() != 1 ||
      (kind[0] != JournalRecord::kChange && kind[0] != JournalRecord::kNotMade)) {
    return Result::Failed("unknown kind '" + Escaped(kind) + "'");
  }
  record.kind = static_cast<JournalRecord::Kind>(kind[0]);
  if (!ParseNumber(NextField(line), record.number) || record.number == 0) {
    return Result::Failed("a bad change number");
  }
  if (record.kind == JournalRecord::kNotMade) {
    if (!line.empty()) return Result::Failed("more than a change number after x");
    return Result::Ok();
  }
  if (!ParseNumber(NextField(line), record.identity.device) ||
      !ParseNumber(NextField(line), record.identity.inode)) {
    return Result::Failed("a bad identity");
  }
  if (!ParseNumber(NextField(line), record.links) || record.links == 0) {
    return Result::Failed("a bad number of names");
  }
  if (!ParseTimes(line, record.before)) return Result::Failed("a bad time before the change");
  if (!ParseTimes(line, record.after)) return Result::Failed("a bad time of the change");
  if (line.empty()) return Result::Failed("a truncated record");
  if (!Unescape(line, record.path)) return Result::Failed("a bad escape in the path");
  return CheckRecordPath(record.path);
}

void NoteLinked(const FileId& identity, uint32_t links, const FileTimes& before,
                const FileTimes& after, LinkedEntries& linked) {
  if (links <= 1) return;
  const auto [it, added] = linked.try_emplace(identity);
  if (added) it->second.before = before;
  it->second.set.push_back(after);
}

namespace {

// One part of a journal as checked alone. What depends on the lines before
// it, the number its first change must have and what its "x" records
// before that may name, is checked when the parts are joined.
struct JournalPart : RecordPart {
  uint64_t first_change = 0;  // its first change's number; 0: none
  uint64_t first_change_line = 0;
  uint64_t last_change = 0;
  std::vector<uint64_t> not_made;  // its "x" records' numbers, in order
  uint64_t first_not_made_line = 0;
  // The lines of the "x" records before its first change (the first ones
  // of not_made): what they name lies in the parts before.
  std::vector<uint64_t> early_lines;
  // Each change's path, hashed, with its line, in buckets by hash: equal
  // hashes, from any parts, meet in one bucket.
  std::vector<std::vector<std::pair<size_t, uint64_t>>> buckets;
  LinkedEntries linked;
  std::vector<uint64_t> stretches;
  uint64_t stretch_line = 0;  // where the last stretch starts, in lines of the part
};

void CheckPart(const DataFile& file, size_t buckets, JournalPart& part) {
  part.buckets.resize(buckets);
  JournalRecord record;
  ReadPartLines(
      file, part, kLongestStretch, LongNameReason(), /*torn_is_fault=*/false,
      [&](const Line& line) {
        if (Result parsed = ParseJournalRecord(line.text, record); !parsed.ok()) {
          return part.Stop(std::move(parsed.reason));
        }
        const uint64_t number = record.number;
        if (record.kind == JournalRecord::kChange) {
          if (part.first_change == 0) {
            part.first_change = number;
            part.first_change_line = part.lines;
          } else if (number != part.last_change + 1) {
            return part.Stop("change " + std::to_string(number) + " out of order (" +
                             std::to_string(part.last_change + 1) + " was next)");
          }
          part.last_change = number;
          const size_t hash = std::hash<std::string>()(record.path);
          part.buckets[hash % buckets].emplace_back(hash, part.lines);
          NoteLinked(record.identity, record.links, record.before, record.after, part.linked);
        } else {
          if (part.first_change != 0 && number > part.last_change) {
            return part.Stop("x " + std::to_string(number) + " names no change before it");
          }
          if (part.not_made.empty()) {
            part.first_not_made_line = part.lines;
          } else if (number <= part.not_made.back()) {
            return part.Stop("x " + std::to_string(number) + " out of order");
          }
          if (part.first_change == 0) part.early_lines.push_back(part.lines);
          part.not_made.push_back(number);
        }
        // A stretch ends at kJournalStretch lines, or sooner where
        // its lines are long (deep paths): undo holds a few
        // stretches in memory at once.
        if (part.stretches.empty() || part.lines - part.stretch_line == kJournalStretch ||
            line.offset - part.stretches.back() >= kJournalStretchBytes) {
          part.stretches.push_back(line.offset);
          part.stretch_line = part.lines;
        }
        return true;
      });
}

// What `part` (its first line `first_line` in the file) owes to the parts
// before it, into `fault`: `changes` is the number of the last change
// before it, `not_made` that of the last "x" record. At one line the checks
// come in the order of a reading from the start.
void CheckAcrossParts(const JournalPart& part, uint64_t first_line, uint64_t changes,
                      uint64_t not_made, FirstFault& fault) {
  for (size_t i = 0; i < part.early_lines.size(); ++i) {
    if (part.not_made[i] > changes) {
      fault.Consider(first_line + part.early_lines[i],
                     "x " + std::to_string(part.not_made[i]) + " names no change before it");
      break;
    }
  }
  if (!part.not_made.empty() && part.not_made.front() <= not_made) {
    fault.Consider(first_line + part.first_not_made_line,
                   "x " + std::to_string(part.not_made.front()) + " out of order");
  }
  if (part.first_change != 0 && part.first_change != changes + 1) {
    fault.Consider(first_line + part.first_change_line,
                   "change " + std::to_string(part.first_change) + " out of order (" +
                       std::to_string(changes + 1) + " was next)");
  }
}

// Of the paths in bucket `bucket` of the first `used` parts (`first_lines`:
// each part's first line in the file), on lines before `before`: those whose
// hash another one has too, into `equal`, sorted. The parts' buckets are
// emptied.
void EqualHashes(std::vector<JournalPart>& parts, size_t used,
                 const std::vector<uint64_t>& first_lines, uint64_t before, size_t bucket,
                 std::vector<std::pair<size_t, uint64_t>>& equal) {
  std::vector<std::pair<size_t, uint64_t>> paths;
  for (size_t i = 0; i < used; ++i) {
    for (const auto& [hash, line] : parts[i].buckets[bucket]) {
      if (first_lines[i] + line < before) paths.emplace_back(hash, first_lines[i] + line);
    }
    std::vector<std::pair<size_t, uint64_t>>().swap(parts[i].buckets[bucket]);
  }
  std::sort(paths.begin(), paths.end());
  for (size_t i = 0; i < paths.size();) {
    size_t j = i + 1;
    while (j < paths.size() && paths[j].first == paths[i].first) ++j;
    if (j - i > 1) equal.insert(equal.end(), paths.begin() + i, paths.begin() + j);
    i = j;
  }
}

}  // namespace

Result ReadJournal(const DataFile& file, JournalContents& contents, PartsCheck check) {
  contents = JournalContents{};
  Line line;
  Result io;
  if (Result header = ReadJournalTree(file, contents.tree, contents.empty, &contents.records_begin);
      !header.ok() || contents.empty) {
    return header;
  }
  contents.records_end = contents.records_begin;
  std::vector<JournalPart> parts;
  if (Result checked = CheckParts<JournalPart>(
          file, contents.records_begin, check, "the check of the journal", parts,
          [&](JournalPart& part) { CheckPart(file, parts.size(), part); });
      !checked.ok()) {
    return checked;
  }

  // The parts joined in order: the changes and "x" records checked across
  // them. The header is line 1.
  std::vector<uint64_t> first_lines;  // of each part, in the file
  FirstFault fault;
  Result joined = JoinParts<JournalPart>(parts, 2, fault, [&](JournalPart& part, uint64_t first) {
    first_lines.push_back(first);
    CheckAcrossParts(part, first, contents.changes,
                     contents.not_made.empty() ? 0 : contents.not_made.back(), fault);
    contents.records_end = part.checked_end;
    if (fault || part.fault) return;
    if (part.last_change != 0) contents.changes = part.last_change;
    contents.torn = part.torn;
    contents.not_made.insert(contents.not_made.end(), part.not_made.begin(), part.not_made.end());
    contents.stretches.insert(contents.stretches.end(), part.stretches.begin(),
                              part.stretches.end());
    for (auto& [identity, entry] : part.linked) {
      const auto [it, added] = contents.linked.try_emplace(identity, std::move(entry));
      if (!added) it->second.set.insert(it->second.set.end(), entry.set.begin(), entry.set.end());
    }
  });
  if (!joined.ok()) return joined;

  // The paths that share a hash, on the lines before the fault: bucket by
  // bucket on the threads.
  const uint64_t before = fault ? fault.line() : UINT64_MAX;
  std::vector<std::vector<std::pair<size_t, uint64_t>>> equal(parts.size());
  RunSpread(parts.size(), parts.size(), "the check of the journal", [&](size_t i) {
    EqualHashes(parts, first_lines.size(), first_lines, before, i, equal[i]);
  });
  std::vector<std::pair<size_t, uint64_t>> paths;
  for (const auto& some : equal) paths.insert(paths.end(), some.begin(), some.end());

  // The first second change of a path, by line.
  std::unordered_map<uint64_t, std::string> suspects;  // line: path
  for (size_t i = 1; i < paths.size(); ++i) {
    if (paths[i].first != paths[i - 1].first) continue;
    suspects.emplace(paths[i - 1].second, std::string());
    suspects.emplace(paths[i].second, std::string());
  }
  if (!suspects.empty()) {
    LineReader again(file, contents.records_begin, kLongestStretch);
    JournalRecord record;
    for (uint64_t n = 2; again.Next(line, io) && line.offset < contents.records_end; ++n) {
      const auto found = suspects.find(n);
      if (found != suspects.end() && ParseJournalRecord(line.text, record).ok()) {
        found->second = record.path;
      }
    }
    if (!io.ok()) return io;
    // Within one hash, the paths sorted with their lines: a path's second
    // line follows its first. Sorted, so that one path on every line costs
    // no more than sorting the lines.
    uint64_t first = UINT64_MAX;
    std::string path;
    std::vector<std::pair<std::string_view, uint64_t>> same;
    for (size_t i = 0; i < paths.size();) {
      size_t j = i + 1;
      while (j < paths.size() && paths[j].first == paths[i].first) ++j;
      same.clear();
      for (size_t k = i; k < j; ++k) same.emplace_back(suspects[paths[k].second], paths[k].second);
      std::sort(same.begin(), same.end());
      for (size_t k = 1; k < same.size(); ++k) {
        if (same[k].first == same[k - 1].first && same[k].second < first) {
          first = same[k].second;
          path = same[k].first;
        }
      }
      i = j;
    }
    if (first != UINT64_MAX) fault.Consider(first, "a second change of " + Escaped(path));
  }
  return fault ? fault.ToResult() : Result::Ok();
}

}  // namespace vendrel
