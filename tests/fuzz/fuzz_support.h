// What the fuzz harnesses share: a property that does not hold ends the run
// the way a crash does, so that libFuzzer keeps the input that broke it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/data_file.h"
#include "transfer/core/escape.h"

namespace vendrel::fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`; "" gives one empty piece.
inline std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Ends the run, naming the property and what it saw (escaped), when `holds`
// is false.
inline void Require(bool holds, const char* property, std::string_view seen = {},
                    std::string_view instead = {}) {
  if (holds) return;
  std::fprintf(stderr, "\nproperty broken: %s\n", property);
  if (!seen.empty()) std::fprintf(stderr, "  got:      %s\n", Escaped(seen).c_str());
  if (!instead.empty()) std::fprintf(stderr, "  expected: %s\n", Escaped(instead).c_str());
  std::abort();
}

// The input as a file that can only be read, at most `most` bytes a read.
class MemoryFile final : public DataFile {
 public:
  explicit MemoryFile(std::string_view bytes, size_t most = SIZE_MAX)
      : bytes_(bytes), most_(most) {}

  Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    got = offset >= bytes_.size() ? 0 : std::min({size, most_, bytes_.size() - offset});
    if (got > 0) std::memcpy(buffer, bytes_.data() + offset, got);
    return Result::Ok();
  }
  Result Size(uint64_t& size) const override {
    size = bytes_.size();
    return Result::Ok();
  }
  Result Identity(FileId& identity) const override {
    identity = FileId{9, 9};
    return Result::Ok();
  }
  Result Append(std::string_view) override { return Result::Failed("read only"); }
  Result Sync() override { return Result::Ok(); }
  Result Close() override { return Result::Ok(); }

 private:
  std::string_view bytes_;
  size_t most_;
};

}  // namespace vendrel::fuzz
