#include "transfer/journal/journal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "transfer/core/escape.h"
#include "transfer/core/forwarding_file_system.h"
#include "transfer/core/line_reader.h"
#include "transfer/core/threads.h"
#include "transfer/journal/change_applier.h"
#include "transfer/journal/journal_file.h"
#include "transfer/times/times_file.h"
#include "transfer/walk/walk_step.h"

namespace vendrel {

namespace {

// A chunk is made once it holds this many changes or bytes of text, or its
// first line is this old (so that lines keep coming while the walk is slow).
// Each chunk costs one sync.
constexpr size_t kChunkChanges = 4096;
constexpr size_t kChunkBytes = 2 << 20;
constexpr std::chrono::milliseconds kChunkAge{100};

constexpr std::string_view kModified = "Modified: ";

// Threads that make or undo changes: `jobs`, fewer where descriptors are
// short (each thread's cursor holds two folders open), so that the walk
// keeps room for its own.
int ChangeThreads(FileSystem& fs, int jobs) {
  const size_t left = fs.OpenFoldersLeft();
  const int threads = std::max(jobs, 1);
  if (left == FileSystem::kNoFolderLimit) return threads;
  return static_cast<int>(std::clamp<size_t>(left / 16, 1, static_cast<size_t>(threads)));
}

// The file layer of a journaled walk. The journal holds the new root, and
// the walk a stand-in for it: the journal still reaches the tree after the
// walk has let the root go. The descriptors the journal's cursors may hold
// are kept out of what the walk may use.
class JournalLayer final : public ForwardingFileSystem {
 public:
  JournalLayer(FileSystem& inner, Folder& root, size_t reserved)
      : ForwardingFileSystem(inner), root_(root), reserved_(reserved) {}

  std::unique_ptr<Folder> StandIn() {
    auto stand_in = std::make_unique<StandInFolder>(*this, root_.id());
    stand_in_.store(stand_in.get(), std::memory_order_relaxed);
    return stand_in;
  }

  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override {
    return inner_.OpenParent(Real(folder), parent);
  }
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    return inner_.OpenSubfolder(Real(parent), name, tree, folder);
  }
  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    return inner_.ReadEntry(Real(folder), entry);
  }
  void List(Folder& folder, Listing& listing) override { inner_.List(Real(folder), listing); }
  bool ReadStatus(Folder& folder, std::string_view name, FolderEntry& entry) override {
    return inner_.ReadStatus(Real(folder), name, entry);
  }
  bool LeadsToFolder(Folder& folder, const FolderEntry& link) override {
    return inner_.LeadsToFolder(Real(folder), link);
  }
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    return inner_.StatEntry(Real(folder), name, info);
  }
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    return inner_.SetTimes(Real(folder), name, times, original);
  }
  Result SetTimesIf(Folder& folder, const std::string& name, const TimesCondition& condition,
                    const FileTimes& times, bool& set) override {
    return inner_.SetTimesIf(Real(folder), name, condition, times, set);
  }
  VolumeId VolumeIdOf(Folder& folder) override { return inner_.VolumeIdOf(Real(folder)); }
  std::string_view ListingMovesAccess(Folder& folder) override {
    return inner_.ListingMovesAccess(Real(folder));
  }
  Result ReadContent(Folder& folder, const std::string& name, const ContentChunk& chunk) override {
    return inner_.ReadContent(Real(folder), name, chunk);
  }
  size_t OpenFoldersLeft() override {
    const size_t left = inner_.OpenFoldersLeft();
    if (left == kNoFolderLimit) return left;
    return left > reserved_ ? left - reserved_ : 0;
  }

 private:
  class StandInFolder final : public Folder {
   public:
    StandInFolder(JournalLayer& layer, FileId id) : layer_(layer), id_(id) {}
    // Gone before its memory can be another folder's.
    ~StandInFolder() override { layer_.stand_in_.store(nullptr, std::memory_order_relaxed); }
    FileId id() const override { return id_; }

   private:
    JournalLayer& layer_;
    FileId id_;
  };

  Folder& Real(Folder& folder) const {
    return &folder == stand_in_.load(std::memory_order_relaxed) ? root_ : folder;
  }

  Folder& root_;
  size_t reserved_;
  std::atomic<const Folder*> stand_in_{nullptr};
};

