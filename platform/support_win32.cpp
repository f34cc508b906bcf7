/*
 * Converts text between the layer's UTF-8 and the system's UTF-16, and builds long paths and error
 * texts on top of that. Widen decodes through DecodeOne, and Narrow does the reverse: any sequence
 * of units put through Narrow and then Widen comes back unchanged. The other way round this fails
 * for malformed bytes, which Widen replaces. LongPath widens its input before asking the system,
 * and ErrorText narrows what the system answers.
 */
#include "platform/support_win32.h"

#include <cstdint>

namespace vendrel::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point of generalised UTF-8 at text[i], advancing i. Lone
// surrogates (ED A0..BF xx) are accepted: they are how Narrow carries them.
char32_t DecodeOne(std::string_view text, size_t& i) {
  // Unsigned, since a signed char would make bytes from 0x80 up negative and break the range
  // tests.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and F5 and up only values past U+10FFFF, so none of
  // them counts as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Only the lead is skipped, so a good character after a broken one survives: C3 41 gives
      // U+FFFD, then "A".
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (value < minimum || value > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const char32_t c = DecodeOne(utf8, i);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<uint16_t>(utf16[i]);
    // A high surrogate without a low one after it stays as it is and takes the three-byte branch
    // below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      const char32_t low = static_cast<uint16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::wstring LongPath(std::string_view utf8, DWORD& error) {
  error = ERROR_SUCCESS;
  const std::wstring path = Widen(utf8);
  if (path.rfind(LR"(\\?\)", 0) == 0) return path;
  // The system reads up to the first null, so a name containing one would become a different,
  // shorter path.
  if (path.empty() || path.find(L'\0') != std::wstring::npos) {
    error = ERROR_INVALID_NAME;
    return {};
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD needed =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (needed == 0) {
      error = GetLastError();
      return {};
    }
    // On success `needed` leaves out the terminator, so a fit is strictly smaller: 300 characters
    // need 301, then return 300.
    if (needed < full.size()) {
      full.resize(needed);
      break;
    }
    full.resize(needed);  // too small: `needed` counts the terminator
  }
  // Must come before the share test, which this prefix would match too.
  if (full.rfind(LR"(\\.\)", 0) == 0) return full;  // a device: no long form
  if (full.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

std::string ErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  // The system allocated the buffer, so it is freed here once copied.
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(error);
  return Narrow(text);
}

}  // namespace vendrel::platform
