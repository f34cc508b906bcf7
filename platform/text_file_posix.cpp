#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfer/text_file.h"

namespace vendrel {

std::string AppendToTextFile(const std::string& name, std::string_view bytes) {
  // O_CREAT creates the file empty when it is missing; O_APPEND puts every
  // write at the end even when another program appends too.
  const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  // Where this group starts, so a group that does not fit whole (a full
  // disk) can be taken back instead of leaving a torn record behind.
  struct stat before {};
  const bool can_take_back = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  bool wrote_part = false;
  std::string failure;
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      break;
    }
    if (written == 0) {
      failure = std::strerror(EIO);
      break;
    }
    wrote_part = true;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  if (!failure.empty() && wrote_part && can_take_back && ftruncate(fd, before.st_size) != 0) {
    failure += "; the part written could not be taken back";
  }
  if (close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  return failure;
}

}  // namespace vendrel
