#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transfer/data_file.h"

namespace vendrel {

namespace {

FsResult Failure(int error) {
  return error == ENOENT ? FsResult::Missing(std::strerror(error))
                         : FsResult::Failed(std::strerror(error));
}

class PosixDataFile final : public DataFile {
 public:
  explicit PosixDataFile(int fd) : fd_(fd) {}
  ~PosixDataFile() override {
    if (fd_ >= 0) close(fd_);
  }
  PosixDataFile(const PosixDataFile&) = delete;
  PosixDataFile& operator=(const PosixDataFile&) = delete;

  FsResult ReadAt(uint64_t offset, char* buffer, size_t size, size_t& got) const override {
    for (;;) {
      const ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return FsResult::Ok();
      }
      if (errno != EINTR) return Failure(errno);
    }
  }

  FsResult Append(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failure(errno);
      }
      if (n == 0) return Failure(EIO);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return FsResult::Ok();
  }

  FsResult Sync() override { return fdatasync(fd_) == 0 ? FsResult::Ok() : Failure(errno); }

  FsResult Close() override {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? FsResult::Ok() : Failure(errno);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<DataFile> DataFile::OpenForReading(const std::string& path, FsResult& result) {
  // O_NONBLOCK: a FIFO named here must not hang the run.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result = Failure(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = FsResult::Failed(S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file");
    close(fd);
    return nullptr;
  }
  result = FsResult::Ok();
  return std::make_unique<PosixDataFile>(fd);
}

std::unique_ptr<DataFile> DataFile::CreateNew(const std::string& path, FsResult& result) {
  // O_EXCL also refuses a link in the file's place, dangling or not.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    result = Failure(errno);
    return nullptr;
  }
  result = FsResult::Ok();
  return std::make_unique<PosixDataFile>(fd);
}

FsResult RenameReplacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? FsResult::Ok() : Failure(errno);
}

FsResult RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 ? FsResult::Ok() : Failure(errno);
}

}  // namespace vendrel
