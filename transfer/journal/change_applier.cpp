#include "transfer/journal/change_applier.h"

#include <algorithm>

#include "transfer/times/times_file.h"

namespace vendrel {

bool SameTimes(const FileTimes& current, const FileTimes& recorded, const TimesHeld& held) {
  if (!SameAtPrecision(current.access, recorded.access, held.access) ||
      !SameAtPrecision(current.write, recorded.write, held.write)) {
    return false;
  }
  return !current.creation || !recorded.creation ||
         SameAtPrecision(*current.creation, *recorded.creation, held.creation);
}

Folder* FolderCursor::Reach(std::string_view path, Result& why) {
  std::vector<std::string_view>& names = names_;
  names.clear();
  if (path != ".") {
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      names.push_back(path.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  size_t common = 0;
  while (common < chain_.size() && common < names.size() && chain_[common].name == names[common]) {
    ++common;
  }
  // Up to the folders in common: through the parents where that is the
  // shorter way, else down from the root again.
  if (common < chain_.size() && (chain_.size() - common >= common || !Climb(common))) {
    chain_.clear();
    held_.reset();
    common = 0;
  }
  for (size_t i = common; i < names.size(); ++i) {
    std::unique_ptr<Folder> next;
    why = fs_.OpenSubfolder(Held(), std::string(names[i]), Tree::kCopy, next);
    if (!why.ok()) {
      chain_.clear();
      held_.reset();
      return nullptr;
    }
    chain_.push_back({std::string(names[i]), next->id()});
    held_ = std::move(next);
  }
  return &Held();
}

// Up to `depth` folders below the root. The parent of the folder held is
// taken only where it is the folder come down from: one moved meanwhile
// (out of the tree, say) has another.
bool FolderCursor::Climb(size_t depth) {
  while (chain_.size() > depth) {
    chain_.pop_back();
    if (chain_.empty()) {
      held_.reset();  // the root, held already
      return true;
    }
    std::unique_ptr<Folder> parent;
    if (!fs_.OpenParent(*held_, parent).ok() || parent->id() != chain_.back().id) return false;
    held_ = std::move(parent);
  }
  return true;
}

void SliceThreads::Start(int threads) {
  const size_t more = static_cast<size_t>(std::max(threads, 1)) - 1;
  const size_t first = threads_.size() + 1;
  if (more > first - 1) {
    threads_.Start(more - (first - 1), [this, first](size_t i) { Serve(first + i); });
  }
}

SliceThreads::~SliceThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  start_.notify_all();
  threads_.Join();
}

void SliceThreads::Run(const std::function<void(size_t)>& work) {
  if (threads_.size() == 0) {
    work(0);
    return;
  }
  {
    std::lock_guard lock(mu_);
    work_ = &work;
    ++round_;
    running_ = threads_.size();
    failure_ = nullptr;
  }
  start_.notify_all();
  std::exception_ptr mine;
  try {
    work(0);
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
  work_ = nullptr;
  if (!mine) mine = failure_;
  if (mine) std::rethrow_exception(mine);
}

void SliceThreads::Serve(size_t slice) {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    const std::function<void(size_t)>* work = work_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      (*work)(slice);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failure_) failure_ = failed;
    if (--running_ == 0) done_.notify_one();
  }
}

ChangeApplier::ChangeApplier(FileSystem& fs, Folder& root, SliceThreads& threads,
                             const LinkedEntries& linked, std::mutex* linked_mu, bool dry_run,
                             TreeMatch tree)
    : fs_(fs), linked_(linked), linked_mu_(linked_mu), dry_run_(dry_run), tree_(std::move(tree)) {
  for (int i = 0; i < threads.size(); ++i) slices_.push_back(std::make_unique<Slice>(fs, root));
}

void ChangeApplier::ApplyOne(Mode mode, Slice& slice, const PlannedChange& change,
                             Applied& result) {
  if (change.path.empty()) {
    result.outcome = Outcome::kAlready;
    return;
  }
  const bool root = change.path == ".";
  Result why;
  Folder* folder = slice.cursor.Reach(root ? std::string_view(".") : ParentOf(change.path), why);
  if (folder == nullptr) {
    result = {Outcome::kFailed, why.reason};
    return;
  }
  FileTimes target = change.after;
  if (mode == Mode::kUndo) {
    target = change.before;
    if (change.links > 1) {
      // An entry with several names goes back to its times before the run.
      std::unique_lock<std::mutex> lock;
      if (linked_mu_ != nullptr) lock = std::unique_lock(*linked_mu_);
      const auto found = linked_.find(change.identity);
      if (found != linked_.end()) target = found->second.before;
    }
  }
  // What the condition needs, behind one pointer: a condition that small
  // is held without an allocation.
  struct Check {
    ChangeApplier& applier;
    Mode mode;
    const PlannedChange& change;
    const FileTimes& target;
    Outcome verdict = Outcome::kSet;
  } check{*this, mode, change, target};
  const auto condition = [c = &check](const EntryInfo& current) {
    if (!c->applier.tree_.Same(current.identity, c->change.identity)) {
      c->verdict = Outcome::kReplaced;
      return false;
    }
    if (c->mode == Mode::kUndo && SameTimes(current.times, c->target, current.held)) {
      c->verdict = Outcome::kAlready;
      return false;
    }
    if (!c->applier.Expected(c->mode, c->change, current, c->verdict)) return false;
    // A dry run stops here: the change would be set.
    return !c->applier.dry_run_;
  };
  slice.name.assign(root ? std::string_view() : NameOf(change.path));
  bool set = false;
  const Result done = fs_.SetTimesIf(*folder, slice.name, condition, target, set);
  if (!done.ok()) {
    result = {Outcome::kFailed, done.reason};
    return;
  }
  result.outcome = set ? Outcome::kSet : check.verdict;
  result.reason.clear();
}

// Whether `current` is what the journal expects before it makes (or undoes)
// `change`; otherwise `verdict` says why not.
bool ChangeApplier::Expected(Mode mode, const PlannedChange& change, const EntryInfo& current,
                             Outcome& verdict) {
  const FileTimes& own = mode == Mode::kMake ? change.before : change.after;
  if (SameTimes(current.times, own, current.held)) return true;
  if (change.links > 1) {
    std::unique_lock<std::mutex> lock;
    if (linked_mu_ != nullptr) lock = std::unique_lock(*linked_mu_);
    const auto found = linked_.find(change.identity);
    if (found != linked_.end()) {
      const LinkedEntry& entry = found->second;
      if (mode == Mode::kMake && SameTimes(current.times, entry.before, current.held)) return true;
      for (const FileTimes& set : entry.set) {
        if (SameTimes(current.times, set, current.held)) return true;
      }
    }
  }
  verdict = Outcome::kChanged;
  return false;
}

}  // namespace vendrel
