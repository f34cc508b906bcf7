#include "transfer/walk/walk_step.h"

#include <algorithm>

#include "transfer/core/escape.h"
#include "transfer/walk/time_compare.h"

namespace vendrel {

namespace {

constexpr std::string_view kUnknownCreation = "the original's creation time is unknown";

// Whether a layer gave an identity (some do not for every entry).
bool Known(const FileId& id) { return id != FileId{}; }

}  // namespace

std::string WithSeparator(const std::string& folder) {
  if (!folder.empty() && folder.back() == kSeparator) return folder;
  return folder + kSeparator;
}

void Delivery::operator()(LineKind kind, std::string_view line, std::string_view record_path,
                          std::string_view reason, const PlannedChange* change) const {
  if (planner != nullptr) {
    planner->Take(kind, line, record_path, reason, change);
    return;
  }
  sink.AddLine(kind, line);
  if (kind == LineKind::kNotCopied) {
    log.AppendNotCopied(record_path);
  } else if (kind == LineKind::kNotModified ||
             (kind == LineKind::kUnlistedFolder && !record_path.empty())) {
    log.AppendNotModified(record_path, reason);
  }
}

void Delivery::LineOnly(LineKind kind, std::string_view line, const PlannedChange* change) const {
  // With a planner the lines are its to pass on, in their order.
  if (planner == nullptr && change == nullptr) sink.AddLine(kind, line);
}

BranchFolders::Shard& BranchFolders::ShardOf(const FileId& folder) const {
  return shards_[std::hash<FileId>()(folder) % std::size(shards_)];
}

void BranchFolders::Add(const FileId& folder) {
  Shard& shard = ShardOf(folder);
  std::lock_guard lock(shard.mu);
  ++shard.counts[folder];
}

void BranchFolders::Remove(const FileId& folder) {
  Shard& shard = ShardOf(folder);
  std::lock_guard lock(shard.mu);
  const auto it = shard.counts.find(folder);
  if (it != shard.counts.end() && --it->second == 0) shard.counts.erase(it);
}

bool BranchFolders::Holds(const FileId& folder) const {
  Shard& shard = ShardOf(folder);
  std::lock_guard lock(shard.mu);
  return shard.counts.contains(folder);
}

Branch::Branch(const FileId& folder, std::shared_ptr<const Branch> above, std::string folder_name,
               BranchFolders* all)
    : id(folder), up(std::move(above)), name(std::move(folder_name)), folders(all) {
  if (up) {
    depth = up->depth + 1;
    path_size = up->path_size + name.size() + 1;
  }
  if (folders != nullptr) folders->Add(id);
}

Branch::~Branch() {
  if (folders != nullptr) folders->Remove(id);
}

std::shared_ptr<const Branch> Branch::Root(const FileId& folder, BranchFolders* all) {
  return std::shared_ptr<const Branch>(new Branch(folder, nullptr, {}, all), &Branch::Free);
}

std::shared_ptr<const Branch> Branch::Below(std::shared_ptr<const Branch> above,
                                            const FileId& folder, std::string folder_name,
                                            BranchFolders* all) {
  return std::shared_ptr<const Branch>(
      new Branch(folder, std::move(above), std::move(folder_name), all), &Branch::Free);
}

void Branch::Free(const Branch* branch) {
  // Plain values: a thread-local with a destructor of its own hangs thread
  // exit under Wine.
  thread_local const Branch* waiting = nullptr;
  thread_local bool freeing = false;
  branch->next_to_free = waiting;
  waiting = branch;
  if (freeing) return;
  freeing = true;
  while (waiting != nullptr) {
    const Branch* next = waiting;
    waiting = next->next_to_free;
    delete next;  // lets its link above go: freed here, in a later turn
  }
  freeing = false;
}

bool Branch::Contains(const FileId& folder) const {
  if (folders != nullptr && !folders->Holds(folder)) return false;
  for (const Branch* link = this; link != nullptr; link = link->up.get()) {
    if (link->id == folder) return true;
  }
  return false;
}

struct WalkStep::Outcome {
  Result::Code counterpart = Result::kOk;  // there (kOk or kFailed) or missing
  bool walk_below = true;                  // false for a copied link and where the trees meet
};

bool WalkMemory::FirstWalkWithoutCounterpart(const FileId& folder) {
  return walked_.insert(folder).second;
}

namespace {

// Walks from the root visit, when there is one, on this thread or on workers.
bool WalkFrom(WalkStep& step, std::optional<FolderVisit> root, WalkOutput& out, FileSystem& fs,
              const WalkOptions& options, const Delivery& deliver) {
  if (!root) return !step.StopRequested();
  if (options.jobs > 1) return RunParallel(fs, options, std::move(*root), deliver);
  return WalkSubtree(step, *root, out);
}

}  // namespace

bool TreeWalk::DirProcess(const Roots& roots) {
  WalkMemory memory;
  WalkStep step(fs_, options_, &memory);
  step.Pause();
  if (roots.copy.empty() || roots.original.empty()) return true;
  const Delivery deliver{sink_, log_, options_.planner};
  DirectOutput out(deliver);
  const bool finished = WalkFrom(step, step.BeginRoot(roots, out), out, fs_, options_, deliver);
  if (options_.planner != nullptr) options_.planner->Finish();
  return finished;
}

bool TreeWalk::DirProcess(const Roots& roots, OpenedRoots opened) {
  WalkMemory memory;
  WalkStep step(fs_, options_, &memory);
  step.Pause();
  const Delivery deliver{sink_, log_, options_.planner};
  DirectOutput out(deliver);
  CopySide copy_side;
  copy_side.folder = std::move(opened.copy);
  const bool finished =
      WalkFrom(step, step.BeginRoot(roots, std::move(opened.original), std::move(copy_side), out),
               out, fs_, options_, deliver);
  if (options_.planner != nullptr) options_.planner->Finish();
  return finished;
}

bool WalkSubtree(WalkStep& step, FolderVisit& visit, WalkOutput& out) {
  // The visits entered below `visit`, the deepest last: a stack of its own,
  // not the thread's, however deep the tree.
  std::vector<FolderVisit> below;
  std::optional<PendingVisit> pending;
  for (;;) {
    if (step.StopRequested()) return false;
    FolderVisit& current = below.empty() ? visit : below.back();
    if (!step.Next(current, out, pending)) {
      if (below.empty()) return true;
      below.pop_back();
      continue;
    }
    if (!pending) continue;
    std::optional<FolderVisit> child = step.Begin(*pending, out);
    pending.reset();
    if (!child) continue;
    if (current.next == current.end) {
      // Nothing of `current` is left: the child takes its place, and its
      // folders close. So a chain holds two folders open, not two a level.
      current = std::move(*child);
    } else {
      below.push_back(std::move(*child));
    }
  }
}

std::optional<FolderVisit> WalkStep::BeginRoot(const Roots& roots, WalkOutput& out) {
  std::unique_ptr<Folder> original;
  CopySide copy_side;
  if (fs_.OpenRoot(WithSeparator(roots.original), Tree::kOriginal, original).ok()) {
    Result opened = fs_.OpenRoot(WithSeparator(roots.copy), Tree::kCopy, copy_side.folder);
    copy_side.state = opened.code;
    copy_side.reason = std::move(opened.reason);
  }
  return BeginRoot(roots, std::move(original), std::move(copy_side), out);
}

std::optional<FolderVisit> WalkStep::BeginRoot(const Roots& roots, std::unique_ptr<Folder> original,
                                               CopySide copy_side, WalkOutput& out) {
  const std::string& copy_folder = roots.copy;
  const std::string& original_folder = roots.original;
  FolderVisit visit;
  visit.roots.original_text = std::make_shared<const std::string>(WithSeparator(original_folder));
  visit.roots.copy_text = std::make_shared<const std::string>(WithSeparator(copy_folder));
  visit.roots.original_size = visit.roots.original_text->size();
  visit.roots.copy_size = copy_root_size_ = visit.roots.copy_text->size();
  if (memory_ != nullptr) visit.roots.branch_folders = &memory_->branch_folders;
  if (original && copy_side.folder) {
    visit.roots.copy_root = copy_side.folder->id();
    if (Known(visit.roots.copy_root) && visit.roots.copy_root == original->id()) {
      // One folder under two names: every entry would be set from itself.
      NotModified(out, copy_folder, std::string(kOriginalTreeReason));
      return std::nullopt;
    }
  }
  visit.original = std::move(original);
  visit.copy_side = std::make_shared<CopySide>(std::move(copy_side));
  // The root's own line comes first, as a subfolder's line precedes its visit.
  if (visit.original && options_.include_root) {
    TransferRoot(*visit.original, *visit.copy_side, original_folder, copy_folder, out);
  }
  AddLine(out, visit.original ? LineKind::kOriginalFolder : LineKind::kUnlistedFolder,
          "*** Original directory: ", *visit.roots.original_text);
  if (!visit.original) return std::nullopt;
  visit.branch = Branch::Root(visit.original->id(), visit.roots.branch_folders);
  ListOriginal(visit);
  return visit;
}

void WalkStep::ShowFolder(const std::shared_ptr<const Branch>& branch, const WalkRoots& roots) {
  if (branch == shown_ && roots.original_text == shown_root_) return;
  // The folders from the one in common to `branch`, deepest first.
  steps_.clear();
  const Branch* to = branch.get();
  const Branch* from = roots.original_text == shown_root_ ? shown_.get() : nullptr;
  while (from != nullptr && from->depth > to->depth) from = from->up.get();
  while (to != nullptr && (from == nullptr || to->depth > from->depth)) {
    steps_.push_back(to);
    to = to->up.get();
  }
  while (from != to) {
    from = from->up.get();
    steps_.push_back(to);
    to = to->up.get();
  }
  const size_t kept = to == nullptr ? 0 : to->path_size;
  if (roots.original_text != shown_root_) {
    original_folder_.assign(*roots.original_text);
    copy_folder_.assign(*roots.copy_text);
  } else {
    original_folder_.resize(roots.original_size + kept);
    copy_folder_.resize(roots.copy_size + kept);
  }
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    const Branch& step = **it;
    if (step.up == nullptr) continue;  // the root: its text is the roots'
    for (std::string* text : {&original_folder_, &copy_folder_}) {
      *text += step.name;
      *text += kSeparator;
    }
  }
  shown_ = branch;
  shown_root_ = roots.original_text;
}

