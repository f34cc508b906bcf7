// Names as Windows sees them: canonical composition through the system's
// NormalizeString, and case as its file systems compare names. NTFS (and
// the system's CompareStringOrdinal, which the layer matches names with)
// takes two names as one when each UTF-16 unit of one has the upper case
// of the other's in the upcase table: one unit for one, no full folding
// ("straße" and "STRASSE" stay apart). LCMapStringEx maps by that same
// table unless asked for linguistic casing, so the folded form and
// SameFileName agree.
#include <windows.h>

#include <atomic>

#include "platform/support_win32.h"
#include "transfer/core/names.h"

namespace vendrel {

namespace {

// `text` in upper or lower case (`flags`: LCMAP_UPPERCASE or
// LCMAP_LOWERCASE) by the file systems' rules: as long as `text`. Kept as it
// is where the system refuses it.
std::wstring MapCase(const std::wstring& text, DWORD flags) {
  if (text.empty()) return text;
  std::wstring mapped(text.size(), L'\0');
  const int size = static_cast<int>(text.size());
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), size, mapped.data(), size, nullptr,
                    nullptr, 0) != size) {
    return text;
  }
  return mapped;
}

// What the system maps `c` (neither ASCII nor a surrogate) to, where that is
// one character; else `c`.
uint32_t AskSystem(uint32_t c, DWORD flags) {
  std::wstring unit;
  if (c >= 0x10000) {
    unit = {static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)),
            static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
  } else {
    unit = {static_cast<wchar_t>(c)};
  }
  const std::wstring mapped = MapCase(unit, flags);
  if (mapped.size() == 1 && (mapped[0] < 0xD800 || mapped[0] > 0xDFFF)) {
    return static_cast<uint16_t>(mapped[0]);
  }
  if (mapped.size() == 2 && mapped[0] >= 0xD800 && mapped[0] <= 0xDBFF && mapped[1] >= 0xDC00 &&
      mapped[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<uint32_t>(mapped[0]) - 0xD800) << 10) +
           (static_cast<uint32_t>(mapped[1]) - 0xDC00);
  }
  return c;
}

// The system's answers for the characters of the BMP, kept once asked (0:
// not yet): sorting a folder's names compares the same characters many
// times over.
std::atomic<uint16_t> known_upper[0x10000], known_lower[0x10000];

// One character mapped as MapCase maps it; a character the system maps to
// something other than one character, or a raw byte, is itself.
uint32_t MapOne(uint32_t c, DWORD flags) {
  const bool upper = flags == LCMAP_UPPERCASE;
  if (c < 0x80) {
    if (upper && c >= 'a' && c <= 'z') return c - ('a' - 'A');
    if (!upper && c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    return c;
  }
  if (c >= kRawByte || (c >= 0xD800 && c <= 0xDFFF)) return c;
  if (c >= 0x10000) return AskSystem(c, flags);
  std::atomic<uint16_t>& known = (upper ? known_upper : known_lower)[c];
  if (const uint16_t mapped = known.load(std::memory_order_relaxed); mapped != 0) return mapped;
  const uint32_t mapped = AskSystem(c, flags);
  if (mapped < 0x10000) known.store(static_cast<uint16_t>(mapped), std::memory_order_relaxed);
  return mapped;
}

}  // namespace

uint32_t LowerCase(uint32_t c) { return MapOne(c, LCMAP_LOWERCASE); }

uint32_t UpperCase(uint32_t c) { return MapOne(c, LCMAP_UPPERCASE); }

std::string NormalizedName(std::string_view name) {
  if (IsAscii(name) || !IsWellFormed(name)) return std::string(name);
  const std::wstring wide = platform::Widen(name);
  // The system gives an estimate of the size first; it says when that was
  // short (a negative size), and is asked again with what it says.
  int room =
      NormalizeString(NormalizationC, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  for (int tries = 0; room > 0 && tries < 4; ++tries) {
    std::wstring normal(static_cast<size_t>(room), L'\0');
    const int size = NormalizeString(NormalizationC, wide.data(), static_cast<int>(wide.size()),
                                     normal.data(), room);
    if (size > 0) {
      normal.resize(static_cast<size_t>(size));
      return platform::Narrow(normal);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    room = -size;
  }
  return std::string(name);
}

std::string FoldedName(std::string_view name) {
  if (IsAscii(name)) {
    std::string folded(name);
    for (char& c : folded) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return folded;
  }
  if (!IsWellFormed(name)) return std::string(name);
  return platform::Narrow(MapCase(platform::Widen(NormalizedName(name)), LCMAP_UPPERCASE));
}

// Names listed from the system are UTF-16 carried as UTF-8 (an unpaired
// surrogate as its generalised form), so that Widen gives back the units
// the system compares.
bool SameFileName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::wstring x = platform::Widen(a), y = platform::Widen(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vendrel
