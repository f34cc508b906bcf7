#include "window/message_list_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "platform/win32_support.h"

namespace {

enum MenuCommand : UINT { kCopy = 1, kSelectAll = 2 };

}  // namespace

void LineStore::Append(const LineStore& other) {
  const size_t base = text_.size();
  text_.append(other.text_);
  ends_.reserve(ends_.size() + other.ends_.size());
  for (size_t end : other.ends_) ends_.push_back(base + end);
}

void MessageList::Create(HWND parent, int id) {
  const INITCOMMONCONTROLSEX classes = {sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&classes);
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
  ListView_SetBkColor(list_, background);
  ListView_SetTextBkColor(list_, background);
  ListView_SetTextColor(list_, GetSysColor(COLOR_WINDOWTEXT));
  LVCOLUMNW column = {};
  column.mask = LVCF_WIDTH;
  column.cx = 100;
  ListView_InsertColumn(list_, 0, &column);
}

void MessageList::Append(const LineStore& batch) {
  if (batch.empty()) return;
  const int before = static_cast<int>(lines_.size());
  const int top = ListView_GetTopIndex(list_);
  const int page = ListView_GetCountPerPage(list_);
  // Following when the last line was in view (or nothing was there yet).
  const bool follow = before == 0 || top + page >= before;
  lines_.Append(batch);
  const int count = static_cast<int>(lines_.size());
  ListView_SetItemCountEx(list_, count, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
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

void MessageList::Place(int left, int top, int width, int height) {
  MoveWindow(list_, left, top, width, height, TRUE);
  FitColumn();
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
  return vendrel::win32::Widen(text);
}

bool MessageList::CopySelection() {
  const std::wstring text = SelectedText();
  if (text.empty()) return false;
  if (!OpenClipboard(list_)) return false;
  EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  bool copied = false;
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    copied = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    if (!copied) GlobalFree(memory);
  }
  CloseClipboard();
  return copied;
}

void MessageList::SelectAll() { ListView_SetItemState(list_, -1, LVIS_SELECTED, LVIS_SELECTED); }

bool MessageList::OnNotify(const NMHDR& header, LRESULT& result) {
  if (header.hwndFrom != list_) return false;
  if (header.code == LVN_GETDISPINFOW) {
    LVITEMW& item = reinterpret_cast<NMLVDISPINFOW&>(const_cast<NMHDR&>(header)).item;
    if ((item.mask & LVIF_TEXT) && item.cchTextMax > 0 && item.iItem >= 0 &&
        static_cast<size_t>(item.iItem) < lines_.size()) {
      shown_ = vendrel::win32::Widen(lines_[static_cast<size_t>(item.iItem)]);
      const size_t length = std::min(shown_.size(), static_cast<size_t>(item.cchTextMax - 1));
      std::wmemcpy(item.pszText, shown_.data(), length);
      item.pszText[length] = L'\0';
    }
    result = 0;
    return true;
  }
  if (header.code == LVN_KEYDOWN) {
    const auto& key = reinterpret_cast<const NMLVKEYDOWN&>(header);
    if (GetKeyState(VK_CONTROL) < 0 && key.wVKey == 'C') CopySelection();
    if (GetKeyState(VK_CONTROL) < 0 && key.wVKey == 'A') SelectAll();
    result = 0;
    return true;
  }
  return false;
}

void MessageList::ShowContextMenu(POINT screen) {
  if (screen.x == -1 && screen.y == -1) {  // from the keyboard: at the focused line
    RECT line = {};
    const int focused = ListView_GetNextItem(list_, -1, LVNI_FOCUSED);
    if (focused < 0 || !ListView_GetItemRect(list_, focused, &line, LVIR_BOUNDS)) {
      GetClientRect(list_, &line);
    }
    screen = {line.left, line.bottom};
    ClientToScreen(list_, &screen);
  }
  HMENU menu = CreatePopupMenu();
  const UINT copy_state = ListView_GetSelectedCount(list_) > 0 ? MF_ENABLED : MF_GRAYED;
  AppendMenuW(menu, MF_STRING | copy_state, kCopy, L"&Copy\tCtrl+C");
  AppendMenuW(menu, MF_STRING | (lines_.empty() ? MF_GRAYED : MF_ENABLED), kSelectAll,
              L"Select &All\tCtrl+A");
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, screen.x, screen.y, 0, list_, nullptr));
  DestroyMenu(menu);
  if (chosen == kCopy) CopySelection();
  if (chosen == kSelectAll) SelectAll();
}
