// Which file system holds a folder on Windows, for the times it can hold and
// what tells it from others: the volume's own answers
// (GetVolumeInformationByHandleW), as volume_posix.cpp learns them on Linux.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file_system_win32.h"

namespace vendrel::platform {

namespace {

// Whether the volume that holds `handle` keeps DOS times and numbers its
// entries by where they lie; false where the system does not say.
bool DosVolume(HANDLE handle, bool& known) {
  wchar_t name[MAX_PATH + 1] = {};
  known = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name,
                                        MAX_PATH + 1) != 0;
  const std::wstring_view file_system(name);
  return known && (file_system.starts_with(L"FAT") || file_system == L"exFAT");
}

}  // namespace

TimeRange VolumeRange(HANDLE handle) {
  bool known = false;
  return DosVolume(handle, known) ? LocalDosTimes() : kWindowsTimes;
}

VolumeId IdentifyVolume(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandle(handle, &info) == 0) return {};
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08lX", info.dwVolumeSerialNumber);
  bool known = false;
  const bool dos = DosVolume(handle, known);
  return VolumeId{.id = std::string("serial:") + serial, .stable_ids = !dos};
}

}  // namespace vendrel::platform
