// Which file system holds a folder, how closely it keeps each time and which
// times it can hold at all: from the file system's type (statfs), the mount
// table, its superblock where the device can be read and, under FUSE, what
// the volume itself answers. Linux only; elsewhere every file system is
// taken to keep access and write times to the nanosecond and no creation
// time.
//
// No probe is written to learn a range: a far time set on a scratch entry
// would write where the user asked for nothing (and outside the new tree for
// a root). What the kernel clamps to is fixed by the format and, for ext4
// and xfs, by what their superblocks say; where the superblock cannot be
// read, the narrower range of the kind is assumed and the refusal says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/file_system_posix.h"
#include "platform/support_posix.h"

namespace vendrel::platform {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Precisions of the kinds of file system the layer tells apart, and the
// times each can hold.
Volume Kind(std::string name, CreationSetter creation, int64_t creation_step, int64_t access_step,
            int64_t write_step, TimeRange range = {}) {
  Volume volume;
  volume.name = std::move(name);
  volume.creation = creation;
  volume.creation_precision = {creation_step};
  volume.access_precision = {access_step};
  volume.write_precision = {write_step};
  volume.range = range;
  // A 32-bit time_t cannot carry every time to the kernel either.
  constexpr TimeRange kTimeT =
      TimeRange::Seconds(std::numeric_limits<time_t>::min(), std::numeric_limits<time_t>::max());
  volume.range.earliest = std::max(volume.range.earliest, kTimeT.earliest);
  volume.range.latest = std::min(volume.range.latest, kTimeT.latest);
  return volume;
}

#ifdef __linux__

// Seconds kept as a signed 32-bit number: 1901-12-13 20:45:52 to 2038-01-19
// 03:14:07 UTC (ext2, ext4 with 128-byte inodes, xfs without bigtime).
constexpr TimeRange k32BitSeconds = TimeRange::Seconds(INT32_MIN, INT32_MAX);
// ext4 with larger inodes: two more bits of seconds, to 2446-05-10 22:38:55.
constexpr TimeRange kExt4LargeInodes =
    TimeRange::Seconds(INT32_MIN, INT32_MIN + (int64_t{1} << 34) - 1);
// xfs with bigtime: to 2486-07-02 08:20:24, where the kernel clamps.
constexpr TimeRange kXfsBigtime = TimeRange::Seconds(INT32_MIN, 16'299'260'424);
// HFS+: unsigned 32-bit seconds since 1904, to 2040-02-06 06:28:15.
constexpr TimeRange kHfsPlus = TimeRange::Seconds(-2'082'844'800, 2'212'122'495);

// NTFS through ntfs-3g: all three times in 100 ns steps, the creation time
// through its attributes.
Volume Ntfs() { return Kind("NTFS", CreationSetter::kNtfsAttribute, 100, 100, 100, kWindowsTimes); }
// exFAT keeps write and creation times in 10 ms steps and access times in
// 2 s steps, but FUSE's exfat writes whole seconds only: compared at 2 s,
// both agree. No call sets its creation time on Linux. FUSE's exfat keeps
// them in local time, the kernel's driver in UTC.
Volume ExFat(const TimeRange& range) {
  return Kind("exFAT", CreationSetter::kNone, 0, 2 * kSecond, 2 * kSecond, range);
}
// FAT keeps write times in 2 s steps and the access date alone, which FUSE's
// fusefat does not keep at all; fusefat writes them as UTC reads them.
Volume Fat(bool keeps_access_dates, const TimeRange& range) {
  return Kind("FAT", CreationSetter::kNone, 0, keeps_access_dates ? kNanosecondsPerDay : 0,
              2 * kSecond, range);
}

uint32_t Little(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

uint32_t Big(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// statfs types (as the kernel's magic numbers).
constexpr uint64_t kFuseType = 0x65735546;
constexpr uint64_t kCifsType = 0xFF534D42;
constexpr uint64_t kSmb2Type = 0xFE534D42;
constexpr uint64_t kExFatType = 0x2011BAB0;
constexpr uint64_t kMsdosType = 0x4d44;     // vfat and msdos
constexpr uint64_t kNtfsType = 0x5346544e;  // the old read-mostly ntfs driver
constexpr uint64_t kNtfs3Type = 0x7366746e;
constexpr uint64_t kHfsPlusType = 0x482b;
constexpr uint64_t kExtType = 0xEF53;
constexpr uint64_t kXfsType = 0x58465342;
constexpr uint64_t kBtrfsType = 0x9123683E;
constexpr uint64_t kTmpfsType = 0x01021994;

// A name for a type the mount table does not give.
std::string NameOfType(uint64_t type) {
  switch (type) {
    case kExtType:
      return "ext4";
    case kXfsType:
      return "xfs";
    case kBtrfsType:
      return "btrfs";
    case kTmpfsType:
      return "tmpfs";
    case kFuseType:
      return "fuse";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "type 0x%llx", static_cast<unsigned long long>(type));
      return text;
    }
  }
}

// A mount of the device, as /proc/self/mountinfo gives it.
struct Mount {
  std::string type;     // "ext4", "fuseblk", "fuse.fusefat"
  std::string source;   // "/dev/sdb1"
  std::string options;  // the file system's own: "rw,tz=UTC"
};

// The mount table escapes blanks and backslashes as \ooo.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digit = [&](size_t k) { return text[k] >= '0' && text[k] <= '7'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                 (text[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The first mount of `device` in this process's mount table; empty fields
// when there is none.
Mount FindMount(uint64_t device) {
  Mount mount;
  FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return mount;
  char wanted[48];
  std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, table) > 0) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS
    std::string_view rest(line);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    std::string_view fields[3];
    for (auto& field : fields) {
      const size_t end = rest.find(' ');
      field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (fields[2] != wanted) continue;
    const size_t dash = rest.find(" - ");
    if (dash == std::string_view::npos) continue;
    rest = rest.substr(dash + 3);
    const size_t type_end = rest.find(' ');
    mount.type = Unescaped(rest.substr(0, type_end));
    if (type_end != std::string_view::npos) {
      rest = rest.substr(type_end + 1);
      const size_t source_end = rest.find(' ');
      mount.source = Unescaped(rest.substr(0, source_end));
      if (source_end != std::string_view::npos) mount.options = rest.substr(source_end + 1);
    }
    break;
  }
  std::free(line);
  std::fclose(table);
  return mount;
}