void WalkStep::ShowPending(const PendingVisit& pending) {
  ShowFolder(pending.branch, pending.roots);
  original_path_.assign(original_folder_).append(pending.name);
  copy_path_.assign(copy_folder_).append(pending.name);
}

void WalkStep::ListOriginal(FolderVisit& visit) {
  auto listing = std::make_shared<Listing>();
  fs_.List(*visit.original, *listing);
  listing->Sort();
  visit.next = 0;
  visit.end = listing->size();
  visit.listing = std::move(listing);
}

bool WalkStep::Next(FolderVisit& visit, WalkOutput& out, std::optional<PendingVisit>& pending) {
  for (;;) {
    if (visit.next == visit.end) return false;
    const size_t i = visit.next++;
    if (const FolderEntry* listed = visit.listing->status(i)) {
      entry_ = *listed;
      break;
    }
    entry_.is_folder = visit.listing->is_folder(i);
    if (fs_.ReadStatus(*visit.original, visit.listing->name(i), entry_)) break;
  }
  link_asked_ = false;
  ShowFolder(visit.branch, visit.roots);
  AccessBeforeListing(entry_);
  original_path_.assign(original_folder_);
  original_path_ += entry_.name;
  if (Excluded(visit, entry_)) return true;
  copy_path_.assign(copy_folder_);
  copy_path_ += entry_.name;
  copy_root_size_ = visit.roots.copy_size;
  const Outcome outcome = TransferEntry(*visit.original, entry_, *visit.copy_side,
                                        visit.branch.get(), original_path_, copy_path_, out);
  if (entry_.is_folder && outcome.walk_below) {
    pending.emplace(PendingVisit{visit.original, visit.copy_side, entry_.name, outcome.counterpart,
                                 visit.branch, visit.roots});
  }
  return true;
}

