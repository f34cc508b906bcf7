// vendrel-cli on the volumes a Linux user copies Windows files to, each made
// in a file here and mounted through FUSE as a USB drive would be: NTFS
// through ntfs-3g, exFAT through FUSE's exfat (on a loop device: it needs a
// block device) and FAT through fusefat. A copy made with cp -r is repaired,
// the volume unmounted and mounted again, and what it then holds read back:
// on NTFS every creation, access and write time as the mode says, to 100 ns,
// on files, folders and links; on each, --check without any option finds
// every entry the same. The volumes are mounted in a mount namespace of the
// test process's own and their FUSE daemons die with it, so that no mount
// outlives a test, even one that is killed. Times a volume cannot hold are
// refused on these and on the kernel's own file systems (ext4 with small and
// large inodes, xfs with and without bigtime, btrfs), made on loop devices,
// from originals on a tmpfs, which holds every time.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "tests/test_support.h"
#include "tests/tree_kit.h"
#include "transfer/core/file_time.h"
#include "transfer/walk/time_mode.h"

namespace vendrel {

// Failures show times as times, not as bytes.
static void PrintTo(const FileTime& time, std::ostream* os) { *os << time.ToString(); }
static void PrintTo(const FileTimes& times, std::ostream* os) {
  *os << "{creation " << (times.creation ? times.creation->ToString() : "unknown") << ", access "
      << times.access.ToString() << ", write " << times.write.ToString() << "}";
}

namespace testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// `name` where Debian keeps its programs; "" when it is not installed.
std::string Tool(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

enum class Format { kNtfs, kExFat, kFat };

const char* NameOf(Format format) {
  switch (format) {
    case Format::kNtfs:
      return "NTFS";
    case Format::kExFat:
      return "exFAT";
    case Format::kFat:
      return "FAT";
  }
  return "";
}

// The programs a format needs: the one that makes a volume, the FUSE daemon
// that mounts it, and the package both come in.
struct Programs {
  const char* make;
  const char* mount;
  const char* package;
};

Programs ProgramsOf(Format format) {
  switch (format) {
    case Format::kNtfs:
      return {"mkntfs", "ntfs-3g", "ntfs-3g"};
    case Format::kExFat:
      return {"mkfs.exfat", "mount.exfat-fuse", "exfatprogs and exfat-fuse"};
    case Format::kFat:
      return {"mkfs.fat", "fusefat", "dosfstools and fusefat"};
  }
  return {};
}

// Makes this process's mounts its own (once), so that what it mounts is seen
// by no other process; "" or why it cannot.
std::string WhyNoPrivateMounts() {
  if (geteuid() != 0) return "needs root to mount volumes";
  static const std::string private_mounts = [] {
    if (unshare(CLONE_NEWNS) != 0) return "no mount namespace of its own: " + ErrnoText(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "cannot make the mounts private: " + ErrnoText(errno);
    }
    return std::string();
  }();
  return private_mounts;
}

// Why a volume of `format` cannot be mounted here; "" when it can.
std::string WhyNoVolume(Format format) {
  if (geteuid() != 0) return "needs root to mount volumes";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing: " + ErrnoText(errno);
  const Programs programs = ProgramsOf(format);
  if (Tool(programs.make).empty() || Tool(programs.mount).empty()) {
    return std::string(programs.package) + " not installed (./test installs them)";
  }
  return WhyNoPrivateMounts();
}

// Makes `image` a file of `megabytes`, holes only; "" or why not.
std::string MakeImage(const std::string& image, off_t megabytes) {
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool sized = fd >= 0 && ftruncate(fd, megabytes << 20) == 0;
  const std::string why = sized ? "" : "cannot make " + image + ": " + ErrnoText(errno);
  if (fd >= 0) close(fd);
  return why;
}

// Attaches `image` to a free loop device that clears itself once the last
// one to hold it lets go (the mount, or a FUSE daemon after the unmount):
// `device` is its name and `held` an open descriptor of it, to close once
// it is mounted. "" or why not.
std::string AttachLoop(const std::string& image, std::string& device, int& held) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
  std::string why;
  for (int attempt = 0; control >= 0 && file >= 0 && attempt < 20; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    device = "/dev/loop" + std::to_string(number);
    held = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (held < 0) break;
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(held, LOOP_CONFIGURE, &config) == 0) break;
    close(held);  // taken by another process meanwhile: the next free one
    held = -1;
  }
  if (held < 0) why = "no loop device: " + ErrnoText(errno);
  if (control >= 0) close(control);
  if (file >= 0) close(file);
  return why;
}

// Attaches `image` to the loop device `device` once that one is free (a
// volume just unmounted lets its device go soon after), holding it through
// `held` until that is closed. "" or why not.
std::string AttachLoopAt(const std::string& image, const std::string& device, int& held) {
  const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
  held = open(device.c_str(), O_RDWR | O_CLOEXEC);
  std::string why;
  if (file < 0 || held < 0) why = "cannot open " + device + ": " + ErrnoText(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (why.empty()) {
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(held, LOOP_CONFIGURE, &config) == 0) break;
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      why = "cannot attach " + device + ": " + ErrnoText(errno);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (file >= 0) close(file);
  return why;
}

// Starts `argv` in the background with no input or output, to die with this
// process; its pid, or -1.
pid_t StartDaemon(const std::vector<std::string>& argv) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const pid_t parent = getpid();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A daemon that outlived a killed test would keep its mount alive.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execv(words[0], words.data());
    _exit(127);
  }
  return pid;
}

