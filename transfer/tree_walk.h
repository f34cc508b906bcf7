// The tree walk: depth first, pre-order, over the original tree, setting the
// times of every counterpart that exists under the same relative path in the
// new tree and reporting each step as a line (and each missing or unchanged
// counterpart also as a run-log record).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "transfer/file_system.h"
#include "transfer/line_sink.h"
#include "transfer/run_log.h"
#include "transfer/time_mode.h"

namespace vendrel {

// What the walk does with each counterpart.
enum class WalkAction : uint8_t {
  kSet,     // set its times ("Modified: ")
  kDryRun,  // report what would be set ("Modified: "), change nothing
  kCheck,   // compare its times with what would be set ("Same: " / "Differs: ")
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
};

class TreeWalk {
 public:
  TreeWalk(FileSystem& fs, RunLog& log, LineSink& sink, WalkOptions options)
      : fs_(fs), log_(log), sink_(sink), options_(options) {}

  // Walks `original_folder` and repairs `new_folder` (new folder first). The
  // two roots themselves keep their times. Throws RunLogError when the run
  // log cannot be written; every folder open at that moment is closed.
  void DirProcess(const std::string& new_folder, const std::string& original_folder);

 private:
  // The new tree's side of a folder visit: the open counterpart folder, or
  // why there is none (missing: its entries are not copied; failed: they
  // cannot be reached, for `reason`).
  struct NewSide {
    std::unique_ptr<Folder> folder;
    FsResult::Code state = FsResult::kOk;
    std::string reason;
  };

  void ListFolder(Folder& original, NewSide& new_side, const std::string& original_folder,
                  const std::string& new_folder);
  FsResult::Code TransferEntry(const DirEntry& entry, NewSide& new_side,
                               const std::string& original_path, const std::string& new_path);
  FsResult::Code CompareOrSet(Folder& new_folder, std::string_view name, const DirEntry& entry,
                              const FileTimes& times, const std::string& original_path,
                              const std::string& new_path);
  FsResult::Code Report(const FsResult& result, const std::string& original_path,
                        const std::string& new_path);
  void TransferRoot(Folder& original, NewSide& new_side, const std::string& original_root,
                    const std::string& new_root);
  void VisitSubfolder(Folder& original_parent, NewSide& new_parent, const DirEntry& entry,
                      FsResult::Code counterpart, const std::string& original_path,
                      const std::string& new_path);
  void Pause();
  void AddLine(LineKind kind, std::string_view prefix, std::string_view path);
  void NotCopied(const std::string& original_path);
  void NotModified(const std::string& new_path, const std::string& reason);

  FileSystem& fs_;
  RunLog& log_;
  LineSink& sink_;
  WalkOptions options_;
  std::vector<FolderId> branch_;  // the original folders being visited, root first
  std::string line_;              // reused for every line
};

// Appends the platform separator unless `folder` already ends with it.
std::string WithSeparator(const std::string& folder);

}  // namespace vendrel