enum class BootSector : uint8_t { kUnknown, kExFat, kFat };

// What the boot sector of the block device `mount` is made from names.
BootSector ReadBootSector(VolumeCalls& calls, const Mount& mount, uint64_t device) {
  unsigned char sector[512];
  if (!calls.ReadDeviceStart(mount.source, device, sector, sizeof sector)) {
    return BootSector::kUnknown;
  }
  const auto says = [&](size_t at, std::string_view text) {
    return std::memcmp(sector + at, text.data(), text.size()) == 0;
  };
  if (says(3, "EXFAT   ")) return BootSector::kExFat;
  const bool signed_sector = sector[510] == 0x55 && sector[511] == 0xAA;
  if (signed_sector &&
      (says(54, "FAT12") || says(54, "FAT16") || says(54, "FAT ") || says(82, "FAT32"))) {
    return BootSector::kFat;
  }
  return BootSector::kUnknown;
}

// A FUSE file system: ntfs-3g answers for its creation attribute; others are
// told by the mount's subtype ("fuse.fusefat") or by their boot sector.
Volume LearnFuse(VolumeCalls& calls, int fd, uint64_t device, const Mount& mount) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  unsigned char value[8];
  if (calls.GetAttribute(path, /*follow=*/true, "system.ntfs_crtime", value, sizeof value) ==
      static_cast<ssize_t>(sizeof value)) {
    // ntfs-3g keeps access times as its own mount options say (relatime by
    // default): the flags a folder is opened with do not reach it.
    Volume ntfs = Ntfs();
    if (!calls.MountedNoAccessTimes(fd)) ntfs.listing_moves_access = "-o noatime";
    return ntfs;
  }
  const size_t dot = mount.type.find('.');
  const std::string_view subtype =
      dot == std::string::npos ? std::string_view() : std::string_view(mount.type).substr(dot + 1);
  if (subtype == "exfat") return ExFat(LocalDosTimes());
  if (subtype == "fusefat" || subtype == "vfat" || subtype == "msdos") {
    return Fat(false, DosTimes(0));
  }
  if (mount.type == "fuseblk") {
    switch (ReadBootSector(calls, mount, device)) {
      case BootSector::kExFat:
        return ExFat(LocalDosTimes());
      case BootSector::kFat:
        return Fat(false, DosTimes(0));
      case BootSector::kUnknown:
        break;
    }
  }
  return Kind(mount.type.empty() ? "fuse" : mount.type, CreationSetter::kNone, 0, 1, 1);
}

