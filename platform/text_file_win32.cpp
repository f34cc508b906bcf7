#include <windows.h>

#include <utility>

#include "platform/support_win32.h"
#include "transfer/core/text_file.h"

namespace vendrel {

namespace {

using platform::Failure;

// Closes a handle when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

Handle OpenFolder(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool IdOf(HANDLE handle, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info) == 0) return false;
  id = FileId{info.dwVolumeSerialNumber,
              (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

// kFailed when the folder at long-form `folder` or one above it (as the
// system names the folder it opened) is `outer`.
Result CheckOutside(const std::wstring& folder, const FileId& outer) {
  const Handle opened = OpenFolder(folder);
  if (!opened.valid()) return Failure(GetLastError());
  std::wstring path(32768, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(opened.get(), path.data(), static_cast<DWORD>(path.size()), 0);
  if (length == 0 || length >= path.size()) return Failure(GetLastError());
  path.resize(length);
  for (bool first = true;; first = false) {
    FileId id;
    const Handle up = OpenFolder(path.back() == L'\\' ? path : path + L'\\');
    if (!up.valid() || !IdOf(up.get(), id)) {
      if (first) return Failure(GetLastError());
      return Result::Ok();  // above a share's root: nothing there to open
    }
    if (id == outer) return Result::Refused("lies inside the original tree");
    if (path.back() == L'\\') return Result::Ok();  // a drive's root, "\\?\C:\"
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash < 4) return Result::Ok();
    path.resize(slash);
    if (path.back() == L':') path += L'\\';
  }
}

class Win32AppendOnlyFile final : public AppendOnlyFile {
 public:
  explicit Win32AppendOnlyFile(HANDLE file) : file_(file) {}
  ~Win32AppendOnlyFile() override { Close(); }
  Win32AppendOnlyFile(const Win32AppendOnlyFile&) = delete;
  Win32AppendOnlyFile& operator=(const Win32AppendOnlyFile&) = delete;

  Result Append(std::string_view bytes) override {
    if (file_ == INVALID_HANDLE_VALUE) return Failure(ERROR_INVALID_HANDLE);
    // Where this group starts, so a group that does not fit whole can be
    // taken back instead of leaving a torn record behind.
    LARGE_INTEGER before{};
    const bool can_take_back = GetFileSizeEx(file_, &before) != 0;
    bool wrote_part = false;
    Result result;
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
      // Both offsets 0xFFFFFFFF: written at the end of the file, even when
      // another program appends too.
      OVERLAPPED at_end{};
      at_end.Offset = at_end.OffsetHigh = 0xFFFFFFFF;
      DWORD written = 0;
      if (WriteFile(file_, bytes.data(), chunk, &written, &at_end) == 0) {
        result = Failure(GetLastError());
        if (written > 0) wrote_part = true;
        break;
      }
      if (written == 0) {
        result = Failure(ERROR_WRITE_FAULT);
        break;
      }
      wrote_part = true;
      bytes.remove_prefix(written);
    }
    if (!result.ok()) {
      // A failed write may still have extended the file; the size tells.
      LARGE_INTEGER now{};
      if (GetFileSizeEx(file_, &now) != 0 && can_take_back && now.QuadPart > before.QuadPart) {
        wrote_part = true;
      }
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile = before;
      if (wrote_part && (!can_take_back || SetFileInformationByHandle(file_, FileEndOfFileInfo,
                                                                      &end, sizeof end) == 0)) {
        result.reason += "; the part written could not be taken back";
      }
    }
    return result;
  }

  Result Close() override {
    if (file_ == INVALID_HANDLE_VALUE) return Result::Ok();
    const BOOL done = CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE));
    return done != 0 ? Result::Ok() : Failure(GetLastError());
  }

 private:
  HANDLE file_;
};

}  // namespace

Result OpenAppendOnly(const std::string& name, const FileId* outside_of,
                      std::unique_ptr<AppendOnlyFile>& opened) {
  opened.reset();
  DWORD error = ERROR_SUCCESS;
  const std::wstring path = platform::LongPath(name, error);
  if (path.empty()) {
    return Failure(error);
  }
  if (outside_of != nullptr) {
    const size_t slash = path.find_last_of(L'\\');
    if (Result outside = CheckOutside(path.substr(0, slash + 1), *outside_of); !outside.ok())
      return outside;
  }
  // OPEN_ALWAYS creates the file empty when it is missing. A reparse point
  // in the log's place is opened itself (and refused below), not followed.
  // FILE_WRITE_DATA is asked for only so that a torn group can be cut off.
  // Others may read it, and rename it (to rotate logs), while it is open.
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (!file.valid()) {
    return Failure(GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {  // a pipe, a console, a device
    return Result::Refused("is not a regular file");
  }
  if (GetFileInformationByHandle(file.get(), &info) == 0) {
    return Failure(GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Result::Refused("is a symbolic link or junction (not followed)");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Result::Refused("is not a regular file");
  }
  if (info.nNumberOfLinks > 1) {
    return Result::Refused("has more than one name (a hard link)");
  }
  opened = std::make_unique<Win32AppendOnlyFile>(file.Release());
  return Result::Ok();
}

}  // namespace vendrel
