#include <windows.h>

#include "platform/win32_support.h"
#include "transfer/data_file.h"

namespace vendrel {

namespace {

FsResult Failure(DWORD error) {
  const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  return missing ? FsResult::Missing(win32::ErrorText(error))
                 : FsResult::Failed(win32::ErrorText(error));
}

class Win32DataFile final : public DataFile {
 public:
  explicit Win32DataFile(HANDLE handle) : handle_(handle) {}
  ~Win32DataFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Win32DataFile(const Win32DataFile&) = delete;
  Win32DataFile& operator=(const Win32DataFile&) = delete;

  FsResult ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    // An OVERLAPPED offset reads at a position of its own, so threads that
    // share the handle do not move each other's reads.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (ReadFile(handle_, buffer, chunk, &n, &at) == 0) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) return Failure(error);
      n = 0;
    }
    got = n;
    return FsResult::Ok();
  }

  FsResult Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (WriteFile(handle_, bytes.data(), chunk, &written, nullptr) == 0) {
        return Failure(GetLastError());
      }
      if (written == 0) return Failure(ERROR_WRITE_FAULT);
      bytes.remove_prefix(written);
    }
    return FsResult::Ok();
  }

  FsResult Sync() override {
    return FlushFileBuffers(handle_) != 0 ? FsResult::Ok() : Failure(GetLastError());
  }

  FsResult Close() override {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0 ? FsResult::Ok() : Failure(GetLastError());
  }

 private:
  HANDLE handle_;
};

std::unique_ptr<DataFile> Open(const std::string& path, DWORD access, DWORD disposition,
                               DWORD flags, FsResult& result) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring wide = win32::LongPath(path, error);
  if (wide.empty()) {
    result = Failure(error);
    return nullptr;
  }
  const HANDLE handle =
      CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    result = Failure(GetLastError());
    return nullptr;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    result = FsResult::Failed("is not a regular file");
    return nullptr;
  }
  result = FsResult::Ok();
  return std::make_unique<Win32DataFile>(handle);
}

}  // namespace

std::unique_ptr<DataFile> DataFile::OpenForReading(const std::string& path, FsResult& result) {
  return Open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, result);
}

std::unique_ptr<DataFile> DataFile::CreateNew(const std::string& path, FsResult& result) {
  // CREATE_NEW fails when anything, a link included, has the name already.
  return Open(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, result);
}

FsResult RenameReplacing(const std::string& from, const std::string& to) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring a = win32::LongPath(from, error);
  const std::wstring b = a.empty() ? std::wstring() : win32::LongPath(to, error);
  if (b.empty()) return Failure(error);
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
             ? FsResult::Ok()
             : Failure(GetLastError());
}

FsResult RemoveFile(const std::string& path) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring wide = win32::LongPath(path, error);
  if (wide.empty()) return Failure(error);
  return DeleteFileW(wide.c_str()) != 0 ? FsResult::Ok() : Failure(GetLastError());
}

}  // namespace vendrel
