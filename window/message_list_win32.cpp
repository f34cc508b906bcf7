/*
 * Keeps the message lines in a LineStore and shows them through an owner-data list view that is
 * told only how many there are. Create comes first, since it stores the control handle and the
 * fonts that scrolling and drawing use. Append adds a batch to the store and then raises the
 * control's count; painting later comes back through OnNotify, which passes custom draw to
 * OnCustomDraw. Copied text is taken from the store, not from the control, and goes through Widen
 * to the clipboard.
 */
#include "window/message_list_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "platform/support_win32.h"
#include "window/form_design.h"

namespace {

// These share one menu with MessageList::Command (4 and 5), so the values must stay distinct
// across both enums, and none may be 0, which TrackPopupMenu returns when nothing is chosen.
enum MenuCommand : UINT { kCopy = 1, kSelectAll = 2, kCopyAll = 3 };

// Room left and right of a line's text inside its row.
constexpr int kTextMargin = 4;

// Empty text is turned away before the clipboard is opened, so what was on it stays. After
// EmptyClipboard the former content is gone, even if the copy then fails.
bool PutOnClipboard(HWND owner, const std::wstring& text) {
  if (text.empty() || !OpenClipboard(owner)) return false;
  EmptyClipboard();
  // CF_UNICODETEXT needs its terminating null, hence the + 1: "ab" takes 3 units, 6 bytes.
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  bool copied = false;
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    // On success the system owns the memory and it must not be freed here; on failure it is still
    // ours.
    copied = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    if (!copied) GlobalFree(memory);
  }
  CloseClipboard();
  return copied;
}

}  // namespace

// The ends are offsets into the store's own text, so those taken over are shifted by the length
// before the append: with "ab" and "c" held (ends 2, 3), a batch of "de" (end 2) gets the end 5.
void LineStore::Append(const LineStore& other) {
  const size_t base = text_.size();
  text_.append(other.text_);
  ends_.reserve(ends_.size() + other.ends_.size());
  for (size_t end : other.ends_) ends_.push_back(base + end);
}

void MessageList::Create(HWND parent, int id, FontFallback& fonts) {
  fonts_ = &fonts;
  const INITCOMMONCONTROLSEX classes = {sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&classes);
  // Created with no size; Place gives it its bounds. LVS_OWNERDATA is what makes the control hold
  // a count instead of the items.
  list_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_CLIPSIBLINGS |
                              LVS_REPORT | LVS_OWNERDATA | LVS_NOCOLUMNHEADER | LVS_SHOWSELALWAYS |
                              LVS_NOSORTHEADER,
                          0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                          GetModuleHandleW(nullptr), nullptr);
  ListView_SetExtendedListViewStyle(list_, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  // clScrollBar: the scroll bar track's colour, which sets the list apart
  // from the panel.
  const COLORREF background = GetSysColor(COLOR_SCROLLBAR);
  // The same system colour fills unselected rows in OnCustomDraw, so the area below the last row
  // matches them.
  ListView_SetBkColor(list_, background);
  ListView_SetTextBkColor(list_, background);
  ListView_SetTextColor(list_, GetSysColor(COLOR_WINDOWTEXT));
  // A report view needs a column to show its items in; the width of 100 holds only until FitColumn
  // sets it.
  LVCOLUMNW column = {};
  column.mask = LVCF_WIDTH;
  column.cx = 100;
  ListView_InsertColumn(list_, 0, &column);
}

