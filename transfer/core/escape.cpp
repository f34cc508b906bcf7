#include "transfer/core/escape.h"

#include <cstdint>

#include "transfer/core/file_system.h"

namespace vendrel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where "\" is not the separator (POSIX) a name may hold one; it is doubled
// so that a name holding "\n" reads apart from one holding a newline.
constexpr bool kEscapeBackslash = kSeparator != '\\';

bool PassesThrough(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7f && !(kEscapeBackslash && byte == '\\');
}

// The length of the well-formed UTF-8 sequence at the start of `text` (2 to
// 4 bytes; overlong forms, surrogates and values past U+10FFFF are not well
// formed) with its code point in `code`, or 0.
size_t Utf8Sequence(std::string_view text, uint32_t& code) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  size_t length = 0;
  uint32_t low = 0;  // the smallest code point of that length
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1fu, low = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0fu, low = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07u, low = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (at(i) & 0x3fu);
  }
  if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

bool IsEscapedCodePoint(uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += '\\';
  switch (byte) {
    case '\n':
      out += 'n';
      break;
    case '\r':
      out += 'r';
      break;
    case '\t':
      out += 't';
      break;
    case '\\':
      out += '\\';
      break;
    default:
      out += 'x';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  // Every report line passes through here, and nearly every name is plain
  // ASCII: bytes that pass through are appended a run at a time.
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (PassesThrough(byte)) {
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t length = byte >= 0x80 ? Utf8Sequence(text.substr(i), code) : 0;
    if (length > 0 && !IsEscapedCodePoint(code)) {
      i += length;  // any other character passes through
      continue;
    }
    out.append(text.data() + run, i - run);
    if (length > 0) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
      i += length;
    } else {
      AppendByteEscape(out, byte);
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void AppendQuoted(std::string& out, std::string_view escaped) {
  for (size_t quote; (quote = escaped.find('"')) != std::string_view::npos;) {
    out.append(escaped.substr(0, quote));
    out += "\\\"";
    escaped.remove_prefix(quote + 1);
  }
  out.append(escaped);
}

}  // namespace vendrel
