// Files of the new tree that have no counterpart by path, matched to files
// of the original tree that have none either, by what they hold (moved or
// renamed files, vendrel-cli --find-moved): a copy takes the times of the
// one original of its size and content. A unit of its own, whatever the
// walk's schedule: the walk hands it both sides as it finds them, in any
// order and from any thread, and Match decides once the walk is done, the
// same on any number of threads.
//
// Only what can match is read. Sizes are matched first: a file whose size
// the other side does not have is never read, nor is an empty file (every
// empty file holds the same nothing); a file with a counterpart by path is
// never handed over at all. Then each file of a size both sides have is
// hashed once (XXH3-128, transfer/core/content_hash.h), folder by folder,
// on many threads at once.
//
// Memory: an original takes 72 bytes and a copy 40, besides its name, which
// is kept once in blocks of names; each folder's path is kept once. Match
// adds 4 to 8 bytes a file while it sorts, and a hashing thread holds one
// read buffer of the file layer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transfer/core/content_hash.h"
#include "transfer/core/file_system.h"
#include "transfer/core/file_time.h"
#include "transfer/core/result.h"
#include "transfer/core/stop_signal.h"

namespace vendrel {

// The folders and files of each side, as MovedFiles numbers them: a type
// for each, so that an original cannot be taken for a copy.
enum class OriginalFolder : uint32_t {};
enum class CopyFolder : uint32_t {};
enum class OriginalFile : uint32_t {};
enum class CopyFile : uint32_t {};

// Files of one folder of one tree whose contents Match asks for.
struct HashRequest {
  Tree tree = Tree::kOriginal;
  std::string_view folder;  // its path below the root of its tree ("" the root)
  struct File {
    std::string_view name;
    uint64_t size = 0;  // as the file was listed
    ContentHash hash;   // to be set where `result` is ok
    Result result;      // why there is no hash
  };
  std::span<File> files;
};

// Fills in each file's hash or why there is none. Called on several threads
// at once, each request on one of them.
using HashFiles = std::function<void(HashRequest& request)>;

// HashFiles through a file layer: each request's folder opened from the
// root of its tree, name by name, as the walk opens them (a link to a
// folder followed in the original tree only), each file hashed by
// HashContent. Where a folder cannot be opened, its files say why.
class TreeHasher {
 public:
  TreeHasher(FileSystem& fs, Folder& original_root, Folder& copy_root,
             const StopSignal* stop = nullptr)
      : fs_(fs), original_root_(original_root), copy_root_(copy_root), stop_(stop) {}
  void operator()(HashRequest& request) const;

 private:
  FileSystem& fs_;
  Folder& original_root_;
  Folder& copy_root_;
  const StopSignal* stop_;
};

class MovedFiles {
 public:
  // What became of a copy.
  enum class Verdict : uint8_t {
    kMoved,               // `original` is its one original
    kNoOriginal,          // no original has its size and content
    kDifferentTimes,      // `originals` originals have its content, not all with the same times
    kEmpty,               // an empty file: never matched by content
    kUnreadable,          // its content could not be read: `reason`
    kOriginalUnreadable,  // `original`, of its size, could not be read (`reason`): it may be it
    kStopped,             // the run was stopped before it was decided
  };
  struct Outcome {
    CopyFile copy{};
    Verdict verdict = Verdict::kNoOriginal;
    OriginalFile original{};
    uint32_t originals = 0;
    std::string_view reason;  // valid while this lives
  };
  // A copy folder without a counterpart whose moved files all came from
  // one original folder: it takes that folder's times.
  struct FolderMove {
    CopyFolder copy{};
    OriginalFolder original{};
  };

  // The folders and files are added from any thread, before Match. A
  // folder's path is below its root, with the platform's separator ("" the
  // root); a folder is added once and its id given with its files.

  // A folder of the original tree that holds files without a counterpart,
  // with its own times.
  OriginalFolder AddOriginalFolder(std::string_view path, const FileTimes& times);
  // A file of the original tree without a counterpart by path. `times` are
  // those a copy would receive (TimesForMode), so that duplicates that would
  // give the same times count as one.
  void AddOriginal(OriginalFolder folder, std::string_view name, uint64_t size,
                   const FileTimes& times);
  // A folder of the new tree that holds files without a counterpart;
  // `has_counterpart`: whether it has one by path itself.
  CopyFolder AddCopyFolder(std::string_view path, bool has_counterpart);
  // A file of the new tree without a counterpart by path.
  void AddCopy(CopyFolder folder, std::string_view name, uint64_t size);

