// The walk's inside, shared by the sequential and the parallel scheduler
// only: a walk is made of folder visits; WalkStep does one visit's work an
// entry at a time; the visits are scheduled one after the other
// (WalkSubtree) or on worker threads whose results are emitted in the order
// of the sequential walk (RunParallel). Front ends use transfer/walk/tree_walk.h.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transfer/walk/tree_walk.h"

namespace vendrel {

// Reasons of the "Not modified: " lines for folders where the trees meet
// (a bind mount, a link in the original): the walk neither sets nor enters a
// new-tree folder that is a folder of the original on the branch being
// walked, and walks no original folder that is the new tree.
inline constexpr std::string_view kOriginalTreeReason = "the original tree itself";
inline constexpr std::string_view kCopyTreeReason = "its original is the new tree itself";

// Where a visit's lines go. A "Not copied: " or "Not modified: " line carries
// its run-log record: `record_path` and `reason`, already escaped; a
// "Modified: " line of WalkAction::kPlan carries its `change`.
class WalkOutput {
 public:
  virtual ~WalkOutput() = default;
  virtual void Emit(LineKind kind, std::string_view line, std::string_view record_path,
                    std::string_view reason, const PlannedChange* change = nullptr) = 0;
};

// Where the walk delivers its lines, in the report's order: the sink and the
// run log, or with WalkAction::kPlan the planner.
struct Delivery {
  LineSink& sink;
  RunLog& log;
  ChangePlanner* planner = nullptr;

  // Adds `line` to the sink, then appends its run-log record, if it has
  // one; or hands both, and the change, to the planner. Throws RunLogError
  // when the log cannot be written.
  void operator()(LineKind kind, std::string_view line, std::string_view record_path,
                  std::string_view reason, const PlannedChange* change) const;
  // After the run failed: the line alone, without its record. A planned
  // change was never made, so its line is left out.
  void LineOnly(LineKind kind, std::string_view line, const PlannedChange* change) const;
};

// Lines straight to the sink, records straight to the log.
class DirectOutput final : public WalkOutput {
 public:
  explicit DirectOutput(const Delivery& deliver) : deliver_(deliver) {}
  void Emit(LineKind kind, std::string_view line, std::string_view record_path,
            std::string_view reason, const PlannedChange* change) override {
    deliver_(kind, line, record_path, reason, change);
  }

 private:
  Delivery deliver_;
};

// The original folders of a run's branches, each with how many branches
// hold it: a folder held by none cannot be on a visit's branch, which spares
// walking the branch for every folder of a deep tree. Safe from any thread.
class BranchFolders {
 public:
  void Add(const FileId& folder);
  void Remove(const FileId& folder);
  bool Holds(const FileId& folder) const;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<FileId, uint32_t> counts;
  };
  Shard& ShardOf(const FileId& folder) const;
  mutable Shard shards_[16];
};

// The original folders being visited from the root to a visit, nearest
// first, each with its name: the visits below a folder share its link, so a
// visit holds its own name, not its path, and a deep chain costs memory
// linear in its depth. The paths are made from the names where a line needs
// them (WalkStep). A folder already on its own branch is a link loop and is
// not visited again.
struct Branch {
  // The root's (no name), and a folder's below `above`.
  static std::shared_ptr<const Branch> Root(const FileId& folder, BranchFolders* all);
  static std::shared_ptr<const Branch> Below(std::shared_ptr<const Branch> above,
                                             const FileId& folder, std::string folder_name,
                                             BranchFolders* all);
  ~Branch();
  Branch(const Branch&) = delete;
  Branch& operator=(const Branch&) = delete;

  FileId id;
  std::shared_ptr<const Branch> up;
  std::string name;        // below the roots; empty for the root
  uint32_t depth = 0;      // folders above it
  size_t path_size = 0;    // of its path below the roots, a separator after each name
  BranchFolders* folders;  // where its folders are counted, if anywhere
  bool Contains(const FileId& folder) const;

 private:
  Branch(const FileId& folder, std::shared_ptr<const Branch> above, std::string folder_name,
         BranchFolders* all);
  // Frees a branch whose last holder let it go. Freed by nested
  // destructors, a chain of 50,000 folders would overflow the stack: the
  // links a destructor lets go wait in a list through `next_to_free` until
  // the outermost free on the thread takes them, one after the other.
  static void Free(const Branch* branch);
  mutable const Branch* next_to_free = nullptr;  // written once no one holds it
};

