// Helpers shared by the Windows file layer and the Windows text file: text
// conversion at the system interface, long-form paths and failure texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "transfer/core/file_system.h"

namespace vendrel::platform {

// An open file's identity: volume serial number and file index.
inline FileId IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// UTF-8 to UTF-16 and back. Windows names are sequences of 16-bit units that
// need not be valid UTF-16: an unpaired surrogate is carried as its 3-byte
// generalised UTF-8 form (WTF-8), so that every name listed can be named
// again. Invalid UTF-8 bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The long form of `path` ("\\?\C:\dir", "\\?\UNC\server\share\dir"): made
// absolute against the current directory first, so that neither MAX_PATH nor
// the rules that strip trailing dots and spaces apply to the names joined to
// it later. Paths already in the "\\?\" form are kept as they are. Empty, with
// the failure in `error`, when the path cannot be made absolute.
std::wstring LongPath(std::string_view utf8, DWORD& error);

// The system's text for `error` ("Access is denied."), without the trailing
// line break and spaces; "Windows error N" when the system has none.
std::string ErrorText(DWORD error);

// No such entry. A name this volume rejects (one made on another system) can
// have no counterpart here either.
inline bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// A failed call as a result, the same two on both systems: Failure is
// kFailed whatever the error (where a missing file is as much a failure as
// any other); EntryFailure, for a call on an entry, is kMissing where the
// entry is not there (IsNotFound).
inline Result Failure(DWORD error) { return Result::Failed(ErrorText(error)); }
inline Result EntryFailure(DWORD error) {
  return IsNotFound(error) ? Result::Missing(ErrorText(error)) : Failure(error);
}

}  // namespace vendrel::platform
