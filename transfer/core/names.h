// How names compare on this platform: the characters of a name (UTF-8, a
// byte that begins no valid sequence standing for itself), the case
// mappings Windows file systems ignore, and the order a folder's entries are
// reported in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vendrel {

// Whether names differ only by case on this platform: Windows file systems
// ignore case, POSIX ones do not.
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// A byte that begins no valid UTF-8 sequence stands for itself, above every
// code point, so that it matches only itself and sorts after every letter.
inline constexpr uint32_t kRawByte = 0x110000;

// The character of `text` at `i` (a code point, or kRawByte plus the byte);
// moves `i` past it.
uint32_t NextCharacter(std::string_view text, size_t& i);

// The simple case mappings of the Latin (ASCII, Latin-1, Latin Extended-A),
// Greek and Cyrillic letters, enough for names as Windows compares them in
// the languages that use these alphabets. Other characters map to
// themselves.
uint32_t ToLower(uint32_t c);
uint32_t ToUpper(uint32_t c);

// Whether `text` is well-formed UTF-8 throughout. Names that are compare in
// the order of their bytes: that order is the order of their code points.
bool IsWellFormed(std::string_view text);

// The order a folder's entries are reported in: by code point, character by
// character; with `ignore_case`, letters in either case count as one first,
// and names equal so are put in code point order. A name comes before every
// longer name it begins.
bool NameLess(std::string_view a, std::string_view b, bool ignore_case = kNamesIgnoreCase);

}  // namespace vendrel
