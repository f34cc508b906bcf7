// The folder picker behind the "..." buttons, on the shell's folder dialog.
#pragma once

#include <windows.h>

#include <string>

// The folder the next picker preselects; each BrowseFolder call sets it.
extern std::wstring InitialFolder;

// Shows the shell's modal folder dialog owned by `owner` and centred on it,
// titled `title`, offering only file-system folders, with the folder
// `initialFolder` names preselected when it exists (for a path too long for
// the shell, the deepest folder above it that the shell can show). Returns
// the chosen folder's full path, or an empty text
// when the user cancelled or the choice has no file-system path.
// `allowNewFolder` false leaves out the dialog's "Make New Folder" button.
std::wstring BrowseFolder(HWND owner, const std::wstring& title, const std::wstring& initialFolder,
                          bool allowNewFolder);

// The shell calls this while the dialog runs: on BFFM_INITIALIZED it centres
// the dialog on its owner and selects InitialFolder. Returns 0 for every
// message.
int CALLBACK BrowseFolderCallback(HWND dialog, UINT message, LPARAM data, LPARAM callback_data);
