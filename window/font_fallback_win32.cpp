#include "window/font_fallback_win32.h"

#include <usp10.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <vector>

namespace {

// Faces to fall back to, in order: the interface fonts of Windows and
// Wine, which GDI itself links to further fonts on Windows, then fonts with
// wide coverage, CJK, and symbols and emoji. Only those installed are used.
constexpr std::array<const wchar_t*, 21> kFallbackFaces = {
    L"Tahoma",
    L"Segoe UI",
    L"Microsoft Sans Serif",
    L"Arial",
    L"DejaVu Sans",
    L"Microsoft YaHei UI",
    L"Yu Gothic UI",
    L"Meiryo UI",
    L"Malgun Gothic",
    L"Microsoft JhengHei UI",
    L"SimSun",
    L"MS Gothic",
    L"Droid Sans Fallback",
    L"Noto Sans CJK SC",
    L"WenQuanYi Micro Hei",
    L"Segoe UI Emoji",
    L"Segoe UI Symbol",
    L"Symbola",
    L"Noto Emoji",
    L"Noto Sans Symbols2",
    L"Arial Unicode MS",
};

constexpr wchar_t kEllipsis[] = L"...";

bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The length in UTF-16 units of the code point at `at`.
size_t UnitsAt(std::wstring_view text, size_t at) {
  return IsHighSurrogate(text[at]) && at + 1 < text.size() && IsLowSurrogate(text[at + 1]) ? 2 : 1;
}

char32_t CodePoint(std::wstring_view units) {
  if (units.size() == 2) {
    return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(units[1]) - 0xDC00);
  }
  return units[0];
}

uint32_t BigEndian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Whether the outline font selected in `dc` maps `code_point`, by its
// character map's subtable for the whole of Unicode (format 12). Neither
// GetGlyphIndicesW (one UTF-16 unit at a time) nor Uniscribe's shaping
// (which under Wine gives a bitmap font glyphs it has not) can tell.
bool OutlineFontHas(HDC dc, char32_t code_point) {
  constexpr DWORD kCmap = 'c' | 'm' << 8 | 'a' << 16 | 'p' << 24;
  const DWORD size = GetFontData(dc, kCmap, 0, nullptr, 0);
  if (size == GDI_ERROR || size < 4) return false;
  std::vector<unsigned char> cmap(size);
  if (GetFontData(dc, kCmap, 0, cmap.data(), size) != size) return false;
  const uint32_t tables = BigEndian(&cmap[2], 2);
  for (uint32_t t = 0; t < tables && 4 + 8 * (t + 1) <= size; ++t) {
    const unsigned char* record = &cmap[4 + 8 * t];
    const uint32_t platform = BigEndian(record, 2), encoding = BigEndian(record + 2, 2);
    const uint32_t offset = BigEndian(record + 4, 4);
    const bool full_unicode = (platform == 3 && encoding == 10) || (platform == 0 && encoding >= 4);
    if (!full_unicode || offset + 16 > size || BigEndian(&cmap[offset], 2) != 12) continue;
    const uint32_t groups = BigEndian(&cmap[offset + 12], 4);
    for (uint32_t g = 0; g < groups && offset + 16 + 12 * (g + 1) <= size; ++g) {
      const unsigned char* group = &cmap[offset + 16 + 12 * g];
      if (code_point >= BigEndian(group, 4) && code_point <= BigEndian(group + 4, 4)) {
        return BigEndian(group + 8, 4) != 0;
      }
    }
  }
  return false;
}

// Whether the font selected in `dc` shows the one code point `units`: by
// its glyph index for the basic plane, by its character map beyond it.
bool SelectedFontShows(HDC dc, std::wstring_view units) {
  if (units.size() == 1) {
    if (units[0] < 0x20) return true;  // escaped before it is shown
    WORD glyph = 0;
    return GetGlyphIndicesW(dc, units.data(), 1, &glyph, GGI_MARK_NONEXISTING_GLYPHS) == 1 &&
           glyph != 0xFFFF;
  }
  return OutlineFontHas(dc, CodePoint(units));
}

