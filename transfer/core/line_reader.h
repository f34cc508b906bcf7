// Reading the lines of a times file or a journal, forward from an offset, in
// time linear in what is read. Both files are outside
// input: a line may be cut off at the end, or hold a name far longer than
// any file system keeps, and neither is read into memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfer/core/data_file.h"

namespace vendrel {

// One line, without its line feed.
struct Line {
  std::string_view text;
  uint64_t offset = 0;    // of its first byte in the file
  bool torn = false;      // the file ends in it, without a line feed
  bool too_long = false;  // it holds more than the reader's longest stretch
                          // without a "/": `text` is only its start
};

class LineReader {
 public:
  // Reads `file` from `offset` on. A line with more than `longest_stretch`
  // bytes in a row without a "/" is given cut short (too_long), and the
  // rest of it is skipped, not kept.
  LineReader(const DataFile& file, uint64_t offset, size_t longest_stretch = SIZE_MAX)
      : file_(file), offset_(offset), longest_stretch_(longest_stretch) {}

  // The next line; false at the end of the file, or when reading fails
  // (`io` says why).
  bool Next(Line& line, Result& io);

 private:
  bool Fill(Result& io);
  bool SkipLongLine(Line& line, Result& io);

  const DataFile& file_;
  uint64_t offset_;  // of buffer_'s first byte
  size_t longest_stretch_;
  std::string buffer_;
  size_t pos_ = 0;         // where the next line starts in buffer_
  std::string long_line_;  // the start of the last line too long
  size_t chunk_ = 4 * 1024;
  bool at_end_ = false;
};

// The line at `offset` of a file (without its line feed; to the end of the
// file where it has none) into `line`. Safe from several threads at once.
Result ReadLineAt(const DataFile& file, uint64_t offset, std::string& line);

// Splits the lines of [begin, size) of a file into at most `count` parts of
// about even size, each [start, end) from a line's start to another's (the
// last to `size`): the line that an even split falls in goes with the part
// before it.
Result SplitAtLines(const DataFile& file, uint64_t begin, uint64_t size, uint64_t count,
                    std::vector<std::pair<uint64_t, uint64_t>>& parts);

}  // namespace vendrel
