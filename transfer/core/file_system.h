// The file layer: the few operations the tree walk needs of the operating
// system. One implementation per platform lives in platform/; an in-memory
// one for tests lives in tests/.
//
// Everything works relative to open folders, so the length of a path is no
// limit. Names and paths are bytes: on POSIX the names' own bytes, on
// Windows UTF-8 (the Windows layer converts at the system interface).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/file_time.h"
#include "transfer/core/result.h"

namespace vendrel {

// The two trees of a run. The original tree is only read: its folders are
// opened without updating their access times where the system allows it, and
// a link to a folder is followed (such links are walked as folders). In the
// new tree a link is never followed below the root, so no write can leave it.
enum class Tree : uint8_t { kOriginal, kCopy };

// The two roots of a run as the user named them. One type for the pair, so
// that the original and the new tree cannot be swapped by mistake where both
// are texts.
struct Roots {
  std::string original;
  std::string copy;  // the new tree
};

// Identity of a file or folder (device and inode; on Windows volume serial
// number and file index): for telling a folder already being visited higher
// up the same branch, a counterpart that is the original itself, and trees
// that meet.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// An open folder of either tree. Closing it (destroying it) releases every
// handle it holds, its listing included.
class Folder {
 public:
  virtual ~Folder() = default;
  virtual FileId id() const = 0;
};

// One entry of a folder listing, in the order the file system lists them.
// "." and ".." may appear, as folders; the walk skips them.
struct FolderEntry {
  std::string name;
  // A folder; for a link, one that leads to a folder where the layer tells
  // without following it (a listing's attributes, a times file's record),
  // else false: FileSystem::LeadsToFolder answers.
  bool is_folder = false;
  bool is_link = false;  // a symbolic link (or reparse point): its own times
  uint64_t size = 0;     // bytes, for files
  // Where the layer knows them (0 otherwise): the file's identity and its
  // number of names. A counterpart with several names may be the original
  // itself (a tree copied with hard links).
  FileId identity;
  uint32_t links = 0;
  FileTimes times;    // the entry's own times, never a link target's
  std::string error;  // non-empty when the entry's times could not be read
};

// The "." and ".." entries a listing may give, which the walks skip.
inline bool IsDot(const FolderEntry& entry) {
  return entry.is_folder && (entry.name == "." || entry.name == "..");
}

// A folder's entries as one listing gave them, "." and ".." left out: the
// names in one buffer, each with what the listing told of it. Where a
// layer's listing gives each entry's status too (Windows, times files), the
// entries carry it; elsewhere (POSIX) FileSystem::ReadStatus reads it entry
// by entry, so that several threads can share the entries of a big folder.
// Sorted, the entries are in the order the walk reports them (NameLess).
class Listing {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::string_view name(size_t i) const {
    return std::string_view(names_).substr(items_[i].name_begin, items_[i].name_size);
  }
  // Whether entry `i` is a folder, where the listing tells without a status.
  bool is_folder(size_t i) const { return items_[i].is_folder; }
  // Entry `i`'s status as the listing gave it, or null.
  const FolderEntry* status(size_t i) const {
    return items_[i].status < 0 ? nullptr : &statuses_[items_[i].status];
  }

  // Adds an entry the listing gave only the name of (and, where it knew,
  // whether it is a folder).
  void Add(std::string_view name, bool is_folder);
  // Adds an entry with its status.
  void Add(FolderEntry entry);
  // Puts the entries in the order the walk reports them.
  void Sort();
  void Clear();

