// The tree walk as the front ends see it: depth first, pre-order, over the
// original tree, setting the times of every counterpart that exists under the
// same relative path in the new tree and reporting each step as a line (and
// each missing or unchanged counterpart also as a run-log record). How the
// visits are made and scheduled is in transfer/walk/walk_step.h, which only the
// walk's own files include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/file_system.h"
#include "transfer/core/line_sink.h"
#include "transfer/core/stop_signal.h"
#include "transfer/run/run_log.h"
#include "transfer/walk/exclusion.h"
#include "transfer/walk/time_mode.h"

namespace vendrel {

// What the walk does with each counterpart.
enum class WalkAction : uint8_t {
  kSet,     // set its times ("Modified: ")
  kDryRun,  // report what would be set ("Modified: "), change nothing
  kCheck,   // compare its times with what would be set ("Same: " / "Differs: ")
  // Read its status and hand the change kSet would make, with its
  // "Modified: " line, to options.planner, which makes it (the journal).
  kPlan,
};

// A change the walk would make (WalkAction::kPlan): the counterpart at
// `path` below the new root as its status read, and the times kSet gives it.
struct PlannedChange {
  std::string_view path;  // "/"-separated; "." is the new root
  FileId identity;
  // Its names. A folder counts 1: it has several ("." and its entries'
  // ".."), but no second name can make it two entries of the tree.
  uint32_t links = 1;
  FileTimes before;
  FileTimes after;
  // What the planner's Prepare made of it, on the walk's thread that planned it.
  std::string_view prepared;
};

// With WalkAction::kPlan, takes the walk's lines in the report's order in
// the place of the sink and the run log, each "Modified: " line with the
// change it stands for. It makes the changes and passes the lines on, each
// with the outcome of its change.
class ChangePlanner {
 public:
  virtual ~ChangePlanner() = default;
  // Called for each change on the walk's thread that planned it (a worker,
  // with --jobs), before Take gets it: the work on a change that needs no
  // order, into `out`, which reaches Take as the change's `prepared`.
  // Safe from several threads at once.
  virtual void Prepare(const PlannedChange& change, std::string& out) const = 0;
  // `record_path` and `reason`: the line's run-log record, as Deliver in
  // transfer/walk/walk_step.h takes it; `change` is set for a planned change.
  virtual void Take(LineKind kind, std::string_view line, std::string_view record_path,
                    std::string_view reason, const PlannedChange* change) = 0;
  // The walk is over (finished or stopped): every change taken is made and
  // every line passed on before DirProcess returns. Not called when the
  // walk ends by throwing.
  virtual void Finish() = 0;
};

// An original folder that was listed before the walk reached it, with its
// access time as read before that listing.
struct ListedFolder {
  FileId folder;
  FileTime access;
};

struct WalkOptions {
  TransferMode mode = TransferMode::kDefault;
  // Waited at the start of every folder visit (the window passes 20 ms).
  std::chrono::milliseconds pause{0};
  WalkAction action = WalkAction::kSet;
  // Only a file whose counterpart is a file of the same size (a folder whose
  // counterpart is a folder, a link whose counterpart is a link) gets times.
  bool same_size = false;
  // Checking: times this close count as equal.
  std::chrono::nanoseconds modify_window{0};
  // Also treat the new root itself as the counterpart of the original root.
  bool include_root = false;
  // Worker threads; 1 walks on the calling thread alone.
  int jobs = 1;
  // With jobs: how far workers may run ahead of the report, in lines made
  // but not yet emitted and in folders queued (each holds two folders open).
  size_t max_waiting_lines = 16384;
  size_t max_waiting_bytes = 32 << 20;  // of those lines' texts (deep trees make long lines)
  size_t max_queued_folders = 1024;
  // When given and requested, the walk ends after the entry in hand.
  const StopSignal* stop = nullptr;
  // Entries left out with everything below them: no line, no record, and
  // nothing of theirs is opened or set in either tree.
  Exclusions exclude;
  // When given, counts the entries that `exclude` left out.
  std::atomic<uint64_t>* excluded = nullptr;
  // With WalkAction::kPlan: where the lines and the changes go.
  ChangePlanner* planner = nullptr;
  // When given, counts the waits of the parallel walk's threads that ended
  // at their time bound although their condition held and no thread had
  // been told to wake them: lost wake-ups, each of which cost a pause. A
  // sound scheduler never makes one; the stress tests fail on any.
  std::atomic<uint64_t>* missed_wakeups = nullptr;
  // Original folders listed before the walk (the swap guard lists the root
  // and the first folders): listing may move a folder's access time (where
  // O_NOATIME is refused, or does not reach the file system, as under
  // FUSE), so each of these gives its counterpart the one read before.
  std::vector<ListedFolder> listed_before;
};

// Roots a front end has opened (and checked) itself. The walk runs from these
// very folders, so a folder renamed on either path afterwards changes nothing.
struct OpenedRoots {
  std::unique_ptr<Folder> original;
  std::unique_ptr<Folder> copy;  // the new tree's root
};

class TreeWalk {
 public:
  TreeWalk(FileSystem& fs, RunLog& log, LineSink& sink, WalkOptions options)
      : fs_(fs), log_(log), sink_(sink), options_(options) {}

  // Walks `roots.original` and repairs `roots.copy`. The two roots themselves
  // keep their times unless include_root is set. Throws RunLogError when the
  // run log cannot be written; every folder open at that moment is closed.
  // Returns false when options.stop ended the walk early.
  bool DirProcess(const Roots& roots);
  // The same from roots already open; the folder texts are what the lines
  // show.
  bool DirProcess(const Roots& roots, OpenedRoots opened);

 private:
  FileSystem& fs_;
  RunLog& log_;
  LineSink& sink_;
  WalkOptions options_;
};

}  // namespace vendrel
