#include "transfer/core/names.h"

#include <algorithm>
#include <cstring>

namespace vendrel {

uint32_t NextCharacter(std::string_view text, size_t& i) {
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t value = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return kRawByte + lead;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kRawByte + lead;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kRawByte + lead;
  }
  i += length;
  return value;
}

namespace {

// The character the report order puts `c` with when case is ignored.
uint32_t OrderFold(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return LowerCase(UpperCase(c));
}

// -1, 0 or 1 as `a` comes before, with or after `b`, folding case or not.
int Compare(std::string_view a, std::string_view b, bool fold) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = NextCharacter(a, i), y = NextCharacter(b, j);
    if (fold && x != y) {
      x = OrderFold(x);
      y = OrderFold(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The length of the ASCII run that `text` begins with, read eight bytes at a
// time.
size_t AsciiPrefix(std::string_view text) {
  size_t i = 0;
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsAscii(std::string_view text) { return AsciiPrefix(text) == text.size(); }

bool IsWellFormed(std::string_view text) {
  size_t i = AsciiPrefix(text);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (NextCharacter(text, i) >= kRawByte) {
      return false;
    }
  }
  return true;
}

bool NameLess(std::string_view a, std::string_view b, bool ignore_case) {
  // Most names are ASCII: their bytes are their characters. Compared byte by
  // byte while both are; the rest, from the first character that is not, as
  // characters.
  const size_t common = std::min(a.size(), b.size());
  size_t i = 0;
  int exact = 0;  // the first difference of the ASCII part, case and all
  for (; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) break;
    if (x == y) continue;
    if (ignore_case) {
      const uint32_t fx = OrderFold(x), fy = OrderFold(y);
      if (fx != fy) return fx < fy;
      if (exact == 0) exact = x < y ? -1 : 1;
    } else {
      return x < y;
    }
  }
  const std::string_view rest_a = a.substr(i), rest_b = b.substr(i);
  if (ignore_case) {
    if (const int folded = Compare(rest_a, rest_b, /*fold=*/true); folded != 0) return folded < 0;
  }
  if (exact != 0) return exact < 0;
  return Compare(rest_a, rest_b, /*fold=*/false) < 0;
}

}  // namespace vendrel
