#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/support_posix.h"
#include "transfer/core/text_file.h"

namespace vendrel {

namespace {

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // search permission is enough
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

using platform::Descriptor;
using platform::Failure;
using platform::IdentityOf;

// Goes up from the open `folder` through its parents to the top of the
// hierarchy: kFailed when one of them is `outer`.
Result CheckOutside(int folder, const FileId& outer) {
  Descriptor current(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return Failure(errno);
  struct stat st {};
  if (fstat(current.get(), &st) != 0) return Failure(errno);
  for (;;) {
    if (IdentityOf(st) == outer) return Result::Refused("lies inside the original tree");
    Descriptor parent(openat(current.get(), "..", kFolderFlags));
    struct stat up {};
    if (parent.get() < 0 || fstat(parent.get(), &up) != 0) return Failure(errno);
    if (IdentityOf(up) == IdentityOf(st)) return Result::Ok();  // "/" is its own parent
    current.Reset(parent.Release());
    st = up;
  }
}

class PosixAppendOnlyFile final : public AppendOnlyFile {
 public:
  explicit PosixAppendOnlyFile(int fd) : fd_(fd) {}
  ~PosixAppendOnlyFile() override { Close(); }
  PosixAppendOnlyFile(const PosixAppendOnlyFile&) = delete;
  PosixAppendOnlyFile& operator=(const PosixAppendOnlyFile&) = delete;

  Result Append(std::string_view bytes) override {
    if (fd_ < 0) return Failure(EBADF);
    // Where this group starts, so a group that does not fit whole can be
    // taken back instead of leaving a torn record behind.
    struct stat before {};
    const bool can_take_back = fstat(fd_, &before) == 0;
    bool wrote_part = false;
    Result result;
    while (!bytes.empty()) {
      // O_APPEND puts every write at the end, even when another program
      // appends too; one write per group keeps the group in one piece.
      const ssize_t written = write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        result = Failure(errno);
        break;
      }
      if (written == 0) {
        result = Failure(EIO);
        break;
      }
      wrote_part = true;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    if (!result.ok() && wrote_part && (!can_take_back || ftruncate(fd_, before.st_size) != 0)) {
      result.reason += "; the part written could not be taken back";
    }
    return result;
  }

  Result Close() override {
    if (fd_ < 0) return Result::Ok();
    const int done = close(std::exchange(fd_, -1));
    return done == 0 ? Result::Ok() : Failure(errno);
  }

 private:
  int fd_;
};

}  // namespace

Result OpenAppendOnly(const std::string& name, const FileId* outside_of,
                      std::unique_ptr<AppendOnlyFile>& opened) {
  opened.reset();
  // The folder is opened first and the file in it, so that the folder
  // checked is the folder written to.
  const size_t slash = name.rfind('/');
  const std::string folder_name = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : name.substr(0, slash);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.empty()) {
    return Failure(EISDIR);
  }
  const Descriptor folder(open(folder_name.c_str(), kFolderFlags));
  if (folder.get() < 0) {
    return Failure(errno);
  }
  if (outside_of != nullptr) {
    if (Result outside = CheckOutside(folder.get(), *outside_of); !outside.ok()) return outside;
  }
  // O_NOFOLLOW: a link put in the log's place is not followed to a file of
  // someone else's choosing. O_NONBLOCK: a FIFO without a reader is refused
  // (ENXIO) instead of blocking the run for ever.
  Descriptor file(
      openat(folder.get(), base.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    const int error = errno;
    struct stat st {};
    const bool exists = fstatat(folder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) return Result::Refused("is a symbolic link (not followed)");
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Result::Refused("is not a regular file");
    }
    return Failure(error);
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) {
    return Failure(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Result::Refused("is not a regular file");
  }
  if (st.st_nlink > 1) {
    return Result::Refused("has more than one name (a hard link)");
  }
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Failure(errno);
  }
  opened = std::make_unique<PosixAppendOnlyFile>(file.Release());
  return Result::Ok();
}

}  // namespace vendrel
