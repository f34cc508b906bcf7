#include "window/Folder_win32.h"

#include <shlobj.h>

#include <algorithm>
#include <cwchar>

std::wstring InitialFolder;

namespace {

// Paths as long as Windows allows, for a folder chosen deep in a tree.
constexpr DWORD kLongPath = 32768;

// Centres the dialog on the window that owns it (the shell puts it at the
// screen's corner), within the owner's monitor.
void CentreOnOwner(HWND dialog) {
  HWND owner = GetWindow(dialog, GW_OWNER);
  if (owner == nullptr) return;
  RECT on = {}, size = {};
  GetWindowRect(owner, &on);
  GetWindowRect(dialog, &size);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor);
  const LONG width = size.right - size.left, height = size.bottom - size.top;
  LONG left = (on.left + on.right - width) / 2, top = (on.top + on.bottom - height) / 2;
  left = std::max(monitor.rcWork.left, std::min(left, monitor.rcWork.right - width));
  top = std::max(monitor.rcWork.top, std::min(top, monitor.rcWork.bottom - height));
  SetWindowPos(dialog, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Selects InitialFolder in the dialog. The shell's namespace holds no
// folder whose path is MAX_PATH characters or longer (on Windows as under
// Wine), so for a deeper folder the dialog opens at the deepest folder
// above it that the shell can show, rather than at the desktop.
void SelectInitialFolder(HWND dialog) {
  std::wstring path = InitialFolder;
  while (!path.empty()) {
    PIDLIST_ABSOLUTE folder = nullptr;
    if (path.size() < MAX_PATH &&
        SUCCEEDED(SHParseDisplayName(path.c_str(), nullptr, &folder, 0, nullptr))) {
      CoTaskMemFree(folder);
      break;
    }
    if (InitialFolder.size() < MAX_PATH) break;  // a folder that is not there: as typed
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos || separator < 3) break;
    path.resize(separator);
  }
  const auto text = reinterpret_cast<LPARAM>(path.c_str());
  // The shell may refuse a folder it has not seen yet (one made just
  // before); asked again, it finds it.
  if (!SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, text)) {
    SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, text);
  }
}

}  // namespace

int CALLBACK BrowseFolderCallback(HWND dialog, UINT message, LPARAM /*data*/,
                                  LPARAM /*callback_data*/) {
  if (message == BFFM_INITIALIZED) {
    CentreOnOwner(dialog);
    if (!InitialFolder.empty()) SelectInitialFolder(dialog);
  }
  return 0;
}

std::wstring BrowseFolder(HWND owner, const std::wstring& title, const std::wstring& initialFolder,
                          bool allowNewFolder) {
  InitialFolder = initialFolder;
  wchar_t name[MAX_PATH + 1] = {};
  BROWSEINFOW info = {};
  info.hwndOwner = owner;
  info.pidlRoot = nullptr;  // the whole namespace, from the desktop down
  info.pszDisplayName = name;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  if (!allowNewFolder) info.ulFlags |= BIF_NONEWFOLDERBUTTON;
  // Always: it centres the dialog on its owner, and preselects the folder.
  info.lpfn = BrowseFolderCallback;
  info.lParam = 0;

  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (chosen == nullptr) return {};
  std::wstring result(kLongPath, L'\0');
  if (SHGetPathFromIDListEx(chosen, result.data(), kLongPath, GPFIDL_DEFAULT)) {
    result.resize(wcslen(result.c_str()));
  } else {
    result.clear();
  }
  CoTaskMemFree(chosen);  // the shell's task allocator
  return result;
}
