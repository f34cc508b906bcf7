// The file layer on Windows. Every folder of a run is held open and every
// entry is opened relative to its folder's handle (NtCreateFile with
// OBJECT_ATTRIBUTES.RootDirectory), as the POSIX layer does with openat: no
// path is resolved twice, so a folder swapped for a junction while it is
// visited cannot send a write out of the tree. The NT interface takes each
// name as it is: no MAX_PATH, no ANSI code page, trailing dots and spaces
// kept, device names ("con", "nul") no devices. Names are UTF-8 inside the
// program and UTF-16 at the system interface.
#include <windows.h>
#include <winternl.h>

#include <memory>
#include <span>

#include "platform/file_system_win32.h"
#include "platform/support_win32.h"
#include "transfer/core/file_system.h"
#include "transfer/walk/time_compare.h"

// In ntdll's import library, not declared by winternl.h.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length,
                                               FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN return_single_entry, PUNICODE_STRING mask,
                                               BOOLEAN restart_scan);

namespace vendrel {

namespace {

using platform::EntryFailure;
using platform::ErrorText;
using platform::IdentifyVolume;
using platform::IdentityOf;
using platform::IsNotFound;
using platform::Narrow;
using platform::VolumeRange;
using platform::Widen;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders of either tree are listed (the new tree's too, when a journal of
// its times is kept) and are the base of relative opens.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

FileTime FromTicks(const LARGE_INTEGER& t) {
  return FileTime::FromWindowsTicks(static_cast<uint64_t>(t.QuadPart));
}

FileTime FromFiletime(const FILETIME& t) {
  return FileTime::FromWindowsTicks((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                    t.dwLowDateTime);
}

// SetFileTime treats a zero FILETIME as "leave this time as it is", which is
// also what a time before 1601 converts to: SetTimes refuses such a time
// before it gets here (kWindowsTimes).
FILETIME ToFiletime(const FileTime& t) {
  const uint64_t ticks = t.ToWindowsTicks();
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// The Win32 error for an NT status, so that failures read as the system's
// usual texts ("Access is denied.").
DWORD FromStatus(NTSTATUS status) { return RtlNtStatusToDosError(status); }

// A symbolic link, a junction or another reparse point that stands for a
// different name. Wine marks a Unix symbolic link to a folder with the
// reparse-point attribute and no tag; no Windows reparse point has tag 0.
bool IsLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// An owned handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE* out() {
    Reset();
    return &handle_;
  }
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  // Closes the handle; false with the error in GetLastError when closing
  // failed (a write the system had held back).
  bool Reset() {
    if (!valid()) return true;
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Opens entry `name` of the folder held by `folder` (an empty name is that
// folder itself, opened anew with other rights). Returns the NT status.
NTSTATUS OpenRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG options,
                      Handle& out) {
  // One name, never a path: a separator would reach below the entry.
  if (name.find_first_of(L"\\/") != std::wstring::npos || name == L"." || name == L".." ||
      name.size() * sizeof(wchar_t) > 0xFFFE) {
    return static_cast<NTSTATUS>(0xC0000033L);  // STATUS_OBJECT_NAME_INVALID
  }
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  // Names match as Win32 opens match them: case-insensitively.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  // FILE_OPEN_FOR_BACKUP_INTENT is what lets a folder open at all through
  // CreateFileW (FILE_FLAG_BACKUP_SEMANTICS); synchronous I/O for listings.
  return NtCreateFile(
      out.out(), access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
}

// One entry of a listing.
struct ListedEntry {
  std::wstring_view name;
  DWORD attributes = 0;
  DWORD tag = 0;         // a reparse point's tag (0 under Wine for a Unix link)
  uint64_t file_id = 0;  // 0 where the file system lists none
  uint64_t size = 0;
  LARGE_INTEGER creation{}, access{}, write{};
};

// The entries of a folder, read in batches with NtQueryDirectoryFile.
class FolderReader {
 public:
  // The next entry of `folder`; null at the end of the listing or at a read
  // error, which ends it. `mask`, when given, is used on the first read.
  const ListedEntry* Next(HANDLE folder, UNICODE_STRING* mask = nullptr) {
    if (next_ == nullptr) {
      if (ended_ || !Fill(folder, mask)) return nullptr;
      next_ = reinterpret_cast<const char*>(buffer_.get());
    }
    Parse(next_);
    const ULONG offset = *reinterpret_cast<const ULONG*>(next_);  // NextEntryOffset
    next_ = offset != 0 ? next_ + offset : nullptr;
    return &entry_;
  }

 private:
  static constexpr ULONG kBufferBytes = 32 * 1024;

  bool Fill(HANDLE folder, UNICODE_STRING* mask) {
    if (buffer_ == nullptr) buffer_ = std::make_unique<uint64_t[]>(kBufferBytes / sizeof(uint64_t));
    for (;;) {
      IO_STATUS_BLOCK io{};
      const NTSTATUS status =
          NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer_.get(), kBufferBytes,
                               info_class_, FALSE, first_ ? mask : nullptr, FALSE);
      // Not every file system lists file ids (some network redirectors do
      // not): the first read then falls back to the listing without them.
      const bool unsupported = status == static_cast<NTSTATUS>(0xC0000003L) ||  // invalid class
                               status == static_cast<NTSTATUS>(0xC000000DL) ||  // invalid parameter
                               status == static_cast<NTSTATUS>(0xC00000BBL);    // not supported
      if (first_ && unsupported && info_class_ == FileIdBothDirectoryInformation) {
        info_class_ = FileFullDirectoryInformation;
        continue;
      }
      first_ = false;
      // STATUS_NO_MORE_FILES and every failure end the listing.
      ended_ = status != 0 || io.Information == 0;
      return !ended_;
    }
  }

  void Parse(const char* record) {
    const auto fill = [&](const auto& data) {
      entry_.attributes = data.FileAttributes;
      // A reparse point lists its tag where other entries list their EA size.
      entry_.tag = (data.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.EaSize : 0;
      entry_.size = static_cast<uint64_t>(data.EndOfFile.QuadPart);
      entry_.creation = data.CreationTime;
      entry_.access = data.LastAccessTime;
      entry_.write = data.LastWriteTime;
      entry_.name = std::wstring_view(data.FileName, data.FileNameLength / sizeof(wchar_t));
    };
    if (info_class_ == FileIdBothDirectoryInformation) {
      const auto& data = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(record);
      fill(data);
      entry_.file_id = static_cast<uint64_t>(data.FileId.QuadPart);
    } else {
      fill(*reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(record));
      entry_.file_id = 0;
    }
  }

  std::unique_ptr<uint64_t[]> buffer_;  // 8-byte aligned, as the records need
  FILE_INFORMATION_CLASS info_class_ = FileIdBothDirectoryInformation;
  const char* next_ = nullptr;  // the next record in the buffer
  ListedEntry entry_;
  bool first_ = true;
  bool ended_ = false;
};

class Win32Folder final : public Folder {
 public:
  Win32Folder(Handle&& handle, FileId id, const TimeRange& range)
      : handle_(handle.Release()), id_(id), range_(range) {}

  FileId id() const override { return id_; }
  HANDLE handle() const { return handle_.get(); }
  // The times its volume can hold.
  const TimeRange& range() const { return range_; }
  // The listing starts on first use: most folders of the new tree are never
  // listed, and then take no listing buffer.
  const ListedEntry* Next() { return reader_.Next(handle_.get()); }

 private:
  Handle handle_;
  FileId id_;
  TimeRange range_;
  FolderReader reader_;
};

Win32Folder& Native(Folder& folder) { return static_cast<Win32Folder&>(folder); }

// Whether entry `name` of `folder`, as the listing of `folder` shows it, is
// the folder or file `opened` and no link (for Wine, below).
bool ListedAsItself(HANDLE folder, const std::wstring& name, const FileId& opened) {
  Handle listing;
  if (OpenRelative(folder, L"", FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE, listing) != 0) {
    return false;
  }
  // The name is the search mask, unless it holds characters that a mask
  // reads as wildcards: then every entry is looked at. Wine answers a mask
  // without wildcards that is a name as it stands with a status read of that
  // name, reading no directory, so `folder` keeps the access time a run may
  // have set on it already (Wine opens no name that holds a wildcard).
  UNICODE_STRING mask;
  mask.Buffer = const_cast<wchar_t*>(name.c_str());
  mask.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  const bool wildcards = name.find_first_of(L"*?<>\"") != std::wstring::npos;
  FolderReader reader;
  for (const ListedEntry* data = reader.Next(listing.get(), wildcards ? nullptr : &mask);
       data != nullptr; data = reader.Next(listing.get())) {
    if (CompareStringOrdinal(data->name.data(), static_cast<int>(data->name.size()), name.c_str(),
                             static_cast<int>(name.size()), TRUE) != CSTR_EQUAL) {
      continue;
    }
    // Without a listed file id only the attribute can tell.
    return !IsLink(data->attributes, data->tag) &&
           (data->file_id == 0 || data->file_id == opened.inode);
  }
  return false;
}

// What differs under Wine, asked in this one place. Wine runs on a Linux
// file system:
// - it follows a Unix symbolic link wherever an entry is opened, even where
//   FILE_OPEN_REPARSE_POINT asks it not to, and shows a link to a folder as
//   such only in the listing of the folder that holds it: an entry opened as
//   a folder is a link where that listing says so (FollowedLink), one the
//   new tree does not enter, and whose own times cannot be set through the
//   handle, which is its target's (kLink);
// - it keeps no creation time that a program can set (it accepts one and
//   drops it): StatEntry says so (Held), where Windows keeps all three times
//   in 100 ns steps.
class Wine {
 public:
  static constexpr std::string_view kLink = "a Unix symbolic link, whose own times Wine cannot set";

  Wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    running_ = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }

  // Whether entry `name` of `folder`, opened as `opened`, is a folder only
  // because Wine followed a Unix link to it.
  bool FollowedLink(HANDLE folder, const std::wstring& name,
                    const BY_HANDLE_FILE_INFORMATION& opened) const {
    return running_ && !name.empty() && (opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           !ListedAsItself(folder, name, IdentityOf(opened));
  }
  // Whether an entry taken for a link to a folder (`info`) was opened as its
  // target, which only Wine does.
  bool OpenedTarget(const EntryInfo& info, DWORD attributes, DWORD tag) const {
    return running_ && info.is_folder && info.is_link && !IsLink(attributes, tag);
  }
  TimesHeld Held() const {
    return {running_ ? TimePrecision{0} : TimePrecision{100}, TimePrecision{100},
            TimePrecision{100}, running_ ? "Wine" : ""};
  }

 private:
  bool running_ = false;
};

// The long-form path of the folder that holds long-form folder `path`; a
// volume root ("\\?\C:\", "\\?\UNC\server\share\") is its own.
std::wstring ParentPath(std::wstring path) {
  constexpr std::wstring_view kUnc = LR"(\\?\UNC\)";
  constexpr std::wstring_view kLong = LR"(\\?\)";
  size_t prefix = 0;
  size_t root_names = 1;  // "C:", "Volume{...}"
  if (path.starts_with(kUnc)) {
    prefix = kUnc.size();
    root_names = 2;  // "server\share"
  } else if (path.starts_with(kLong)) {
    prefix = kLong.size();
  }
  while (path.size() > prefix && path.back() == L'\\') path.pop_back();
  size_t names = 1;
  for (size_t i = prefix; i < path.size(); ++i) names += path[i] == L'\\' ? 1 : 0;
  if (names <= root_names) return path + L'\\';
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Reads the identity, link count and attributes of an open entry; a
// reparse point's tag goes to `tag`.
bool ReadInfo(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info, DWORD& tag, DWORD& error) {
  if (GetFileInformationByHandle(handle, &info) == 0) {
    error = GetLastError();
    return false;
  }
  tag = 0;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
      tag = tag_info.ReparseTag;
    }
  }
  return true;
}

class Win32FileSystem final : public FileSystem {
 public:
  Win32FileSystem() = default;

  void Pause(std::chrono::milliseconds duration) override {
    Sleep(static_cast<DWORD>(duration.count()));
  }

  Result OpenRoot(const std::string& path, Tree /*tree*/,
                  std::unique_ptr<Folder>& folder) override {
    DWORD error = ERROR_SUCCESS;
    const std::wstring long_path = platform::LongPath(path, error);
    if (long_path.empty()) return Refused(EntryFailure(error), folder);
    // The user named the root: a link there is followed in either tree.
    Handle handle(CreateFileW(long_path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return Refused(EntryFailure(GetLastError()), folder);
    return Adopt(std::move(handle), folder);
  }

  // NT opens no ".." relative to a handle: the parent is found from the name
  // the held folder has now, with every link on the way resolved, and its
  // identity is read from the folder that name opens.
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          GetFinalPathNameByHandleW(Native(folder).handle(), path.data(),
                                    static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
      if (length == 0) return Refused(Result::Failed(ErrorText(GetLastError())), parent);
      const bool fits = length < path.size();
      path.resize(length);  // too small: `length` counts the terminator
      if (fits) break;
    }
    const std::wstring parent_path = ParentPath(std::move(path));
    Handle handle(CreateFileW(parent_path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return Refused(EntryFailure(GetLastError()), parent);
    return Adopt(std::move(handle), parent);
  }

  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    const std::wstring wide = Widen(name);
    Handle handle;
    // In the new tree a link is opened itself, so that it can be refused.
    const NTSTATUS status =
        OpenRelative(Native(parent).handle(), wide, kFolderAccess,
                     tree == Tree::kOriginal ? FILE_DIRECTORY_FILE
                                             : FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                     handle);
    if (status != 0) {
      const DWORD error = FromStatus(status);
      // A file has no folder below it either.
      return Refused(
          error == ERROR_DIRECTORY ? Result::Missing(ErrorText(error)) : EntryFailure(error),
          folder);
    }
    if (tree == Tree::kCopy) {
      BY_HANDLE_FILE_INFORMATION info{};
      DWORD tag = 0, error = 0;
      if (!ReadInfo(handle.get(), info, tag, error)) {
        return Refused(Result::Failed(ErrorText(error)), folder);
      }
      if (IsLink(info.dwFileAttributes, tag) ||
          wine_.FollowedLink(Native(parent).handle(), wide, info)) {
        return Refused(Result::Missing(std::string(kLinkNotEntered)), folder);
      }
    }
    // On its parent's volume: a mount point is a link, which the new tree
    // does not enter (and the original tree's ranges are never asked).
    return Adopt(std::move(handle), folder, &Native(parent).range());
  }

  VolumeId VolumeIdOf(Folder& folder) override { return IdentifyVolume(Native(folder).handle()); }

  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    Win32Folder& native = Native(folder);
    const ListedEntry* data = native.Next();
    if (data == nullptr) return false;
    // The listing carries the entry's own times and identity, a link's
    // included: no entry of the original tree is opened to read them.
    entry.name = Narrow(data->name);
    entry.error.clear();
    entry.is_link = IsLink(data->attributes, data->tag);
    entry.is_folder = (data->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.size = data->size;
    entry.identity = data->file_id != 0 ? FileId{native.id().device, data->file_id} : FileId{};
    entry.links = 0;  // a listing does not tell; SetTimes reads it where it matters
    entry.times.creation = FromTicks(data->creation);
    entry.times.access = FromTicks(data->access);
    entry.times.write = FromTicks(data->write);
    if (entry.is_link) {
      // A link is walked as a folder when it leads to one, dangling or not
      // what its attribute says.
      Handle target;
      entry.is_folder = OpenRelative(native.handle(), std::wstring(data->name),
                                     FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, target) == 0;
    }
    return true;
  }

  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    Handle handle;
    BY_HANDLE_FILE_INFORMATION data{};
    DWORD tag = 0;
    const Result opened = OpenEntry(folder, name, FILE_READ_ATTRIBUTES, handle, data, tag);
    if (!opened.ok()) return opened;
    info = InfoOf(folder, name, data, tag);
    return Result::Ok();
  }

  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    // FILE_WRITE_ATTRIBUTES is all SetFileTime needs: it is granted for a
    // read-only file and for one another program holds open for writing,
    // where GENERIC_WRITE is refused. FILE_READ_ATTRIBUTES reads the link
    // count and identity on the same handle.
    Handle handle;
    BY_HANDLE_FILE_INFORMATION data{};
    DWORD tag = 0;
    const Result opened =
        OpenEntry(folder, name, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, handle, data, tag);
    if (!opened.ok()) return opened;
    if (wine_.FollowedLink(Native(folder).handle(), Widen(name), data)) {
      return Result::Failed(std::string(Wine::kLink));  // the handle is the link's target
    }
    if (original != nullptr && data.nNumberOfLinks > 1 && !name.empty()) {
      const Result same = CheckNotOriginal(IdentityOf(data), *original);
      if (!same.ok()) return same;
    }
    if (const Result fits = Fits(folder, name, data, tag, times); !fits.ok()) return fits;
    return SetThrough(handle, times);
  }

  // The status is read and the times set on one handle of the entry.
  Result SetTimesIf(Folder& folder, const std::string& name, const TimesCondition& condition,
                    const FileTimes& times, bool& set) override {
    set = false;
    Handle handle;
    BY_HANDLE_FILE_INFORMATION data{};
    DWORD tag = 0;
    const Result opened =
        OpenEntry(folder, name, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, handle, data, tag);
    if (!opened.ok()) return opened;
    const EntryInfo info = InfoOf(folder, name, data, tag);
    if (wine_.OpenedTarget(info, data.dwFileAttributes, tag)) {
      return Result::Failed(std::string(Wine::kLink));  // the handle is the link's target
    }
    if (!condition(info)) return Result::Ok();
    if (const Result fits = TimesFit(times, info.held); !fits.ok()) return fits;
    const Result result = SetThrough(handle, times);
    set = result.ok();
    return result;
  }

  // Content: the file opened relative to its folder's handle, itself and
  // not a reparse point's target, for sequential reading only.
  Result ReadContent(Folder& folder, const std::string& name, const ContentChunk& chunk) override {
    Handle handle;
    const NTSTATUS status = OpenRelative(
        Native(folder).handle(), Widen(name), FILE_READ_DATA | FILE_READ_ATTRIBUTES,
        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY | FILE_OPEN_REPARSE_POINT, handle);
    if (status == static_cast<NTSTATUS>(0xC00000BAL)) {  // STATUS_FILE_IS_A_DIRECTORY
      return Result::Failed(std::string(kNotRegularFile));
    }
    if (status != 0) return EntryFailure(FromStatus(status));
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD tag = 0, error = 0;
    if (!ReadInfo(handle.get(), info, tag, error)) return Result::Failed(ErrorText(error));
    if (IsLink(info.dwFileAttributes, tag) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Result::Failed(std::string(kNotRegularFile));
    }
    // One buffer per thread, kept: reads of many small files cost no
    // allocation each.
    static constexpr DWORD kPiece = 1 << 20;
    thread_local const std::unique_ptr<std::byte[]> buffer(new std::byte[kPiece]);
    for (;;) {
      DWORD got = 0;
      if (ReadFile(handle.get(), buffer.get(), kPiece, &got, nullptr) == 0) {
        return Result::Failed(ErrorText(GetLastError()));
      }
      if (got == 0 || !chunk(std::span<const std::byte>(buffer.get(), got))) return Result::Ok();
    }
  }

 private:
  static constexpr std::string_view kLinkNotEntered = "a link, not entered";

  // A failed open: no folder, and why.
  static Result Refused(Result why, std::unique_ptr<Folder>& folder) {
    folder.reset();
    return why;
  }

  // What an entry's handle tells of it. Under Wine a folder listed as a link
  // (a Unix one, which Wine follows when it opens it) counts as a link.
  EntryInfo InfoOf(Folder& folder, const std::string& name, const BY_HANDLE_FILE_INFORMATION& data,
                   DWORD tag) const {
    EntryInfo info;
    info.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.is_link = IsLink(data.dwFileAttributes, tag) ||
                   wine_.FollowedLink(Native(folder).handle(), Widen(name), data);
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.identity = IdentityOf(data);
    info.links = data.nNumberOfLinks;
    info.times.creation = FromFiletime(data.ftCreationTime);
    info.times.access = FromFiletime(data.ftLastAccessTime);
    info.times.write = FromFiletime(data.ftLastWriteTime);
    info.held = wine_.Held();
    info.held.range = Native(folder).range();
    return info;
  }

  // Ok when the volume can hold each of `times` that entry `name` keeps
  // (TimesFit); which it keeps is only asked where one lies outside the
  // volume's range.
  Result Fits(Folder& folder, const std::string& name, const BY_HANDLE_FILE_INFORMATION& data,
              DWORD tag, const FileTimes& times) const {
    const TimeRange& range = Native(folder).range();
    if ((!times.creation || range.Holds(*times.creation)) && range.Holds(times.access) &&
        range.Holds(times.write)) {
      return Result::Ok();
    }
    return TimesFit(times, InfoOf(folder, name, data, tag).held);
  }

  // Sets the times through `handle` and closes it, reporting a failure that
  // only the close shows.
  static Result SetThrough(Handle& handle, const FileTimes& times) {
    const FILETIME access = ToFiletime(times.access);
    const FILETIME write = ToFiletime(times.write);
    FILETIME creation{};
    if (times.creation) creation = ToFiletime(*times.creation);
    const bool set =
        SetFileTime(handle.get(), times.creation ? &creation : nullptr, &access, &write) != 0;
    const DWORD error = GetLastError();
    if (!handle.Reset() && set) return Result::Failed(ErrorText(GetLastError()));
    return set ? Result::Ok() : Result::Failed(ErrorText(error));
  }

  // Makes an opened handle a folder, learning its identity and, unless it is
  // `on_volume` of a folder already open, the times its volume can hold.
  static Result Adopt(Handle&& handle, std::unique_ptr<Folder>& folder,
                      const TimeRange* on_volume = nullptr) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle.get(), &info) == 0) {
      return Refused(Result::Failed(ErrorText(GetLastError())), folder);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Refused(Result::Missing(ErrorText(ERROR_DIRECTORY)), folder);
    }
    const TimeRange range = on_volume != nullptr ? *on_volume : VolumeRange(handle.get());
    folder = std::make_unique<Win32Folder>(std::move(handle), IdentityOf(info), range);
    return Result::Ok();
  }

  // Opens entry `name` of `folder` itself (a link's own entry, never its
  // target) with `access`, and reads what it is.
  static Result OpenEntry(Folder& folder, const std::string& name, ACCESS_MASK access,
                          Handle& handle, BY_HANDLE_FILE_INFORMATION& info, DWORD& tag) {
    const HANDLE base = Native(folder).handle();
    const NTSTATUS status =
        OpenRelative(base, Widen(name), access, FILE_OPEN_REPARSE_POINT, handle);
    if (status != 0) {
      const DWORD error = FromStatus(status);
      // Refused opens (a file pending deletion, say) still tell whether the
      // entry is there: a plain attribute read finds it or not.
      if (!IsNotFound(error)) {
        Handle probe;
        const DWORD probe_error =
            FromStatus(OpenRelative(base, Widen(name), 0, FILE_OPEN_REPARSE_POINT, probe));
        if (IsNotFound(probe_error)) return Result::Missing(ErrorText(error));
      }
      return EntryFailure(error);
    }
    DWORD error = 0;
    if (!ReadInfo(handle.get(), info, tag, error)) return Result::Failed(ErrorText(error));
    return Result::Ok();
  }

  // kFailed with kSameFileReason when the counterpart `counterpart` is the
  // original entry itself (a tree copied with hard links).
  static Result CheckNotOriginal(const FileId& counterpart, const OriginalEntry& original) {
    FileId identity = original.entry.identity;
    if (identity.inode == 0) {
      // The listing gave none (a file system without file ids): the
      // original entry is opened for its attributes, which reads no data
      // and so leaves its access time as it is.
      Handle handle;
      BY_HANDLE_FILE_INFORMATION info{};
      DWORD tag = 0;
      const Result opened =
          OpenEntry(original.folder, original.entry.name, FILE_READ_ATTRIBUTES, handle, info, tag);
      if (!opened.ok()) {
        // Unable to tell: not set, since it may be the original.
        return Result::Failed("the original cannot be compared: " + opened.reason);
      }
      identity = IdentityOf(info);
    }
    return identity == counterpart ? Result::Failed(std::string(kSameFileReason)) : Result::Ok();
  }

  const Wine wine_;
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() { return std::make_unique<Win32FileSystem>(); }

}  // namespace vendrel
