// The check of a file of records (a times file, a journal) in parts, one
// checker for both. After its header line, the records are split at line
// starts into parts, each checked alone on a thread of its own; then the
// parts are joined in the file's order, and what spans parts (what a part's
// first lines owe to the lines before it) is checked there. The rule that
// makes a file's verdict the same whole and in parts, however it is split:
//
//   1. A part is read from its start in order and no further than its first
//      fault, whose line it keeps counted from its own first line.
//   2. The join numbers the lines through, part after part, and takes the
//      first fault by line (FirstFault): at one line, the first a reading
//      from the file's start would meet. It ends at the first part with a
//      fault; a part that could not be read ends it, unless a fault on an
//      earlier line came first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfer/core/data_file.h"
#include "transfer/core/line_reader.h"
#include "transfer/core/result.h"

namespace vendrel {

// How a file of records is checked: one larger than `split_above` bytes in
// parts on `threads` threads at once.
struct PartsCheck {
  int threads = 1;
  uint64_t split_above = 1 << 20;
};

// The first fault by line: of the faults considered, the one on the
// earliest line, and at one line the one considered first.
class FirstFault {
 public:
  void Consider(uint64_t line, std::string reason) {
    if (!fault_ || line < fault_->first) fault_.emplace(line, std::move(reason));
  }
  explicit operator bool() const { return fault_.has_value(); }
  uint64_t line() const { return fault_->first; }
  const std::string& reason() const { return fault_->second; }
  // The fault as a result, its line counted from `first_line`.
  Result ToResult(uint64_t first_line = 0) const {
    return Result::FailedAt(first_line + line(), reason());
  }

 private:
  std::optional<std::pair<uint64_t, std::string>> fault_;
};

// One part of the records, the lines starting in [start, end), as checked
// alone; a check's own part derives from it.
struct RecordPart {
  uint64_t start = 0, end = 0;
  uint64_t lines = 0;        // whole lines read
  uint64_t checked_end = 0;  // just past the last of them
  bool torn = false;         // the file ends in its last line, cut off
  FirstFault fault;          // its first fault, by its line within the part (from 0)
  Result io;                 // why it could not be read to its end

  // For ReadPartLines' `each`: the line in hand is at fault; read no further.
  bool Stop(std::string reason) {
    fault.Consider(lines, std::move(reason));
    return false;
  }
};

// Splits the records of `file`, from `begin` to its end, into parts as
// `check` says, and checks each with `check_part` (on as many threads,
// named in a shortfall's note by `purpose`). Fails when the file's size or
// its line starts cannot be read.
template <typename Part>
Result CheckParts(const DataFile& file, uint64_t begin, const PartsCheck& check,
                  std::string_view purpose, std::vector<Part>& parts,
                  const std::function<void(Part&)>& check_part);

// Reads the lines of `part` in order, each to `each`, from its start to its
// end; each whole line read is counted. It stops at a fault: a line with
// more than `longest_stretch` bytes without a "/" (`too_long`), a line cut
// off where the file may not end in one (`torn_is_fault`: "a truncated
// line"; else `part.torn`), or one that `each` considers into `part.fault`
// (it then returns false); and where the file cannot be read (`part.io`).
void ReadPartLines(const DataFile& file, RecordPart& part, size_t longest_stretch,
                   const std::string& too_long, bool torn_is_fault,
                   const std::function<bool(const Line& line)>& each);

// Joins `parts` in the file's order, their lines numbered through from
// `first_line` (the first record's): `join(part, its first line)` checks
// what the part owes to the parts before it, considering its faults into
// `fault` by their line in the file, and takes the part's contents in; the
// part's own fault is then considered at its line in the file. It stops
// after the first part with a fault. Fails where a part could not be read
// and no fault came before it.
template <typename Part>
Result JoinParts(std::vector<Part>& parts, uint64_t first_line, FirstFault& fault,
                 const std::function<void(Part& part, uint64_t part_first_line)>& join);

// --- the templates ---

Result SplitForCheck(const DataFile& file, uint64_t begin, const PartsCheck& check,
                     std::vector<std::pair<uint64_t, uint64_t>>& spans);
void RunCheckSpread(size_t count, std::string_view purpose,
                    const std::function<void(size_t)>& work);

template <typename Part>
Result CheckParts(const DataFile& file, uint64_t begin, const PartsCheck& check,
                  std::string_view purpose, std::vector<Part>& parts,
                  const std::function<void(Part&)>& check_part) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (Result split = SplitForCheck(file, begin, check, spans); !split.ok()) return split;
  parts.assign(spans.size(), Part{});
  for (size_t i = 0; i < spans.size(); ++i) {
    parts[i].start = parts[i].checked_end = spans[i].first;
    parts[i].end = spans[i].second;
  }
  RunCheckSpread(parts.size(), purpose, [&](size_t i) { check_part(parts[i]); });
  return Result::Ok();
}

template <typename Part>
Result JoinParts(std::vector<Part>& parts, uint64_t first_line, FirstFault& fault,
                 const std::function<void(Part& part, uint64_t part_first_line)>& join) {
  for (Part& part : parts) {
    join(part, first_line);
    if (part.fault) fault.Consider(first_line + part.fault.line(), part.fault.reason());
    if (fault) return Result::Ok();
    if (!part.io.ok()) return part.io;
    first_line += part.lines;
  }
  return Result::Ok();
}

}  // namespace vendrel
