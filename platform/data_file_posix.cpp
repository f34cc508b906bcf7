/*
 * Implements DataFile, PrivateFolder and the folder sync, rename and remove calls on POSIX
 * descriptors. The opens are written once, relative to a folder descriptor: DataFile's static
 * functions pass the current folder and a private folder passes its own, so both go through the
 * same checks. An open clears the caller's pointer first and fills it only on success. A journal
 * is held by a lock on its descriptor, which the resulting DataFile then owns, so the hold lasts
 * as long as the file stays open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/support_posix.h"
#include "transfer/core/data_file.h"

namespace vendrel {

namespace {

using platform::EntryFailure;

// Owns its descriptor; copies are deleted because two owners would close the same number twice.
class PosixDataFile final : public DataFile {
 public:
  explicit PosixDataFile(int fd) : fd_(fd) {}
  ~PosixDataFile() override {
    if (fd_ >= 0) close(fd_);
  }
  PosixDataFile(const PosixDataFile&) = delete;
  PosixDataFile& operator=(const PosixDataFile&) = delete;

  // pread takes its own offset and leaves the shared file position alone. `got` may be less than
  // `size`: 100 bytes asked at offset 950 of a 1000-byte file give at most 50, and 0 means the
  // end. A signal that interrupts the read only repeats it.
  Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    for (;;) {
      const ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return Result::Ok();
      }
      if (errno != EINTR) return EntryFailure(errno);
    }
  }

  Result Size(uint64_t& size) const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return EntryFailure(errno);
    size = static_cast<uint64_t>(st.st_size);
    return Result::Ok();
  }

  Result Identity(FileId& identity) const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return EntryFailure(errno);
    identity = platform::IdentityOf(st);
    return Result::Ok();
  }

  // Writes at the descriptor's position, going on until all bytes are taken: if write takes 4 of
  // 10, the next turn offers the other 6. A failure part way leaves the bytes already written in
  // the file.
  Result Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return EntryFailure(errno);
      }
      // With bytes left to write, a result of 0 would repeat this loop without end, so it counts
      // as an I/O error.
      if (n == 0) return EntryFailure(EIO);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Result::Ok();
  }

  // Flushes the data and what is needed to read it back, such as the size. The file's name is
  // flushed through its folder, by SyncFolderOf or PrivateFolder::Sync.
  Result Sync() override { return fdatasync(fd_) == 0 ? Result::Ok() : EntryFailure(errno); }

  Result Close() override {
    // The member is cleared before the close, even one that fails, so the destructor cannot close
    // a number the system may have handed out again. Errors show here, while the destructor drops
    // them.
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? Result::Ok() : EntryFailure(errno);
  }

 private:
  int fd_;
};

// The opens, relative to the folder `at` (AT_FDCWD: the current folder).
Result OpenForReadingAt(int at, const std::string& path, std::unique_ptr<DataFile>& file) {
  file.reset();
  // O_NONBLOCK: a FIFO named here must not hang the run.
  const int fd = openat(at, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return EntryFailure(errno);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Result::Refused(S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file");
  }
  file = std::make_unique<PosixDataFile>(fd);
  return Result::Ok();
}

Result CreateNewAt(int at, const std::string& path, std::unique_ptr<DataFile>& file) {
  file.reset();
  // O_EXCL also refuses a link in the file's place, dangling or not.
  const int fd = openat(at, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    // A taken name gets its own code, so a caller can tell it from other failures.
    return errno == EEXIST ? Result::Exists(platform::ErrorText(errno)) : EntryFailure(errno);
  }
  file = std::make_unique<PosixDataFile>(fd);
  return Result::Ok();
}

// The lock that holds a journal: flock's, which the system lets go when the
// process ends however it ends, so a killed run's empty file can be taken.
Result CreateOrTakeEmptyAt(int at, const std::string& path, std::unique_ptr<DataFile>& file) {
  // Tries to create the file first; only where the name is taken does it open what is there, lock
  // it, and then check that it may be used.
  file.reset();
  int fd = openat(at, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  const bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST) return EntryFailure(errno);
    // Never through a link (O_NOFOLLOW), never waiting for a FIFO.
    fd = openat(at, path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Whatever keeps the second open from succeeding, such as a link or a FIFO without a reader,
    // is reported as the name being taken.
    if (fd < 0) return Result::Exists(platform::ErrorText(EEXIST));
  }
  platform::Descriptor held(fd);
  // Another run holds it: one that has just created it, or is writing it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Result::Refused(created ? "was taken by another run as it was made"
                                   : "is an empty journal that another run holds");
  }
  // Empty, ours, with one name, and still the file of that name once held.
  struct stat st {
  }, named{};
  // Checked only after the lock is won, since an earlier holder may have written to the file or
  // removed it between the open and the lock. Comparing identities catches a lock won on a file
  // whose name is gone or now leads to another; a second link would let the journal be reached
  // under another name.
  if (fstat(fd, &st) != 0 || fstatat(at, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1 || st.st_uid != geteuid() ||
      platform::IdentityOf(st) != platform::IdentityOf(named)) {
    return Result::Exists(platform::ErrorText(EEXIST));
  }
  // flock belongs to the open file, so the lock passes on with the descriptor and ends when that
  // is closed.
  file = std::make_unique<PosixDataFile>(held.Release());
  return Result::Ok();
}

// Reaches its files through the held descriptor, so they stay those of the folder that was checked
// even if its path is renamed or replaced. `path_` is kept only to be told.
class PosixPrivateFolder final : public PrivateFolder {
 public:
  PosixPrivateFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  Result OpenForReading(const std::string& name, std::unique_ptr<DataFile>& file) override {
    return OpenForReadingAt(fd_.get(), name, file);
  }
  Result CreateOrTakeEmpty(const std::string& name, std::unique_ptr<DataFile>& file) override {
    return CreateOrTakeEmptyAt(fd_.get(), name, file);
  }
  Result Remove(const std::string& name) override {
    return unlinkat(fd_.get(), name.c_str(), 0) == 0 ? Result::Ok() : EntryFailure(errno);
  }
  bool Holds(const std::string& name) override {
    struct stat st {};
    // Only ENOENT counts as absent: a dangling link holds its name, and any other error answers
    // true because the name may be in use.
    return fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  }
  Result Sync() override { return fsync(fd_.get()) == 0 ? Result::Ok() : EntryFailure(errno); }

 private:
  platform::Descriptor fd_;
  std::string path_;
};

}  // namespace

Result DataFile::OpenForReading(const std::string& path, std::unique_ptr<DataFile>& file) {
  return OpenForReadingAt(AT_FDCWD, path, file);
}

Result DataFile::CreateNew(const std::string& path, std::unique_ptr<DataFile>& file) {
  return CreateNewAt(AT_FDCWD, path, file);
}

Result DataFile::CreateOrTakeEmpty(const std::string& path, std::unique_ptr<DataFile>& file) {
  return CreateOrTakeEmptyAt(AT_FDCWD, path, file);
}

// Made where missing (0700: what it holds names the user's files), and
// opened without following a link at its last name; the folders above it
// are the user's to choose, links and all.
Result PrivateFolder::Open(const std::string& path, std::unique_ptr<PrivateFolder>& folder) {
  folder.reset();
  const std::filesystem::path whole = std::filesystem::path(path).lexically_normal();
  const std::string name = whole.filename().string();
  const std::string parent = whole.has_parent_path() ? whole.parent_path().string() : ".";
  // "/srv/a/store" splits into parent "/srv/a" and name "store", and a bare "store" gets the
  // parent ".". "a/b/.." normalizes to "a/", whose last name is empty, so it is refused, as is any
  // path ending in a slash.
  if (name.empty() || name == "." || name == "..") return Result::Refused("names no folder");
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return Result::Failed(error.message());
  const platform::Descriptor above(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (above.get() < 0) return EntryFailure(errno);
  // A name already there is no error yet; the open and the checks below decide whether it will do.
  if (mkdirat(above.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return EntryFailure(errno);
  const int fd = openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because the fstatat below may overwrite errno. The link is looked for first, as the
    // open's error alone need not tell it from a plain file.
    const int why = errno;
    struct stat st {};
    if (fstatat(above.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Result::Refused("is a symbolic link (not followed)");
    }
    return why == ENOTDIR ? Result::Refused("is not a folder") : EntryFailure(why);
  }
  auto held = std::make_unique<PosixPrivateFolder>(fd, path);
  struct stat st {};
  if (fstat(fd, &st) != 0) return EntryFailure(errno);
  // Another user who owns it, or may write in it, could read or replace a
  // journal before it is undone.
  if (st.st_uid != geteuid()) {
    return Result::Refused("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // Mode 0775 has the group write bit and is refused as "mode 775"; 0755 passes here and is
  // narrowed to 0700 below. Narrowing a writable folder would not undo what others had already put
  // in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Result::Refused(
        "may be written by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
        std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")");
  }
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) return EntryFailure(errno);
  folder = std::move(held);
  return Result::Ok();
}

// A new or renamed entry is sure to outlast a crash only once its folder is flushed. "a/b" syncs
// "a", "b" syncs ".", and "/b" syncs "/", for which the one slash is kept.
Result SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const platform::Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) return platform::Failure(errno);
  return Result::Ok();
}

// Replaces `to` in one step, so a reader finds either the old file or the new one. Both must be on
// one file system.
Result RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? Result::Ok() : EntryFailure(errno);
}

Result RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? Result::Ok() : EntryFailure(errno);
}

}  // namespace vendrel
