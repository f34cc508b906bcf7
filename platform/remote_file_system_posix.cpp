// Remote file systems on POSIX systems: on Linux told by statfs's f_type;
// elsewhere none is told apart yet.
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <iterator>

#include "platform/remote_file_system.h"

namespace vendrel {

namespace {

// The types of the network and FUSE file systems (the kernel's magic numbers;
// the list of what counts as remote is this one).
constexpr uint64_t kRemoteTypes[] = {
    0x6969,      // NFS
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x517B,      // SMB (the old smbfs)
    0x564C,      // NCP (NetWare)
    0x65735546,  // FUSE (sshfs, rclone, s3fs, virtiofs, ...)
    0x01021997,  // 9p (v9fs)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kAFS)
    0x73757245,  // Coda
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS (IBM Storage Scale)
    0x19830326,  // FhGFS / BeeGFS
    0x013111A8,  // IBRIX
};

}  // namespace

bool IsRemoteFileSystemType(uint64_t type) {
  return std::find(std::begin(kRemoteTypes), std::end(kRemoteTypes), type) !=
         std::end(kRemoteTypes);
}

bool OnRemoteFileSystem(const std::string& path) {
#ifdef __linux__
  struct statfs fs {};
  if (path.empty() || statfs(path.c_str(), &fs) != 0) return false;
  // f_type is signed on some architectures: its bits are the type.
  return IsRemoteFileSystemType(static_cast<uint32_t>(fs.f_type));
#else
  (void)path;
  return false;
#endif
}

}  // namespace vendrel
