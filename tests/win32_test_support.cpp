#include "tests/win32_test_support.h"

#include <gtest/gtest.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "platform/support_win32.h"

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
  std::wstring folder = platform::LongPath(path.substr(0, cut + 1), error);
  EXPECT_FALSE(folder.empty()) << path << ": " << platform::ErrorText(error);
  if (folder.back() != L'\\') folder += L'\\';
  return folder + platform::Widen(path.substr(cut + 1));
}

FILETIME ToFiletime(const FileTime& t) {
  // The low half is what the cast to 32 bits keeps: ticks 0x100000002 give low 2 and high 1.
  const uint64_t ticks = t.ToWindowsTicks();
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

FileTime FromFiletime(const FILETIME& t) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return FileTime::FromWindowsTicks((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                    t.dwLowDateTime);
}

// The caller closes the handle. Backup semantics are what let CreateFileW open a folder, and the
// reparse flag makes it open a link itself.
HANDLE OpenOwn(const std::string& path, DWORD access) {
  return CreateFileW(Long(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Wine's Unix name for long-form `path`; empty on Windows.
std::string UnixName(const std::wstring& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  // Looked up at run time: a program linked to this name would not load on Windows, which has no
  // such export.
  const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* name = to_unix(path.c_str());
  std::string result = name != nullptr ? name : "";
  // Wine allocates the name on the process heap and leaves it to the caller, so it is freed once
  // copied.
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Windows code has no call that makes or removes a Unix link, and Wine
// follows one wherever it is opened: under Wine the tests call Linux itself.
constexpr long kLinuxUnlink = 87, kLinuxSymlink = 88;  // x86-64 system call numbers
// Returns what the kernel does: 0 when these calls succeed, a negative error number when they
// fail, with errno untouched. The instruction itself overwrites rcx and r11, so both are listed as
// clobbered.
long LinuxCall(long number, const char* first, const char* second = nullptr) {
#if defined(__x86_64__)
  long result = 0;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(first), "S"(second)
               : "rcx", "r11", "memory");
  return result;
#else
  (void)number, (void)first, (void)second;
  return -38;  // ENOSYS
#endif
}

// `attributes` are the entry's as its folder lists them: only the listing
// shows a Unix link under Wine as a reparse point, so it is not followed.
void RemoveLong(const std::wstring& path, DWORD attributes) {
  // A path that does not exist has these attributes, so removing it does nothing.
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Windows refuses to delete a read-only entry, so that bit goes first and the others stay.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  // A link to a folder is not listed: going through it would delete the contents of its target.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW data;
    const HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        // Following ".." would climb out of the tree and delete its parent.
        if (name != L"." && name != L"..") RemoveLong(path + L"\\" + name, data.dwFileAttributes);
      } while (FindNextFileW(listing, &data));
      FindClose(listing);
    }
  }
  // A link to a folder is removed as a folder on Windows; Wine removes a
  // Unix link as its target, so Linux removes it.
  if (RemoveDirectoryW(path.c_str()) == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      UnderWine()) {
    LinuxCall(kLinuxUnlink, UnixName(path).c_str());
  }
}

}  // namespace

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void MakeFolder(const std::string& path) {
  ASSERT_NE(CreateDirectoryW(Long(path).c_str(), nullptr), 0)
      << path << ": " << platform::ErrorText(GetLastError());
}

void MakeFile(const std::string& path, std::string_view content) {
  const HANDLE file = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << platform::ErrorText(GetLastError());
  DWORD written = 0;
  const bool ok =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) != 0;
  CloseHandle(file);
  ASSERT_TRUE(ok && written == content.size()) << path;
}

FileTimes TimesOf(const std::string& path) {
  FileTimes times;
  const HANDLE handle = OpenOwn(path, FILE_READ_ATTRIBUTES);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << platform::ErrorText(GetLastError());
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
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path << ": " << platform::ErrorText(GetLastError());
  const FILETIME creation = ToFiletime(times.creation.value_or(FileTime{}));
  const FILETIME access = ToFiletime(times.access), write = ToFiletime(times.write);
  const bool ok = SetFileTime(handle, times.creation ? &creation : nullptr, &access, &write) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  ASSERT_TRUE(ok) << path << ": " << platform::ErrorText(error);
}

