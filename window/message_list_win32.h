// Memo1 on Windows: the message list as a virtual list view. The program
// keeps the lines and the control asks for the few it shows, so a million
// lines cost their text and nothing per line in the control (a multi-line
// EDIT or a LISTBOX slows and grows with every line it holds). Selecting and
// copying are the program's: Ctrl+A, Ctrl+C and a context menu. The program
// draws each line too: in every script (see FontFallback), and shortened in
// the middle where it is wider than the list, so that the file name at its
// end stays readable.
#pragma once

#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "window/font_fallback_win32.h"

// Lines as one block of UTF-8 text and the end of each: one allocation per
// few thousand lines instead of one per line.
class LineStore {
 public:
  void Append(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  void Append(const LineStore& other);
  // Appends each line of `batch`, '\n' between them.
  void AppendLines(std::string_view batch) {
    for (size_t start = 0;;) {
      const size_t end = batch.find('\n', start);
      Append(batch.substr(start, end - start));
      if (end == std::string_view::npos) return;
      start = end + 1;
    }
  }
  void Clear() {
    text_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The heap the store holds, in bytes.
  size_t capacity_bytes() const { return text_.capacity() + ends_.capacity() * sizeof(size_t); }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

class MessageList {
 public:
  // The context menu's commands that the window carries out itself.
  enum Command : UINT { kNone = 0, kSaveList = 4, kUndo = 5 };

  // Creates the control as a child of `parent` with the control id `id`;
  // it draws its lines with `fonts` (the window's, which outlive it).
  void Create(HWND parent, int id, FontFallback& fonts);
  HWND handle() const { return list_; }

  const LineStore& lines() const { return lines_; }

  // Adds `batch` at the end. The list follows the newest line unless the
  // user has scrolled away from the end.
  void Append(const LineStore& batch);

  // Sets the control's bounds; its one column spans the client width.
  void Place(int left, int top, int width, int height);

  // The selected lines joined by CR LF (each line ended by one when there is
  // more than one), put on the clipboard. Returns false when nothing is
  // selected or the clipboard refused.
  bool CopySelection();
  std::wstring SelectedText() const;
  void SelectAll();
  // Every line, each ended by CR LF, on the clipboard; false when there is
  // none or the clipboard refused.
  bool CopyAll();
  // Every line as UTF-8, each ended by `line_end`.
  std::string AllText(std::string_view line_end) const;

  // Follows the newest line again, from the bottom.
  void Follow();

  // The parent forwards these: WM_NOTIFY from the control, and
  // WM_CONTEXTMENU at `screen` (-1, -1 from the keyboard). The menu returns
  // the command chosen that the window carries out (kSaveList, kUndo), or
  // kNone; `can_undo` makes "Undo the last run" choosable.
  bool OnNotify(const NMHDR& header, LRESULT& result);
  Command ShowContextMenu(POINT screen, bool can_undo);
  // The context menu itself; the caller destroys it.
  HMENU CreateContextMenu(bool can_undo) const;

  // The text shown for line `index` in `width` pixels: the whole line, or
  // the line shortened in the middle.
  std::wstring ShownText(size_t index, int width);

 private:
  void FitColumn();
  LRESULT OnCustomDraw(NMLVCUSTOMDRAW& draw);

  HWND list_ = nullptr;
  FontFallback* fonts_ = nullptr;
  LineStore lines_;
  std::wstring shown_;  // the text of the line the control asked for last
};
