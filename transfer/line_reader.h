// Reading the lines of a times file or a journal, forward from an offset or
// backward from one, in time linear in what is read. Both files are outside
// input: a line may be cut off at the end, or hold a name far longer than
// any file system keeps, and neither is read into memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/data_file.h"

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

// The lines of [begin, end) of a file, the last one first; `end` is where a
// line ends (just past its line feed). Every line there has one: the part
// was read forward and checked before.
class BackwardLineReader {
 public:
  BackwardLineReader(const DataFile& file, uint64_t begin, uint64_t end)
      : file_(file), begin_(begin), start_(end), end_(end) {}

  // The line before the one given last; false at `begin`, or when reading
  // fails (`io` says why).
  bool Previous(Line& line, Result& io);

 private:
  const DataFile& file_;
  uint64_t begin_;
  uint64_t start_;      // of buffer_'s first byte
  uint64_t end_;        // where the next line to give ends, its line feed included
  std::string buffer_;  // [start_, start_ + buffer_.size())
  size_t chunk_ = 64 * 1024;
};

}  // namespace vendrel
