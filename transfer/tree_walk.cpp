#include "transfer/tree_walk.h"

#include <algorithm>

#include "transfer/escape.h"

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
  AddLine(LineKind::kOriginalDirectory, "*** Original directory: ", original_root);

  FsResult result;
  const std::unique_ptr<Folder> original = fs_.OpenRoot(original_root, Tree::kOriginal, result);
  if (!original) return;
  NewSide new_side;
  new_side.folder = fs_.OpenRoot(new_root, Tree::kNew, result);
  if (!new_side.folder) {
    new_side.state = result.code;
    new_side.reason = result.reason;
  }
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

// Handles one entry: sets its counterpart's times and reports the outcome.
// Returns whether the counterpart was there (kOk or kFailed) or not.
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
  FsResult result;
  if (times) {
    result = fs_.SetTimes(*new_side.folder, entry.name, *times);
  } else {
    // Nothing to set; the counterpart is still told apart from a missing one.
    EntryInfo info;
    result = fs_.StatEntry(*new_side.folder, entry.name, info);
    if (result.code == FsResult::kOk) result = FsResult::Failed(std::string(kUnknownCreation));
  }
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