// Takes the walk's lines and changes, and makes the changes chunk by chunk
// (see the top of transfer/journal/journal.h). The walk's thread that delivers lines
// gathers a chunk and hands it to the stage once it is full or old. The
// stage thread goes in steps: each writes and syncs the records of one chunk
// itself while the other threads make the changes of the chunk before,
// whose records a step before put on disk; then it passes the lines of the
// chunk made on, to the sink and the run log. So the walk's thread waits for
// neither a sync nor the changes, unless kAhead chunks are in hand already.
// A chunk whose first line is kChunkAge old is handed on by the stage itself
// when the walk's thread is not in Take, so lines keep coming while the walk
// waits for something slow.
//
// Locks: gather_mu_ guards the chunk being gathered (the walk's thread holds
// it through Take), mu_ the rest; gather_mu_ is taken first, and the stage
// only tries it, never waits for it (the walk's thread may hold it while it
// waits for the stage).
class JournalingRun final : public ChangePlanner {
 public:
  JournalingRun(FileSystem& fs, Folder& root, DataFile& file, std::string name, LineSink& sink,
                RunLog& log, int threads)
      : file_(file),
        name_(std::move(name)),
        sink_(sink),
        log_(log),
        threads_("the journal"),
        gathering_(std::make_unique<Chunk>()),
        stage_("the journal") {
    // The stage first: without it the run's chunks would wait for ever, so
    // the run is refused before the walk begins. The threads that make
    // changes are then as many as can be had; the stage touches them only
    // for a chunk, which comes once this is made.
    if (stage_.Start(1, [this](size_t) { Stage(); }) == 0) {
      throw ThreadsUnavailable("the journal's thread could not be started: " + stage_.refusal());
    }
    try {
      threads_.Start(threads + 1);  // the stage thread's slice writes; the others make changes
      applier_.emplace(fs, root, threads_, linked_, &linked_mu_);
    } catch (...) {
      EndStage();
      throw;
    }
  }

  ~JournalingRun() override { EndStage(); }

  void Prepare(const PlannedChange& change, std::string& out) const override {
    AppendJournalChangeTail(out, change.identity, change.links, change.before, change.after,
                            change.path);
  }

