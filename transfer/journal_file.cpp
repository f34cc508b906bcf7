/*
 * Turns the changes of a run into journal lines and reads such lines back, checking them as it
 * goes. The append functions and the parsers mirror each other field by field, so a change to the
 * order or form of a field on one side must be made on the other too. ReadJournal drives the
 * parsers: it takes the header, then walks the records once, keeping counts, hashes of paths and
 * the entries with several names. Only where two hashes agree does it read the records again to
 * compare the paths themselves. Parsers give a bare reason, to which ReadJournal adds the line
 * number.
 */
#include "transfer/journal_file.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <unordered_map>

#include "transfer/escape.h"
#include "transfer/line_reader.h"
#include "transfer/times_file.h"

namespace vendrel {

namespace {

// Takes the whole field or nothing: "12a" fails because the parse stops before its end, and a
// number too large for the type fails through the error code.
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

// Takes three fields off the front of `line`, which && keeps in order: creation, access, write.
// Only the creation time may be unknown. On failure `line` and `times` are left partly advanced
// and partly filled.
bool ParseTimes(std::string_view& line, FileTimes& times) {
  return ParseOptionalNanoseconds(NextField(line), times.creation) &&
         ParseNanoseconds(NextField(line), times.access) &&
         ParseNanoseconds(NextField(line), times.write);
}

Result Fault(uint64_t line, const std::string& reason) {
  return Result::Failed(std::to_string(line) + ": " + reason);
}

}  // namespace

std::string JournalHeader(const FileId& root_identity, std::string_view root) {
  std::string header(kJournalFormat);
  header += ' ';
  header += std::to_string(kJournalVersion);
  header += ' ';
  header += std::to_string(root_identity.device);
  header += ' ';
  header += std::to_string(root_identity.inode);
  header += ' ';
  AppendPortablyEscaped(header, root);
  header += '\n';
  return header;
}

// `line` is eaten field by field, and what is left after the identity is the root, so a space in
// it does no harm. The outputs may be partly set when this fails.
Result ParseJournalHeader(std::string_view line, FileId& root_identity, std::string& root) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (NextField(line) != kJournalFormat) {
    return Result::Failed("not a " + std::string(kJournalFormat) + " file");
  }
  // Kept as text as well as parsed, so that the message can quote it as the file has it.
  const std::string_view version = NextField(line);
  int number = 0;
  if (!ParseNumber(version, number)) return Result::Failed("no version");
  if (number != kJournalVersion) {
    return Result::Failed("version " + std::string(version) +
                          ", which this vendrel-cli cannot read (it reads " +
                          std::to_string(kJournalVersion) + ")");
  }
  if (!ParseNumber(NextField(line), root_identity.device) ||
      !ParseNumber(NextField(line), root_identity.inode)) {
    return Result::Failed("no identity of the root");
  }
  if (line.empty()) return Result::Failed("no root");
  if (!Unescape(line, root)) return Result::Failed("a bad escape in the root");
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
  // The size is tested first, since an empty field has no kind[0] to read.
  if (kind.size() != 1 ||
      (kind[0] != JournalRecord::kChange && kind[0] != JournalRecord::kNotMade)) {
    return Result::Failed("unknown kind '" + Escaped(kind) + "'");
  }
  record.kind = static_cast<JournalRecord::Kind>(kind[0]);
  if (!ParseNumber(NextField(line), record.number) || record.number == 0) {
    return Result::Failed("a bad change number");
  }
  // A "not made" record ends here. The identity, times and path in `record` are not touched, so a
  // reused record still holds those of an earlier change.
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

// Say a file has two names, and the run changes its times from T0 to T1 by the first and from T1
// to T2 by the second. `before` stays T0, since only the first call adds the entry, and `set`
// becomes T1, T2. Calls must therefore come in the order of the changes.
void NoteLinked(const FileId& identity, uint32_t links, const FileTimes& before,
                const FileTimes& after, LinkedEntries& linked) {
  if (links <= 1) return;
  const auto [it, added] = linked.try_emplace(identity);
  if (added) it->second.before = before;
  it->second.set.push_back(after);
}

Result ReadJournal(const DataFile& file, JournalContents& contents) {
  contents = JournalContents{};
  Line line;
  Result io;
  // The header first, alone: the root it names may be long.
  LineReader header(file, 0);
  // Next gives false both at the end of the file and on a failed read; `io` tells which.
  if (!header.Next(line, io)) return io.ok() ? Fault(1, "an empty file") : io;
  if (line.torn) return Fault(1, "a truncated line");
  if (Result parsed = ParseJournalHeader(line.text, contents.root_identity, contents.root);
      !parsed.ok()) {
    return Fault(1, parsed.reason);
  }
  // The text comes without its line feed, hence the 1. A carriage return is still counted, as the
  // parser drops it only from its own copy of the view.
  contents.records_begin = contents.records_end = line.text.size() + 1;

  LineReader reader(file, contents.records_begin, kLongestStretch);
  uint64_t number = 1;  // the line's
  // The first bad line ends the loop but is not returned at once: a second change of a path on an
  // earlier line must be reported instead.
  std::optional<std::pair<uint64_t, std::string>> fault;
  // Each change's path, hashed, with its line: two changes of one path are
  // told by comparing hashes, the rare equal ones by reading both again.
  std::vector<std::pair<size_t, uint64_t>> paths;
  JournalRecord record;
  while (!fault && reader.Next(line, io)) {
    ++number;
    // Tested before anything else about the line, so a cut-off last line is no fault, whatever it
    // holds. records_end stays just before it.
    if (line.torn) {
      contents.torn = true;
      break;
    }
    if (line.too_long) {
      fault.emplace(number, LongNameReason());
      break;
    }
    if (Result parsed = ParseJournalRecord(line.text, record); !parsed.ok()) {
      fault.emplace(number, parsed.reason);
      break;
    }
    if (record.kind == JournalRecord::kChange) {
      // Since numbers run 1, 2, ... without a gap, `changes` is also the last number seen. That
      // makes the one comparison for "x" records below enough.
      if (record.number != contents.changes + 1) {
        fault.emplace(number, "change " + std::to_string(record.number) + " out of order (" +
                                  std::to_string(contents.changes + 1) + " was next)");
        break;
      }
      ++contents.changes;
      paths.emplace_back(std::hash<std::string>()(record.path), number);
      NoteLinked(record.identity, record.links, record.before, record.after, contents.linked);
    } else {
      if (record.number > contents.changes) {
        fault.emplace(number, "x " + std::to_string(record.number) + " names no change before it");
        break;
      }
      // Rising order keeps not_made sorted and rules out repeats by looking at the last one alone:
      // after "x 3", both "x 3" and "x 2" fail.
      if (!contents.not_made.empty() && record.number <= contents.not_made.back()) {
        fault.emplace(number, "x " + std::to_string(record.number) + " out of order");
        break;
      }
      contents.not_made.push_back(record.number);
    }
    contents.records_end = line.offset + line.text.size() + 1;
  }
  if (!io.ok()) return io;

  // The first second change of a path, by line.
  std::sort(paths.begin(), paths.end());
  std::unordered_map<uint64_t, std::string> suspects;  // line: path
  // Sorting put equal hashes side by side, so comparing neighbours finds each member of a group.
  // The middle one of three is offered twice, and emplace ignores the second.
  for (size_t i = 1; i < paths.size(); ++i) {
    if (paths[i].first != paths[i - 1].first) continue;
    suspects.emplace(paths[i - 1].second, std::string());
    suspects.emplace(paths[i].second, std::string());
  }
  if (!suspects.empty()) {
    LineReader again(file, contents.records_begin, kLongestStretch);
    for (uint64_t n = 2; again.Next(line, io) && line.offset < contents.records_end; ++n) {
      const auto found = suspects.find(n);
      if (found != suspects.end() && ParseJournalRecord(line.text, record).ok()) {
        found->second = record.path;
      }
    }
    // Must come before the comparison: after a failed read, paths not reached would still be empty
    // and so look equal.
    if (!io.ok()) return io;
    uint64_t first = UINT64_MAX;
    std::string path;
    for (size_t i = 0; i < paths.size();) {
      size_t j = i + 1;
      while (j < paths.size() && paths[j].first == paths[i].first) ++j;
      // Within one hash, by line: the first line whose path stood before.
      for (size_t k = i + 1; k < j; ++k) {
        for (size_t m = i; m < k; ++m) {
          const std::string& a = suspects[paths[m].second];
          if (a == suspects[paths[k].second] && paths[k].second < first) {
            first = paths[k].second;
            path = a;
          }
        }
      }
      i = j;
    }
    if (first != UINT64_MAX && (!fault || first < fault->first)) {
      return Fault(first, "a second change of " + Escaped(path));
    }
  }
  if (fault) return Fault(fault->first, fault->second);
  return Result::Ok();
}

}  // namespace vendrel
