#include "window/Folder_win32.h"

#include <shlobj.h>

std::wstring InitialFolder;

int CALLBACK BrowseFolderCallback(HWND dialog, UINT message, LPARAM /*data*/,
                                  LPARAM /*callback_data*/) {
  if (message == BFFM_INITIALIZED) {
    const auto path = reinterpret_cast<LPARAM>(InitialFolder.c_str());
    // The shell may refuse a folder it has not seen yet (one made just
    // before); asked again, it finds it.
    if (!SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, path)) {
      SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, path);
    }
  }
  return 0;
}

std::wstring BrowseFolder(HWND owner, const std::wstring& title, const std::wstring& initialFolder,
                          bool allowNewFolder) {
  InitialFolder = initialFolder;
  wchar_t path[MAX_PATH + 1] = {};
  BROWSEINFOW info = {};
  info.hwndOwner = owner;
  info.pidlRoot = nullptr;  // the whole namespace, from the desktop down
  info.pszDisplayName = path;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  if (!allowNewFolder) info.ulFlags |= BIF_NONEWFOLDERBUTTON;
  info.lpfn = InitialFolder.empty() ? nullptr : BrowseFolderCallback;
  info.lParam = 0;

  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (chosen == nullptr) return {};
  std::wstring result;
  if (SHGetPathFromIDListW(chosen, path)) result = path;
  CoTaskMemFree(chosen);  // the shell's task allocator
  return result;
}