// Measures `run` in the font selected in `dc`, and draws it with its top at
// `top` from `x` when `clip` is given: through Uniscribe, which shapes it,
// orders right-to-left text and takes a surrogate pair as the one character
// it is (GDI's ExtTextOutW under Wine draws each half as a missing glyph).
int RunOut(HDC dc, std::wstring_view run, int x, int top, const RECT* clip) {
  SCRIPT_STRING_ANALYSIS analysis = nullptr;
  const int length = static_cast<int>(run.size());
  if (ScriptStringAnalyse(dc, run.data(), length, length * 3 / 2 + 16, -1, SSA_GLYPHS, 0, nullptr,
                          nullptr, nullptr, nullptr, nullptr, &analysis) != S_OK) {
    SIZE size = {};
    GetTextExtentPoint32W(dc, run.data(), length, &size);
    if (clip != nullptr) {
      ExtTextOutW(dc, x, top, ETO_CLIPPED, clip, run.data(), static_cast<UINT>(length), nullptr);
    }
    return size.cx;
  }
  const SIZE* size = ScriptString_pSize(analysis);
  const int width = size != nullptr ? size->cx : 0;
  if (clip != nullptr) ScriptStringOut(analysis, x, top, ETO_CLIPPED, clip, 0, 0, FALSE);
  ScriptStringFree(&analysis);
  return width;
}

}  // namespace

bool FontInstalled(const wchar_t* face) {
  HFONT font =
      CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
  HDC dc = GetDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, font);
  wchar_t chosen[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, chosen);
  SelectObject(dc, previous);
  ReleaseDC(nullptr, dc);
  DeleteObject(font);
  return _wcsicmp(chosen, face) == 0;
}

bool FontShows(HDC dc, HFONT font, std::wstring_view text) {
  HGDIOBJ previous = SelectObject(dc, font);
  bool shows = true;
  for (size_t at = 0; shows && at < text.size();) {
    const size_t units = UnitsAt(text, at);
    shows = SelectedFontShows(dc, text.substr(at, units));
    at += units;
  }
  SelectObject(dc, previous);
  return shows;
}

FontFallback::~FontFallback() { Reset(nullptr, 0); }

void FontFallback::Reset(HFONT designed, int height) {
  for (size_t i = 1; i < fonts_.size(); ++i) DeleteObject(fonts_[i]);
  fonts_.clear();
  chosen_.clear();
  designed_ = designed;
  if (designed == nullptr) return;
  fonts_.push_back(designed);
  LOGFONTW shape = {};
  GetObjectW(designed, sizeof(shape), &shape);
  for (const wchar_t* face : kFallbackFaces) {
    if (_wcsicmp(face, shape.lfFaceName) == 0 || !FontInstalled(face)) continue;
    fonts_.push_back(CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, face));
  }
}

size_t FontFallback::FontIndexFor(char32_t code_point, std::wstring_view units) {
  if (const auto found = chosen_.find(code_point); found != chosen_.end()) return found->second;
  size_t index = 0;
  HDC dc = CreateCompatibleDC(nullptr);
  for (size_t i = 0; i < fonts_.size(); ++i) {
    if (FontShows(dc, fonts_[i], units)) {
      index = i;
      break;
    }
  }
  DeleteDC(dc);
  chosen_.emplace(code_point, index);
  return index;
}

HFONT FontFallback::FontFor(std::wstring_view text) {
  if (fonts_.empty()) return designed_;
  // Each font's count of the characters it shows; the designed font wins
  // ties, then the earlier fallback.
  std::vector<size_t> shown(fonts_.size(), 0);
  HDC dc = CreateCompatibleDC(nullptr);
  for (size_t at = 0; at < text.size();) {
    const size_t units = UnitsAt(text, at);
    const std::wstring_view one = text.substr(at, units);
    if (FontIndexFor(CodePoint(one), one) == 0) {
      for (size_t& count : shown) ++count;  // the designed font's: shown by every font here
    } else {
      for (size_t i = 0; i < fonts_.size(); ++i) shown[i] += FontShows(dc, fonts_[i], one);
    }
    at += units;
  }
  DeleteDC(dc);
  return fonts_[static_cast<size_t>(std::max_element(shown.begin(), shown.end()) - shown.begin())];
}