  void Take(LineKind kind, std::string_view line, std::string_view record_path,
            std::string_view reason, const PlannedChange* change) override {
    // A change whose record undo would refuse is not made: never a record
    // that makes the journal unreadable.
    std::string refused_line, refused_path, refused_reason;
    if (change != nullptr) {
      if (const Result path = CheckRecordPath(change->path); !path.ok()) {
        refused_path.assign(line.substr(kModified.size()));
        AppendEscaped(refused_reason, path.reason);
        refused_line = "Not modified: " + refused_path + " (" + refused_reason + ")";
        kind = LineKind::kNotModified;
        line = refused_line;
        record_path = refused_path;
        reason = refused_reason;
        change = nullptr;
      }
    }
    std::lock_guard gather(gather_mu_);
    Chunk& chunk = *gathering_;
    const auto now = std::chrono::steady_clock::now();
    if (chunk.entries.empty()) {
      chunk.began = now;
      {
        std::lock_guard lock(mu_);
        gathering_since_ = now;  // for the stage, which hands on an old chunk
      }
      cv_.notify_all();
    }
    Entry& entry = chunk.entries.emplace_back();
    entry.kind = kind;
    entry.begin = chunk.text.size();
    entry.line_size = line.size();
    entry.record_size = record_path.size();
    entry.reason_size = reason.size();
    chunk.text.append(line).append(record_path).append(reason);
    if (change != nullptr) {
      // The change goes on as its record: the stage's threads read it back.
      entry.change = chunk.numbers.size();
      const uint64_t number = ++changes_;
      chunk.numbers.push_back(number);
      chunk.offsets.push_back(chunk.records.size());
      chunk.records += static_cast<char>(JournalRecord::kChange);
      chunk.records += ' ';
      char digits[24];
      chunk.records.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
      chunk.records += ' ';
      chunk.records += change->prepared;
      if (change->links > 1) {
        std::lock_guard lock(linked_mu_);
        NoteLinked(change->identity, change->links, change->before, change->after, linked_);
      }
    }
    if (chunk.numbers.size() >= kChunkChanges ||
        chunk.text.size() + chunk.records.size() >= kChunkBytes || now - chunk.began >= kChunkAge) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return Failed() || queue_.size() < kAhead; });
      ThrowIfFailed();
      HandOn();
    }
  }

  void Finish() override {
    std::unique_lock gather(gather_mu_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Failed() || queue_.size() < kAhead; });
    ThrowIfFailed();
    HandOn();
    cv_.wait(lock, [&] { return Failed() || queue_.empty(); });
    ThrowIfFailed();
    // The stage is idle: the last "x" records are this thread's to write.
    if (Result written = WriteDown(std::string(), /*sync=*/false); !written.ok()) {
      throw RunLogError(name_, written.reason);
    }
  }

  // After the run failed: lets the stage make the changes whose records are
  // on disk, syncing no more, and pass their lines on, without records.
  // What was never synced was never made.
  void Abandon() {
    std::unique_lock lock(mu_);
    abandoning_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] {
      return !in_step_ && (journal_failure_ || !Next(Chunk::kSynced)) &&
             (queue_.empty() || queue_.front()->state != Chunk::kMade);
    });
    queue_.clear();
    if (!write_failed_) WriteDown(std::string(), /*sync=*/false);  // at best: the run has failed
  }

 private:
  // Chunks handed to the stage and not yet passed on, at most: one being
  // synced, one being made, one synced or handed to go next.
  static constexpr size_t kAhead = 3;
  // Changes a thread takes at a time: a thread held up holds up no more.
  static constexpr size_t kTaken = 64;

  struct Entry {
    LineKind kind = LineKind::kModified;
    size_t begin = 0, line_size = 0, record_size = 0, reason_size = 0;
    size_t change = SIZE_MAX;  // its index in the chunk's changes
  };
  struct Chunk {
    enum State { kHanded, kSyncing, kSynced, kMade };
    std::string text;  // each entry's line, record path and reason
    std::vector<Entry> entries;
    std::vector<uint64_t> numbers;  // each change's number
    std::string records;            // the changes' journal lines
    std::vector<size_t> offsets;    // each change's line in `records`
    std::vector<ChangeApplier::Applied> results;
    std::chrono::steady_clock::time_point began;
    State state = kHanded;  // under mu_ once handed
    bool made = false;      // its changes were made (or tried) to the end
  };

  // Under mu_ and gather_mu_: hands the gathered chunk to the stage, if it
  // holds anything, and starts another.
  void HandOn() {
    gathering_since_.reset();
    if (gathering_->entries.empty()) return;
    gathering_->state = Chunk::kHanded;
    queue_.push_back(std::move(gathering_));
    if (spares_.empty()) {
      gathering_ = std::make_unique<Chunk>();
    } else {
      gathering_ = std::move(spares_.back());
      spares_.pop_back();
    }
    cv_.notify_all();
  }

  void EndStage() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    stage_.Join();
  }

  // Under mu_.
  bool Failed() const { return journal_failure_ || log_failure_; }
  void ThrowIfFailed() const {
    if (journal_failure_) throw RunLogError(name_, *journal_failure_);
    if (log_failure_) std::rethrow_exception(log_failure_);
  }

  // Appends the "x" records noted so far and `records`, syncing them with
  // `sync`: on the stage thread, or on the walk's once the stage is idle.
  // After a failed write the file may end in a torn record: nothing more is
  // written after it.
  Result WriteDown(const std::string& records, bool sync) {
    if (write_failed_) return Result::Failed("cannot write");
    Result written = Result::Ok();
    if (!not_made_.empty()) {
      written = file_.Append(not_made_);
      not_made_.clear();
    }
    if (written.ok() && !records.empty()) written = file_.Append(records);
    if (written.ok() && sync && !records.empty()) written = file_.Sync();
    if (written.ok()) return written;
    write_failed_ = true;
    if (written.reason.empty()) written.reason = "cannot write";
    return written;
  }

  // Notes an "x" record for each change of `chunk` that was not made. Not
  // synced: one lost in a crash leaves undo a change that it finds as it
  // was before, or changed since.
  void NoteNotMade(const Chunk& chunk) {
    for (size_t i = 0; i < chunk.numbers.size(); ++i) {
      if (chunk.results[i].outcome != ChangeApplier::Outcome::kSet) {
        AppendNotMade(not_made_, chunk.numbers[i]);
      }
    }
  }

  // The chunk's lines, each change's with its outcome, to the sink and the
  // run log; after the log failed, the lines alone. Throws what the run log
  // threw, once the lines are passed on.
  void Deliver(Chunk& chunk, bool with_records) {
    const Delivery deliver{sink_, log_, nullptr};
    std::exception_ptr failure;
    std::string line, record, reason;
    for (const Entry& e : chunk.entries) {
      const std::string_view text(chunk.text);
      LineKind kind = e.kind;
      std::string_view shown = text.substr(e.begin, e.line_size);
      std::string_view record_path = text.substr(e.begin + e.line_size, e.record_size);
      std::string_view why = text.substr(e.begin + e.line_size + e.record_size, e.reason_size);
      if (e.change != SIZE_MAX && chunk.results[e.change].outcome != ChangeApplier::Outcome::kSet) {
        const ChangeApplier::Applied& applied = chunk.results[e.change];
        kind = LineKind::kNotModified;
        record.assign(shown.substr(kModified.size()));  // the new path, escaped
        reason.clear();
        if (applied.outcome == ChangeApplier::Outcome::kChanged) {
          reason = kChangedSinceRead;
        } else if (applied.outcome == ChangeApplier::Outcome::kReplaced) {
          reason = kReplacedSinceRead;
        } else {
          AppendEscaped(reason, applied.reason);
        }
        line.assign("Not modified: ").append(record).append(" (").append(reason).append(")");
        shown = line;
        record_path = record;
        why = reason;
      }
      if (with_records && !failure) {
        try {
          deliver(kind, shown, record_path, why, nullptr);
          continue;
        } catch (...) {
          failure = std::current_exception();  // the rest without records
          continue;
        }
      }
      sink_.AddLine(kind, shown);
    }
    if (failure) std::rethrow_exception(failure);
  }

  // The first chunk of the queue in `state`, if any. Under mu_.
  Chunk* Next(Chunk::State state) const {
    for (const std::unique_ptr<Chunk>& chunk : queue_) {
      if (chunk->state == state) return chunk.get();
    }
    return nullptr;
  }

  // Makes the changes [begin, end) of `chunk` on the thread of `slice`,
  // each read back from its record.
  void Make(Chunk& chunk, size_t begin, size_t end, size_t slice) {
    JournalRecord record;
    for (size_t i = begin; i < end; ++i) {
      const size_t from = chunk.offsets[i];
      const size_t to = i + 1 < chunk.offsets.size() ? chunk.offsets[i + 1] : chunk.records.size();
      // A record this run printed parses back to the same change.
      if (Result parsed = ParseJournalRecord(
              std::string_view(chunk.records).substr(from, to - from - 1), record);
          !parsed.ok()) {
        chunk.results[i] = {ChangeApplier::Outcome::kFailed, parsed.reason};
        continue;
      }
      const PlannedChange change{.path = record.path,
                                 .identity = record.identity,
                                 .links = record.links,
                                 .before = record.before,
                                 .after = record.after,
                                 .prepared = {}};
      applier_->Apply(slice, ChangeApplier::Mode::kMake, change, chunk.results[i]);
    }
  }

  // Under mu_: whether the chunk being gathered is old enough to be handed
  // on by the stage.
  bool GatheringIsOld(std::chrono::steady_clock::time_point now) const {
    return gathering_since_ && now - *gathering_since_ >= kChunkAge && !abandoning_ && !Failed() &&
           queue_.size() < kAhead;
  }

  // The stage thread, until stopped: hands on the chunk being gathered when
  // it is old; a step at a time, syncs the records of the first chunk handed
  // (unless the run is being abandoned) and makes the changes of the first
  // synced one (unless the journal failed); then passes on the lines of the
  // chunks made, in order.
  void Stage() {
    std::unique_lock lock(mu_);
    for (;;) {
      Chunk* sync = journal_failure_ || abandoning_ ? nullptr : Next(Chunk::kHanded);
      Chunk* make = journal_failure_ ? nullptr : Next(Chunk::kSynced);
      if (sync != nullptr || make != nullptr) {
        Step(lock, sync, make);
        PassOnMade(lock);
        continue;
      }
      if (stopping_) return;
      if (!GatheringIsOld(std::chrono::steady_clock::now())) {
        // Woken by a chunk handed on, a first line gathered, or the end.
        if (gathering_since_) {
          cv_.wait_until(lock, *gathering_since_ + kChunkAge);
        } else {
          cv_.wait(lock);
        }
        continue;
      }
      // The walk's thread is away from Take (it waits for the walk): the
      // chunk is handed on here. When it is in Take, it hands it on itself
      // or the stage tries again a little later.
      lock.unlock();
      std::unique_lock gather(gather_mu_, std::try_to_lock);
      lock.lock();
      if (!gather.owns_lock()) {
        cv_.wait_for(lock, std::chrono::milliseconds(1));
      } else if (GatheringIsOld(std::chrono::steady_clock::now())) {
        HandOn();
      }
    }
  }

  // Syncs `sync` on the stage thread while the others make `make`'s
  // changes. Under mu_, which it lets go meanwhile.
  void Step(std::unique_lock<std::mutex>& lock, Chunk* sync, Chunk* make) {
    in_step_ = true;
    if (sync != nullptr) sync->state = Chunk::kSyncing;
    lock.unlock();
    Result written = Result::Ok();
    std::optional<std::string> failure;
    if (make != nullptr) make->results.assign(make->numbers.size(), {});
    try {
      const size_t count = make == nullptr ? 0 : make->numbers.size();
      // Few changes go to few threads: waking the others costs more. With
      // no thread besides the stage's, the stage makes them after its sync.
      const size_t others = static_cast<size_t>(threads_.size()) - 1;
      const size_t makers = std::min(others, (count + kTaken - 1) / kTaken);
      std::atomic<size_t> next{0};
      threads_.Run([&](size_t slice) {
        if (slice == 0) {
          if (sync != nullptr) written = WriteDown(sync->records, /*sync=*/true);
          if (others > 0) return;
        } else if (slice > makers) {
          return;
        }
        for (size_t i; (i = next.fetch_add(kTaken, std::memory_order_relaxed)) < count;) {
          Make(*make, i, std::min(i + kTaken, count), slice);
        }
      });
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (make != nullptr && !failure) {
      make->made = true;
      NoteNotMade(*make);
    }
    if (!written.ok()) failure = written.reason;
    lock.lock();
    in_step_ = false;
    if (sync != nullptr && written.ok()) sync->state = Chunk::kSynced;
    if (make != nullptr) make->state = Chunk::kMade;
    if (failure && !journal_failure_) journal_failure_ = std::move(failure);
    cv_.notify_all();
  }

  // Passes on the lines of the chunks made at the front of the queue, in
  // order: with their records until the run log or the journal failed, or
  // the run is abandoned. A chunk whose making failed is dropped. Under
  // mu_, which it lets go while it passes lines on.
  void PassOnMade(std::unique_lock<std::mutex>& lock) {
    while (!queue_.empty() && queue_.front()->state == Chunk::kMade) {
      // It stays in the queue until its lines are on: Finish waits for them.
      Chunk& done = *queue_.front();
      const bool with_records = !Failed() && !abandoning_;
      in_step_ = true;  // Abandon waits for these lines too
      lock.unlock();
      std::exception_ptr failure;
      if (done.made) {
        try {
          Deliver(done, with_records);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      done.text.clear();
      done.entries.clear();
      done.numbers.clear();
      done.records.clear();
      done.offsets.clear();
      done.made = false;
      lock.lock();
      in_step_ = false;
      if (failure && !log_failure_) log_failure_ = failure;
      spares_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      cv_.notify_all();
    }
  }

  DataFile& file_;
  std::string name_;
  LineSink& sink_;
  RunLog& log_;
  SliceThreads threads_;
  LinkedEntries linked_;
  std::mutex linked_mu_;                  // linked_: the walk's thread adds, the stage reads
  std::optional<ChangeApplier> applier_;  // made once the threads are started
  // "x" records not yet written, and whether a write failed: the stage's,
  // or the walk's thread's while the stage is idle.
  std::string not_made_;
  bool write_failed_ = false;

  std::mutex gather_mu_;  // what follows
  std::unique_ptr<Chunk> gathering_;
  uint64_t changes_ = 0;  // numbered so far

  std::mutex mu_;  // what follows, and the state of the chunks handed
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Chunk>> queue_;  // handed to the stage, in order
  // When the chunk being gathered got its first line; none while it is empty.
  std::optional<std::chrono::steady_clock::time_point> gathering_since_;
  std::vector<std::unique_ptr<Chunk>> spares_;  // chunks done with, for their memory
  bool in_step_ = false;                        // the stage makes changes, or passes lines on
  bool abandoning_ = false;
  bool stopping_ = false;
  std::optional<std::string> journal_failure_;  // why writing or making failed
  std::exception_ptr log_failure_;              // what passing lines on threw
  Threads stage_;                               // last: it starts once the rest is made
};

// Undoes the changes of a checked journal a stretch of it at a time
// (JournalContents::stretches), the last stretch first, on every thread of
// `threads`: a thread takes the next stretch, reads and parses it, undoes
// its changes last first and writes their lines. The calling thread passes
// the stretches' lines on in that order, and takes stretches itself while
// the next to pass on is not done. Stretches are taken at most kUndoAhead a
// thread ahead of the one whose lines go next, so memory stays bounded
// whatever the journal's length.
class Undoing {
 public:
  Undoing(const DataFile& journal, const std::string& journal_name, const std::string& copy_name,
          const JournalContents& contents, ChangeApplier& applier, SliceThreads& threads,
          LineSink& sink, const StopSignal* stop, bool dry_run)
      : journal_(journal),
        journal_name_(journal_name),
        copy_name_(copy_name),
        contents_(contents),
        applier_(applier),
        threads_(threads),
        sink_(sink),
        stop_(stop),
        restored_(dry_run ? "Would restore: " : "Restored: "),
        window_(kUndoAhead * static_cast<size_t>(threads.size())),
        slots_(window_) {}

  Result Run(UndoOutcome& outcome) {
    threads_.Run([&](size_t slice) {
      if (slice == 0) {
        Lead(outcome);
      } else {
        Work(slice);
      }
    });
    return failure_;
  }

 private:
  static constexpr size_t kUndoAhead = 2;

  struct Slot {
    bool done = false;
    std::string text;  // the changes' paths, then their lines
    std::vector<PlannedChange> changes;
    std::vector<std::pair<size_t, size_t>> paths;    // each change's path in `text`
    std::vector<std::pair<LineKind, size_t>> lines;  // each line's kind and end in `text`
    size_t lines_begin = 0;
    uint64_t restored = 0, not_restored = 0;
    Result failure = Result::Ok();
    std::exception_ptr thrown;
  };

  Slot& SlotOf(size_t order) { return slots_[order % window_]; }
  size_t Count() const { return contents_.stretches.size(); }

  // Whether the next stretch may be taken now; a stop requested ends the
  // undo. Under mu_.
  bool MayTake() {
    if (!ended_ && taken_ < Count() && stop_ != nullptr && stop_->requested()) {
      ended_ = stopped_ = true;
      room_.notify_all();
    }
    return !ended_ && taken_ < Count() && taken_ < delivered_ + window_;
  }

  void Work(size_t slice) {
    std::unique_lock lock(mu_);
    for (;;) {
      room_.wait(lock,
                 [&] { return ended_ || taken_ == Count() || taken_ < delivered_ + window_; });
      if (!MayTake()) return;
      const size_t order = taken_++;
      lock.unlock();
      Undo(slice, order);
      lock.lock();
      SlotOf(order).done = true;
      if (order == delivered_) ready_.notify_one();
    }
  }

  void Lead(UndoOutcome& outcome) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (delivered_ < taken_ && SlotOf(delivered_).done) {
        Slot& slot = SlotOf(delivered_);
        lock.unlock();
        try {
          PassOn(slot, outcome);
        } catch (...) {
          lock.lock();
          ended_ = true;
          room_.notify_all();
          throw;
        }
        lock.lock();
        slot.done = false;
        ++delivered_;
        room_.notify_all();
      }
      if (delivered_ == taken_ && !MayTake()) {
        outcome.stopped = stopped_;
        return;
      }
      if (MayTake()) {
        const size_t order = taken_++;
        lock.unlock();
        Undo(0, order);
        lock.lock();
        SlotOf(order).done = true;
        continue;
      }
      ready_.wait(lock, [&] { return SlotOf(delivered_).done; });
    }
  }

  // Reads, parses and undoes stretch `order` (0 the last in the file).
  void Undo(size_t slice, size_t order) {
    Slot& slot = SlotOf(order);
    slot.text.clear();
    slot.changes.clear();
    slot.paths.clear();
    slot.lines.clear();
    slot.restored = slot.not_restored = 0;
    slot.failure = Result::Ok();
    slot.thrown = nullptr;
    const size_t index = Count() - 1 - order;
    const uint64_t end =
        index + 1 < Count() ? contents_.stretches[index + 1] : contents_.records_end;
    LineReader reader(journal_, contents_.stretches[index], kLongestStretch);
    JournalRecord record;
    Line line;
    Result io;
    while (reader.Next(line, io) && line.offset < end) {
      if (line.text.starts_with(static_cast<char>(JournalRecord::kNotMade))) continue;
      if (!ParseJournalRecord(line.text, record).ok()) {
        slot.failure = Result::Failed("changed while it was undone").About(journal_name_);
        return;
      }
      if (std::binary_search(contents_.not_made.begin(), contents_.not_made.end(), record.number)) {
        continue;
      }
      slot.paths.emplace_back(slot.text.size(), record.path.size());
      slot.text += record.path;
      slot.changes.push_back(PlannedChange{.path = {},
                                           .identity = record.identity,
                                           .links = record.links,
                                           .before = record.before,
                                           .after = record.after,
                                           .prepared = {}});
    }
    if (!io.ok()) {
      slot.failure = std::move(io).About(journal_name_);
      return;
    }
    slot.lines_begin = slot.text.size();
    try {
      ChangeApplier::Applied applied;
      std::string shown;
      for (size_t i = slot.changes.size(); i-- > 0;) {
        PlannedChange& change = slot.changes[i];
        change.path = std::string_view(slot.text).substr(slot.paths[i].first, slot.paths[i].second);
        applier_.Apply(slice, ChangeApplier::Mode::kUndo, change, applied);
        shown = ReportPath(copy_name_, change.path);
        std::string_view reason;
        switch (applied.outcome) {
          case ChangeApplier::Outcome::kSet:
          case ChangeApplier::Outcome::kAlready:
            ++slot.restored;
            slot.text += restored_;
            AppendEscaped(slot.text, shown);
            slot.lines.emplace_back(LineKind::kModified, slot.text.size());
            continue;
          case ChangeApplier::Outcome::kChanged:
            reason = "changed since the run";
            break;
          case ChangeApplier::Outcome::kReplaced:
            reason = "replaced since the run";
            break;
          case ChangeApplier::Outcome::kFailed:
            reason = applied.reason;
            break;
        }
        ++slot.not_restored;
        slot.text += "Not restored: ";
        AppendEscaped(slot.text, shown);
        slot.text += " (";
        AppendEscaped(slot.text, reason);
        slot.text += ')';
        slot.lines.emplace_back(LineKind::kNotModified, slot.text.size());
      }
    } catch (...) {
      slot.thrown = std::current_exception();
    }
  }

  // The lines of a stretch undone to the sink, on the calling thread: also
  // those undone before a failure. A failure ends the undo.
  void PassOn(const Slot& slot, UndoOutcome& outcome) {
    const std::string_view text(slot.text);
    size_t begin = slot.lines_begin;
    for (const auto& [kind, end] : slot.lines) {
      sink_.AddLine(kind, text.substr(begin, end - begin));
      begin = end;
    }
    outcome.restored += slot.restored;
    outcome.not_restored += slot.not_restored;
    if (slot.failure.ok() && !slot.thrown) return;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    room_.notify_all();
    if (slot.thrown) std::rethrow_exception(slot.thrown);
    if (failure_.ok()) failure_ = slot.failure;
  }

  const DataFile& journal_;
  const std::string& journal_name_;
  const std::string& copy_name_;
  const JournalContents& contents_;
  ChangeApplier& applier_;
  SliceThreads& threads_;
  LineSink& sink_;
  const StopSignal* stop_;
  const std::string_view restored_;  // the line of a change put back
  const size_t window_;
  std::vector<Slot> slots_;        // stretch `order` in slots_[order % window_]
  Result failure_ = Result::Ok();  // the first stretch's that failed

  std::mutex mu_;                  // what follows, and each slot's `done`
  std::condition_variable room_;   // workers, for a stretch they may take
  std::condition_variable ready_;  // the calling thread, for the next stretch done
  size_t taken_ = 0;               // stretches taken, in order
  size_t delivered_ = 0;           // stretches whose lines went on
  bool ended_ = false;             // no more are taken: stopped, or failed
  bool stopped_ = false;
};

}  // namespace

