#include "transfer/tree_walk.h"

#include <algorithm>

#include "transfer/escape.h"
#include "transfer/time_compare.h"

namespace vendrel {

namespace {
constexpr std::string_view kUnknownCreation = "the original's creation time is unknown";

bool IsDotEntry(const DirEntry& entry) {
  return entry.is_directory && (entry.name == "." || entry.name == "..");
}
}  // namespace

std::string WithSeparator(const std::string& folder) {
  if (!folder.empty() && folder.back() == kSeparator) return folder;
  return folder + kSeparator;
}

void TreeWalk::DirProcess(const std::string& new_folder, const std::string& original_folder) {
  Pause();
  if (new_folder.empty() || original_folder.empty()) return;
  const std::string original_root = WithSeparator(original_folder);
  const std::string new_root = WithSeparator(new_folder);

  FsResult result;
  const std::unique_ptr<Folder> original = fs_.OpenRoot(original_root, Tree::kOriginal, result);
  NewSide new_side;
  if (original) {
    new_side.folder = fs_.OpenRoot(new_root, Tree::kNew, result);
    if (!new_side.folder) {
      new_side.state = result.code;
      new_side.reason = result.reason;
    }
    // The root's own line comes first, as a subfolder's line precedes its visit.
    if (options_.include_root) TransferRoot(*original, new_side, original_folder, new_folder);
  }
  AddLine(LineKind::kOriginalDirectory, "*** Original directory: ", original_root);
  if (!original) return;
  branch_.assign(1, original->id());
  ListFolder(*original, new_side, original_root, new_root);
  branch_.clear();
}

void TreeWalk::ListFolder(Folder& original, NewSide& new_side, const std::string& original_folder,
                          const std::string& new_folder) {
  DirEntry entry;
  std::string original_path = original_folder;
  std::string new_path = new_folder;
  while (fs_.ReadEntry(original, entry)) {
    if (IsDotEntry(entry)) continue;
    original_path.resize(original_folder.size());
    original_path += entry.name;
    new_path.resize(new_folder.size());
    new_path += entry.name;
    const FsResult::Code counterpart = TransferEntry(entry, new_side, original_path, new_path);
    if (entry.is_directory) {
      VisitSubfolder(original, new_side, entry, counterpart, original_path, new_path);
    }
  }
}

// Handles one entry: sets (or checks) its counterpart's times and reports the
// outcome. Returns whether the counterpart was there (kOk or kFailed) or not.
FsResult::Code TreeWalk::TransferEntry(const DirEntry& entry, NewSide& new_side,
                                       const std::string& original_path,
                                       const std::string& new_path) {
  if (new_side.state == FsResult::kMissing) {
    NotCopied(original_path);
    return FsResult::kMissing;
  }
  if (new_side.state == FsResult::kFailed) {
    NotModified(new_path, new_side.reason);
    return FsResult::kFailed;
  }
  if (!entry.error.empty()) {
    NotModified(new_path, entry.error);
    return FsResult::kFailed;
  }
  const std::optional<FileTimes> times = TimesForMode(options_.mode, entry.times);
  if (times && options_.action == WalkAction::kSet && !options_.same_size) {
    // The common case costs one call: setting tells a missing counterpart too.
    return Report(fs_.SetTimes(*new_side.folder, entry.name, *times), original_path, new_path);
  }
  if (!times) {
    // Nothing to set; the counterpart is still told apart from a missing one.
    EntryInfo info;
    FsResult result = fs_.StatEntry(*new_side.folder, entry.name, info);
    if (result.code == FsResult::kOk) result = FsResult::Failed(std::string(kUnknownCreation));
    return Report(result, original_path, new_path);
  }
  return CompareOrSet(*new_side.folder, entry.name, entry, *times, original_path, new_path);
}

// The slower path of the options that need the counterpart's status first.
FsResult::Code TreeWalk::CompareOrSet(Folder& new_folder, std::string_view name,
                                      const DirEntry& entry, const FileTimes& times,
                                      const std::string& original_path,
                                      const std::string& new_path) {
  EntryInfo info;
  const FsResult found = fs_.StatEntry(new_folder, name, info);
  if (found.code != FsResult::kOk) return Report(found, original_path, new_path);
  if (options_.same_size) {
    const std::string mismatch = SizeOrKindMismatch(entry, info);
    if (!mismatch.empty()) return Report(FsResult::Failed(mismatch), original_path, new_path);
  }
  switch (options_.action) {
    case WalkAction::kCheck: {
      const std::string differences =
          DescribeDifferences(info.times, times, fs_.CanSetCreationTime(), options_.modify_window);
      if (differences.empty()) {
        AddLine(LineKind::kSame, "Same: ", new_path);
      } else {
        line_.assign("Differs: ");
        AppendEscaped(line_, new_path);
        line_ += " (";
        line_ += differences;
        line_ += ')';
        sink_.AddLine(LineKind::kDiffers, line_);
      }
      return FsResult::kOk;
    }
    case WalkAction::kDryRun:
      AddLine(LineKind::kModified, "Modified: ", new_path);
      return FsResult::kOk;
    case WalkAction::kSet:
      break;
  }
  return Report(fs_.SetTimes(new_folder, name, times), original_path, new_path);
}

FsResult::Code TreeWalk::Report(const FsResult& result, const std::string& original_path,
                                const std::string& new_path) {
  switch (result.code) {
    case FsResult::kOk:
      AddLine(LineKind::kModified, "Modified: ", new_path);
      break;
    case FsResult::kMissing:
      NotCopied(original_path);
      break;
    case FsResult::kFailed:
      NotModified(new_path, result.reason);
      break;
  }
  return result.code;
}

// The new root as the counterpart of the original root (--include-root).
void TreeWalk::TransferRoot(Folder& original, NewSide& new_side, const std::string& original_root,
                            const std::string& new_root) {
  if (new_side.state == FsResult::kMissing) {
    NotCopied(original_root);
    return;
  }
  if (new_side.state == FsResult::kFailed) {
    NotModified(new_root, new_side.reason);
    return;
  }
  // The roots are entries of no listing: each is addressed as its folder itself.
  EntryInfo root;
  const FsResult read = fs_.StatEntry(original, "", root);
  if (read.code != FsResult::kOk) {
    NotModified(new_root, read.reason);
    return;
  }
  DirEntry entry;
  entry.is_directory = true;
  entry.times = root.times;
  const std::optional<FileTimes> times = TimesForMode(options_.mode, entry.times);
  if (!times) {
    NotModified(new_root, std::string(kUnknownCreation));
    return;
  }
  CompareOrSet(*new_side.folder, "", entry, *times, original_root, new_root);
}

void TreeWalk::VisitSubfolder(Folder& original_parent, NewSide& new_parent, const DirEntry& entry,
                              FsResult::Code counterpart, const std::string& original_path,
                              const std::string& new_path) {
  FsResult result;
  const std::unique_ptr<Folder> original =
      fs_.OpenSubfolder(original_parent, entry.name, Tree::kOriginal, result);
  // A folder already being visited higher up this branch (a link loop) is
  // not visited again: the walk would never end.
  if (original && std::find(branch_.begin(), branch_.end(), original->id()) != branch_.end()) {
    return;
  }
  Pause();
  const std::string original_folder = original_path + kSeparator;
  AddLine(LineKind::kOriginalDirectory, "*** Original directory: ", original_folder);
  if (!original) return;

  NewSide new_side;
  if (new_parent.state != FsResult::kOk) {
    new_side.state = new_parent.state;
    new_side.reason = new_parent.reason;
  } else if (counterpart == FsResult::kMissing) {
    new_side.state = FsResult::kMissing;
  } else {
    new_side.folder = fs_.OpenSubfolder(*new_parent.folder, entry.name, Tree::kNew, result);
    if (!new_side.folder) {
      new_side.state = result.code;
      new_side.reason = result.reason;
    }
  }
  branch_.push_back(original->id());
  ListFolder(*original, new_side, original_folder, new_path + kSeparator);
  branch_.pop_back();
}

void TreeWalk::Pause() {
  if (options_.pause.count() > 0) fs_.Pause(options_.pause);
}

void TreeWalk::AddLine(LineKind kind, std::string_view prefix, std::string_view path) {
  line_.assign(prefix);
  AppendEscaped(line_, path);
  sink_.AddLine(kind, line_);
}

void TreeWalk::NotCopied(const std::string& original_path) {
  AddLine(LineKind::kNotCopied, "Not copied: ", original_path);
  log_.AppendNotCopied(Escaped(original_path));
}

void TreeWalk::NotModified(const std::string& new_path, const std::string& reason) {
  line_.assign("Not modified: ");
  AppendEscaped(line_, new_path);
  line_ += " (";
  AppendEscaped(line_, reason);
  line_ += ')';
  sink_.AddLine(LineKind::kNotModified, line_);
  log_.AppendNotModified(Escaped(new_path), Escaped(reason));
}

}  // namespace vendrel
