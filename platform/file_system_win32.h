// The inside of the Windows file layer, for the layer and its tests: what it
// knows of the volume that holds an open folder (volume_win32.cpp), as
// file_system_posix.h says it for POSIX.
#pragma once

#include <windows.h>

#include "transfer/core/file_system.h"

namespace vendrel::platform {

// The times the volume that holds `handle` can hold, by its file system's
// name: FAT's and exFAT's in local time, as Windows keeps them there; every
// other's (NTFS, ReFS, a share) what FILETIME holds.
TimeRange VolumeRange(HANDLE handle);

// What tells the volume that holds `handle` from every other across mounts
// (FileSystem::VolumeIdOf): its serial number. FAT and exFAT number their
// entries by where they lie, which a move changes.
VolumeId IdentifyVolume(HANDLE handle);

}  // namespace vendrel::platform
