// Text in any script in the window's font. The designed font, "MS Sans
// Serif", is a bitmap font of one code page: GDI links no other font to it,
// so Cyrillic, Greek, CJK, Arabic or emoji in a name showed as boxes and
// bars. Where it has no glyph for a character, the first installed font of
// a list that has one shows it: the list's lines are drawn run by run, each
// run in the font that shows it; a field, which draws its text itself, gets
// the one font that shows its text best.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class FontFallback {
 public:
  FontFallback() = default;
  ~FontFallback();
  FontFallback(const FontFallback&) = delete;
  FontFallback& operator=(const FontFallback&) = delete;

  // Falls back from `designed` (the caller's, not owned) to fonts `height`
  // pixels high (as the designed font's negative lfHeight). Drops what the
  // fonts before it were.
  void Reset(HFONT designed, int height);

  HFONT designed() const { return designed_; }

  // The one font for all of `text`: the designed font where it shows every
  // character, else the font that shows the most of them.
  HFONT FontFor(std::wstring_view text);

  // `text` cut into runs, each with the font that shows it (the run before's
  // where that one shows the character too, so that a script's letters stay
  // together and are shaped together).
  struct Run {
    size_t begin, end;  // UTF-16 positions
    HFONT font;
  };
  std::vector<Run> Runs(std::wstring_view text);

  // The width of `text` drawn run by run.
  int Width(HDC dc, std::wstring_view text);

  // `text` as drawn in `width` pixels: whole where it fits, else shortened
  // in the middle ("C:\photos\...\beach.jpg"), keeping the end, which names
  // the file; a text without a folder separator is cut at its end.
  std::wstring Shortened(HDC dc, std::wstring_view text, int width);

  // Draws `text` run by run from `x` on the baseline-aligned line at `y`,
  // clipped to `clip`, in the colour selected in `dc`.
  void Draw(HDC dc, int x, int y, const RECT& clip, std::wstring_view text);

 private:
  // Index into fonts_ of the first font that shows the code point.
  size_t FontIndexFor(char32_t code_point, std::wstring_view units);

  HFONT designed_ = nullptr;
  std::vector<HFONT> fonts_;                     // designed_ first, then the fallbacks (owned)
  std::unordered_map<char32_t, size_t> chosen_;  // code point -> index into fonts_
};

// Whether GDI has the font `face` itself rather than a substitute.
bool FontInstalled(const wchar_t* face);

// Whether `font` has a glyph for every character of `text` (surrogate pairs
// included).
bool FontShows(HDC dc, HFONT font, std::wstring_view text);