 private:
  struct Item {
    uint32_t name_begin = 0, name_size = 0;
    int32_t status = -1;  // in statuses_, or -1
    bool is_folder = false;
    bool well_formed = false;  // UTF-8 throughout: sorts by its bytes
  };
  std::string names_;
  std::vector<Item> items_;
  std::vector<FolderEntry> statuses_;
};

// The original entry whose times a counterpart receives: the open original
// folder and the entry as its listing gave it. A counterpart with more than
// one name may be that very file (a tree copied with hard links); setting it
// would change the original tree.
struct OriginalEntry {
  Folder& folder;
  const FolderEntry& entry;
};

// The reason OpenParent gives where the layer cannot open a folder's parent.
inline constexpr std::string_view kCannotOpenParents = "cannot open a folder's parent here";

// The reason given for a counterpart that is the original file itself.
inline constexpr std::string_view kSameFileReason = "the same file as the original";

// How closely the file system that holds an entry keeps each of the times
// SetTimes gives it, and the file system's name where the layer knows it
// ("ext4", "NTFS"), for the note on a time it cannot hold at all. The name
// stays valid while the layer lives. A layer that does not say keeps all
// three to the nanosecond.
//
// `range` is the times it can hold at all: one outside it would be stored
// clamped or wrapped (ext4 keeps 1800 as 1901), so SetTimes refuses it
// (TimesFit in transfer/walk/time_compare.h). Where the volume's own range could
// not be read, `range` is the narrowest its kind of file system has and
// `range_unsure` says why ("its inode size could not be read"); it stays
// valid while the layer lives.
struct TimesHeld {
  TimePrecision creation;
  TimePrecision access;
  TimePrecision write;
  std::string_view file_system;
  TimeRange range = {};
  std::string_view range_unsure = {};
};

// What a status read of a new-tree entry found (its own, not a link target's).
struct EntryInfo {
  bool is_folder = false;
  bool is_link = false;
  uint64_t size = 0;
  FileId identity;     // where the layer knows it
  uint32_t links = 0;  // its number of names, where the layer knows it
  FileTimes times;
  // How closely this entry keeps the times SetTimes gives it: the precision
  // at which its times are compared with those it was given. Per entry, as
  // the new tree may span file systems (and SMB sets no creation time on a
  // link).
  TimesHeld held;
};

// What tells the file system that holds a folder from every other, also
// once it is mounted again (under another device number, from another
// device): its own id where the layer learns one, and whether it gives an
// entry the same file id at every mount.
struct VolumeId {
  std::string id;  // "fsid:...", "uuid:...", "serial:..."; empty: unknown
  bool stable_ids =
      true;  // false on FAT and exFAT, and FUSE file systems that number entries as they go
  friend bool operator==(const VolumeId&, const VolumeId&) = default;
};

// Whether SetTimesIf may set an entry, told from its status as read then.
using TimesCondition = std::function<bool(const EntryInfo& current)>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Waits; the walk calls it at the start of every folder visit.
  virtual void Pause(std::chrono::milliseconds duration) = 0;

  // The three opens give what they open through their last parameter: the
  // opened folder when the result is ok, null otherwise.

