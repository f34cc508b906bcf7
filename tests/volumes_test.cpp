// vendrel-cli on the volumes a Linux user copies Windows files to, each made
// in a file here and mounted through FUSE as a USB drive would be: NTFS
// through ntfs-3g, exFAT through FUSE's exfat (on a loop device: it needs a
// block device) and FAT through fusefat. A copy made with cp -r is repaired,
// the volume unmounted and mounted again, and what it then holds read back:
// on NTFS every creation, access and write time as the mode says, to 100 ns,
// on files, folders and links; on each, --check without any option finds
// every entry the same. The volumes are mounted in a mount namespace of the
// test process's own and their FUSE daemons die with it, so that no mount
// outlives a test, even one that is killed.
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
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "tests/test_support.h"
#include "tests/tree_kit.h"
#include "transfer/file_time.h"
#include "transfer/time_mode.h"

namespace vendrel {

// Failures show times as times, not as bytes.
static void PrintTo(const FileTime& time, std::ostream* os) { *os << time.ToString(); }
static void PrintTo(const FileTimes& times, std::ostream* os) {
  *os << "{creation " << (times.creation ? times.creation->ToString() : "unknown") << ", access "
      << times.access.ToString() << ", write " << times.write.ToString() << "}";
}

namespace testing {
namespace {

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

// Why a volume of `format` cannot be mounted here; "" when it can. Makes this
// process's mounts its own first (once), so that what it mounts is seen by
// no other process.
std::string WhyNoVolume(Format format) {
  if (geteuid() != 0) return "needs root to mount volumes";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing: " + ErrnoText(errno);
  const Programs programs = ProgramsOf(format);
  if (Tool(programs.make).empty() || Tool(programs.mount).empty()) {
    return std::string(programs.package) + " not installed (./test installs them)";
  }
  static const std::string private_mounts = [] {
    if (unshare(CLONE_NEWNS) != 0) return "no mount namespace of its own: " + ErrnoText(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "cannot make the mounts private: " + ErrnoText(errno);
    }
    return std::string();
  }();
  return private_mounts;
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
  // (NTFS only: "noatime").
  bool Remount(std::optional<std::string> options = std::nullopt) {
    Unmount();
    if (options) options_ = *options;
    return Mount();
  }

 private:
  bool Make() {
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, 64 << 20) == 0;
    if (fd >= 0) close(fd);
    if (!sized) {
      why_not_ = "cannot make " + image_ + ": " + ErrnoText(errno);
      return false;
    }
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

  // exFAT's daemon needs a block device: a loop device that clears itself
  // once the last one to hold it (the daemon, after the unmount) lets go.
  bool AttachLoop(std::string& device, int& held) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int image = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    for (int attempt = 0; control >= 0 && image >= 0 && attempt < 20; ++attempt) {
      const int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      device = "/dev/loop" + std::to_string(number);
      held = open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (held < 0) break;
      loop_config config{};
      config.fd = static_cast<uint32_t>(image);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (ioctl(held, LOOP_CONFIGURE, &config) == 0) {
        close(control);
        close(image);
        return true;
      }
      close(held);  // taken by another process meanwhile: the next free one
      held = -1;
    }
    why_not_ = "no loop device: " + ErrnoText(errno);
    if (control >= 0) close(control);
    if (image >= 0) close(image);
    return false;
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
        std::string device;
        if (!AttachLoop(device, loop)) return false;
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

}  // namespace
}  // namespace testing
}  // namespace vendrel
