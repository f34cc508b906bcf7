// Which file system holds a folder, and how closely it keeps each time: from
// the file system's type (statfs), the mount table and, under FUSE, what
// the volume itself answers. Linux only; elsewhere every file system is taken
// to keep access and write times to the nanosecond and no creation time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/file_system_posix.h"
#include "platform/posix_support.h"

namespace vendrel::posix {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Precisions of the kinds of file system the layer tells apart.
Volume Kind(std::string name, CreationSetter creation, int64_t creation_step, int64_t access_step,
            int64_t write_step) {
  Volume volume;
  volume.name = std::move(name);
  volume.creation = creation;
  volume.creation_precision = {creation_step};
  volume.access_precision = {access_step};
  volume.write_precision = {write_step};
  return volume;
}

#ifdef __linux__

// NTFS through ntfs-3g: all three times in 100 ns steps, the creation time
// through its attributes.
Volume Ntfs() { return Kind("NTFS", CreationSetter::kNtfsAttribute, 100, 100, 100); }
// exFAT keeps write and creation times in 10 ms steps and access times in
// 2 s steps, but FUSE's exfat writes whole seconds only: compared at 2 s,
// both agree. No call sets its creation time on Linux.
Volume ExFat() { return Kind("exFAT", CreationSetter::kNone, 0, 2 * kSecond, 2 * kSecond); }
// FAT keeps write times in 2 s steps and the access date alone (in local
// time), which FUSE's fusefat does not keep at all.
Volume Fat(bool keeps_access_dates) {
  return Kind("FAT", CreationSetter::kNone, 0, keeps_access_dates ? kNanosecondsPerDay : 0,
              2 * kSecond);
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
  std::string type;    // "ext4", "fuseblk", "fuse.fusefat"
  std::string source;  // "/dev/sdb1"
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
      mount.source = Unescaped(rest.substr(0, rest.find(' ')));
    }
    break;
  }
  std::free(line);
  std::fclose(table);
  return mount;
}

enum class BootSector : uint8_t { kUnknown, kExFat, kFat };

// What the boot sector of `source` names, where `source` is the very block
// device that holds the file system (`device`) and this process may read it.
// Only read, never written; opened without waiting, so that a name in the
// mount table chosen by whoever mounted it cannot hold the run.
BootSector ReadBootSector(const std::string& source, uint64_t device) {
  if (source.empty() || source[0] != '/') return BootSector::kUnknown;
  const Descriptor fd(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
      static_cast<uint64_t>(st.st_rdev) != device) {
    return BootSector::kUnknown;
  }
  unsigned char sector[512];
  if (pread(fd.get(), sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector)) {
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
  if (subtype == "exfat") return ExFat();
  if (subtype == "fusefat" || subtype == "vfat" || subtype == "msdos") return Fat(false);
  if (mount.type == "fuseblk") {
    switch (ReadBootSector(mount.source, device)) {
      case BootSector::kExFat:
        return ExFat();
      case BootSector::kFat:
        return Fat(false);
      case BootSector::kUnknown:
        break;
    }
  }
  return Kind(mount.type.empty() ? "fuse" : mount.type, CreationSetter::kNone, 0, 1, 1);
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

int VolumeCalls::SetAttribute(const std::string& path, bool follow, const char* name,
                              const void* value, size_t size) {
  return follow ? setxattr(path.c_str(), name, value, size, 0)
                : lsetxattr(path.c_str(), name, value, size, 0);
}

Volume LearnVolume(VolumeCalls& calls, int fd, uint64_t device) {
  const uint64_t type = calls.FileSystemType(fd);
  const Mount mount = FindMount(device);
  const std::string name = mount.type.empty() ? NameOfType(type) : mount.type;
  switch (type) {
    case kFuseType:
      return LearnFuse(calls, fd, device, mount);
    case kCifsType:
    case kSmb2Type:
      // SMB keeps Windows times: 100 ns steps.
      return Kind("SMB", CreationSetter::kCifsAttribute, 100, 100, 100);
    case kExFatType:
      return ExFat();
    case kMsdosType:
      return Fat(true);
    case kNtfsType:
    case kNtfs3Type:
      // The kernel's NTFS drivers read a creation time but set none.
      return Kind(name, CreationSetter::kNone, 0, 100, 100);
    case kHfsPlusType:
      return Kind(name, CreationSetter::kNone, 0, kSecond, kSecond);
    default:
      return Kind(name, CreationSetter::kNone, 0, 1, 1);
  }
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

Volume LearnVolume(VolumeCalls& /*calls*/, int /*fd*/, uint64_t /*device*/) {
  return Kind("", CreationSetter::kNone, 0, 1, 1);
}

#endif

}  // namespace vendrel::posix
