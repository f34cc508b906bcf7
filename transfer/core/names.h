// How names compare on this platform: the characters of a name (UTF-8, a
// byte that begins no valid sequence standing for itself), canonical
// equivalence and case as Unicode and the platform's file systems see them,
// and the order a folder's entries are reported in. What the platform
// decides lives in platform/names_posix.cpp (utf8proc) and
// platform/names_win32.cpp (the system's own calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// A character in lower or in upper case, one character for one, as names
// are matched ignoring case character by character (a pattern's): on POSIX
// Unicode's simple mappings, on Windows its file systems' own (the upcase
// table NTFS compares names with). A character without case, or a raw byte,
// is itself.
uint32_t LowerCase(uint32_t c);
uint32_t UpperCase(uint32_t c);

// Whether `text` is ASCII throughout, as most names are: its own canonical
// form, its case told by ASCII's rules alone.
bool IsAscii(std::string_view text);

// Whether `text` is well-formed UTF-8 throughout. Names that are compare in
// the order of their bytes: that order is the order of their code points.
bool IsWellFormed(std::string_view text);

// The order a folder's entries are reported in: by code point, character by
// character; with `ignore_case`, characters that differ only in case count as
// one first (each taken to upper case and back to lower, so that '_' comes
// before the letters, as it does among lower case names), and names equal so
// are put in code point order. A name comes before every longer name it
// begins. Names are compared as they are, not normalized.
bool NameLess(std::string_view a, std::string_view b, bool ignore_case = kNamesIgnoreCase);

// The canonical form of a name (Unicode NFC): names that are canonically
// equivalent, as a name that went through a Mac (NFD) is to its original,
// have the same one. A name that is not well-formed UTF-8 is its own
// canonical form, so that it equals no other name.
std::string NormalizedName(std::string_view name);

// The form in which names that differ only in case are equal: the canonical
// form with its case folded. On POSIX Unicode's full case folding ("STRASSE"
// and "straße" are one); on Windows its file systems' upcase table, which
// maps one unit to one ("straße" stays apart from "STRASSE", as NTFS keeps
// them). A name that is not well-formed UTF-8 is kept as it is.
std::string FoldedName(std::string_view name);

// Whether `a` and `b` name one entry of a folder on this platform's file
// systems: the same bytes on POSIX; on Windows the same but for case, as the
// system compares names (CompareStringOrdinal ignoring case), without
// normalization.
bool SameFileName(std::string_view a, std::string_view b);

}  // namespace vendrel