// What every visit of a run knows of the two roots.
struct WalkRoots {
  // The roots' texts with their separators, as the lines show them.
  std::shared_ptr<const std::string> original_text, copy_text;
  size_t original_size = 0;                 // the original root's text with its separator
  size_t copy_size = 0;                     // the new root's text with its separator
  FileId copy_root;                         // the new root's identity; zero when unknown
  BranchFolders* branch_folders = nullptr;  // the run's, when it counts them
};

// Original folders already walked without a counterpart folder, to be walked
// no more: such a walk changes nothing, so another would only repeat the
// lines, and links (two to the next folder, and so on) can make the repeats
// exponential. A counterpart that is a real folder is still walked each
// time: there the copy itself holds that much.
class WalkMemory {
 public:
  // True the first time `folder` is given.
  bool FirstWalkWithoutCounterpart(const FileId& folder);

  // The run's branches, counted from the root visit a step with this memory
  // begins.
  BranchFolders branch_folders;

 private:
  std::unordered_set<FileId> walked_;
};

// The new tree's side of a visit: the open counterpart folder, or why there
// is none (missing: its entries are not copied; failed: they cannot be
// reached, for `reason`).
struct CopySide {
  std::unique_ptr<Folder> folder;
  Result::Code state = Result::kOk;
  std::string reason;
};

// One folder visit in progress: the entries [next, end) of the original
// folder's sorted listing still to handle. A big folder's entries may be
// shared out between several visits of one listing.
struct FolderVisit {
  std::shared_ptr<Folder> original;
  std::shared_ptr<CopySide> copy_side;
  std::shared_ptr<const Branch> branch;  // ends in the visit's own folder
  WalkRoots roots;
  std::shared_ptr<const Listing> listing;
  size_t next = 0, end = 0;
};

// A subfolder entry whose visit is still to come.
struct PendingVisit {
  std::shared_ptr<Folder> original_parent;
  std::shared_ptr<CopySide> copy_parent;
  std::string name;
  Result::Code counterpart = Result::kOk;  // how its own entry fared
  std::shared_ptr<const Branch> branch;    // the parent's branch
  WalkRoots roots;
  // Set by a step without memory that left the visit to one with it.
  bool deferred = false;
};

// The work of a visit, shared by every way of scheduling visits. Not
// thread-safe: each thread has its own.
class WalkStep;

// Walks `visit` and everything below it on this thread: each subfolder's
// visit is complete before the next entry is taken. Returns false when
// options.stop ended it early.
bool WalkSubtree(WalkStep& step, FolderVisit& visit, WalkOutput& out);

class WalkStep {
 public:
  // Whether a visit without a counterpart folder is walked depends on the
  // visits before it in the sequential order (WalkMemory). A step with
  // `memory` takes its visits in that order. A step without it (a worker
  // thread's) begins no such visit: Begin reports nothing, sets
  // `pending.deferred` and leaves the visit to a step with the memory.
  WalkStep(FileSystem& fs, const WalkOptions& options, WalkMemory* memory)
      : fs_(fs), options_(options), memory_(memory) {}

  // The root visit: the new root's own entry (with include_root) and the
  // header line. Empty when the original root cannot be opened, or when the
  // two roots are one folder (one "Not modified: " line instead).
  std::optional<FolderVisit> BeginRoot(const Roots& roots, WalkOutput& out);
  // The same on roots already open: `original` (null when it could not be
  // opened) and the new root's side; the texts are what the lines show.
  std::optional<FolderVisit> BeginRoot(const Roots& roots, std::unique_ptr<Folder> original,
                                       CopySide copy_side, WalkOutput& out);

  // Handles the next entry of `visit`. Returns false at the end of the
  // listing. For a subfolder, `pending` receives what its visit needs.
  bool Next(FolderVisit& visit, WalkOutput& out, std::optional<PendingVisit>& pending);