// A volume of one format in a file of its own (`folder`/volume.img),
// mounted at `folder`/mnt while the object lives. why_not() says why it
// could not be made or mounted.
class FuseVolume {
 public:
  FuseVolume(Format format, const std::string& folder)
      : format_(format), image_(folder + "/volume.img"), point_(folder + "/mnt") {
    MakeFolder(point_);
    if (Make()) Mount();
  }
  ~FuseVolume() { Unmount(); }
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  const std::string& why_not() const { return why_not_; }
  const std::string& mount_point() const { return point_; }

  // Unmounts, waiting until the daemon has written everything out, and
  // mounts the volume again: what it then shows is what the volume holds.
  // `options`, where given, are the daemon's mount options from then on
  // (NTFS only: "noatime"); `between` runs once it is unmounted.
  bool Remount(std::optional<std::string> options = std::nullopt,
               const std::function<void()>& between = {}) {
    Unmount();
    if (options) options_ = *options;
    if (between) between();
    return Mount();
  }

 private:
  bool Make() {
    why_not_ = MakeImage(image_, 64);
    if (!why_not_.empty()) return false;
    const std::string make = Tool(ProgramsOf(format_).make);
    const ChildResult made =
        format_ == Format::kNtfs ? Spawn({make, "-F", "-Q", image_}) : Spawn({make, image_});
    if (made.status != 0) why_not_ = make + ": " + made.out + made.err;
    return made.status == 0;
  }

  // The mount point is a mount while its device is not its parent's.
  bool Mounted() const {
    struct stat point {
    }, parent{};
    return stat(point_.c_str(), &point) == 0 && stat((point_ + "/..").c_str(), &parent) == 0 &&
           point.st_dev != parent.st_dev;
  }

