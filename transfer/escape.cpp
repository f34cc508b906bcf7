#include "transfer/escape.h"

#include "transfer/file_system.h"

namespace vendrel {

namespace {
// Where "\" is not the separator (POSIX) a name may hold one; it is doubled
// so that a name holding "\n" reads apart from one holding a newline.
constexpr bool kEscapeBackslash = kSeparator != '\\';

bool PassesThrough(unsigned char byte) {
  return byte >= 0x20 && byte != 0x7f && !(kEscapeBackslash && byte == '\\');
}
}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Every report line passes through here, and nearly every name is free of
  // control characters: bytes that pass through are appended a run at a time.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (PassesThrough(byte)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (byte) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      case '\\': out += '\\'; break;
      default:
        out += 'x';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace vendrel
