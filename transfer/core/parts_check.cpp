#include "transfer/core/parts_check.h"

#include <algorithm>

#include "transfer/core/threads.h"

namespace vendrel {

Result SplitForCheck(const DataFile& file, uint64_t begin, const PartsCheck& check,
                     std::vector<std::pair<uint64_t, uint64_t>>& spans) {
  uint64_t size = 0;
  if (Result sized = file.Size(size); !sized.ok()) return sized;
  const uint64_t count =
      size > check.split_above ? static_cast<uint64_t>(std::max(check.threads, 1)) : 1;
  return SplitAtLines(file, begin, size, count, spans);
}

void RunCheckSpread(size_t count, std::string_view purpose,
                    const std::function<void(size_t)>& work) {
  RunSpread(count, count, purpose, work);
}

void ReadPartLines(const DataFile& file, RecordPart& part, size_t longest_stretch,
                   const std::string& too_long, bool torn_is_fault,
                   const std::function<bool(const Line& line)>& each) {
  LineReader reader(file, part.start, longest_stretch);
  Line line;
  for (; reader.Next(line, part.io) && line.offset < part.end; ++part.lines) {
    if (line.too_long) return part.fault.Consider(part.lines, too_long);
    if (line.torn) {
      if (torn_is_fault) return part.fault.Consider(part.lines, "a truncated line");
      part.torn = true;
      return;
    }
    if (!each(line)) return;
    part.checked_end = line.offset + line.text.size() + 1;
  }
}

}  // namespace vendrel
