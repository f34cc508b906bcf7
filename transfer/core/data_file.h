// The files that times files and journals are made of: created new, appended
// to and made durable, or read at any offset from several threads at once.
// Implemented per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transfer/core/file_system.h"

namespace vendrel {

class DataFile {
 public:
  virtual ~DataFile() = default;

  // The two opens give the file through `file`: null when the result is not
  // ok.

  // Opens an existing regular file for reading.
  static Result OpenForReading(const std::string& path, std::unique_ptr<DataFile>& file);
  // Creates `path`, which must not exist yet (a final link is not followed),
  // for writing.
  static Result CreateNew(const std::string& path, std::unique_ptr<DataFile>& file);
  // Creates `path` as CreateNew does, or takes over an empty file of that
  // name: a regular file of zero bytes with one name, not a link, this
  // user's own, that no other writer holds (a run killed, or stopped by a
  // full disk, before its journal had a header). Whoever holds the file
  // holds it against a take-over until it is closed (an exclusive lock on
  // POSIX, the sharing mode on Windows), the one who created it included,
  // so two runs never write one file. kExists when a file has the name and
  // is not one to take.
  static Result CreateOrTakeEmpty(const std::string& path, std::unique_ptr<DataFile>& file);

  // Up to `size` bytes at `offset` into `buffer`; `got` is 0 at the end.
  virtual Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const = 0;
  // The file's length in bytes.
  virtual Result Size(uint64_t& size) const = 0;
  // The file's identity, as the file layer gives the identities of entries.
  virtual Result Identity(FileId& identity) const = 0;
  // Writes `bytes` at the end.
  virtual Result Append(std::string_view bytes) = 0;
  // Waits until everything appended is on the disk.
  virtual Result Sync() = 0;
  // Closes the file, reporting a failure that only the close shows.
  virtual Result Close() = 0;
};

// A folder held open for the files made and read in it: every call is
// relative to the folder as it was opened and checked, so that a link put on
// its path, or the folder renamed or replaced since, sends nothing elsewhere.
// The user's state folder is one (transfer/run/state_folder.h).
class PrivateFolder {
 public:
  virtual ~PrivateFolder() = default;

  // Opens the folder `path` as the user's own, making it where missing (and
  // the folders above it): never through a link at its last name, and only
  // where it belongs to the user and no other user may write in it (on POSIX
  // it is then the user's alone, mode 0700; on Windows it is held so that it
  // cannot be renamed or removed, a reparse point is refused, and the owner
  // is checked where the system names one). kRefused with what is wrong
  // with it ("is a symbolic link (not followed)", "belongs to another user").
  static Result Open(const std::string& path, std::unique_ptr<PrivateFolder>& folder);

  // The path it was opened by.
  virtual const std::string& path() const = 0;
  // As DataFile's, for the file `name` in the folder.
  virtual Result OpenForReading(const std::string& name, std::unique_ptr<DataFile>& file) = 0;
  virtual Result CreateOrTakeEmpty(const std::string& name, std::unique_ptr<DataFile>& file) = 0;
  virtual Result Remove(const std::string& name) = 0;
  // Whether anything has the name `name` in it (or that cannot be told).
  virtual bool Holds(const std::string& name) = 0;
  // Makes the names made in it durable.
  virtual Result Sync() = 0;
};

// Makes the name of the file `path` durable: syncs the folder that holds it,
// so that a crash cannot lose a file just created (on Windows the file's own
// sync does, as NTFS logs the name with the file).
Result SyncFolderOf(const std::string& path);

// Renames `from` to `to`, replacing `to` (in one step where the system can).
Result RenameReplacing(const std::string& from, const std::string& to);
Result RemoveFile(const std::string& path);

}  // namespace vendrel
