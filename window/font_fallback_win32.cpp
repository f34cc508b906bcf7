#include "window/font_fallback_win32.h"

#include <usp10.h>

#include <algorithm>
#include <array>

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

// Whether the font selected in `dc` shows the one code point `units`: by
// its glyph index for the basic plane, by Uniscribe's shaping beyond it
// (GetGlyphIndicesW reads single UTF-16 units).
bool SelectedFontShows(HDC dc, std::wstring_view units) {
  if (units.size() == 1) {
    if (units[0] < 0x20) return true;  // escaped before it is shown
    WORD glyph = 0;
    return GetGlyphIndicesW(dc, units.data(), 1, &glyph, GGI_MARK_NONEXISTING_GLYPHS) == 1 &&
           glyph != 0xFFFF;
  }
  SCRIPT_ITEM items[4] = {};
  int count = 0;
  if (ScriptItemize(units.data(), static_cast<int>(units.size()), 3, nullptr, nullptr, items,
                    &count) != S_OK) {
    return false;
  }
  SCRIPT_CACHE cache = nullptr;
  SCRIPT_FONTPROPERTIES properties = {};
  properties.cBytes = sizeof(properties);
  bool shows = ScriptGetFontProperties(dc, &cache, &properties) == S_OK;
  for (int i = 0; shows && i < count; ++i) {
    WORD glyphs[8] = {};
    WORD clusters[4] = {};
    SCRIPT_VISATTR attributes[8] = {};
    int glyph_count = 0;
    SCRIPT_ANALYSIS analysis = items[i].a;
    const int begin = items[i].iCharPos;
    const int end = items[i + 1].iCharPos;
    shows = ScriptShape(dc, &cache, units.data() + begin, end - begin, 8, &analysis, glyphs,
                        clusters, attributes, &glyph_count) == S_OK;
    for (int g = 0; shows && g < glyph_count; ++g) {
      shows = glyphs[g] != 0 && glyphs[g] != properties.wgDefault;
    }
  }
  ScriptFreeCache(&cache);
  return shows;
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
    // A space or a mark the run before can show stays in it.
    if (!runs.empty() && runs.back().font != font && index == 0) {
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
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.data() + run.begin, static_cast<int>(run.end - run.begin),
                          &size);
    width += size.cx;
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
  const size_t separator = text.find_last_of(L"\\/");
  size_t end_from = separator == std::wstring_view::npos ? text.size() / 2 : separator;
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
  const UINT align = SetTextAlign(dc, TA_BASELINE | TA_LEFT);
  for (const Run& run : Runs(text)) {
    SelectObject(dc, run.font);
    const int length = static_cast<int>(run.end - run.begin);
    ExtTextOutW(dc, x, y, ETO_CLIPPED, &clip, text.data() + run.begin, static_cast<UINT>(length),
                nullptr);
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.data() + run.begin, length, &size);
    x += size.cx;
  }
  SetTextAlign(dc, align);
  SelectObject(dc, previous);
}