bool CreationTimeIsSettable(const std::string& folder, std::string& why) {
  const std::string probe = folder + "\\creation-probe";
  MakeFile(probe);
  FileTimes times = TickTimes(99);
  SetTimesOf(probe, times);
  const FileTimes got = TimesOf(probe);
  RemoveTree(probe);
  // The match must be exact to the tick, so a file system that rounds creation times also counts
  // as not keeping them.
  if (got.creation == times.creation) return true;
  why = "this file system does not keep a settable creation time (set " +
        times.creation->ToString() + ", read back " + got.creation->ToString() + ")" +
        (UnderWine() ? ": Wine on a Linux file system" : "");
  return false;
}

bool MakeHardLink(const std::string& link, const std::string& target, std::string& why) {
  if (CreateHardLinkW(Long(link).c_str(), Long(target).c_str(), nullptr) == 0) {
    why = "cannot make a hard link here: " + platform::ErrorText(GetLastError());
    return false;
  }
  return true;
}

bool MakeJunction(const std::string& link, const std::string& target, std::string& why) {
  // The reparse data of a mount point: the target in NT form ("\??\C:\dir")
  // and as it is printed, each ended by a NUL that the lengths leave out.
  const std::wstring print = Long(target).substr(4);  // without "\\?\"
  const std::wstring substitute = L"\\??\\" + print;
  const size_t path_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  struct Header {
    DWORD tag;
    WORD data_length, reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
  };
  std::vector<char> buffer(sizeof(Header) + path_bytes, '\0');
  Header header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(8 + path_bytes);
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>(header.substitute_length + sizeof(wchar_t));
  header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(), header.substitute_length);
  std::memcpy(buffer.data() + sizeof header + header.print_offset, print.c_str(),
              header.print_length);

  if (CreateDirectoryW(Long(link).c_str(), nullptr) == 0) {
    why = link + ": " + platform::ErrorText(GetLastError());
    return false;
  }
  const HANDLE folder = OpenOwn(link, GENERIC_WRITE);
  DWORD returned = 0;
  const bool made =
      folder != INVALID_HANDLE_VALUE &&
      DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  const DWORD error = GetLastError();
  if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  if (!made) {
    RemoveDirectoryW(Long(link).c_str());
    why = std::string("cannot make a junction here") + (UnderWine() ? " (Wine)" : "") +
          ": FSCTL_SET_REPARSE_POINT: " + platform::ErrorText(error);
  }
  return made;
}

bool MakeUnixLink(const std::string& link, const std::string& target, std::string& why) {
  if (!UnderWine()) {
    why = "Unix symbolic links exist only under Wine";
    return false;
  }
  const std::string unix_link = UnixName(Long(link)), unix_target = UnixName(Long(target));
  if (unix_link.empty() || unix_target.empty()) {
    why = "no Unix name for " + link + " or " + target;
    return false;
  }
  // The target comes first here, the reverse of this function's own parameters.
  const long error = LinuxCall(kLinuxSymlink, unix_target.c_str(), unix_link.c_str());
  if (error != 0) {
    why = "symlink(2) failed with error " + std::to_string(-error);
    return false;
  }
  return true;
}

void RemoveTree(const std::string& path) {
  const std::wstring long_path = Long(path);
  RemoveLong(long_path, GetFileAttributesW(long_path.c_str()));
}

FileTimes TickTimes(int seed) {
  // About 2006 to 2010, each with a 100-nanosecond part that is not zero.
  FileTimes times;
  // Each seed moves the times by about a second and a few ticks: seed 2 adds 20,000,006, so
  // creation ends in 7 ticks past a whole second. Rounding to seconds would therefore show.
  times.creation = FileTime::FromWindowsTicks(128'000'000'000'000'001ULL + seed * 10'000'003ULL);
  times.access = FileTime::FromWindowsTicks(129'000'000'000'000'003ULL + seed * 10'000'007ULL);
  times.write = FileTime::FromWindowsTicks(130'000'000'000'000'007ULL + seed * 10'000'009ULL);
  return times;
}

}  // namespace vendrel::testing
