#include "tests/win32_test_support.h"

#include <gtest/gtest.h>

#include "platform/win32_support.h"

namespace vendrel::testing {

namespace {

// The last name is joined as it is: making a path absolute would drop a
// trailing dot or space from it.
std::wstring Long(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos || cut + 1 == path.size()) {
    ADD_FAILURE() << "not a path with a folder: " << path;
    return {};
  }
  DWORD error = 0;
  std::wstring folder = win32::LongPath(path.substr(0, cut + 1), error);
  EXPECT_FALSE(folder.empty()) << path << ": " << win32::ErrorText(error);
  if (folder.back() != L'\\') folder += L'\\';
  return folder + win32::Widen(path.substr(cut + 1));
}

FILETIME ToFiletime(const FileTime& t) {
  const uint64_t ticks = t.ToWindowsTicks();
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

FileTime FromFiletime(const FILETIME& t) {
  return FileTime::FromWindowsTicks((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                    t.dwLowDateTime);
}

HANDLE OpenOwn(const std::string& path, DWORD access) {
  return CreateFileW(Long(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

void RemoveLong(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW data;
    const HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") RemoveLong(path + L"\\" + name);
      } while (FindNextFileW(listing, &data));
      FindClose(listing);
    }
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void MakeDir(const std::string& path) {
  ASSERT_NE(CreateDirectoryW(Long(path).c_str(), nullptr), 0)
      << path << ": " << win32::ErrorText(GetLastError());
}

void MakeFile(const std::string& path, std::string_view content) {
  const HANDLE file = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << win32::ErrorText(GetLastError());
  DWORD written = 0;
  const bool ok =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) != 0;
  CloseHandle(file);
  ASSERT_TRUE(ok && written == content.size()) << path;
}

FileTimes TimesOf(const std::string& path) {
  FileTimes times;
  const HANDLE handle = OpenOwn(path, FILE_READ_ATTRIBUTES);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << win32::ErrorText(GetLastError());
  if (handle == INVALID_HANDLE_VALUE) return times;
  FILETIME creation, access, write;
  EXPECT_NE(GetFileTime(handle, &creation, &access, &write), 0) << path;
  CloseHandle(handle);
  times.creation = FromFiletime(creation);
  times.access = FromFiletime(access);
  times.write = FromFiletime(write);
  return times;
}

void SetTimesOf(const std::string& path, const FileTimes& times) {
  const HANDLE handle = OpenOwn(path, FILE_WRITE_ATTRIBUTES);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << win32::ErrorText(GetLastError());
  const FILETIME creation = ToFiletime(times.creation.value_or(FileTime{}));
  const FILETIME access = ToFiletime(times.access), write = ToFiletime(times.write);
  const bool ok = SetFileTime(handle, times.creation ? &creation : nullptr, &access, &write) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  ASSERT_TRUE(ok) << path << ": " << win32::ErrorText(error);
}

bool CreationTimeIsSettable(const std::string& folder, std::string& why) {
  const std::string probe = folder + "\\creation-probe";
  MakeFile(probe);
  FileTimes times = TickTimes(99);
  SetTimesOf(probe, times);
  const FileTimes got = TimesOf(probe);
  RemoveTree(probe);
  if (got.creation == times.creation) return true;
  why = "this file system does not keep a settable creation time (set " +
        times.creation->ToString() + ", read back " + got.creation->ToString() + ")" +
        (UnderWine() ? ": Wine on a Linux file system" : "");
  return false;
}

void RemoveTree(const std::string& path) { RemoveLong(Long(path)); }

FileTimes TickTimes(int seed) {
  // About 2006 to 2010, each with a 100-nanosecond part that is not zero.
  FileTimes times;
  times.creation = FileTime::FromWindowsTicks(128'000'000'000'000'001ULL + seed * 10'000'003ULL);
  times.access = FileTime::FromWindowsTicks(129'000'000'000'000'003ULL + seed * 10'000'007ULL);
  times.write = FileTime::FromWindowsTicks(130'000'000'000'000'007ULL + seed * 10'000'009ULL);
  return times;
}

}  // namespace vendrel::testing
