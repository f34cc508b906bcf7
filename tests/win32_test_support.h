// Helpers for the Windows tests: real entries made and read through the wide
// interface with long-form paths, independent of the file layer under test.
#pragma once

#include <windows.h>

#include <string>

#include "transfer/file_time.h"

namespace vendrel::testing {

// Whether the tests run under Wine rather than Windows.
bool UnderWine();

void MakeDir(const std::string& path);
void MakeFile(const std::string& path, std::string_view content = "x");
FileTimes TimesOf(const std::string& path);  // an entry's own times (a link's)
void SetTimesOf(const std::string& path, const FileTimes& times);

// Whether this system keeps a creation time that SetFileTime can set, for a
// new file in `folder`. Wine on a Linux file system cannot set one; the
// reason goes to `why`.
bool CreationTimeIsSettable(const std::string& folder, std::string& why);

// Removes `path` and everything below it, read-only entries and paths past
// MAX_PATH included; links are removed, never followed.
void RemoveTree(const std::string& path);

// Times with distinct odd 100-nanosecond parts, derived from `seed`.
FileTimes TickTimes(int seed);

}  // namespace vendrel::testing
