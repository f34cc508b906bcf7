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
#include <string>
#include <string_view>

#include "transfer/file_time.h"
#include "transfer/result.h"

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
  bool is_folder = false;  // a folder, or a link that leads to one
  bool is_link = false;    // a symbolic link (or reparse point): its own times
  uint64_t size = 0;       // bytes, for files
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

// What a status read of a new-tree entry found (its own, not a link target's).
struct EntryInfo {
  bool is_folder = false;
  bool is_link = false;
  uint64_t size = 0;
  FileId identity;     // where the layer knows it
  uint32_t links = 0;  // its number of names, where the layer knows it
  FileTimes times;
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

  // A `name` is one entry's name, never a path. An empty `name` in StatEntry
  // and SetTimes means `folder` itself.

  // Status of entry `name` of `folder`, without following a link.
  virtual Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) = 0;

  // Sets the times of entry `name` of `folder` itself (a link's own times,
  // never its target's). A missing creation time leaves the entry's creation
  // time as it is, as does a platform that cannot set one.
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

  // Whether SetTimes can set a creation time here (Windows can, Linux cannot).
  virtual bool CanSetCreationTime() const = 0;

  // How many more folders this process can hold open at once (each open
  // folder holds one descriptor), where the system sets a limit that a walk
  // can reach; kNoFolderLimit otherwise.
  virtual size_t OpenFoldersLeft() { return kNoFolderLimit; }
  static constexpr size_t kNoFolderLimit = SIZE_MAX;
};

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