std::vector<FontFallback::Run> FontFallback::Runs(std::wstring_view text) {
  std::vector<Run> runs;
  HDC dc = nullptr;
  for (size_t at = 0; at < text.size();) {
    const size_t units = UnitsAt(text, at);
    const std::wstring_view one = text.substr(at, units);
    size_t index = fonts_.empty() ? 0 : FontIndexFor(CodePoint(one), one);
    HFONT font = fonts_.empty() ? designed_ : fonts_[index];
    // A space or a mark the run before can show stays in it (Arabic words
    // and the spaces between them are one run, ordered as one); letters and
    // digits the designed font has are its own.
    if (!runs.empty() && runs.back().font != font && index == 0 && !std::iswalnum(one[0])) {
      if (dc == nullptr) dc = CreateCompatibleDC(nullptr);
      if (FontShows(dc, runs.back().font, one)) font = runs.back().font;
    }
    if (!runs.empty() && runs.back().font == font) {
      runs.back().end = at + units;
    } else {
      runs.push_back({at, at + units, font});
    }
    at += units;
  }
  if (dc != nullptr) DeleteDC(dc);
  return runs;
}

int FontFallback::Width(HDC dc, std::wstring_view text) {
  int width = 0;
  HGDIOBJ previous = SelectObject(dc, designed_);
  for (const Run& run : Runs(text)) {
    SelectObject(dc, run.font);
    width += RunOut(dc, text.substr(run.begin, run.end - run.begin), 0, 0, nullptr);
  }
  SelectObject(dc, previous);
  return width;
}

std::wstring FontFallback::Shortened(HDC dc, std::wstring_view text, int width) {
  if (Width(dc, text) <= width) return std::wstring(text);
  const auto joined = [&](size_t keep_start, size_t end_from) {
    return std::wstring(text.substr(0, keep_start)) + kEllipsis +
           std::wstring(text.substr(end_from));
  };
  // The end from the last folder separator on: the file name and what the
  // line says of it. Of the start, as much as fits before the ellipsis.
  // A line that names no path (a summary) keeps its start instead.
  const size_t separator = text.find_last_of(L"\\/");
  size_t end_from = separator == std::wstring_view::npos ? text.size() : separator;
  if (Width(dc, joined(0, end_from)) > width) {
    // Even the end does not fit: as much of it as does, after the ellipsis.
    size_t low = end_from, high = text.size();
    while (low < high) {
      const size_t mid = (low + high) / 2;
      if (Width(dc, joined(0, mid)) <= width) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return joined(0, low);
  }
  size_t low = 0, high = end_from;
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    if (Width(dc, joined(mid, end_from)) <= width) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // Not between the two halves of a surrogate pair.
  if (low > 0 && IsHighSurrogate(text[low - 1])) --low;
  return joined(low, end_from);
}

void FontFallback::Draw(HDC dc, int x, int y, const RECT& clip, std::wstring_view text) {
  HGDIOBJ previous = SelectObject(dc, designed_);
  const UINT align = SetTextAlign(dc, TA_TOP | TA_LEFT);
  for (const Run& run : Runs(text)) {
    SelectObject(dc, run.font);
    // Each font's own ascent above the common baseline.
    TEXTMETRICW metrics = {};
    GetTextMetricsW(dc, &metrics);
    x += RunOut(dc, text.substr(run.begin, run.end - run.begin), x, y - metrics.tmAscent, &clip);
  }
  SetTextAlign(dc, align);
  SelectObject(dc, previous);
}
