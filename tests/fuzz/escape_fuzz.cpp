// The escaping of names in report lines, run logs and times files: any bytes
// escape to well-formed UTF-8 that holds no control character, no line or
// paragraph separator and no bidirectional control, and unescape to the very
// bytes they came from (quoted for a run-log record too).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "transfer/core/escape.h"
#include "transfer/times/times_file.h"

namespace vendrel::fuzz {
namespace {

// Whether `text` is well-formed UTF-8 free of what may break or reorder a
// line: C0 and C1 controls, DEL, U+2028/U+2029, U+202A-U+202E, U+2066-U+2069.
bool SafeOnOneLine(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++i;
      continue;
    }
    const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || i + length > text.size()) return false;
    uint32_t code = lead & (0x7fu >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    if ((code >= 0x80 && code <= 0x9f) || (code >= 0x2028 && code <= 0x202e) ||
        (code >= 0x2066 && code <= 0x2069)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace
}  // namespace vendrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrel;
  using fuzz::Require;
  const std::string_view name = fuzz::Text(data, size);
  const std::string escaped = Escaped(name);
  Require(fuzz::SafeOnOneLine(escaped), "an escaped name is safe on one line", escaped);
  std::string back;
  Require(Unescape(escaped, back), "an escaped name unescapes", escaped);
  Require(back == name, "an escaped name unescapes to itself", back, name);

  std::string quoted;
  AppendQuoted(quoted, escaped);
  Require(fuzz::SafeOnOneLine(quoted), "a quoted name is safe on one line", quoted);
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\') {
      ++i;  // an escape's second character, a quote or not
    } else {
      Require(quoted[i] != '"', "a quoted name holds no bare quote", quoted);
    }
  }
  Require(Unescape(quoted, back) && back == name, "a quoted name unescapes to itself", back, name);

  // Text that unescapes, escaped again, unescapes to the same bytes.
  if (Unescape(name, back)) {
    std::string again;
    Require(Unescape(Escaped(back), again) && again == back,
            "unescaped text escapes and unescapes to itself", again, back);
  }
  return 0;
}
