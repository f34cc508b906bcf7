// Helpers for the Windows tests: real entries made and read through the wide
// interface with long-form paths, independent of the file layer under test.
#pragma once

#include <windows.h>

#include <string>

#include "transfer/core/file_time.h"

namespace vendrel::testing {

// Whether the tests run under Wine rather than Windows.
bool UnderWine();

void MakeFolder(const std::string& path);
void MakeFile(const std::string& path, std::string_view content = "x");
FileTimes TimesOf(const std::string& path);  // an entry's own times (a link's)
void SetTimesOf(const std::string& path, const FileTimes& times);

// Whether this system keeps a creation time that SetFileTime can set, for a
// new file in `folder`. Wine on a Linux file system cannot set one; the
// reason goes to `why`.
bool CreationTimeIsSettable(const std::string& folder, std::string& why);

// Links. Each returns false, with the reason in `why`, where this system
// cannot make one.
// A second name `link` for file `target` (CreateHardLinkW).
bool MakeHardLink(const std::string& link, const std::string& target, std::string& why);
// A new folder `link` that is a junction to folder `target`, made as any
// unprivileged program makes one (FSCTL_SET_REPARSE_POINT). Wine 8 cannot.
bool MakeJunction(const std::string& link, const std::string& target, std::string& why);
// Under Wine only: a Unix symbolic link `link` to `target`, made with the
// Linux system call, as another user of the machine would make it. Wine
// shows such a link to a folder as a reparse point in listings only.
bool MakeUnixLink(const std::string& link, const std::string& target, std::string& why);

// Removes `path` and everything below it, read-only entries and paths past
// MAX_PATH included; links are removed, never followed.
void RemoveTree(const std::string& path);

// Times with distinct odd 100-nanosecond parts, derived from `seed`.
FileTimes TickTimes(int seed);

}  // namespace vendrel::testing