Result CreateJournal(const std::string& name, const std::string& copy_name, const Folder& copy,
                     std::unique_ptr<DataFile>& journal, PrivateFolder* in,
                     const VolumeId& volume) {
  const std::string file_name = name.substr(name.find_last_of(kSeparator) + 1);
  Result result = in != nullptr ? in->CreateOrTakeEmpty(file_name, journal)
                                : DataFile::CreateOrTakeEmpty(name, journal);
  if (!result.ok()) {
    if (result.code == Result::kExists) result.reason += " (a journal is never overwritten)";
    return std::move(result).About(name);
  }
  result = journal->Append(JournalHeader(copy.id(), copy_name, volume));
  if (result.ok()) result = journal->Sync();
  if (result.ok()) result = in != nullptr ? in->Sync() : SyncFolderOf(name);
  if (!result.ok()) {
    journal.reset();
    return std::move(result).About(name);
  }
  return result;
}

RunEnd JournaledRepairRun(FileSystem& fs, RunLog& log, LineSink& sink, const Roots& roots,
                          OpenedRoots opened, const WalkOptions& options, DataFile& journal,
                          const std::string& journal_name) {
  const int threads = ChangeThreads(fs, options.jobs);
  const std::unique_ptr<Folder> root = std::move(opened.copy);
  JournalLayer layer(fs, *root, 2 * static_cast<size_t>(threads));
  opened.copy = layer.StandIn();
  JournalingRun run(fs, *root, journal, journal_name, sink, log, threads);
  WalkOptions planned = options;
  planned.action = WalkAction::kPlan;
  planned.planner = &run;
  try {
    return RepairRun(layer, log, sink, roots, std::move(opened), planned);
  } catch (...) {
    run.Abandon();
    throw;
  }
}

Result UndoJournal(FileSystem& fs, const DataFile& journal, const std::string& journal_name,
                   const std::string& copy_name, Folder& copy, LineSink& sink,
                   const UndoOptions& options, UndoOutcome& outcome) {
  outcome = UndoOutcome{};
  JournalContents contents;
  if (Result read = ReadJournal(journal, contents, {.threads = std::max(options.jobs, 1)});
      !read.ok()) {
    return std::move(read).About(journal_name);
  }
  if (contents.empty) {
    outcome.empty = true;
    return Result::Ok();
  }
  TreeMatch match;
  if (options.tree != nullptr) {
    match = *options.tree;
  } else if (Result matched =
                 MatchJournalTree(fs, copy, copy_name, contents.tree, journal_name, match);
             !matched.ok()) {
    return matched;
  }
  outcome.torn = contents.torn;
  SliceThreads threads(ChangeThreads(fs, options.jobs), "undo");
  ChangeApplier applier(fs, copy, threads, contents.linked, nullptr, options.dry_run, match);
  Undoing undoing(journal, journal_name, copy_name, contents, applier, threads, sink, options.stop,
                  options.dry_run);
  return undoing.Run(outcome);
}

}  // namespace vendrel
