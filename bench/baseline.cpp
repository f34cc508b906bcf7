// vendrel-baseline ORIGINAL NEW: the least a timestamp repair must do, as a
// yardstick for vendrel-cli. It walks ORIGINAL with openat, fdopendir and
// readdir; per entry one status read (statx, the entry's own times) and one
// utimensat on the counterpart relative to NEW's open folder. Nothing is
// printed; exit status 1 (with a count on standard error) when some call
// failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

long failures = 0;

int OpenOriginalFolder(int base, const char* name) {
  // Like vendrel-cli: listing the original must not change its access times.
  int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Walks the folder open as `orig` (consumed: closed on return) and repairs
// its counterpart open as `copy`.
void Walk(int orig, int copy) {
  DIR* listing = fdopendir(orig);
  if (listing == nullptr) {
    ++failures;
    close(orig);
    return;
  }
  while (const dirent* d = readdir(listing)) {
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct statx sx;
    if (statx(orig, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_ATIME | STATX_MTIME, &sx) != 0) {
      ++failures;
      continue;
    }
    const timespec times[2] = {{sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec},
                               {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec}};
    if (utimensat(copy, name, times, AT_SYMLINK_NOFOLLOW) != 0) ++failures;
    if (S_ISDIR(sx.stx_mode)) {
      const int sub_orig = OpenOriginalFolder(orig, name);
      const int sub_copy = openat(copy, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub_orig < 0 || sub_copy < 0) {
        ++failures;
        if (sub_orig >= 0) close(sub_orig);
      } else {
        Walk(sub_orig, sub_copy);
      }
      if (sub_copy >= 0) close(sub_copy);
    }
  }
  closedir(listing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("Usage: vendrel-baseline ORIGINAL NEW\n", stderr);
    return 2;
  }
  const int orig = OpenOriginalFolder(AT_FDCWD, argv[1]);
  const int copy = openat(AT_FDCWD, argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (orig < 0 || copy < 0) {
    std::fprintf(stderr, "vendrel-baseline: %s: %s\n", orig < 0 ? argv[1] : argv[2],
                 std::strerror(errno));
    return 2;
  }
  Walk(orig, copy);
  close(copy);
  if (failures != 0) {
    std::fprintf(stderr, "vendrel-baseline: %ld calls failed\n", failures);
    return 1;
  }
  return 0;
}
