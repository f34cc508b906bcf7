// Helpers shared by the POSIX file layer, its data files and its text files:
// the descriptor holder, file identities and system errors as Results.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "transfer/core/file_system.h"
#include "transfer/core/result.h"

namespace vendrel::platform {

// Closes the descriptor it holds when it goes; -1 holds none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A file's identity (device and inode) from its status.
inline FileId IdentityOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The system's text for the errno value `error` ("Permission denied").
inline std::string ErrorText(int error) { return std::strerror(error); }

// A failed call as a result, the same two on both systems: Failure is
// kFailed whatever the error (where a missing file is as much a failure as
// any other); EntryFailure, for a call on an entry, is kMissing where the
// entry is not there (ENOENT).
inline Result Failure(int error) { return Result::Failed(ErrorText(error)); }
inline Result EntryFailure(int error) {
  return error == ENOENT ? Result::Missing(ErrorText(error)) : Failure(error);
}

}  // namespace vendrel::platform
