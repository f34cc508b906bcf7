// Remote file systems on Windows: a network drive or a share (UNC path) is
// one whose volume the system reports as DRIVE_REMOTE.
#include <windows.h>

#include <vector>

#include "platform/remote_file_system.h"
#include "platform/support_win32.h"

namespace vendrel {

bool OnRemoteFileSystem(const std::string& path) {
  DWORD error = 0;
  const std::wstring full = platform::LongPath(path, error);
  if (full.empty()) return false;
  // The root of the volume the path lies on ("\\?\C:\", "\\?\UNC\server\share\").
  std::vector<wchar_t> volume(full.size() + 2);
  if (!GetVolumePathNameW(full.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return false;
  }
  return GetDriveTypeW(volume.data()) == DRIVE_REMOTE;
}

}  // namespace vendrel
