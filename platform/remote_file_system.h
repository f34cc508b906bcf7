// Whether a folder lies on a file system where every call waits for a round
// trip: a network share, or a FUSE file system whose server answers each call.
// There a walk is bound by the calls in flight, not by the cores, so it keeps
// many more of them going at once.
#pragma once

#include <cstdint>
#include <string>

namespace vendrel {

#ifndef _WIN32
// Whether `type`, a file system's type as statfs gives it on Linux (f_type),
// is a network or FUSE file system: NFS, SMB (CIFS, SMB2), FUSE (sshfs,
// rclone, virtiofs, ...), 9p, Ceph, AFS, Coda, Lustre, GPFS and the like.
bool IsRemoteFileSystemType(uint64_t type);
#endif

// Whether the folder at `path` lies on such a file system (on Windows: a
// network drive or share). False where it cannot be told, as for a path that
// does not exist.
bool OnRemoteFileSystem(const std::string& path);

}  // namespace vendrel
