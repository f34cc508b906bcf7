#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix_support.h"
#include "transfer/core/data_file.h"

namespace vendrel {

namespace {

using posix::FromErrno;

class PosixDataFile final : public DataFile {
 public:
  explicit PosixDataFile(int fd) : fd_(fd) {}
  ~PosixDataFile() override {
    if (fd_ >= 0) close(fd_);
  }
  PosixDataFile(const PosixDataFile&) = delete;
  PosixDataFile& operator=(const PosixDataFile&) = delete;

  Result ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    for (;;) {
      const ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return Result::Ok();
      }
      if (errno != EINTR) return FromErrno(errno);
    }
  }

  Result Size(uint64_t& size) const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return FromErrno(errno);
    size = static_cast<uint64_t>(st.st_size);
    return Result::Ok();
  }

  Result Identity(FileId& identity) const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return FromErrno(errno);
    identity = posix::IdentityOf(st);
    return Result::Ok();
  }

  Result Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (n == 0) return FromErrno(EIO);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Result::Ok();
  }

  Result Sync() override { return fdatasync(fd_) == 0 ? Result::Ok() : FromErrno(errno); }

  Result Close() override {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? Result::Ok() : FromErrno(errno);
  }

 private:
  int fd_;
};

}  // namespace

Result DataFile::OpenForReading(const std::string& path, std::unique_ptr<DataFile>& file) {
  file.reset();
  // O_NONBLOCK: a FIFO named here must not hang the run.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return FromErrno(errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Result::Refused(S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file");
  }
  file = std::make_unique<PosixDataFile>(fd);
  return Result::Ok();
}

Result DataFile::CreateNew(const std::string& path, std::unique_ptr<DataFile>& file) {
  file.reset();
  // O_EXCL also refuses a link in the file's place, dangling or not.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    return errno == EEXIST ? Result::Exists(posix::ErrorText(errno)) : FromErrno(errno);
  }
  file = std::make_unique<PosixDataFile>(fd);
  return Result::Ok();
}

// The lock that holds a journal: flock's, which the system lets go when the
// process ends however it ends, so a killed run's empty file can be taken.
Result DataFile::CreateOrTakeEmpty(const std::string& path, std::unique_ptr<DataFile>& file) {
  file.reset();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  const bool created = fd >= 0;
  if (!created) {
    if (errno != EEXIST) return FromErrno(errno);
    // Never through a link (O_NOFOLLOW), never waiting for a FIFO.
    fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Result::Exists(posix::ErrorText(EEXIST));
  }
  posix::Descriptor held(fd);
  // Another run holds it: one that has just created it, or is writing it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Result::Refused(created ? "was taken by another run as it was made"
                                   : "is an empty journal that another run holds");
  }
  // Empty, ours, with one name, and still the file of that name once held.
  struct stat st {
  }, named{};
  if (fstat(fd, &st) != 0 || lstat(path.c_str(), &named) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != 0 || st.st_nlink != 1 || st.st_uid != geteuid() ||
      posix::IdentityOf(st) != posix::IdentityOf(named)) {
    return Result::Exists(posix::ErrorText(EEXIST));
  }
  file = std::make_unique<PosixDataFile>(held.Release());
  return Result::Ok();
}

Result SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  const posix::Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) return posix::Failure(errno);
  return Result::Ok();
}

Result RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? Result::Ok() : FromErrno(errno);
}

Result RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? Result::Ok() : FromErrno(errno);
}

}  // namespace vendrel