bool WalkStep::Excluded(const FolderVisit& visit, FolderEntry& entry) {
  if (options_.exclude.empty()) return false;
  const std::string_view relative =
      std::string_view(original_path_).substr(visit.roots.original_size);
  bool excluded = options_.exclude.Excludes(entry.name, relative, entry.is_folder);
  // A pattern for folders only that names a link: where it leads decides.
  if (!excluded && entry.is_link && options_.exclude.Excludes(entry.name, relative, true)) {
    AskWhereLinkLeads(*visit.original, entry);
    excluded = entry.is_folder;
  }
  if (!excluded) return false;
  if (options_.excluded != nullptr) options_.excluded->fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WalkStep::AccessBeforeListing(FolderEntry& entry) const {
  if (!entry.is_folder || entry.is_link || !entry.error.empty() || !Known(entry.identity)) return;
  for (const ListedFolder& listed : options_.listed_before) {
    if (listed.folder == entry.identity) entry.times.access = listed.access;
  }
}

void WalkStep::AskWhereLinkLeads(Folder& original_folder, FolderEntry& entry) {
  if (!entry.is_link || link_asked_) return;
  entry.is_folder = fs_.LeadsToFolder(original_folder, entry);
  link_asked_ = true;
}

std::optional<FolderVisit> WalkStep::Begin(PendingVisit& pending, WalkOutput& out) {
  const CopySide& parent = *pending.copy_parent;
  const bool below_missing = parent.state != Result::kOk || pending.counterpart == Result::kMissing;
  if (below_missing && memory_ == nullptr) {
    pending.deferred = true;
    return std::nullopt;
  }
  std::unique_ptr<Folder> original;
  Result result =
      fs_.OpenSubfolder(*pending.original_parent, pending.name, Tree::kOriginal, original);
  if (!result.ok()) {
    Pause();
    ShowPending(pending);
    original_path_ += kSeparator;
    if (result.code == Result::kFailed && fs_.OpenFoldersLeft() == 0) {
      // Out of descriptors: the cause lies with the run, not the folder, so
      // the line names it and the run log keeps a record for the counterpart.
      copy_path_ += kSeparator;
      NotListed(out, original_path_, copy_path_, result.reason);
    } else {
      AddLine(out, LineKind::kUnlistedFolder, "*** Original directory: ", original_path_);
    }
    return std::nullopt;
  }
  const FileId id = original->id();
  // A folder already being visited higher up this branch (a link loop) is
  // not visited again: the walk would never end.
  if (pending.branch->Contains(id)) return std::nullopt;
  if (Known(id) && id == pending.roots.copy_root) {
    // The original leads into the new tree (a link, a mount): walking it
    // would set the new tree from itself.
    ShowPending(pending);
    NotModified(out, copy_path_, std::string(kCopyTreeReason));
    return std::nullopt;
  }

  auto copy_side = std::make_shared<CopySide>();
  if (parent.state != Result::kOk) {
    copy_side->state = parent.state;
    copy_side->reason = parent.reason;
  } else if (pending.counterpart == Result::kMissing) {
    copy_side->state = Result::kMissing;
  } else {
    result = fs_.OpenSubfolder(*parent.folder, pending.name, Tree::kCopy, copy_side->folder);
    if (!result.ok()) {
      copy_side->state = result.code;
      copy_side->reason = std::move(result.reason);
    } else if (const FileId counterpart = copy_side->folder->id();
               Known(counterpart) && (counterpart == id || pending.branch->Contains(counterpart))) {
      // Checked again on the folder as opened, in case it was swapped since
      // its entry was read: the original tree is never entered as the new.
      ShowPending(pending);
      NotModified(out, copy_path_, std::string(kOriginalTreeReason));
      return std::nullopt;
    }
  }
  if (copy_side->state != Result::kOk) {
    if (memory_ == nullptr) {
      pending.deferred = true;
      return std::nullopt;
    }
    if (Known(id) && !memory_->FirstWalkWithoutCounterpart(id)) return std::nullopt;
  }
  Pause();
  FolderVisit visit;
  visit.copy_side = std::move(copy_side);
  visit.branch = Branch::Below(pending.branch, id, pending.name, pending.roots.branch_folders);
  visit.roots = pending.roots;
  ShowFolder(visit.branch, visit.roots);
  AddLine(out, LineKind::kOriginalFolder, "*** Original directory: ", original_folder_);
  visit.original = std::move(original);
  ListOriginal(visit);
  return visit;
}

// Handles one entry: sets (or checks) its counterpart's times and reports the
// outcome.
WalkStep::Outcome WalkStep::TransferEntry(Folder& original_folder, FolderEntry& entry,
                                          CopySide& copy_side, const Branch* branch,
                                          const std::string& original_path,
                                          const std::string& copy_path, WalkOutput& out) {
  // Where a link leads is asked only where the walk may go below it: with
  // no counterpart, or one that is no link (a link copied as a link is not
  // walked below).
  if (copy_side.state == Result::kMissing) {
    NotCopied(out, original_path);
    AskWhereLinkLeads(original_folder, entry);
    return {Result::kMissing};
  }
  if (copy_side.state == Result::kFailed) {
    NotModified(out, copy_path, copy_side.reason);
    AskWhereLinkLeads(original_folder, entry);
    return {Result::kFailed};
  }
  if (!entry.error.empty()) {
    NotModified(out, copy_path, entry.error);
    return {Result::kFailed};
  }
  const std::optional<FileTimes> times = TimesForMode(options_.mode, entry.times);
  const OriginalEntry original{original_folder, entry};
  if (times && options_.action == WalkAction::kSet && !options_.same_size && !entry.is_folder &&
      !entry.is_link) {
    // The common case costs one call: setting tells a missing counterpart
    // too, and the layer itself refuses a counterpart that is the original.
    return {Report(fs_.SetTimes(*copy_side.folder, entry.name, *times, &original), original_path,
                   copy_path, out)};
  }
  // Folders, links, and the options that need it, read the counterpart's
  // status first; so is a missing counterpart told apart where nothing is
  // to be set.
  EntryInfo info;
  const Result found = fs_.StatEntry(*copy_side.folder, entry.name, info);
  if (!found.ok() || !info.is_link) AskWhereLinkLeads(original_folder, entry);
  if (!found.ok()) return {Report(found, original_path, copy_path, out)};
  Outcome outcome;
  if (entry.is_folder) {
    if (info.is_folder && Known(info.identity) &&
        (info.identity == entry.identity ||
         (branch != nullptr && branch->Contains(info.identity)))) {
      // The counterpart is this original folder or one above it (a bind
      // mount): setting it or walking into it would change the original.
      NotModified(out, copy_path, std::string(kOriginalTreeReason));
      return {Result::kFailed, false};
    }
    // A link copied as a link gets its own times; what lies below it is
    // walked where the link leads, if that is inside the tree.
    outcome.walk_below = !(entry.is_link && info.is_link);
  }
  if (!times) {
    // Nothing to set; the counterpart is still told apart from a missing one.
    outcome.counterpart =
        Report(Result::Failed(std::string(kUnknownCreation)), original_path, copy_path, out);
  } else {
    outcome.counterpart =
        CompareOrSet(*copy_side.folder, original, info, *times, original_path, copy_path, out);
  }
  return outcome;
}

// The slower path, for entries whose counterpart's status `info` is read.
Result::Code WalkStep::CompareOrSet(Folder& copy_folder, const OriginalEntry& original,
                                    const EntryInfo& info, const FileTimes& times,
                                    const std::string& original_path, const std::string& copy_path,
                                    WalkOutput& out) {
  const FolderEntry& entry = original.entry;
  const std::string& name = entry.name;
  // A link count of 0 is one the layer does not know (a Windows listing):
  // the identities are compared whenever both are known.
  if (entry.links != 1 && entry.identity != FileId{} && info.identity == entry.identity) {
    // Setting it would change the original tree.
    return Report(Result::Failed(std::string(kSameFileReason)), original_path, copy_path, out);
  }
  if (options_.same_size) {
    const Result matched = CheckSizeAndKind(entry, info);
    if (!matched.ok()) return Report(matched, original_path, copy_path, out);
  }
  if (options_.action != WalkAction::kCheck) {
    // Refused before it is planned or set: a time the counterpart's file
    // system cannot hold would be stored clamped or wrapped.
    const Result fits = TimesFit(times, info.held);
    if (!fits.ok()) return Report(fits, original_path, copy_path, out);
  }
  switch (options_.action) {
    case WalkAction::kCheck: {
      const std::string differences =
          DescribeDifferences(info.times, times, info.held, options_.modify_window);
      if (differences.empty()) {
        AddLine(out, LineKind::kSame, "Same: ", copy_path);
      } else {
        line_.assign("Differs: ");
        AppendEscaped(line_, copy_path);
        line_ += " (";
        line_ += differences;
        line_ += ')';
        out.Emit(LineKind::kDiffers, line_, {}, {});
      }
      return Result::kOk;
    }
    case WalkAction::kDryRun:
      AddLine(out, LineKind::kModified, "Would modify: ", copy_path);
      return Result::kOk;
    case WalkAction::kPlan:
      Plan(out, copy_path, info, times);
      return Result::kOk;
    case WalkAction::kSet:
      break;
  }
  return Report(fs_.SetTimes(copy_folder, name, times, &original), original_path, copy_path, out);
}

Result::Code WalkStep::Report(const Result& result, const std::string& original_path,
                              const std::string& copy_path, WalkOutput& out) {
  switch (result.code) {
    case Result::kOk:
      AddLine(out, LineKind::kModified, "Modified: ", copy_path);
      break;
    case Result::kMissing:
      NotCopied(out, original_path);
      break;
    case Result::kFailed:
    case Result::kExists:
    case Result::kRefused:
      NotModified(out, copy_path, result.reason);
      break;
  }
  return result.code;
}

// The new root as the counterpart of the original root (include_root). The
// roots are entries of no listing: each is addressed as its folder itself.
void WalkStep::TransferRoot(Folder& original, CopySide& copy_side, const std::string& original_root,
                            const std::string& copy_root, WalkOutput& out) {
  FolderEntry root;
  root.is_folder = true;
  EntryInfo info;
  const Result read = fs_.StatEntry(original, "", info);
  if (read.ok()) {
    root.times = info.times;
    root.identity = info.identity;
    AccessBeforeListing(root);
  } else {
    root.error = read.reason;
  }
  TransferEntry(original, root, copy_side, nullptr, original_root, copy_root, out);
}

void WalkStep::Pause() {
  if (options_.pause.count() > 0) fs_.Pause(options_.pause);
}

void WalkStep::AddLine(WalkOutput& out, LineKind kind, std::string_view prefix,
                       std::string_view path, const PlannedChange* change) {
  line_.assign(prefix);
  AppendEscaped(line_, path);
  out.Emit(kind, line_, {}, {}, change);
}

void WalkStep::Plan(WalkOutput& out, const std::string& copy_path, const EntryInfo& info,
                    const FileTimes& times) {
  relative_.assign(".");
  if (copy_path.size() > copy_root_size_) {
    relative_.assign(copy_path.data() + copy_root_size_, copy_path.size() - copy_root_size_);
    if (kSeparator != '/') std::replace(relative_.begin(), relative_.end(), kSeparator, '/');
  }
  PlannedChange change{
      .path = relative_,
      .identity = info.identity,
      .links = (info.is_folder && !info.is_link) || info.links == 0 ? 1 : info.links,
      .before = info.times,
      .after = times,
      .prepared = {}};
  prepared_.clear();
  options_.planner->Prepare(change, prepared_);
  change.prepared = prepared_;
  AddLine(out, LineKind::kModified, "Modified: ", copy_path, &change);
}

void WalkStep::NotCopied(WalkOutput& out, const std::string& original_path) {
  line_.assign("Not copied: ");
  const size_t start = line_.size();
  AppendEscaped(line_, original_path);
  out.Emit(LineKind::kNotCopied, line_, std::string_view(line_).substr(start), {});
}

void WalkStep::NotListed(WalkOutput& out, const std::string& original_folder,
                         const std::string& copy_folder, const std::string& reason) {
  line_.assign("*** Original directory: ");
  AppendEscaped(line_, original_folder);
  line_ += " (";
  const size_t reason_start = line_.size();
  AppendEscaped(line_, reason);
  const size_t reason_end = line_.size();
  line_ += ')';
  std::string record;
  AppendEscaped(record, copy_folder);
  out.Emit(LineKind::kUnlistedFolder, line_, record,
           std::string_view(line_).substr(reason_start, reason_end - reason_start));
}

void WalkStep::NotModified(WalkOutput& out, const std::string& copy_path,
                           const std::string& reason) {
  line_.assign("Not modified: ");
  const size_t path_start = line_.size();
  AppendEscaped(line_, copy_path);
  const size_t path_end = line_.size();
  line_ += " (";
  AppendEscaped(line_, reason);
  line_ += ')';
  const std::string_view text(line_);
  out.Emit(LineKind::kNotModified, line_, text.substr(path_start, path_end - path_start),
           text.substr(path_end + 2, line_.size() - path_end - 3));
}

}  // namespace vendrel