  // Opens a root folder named by path (links are followed: the user named
  // it).
  virtual Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) = 0;

  // Opens the folder that holds `folder` (its ".."), into `parent`; the top
  // folder of the hierarchy gives itself again. Used to tell, on open
  // folders, whether one root lies inside the other. A layer that cannot do
  // it keeps this default.
  virtual Result OpenParent(Folder& /*folder*/, std::unique_ptr<Folder>& parent) {
    parent.reset();
    return Result::Failed(std::string(kCannotOpenParents));
  }

  // Opens subfolder `name` of `parent`. In Tree::kCopy a link, a file or a
  // missing entry gives kMissing; in Tree::kOriginal a link to a folder is
  // followed.
  virtual Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                               std::unique_ptr<Folder>& folder) = 0;

  // The next entry of `folder`'s listing into `entry`; false at the end.
  // An entry that vanished between the listing and its status read is
  // skipped, as if it had never been listed.
  virtual bool ReadEntry(Folder& folder, FolderEntry& entry) = 0;

  // The whole of `folder`'s listing into `listing` (cleared first), in the
  // order the system lists them; a read error ends it, as ReadEntry's does.
  // The default reads ReadEntry to the end, each entry with its status.
  virtual void List(Folder& folder, Listing& listing);

  // The status of entry `name` of a folder listed by List without it, into
  // `entry` (its name included), whose is_folder the caller sets to what the
  // listing told (kept where the status cannot be read); false when the
  // entry vanished since the listing (it is skipped, as if never listed).
  // Safe from several threads at once on one folder. A status the listing
  // gave is never read again.
  virtual bool ReadStatus(Folder& folder, std::string_view name, FolderEntry& entry);

  // Whether `link`, an entry of `folder` as read, leads to a folder. On
  // POSIX this follows it, and following a link moves its own access time:
  // ask only where the answer matters, and only once its times are read.
  // This default answers from what the listing told.
  virtual bool LeadsToFolder(Folder& /*folder*/, const FolderEntry& link) { return link.is_folder; }

  // A `name` is one entry's name, never a path. An empty `name` in StatEntry
  // and SetTimes means `folder` itself.

  // Status of entry `name` of `folder`, without following a link.
  virtual Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) = 0;

  // Sets the times of entry `name` of `folder` itself (a link's own times,
  // never its target's). A missing creation time leaves the entry's creation
  // time as it is, as does a file system on which the layer cannot set one
  // (StatEntry's `held` says which times each entry keeps, and how closely).
  // A time it keeps but cannot hold (outside `held.range`) sets nothing: the
  // result is kFailed with TimesFit's reason.
  //
  // With `original` given, a counterpart that has more than one name is first
  // checked, on the very handle its times are set through, not to be the
  // original file itself; if it is, nothing is set and the result is kFailed
  // with kSameFileReason.
  virtual Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                          const OriginalEntry* original) = 0;

  // Reads the status of entry `name` of `folder` (its own, never a link's
  // target) and sets its times, as SetTimes does, only where `condition`
  // holds for that status; `set` tells whether they were set, and where the
  // condition does not hold the result is ok and nothing changes. The
  // status is read on the very handle the times are set through, so that
  // no entry put in the place of the one checked can receive them (the
  // journal makes and undoes its changes so). This default, for layers that
  // hold no handle of an entry, reads and sets by name.
  virtual Result SetTimesIf(Folder& folder, const std::string& name,
                            const TimesCondition& condition, const FileTimes& times, bool& set) {
    set = false;
    EntryInfo info;
    if (Result read = StatEntry(folder, name, info); !read.ok()) return read;
    if (!condition(info)) return Result::Ok();
    Result result = SetTimes(folder, name, times, nullptr);
    set = result.ok();
    return result;
  }

  // Where listing a folder of the file system that holds `folder` moves the
  // folder's access time however the layer opens it (ntfs-3g, which
  // O_NOATIME does not reach): the mount option that keeps access times
  // ("-o noatime"). Empty where listing keeps them, or the layer cannot
  // tell.
  virtual std::string_view ListingMovesAccess(Folder& /*folder*/) { return {}; }

  // What tells the file system that holds `folder` from every other, where
  // the layer knows it; this default knows nothing.
  virtual VolumeId VolumeIdOf(Folder& /*folder*/) { return {}; }

  // How many more folders this process can hold open at once (each open
  // folder holds one descriptor), where the system sets a limit that a walk
  // can reach; kNoFolderLimit otherwise.
  virtual size_t OpenFoldersLeft() { return kNoFolderLimit; }
  static constexpr size_t kNoFolderLimit = SIZE_MAX;

  // Content, for telling files apart by what they hold (moved files).

  // Hands the content of file `name` of `folder` to `chunk` piece by piece,
  // from its start to its end (an empty file gives none; a piece is valid
  // only during the call); ok once the end is reached or `chunk` returns
  // false. A link is never followed: a link, a folder or a special file
  // fails with kNotRegularFile, a missing entry is kMissing. Read in large
  // sequential pieces without moving the file's access time where the
  // system allows it. Safe from several threads at once. A layer that holds
  // no content keeps this default, which fails.
  using ContentChunk = std::function<bool(std::span<const std::byte> piece)>;
  virtual Result ReadContent(Folder& /*folder*/, const std::string& /*name*/,
                             const ContentChunk& /*chunk*/) {
    return Result::Failed("this file layer holds no content");
  }
};

// Why ReadContent reads no link, folder or special file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The platform's file layer, chosen by the build.
std::unique_ptr<FileSystem> MakeNativeFileSystem();

// The platform's folder separator: "/" on POSIX, "\" on Windows.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

}  // namespace vendrel

// FileIds as keys of unordered containers.
template <>
struct std::hash<vendrel::FileId> {
  size_t operator()(const vendrel::FileId& id) const noexcept {
    return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};
