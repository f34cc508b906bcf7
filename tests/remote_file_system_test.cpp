// Telling network and FUSE file systems from local ones.
#include <gtest/gtest.h>

#include "platform/remote_file_system.h"

namespace vendrel::testing {
namespace {

// Checks which file systems count as remote, by their Linux magic numbers and by real paths. The
// number is matched whole: 9p (0x01021997) is remote, while tmpfs (0x01021994), three lower, is
// not.
TEST(RemoteFileSystemTest, TypesOfNetworkAndFuseFileSystemsAreRemote) {
  struct Case {
    const char* name;
    uint64_t type;
    bool remote;
  };
  const Case cases[] = {
      {"NFS", 0x6969, true},
      {"CIFS", 0xFF534D42, true},
      {"SMB2", 0xFE534D42, true},
      {"FUSE (sshfs, virtiofs, ntfs-3g)", 0x65735546, true},
      {"9p", 0x01021997, true},
      {"Ceph", 0x00C36400, true},
      {"ext4", 0xEF53, false},
      {"XFS", 0x58465342, false},
      {"Btrfs", 0x9123683E, false},
      {"tmpfs", 0x01021994, false},
      {"overlayfs", 0x794C7630, false},
      {"proc", 0x9FA0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRemoteFileSystemType(c.type), c.remote) << c.name;
  }
}

TEST(RemoteFileSystemTest, LocalFoldersAndUnknownPathsAreNotRemote) {
  EXPECT_FALSE(OnRemoteFileSystem("/proc"));  // procfs, on every Linux
  // A path that cannot be looked up counts as local, so the answer is false and not an error.
  EXPECT_FALSE(OnRemoteFileSystem("/no/such/folder/here"));
  EXPECT_FALSE(OnRemoteFileSystem(""));
}

}  // namespace
}  // namespace vendrel::testing
