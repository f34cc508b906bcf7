#include "transfer/core/line_reader.h"

#include <algorithm>
#include <cstring>

namespace vendrel {

namespace {

// A folder's entries usually fill a few kilobytes: forward reads start small
// and grow, so that serving many folders reads little past each one.
constexpr size_t kLargestRead = 256 * 1024;

}  // namespace

bool LineReader::Fill(Result& io) {
  // Keep the part line, read the next chunk behind it.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    offset_ += pos_;
    pos_ = 0;
  }
  const size_t kept = buffer_.size();
  buffer_.resize(kept + chunk_);
  size_t got = 0;
  io = file_.ReadAt(offset_ + kept, buffer_.data() + kept, chunk_, got);
  chunk_ = std::min(chunk_ * 2, kLargestRead);
  buffer_.resize(kept + got);
  if (!io.ok()) return false;
  if (got == 0) at_end_ = true;
  return true;
}

// Each byte is looked at once for a line feed and at most once for a "/":
// what was searched already is not searched again when more of the line is
// read.
bool LineReader::Next(Line& line, Result& io) {
  line = Line{};
  size_t looked = 0;   // bytes after pos_ searched for a line feed already
  size_t scanned = 0;  // and for a "/": only once the line is longer than
                       // the longest stretch, and then from its start
  size_t stretch = 0;  // of those, the last ones without a "/"
  for (;;) {
    const size_t feed = buffer_.find('\n', pos_ + looked);
    const size_t end = feed == std::string::npos ? buffer_.size() : feed;
    if (end - pos_ > longest_stretch_) {
      for (size_t i = pos_ + scanned; i < end;) {
        const void* found = std::memchr(buffer_.data() + i, '/', end - i);
        const size_t slash =
            found == nullptr
                ? end
                : static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
        stretch += slash - i;
        if (stretch > longest_stretch_) return SkipLongLine(line, io);
        if (slash == end) break;
        stretch = 0;
        i = slash + 1;
      }
      scanned = end - pos_;
    }
    if (feed != std::string::npos) {
      line.text = std::string_view(buffer_).substr(pos_, feed - pos_);
      line.offset = offset_ + pos_;
      pos_ = feed + 1;
      return true;
    }
    looked = end - pos_;
    if (at_end_) {
      if (pos_ == buffer_.size()) return false;
      line.text = std::string_view(buffer_).substr(pos_);
      line.offset = offset_ + pos_;
      line.torn = true;
      pos_ = buffer_.size();
      return true;
    }
    if (!Fill(io)) return false;
  }
}

// The line at pos_ is too long: its start is kept, the rest read past.
bool LineReader::SkipLongLine(Line& line, Result& io) {
  long_line_.assign(buffer_, pos_, longest_stretch_);
  line.offset = offset_ + pos_;
  line.too_long = true;
  for (;;) {
    const size_t feed = buffer_.find('\n', pos_);
    if (feed != std::string::npos) {
      pos_ = feed + 1;
      break;
    }
    offset_ += buffer_.size();
    buffer_.clear();
    pos_ = 0;
    if (at_end_) {
      line.torn = true;
      break;
    }
    if (!Fill(io)) return false;
  }
  line.text = long_line_;
  return true;
}

Result ReadLineAt(const DataFile& file, uint64_t offset, std::string& line) {
  line.clear();
  size_t chunk = 256;  // most records are shorter
  for (;;) {
    const size_t kept = line.size();
    line.resize(kept + chunk);
    size_t got = 0;
    const Result read = file.ReadAt(offset + kept, line.data() + kept, chunk, got);
    if (!read.ok()) return read;
    const size_t feed = std::string_view(line).substr(kept, got).find('\n');
    if (feed != std::string_view::npos || got == 0) {
      line.resize(feed == std::string_view::npos ? kept : kept + feed);
      return Result::Ok();
    }
    line.resize(kept + got);
    chunk = std::min(chunk * 2, kLargestRead);
  }
}

Result SplitAtLines(const DataFile& file, uint64_t begin, uint64_t size, uint64_t count,
                    std::vector<std::pair<uint64_t, uint64_t>>& parts) {
  parts.clear();
  std::string window;
  for (uint64_t i = 1, start = begin; i <= count && start < size; ++i) {
    uint64_t end = size;
    if (i < count) {
      end = std::max(start, begin + (size - begin) * i / count) - 1;
      window.resize(4096);
      for (;;) {
        size_t got = 0;
        if (Result read = file.ReadAt(end, window.data(), window.size(), got); !read.ok()) {
          return read;
        }
        const size_t feed = std::string_view(window.data(), got).find('\n');
        if (feed != std::string_view::npos) {
          end += feed + 1;
          break;
        }
        end += got;
        if (got == 0) break;
      }
      end = std::min(end, size);
    }
    parts.emplace_back(start, end);
    start = end;
  }
  return Result::Ok();
}

}  // namespace vendrel
