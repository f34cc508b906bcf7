/*
 * Implements DataFile, PrivateFolder and the rename and remove calls on Win32 handles. Paths pass
 * through platform::LongPath, whose empty result means failure with the reason in `error`. Where
 * the POSIX side locks, this one relies on sharing modes: a handle opened here refuses others the
 * access it does not share, for as long as it is open. A private folder works the same way,
 * keeping its own handle open so that the path its files are reached by goes on meaning the same
 * folder.
 */
#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <system_error>

#include "platform/support_win32.h"
#include "transfer/core/data_file.h"

namespace vendrel {

namespace {

using platform::EntryFailure;

// Owns its handle; INVALID_HANDLE_VALUE marks one already closed, which the destructor leaves
// alone.
class Win32DataFile final : public DataFile {
 public:
  explicit Win32DataFile(HANDLE handle) : handle_(handle) {}
  ~Win32DataFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Win32DataFile(const Win32DataFile&) = delete;
  Win32DataFile& operator=(const Win32DataFile&) = delete;

  Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    // An OVERLAPPED offset reads at a position of its own, so threads that
    // share the handle do not move each other's reads.
    OVERLAPPED at{};
    // The 64-bit offset goes in as two halves: 0x180000000 becomes Offset 0x80000000 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    // ReadFile counts in 32 bits, and a plain cast would turn 0x100000005 into 5. Larger requests
    // are cut to 256 MiB, so a caller must go by `got` and ask again for the rest.
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    if (ReadFile(handle_, buffer, chunk, &n, &at) == 0) {
      const DWORD error = GetLastError();
      // A read that starts at or past the end fails with this error when an offset is given; it is
      // turned into success with 0 bytes, as pread reports it.
      if (error != ERROR_HANDLE_EOF) return EntryFailure(error);
      n = 0;
    }
    got = n;
    return Result::Ok();
  }

  Result Size(uint64_t& size) const override {
    LARGE_INTEGER length{};
    if (GetFileSizeEx(handle_, &length) == 0) return EntryFailure(GetLastError());
    size = static_cast<uint64_t>(length.QuadPart);
    return Result::Ok();
  }

  Result Identity(FileId& identity) const override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle_, &info) == 0) return EntryFailure(GetLastError());
    identity = platform::IdentityOf(info);
    return Result::Ok();
  }

  // Writes at the handle's own position, in pieces of at most 256 MiB: 0x30000000 bytes take at
  // least three turns. A failure part way leaves the earlier pieces in the file.
  Result Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (WriteFile(handle_, bytes.data(), chunk, &written, nullptr) == 0) {
        return EntryFailure(GetLastError());
      }
      // A write that succeeds with 0 bytes would otherwise repeat this loop without end.
      if (written == 0) return EntryFailure(ERROR_WRITE_FAULT);
      bytes.remove_prefix(written);
    }
    return Result::Ok();
  }

  // FlushFileBuffers needs a handle with write access, so this is for files opened by CreateNew or
  // CreateOrTakeEmpty.
  Result Sync() override {
    return FlushFileBuffers(handle_) != 0 ? Result::Ok() : EntryFailure(GetLastError());
  }

  Result Close() override {
    // The member is cleared first, so that the destructor does not close the handle a second time
    // even when CloseHandle fails.
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0 ? Result::Ok() : EntryFailure(GetLastError());
  }

 private:
  HANDLE handle_;
};

// Shared by reading and creating, which differ in access and disposition. `file` is null unless
// the open succeeds.
Result Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
            std::unique_ptr<DataFile>& file) {
  file.reset();
  DWORD error = ERROR_SUCCESS;
  const std::wstring wide = platform::LongPath(path, error);
  if (wide.empty()) {
    return EntryFailure(error);
  }
  // Sharing for reading only means that others can neither write, rename nor delete the file while
  // it is open, and that this open itself fails while someone else has the file open for writing.
  const HANDLE handle =
      CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return Result::Exists(platform::ErrorText(error));
    }
    return EntryFailure(error);
  }
  // CreateFileW also opens things such as pipes and consoles, which have no offsets or size to
  // work with.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return Result::Refused("is not a regular file");
  }
  file = std::make_unique<Win32DataFile>(handle);
  return Result::Ok();
}

}  // namespace