  bool Mount() {
    why_not_.clear();
    const std::string daemon = Tool(ProgramsOf(format_).mount);
    std::vector<std::string> argv;
    int loop = -1;
    switch (format_) {
      case Format::kNtfs:
        argv = {daemon, "-o", "no_detach" + (options_.empty() ? "" : "," + options_), image_,
                point_};
        break;
      case Format::kExFat: {
        // Its daemon needs a block device.
        std::string device;
        why_not_ = AttachLoop(image_, device, loop);
        if (!why_not_.empty()) return false;
        argv = {daemon, "-d", device, point_};
        break;
      }
      case Format::kFat:
        argv = {daemon, "-f", "-o", "rw+", image_, point_};
        break;
    }
    daemon_ = StartDaemon(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Mounted() && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        why_not_ = daemon + " ended with status " + std::to_string(WEXITSTATUS(status));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (loop >= 0) close(loop);  // the daemon holds the device now
    if (why_not_.empty() && !Mounted()) why_not_ = daemon + " did not mount " + image_;
    return why_not_.empty();
  }

  void Unmount() {
    if (daemon_ < 0) return;
    for (int attempt = 0; Mounted() && attempt < 50; ++attempt) {
      if (umount2(point_.c_str(), 0) == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (Mounted()) umount2(point_.c_str(), MNT_DETACH);
    // The daemon writes the volume out and ends once its mount is gone.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(daemon_, &status, WNOHANG) != daemon_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << ProgramsOf(format_).mount << " did not end after the unmount";
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    daemon_ = -1;
  }

  Format format_;
  std::string image_, point_, why_not_, options_;
  pid_t daemon_ = -1;
};

FileTime FromStatx(const statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

// An entry's own times as statx gives them (no creation time on ntfs-3g).
FileTimes StatTimes(const std::string& path) {
  struct statx sx {};
  EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &sx), 0) << path;
  FileTimes times;
  times.access = FromStatx(sx.stx_atime);
  times.write = FromStatx(sx.stx_mtime);
  if ((sx.stx_mask & STATX_BTIME) != 0) times.creation = FromStatx(sx.stx_btime);
  return times;
}

uint64_t LittleEndian(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// An entry's own times on ntfs-3g, its creation time from its attribute.
FileTimes NtfsTimes(const std::string& path) {
  FileTimes times = StatTimes(path);
  unsigned char value[8];
  EXPECT_EQ(lgetxattr(path.c_str(), "system.ntfs_crtime", value, sizeof value), 8) << path;
  times.creation = FileTime::FromWindowsTicks(LittleEndian(value));
  return times;
}

// Sets all three of an entry's times on ntfs-3g, as Windows would have.
void SetNtfsTimes(const std::string& path, const FileTimes& times) {
  unsigned char value[24];
  const uint64_t ticks[3] = {times.creation->ToWindowsTicks(), times.write.ToWindowsTicks(),
                             times.access.ToWindowsTicks()};
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 8; ++i) value[8 * t + i] = static_cast<unsigned char>(ticks[t] >> (8 * i));
  }
  EXPECT_EQ(lsetxattr(path.c_str(), "system.ntfs_times", value, sizeof value, 0), 0)
      << path << ": " << ErrnoText(errno);
}

// What a file system keeping 100 ns steps holds of `times`.
FileTimes At100Nanoseconds(FileTimes times) {
  const auto cut = [](FileTime t) { return FileTime::FromWindowsTicks(t.ToWindowsTicks()); };
  if (times.creation) times.creation = cut(*times.creation);
  times.access = cut(times.access);
  times.write = cut(times.write);
  return times;
}

// A tree with files and folders, and with `links` a link to a file, one to a
// folder and a dangling one: the relative paths of its entries.
std::vector<std::string> MakeTree(const std::string& root, bool links) {
  MakeFolder(root);
  MakeFolder(root + "/d");
  MakeFolder(root + "/d/e");
  MakeFile(root + "/a", "a");
  MakeFile(root + "/d/b", "bb");
  MakeFile(root + "/d/e/c", "ccc");
  std::vector<std::string> entries = {"a", "d", "d/b", "d/e", "d/e/c"};
  if (links) {
    MakeLink("a", root + "/lf");
    MakeLink("d", root + "/ld");
    MakeLink("nowhere", root + "/ln");
    entries.insert(entries.end(), {"lf", "ld", "ln"});
  }
  return entries;
}

// Distinct times with odd nanoseconds for entry `i`. Access times lie ahead
// (2096), so that reading a file or following a link leaves them as they are
// under relatime; write times lie in 2001.
FileTimes TreeTimes(int i) {
  FileTimes times;
  times.creation = FileTime{900'000'000 + i * 7200, static_cast<uint32_t>(i * 7919 + 1)};
  times.access = FileTime{4'000'000'000 + i * 3600, static_cast<uint32_t>(i * 104729 + 3)};
  times.write = FileTime{1'000'000'000 + i * 3601, static_cast<uint32_t>(i * 1299709 + 5)};
  return times;
}

CliRun Cli(std::vector<std::string> args) {
  CliOptions options;
  options.args = std::move(args);
  options.timeout_seconds = 60;
  return RunCli(options);
}

std::string Summary(const std::string& err) { return err.substr(0, err.find('\n') + 1); }

// The summary's note where the original tree lies on ntfs-3g.
const std::string kListingNote =
    "vendrel-cli: listing moves the original folders' access times on this file system (NTFS); "
    "mount it with -o noatime to keep them\n";

const std::pair<TransferMode, const char*> kModes[] = {
    {TransferMode::kDefault, "default"},
    {TransferMode::kCreation, "creation"},
    {TransferMode::kAccess, "access"},
    {TransferMode::kModification, "modification"},
};

// Repairs `copy` from `original` in `mode`, remounts the volume and checks
// what it holds against `originals` (each entry's times before the runs):
// every time as the mode says at 100 ns, and --check in that mode finding
// every entry the same without any option.
void RepairOnNtfs(FuseVolume& volume, const std::string& original, const std::string& copy,
                  const std::map<std::string, FileTimes>& originals, TransferMode mode,
                  const char* mode_name, const std::string& note = "") {
  SCOPED_TRACE(mode_name);
  const std::string entries = std::to_string(originals.size());
  const CliRun repair = Cli({"-q", "--mode", mode_name, original, copy});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_EQ(repair.err,
            "vendrel-cli: " + entries + " modified, 0 not copied, 0 not modified\n" + note)
      << "NTFS holds all three times: no note on them";
  ASSERT_TRUE(volume.Remount()) << volume.why_not();
  for (const auto& [rel, times] : originals) {
    const std::optional<FileTimes> expected = TimesForMode(mode, times);
    ASSERT_TRUE(expected.has_value()) << rel;
    const FileTimes got = NtfsTimes(copy + "/" + rel);
    const FileTimes want = At100Nanoseconds(*expected);
    EXPECT_EQ(got.creation, want.creation) << rel << ": creation";
    EXPECT_EQ(got.access, want.access) << rel << ": access";
    EXPECT_EQ(got.write, want.write) << rel << ": write";
  }
  const CliRun check = Cli({"--check", "--mode", mode_name, original, copy});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_THAT(check.out, Not(HasSubstr("Differs: ")));
  EXPECT_EQ(Summary(check.err),
            "vendrel-cli: " + entries + " same, 0 differ, 0 not copied, 0 not modified\n");
}

// Each test with an NTFS volume of its own, mounted through ntfs-3g in its
// temporary folder; skipped where none can be had.
class NtfsVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = WhyNoVolume(Format::kNtfs); !why.empty()) GTEST_SKIP() << why;
    volume_.emplace(Format::kNtfs, temp_.path().string());
    if (!volume_->why_not().empty()) GTEST_SKIP() << volume_->why_not();
  }

  TempFolder temp_;
  std::optional<FuseVolume> volume_;  // unmounted before temp_ goes
};

