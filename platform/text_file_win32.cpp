#include <windows.h>

#include "platform/win32_support.h"
#include "transfer/text_file.h"

namespace vendrel {

std::string AppendToTextFile(const std::string& name, std::string_view bytes) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring path = win32::LongPath(name, error);
  if (path.empty()) return win32::ErrorText(error);
  // OPEN_ALWAYS creates the file empty when it is missing. Asking only for
  // FILE_APPEND_DATA (no FILE_WRITE_DATA) puts every write at the end of the
  // file, even when another program appends too.
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32::ErrorText(GetLastError());
  std::string failure;
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (WriteFile(file, bytes.data(), chunk, &written, nullptr) == 0) {
      failure = win32::ErrorText(GetLastError());
      break;
    }
    if (written == 0) {
      failure = win32::ErrorText(ERROR_WRITE_FAULT);
      break;
    }
    bytes.remove_prefix(written);
  }
  if (CloseHandle(file) == 0 && failure.empty()) failure = win32::ErrorText(GetLastError());
  return failure;
}

}  // namespace vendrel