// ext4 (and ext3, which its driver mounts): an inode of 144 bytes or more
// (256 by default) holds nanoseconds and two more bits of seconds, a smaller
// one (128, mkfs.ext4 -I 128) neither; the kernel chooses both by the inode
// size in the superblock. Only root and the disk group may read the device;
// without it, a change time with nanoseconds (the kernel sets it, cut to what
// the inode keeps) shows the larger inodes as well. Without either, the
// smaller ones are assumed: whole seconds, to 2038.
Volume Ext4(VolumeCalls& calls, int fd, uint64_t device, const Mount& mount, std::string name) {
  unsigned char start[2048];
  uint32_t inode_size = 0;
  if (calls.ReadDeviceStart(mount.source, device, start, sizeof start)) {
    const unsigned char* super = start + 1024;
    if (Little(super + 0x38, 2) == 0xEF53) {
      // Revision 0 has no inode size field: its inodes are 128 bytes.
      inode_size = Little(super + 0x4C, 4) == 0 ? 128 : Little(super + 0x58, 2);
    }
  }
  FileTime changed;
  const bool fine_times =
      inode_size == 0 && calls.ChangeTime(fd, changed) && changed.nanoseconds != 0;
  if (inode_size >= 144 || fine_times) {
    return Kind(std::move(name), CreationSetter::kNone, 0, 1, 1, kExt4LargeInodes);
  }
  Volume volume = Kind(std::move(name), CreationSetter::kNone, 0, kSecond, kSecond, k32BitSeconds);
  if (inode_size == 0) volume.range_unsure = "its inode size could not be read";
  return volume;
}

// xfs keeps signed 32-bit seconds unless made with bigtime (mkfs.xfs's
// default since xfsprogs 5.15), a flag of its version 5 superblock. Where the
// device cannot be read, 32-bit seconds are assumed.
Volume Xfs(VolumeCalls& calls, uint64_t device, const Mount& mount, std::string name) {
  unsigned char super[512];
  if (!calls.ReadDeviceStart(mount.source, device, super, sizeof super) ||
      std::memcmp(super, "XFSB", 4) != 0) {
    Volume volume = Kind(std::move(name), CreationSetter::kNone, 0, 1, 1, k32BitSeconds);
    volume.range_unsure = "its superblock could not be read";
    return volume;
  }
  constexpr uint32_t kBigtime = 1u << 3;  // of sb_features_incompat
  const bool bigtime = (Big(super + 100, 2) & 0xF) == 5 && (Big(super + 216, 4) & kBigtime) != 0;
  return Kind(std::move(name), CreationSetter::kNone, 0, 1, 1,
              bigtime ? kXfsBigtime : k32BitSeconds);
}

// The volume serial number a FAT, exFAT or NTFS boot sector holds, as
// hex digits; empty for another sector.
std::string BootSectorSerial(const unsigned char* sector) {
  const auto says = [&](size_t at, std::string_view text) {
    return std::memcmp(sector + at, text.data(), text.size()) == 0;
  };
  char text[24] = {};
  if (says(3, "EXFAT   ")) {
    std::snprintf(text, sizeof text, "%08X", Little(sector + 100, 4));
  } else if (says(3, "NTFS    ")) {
    std::snprintf(text, sizeof text, "%08X%08X", Little(sector + 0x4C, 4),
                  Little(sector + 0x48, 4));
  } else if (sector[510] == 0x55 && sector[511] == 0xAA && says(82, "FAT32")) {
    std::snprintf(text, sizeof text, "%08X", Little(sector + 67, 4));
  } else if (sector[510] == 0x55 && sector[511] == 0xAA && says(54, "FAT")) {
    std::snprintf(text, sizeof text, "%08X", Little(sector + 39, 4));
  }
  return text;
}