// Originals on ext4 (the birth time statx reads), copied onto NTFS.
TEST_F(NtfsVolumeTest, CopyFromThisFileSystemGetsAllThreeTimesInEveryMode) {
  const TempFolder& temp = temp_;
  FuseVolume& volume = *volume_;
  const std::string original = temp / "orig";
  const std::vector<std::string> entries = MakeTree(original, /*links=*/true);
  std::map<std::string, FileTimes> originals;
  int i = 0;
  for (const std::string& rel : entries) {
    const FileTimes times = TreeTimes(++i);
    SetTimes(original + "/" + rel, {times.access.seconds, times.access.nanoseconds},
             {times.write.seconds, times.write.nanoseconds});
  }
  for (const std::string& rel : entries) originals[rel] = StatTimes(original + "/" + rel);
  if (!originals["a"].creation) GTEST_SKIP() << "the temporary folder keeps no birth times";

  const std::string copy = volume.mount_point() + "/copy";
  const ChildResult cp = Spawn({"cp", "-r", original, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;

  const CliRun before = Cli({"--check", "-q", original, copy});
  EXPECT_EQ(before.status, 1) << "cp -r gave the copies new times";
  for (const auto& [mode, name] : kModes) {
    RepairOnNtfs(volume, original, copy, originals, mode, name);
  }
  for (const std::string& rel : entries) {
    EXPECT_EQ(StatTimes(original + "/" + rel), originals[rel]) << "the original changed: " << rel;
  }

  // Checked against a times file saved from the originals, the same.
  const std::string saved = temp / "orig.times";
  const CliRun save = Cli({"--save", saved, original});
  ASSERT_EQ(save.status, 0) << save.err;
  const CliRun check = Cli({"--check", "--mode", "modification", "--from", saved, copy});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_THAT(check.out, Not(HasSubstr("Differs: ")));
}

// Originals on NTFS too, with creation times of their own: read through the
// volume's attribute, since statx gives none there.
TEST_F(NtfsVolumeTest, OriginalsOnNtfsGiveTheirCreationTimes) {
  FuseVolume& volume = *volume_;
  const std::string original = volume.mount_point() + "/orig";
  const std::string copy = volume.mount_point() + "/copy";
  const std::vector<std::string> entries = MakeTree(original, /*links=*/true);
  int i = 0;
  for (const std::string& rel : entries) {
    SetNtfsTimes(original + "/" + rel, At100Nanoseconds(TreeTimes(++i)));
  }
  ASSERT_TRUE(volume.Remount()) << volume.why_not();
  const ChildResult cp = Spawn({"cp", "-r", original, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;
  std::map<std::string, FileTimes> originals;
  i = 0;
  for (const std::string& rel : entries) {
    originals[rel] = NtfsTimes(original + "/" + rel);
    EXPECT_EQ(originals[rel], At100Nanoseconds(TreeTimes(++i))) << rel;
  }

  for (const auto& [mode, name] : kModes) {
    RepairOnNtfs(volume, original, copy, originals, mode, name, kListingNote);
  }
  for (const std::string& rel : entries) {
    EXPECT_EQ(NtfsTimes(original + "/" + rel), originals[rel]) << "the original changed: " << rel;
  }
}

// On ntfs-3g listing a folder moves its access time, whatever the flags it
// is opened with (O_NOATIME does not reach the daemon): each original folder
// gives its counterpart the times it had before anything listed it (the
// swap guard lists the first folders before the walk reaches them, the root
// too), and the summary says once how to keep the originals' as they are.
// Mounted with -o noatime, listing moves nothing and nothing is said.
TEST_F(NtfsVolumeTest, OriginalFoldersGiveTheTimesTheyHadBeforeTheRunListedThem) {
  const TempFolder& temp = temp_;
  FuseVolume& volume = *volume_;
  const std::string original = volume.mount_point() + "/orig";
  const std::string copy = volume.mount_point() + "/copy";
  std::vector<std::string> entries = MakeTree(original, /*links=*/true);
  const ChildResult cp = Spawn({"cp", "-r", original, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;
  entries.push_back(".");
  // Access times before write times: under relatime a listing moves them.
  const auto stamp = [&] {
    int i = 0;
    for (const std::string& rel : entries) {
      FileTimes times = TreeTimes(++i);
      times.access = FileTime{950'000'000 + i * 3600, static_cast<uint32_t>(i * 104729 + 3)};
      SetNtfsTimes(original + "/" + rel, At100Nanoseconds(times));
    }
  };
  const struct {
    std::vector<std::string> options;
    const char* mount_options;
    std::string note;
  } rows[] = {
      {{}, "", kListingNote},
      {{"--jobs", "1"}, "", kListingNote},
      {{"--include-root"}, "", kListingNote},
      {{"--include-root"}, "noatime", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.options) + " " + row.mount_options);
    stamp();
    ASSERT_TRUE(volume.Remount(row.mount_options)) << volume.why_not();
    std::map<std::string, FileTimes> before;
    for (const std::string& rel : entries) before[rel] = NtfsTimes(original + "/" + rel);
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-q", original, copy});
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const bool root = row.options.size() == 1 && row.options[0] == "--include-root";
    EXPECT_EQ(run.err, "vendrel-cli: " + std::to_string(entries.size() - (root ? 0 : 1)) +
                           " modified, 0 not copied, 0 not modified\n" + row.note);
    ASSERT_TRUE(volume.Remount()) << volume.why_not();
    for (const std::string& rel : entries) {
      if (rel == "." && !root) continue;
      EXPECT_EQ(NtfsTimes(copy + "/" + rel), before[rel]) << rel;
    }
    if (row.note.empty()) {
      for (const std::string& rel : entries) {
        EXPECT_EQ(NtfsTimes(original + "/" + rel), before[rel]) << "the original changed: " << rel;
      }
    }
  }
  // --save lists the original folders too, and says so alike.
  ASSERT_TRUE(volume.Remount("")) << volume.why_not();
  const std::string saved = temp / "orig.times";
  const CliRun save = Cli({"--save", saved, original});
  EXPECT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.err, "vendrel-cli: " + std::to_string(entries.size()) + " records saved to " +
                          saved + "\n" + kListingNote);
}

struct FatRow {
  Format format;
  const char* note;  // the summary's second line
};

void PrintTo(const FatRow& row, std::ostream* os) { *os << NameOf(row.format); }

class FatVolumeTest : public ::testing::TestWithParam<FatRow> {};

// exFAT and FAT keep write times in 2 s steps and no creation time Linux can
// set (FAT no access time either, through fusefat): --check agrees with a
// repair without any option, and the summary says which time they lack.
TEST_P(FatVolumeTest, CheckAgreesWithARepairWithoutAnyOption) {
  const FatRow& row = GetParam();
  if (const std::string why = WhyNoVolume(row.format); !why.empty()) GTEST_SKIP() << why;
  TempFolder temp;
  const std::string original = temp / "orig";
  const std::vector<std::string> entries = MakeTree(original, /*links=*/false);
  int i = 0;
  for (const std::string& rel : entries) {
    const FileTimes times = TreeTimes(++i);
    SetTimes(original + "/" + rel, {times.access.seconds, times.access.nanoseconds},
             {times.write.seconds, times.write.nanoseconds});
  }
  FuseVolume volume(row.format, temp.path().string());
  if (!volume.why_not().empty()) GTEST_SKIP() << volume.why_not();
  const std::string copy = volume.mount_point() + "/copy";
  const ChildResult cp = Spawn({"cp", "-r", original, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;
  const std::string note = std::string("vendrel-cli: ") + row.note + "\n";

  const CliRun before = Cli({"--check", "-q", original, copy});
  EXPECT_EQ(before.status, 1) << "cp -r gave the copies new write times";
  const CliRun repair = Cli({"-q", original, copy});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_EQ(repair.err, "vendrel-cli: 5 modified, 0 not copied, 0 not modified\n" + note);
  ASSERT_TRUE(volume.Remount()) << volume.why_not();
  for (const std::string& rel : entries) {
    const int64_t off = NanosecondsBetween(StatTimes(copy + "/" + rel).write,
                                           StatTimes(original + "/" + rel).write);
    EXPECT_LT(off, 2'000'000'000) << rel << ": the write time as the volume holds it";
  }
  for (const char* jobs : {"1", "4"}) {
    const CliRun check = Cli({"--check", "--jobs", jobs, original, copy});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_THAT(check.out, Not(HasSubstr("Differs: ")));
    EXPECT_EQ(check.err, "vendrel-cli: 5 same, 0 differ, 0 not copied, 0 not modified\n" + note);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FatVolumeTest,
    ::testing::Values(
        FatRow{Format::kExFat, "creation times cannot be set on this file system (exFAT)"},
        FatRow{Format::kFat, "creation and access times cannot be set on this file system (FAT)"}),
    [](const ::testing::TestParamInfo<FatRow>& info) {
      return std::string(NameOf(info.param.format));
    });

// --- times a volume cannot hold ----------------------------------------------------

// A tmpfs at `point` while the object lives: it holds every 64-bit time, for
// originals that no other file system here could hold.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& point) : point_(point) {
    MakeFolder(point_);
    if (mount("tmpfs", point_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why_not_ = "cannot mount a tmpfs: " + ErrnoText(errno);
    }
  }
  ~Tmpfs() {
    if (why_not_.empty()) umount2(point_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::string point_, why_not_;
};

// A volume of one of the kernel's file systems, `type`, in a file of its own
// (`folder`/volume.img) made by `make` (the image's path follows it), mounted
// at `folder`/mnt through a loop device while the object lives. A tmpfs
// (`make` empty) keeps nothing across a mount: it is never mounted again.
class KernelVolume {
 public:
  KernelVolume(std::string type, std::vector<std::string> make, off_t megabytes,
               const std::string& folder)
      : type_(std::move(type)),
        image_(folder + "/volume.img"),
        point_(folder + "/mnt"),
        kept_(!make.empty()) {
    MakeFolder(point_);
    if (!kept_) {
      if (mount("tmpfs", point_.c_str(), "tmpfs", 0, nullptr) != 0) {
        why_not_ = "cannot mount a tmpfs: " + ErrnoText(errno);
      }
      mounted_ = why_not_.empty();
      return;
    }
    why_not_ = MakeImage(image_, megabytes);
    if (!why_not_.empty()) return;
    make.push_back(image_);
    const ChildResult made = Spawn(make);
    if (made.status != 0) {
      why_not_ = make[0] + ": " + made.out + made.err;
      return;
    }
    Mount();
  }
  ~KernelVolume() { Unmount(); }
  KernelVolume(const KernelVolume&) = delete;
  KernelVolume& operator=(const KernelVolume&) = delete;

  const std::string& why_not() const { return why_not_; }
  const std::string& mount_point() const { return point_; }
  // `between` runs once it is unmounted.
  bool Remount(const std::function<void()>& between = {}) {
    if (!kept_) return mounted_;
    Unmount();
    if (between) between();
    return Mount();
  }

 private:
  bool Mount() {
    std::string device;
    int held = -1;
    why_not_ = AttachLoop(image_, device, held);
    if (!why_not_.empty()) return false;
    if (mount(device.c_str(), point_.c_str(), type_.c_str(), 0, nullptr) != 0) {
      why_not_ = "cannot mount " + type_ + " from " + device + ": " + ErrnoText(errno);
    }
    close(held);  // the mount holds the device now, and clears it when gone
    mounted_ = why_not_.empty();
    return mounted_;
  }
  void Unmount() {
    if (!mounted_) return;
    if (umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  std::string type_, image_, point_, why_not_;
  bool kept_;  // what it holds outlives a mount
  bool mounted_ = false;
};

// One tree for every volume: files and folders whose write times lie at the
// edges of the volumes' ranges (access times all in 2000, which each holds).
struct Dated {
  const char* path;
  int64_t write;  // seconds
  bool folder = false;
};
constexpr int64_t k2000 = 946'684'800;
const Dated kDated[] = {
    {"t1500", -14'831'769'600},
    {"t1800", -5'364'662'400},
    {"t1969", -18'489'600},
    {"t1979", 297'043'200},
    {"t2000", k2000},
    {"t2100", 4'102'444'800},
    {"t2200", 7'258'118'400},
    {"t2470", 15'778'540'800},
    {"t2500", 16'725'225'600},
    {"t36812", 1'099'511'627'776},
    {"d1969", -18'489'600, true},
    {"d1969/f", k2000},
    {"d2500", 16'725'225'600, true},
    {"d2500/f", k2000},
};

// What a run as nobody, who cannot read the volume's device, makes of it.
enum class AsNobody : uint8_t {
  kNotRun,   // a FUSE mount, which only its owner may enter
  kTells,    // it still tells the volume's range: --check as root says
  kAssumes,  // it assumes the narrowest of the kind, and says so
};

struct RangeRow {
  const char* name;
  std::set<std::string> held;  // of kDated; the others it cannot hold
  AsNobody as_nobody = AsNobody::kNotRun;
};

// Repairs a copy (cp -r) of kDated on `volume` from originals on a tmpfs,
// through a journal: each time the volume cannot hold is refused with the
// reason and counted as not modified, nothing of that entry set. Mounted
// again, the volume shows each held time as the original's and each refused
// one as cp left it, and --check agrees with what it shows.
template <typename Volume>
void RepairOutOfRange(const RangeRow& row, const TempFolder& temp, Volume& volume) {
  const std::string original = temp / "orig", copy = volume.mount_point() + "/copy";
  Tmpfs originals(original);
  ASSERT_EQ(originals.why_not(), "");
  for (const Dated& entry : kDated) {
    if (entry.folder) {
      MakeFolder(original + "/" + entry.path);
    } else {
      MakeFile(original + "/" + entry.path);
    }
  }
  const ChildResult cp = Spawn({"cp", "-r", original, copy});
  ASSERT_EQ(cp.status, 0) << cp.err;
  // Set after the copy, which reads the originals (and moves access times).
  for (const Dated& entry : kDated) {
    SetTimes(original + "/" + entry.path, {k2000, 0}, {entry.write, 0});
  }
  ASSERT_TRUE(volume.Remount()) << volume.why_not();
  std::map<std::string, FileTime> as_copied;
  for (const Dated& entry : kDated) {
    as_copied[entry.path] = StatTimes(copy + "/" + entry.path).write;
  }
  const size_t refused = std::size(kDated) - row.held.size();

  const CliRun repair = Cli({"--journal", temp / "run.journal", original, copy});
  EXPECT_EQ(repair.status, refused == 0 ? 0 : 1) << repair.out << repair.err;
  EXPECT_EQ(Summary(repair.err), "vendrel-cli: " + std::to_string(row.held.size()) +
                                     " modified, 0 not copied, " + std::to_string(refused) +
                                     " not modified\n");
  const std::vector<std::string> lines = repair.OutLines();
  for (const Dated& entry : kDated) {
    const std::string counterpart = copy + "/" + entry.path;
    if (row.held.contains(entry.path)) {
      EXPECT_THAT(lines, Contains("Modified: " + counterpart));
    } else {
      EXPECT_THAT(lines,
                  Contains("Not modified: " + counterpart + " (this file system cannot hold " +
                           FileTime{entry.write, 0}.ToString() + ")"));
    }
  }

  ASSERT_TRUE(volume.Remount()) << volume.why_not();
  const CliRun check = Cli({"--check", original, copy});
  EXPECT_EQ(check.status, refused == 0 ? 0 : 1) << check.out;
  for (const Dated& entry : kDated) {
    SCOPED_TRACE(entry.path);
    const std::string counterpart = copy + "/" + entry.path;
    const FileTime shown = StatTimes(counterpart).write;
    const FileTime wanted{entry.write, 0};
    if (row.held.contains(entry.path)) {
      EXPECT_EQ(shown, wanted);
      EXPECT_THAT(check.OutLines(), Contains("Same: " + counterpart));
    } else {
      EXPECT_EQ(shown, as_copied[entry.path]) << "nothing is set, nothing clamped or wrapped";
      EXPECT_THAT(check.out, HasSubstr("Differs: " + counterpart + " ("));
      EXPECT_THAT(check.out, HasSubstr("write " + shown.ToString() + ", original " +
                                       wanted.ToString() + ", which this file system cannot hold"));
    }
  }

  if (row.as_nobody == AsNobody::kNotRun) return;
  // Theirs, so that nobody's run opens them without moving their access
  // times (O_NOATIME), as root's does.
  ChownTree(original, kNobody, kNobody);
  CliOptions nobody;
  nobody.args = {"--check", original, copy};
  nobody.as_nobody = true;
  nobody.timeout_seconds = 60;
  const CliRun unprivileged = RunCli(nobody);
  if (!unprivileged.skipped.empty()) GTEST_SKIP() << unprivileged.skipped;
  if (row.as_nobody == AsNobody::kTells) {
    EXPECT_EQ(unprivileged.out, check.out) << "its range is told without its device";
    return;
  }
  EXPECT_THAT(unprivileged.out, Not(HasSubstr("cannot hold")));
  for (const Dated& entry : kDated) {
    if (row.held.contains(entry.path)) continue;
    EXPECT_THAT(unprivileged.out, HasSubstr("original " + FileTime{entry.write, 0}.ToString() +
                                            ", which this file system may not hold"));
  }
}

const std::set<std::string> kDosHeld = {"t2000", "t2100", "d1969/f", "d2500/f"};
const std::set<std::string> k32BitHeld = {"t1969", "t1979", "t2000", "d1969", "d1969/f", "d2500/f"};
const std::set<std::string> kExt4Held = {"t1969", "t1979", "t2000",   "t2100",
                                         "t2200", "d1969", "d1969/f", "d2500/f"};
std::set<std::string> AllBut(std::set<std::string> but) {
  std::set<std::string> all;
  for (const Dated& entry : kDated) {
    if (!but.contains(entry.path)) all.insert(entry.path);
  }
  return all;
}

struct FuseRangeRow {
  Format format;
  RangeRow row;
};

void PrintTo(const FuseRangeRow& row, std::ostream* os) { *os << NameOf(row.format); }

class FuseRangeTest : public ::testing::TestWithParam<FuseRangeRow> {};

TEST_P(FuseRangeTest, TimesTheVolumeCannotHoldAreRefusedAndLeftAsTheyWere) {
  const FuseRangeRow& param = GetParam();
  if (const std::string why = WhyNoVolume(param.format); !why.empty()) GTEST_SKIP() << why;
  TempFolder temp;
  FuseVolume volume(param.format, temp.path().string());
  if (!volume.why_not().empty()) GTEST_SKIP() << volume.why_not();
  RepairOutOfRange(param.row, temp, volume);
}

INSTANTIATE_TEST_SUITE_P(Formats, FuseRangeTest,
                         ::testing::Values(FuseRangeRow{Format::kNtfs,
                                                        {"NTFS", AllBut({"t1500", "t36812"})}},
                                           FuseRangeRow{Format::kExFat, {"exFAT", kDosHeld}},
                                           FuseRangeRow{Format::kFat, {"FAT", kDosHeld}}),
                         [](const ::testing::TestParamInfo<FuseRangeRow>& info) {
                           return std::string(NameOf(info.param.format));
                         });

struct KernelRangeRow {
  const char* type;
  std::vector<std::string> make;  // empty: a tmpfs
  off_t megabytes;
  const char* package;
  RangeRow row;
};

void PrintTo(const KernelRangeRow& row, std::ostream* os) { *os << row.row.name; }

class KernelRangeTest : public ::testing::TestWithParam<KernelRangeRow> {};

TEST_P(KernelRangeTest, TimesTheVolumeCannotHoldAreRefusedAndLeftAsTheyWere) {
  const KernelRangeRow& param = GetParam();
  if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  if (!param.make.empty() && Tool(param.make[0]).empty()) {
    GTEST_SKIP() << param.package << " not installed (./test installs it)";
  }
  TempFolder temp{TempFolder::ForOtherUsers{}};
  if (!temp.why_unreachable().empty()) GTEST_SKIP() << temp.why_unreachable();
  std::vector<std::string> make = param.make;
  if (!make.empty()) make[0] = Tool(make[0]);
  KernelVolume volume(param.type, make, param.megabytes, temp.path().string());
  if (!volume.why_not().empty()) GTEST_SKIP() << volume.why_not();
  RepairOutOfRange(param.row, temp, volume);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, KernelRangeTest,
    ::testing::Values(KernelRangeRow{"ext4",
                                     {"mkfs.ext4", "-q", "-F", "-I", "128"},
                                     32,
                                     "e2fsprogs",
                                     {"ext4_128", k32BitHeld, AsNobody::kAssumes}},
                      KernelRangeRow{"ext4",
                                     {"mkfs.ext4", "-q", "-F", "-I", "256"},
                                     32,
                                     "e2fsprogs",
                                     {"ext4_256", kExt4Held, AsNobody::kTells}},
                      KernelRangeRow{"xfs",
                                     {"mkfs.xfs", "-q", "-m", "bigtime=0"},
                                     300,
                                     "xfsprogs",
                                     {"xfs", k32BitHeld, AsNobody::kAssumes}},
                      KernelRangeRow{
                          "xfs",
                          {"mkfs.xfs", "-q", "-m", "bigtime=1"},
                          300,
                          "xfsprogs",
                          {"xfs_bigtime", AllBut({"t1500", "t1800", "t2500", "t36812", "d2500"}),
                           AsNobody::kAssumes}},
                      KernelRangeRow{"btrfs",
                                     {"mkfs.btrfs", "-q"},
                                     128,
                                     "btrfs-progs",
                                     {"btrfs", AllBut({}), AsNobody::kTells}},
                      KernelRangeRow{"tmpfs", {}, 0, "", {"tmpfs", AllBut({}), AsNobody::kTells}}),
    [](const ::testing::TestParamInfo<KernelRangeRow>& info) {
      return std::string(info.param.row.name);
    });

// A volume unmounted and attached again through another loop device, so
// under another device number, as a drive plugged in again is: a journaled
// run on it is undone, its tree found by its file system's own id, every
// entry told by its file id on ext4 and by its path and times on exFAT,
// whose FUSE daemon numbers entries anew at each mount.
struct RemountRow {
  const char* name;
  std::optional<Format> fuse;  // else ext4 on a loop device
  const char* told_by;         // what undo's first line says
};

void PrintTo(const RemountRow& row, std::ostream* os) { *os << row.name; }

class RemountTest : public ::testing::TestWithParam<RemountRow> {};

TEST_P(RemountTest, UndoFindsTheTreeOnAVolumeAttachedAgainUnderAnotherDevice) {
  const RemountRow& row = GetParam();
  if (const std::string why = row.fuse ? WhyNoVolume(*row.fuse) : WhyNoPrivateMounts();
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (!row.fuse && Tool("mkfs.ext4").empty()) GTEST_SKIP() << "e2fsprogs not installed";
  TempFolder temp;
  std::unique_ptr<FuseVolume> fuse;
  std::unique_ptr<KernelVolume> kernel;
  if (row.fuse) {
    fuse = std::make_unique<FuseVolume>(*row.fuse, temp.path().string());
    if (!fuse->why_not().empty()) GTEST_SKIP() << fuse->why_not();
  } else {
    kernel = std::make_unique<KernelVolume>(
        "ext4", std::vector<std::string>{Tool("mkfs.ext4"), "-q", "-F"}, 32, temp.path().string());
    if (!kernel->why_not().empty()) GTEST_SKIP() << kernel->why_not();
  }
  const std::string point = fuse ? fuse->mount_point() : kernel->mount_point();
  const std::string spare = temp / "spare.img";
  ASSERT_EQ(MakeImage(spare, 1), "");
  const auto device_of = [&] {
    struct stat st {};
    EXPECT_EQ(stat(point.c_str(), &st), 0);
    return st.st_dev;
  };

  const std::string orig = temp / "orig", copy = point + "/copy", journal = temp / "journal";
  const std::vector<std::string> entries = MakeTree(orig, false);
  MakeTree(copy, false);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Even seconds, which exFAT holds.
    SetTimes(orig + "/" + entries[i], {1'600'000'000 + 2 * static_cast<int64_t>(i), 0},
             {1'500'000'000 + 2 * static_cast<int64_t>(i), 0});
  }
  ASSERT_TRUE(fuse ? fuse->Remount() : kernel->Remount());
  std::map<std::string, FileTimes> before;
  for (const std::string& entry : entries) before[entry] = StatTimes(copy + "/" + entry);

  const CliRun run = Cli({"-q", "--journal", journal, orig, copy});
  ASSERT_EQ(run.status, 0) << run.err;
  const dev_t device = device_of();
  // The volume unmounted, its loop device given to another image as soon as
  // it is free, and the volume mounted again: through another loop device.
  int spare_held = -1;
  const auto between = [&] {
    EXPECT_EQ(AttachLoopAt(spare, "/dev/loop" + std::to_string(minor(device)), spare_held), "");
  };
  ASSERT_TRUE(fuse ? fuse->Remount(std::nullopt, between) : kernel->Remount(between));
  if (spare_held >= 0) close(spare_held);
  ASSERT_NE(device_of(), device) << "attached again under the same device number";

  const CliRun undo = Cli({"--undo", journal, copy});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_THAT(undo.out, HasSubstr(row.told_by));
  EXPECT_THAT(undo.err, HasSubstr(std::to_string(entries.size()) + " restored, 0 not restored"));
  ASSERT_TRUE(fuse ? fuse->Remount() : kernel->Remount());
  for (const std::string& entry : entries) {
    const FileTimes now = StatTimes(copy + "/" + entry);
    EXPECT_EQ(now.access.seconds, before[entry].access.seconds) << entry;
    EXPECT_EQ(now.write.seconds, before[entry].write.seconds) << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, RemountTest,
    ::testing::Values(RemountRow{"ext4", std::nullopt,
                                 ": entries told by their file ids (its file system, fsid:"},
                      RemountRow{
                          "exFAT", Format::kExFat,
                          ": entries told by their paths and times (its file system, serial:"}),
    [](const ::testing::TestParamInfo<RemountRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing
}  // namespace vendrel
