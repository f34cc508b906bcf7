// Making and undoing the changes a journal holds. Both go the same way: each
// change's entry is reached below the new root, relative to held folders and
// never through a link; its status is read on the handle its times are set
// through; and it is set only where it is still the entry the journal names
// and its times are still what the journal expects:
//
// - making a change (the journaled run): the times read when it was planned,
//   or for an entry with several names any times this run gives it, since
//   its names are changed in any order;
// - undoing one: the times the run set (any the run gave an entry with
//   several names) are put back to the times from before the run (the first
//   change's of such an entry); an entry that has those already counts as
//   restored, and anything else was changed since and is left alone.
//
// Changes are made on the threads of a SliceThreads, each with a cursor of
// its own that holds at most two folders open, so the descriptors they take
// are few and known, and no change costs an allocation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/file_system.h"
#include "transfer/core/threads.h"
#include "transfer/journal/journal_file.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

// Whether an entry's `current` times are `recorded`, as closely as the entry
// keeps times (`held`): the one place where the journal compares times.
bool SameTimes(const FileTimes& current, const FileTimes& recorded, const TimesHeld& held);

// Reaches folders below a held root, one at a time, relative to the folder
// reached before: down by name (never through a link), up through the
// parent where that is checked to be the folder come down from.
class FolderCursor {
 public:
  FolderCursor(FileSystem& fs, Folder& root) : fs_(fs), root_(root) {}

  // The folder at `path` below the root ("/"-separated, "." the root itself),
  // valid until the next call; null, with the reason, when it cannot be
  // reached.
  Folder* Reach(std::string_view path, Result& why);

 private:
  struct Level {
    std::string name;
    FileId id;
  };
  Folder& Held() { return held_ ? *held_ : root_; }
  bool Climb(size_t depth);

  FileSystem& fs_;
  Folder& root_;
  std::vector<Level> chain_;             // below the root, to the folder held
  std::unique_ptr<Folder> held_;         // the chain's last folder; null: the root
  std::vector<std::string_view> names_;  // of the path reached last, kept for its memory
};

// Worker threads that run the slices of one piece of work at a time.
class SliceThreads {
 public:
  // The caller of Run alone, until Start; `purpose` names them in the note
  // of a shortfall.
  explicit SliceThreads(std::string_view purpose) : threads_(purpose) {}
  SliceThreads(int threads, std::string_view purpose) : threads_(purpose) { Start(threads); }
  ~SliceThreads();
  SliceThreads(const SliceThreads&) = delete;
  SliceThreads& operator=(const SliceThreads&) = delete;

  // Up to `threads` in all, the caller of Run counted: fewer where the
  // system gives fewer. Before the first Run.
  void Start(int threads);

  int size() const { return static_cast<int>(threads_.size()) + 1; }
  // Runs work(0) ... work(size() - 1), the caller taking 0, and returns once
  // all are done, rethrowing what one of them threw.
  void Run(const std::function<void(size_t)>& work);

 private:
  void Serve(size_t slice);

  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::function<void(size_t)>* work_ = nullptr;
  uint64_t round_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  Threads threads_;  // last: they start once the rest is made
};

class ChangeApplier {
 public:
  enum class Mode : uint8_t { kMake, kUndo };
  // What became of one change.
  enum class Outcome : uint8_t {
    kSet,       // its times were set
    kAlready,   // undo: it had its times from before the run
    kChanged,   // its times are not what the journal expects: left alone
    kReplaced,  // another entry stands there now: left alone
    kFailed,    // not reached, or not set: see the reason
  };
  struct Applied {
    Outcome outcome = Outcome::kFailed;
    std::string reason;
  };

  // Works below `root`, on `threads` (one each: their cursors hold two
  // folders open). `linked` holds the entries with several names; where
  // `linked_mu` is given it guards `linked`, which its owner changes
  // meanwhile.
  // With `dry_run` each change is checked as it would be made and nothing
  // is set: kSet is then a change that would be set.
  // `tree` says how undo tells the entries the journal names (their file
  // ids, on a volume mounted again, or by path alone).
  ChangeApplier(FileSystem& fs, Folder& root, SliceThreads& threads, const LinkedEntries& linked,
                std::mutex* linked_mu = nullptr, bool dry_run = false, TreeMatch tree = {});

  // Makes or undoes one change, into `result`, on the thread that runs
  // `slice` of the threads' work (with that slice's cursor); a change with
  // an empty path is left out (kAlready).
  void Apply(size_t slice, Mode mode, const PlannedChange& change, Applied& result) {
    ApplyOne(mode, *slices_[slice], change, result);
  }

 private:
  // A slice's own: its cursor, and the name of the entry in hand (kept for
  // its memory: a change costs no allocation).
  struct Slice {
    explicit Slice(FileSystem& fs, Folder& root) : cursor(fs, root) {}
    FolderCursor cursor;
    std::string name;
  };
  void ApplyOne(Mode mode, Slice& slice, const PlannedChange& change, Applied& result);
  bool Expected(Mode mode, const PlannedChange& change, const EntryInfo& current, Outcome& verdict);

  FileSystem& fs_;
  const LinkedEntries& linked_;
  std::mutex* linked_mu_;
  bool dry_run_;
  TreeMatch tree_;
  std::vector<std::unique_ptr<Slice>> slices_;  // one per slice of the threads' work
};

}  // namespace vendrel