  // Begins a subfolder's visit: the pause, the loop check and its header
  // line. Empty when nothing is to be listed: a loop, or a folder already
  // walked without a counterpart folder (no line either); an original folder
  // that cannot be opened (its header line only); or where the trees meet
  // (one "Not modified: " line).
  std::optional<FolderVisit> Begin(PendingVisit& pending, WalkOutput& out);

  void Pause();
  bool StopRequested() const { return options_.stop != nullptr && options_.stop->requested(); }

 private:
  struct Outcome;
  Outcome TransferEntry(Folder& original_folder, FolderEntry& entry, CopySide& copy_side,
                        const Branch* branch, const std::string& original_path,
                        const std::string& copy_path, WalkOutput& out);
  Result::Code CompareOrSet(Folder& copy_folder, const OriginalEntry& original,
                            const EntryInfo& info, const FileTimes& times,
                            const std::string& original_path, const std::string& copy_path,
                            WalkOutput& out);
  bool Excluded(const FolderVisit& visit, FolderEntry& entry);
  // An original folder listed before the walk (WalkOptions::listed_before)
  // takes the access time it had then.
  void AccessBeforeListing(FolderEntry& entry) const;
  // Sets a link's is_folder to where it leads, asking the layer once per
  // entry (on POSIX that follows the link, which moves its access time).
  void AskWhereLinkLeads(Folder& original_folder, FolderEntry& entry);
  Result::Code Report(const Result& result, const std::string& original_path,
                      const std::string& copy_path, WalkOutput& out);
  void TransferRoot(Folder& original, CopySide& copy_side, const std::string& original_root,
                    const std::string& copy_root, WalkOutput& out);
  void AddLine(WalkOutput& out, LineKind kind, std::string_view prefix, std::string_view path,
               const PlannedChange* change = nullptr);
  // With WalkAction::kPlan: hands the change that sets `copy_path` (its
  // status `info`) to `times` on, with its "Modified: " line.
  void Plan(WalkOutput& out, const std::string& copy_path, const EntryInfo& info,
            const FileTimes& times);
  void NotCopied(WalkOutput& out, const std::string& original_path);
  void NotModified(WalkOutput& out, const std::string& copy_path, const std::string& reason);
  // An original folder that could not be listed, with the reason.
  void NotListed(WalkOutput& out, const std::string& original_folder,
                 const std::string& copy_folder, const std::string& reason);

  FileSystem& fs_;
  const WalkOptions& options_;
  WalkMemory* memory_;
  // Lists the visit's original folder in the order of the report.
  void ListOriginal(FolderVisit& visit);
  // Makes original_folder_ and copy_folder_ the texts of the folder at the
  // end of `branch` below `roots`, from the folder shown before: only the
  // names between them change, so a walk from folder to folder costs its
  // steps, not the depth.
  void ShowFolder(const std::shared_ptr<const Branch>& branch, const WalkRoots& roots);
  // original_path_ and copy_path_ for the subfolder `pending`.
  void ShowPending(const PendingVisit& pending);

  FolderEntry entry_;          // reused for every entry
  bool link_asked_ = false;    // where entry_ leads, if it is a link, is known
  std::string original_path_;  // reused for every entry
  std::string copy_path_;
  // The folder whose texts original_folder_ and copy_folder_ hold (kept,
  // so that its memory is not another's when it is compared), and the
  // roots' texts they start with.
  std::shared_ptr<const Branch> shown_;
  std::shared_ptr<const std::string> shown_root_;
  std::string original_folder_, copy_folder_;  // with their trailing separators
  std::vector<const Branch*> steps_;           // reused: the folders between two shown
  std::string line_;                           // reused for every line
  std::string relative_;                       // reused for every planned change's path
  std::string prepared_;                       // and for what the planner prepares of it
  size_t copy_root_size_ = 0;                  // WalkRoots::copy_size of the visit in hand
};

// Runs the visit `root` and everything below it on `options.jobs` worker
// threads, emitting lines and records exactly as the sequential walk would.
// Returns false when options.stop ended it early.
bool RunParallel(FileSystem& fs, const WalkOptions& options, FolderVisit root,
                 const Delivery& deliver);

// Appends the platform separator unless `folder` already ends with it.
std::string WithSeparator(const std::string& folder);

}  // namespace vendrel