Result DataFile::OpenForReading(const std::string& path, std::unique_ptr<DataFile>& file) {
  return Open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, file);
}

Result DataFile::CreateNew(const std::string& path, std::unique_ptr<DataFile>& file) {
  // CREATE_NEW fails when anything, a link included, has the name already.
  return Open(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file);
}

// Who owns what is open as `handle`, where the system says.
enum class Owner : uint8_t { kUser, kOther, kUnknown };

// Compares the owner in the handle's security descriptor with the user of this process, so the
// handle needs READ_CONTROL. Any step that fails gives kUnknown, which the callers take
// differently: CreateOrTakeEmpty accepts nothing but kUser, while PrivateFolder::Open refuses only
// kOther.
Owner OwnerOf(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &security) != ERROR_SUCCESS) {
    return Owner::kUnknown;
  }
  Owner found = Owner::kUnknown;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
    // Room for the TOKEN_USER and the SID stored behind it, which is at most 68 bytes long.
    char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0) {
      found = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0 ? Owner::kUser
                                                                                    : Owner::kOther;
    }
    CloseHandle(token);
  }
  // `owner` points into this block, so it is freed only after the comparison.
  LocalFree(security);
  return found;
}

// The sharing mode holds a journal: its writer shares it for reading only,
// so no other open for writing succeeds while the writer has it open.
Result DataFile::CreateOrTakeEmpty(const std::string& path, std::unique_ptr<DataFile>& file) {
  Result created = CreateNew(path, file);
  // Only a taken name leads on to looking at the file there; success and other failures are final.
  if (created.code != Result::kExists) return created;
  DWORD error = ERROR_SUCCESS;
  const std::wstring wide = platform::LongPath(path, error);
  if (wide.empty()) return EntryFailure(error);
  // READ_CONTROL lets OwnerOf read the owner, and FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // itself, so that the attribute check below sees it instead of its target.
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) {
      return Result::Refused("is an empty journal that another run holds");
    }
    return created;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  // The order matters: `info` is filled by the second test before the later ones read it. Both
  // halves of the size are needed, since a file of exactly 4 GiB has a low half of 0 and a high
  // half of 1. A second link would give the journal another name.
  const bool empty =
      GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) != 0 &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      info.nFileSizeHigh == 0 && info.nFileSizeLow == 0 && info.nNumberOfLinks == 1 &&
      OwnerOf(handle) == Owner::kUser;
  if (!empty) {
    CloseHandle(handle);
    // The answer is still that of the first try: the name is taken.
    return created;
  }
  // The handle that was checked is the one handed on. As it does not share deletion, the name
  // cannot move to another file meanwhile, and no second look at the path is needed.
  file = std::make_unique<Win32DataFile>(handle);
  return Result::Ok();
}