// What tells the file system from every other across mounts. ext2, ext3,
// ext4 and btrfs derive statfs's f_fsid from their UUID; others derive it
// from their device, or give none, so xfs's UUID is read from its
// superblock, and FAT's, exFAT's and NTFS's serial number from their boot
// sector, where the device can be read. FAT and exFAT number their entries
// anew at each mount, as FUSE file systems do unless they pass on inode
// numbers of their own (ntfs-3g passes its MFT records').
VolumeId IdentifyVolume(VolumeCalls& calls, int fd, uint64_t device, uint64_t type,
                        const Mount& mount, const Volume& volume) {
  VolumeId id;
  unsigned char start[512];
  const auto serial = [&] {
    if (!calls.ReadDeviceStart(mount.source, device, start, sizeof start)) return std::string();
    const std::string found = BootSectorSerial(start);
    return found.empty() ? found : "serial:" + found;
  };
  switch (type) {
    case kExtType:
    case kBtrfsType:
      if (const std::string fsid = calls.FileSystemId(fd); !fsid.empty()) id.id = "fsid:" + fsid;
      break;
    case kXfsType:
      if (calls.ReadDeviceStart(mount.source, device, start, sizeof start) &&
          std::memcmp(start, "XFSB", 4) == 0) {
        char text[40] = {};
        for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", start[32 + i]);
        id.id = std::string("uuid:") + text;
      }
      break;
    case kExFatType:
    case kMsdosType:
      id.id = serial();
      id.stable_ids = false;
      break;
    case kFuseType:
      id.id = serial();
      id.stable_ids = volume.creation == CreationSetter::kNtfsAttribute;
      break;
    default:
      break;
  }
  return id;
}

// The kernel's FAT driver keeps local time at one offset from UTC, in
// seconds: the mount's time_offset (minutes), none with tz=UTC, else the
// kernel's time zone (set at boot where the clock keeps local time, as on a
// machine that also runs Windows).
int64_t KernelFatOffset(const Mount& mount) {
  std::string_view options = mount.options;
  while (!options.empty()) {
    const size_t end = options.find(',');
    const std::string_view option = options.substr(0, end);
    options = end == std::string_view::npos ? std::string_view() : options.substr(end + 1);
    if (option == "tz=UTC") return 0;
    constexpr std::string_view kOffset = "time_offset=";
    int minutes = 0;
    if (option.starts_with(kOffset) &&
        std::from_chars(option.data() + kOffset.size(), option.data() + option.size(), minutes)
                .ec == std::errc()) {
      return int64_t{minutes} * 60;
    }
  }
  // The C library no longer gives the kernel's zone; the system call does.
  timeval now{};
  struct timezone zone {};
  if (syscall(SYS_gettimeofday, &now, &zone) != 0) return 0;
  return -int64_t{zone.tz_minuteswest} * 60;
}

// The kind of file system the open folder `fd` (of `device`) lies on, as
// LearnVolume tells it, without its identity.
Volume LearnKind(VolumeCalls& calls, int fd, uint64_t device, uint64_t type, const Mount& mount) {
  std::string name = mount.type.empty() ? NameOfType(type) : mount.type;
  switch (type) {
    case kFuseType:
      return LearnFuse(calls, fd, device, mount);
    case kCifsType:
    case kSmb2Type:
      // SMB keeps Windows times: 100 ns steps.
      return Kind("SMB", CreationSetter::kCifsAttribute, 100, 100, 100, kWindowsTimes);
    case kExFatType:
      return ExFat(DosTimes(0));
    case kMsdosType:
      return Fat(true, DosTimes(KernelFatOffset(mount)));
    case kNtfsType:
    case kNtfs3Type:
      // The kernel's NTFS drivers read a creation time but set none.
      return Kind(name, CreationSetter::kNone, 0, 100, 100, kWindowsTimes);
    case kHfsPlusType:
      return Kind(name, CreationSetter::kNone, 0, kSecond, kSecond, kHfsPlus);
    case kExtType:
      // The old ext2 driver keeps whole 32-bit seconds whatever the inodes.
      if (name == "ext2")
        return Kind(name, CreationSetter::kNone, 0, kSecond, kSecond, k32BitSeconds);
      return Ext4(calls, fd, device, mount, std::move(name));
    case kXfsType:
      return Xfs(calls, device, mount, std::move(name));
    default:
      // btrfs and tmpfs hold every 64-bit second.
      return Kind(name, CreationSetter::kNone, 0, 1, 1);
  }
}

