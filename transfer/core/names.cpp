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

uint32_t ToLower(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    const bool upper_even = (c <= 0x137 && c != 0x130 && c != 0x131) || (c >= 0x14A && c <= 0x177);
    const bool upper_odd = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (upper_even && c % 2 == 0) return c + 1;
    if (upper_odd && c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

uint32_t ToUpper(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x101 && c <= 0x17E) {
    const uint32_t upper = c - 1;
    if (ToLower(upper) == c) return upper;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

namespace {

// -1, 0 or 1 as `a` comes before, with or after `b`, folding case or not.
int Compare(std::string_view a, std::string_view b, bool fold) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = NextCharacter(a, i), y = NextCharacter(b, j);
    if (fold) {
      x = ToLower(x);
      y = ToLower(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool IsWellFormed(std::string_view text) {
  size_t i = 0;
  // ASCII eight bytes at a time, as most names are.
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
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
      const uint32_t fx = ToLower(x), fy = ToLower(y);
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
