// The file layer on Windows: the wide interface with long-form paths, so that
// neither the ANSI code page nor MAX_PATH limits which entries are found.
// Names are UTF-8 inside the program and UTF-16 at the system interface.
#include <windows.h>

#include "platform/win32_support.h"
#include "transfer/file_system.h"

namespace vendrel {

namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

FileTime FromFiletime(const FILETIME& t) {
  return FileTime::FromWindowsTicks((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                    t.dwLowDateTime);
}

// SetFileTime treats a zero FILETIME as "leave this time as it is", which is
// also what a time before 1601 converts to.
FILETIME ToFiletime(const FileTime& t) {
  const uint64_t ticks = t.ToWindowsTicks();
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// No such entry. A name this volume rejects (one made on another system) can
// have no counterpart here either.
bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// An entry's result from the failure of a call on it: gone (or never there)
// is kMissing, anything else kFailed.
FsResult FromError(DWORD error) {
  return IsNotFound(error) ? FsResult::Missing(ErrorText(error))
                           : FsResult::Failed(ErrorText(error));
}

// Whether long-form folder path `path` (ending with "\") is a volume root: a
// drive, a volume name or a share, whose trailing "\" is part of its name.
bool IsRoot(std::wstring_view path) {
  constexpr std::wstring_view kUnc = LR"(\\?\UNC\)";
  constexpr std::wstring_view kLong = LR"(\\?\)";
  size_t separators_allowed = 1;  // "C:\", "Volume{...}\"
  if (path.substr(0, kUnc.size()) == kUnc) {
    path.remove_prefix(kUnc.size());
    separators_allowed = 2;  // "server\share\"
  } else if (path.substr(0, kLong.size()) == kLong) {
    path.remove_prefix(kLong.size());
  }
  size_t separators = 0;
  for (const wchar_t c : path) separators += c == L'\\' ? 1 : 0;
  return separators <= separators_allowed;
}

class Win32Folder final : public Folder {
 public:
  // `path` is in long form and ends with "\", so that a name joined to it
  // forms the entry's path (also for a drive root, "\\?\C:\").
  Win32Folder(std::wstring path, FolderId id) : path_(std::move(path)), id_(id) {}
  ~Win32Folder() override {
    if (listing_ != INVALID_HANDLE_VALUE) FindClose(listing_);
  }
  Win32Folder(const Win32Folder&) = delete;
  Win32Folder& operator=(const Win32Folder&) = delete;

  FolderId id() const override { return id_; }

  // The path of entry `name`; an empty name is the folder itself, without
  // its trailing "\" unless it is a root ("\\?\C:\", "\\?\UNC\server\share\").
  std::wstring EntryPath(std::string_view name) const {
    if (!name.empty()) return path_ + Widen(name);
    return IsRoot(path_) ? path_ : path_.substr(0, path_.size() - 1);
  }

  // The next listed entry; the listing starts on first use, since folders of
  // the new tree are never listed.
  const WIN32_FIND_DATAW* Next() {
    if (ended_) return nullptr;
    if (listing_ == INVALID_HANDLE_VALUE) {
      // FindExInfoBasic skips the 8.3 short names the walk never uses.
      listing_ = FindFirstFileExW((path_ + L"*").c_str(), FindExInfoBasic, &data_,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
      ended_ = listing_ == INVALID_HANDLE_VALUE;
    } else {
      ended_ = FindNextFileW(listing_, &data_) == 0;
    }
    return ended_ ? nullptr : &data_;
  }

 private:
  std::wstring path_;
  FolderId id_;
  HANDLE listing_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data_{};
  bool ended_ = false;
};

Win32Folder& Native(Folder& folder) { return static_cast<Win32Folder&>(folder); }

// Opens the folder at long-form `path` (ending with "\") to learn its
// identity. With `follow_links` false a reparse point (symbolic link,
// junction) is opened itself and counts as no folder, so the walk never
// enters one.
std::unique_ptr<Folder> OpenFolder(std::wstring path, bool follow_links, FsResult& result) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // so that a folder opens at all
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A path through a file has no folder below it either.
    result = error == ERROR_DIRECTORY ? FsResult::Missing(ErrorText(error)) : FromError(error);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!known) {
    result = FsResult::Failed(ErrorText(error));
    return nullptr;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    result = FsResult::Missing(ErrorText(ERROR_DIRECTORY));
    return nullptr;
  }
  if (!follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result = FsResult::Missing("a link, not entered");
    return nullptr;
  }
  result = FsResult::Ok();
  const FolderId id{info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return std::make_unique<Win32Folder>(std::move(path), id);
}

// Wine runs on a Unix file system, which keeps no creation time that a
// program can set: Wine accepts one and drops it.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Win32FileSystem final : public FileSystem {
 public:
  Win32FileSystem() : can_set_creation_(!UnderWine()) {}

  void Pause(std::chrono::milliseconds duration) override {
    Sleep(static_cast<DWORD>(duration.count()));
  }

  std::unique_ptr<Folder> OpenRoot(const std::string& path, Tree /*tree*/,
                                   FsResult& result) override {
    DWORD error = ERROR_SUCCESS;
    std::wstring long_path = win32::LongPath(path, error);
    if (long_path.empty()) {
      result = FromError(error);
      return nullptr;
    }
    if (long_path.back() != L'\\') long_path += L'\\';
    // The user named the root: a link there is followed in either tree.
    return OpenFolder(std::move(long_path), /*follow_links=*/true, result);
  }

  std::unique_ptr<Folder> OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                        FsResult& result) override {
    return OpenFolder(Native(parent).EntryPath(name) + L'\\', tree == Tree::kOriginal, result);
  }

  bool ReadEntry(Folder& folder, DirEntry& entry) override {
    const WIN32_FIND_DATAW* data = Native(folder).Next();
    if (data == nullptr) return false;
    // The listing carries the entry's own times, a link's included: no
    // entry of the original tree is opened to read them.
    entry.name = Narrow(data->cFileName);
    entry.error.clear();
    entry.is_directory = (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_link = (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.size = (static_cast<uint64_t>(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
    entry.times.creation = FromFiletime(data->ftCreationTime);
    entry.times.access = FromFiletime(data->ftLastAccessTime);
    entry.times.write = FromFiletime(data->ftLastWriteTime);
    return true;
  }

  FsResult StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    // GetFileAttributesExW reports a link itself, never its target.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(Native(folder).EntryPath(name).c_str(), GetFileExInfoStandard,
                             &data) == 0) {
      return FromError(GetLastError());
    }
    info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.times.creation = FromFiletime(data.ftCreationTime);
    info.times.access = FromFiletime(data.ftLastAccessTime);
    info.times.write = FromFiletime(data.ftLastWriteTime);
    return FsResult::Ok();
  }

  FsResult SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                    const OriginalEntry* /*original*/) override {
    const std::wstring path = Native(folder).EntryPath(name);
    // FILE_WRITE_ATTRIBUTES is all SetFileTime needs: it is granted for a
    // read-only file and for one another program holds open for writing,
    // where GENERIC_WRITE is refused. FILE_FLAG_OPEN_REPARSE_POINT sets a
    // link's own times instead of its target's.
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // Refused opens (a file pending deletion, say) still tell whether the
      // entry is there.
      if (!IsNotFound(error) && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
          IsNotFound(GetLastError())) {
        return FsResult::Missing(ErrorText(error));
      }
      return FromError(error);
    }
    const FILETIME access = ToFiletime(times.access);
    const FILETIME write = ToFiletime(times.write);
    FILETIME creation{};
    if (times.creation) creation = ToFiletime(*times.creation);
    const bool set =
        SetFileTime(handle, times.creation ? &creation : nullptr, &access, &write) != 0;
    const DWORD error = GetLastError();
    if (CloseHandle(handle) == 0 && set) return FsResult::Failed(ErrorText(GetLastError()));
    return set ? FsResult::Ok() : FsResult::Failed(ErrorText(error));
  }

  bool CanSetCreationTime() const override { return can_set_creation_; }

 private:
  bool can_set_creation_;
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() { return std::make_unique<Win32FileSystem>(); }

}  // namespace vendrel