#endif

}  // namespace

TimesHeld Volume::HeldFor(bool is_link) const {
  TimesHeld held;
  held.creation =
      creation == CreationSetter::kCifsAttribute && is_link ? TimePrecision{0} : creation_precision;
  held.access = access_precision;
  held.write = write_precision;
  held.file_system = name;
  held.range = range;
  held.range_unsure = range_unsure;
  return held;
}

#ifdef __linux__

uint64_t VolumeCalls::FileSystemType(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return 0;
  // The magic numbers are 32-bit; f_type is a signed word.
  return static_cast<uint32_t>(fs.f_type);
}

bool VolumeCalls::MountedNoAccessTimes(int fd) {
  struct statvfs mount {};
  return fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_NOATIME) != 0;
}

ssize_t VolumeCalls::GetAttribute(const std::string& path, bool follow, const char* name,
                                  void* value, size_t size) {
  return follow ? getxattr(path.c_str(), name, value, size)
                : lgetxattr(path.c_str(), name, value, size);
}

// Opened without waiting, so that a name in the mount table chosen by
// whoever mounted it cannot hold the run.
bool VolumeCalls::ReadDeviceStart(const std::string& source, uint64_t device, void* buffer,
                                  size_t size) {
  if (source.empty() || source[0] != '/') return false;
  const Descriptor fd(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
      static_cast<uint64_t>(st.st_rdev) != device) {
    return false;
  }
  return pread(fd.get(), buffer, size, 0) == static_cast<ssize_t>(size);
}

bool VolumeCalls::ChangeTime(int fd, FileTime& time) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  time = FileTime{st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  return true;
}

int VolumeCalls::SetAttribute(const std::string& path, bool follow, const char* name,
                              const void* value, size_t size) {
  return follow ? setxattr(path.c_str(), name, value, size, 0)
                : lsetxattr(path.c_str(), name, value, size, 0);
}

Volume LearnVolume(VolumeCalls& calls, int fd, uint64_t device) {
  const uint64_t type = calls.FileSystemType(fd);
  const Mount mount = FindMount(device);
  Volume volume = LearnKind(calls, fd, device, type, mount);
  volume.id = IdentifyVolume(calls, fd, device, type, mount, volume);
  return volume;
}

std::string VolumeCalls::FileSystemId(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return {};
  int words[2];
  static_assert(sizeof words == sizeof fs.f_fsid);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  if (words[0] == 0 && words[1] == 0) return {};
  char text[24];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(words[0]),
                static_cast<unsigned>(words[1]));
  return text;
}

#else

uint64_t VolumeCalls::FileSystemType(int /*fd*/) { return 0; }

bool VolumeCalls::MountedNoAccessTimes(int /*fd*/) { return false; }

ssize_t VolumeCalls::GetAttribute(const std::string&, bool, const char*, void*, size_t) {
  errno = ENOTSUP;
  return -1;
}

int VolumeCalls::SetAttribute(const std::string&, bool, const char*, const void*, size_t) {
  errno = ENOTSUP;
  return -1;
}

bool VolumeCalls::ReadDeviceStart(const std::string&, uint64_t, void*, size_t) { return false; }

bool VolumeCalls::ChangeTime(int /*fd*/, FileTime& /*time*/) { return false; }

std::string VolumeCalls::FileSystemId(int /*fd*/) { return {}; }

Volume LearnVolume(VolumeCalls& /*calls*/, int /*fd*/, uint64_t /*device*/) {
  return Kind("", CreationSetter::kNone, 0, 1, 1);
}

#endif

}  // namespace vendrel::platform
