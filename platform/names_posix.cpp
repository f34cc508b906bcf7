// Names as Unicode sees them, through utf8proc: canonical composition (NFC),
// full case folding and the simple case mappings. POSIX file systems take
// names as bytes, so two names are one entry only when their bytes are.
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "transfer/core/names.h"

namespace vendrel {

namespace {

// Well-formed, non-ASCII `name` as utf8proc maps it with `options`; kept as
// it is where utf8proc refuses it (it refuses nothing well-formed).
std::string Map(std::string_view name, utf8proc_option_t options) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                   static_cast<utf8proc_ssize_t>(name.size()), &mapped, options);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (size < 0) return std::string(name);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(size));
}

}  // namespace

uint32_t LowerCase(uint32_t c) {
  if (c >= kRawByte) return c;
  return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

uint32_t UpperCase(uint32_t c) {
  if (c >= kRawByte) return c;
  return static_cast<uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

std::string NormalizedName(std::string_view name) {
  if (IsAscii(name) || !IsWellFormed(name)) return std::string(name);
  return Map(name, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

std::string FoldedName(std::string_view name) {
  if (IsAscii(name)) {
    std::string folded(name);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return folded;
  }
  if (!IsWellFormed(name)) return std::string(name);
  return Map(
      name, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
}

bool SameFileName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace vendrel