void MessageList::Append(const LineStore& batch) {
  if (batch.empty()) return;
  const int before = static_cast<int>(lines_.size());
  // The scroll position is read before the count changes, as it is compared with the old end. With
  // 50 lines and 10 to a page, a top line of 40 reaches the end and follows; 39 does not.
  const int top = ListView_GetTopIndex(list_);
  const int page = ListView_GetCountPerPage(list_);
  // Following when the last line was in view (or nothing was there yet).
  const bool follow = before == 0 || top + page >= before;
  lines_.Append(batch);
  const int count = static_cast<int>(lines_.size());
  // The flags keep the control from repainting everything and from moving the scroll position, so
  // a user reading older lines is not disturbed.
  ListView_SetItemCountEx(list_, count, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
  // Once the old lines overfill the page the bar is already there, and the width no longer
  // changes: with a page of 10, a batch added to 11 lines still refits, one added to 12 does not.
  if (before <= page + 1) FitColumn();  // the vertical scroll bar may have come
  if (follow) ListView_EnsureVisible(list_, count - 1, FALSE);
}

// The one column spans the client width, so no horizontal scroll bar comes;
// a line too long to show ends in an ellipsis and is copied whole.
void MessageList::FitColumn() {
  RECT client = {};
  GetClientRect(list_, &client);
  ListView_SetColumnWidth(list_, 0, std::max<LONG>(0, client.right - client.left));
}

// The lines are shortened for the list's width: all of them are drawn
// again for the new one.
void MessageList::Place(int left, int top, int width, int height) {
  // The move comes first because FitColumn reads the new client width.
  MoveWindow(list_, left, top, width, height, TRUE);
  FitColumn();
  InvalidateRect(list_, nullptr, TRUE);
}

void MessageList::Follow() {
  if (!lines_.empty()) ListView_EnsureVisible(list_, static_cast<int>(lines_.size()) - 1, FALSE);
}

// `index` must be below the number of lines, as it is not checked here. `width` is the room for
// the text alone; OnCustomDraw takes the two margins off the row before it shortens.
std::wstring MessageList::ShownText(size_t index, int width) {
  const std::wstring line = vendrel::platform::Widen(lines_[index]);
  HDC dc = GetDC(list_);
  std::wstring shown = fonts_->Shortened(dc, line, width);
  ReleaseDC(list_, dc);
  return shown;
}

// Each line drawn by the program, run by run in the fonts that show it and
// shortened to the row, in the list's colours or the selection's.
LRESULT MessageList::OnCustomDraw(NMLVCUSTOMDRAW& draw) {
  // Without this answer to the first stage the control would not send the stage for each row.
  if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (draw.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
  const auto index = static_cast<size_t>(draw.nmcd.dwItemSpec);
  if (index >= lines_.size()) return CDRF_DODEFAULT;
  HDC dc = draw.nmcd.hdc;
  RECT row = {};
  ListView_GetItemRect(list_, static_cast<int>(index), &row, LVIR_BOUNDS);
  RECT client = {};
  GetClientRect(list_, &client);
  // The fill reaches the client edge whatever the column's width is at the moment.
  row.right = client.right;
  // The state is asked of the control because the one in the draw structure is not reliable under
  // LVS_SHOWSELALWAYS.
  const bool selected =
      ListView_GetItemState(list_, static_cast<int>(index), LVIS_SELECTED) & LVIS_SELECTED;
  const bool focused = GetFocus() == list_;
  const int background = selected ? (focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE) : COLOR_SCROLLBAR;
  FillRect(dc, &row, GetSysColorBrush(background));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(selected && focused ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  RECT text = row;
  text.left += kTextMargin;
  text.right -= kTextMargin;
  const std::wstring line = vendrel::platform::Widen(lines_[index]);
  const std::wstring shown = fonts_->Shortened(dc, line, text.right - text.left);
  TEXTMETRICW metrics = {};
  // The baseline comes from the designed font alone, so it does not shift with the fonts a line's
  // characters need. A row from 0 to 20 with a height of 16 and an ascent of 13 gives 0 + 2 + 13 =
  // 15.
  HGDIOBJ previous = SelectObject(dc, fonts_->designed());
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  const int baseline = row.top + (row.bottom - row.top - metrics.tmHeight) / 2 + metrics.tmAscent;
  fonts_->Draw(dc, text.left, baseline, text, shown);
  if (focused &&
      (ListView_GetItemState(list_, static_cast<int>(index), LVIS_FOCUSED) & LVIS_FOCUSED)) {
    DrawFocusRect(dc, &row);
  }
  // The row is complete; the default drawing would paint the control's own text over it.
  return CDRF_SKIPDEFAULT;
}

std::wstring MessageList::SelectedText() const {
  std::string text;
  int selected = 0;
  for (int i = ListView_GetNextItem(list_, -1, LVNI_SELECTED); i >= 0;
       i = ListView_GetNextItem(list_, i, LVNI_SELECTED)) {
    if (selected++ > 0) text += "\r\n";
    text.append(lines_[static_cast<size_t>(i)]);
  }
  if (selected > 1) text += "\r\n";
  return vendrel::platform::Widen(text);
}

bool MessageList::CopySelection() { return PutOnClipboard(list_, SelectedText()); }

bool MessageList::CopyAll() {
  return PutOnClipboard(list_, vendrel::platform::Widen(AllText("\r\n")));
}

std::string MessageList::AllText(std::string_view line_end) const {
  std::string text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    text.append(lines_[i]);
    text.append(line_end);
  }
  return text;
}

// The index -1 applies the state to all items at once.
void MessageList::SelectAll() { ListView_SetItemState(list_, -1, LVIS_SELECTED, LVIS_SELECTED); }

// False means the notification was not handled, and `result` is then left untouched.
bool MessageList::OnNotify(const NMHDR& header, LRESULT& result) {
  if (header.hwndFrom != list_) return false;
  if (header.code == LVN_GETDISPINFOW) {
    LVITEMW& item = reinterpret_cast<NMLVDISPINFOW&>(const_cast<NMHDR&>(header)).item;
    if ((item.mask & LVIF_TEXT) && item.cchTextMax > 0 && item.iItem >= 0 &&
        static_cast<size_t>(item.iItem) < lines_.size()) {
      shown_ = vendrel::platform::Widen(lines_[static_cast<size_t>(item.iItem)]);
      // cchTextMax counts the terminator, so a buffer of 260 takes at most 259 characters. The
      // check for > 0 above keeps the subtraction from going negative.
      const size_t length = std::min(shown_.size(), static_cast<size_t>(item.cchTextMax - 1));
      std::wmemcpy(item.pszText, shown_.data(), length);
      item.pszText[length] = L'\0';
    }
    result = 0;
    return true;
  }
  if (header.code == NM_CUSTOMDRAW) {
    result = OnCustomDraw(reinterpret_cast<NMLVCUSTOMDRAW&>(const_cast<NMHDR&>(header)));
    return true;
  }
  if (header.code == LVN_KEYDOWN) {
    const auto& key = reinterpret_cast<const NMLVKEYDOWN&>(header);
    // A negative key state means the key is down. wVKey is a virtual key code, so Shift and Caps
    // Lock make no difference.
    if (GetKeyState(VK_CONTROL) < 0 && key.wVKey == 'C') CopySelection();
    if (GetKeyState(VK_CONTROL) < 0 && key.wVKey == 'A') SelectAll();
    result = 0;
    return true;
  }
  return false;
}

HMENU MessageList::CreateContextMenu(bool can_undo) const {
  const auto caption = [](const char* text, const char* keys = nullptr) {
    std::wstring wide = vendrel::platform::Widen(text);
    // Menus set what follows a tab in a column of its own, used here for the shortcut.
    if (keys != nullptr) wide += L'\t' + vendrel::platform::Widen(keys);
    return wide;
  };
  const UINT any = lines_.empty() ? MF_GRAYED : MF_ENABLED;
  HMENU menu = CreatePopupMenu();
  const UINT copy_state = ListView_GetSelectedCount(list_) > 0 ? MF_ENABLED : MF_GRAYED;
  AppendMenuW(menu, MF_STRING | copy_state, kCopy, L"&Copy\tCtrl+C");
  AppendMenuW(menu, MF_STRING | any, kSelectAll, L"Select &All\tCtrl+A");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | any, kCopyAll, caption(vendrel::design::kCopyAllCaption).c_str());
  AppendMenuW(menu, MF_STRING | any, kSaveList, caption(vendrel::design::kSaveListCaption).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (can_undo ? MF_ENABLED : MF_GRAYED), kUndo,
              caption(vendrel::design::kUndoCaption, "Ctrl+Z").c_str());
  return menu;
}

MessageList::Command MessageList::ShowContextMenu(POINT screen, bool can_undo) {
  if (screen.x == -1 && screen.y == -1) {  // from the keyboard: at the focused line
    RECT line = {};
    const int focused = ListView_GetNextItem(list_, -1, LVNI_FOCUSED);
    if (focused < 0 || !ListView_GetItemRect(list_, focused, &line, LVIR_BOUNDS)) {
      GetClientRect(list_, &line);
    }
    // The lower left corner puts the menu under the line rather than over it.
    screen = {line.left, line.bottom};
    ClientToScreen(list_, &screen);
  }
  HMENU menu = CreateContextMenu(can_undo);
  // With TPM_RETURNCMD the choice is the return value and no WM_COMMAND is sent, so the list's own
  // commands are carried out below.
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, screen.x, screen.y, 0, list_, nullptr));
  DestroyMenu(menu);
  if (chosen == kCopy) CopySelection();
  if (chosen == kSelectAll) SelectAll();
  if (chosen == kCopyAll) CopyAll();
  if (chosen == kSaveList || chosen == kUndo) return static_cast<Command>(chosen);
  return kNone;
}