namespace {

// Held open without FILE_SHARE_DELETE: while it is, the folder cannot be
// renamed, replaced or removed, so its files are reached by its path.
class Win32PrivateFolder final : public PrivateFolder {
 public:
  Win32PrivateFolder(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~Win32PrivateFolder() override { CloseHandle(handle_); }
  Win32PrivateFolder(const Win32PrivateFolder&) = delete;
  Win32PrivateFolder& operator=(const Win32PrivateFolder&) = delete;

  const std::string& path() const override { return path_; }
  Result OpenForReading(const std::string& name, std::unique_ptr<DataFile>& file) override {
    return DataFile::OpenForReading(Inside(name), file);
  }
  Result CreateOrTakeEmpty(const std::string& name, std::unique_ptr<DataFile>& file) override {
    return DataFile::CreateOrTakeEmpty(Inside(name), file);
  }
  Result Remove(const std::string& name) override { return RemoveFile(Inside(name)); }
  // Answers false only when the system says that the file or its path is not there. A path that
  // cannot be converted, or any other error, counts as held.
  bool Holds(const std::string& name) override {
    DWORD error = ERROR_SUCCESS;
    const std::wstring wide = platform::LongPath(Inside(name), error);
    if (wide.empty()) return true;
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  // NTFS logs a new name with the file's own metadata.
  Result Sync() override { return Result::Ok(); }

 private:
  std::string Inside(const std::string& name) const { return path_ + "\\" + name; }

  HANDLE handle_;
  std::string path_;
};

}  // namespace

// Makes the folder where missing, opens it, and checks it through the open handle; `folder` is set
// only after the last check.
Result PrivateFolder::Open(const std::string& path, std::unique_ptr<PrivateFolder>& folder) {
  folder.reset();
  DWORD error = ERROR_SUCCESS;
  const std::wstring wide = platform::LongPath(path, error);
  if (wide.empty()) return EntryFailure(error);
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(wide).parent_path(), made);
  if (made) return Result::Failed(made.message());
  // ERROR_ALREADY_EXISTS also comes when a plain file has the name; the attribute check below
  // refuses that.
  if (CreateDirectoryW(wide.c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
    return EntryFailure(GetLastError());
  }
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened at all. Writing is shared, but
  // deletion is not, which pins the folder's name from here on.
  const HANDLE handle = CreateFileW(
      wide.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return EntryFailure(GetLastError());
  // Takes the handle over before the checks, so each early return below closes it.
  auto held = std::make_unique<Win32PrivateFolder>(handle, path);
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandle(handle, &info) == 0) return EntryFailure(GetLastError());
  // Wine opens a Unix link as what it leads to and shows it as a reparse
  // point only in its folder's listing: the listing is asked too.
  WIN32_FIND_DATAW listed = {};
  const HANDLE find = FindFirstFileW(wide.c_str(), &listed);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  // Must come before the folder test: a junction carries the directory attribute too and would
  // pass that one. If the listing finds nothing, the handle's attributes alone decide.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (find != INVALID_HANDLE_VALUE && (listed.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Result::Refused("is a reparse point, a link or a junction (not followed)");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Result::Refused("is not a folder");
  }
  // Another user who owns it could read or replace a journal before its undo.
  if (OwnerOf(handle) == Owner::kOther) return Result::Refused("belongs to another user");
  folder = std::move(held);
  return Result::Ok();
}

Result SyncFolderOf(const std::string& /*path*/) {
  // NTFS logs a new name with the file's own metadata, which the file's
  // FlushFileBuffers writes; a folder handle takes no flush of its own.
  return Result::Ok();
}

Result RenameReplacing(const std::string& from, const std::string& to) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring a = platform::LongPath(from, error);
  // When `from` cannot be converted, `to` is not tried, so `error` still holds the first reason
  // and the one test of `b` covers both paths.
  const std::wstring b = a.empty() ? std::wstring() : platform::LongPath(to, error);
  if (b.empty()) return EntryFailure(error);
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk, so no folder sync has to follow.
  // Copying is not allowed for, so a move to another volume fails.
  return MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
             ? Result::Ok()
             : EntryFailure(GetLastError());
}

// Fails while a handle that does not share deletion is open on the file, as those opened here do
// not, so a DataFile has to be closed before its file is removed.
Result RemoveFile(const std::string& path) {
  DWORD error = ERROR_SUCCESS;
  const std::wstring wide = platform::LongPath(path, error);
  if (wide.empty()) return EntryFailure(error);
  return DeleteFileW(wide.c_str()) != 0 ? Result::Ok() : EntryFailure(GetLastError());
}

}  // namespace vendrel
