// The inside of the POSIX file layer, for the layer and its tests: what it
// knows of the file system that holds a folder, and the calls through which
// it learns that and reaches the times that only extended attributes hold
// (creation times on NTFS through ntfs-3g, and on SMB shares), so that a test
// can stand in for a file system this machine cannot mount.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/core/file_system.h"

namespace vendrel::platform {

// How the layer sets a creation time on a file system.
enum class CreationSetter : uint8_t {
  kNone,  // it cannot: the creation time stays as it is (ext4, exFAT, ...)
  // ntfs-3g's "system.ntfs_times": creation, write and access time in one
  // write of three little-endian 64-bit Windows times (100 ns steps since
  // 1601). One write, because once a creation time has been set through an
  // attribute, ntfs-3g loses a utimensat made later in the same mount when
  // it unmounts. The creation time is read from "system.ntfs_crtime".
  kNtfsAttribute,
  // The kernel's SMB client: "user.cifs.creationtime", one Windows time in
  // host order, set after the access and write times. The kernel refuses
  // user attributes on links: a link's creation time stays as it is.
  kCifsAttribute,
};

// What the layer knows of the file system that holds a folder.
struct Volume {
  std::string name;  // as the summary's note names it: "ext4", "NTFS", "exFAT"
  CreationSetter creation = CreationSetter::kNone;
  // How closely it keeps each time SetTimes gives an entry.
  TimePrecision creation_precision{0}, access_precision{1}, write_precision{1};
  // The times it can hold at all, and why that is only its kind's narrowest
  // where it is (TimesHeld).
  TimeRange range;
  std::string range_unsure;
  // Where listing a folder moves its access time whatever the flags it is
  // opened with (O_NOATIME does not reach a FUSE daemon): the mount option
  // that keeps them. Empty otherwise.
  std::string listing_moves_access;
  // What tells it from every other file system across mounts, and whether
  // its file ids survive a mount (FileSystem::VolumeIdOf).
  VolumeId id;

  // What StatEntry reports for an entry of it (a link, or not).
  TimesHeld HeldFor(bool is_link) const;
};

// The calls through which the layer learns a folder's file system and reads
// and sets extended attributes; each answers as the system call does (-1
// with errno on failure). The defaults are the system's; a test overrides
// them to stand for a file system that is not there.
class VolumeCalls {
 public:
  virtual ~VolumeCalls() = default;
  // The type (statfs's f_type) of the file system that holds the open `fd`;
  // 0 when it cannot be read.
  virtual uint64_t FileSystemType(int fd);
  // The id (statfs's f_fsid) of the file system that holds the open `fd`,
  // as hex digits; empty when it cannot be read or is 0.
  virtual std::string FileSystemId(int fd);
  // Whether the mount that holds the open `fd` records no access times
  // (statvfs's ST_NOATIME).
  virtual bool MountedNoAccessTimes(int fd);
  // getxattr (with `follow`) or lgetxattr of `path`.
  virtual ssize_t GetAttribute(const std::string& path, bool follow, const char* name, void* value,
                               size_t size);
  // setxattr (with `follow`) or lsetxattr of `path`, creating or replacing.
  virtual int SetAttribute(const std::string& path, bool follow, const char* name,
                           const void* value, size_t size);
  // The first `size` bytes of `source`, where it is the very block device
  // `device` that holds the file system and this process may read it (only
  // read, never written); false otherwise.
  virtual bool ReadDeviceStart(const std::string& source, uint64_t device, void* buffer,
                               size_t size);
  // When the status of the open `fd` last changed, as its file system keeps
  // it; false when it cannot be read.
  virtual bool ChangeTime(int fd, FileTime& time);
};

// Learns the file system that holds the open folder `fd`, whose device is
// `device`: its kind from its type, refined where the type is FUSE's (an
// ntfs-3g volume answers for "system.ntfs_crtime", and moves a folder's
// access time as it is listed unless mounted with noatime; an exFAT or FAT
// one is told by the mount's subtype, or by the boot sector of the block
// device it is mounted from, where that can be read), its name from the
// mount table. ext4's and xfs's ranges are read from their superblocks,
// where the device can be read (see volume_posix.cpp for what is assumed
// where not).
// A file system it does not know keeps access and write times to the
// nanosecond, every time, and no settable creation time.
Volume LearnVolume(VolumeCalls& calls, int fd, uint64_t device);

// The POSIX file layer, learning file systems and reaching attributes
// through `calls`. MakeNativeFileSystem gives it the system's own.
std::unique_ptr<FileSystem> MakePosixFileSystem(std::shared_ptr<VolumeCalls> calls);

}  // namespace vendrel::platform