  // Matches the copies to the originals, asking `hash` for the contents of
  // the files of sizes both sides have, on up to `threads` threads (the
  // caller's among them). Once only. Where `stop` is requested, the copies
  // not decided yet are kStopped.
  void Match(const HashFiles& hash, size_t threads, const StopSignal* stop = nullptr);

  // After Match: the copies in name order of the new tree (folder by folder
  // as the walk reports them, a folder's own files before its subfolders'),
  // and what became of each.
  const std::vector<CopyFile>& copies_in_order() const { return order_; }
  Outcome outcome(CopyFile copy) const;
  // Why a copy that was not moved was left alone, as its line says it:
  // "no original with this content", "2 originals with this content and
  // different times".
  std::string Why(const Outcome& outcome) const;
  // The copy folders that take an original folder's times, in name order.
  const std::vector<FolderMove>& folders() const { return folder_moves_; }
  // Whether an original was found moved (it is then not "Not copied").
  bool moved(OriginalFile original) const;

  std::string path(OriginalFile file) const;
  std::string path(CopyFile file) const;
  const std::string& path(OriginalFolder folder) const;
  const std::string& path(CopyFolder folder) const;
  FileTimes times(OriginalFile file) const;
  const FileTimes& times(OriginalFolder folder) const;
  size_t original_count() const { return originals_.size(); }
  size_t copy_count() const { return copies_.size(); }
  // Bytes held, for the benchmark's measure of memory.
  size_t MemoryHeld() const;

 private:
  // A time as a file keeps it, packed: no creation time is a creation
  // nanosecond of kNoCreation.
  static constexpr uint32_t kNoCreation = UINT32_MAX;
  enum State : uint8_t { kListed, kCandidate, kHashed, kFailed, kStoppedState };
  struct Original {
    uint64_t size = 0;
    int64_t seconds[3] = {};  // creation, access, write
    ContentHash hash;
    uint32_t nanoseconds[3] = {};
    uint32_t folder = 0;
    uint32_t name_begin = 0;
    uint16_t name_size = 0;
    uint8_t state = kListed;
    bool moved = false;
  };
  struct Copy {
    uint64_t size = 0;
    ContentHash hash;
    uint32_t folder = 0;
    uint32_t name_begin = 0;
    uint32_t original = 0;  // kMoved, kOriginalUnreadable: which; kDifferentTimes: how many
    uint16_t name_size = 0;
    uint8_t state = kListed;
    Verdict verdict = Verdict::kNoOriginal;
  };
  struct FolderRecord {
    std::string path;
    FileTimes times;  // an original folder's
    bool has_counterpart = false;
  };
  // Names, kept in blocks that never move.
  class Names {
   public:
    uint32_t Add(std::string_view name);
    std::string_view Get(uint32_t begin, uint16_t size) const;
    size_t bytes() const { return blocks_.size() * kBlock; }

   private:
    static constexpr size_t kBlock = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = kBlock;  // in the last block
  };
  // Files of one folder of one side hashed together: entries [begin, end)
  // of the candidates of that side.
  struct Batch {
    Tree tree;
    uint32_t folder;
    uint32_t begin, end;
  };

  std::string_view name(const Original& file) const {
    return names_.Get(file.name_begin, file.name_size);
  }
  std::string_view name(const Copy& file) const {
    return names_.Get(file.name_begin, file.name_size);
  }
  // Puts a file added into its folder, under its name; with add_mu_ held.
  template <typename File>
  File& Place(File& file, uint32_t folder, std::string_view name, uint64_t size);
  static FileTimes Unpack(const Original& file);
  static std::vector<uint32_t> RankFolders(const std::deque<FolderRecord>& folders);
  void Hash(const HashFiles& hash, size_t threads, const StopSignal* stop,
            const std::vector<uint32_t>& original_candidates,
            const std::vector<uint32_t>& copy_candidates);
  void Decide(const std::vector<uint32_t>& original_folder_rank);
  void Order(const std::vector<uint32_t>& copy_folder_rank);

  std::mutex add_mu_;
  Names names_;
  std::deque<FolderRecord> original_folders_, copy_folders_;
  std::deque<Original> originals_;
  std::deque<Copy> copies_;
  // Why a file could not be read, by its number.
  std::unordered_map<uint32_t, std::string> original_failures_, copy_failures_;
  std::vector<CopyFile> order_;
  std::vector<FolderMove> folder_moves_;
};

}  // namespace vendrel
