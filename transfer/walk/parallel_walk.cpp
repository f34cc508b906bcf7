// The walk on worker threads. Each folder visit is a node; workers take whole
// visits (list the original folder, set the counterparts' times, queue the
// subfolders as new nodes) and publish their lines into the node in batches.
// The calling thread emits the nodes' lines depth first, in listing order,
// entering a subfolder's node where the sequential walk would have
// descended, so the report is the sequential walk's, line for line.
//
// Workers take the queued node that comes first in that order, so the work
// stays just ahead of the emission. How far ahead is bounded: past a number
// of published-but-unemitted lines or queued nodes, a worker waits unless its
// node is the one being emitted. Once the lines reach their bound, workers
// wait until a quarter of them have been emitted: woken at every node
// emitted, they would each take one folder, fill the room again and wait
// again, and the wake-ups and the mutex would slow the emitting thread they
// wait for. If every worker waits while the node being emitted is still
// queued, the emitting thread walks that subtree itself.
//
// The workers are options.jobs threads, or as many as the system would
// start (transfer/core/threads.h): nothing counts on a number of them, and with
// none the emitting thread walks every node itself, as it does when every
// worker waits.
//
// What a node holds grows with its own entries, not with its depth: its
// visit holds its folder's name and a link to its parent's (Branch), never
// its path; a line holds its path only as its text, and the emitting thread
// frees each batch it has emitted before it enters a subfolder's node, so a
// branch being emitted holds only the lines it has still to emit. Those
// count against the bound on bytes ahead of the report too; past it, the
// emitting thread walks the next queued subtree itself, where no line waits
// (a deep branch whose folders have entries after their subfolder would
// otherwise hold a line a level). A chain however deep costs memory linear
// in its depth.
//
// Each node a worker takes holds two folders open, one per tree, until its
// visit is done and the visits it queued have begun: they open relative to
// them. Workers take no node while the descriptors left are short, keeping
// room for the branch being emitted, so a low limit on open descriptors
// makes the walk wait, not fail where the one-thread walk would not.
//
// Everything the threads share is under one mutex, so what is done under it
// is kept to moving whole batches: a batch's lines share one text buffer, and
// a worker finishes one node and takes the next in one hold.
//
// Who waits for what, and who wakes them. Three kinds of thread wait, each
// on a condition of the shared state alone:
//   - an idle worker, on work_cv_, for a node it may take (CanTake) or the
//     end of the run;
//   - a blocked worker, in Publish on room_cv_, for room ahead of the report
//     (HasRoom), for its node to be the one emitted, or the end;
//   - the emitting thread, on emit_cv_, for news of the node it emits
//     (EmitterReady): lines published, the visit done, or the node left to
//     it.
// The rule that rules out a lost wake-up: every section under the mutex that
// changes any of that state ends in Due(), which decides from the state as it
// now is (never from what the section changed) whom to wake, and the
// notifications are sent. A thread that is about to wait has run Due() for
// its own changes first, and its waiting changes nothing another waits for
// (the count of blocked workers that the emitter looks at is raised before
// Due() runs). So whenever some waiting thread's condition holds, a wake-up
// for its kind has been decided after the change that made it hold. Idle
// workers are woken one per node they could take, less those already woken
// and on their way, so that a node emitted does not wake them all.
//
// No wait is unbounded: each looks again after kWaitBound (the emitter
// after kStopPoll when a stop signal is given, which may be raised where no
// thread can be woken). A wait that ends at its bound with its condition
// holding although no wake-up was decided for its kind is a lost one: it
// cost a pause, is counted (WalkOptions::missed_wakeups), and the stress
// tests fail on it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "transfer/core/threads.h"
#include "transfer/walk/walk_step.h"

namespace vendrel {

namespace {

constexpr size_t kBatch = 512;  // lines a worker publishes at a time, at most
constexpr size_t kSlice = 8;    // entries a slice of a big folder holds, at least
// How often the emitting thread looks at the stop signal while it waits: the
// signal may be raised where no thread can be woken (a signal handler).
constexpr std::chrono::milliseconds kStopPoll{10};
// The longest any thread waits before it looks again, so that a lost
// wake-up would cost a pause, not the run.
constexpr std::chrono::milliseconds kWaitBound{50};

struct Node;

// A line, or the place of a subfolder's visit (`child` set). A line's texts
// lie one after the other in its batch's text: the line, its record's path,
// its record's reason, a planned change's path.
struct Event {
  static constexpr uint32_t kNoChange = UINT32_MAX;
  LineKind kind = LineKind::kModified;
  uint32_t begin = 0, line_size = 0, record_size = 0, reason_size = 0;
  uint32_t change = kNoChange;  // its planned change in the batch's `changes`
  std::unique_ptr<Node> child;
};

// Lines made and published together. Their texts share one buffer, so a line
// costs no allocation of its own and a batch changes threads as a whole.
struct Batch {
  std::string text;
  std::vector<Event> events;
  // Their texts, the path and what was prepared, are in `text` after the
  // line's reason; `change_sizes` holds their sizes.
  std::vector<PlannedChange> changes;
  std::vector<std::pair<uint32_t, uint32_t>> change_sizes;

  std::string_view Text(uint32_t begin, uint32_t size) const {
    return std::string_view(text).substr(begin, size);
  }
  // The event's planned change, if it has one, into `change`.
  const PlannedChange* Change(const Event& e, PlannedChange& change) const {
    if (e.change == Event::kNoChange) return nullptr;
    change = changes[e.change];
    const auto [path_size, prepared_size] = change_sizes[e.change];
    const uint32_t path = e.begin + e.line_size + e.record_size + e.reason_size;
    change.path = Text(path, path_size);
    change.prepared = Text(path + path_size, prepared_size);
    return &change;
  }
  void Deliver(const Event& e, const Delivery& deliver) const {
    PlannedChange change;
    deliver(e.kind, Text(e.begin, e.line_size), Text(e.begin + e.line_size, e.record_size),
            Text(e.begin + e.line_size + e.record_size, e.reason_size), Change(e, change));
  }
  void AddLineOnly(const Event& e, const Delivery& deliver) const {
    PlannedChange change;
    deliver.LineOnly(e.kind, Text(e.begin, e.line_size), Change(e, change));
  }
};

// A visit: of a folder (from `pending`, or the root's, begun already), or of
// a slice of a big folder's entries (`visit`, begun by the folder's node).
struct Node {
  enum State { kQueued, kTaken, kDone };
  std::optional<PendingVisit> pending;
  std::optional<FolderVisit> visit;
  State state = kQueued;
  bool for_emitter = false;  // a worker left it to the emitting thread
  // Its place in the sequential order: the node it was made by (which
  // outlives it) and its place among that node's.
  Node* parent = nullptr;
  uint32_t depth = 0, index = 0;
  uint32_t folder_depth = 0;  // folders on its branch, itself included
  // Whose open folders its visit needs (its parent's folder node): they stay
  // open while it does.
  Node* holder = nullptr;
  // For a slice: the node of the folder whose entries it holds.
  Node* folder = nullptr;
  // Whether its own folders count against the descriptors left, and what
  // keeps them open: its own visit and each visit that needs them, not yet
  // finished.
  bool holds_folders = false;
  uint32_t holders = 1;
  std::vector<Batch> batches;  // published, not yet taken by the emitter
  size_t waiting = 0;          // events in `batches`
  size_t waiting_bytes = 0;    // their texts
  uint32_t made = 0;           // nodes it made so far (subfolders, slices)
  bool blocked = false;        // its worker waits for room ahead of the report

  // The node whose folders this one's entries lie in.
  Node* FolderNode() { return folder != nullptr ? folder : this; }
  // A node made by this one, next in its order: a subfolder's visit, or a
  // slice of this one's entries.
  std::unique_ptr<Node> Make(bool slice) {
    auto child = std::make_unique<Node>();
    child->parent = this;
    child->depth = depth + 1;
    child->index = made++;
    child->holder = FolderNode();
    if (slice) child->folder = FolderNode();
    child->folder_depth = folder_depth + (slice ? 0 : 1);
    return child;
  }
};

// The sequential order of two nodes: a node comes after the nodes above it,
// and among the nodes made by one node in the order they were made.
struct Before {
  bool operator()(const Node* a, const Node* b) const {
    if (a == b) return false;
    while (a->depth > b->depth) {
      a = a->parent;
      if (a == b) return false;  // b is above a
    }
    while (b->depth > a->depth) {
      b = b->parent;
      if (b == a) return true;  // a is above b
    }
    while (a->parent != b->parent) {
      a = a->parent;
      b = b->parent;
    }
    return a->index < b->index;
  }
};

// Collects a worker's lines until they are published.
class BatchOutput final : public WalkOutput {
 public:
  void Emit(LineKind kind, std::string_view line, std::string_view record_path,
            std::string_view reason, const PlannedChange* change) override {
    Event& event = batch.events.emplace_back();
    event.kind = kind;
    event.begin = static_cast<uint32_t>(batch.text.size());
    event.line_size = static_cast<uint32_t>(line.size());
    event.record_size = static_cast<uint32_t>(record_path.size());
    event.reason_size = static_cast<uint32_t>(reason.size());
    batch.text.append(line).append(record_path).append(reason);
    if (change != nullptr) {
      event.change = static_cast<uint32_t>(batch.changes.size());
      batch.changes.push_back(*change);
      batch.changes.back().path = batch.changes.back().prepared = {};
      batch.change_sizes.emplace_back(static_cast<uint32_t>(change->path.size()),
                                      static_cast<uint32_t>(change->prepared.size()));
      batch.text.append(change->path).append(change->prepared);
    }
  }
  void AddChild(std::unique_ptr<Node> child) {
    batch.events.emplace_back().child = std::move(child);
  }
  Batch batch;
};

// A node on the emitting thread's path, with the batches taken from it and
// the next event among them.
struct Frame {
  explicit Frame(std::unique_ptr<Node> entered) : node(std::move(entered)) {}
  std::unique_ptr<Node> node;
  std::vector<Batch> taken;
  size_t batch = 0, event = 0;
  size_t freed = 0;  // batches emitted and freed, from the first
  size_t bytes = 0;  // the texts of the batches taken and not freed

  bool HasEvent() const { return batch < taken.size(); }
  // The next event and its batch; moves on past it.
  std::pair<const Batch*, Event*> Next() {
    Batch& b = taken[batch];
    Event* e = &b.events[event];
    if (++event == b.events.size()) {
      ++batch;
      event = 0;
    }
    return {&b, e};
  }
  // After the batches of its node were swapped into `taken`: their texts.
  size_t Took() {
    for (const Batch& b : taken) bytes += b.text.size();
    return bytes;
  }
  // Drops the batches emitted (outside the mutex: freeing them takes time);
  // returns the bytes of text dropped.
  size_t Clear() {
    taken.clear();
    batch = event = freed = 0;
    return std::exchange(bytes, 0);
  }
  // Frees the batches emitted whole before a subfolder's node is entered:
  // its lines may take long, and each line of a deep branch holds its path,
  // so the branch being emitted holds only what it has still to emit.
  // Returns the bytes of text freed.
  size_t FreeEmitted() {
    const size_t before = bytes;
    for (; freed < batch; ++freed) {
      bytes -= taken[freed].text.size();
      // Moved out, not assigned over: an assignment keeps the text's memory.
      Batch gone = std::move(taken[freed]);
    }
    return before - bytes;
  }
};

// The threads that wait, one record per kind: idle workers (for a node to
// take), blocked workers (for room ahead of the report) and the emitter.
struct Waiters {
  int waiting = 0;    // in their wait, or woken and not yet back under the mutex
  int woken = 0;      // of those, told to wake and not yet back
  uint64_t told = 0;  // wake-ups decided for this kind, to tell a missed one
};

// Condition variables to notify once the mutex is released.
struct Wakeups {
  bool emitter = false;
  int workers = 0;  // idle workers to wake, one notification each
  bool room = false;
};

class ParallelWalk {
 public:
  ParallelWalk(FileSystem& fs, const WalkOptions& options, const Delivery& deliver)
      : fs_(fs),
        options_(options),
        deliver_(deliver),
        max_lines_(std::max<size_t>(options.max_waiting_lines, 1)),
        resume_lines_(max_lines_ - 1 - max_lines_ / 4),
        max_bytes_(std::max<size_t>(options.max_waiting_bytes, 1)),
        resume_bytes_(max_bytes_ - 1 - max_bytes_ / 4),
        max_queued_(std::max<size_t>(options.max_queued_folders, 1)),
        batch_lines_(std::min(kBatch, max_lines_)),
        folders_left_(SpareFolders(fs.OpenFoldersLeft())) {}

  // Returns false when the stop signal ended the walk early.
  bool Run(FolderVisit root_visit) {
    auto root = std::make_unique<Node>();
    root->visit.emplace(std::move(root_visit));
    queue_.insert(root.get());
    std::vector<Frame> path;  // the nodes being emitted, root first
    path.emplace_back(std::move(root));
    Threads threads("the walk");
    {
      // The workers wait for the mutex until they are counted.
      std::lock_guard lock(mu_);
      workers_ = static_cast<int>(threads.Start(static_cast<size_t>(std::max(options_.jobs, 0)),
                                                [this](size_t) { Work(); }));
    }

    bool finished = false;
    std::exception_ptr failure;
    try {
      finished = Emit(path);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      Wakeups wake;
      std::unique_lock lock(mu_);
      stop_ = true;
      Unlock(lock, wake);
    }
    threads.Join();
    if (options_.missed_wakeups != nullptr) options_.missed_wakeups->fetch_add(missed_);
    if (!failure) failure = worker_failure_;
    if (failure) {
      // Entries that workers changed ahead of the failure are still reported.
      ReportRest(path, /*with_records=*/false);
      std::rethrow_exception(failure);
    }
    // Stopped: what the workers did before they stopped, records and all.
    if (!finished) ReportRest(path, /*with_records=*/true);
    return finished;
  }

 private:
  // Emits the nodes depth first; `path` holds the nodes entered, so that what
  // is left can still be reported. Returns false when stopped or when a
  // worker failed.
  bool Emit(std::vector<Frame>& path) {
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.HasEvent()) {
        auto [batch, event] = top.Next();
        if (event->child) {
          std::unique_ptr<Node> child = std::move(event->child);
          freed_ += top.FreeEmitted();
          path.emplace_back(std::move(child));
        } else {
          batch->Deliver(*event, deliver_);
        }
        continue;
      }
      const size_t dropped = top.Clear();
      Node* node = top.node.get();
      Wakeups wake;
      std::unique_lock lock(mu_);
      held_ -= dropped + std::exchange(freed_, 0);
      ResumeIfRoom();
      if (worker_failure_ || StopRequested()) return false;
      current_ = node;
      if (!node->batches.empty()) {
        std::swap(top.taken, node->batches);
        held_ += top.Took();
        buffered_ -= node->waiting;
        buffered_bytes_ -= node->waiting_bytes;
        node->waiting = node->waiting_bytes = 0;
        ResumeIfRoom();
        Unlock(lock, wake);
        continue;
      }
      if (node->state == Node::kDone) {
        current_ = path.size() > 1 ? path[path.size() - 2].node.get() : nullptr;
        Unlock(lock, wake);
        path.pop_back();  // frees the node outside the mutex
        continue;
      }
      if (node->state == Node::kQueued &&
          (node->for_emitter || blocked_.waiting == workers_ || held_ >= max_bytes_)) {
        // A visit that must be begun in the sequential order, or every
        // worker waits for this emission to move on, or the branch being
        // emitted holds as many bytes of lines as may wait ahead of it (a
        // deep chain whose folders have entries after their subfolder, each
        // one's line held until the subfolder is emitted): walk it here,
        // where no line waits.
        queue_.erase(node);
        queued_.store(queue_.size(), std::memory_order_relaxed);
        node->state = Node::kTaken;
        Unlock(lock, wake);
        const bool walked = WalkHere(*node);
        lock.lock();
        node->state = Node::kDone;
        Finished(*node);
        Unlock(lock, wake);
        if (!walked) return false;
        continue;
      }
      // The emission waits for this node's worker, or for a worker to take
      // it; polling for the stop signal, which may be raised where no thread
      // can be woken (a signal handler).
      Due(wake);
      Send(wake);
      Wait(emit_cv_, emitter_, lock, options_.stop != nullptr ? kStopPoll : kWaitBound,
           /*stop_ends_it=*/true, [&] { return EmitterReady(*node); });
    }
    return true;
  }

  // The sequential walk of a node's whole subtree, on the emitting thread.
  // Returns false when the stop signal ended it.
  bool WalkHere(Node& node) {
    WalkStep step(fs_, options_, &memory_);
    DirectOutput out(deliver_);
    std::optional<FolderVisit> visit = Begin(node, step, out);
    return !visit || WalkSubtree(step, *visit, out);
  }

  std::optional<FolderVisit> Begin(Node& node, WalkStep& step, WalkOutput& out) {
    std::optional<FolderVisit> visit;
    if (node.visit) {
      visit = std::move(node.visit);
    } else {
      visit = step.Begin(*node.pending, out);
      if (node.pending->deferred) return visit;  // kept for the emitting thread
    }
    node.pending.reset();  // lets the parent's folders close
    node.visit.reset();
    return visit;
  }

  void Work() {
    try {
      WalkStep step(fs_, options_, nullptr);
      Wakeups wake;
      std::unique_lock lock(mu_);
      for (;;) {
        Due(wake);
        Send(wake);
        idle_count_.fetch_add(1, std::memory_order_relaxed);
        Wait(work_cv_, idle_, lock, kWaitBound, /*stop_ends_it=*/false,
             [&] { return stop_ || CanTake(); });
        idle_count_.fetch_sub(1, std::memory_order_relaxed);
        if (stop_) return;
        Node* node = *queue_.begin();
        queue_.erase(queue_.begin());
        queued_.store(queue_.size(), std::memory_order_relaxed);
        node->state = Node::kTaken;
        if (node->pending) {  // a folder's visit (the root's folders are open already)
          node->holds_folders = true;
          folders_held_ += 2;
        }
        Unlock(lock, wake);
        Visit(*node, step, lock);
      }
    } catch (...) {
      Wakeups wake;
      std::unique_lock lock(mu_);
      if (!worker_failure_) worker_failure_ = std::current_exception();
      stop_ = true;
      Unlock(lock, wake);
    }
  }

  // Under mu_: whether an idle worker may take the first queued node.
  bool CanTake() const {
    if (queue_.empty() || StopRequested()) return false;
    const Node* first = *queue_.begin();
    // The node being emitted is taken even with no descriptors left, as the
    // one-thread walk would go on (and report what it could not open); the
    // others leave room for a branch as deep as the deepest queued.
    if (first == current_) return true;
    return !no_room_ && FoldersFree(2 + 2 * deepest_);
  }

  // Under mu_: whether `count` more folders can be held open.
  bool FoldersFree(size_t count) const {
    return folders_left_ == FileSystem::kNoFolderLimit || folders_held_ + count <= folders_left_;
  }

  // Under mu_: workers may go on once the lines ahead of the report are down
  // to where they resume.
  void ResumeIfRoom() {
    if (no_room_ && buffered_ <= resume_lines_ && buffered_bytes_ + held_ <= resume_bytes_) {
      NoRoom(false);
    }
  }

  // Under mu_.
  void NoRoom(bool no_room) {
    no_room_ = no_room;
    no_room_now_.store(no_room, std::memory_order_relaxed);
  }

  // Under mu_: whether a worker whose node is not being emitted may go on
  // making lines.
  bool HasRoom() const { return !no_room_ && queue_.size() < max_queued_; }

  // Under mu_: whether the emitter, waiting on `node`, can go on.
  bool EmitterReady(const Node& node) const {
    if (worker_failure_) return true;
    if (!node.batches.empty() || node.state == Node::kDone) return true;
    return node.state == Node::kQueued && (node.for_emitter || blocked_workers_ == workers_);
  }

  // What the walk may hold open of `left`: a few descriptors stay for what
  // is opened besides folders (the run log's writes, the count itself).
  static size_t SpareFolders(size_t left) {
    constexpr size_t kSpare = 2;
    if (left == FileSystem::kNoFolderLimit) return left;
    return left > kSpare ? left - kSpare : 0;
  }

  // Under mu_: `node`'s visit is over; its folders, and its parent's once no
  // visit needs them any more, go back to the descriptors left.
  void Finished(Node& node) {
    for (Node* n : {&node, node.holder}) {
      if (n == nullptr || --n->holders > 0 || !n->holds_folders) continue;
      folders_held_ -= 2;
    }
  }

  bool StopRequested() const { return options_.stop != nullptr && options_.stop->requested(); }

  // Walks `node` and returns with `lock` held, the node done and its last
  // lines published.
  void Visit(Node& node, WalkStep& step, std::unique_lock<std::mutex>& lock) {
    BatchOutput out;
    std::optional<FolderVisit> visit = Begin(node, step, out);
    if (node.pending && node.pending->deferred) {
      // Visits without a counterpart folder are begun where the memory of
      // the ones before them is: on the emitting thread, in order.
      lock.lock();
      node.state = Node::kQueued;
      node.for_emitter = true;
      return;
    }
    if (visit) {
      std::optional<PendingVisit> pending;
      while (!stop_.load(std::memory_order_relaxed) && !step.StopRequested() &&
             step.Next(*visit, out, pending)) {
        if (pending) {
          std::unique_ptr<Node> child = node.Make(/*slice=*/false);
          child->pending = std::move(pending);
          pending.reset();
          out.AddChild(std::move(child));
        }
        if (out.batch.events.size() >= batch_lines_) Publish(node, out.batch);
        if (visit->end - visit->next >= 2 * kSlice && Hungry()) Split(node, *visit, out);
      }
    }
    visit.reset();  // closes the folders before the node is done
    lock.lock();
    MoveBatch(node, out.batch);
    node.state = Node::kDone;
    Finished(node);
  }

  // Whether idle workers wait with nothing queued to take (read without the
  // mutex: a guess, but splitting when none waits only costs a few nodes).
  bool Hungry() const {
    return idle_count_.load(std::memory_order_relaxed) > 0 &&
           queued_.load(std::memory_order_relaxed) == 0 &&
           !no_room_now_.load(std::memory_order_relaxed);
  }

  // Shares out what is left of `visit` between new nodes made by `node`,
  // slices of its entries in their order, enough for each idle worker and
  // this one; `node`'s own visit ends here. A big folder then goes as fast as
  // the workers go, not one worker's calls one after the other. A slice holds
  // no more than every worker's share of the lines that may wait ahead of the
  // report, so that the workers, taking the first slices, stay within them
  // and none waits for room while the report catches up with another.
  void Split(Node& node, FolderVisit& visit, BatchOutput& out) {
    const size_t left = visit.end - visit.next;
    const size_t most = std::max<size_t>(kSlice, max_lines_ / (2 * workers_));
    const size_t idle = static_cast<size_t>(idle_count_.load(std::memory_order_relaxed));
    const size_t size = std::clamp<size_t>(left / (idle + 1), kSlice, most);
    const size_t pieces = (left + size - 1) / size;
    if (pieces < 2) return;
    size_t from = visit.next;
    for (size_t i = 0; i < pieces; ++i) {
      const size_t to = visit.next + left * (i + 1) / pieces;
      std::unique_ptr<Node> slice = node.Make(/*slice=*/true);
      slice->visit = visit;
      slice->visit->next = from;
      slice->visit->end = to;
      out.AddChild(std::move(slice));
      from = to;
    }
    visit.next = visit.end;
  }

  // Publishes a batch of a node still being walked; then waits while too
  // much lies ahead of the emission.
  void Publish(Node& node, Batch& batch) {
    Wakeups wake;
    std::unique_lock lock(mu_);
    MoveBatch(node, batch);
    const auto may_go_on = [&] { return stop_ || &node == current_ || HasRoom(); };
    if (!may_go_on()) {
      ++blocked_workers_;
      node.blocked = true;
      Due(wake);  // the emitter walks on itself if every worker waits
      Send(wake);
      Wait(room_cv_, blocked_, lock, kWaitBound, /*stop_ends_it=*/false, may_go_on);
      node.blocked = false;
      --blocked_workers_;
    }
    Unlock(lock, wake);
  }

  // Under mu_: hands `batch` to the emitter and queues its subfolders.
  void MoveBatch(Node& node, Batch& batch) {
    if (batch.events.empty()) return;
    buffered_ += batch.events.size();
    buffered_bytes_ += batch.text.size();
    if (buffered_ >= max_lines_ || buffered_bytes_ + held_ >= max_bytes_) NoRoom(true);
    node.waiting += batch.events.size();
    node.waiting_bytes += batch.text.size();
    for (Event& event : batch.events) {
      if (event.child) {
        queue_.insert(event.child.get());
        ++event.child->holder->holders;
        deepest_ = std::max<size_t>(deepest_, event.child->folder_depth);
      }
    }
    queued_.store(queue_.size(), std::memory_order_relaxed);
    node.batches.push_back(std::move(batch));
    batch = Batch();
  }

  // Under mu_, after any change of what the threads share: decides whom to
  // wake from the state itself (not from what changed), so that no change
  // can leave a thread waiting whose condition holds. Idle workers are woken
  // one per node they could take, less those already on their way.
  void Due(Wakeups& wake) {
    if (emitter_.waiting > emitter_.woken && current_ != nullptr && EmitterReady(*current_)) {
      wake.emitter = true;
      Told(emitter_, 1);
    }
    if (stop_ && idle_.waiting > idle_.woken) {
      wake.workers = idle_.waiting - idle_.woken;
      Told(idle_, wake.workers);
    } else if (idle_.waiting > idle_.woken && CanTake()) {
      // Past the bounds only the node being emitted may be taken.
      const size_t nodes = no_room_ || !FoldersFree(2 + 2 * deepest_) ? 1 : queue_.size();
      const int more = static_cast<int>(std::min<size_t>(nodes, idle_.waiting)) - idle_.woken;
      if (more > 0) {
        wake.workers = more;
        Told(idle_, more);
      }
    }
    if (blocked_.waiting > blocked_.woken &&
        (stop_ || HasRoom() || (current_ != nullptr && current_->blocked))) {
      wake.room = true;
      Told(blocked_, blocked_.waiting - blocked_.woken);
    }
  }

  static void Told(Waiters& kind, int count) {
    kind.woken += count;
    ++kind.told;
  }

  // Ends a section under the mutex in which the shared state changed.
  void Unlock(std::unique_lock<std::mutex>& lock, Wakeups& wake) {
    Due(wake);
    lock.unlock();
    Send(wake);
  }

  void Send(Wakeups& wake) {
    if (wake.emitter) emit_cv_.notify_one();
    for (int i = 0; i < wake.workers; ++i) work_cv_.notify_one();
    if (wake.room) room_cv_.notify_all();
    wake = Wakeups();
  }

  // Waits on `cv` as one of `kind` until `ready()` (under mu_), or the stop
  // signal where it ends the wait, looking again at least every `bound`. A
  // wait that ends at its bound and finds `ready()` although no wake-up was
  // decided for its kind since it began was a lost wake-up: counted. The
  // caller has run Due() for what it changed; waiting changes nothing that
  // another thread waits for.
  template <typename Ready>
  void Wait(std::condition_variable& cv, Waiters& kind, std::unique_lock<std::mutex>& lock,
            std::chrono::milliseconds bound, bool stop_ends_it, Ready ready) {
    while (!ready() && !(stop_ends_it && StopRequested())) {
      const uint64_t told = kind.told;
      ++kind.waiting;
      const bool timed_out = cv.wait_for(lock, bound) == std::cv_status::timeout;
      --kind.waiting;
      if (kind.woken > 0) --kind.woken;
      if (timed_out && kind.told == told && ready()) ++missed_;
    }
  }

  // With every worker stopped: the lines already made, in order, skipping
  // what no worker reached. After a run-log failure no record is written.
  void ReportRest(std::vector<Frame>& path, bool with_records) {
    std::exception_ptr failure;
    while (!path.empty()) {
      Frame& top = path.back();
      if (!top.HasEvent()) {
        if (top.node->batches.empty()) {
          path.pop_back();
          continue;
        }
        top.Clear();
        std::swap(top.taken, top.node->batches);
        continue;
      }
      auto [batch, event] = top.Next();
      if (event->child) {
        std::unique_ptr<Node> child = std::move(event->child);
        path.emplace_back(std::move(child));
      } else if (with_records && !failure) {
        try {
          batch->Deliver(*event, deliver_);
        } catch (...) {
          failure = std::current_exception();
        }
      } else {
        batch->AddLineOnly(*event, deliver_);
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  FileSystem& fs_;
  const WalkOptions& options_;
  const Delivery deliver_;
  const size_t max_lines_;
  const size_t resume_lines_;  // once the lines reached max_lines_: workers go on at this many
  const size_t max_bytes_;     // the same for the lines' texts
  const size_t resume_bytes_;
  const size_t max_queued_;
  const size_t batch_lines_;   // lines a worker publishes at a time
  const size_t folders_left_;  // folders the walk may hold open besides the roots

  std::mutex mu_;
  // Workers started: options.jobs, fewer where the system gave fewer. Set
  // under mu_ before any worker runs.
  int workers_ = 0;
  std::condition_variable work_cv_;  // idle workers: a node to take
  std::condition_variable room_cv_;  // workers waiting for room ahead
  std::condition_variable emit_cv_;  // the emitter: lines published, a node done
  std::set<Node*, Before> queue_;    // nodes not yet taken, first in order first
  size_t buffered_ = 0;              // published events not yet taken by the emitter
  size_t buffered_bytes_ = 0;        // their texts
  bool no_room_ = false;             // buffered_ reached max_lines_, not yet resume_lines_
  const Node* current_ = nullptr;    // the node being emitted
  // The texts of the lines the emitting thread took from the nodes on its
  // path and has not freed: they count against max_bytes_ with
  // buffered_bytes_. Changed by the emitter under mu_; what it freed
  // outside it waits in freed_, its own, until it next holds mu_.
  size_t held_ = 0;
  size_t freed_ = 0;
  Waiters emitter_, idle_, blocked_;
  int blocked_workers_ = 0;         // workers waiting for room ahead, counted before they wait
  size_t folders_held_ = 0;         // by the nodes taken, two each
  size_t deepest_ = 1;              // the longest branch queued, in folders
  std::atomic<bool> stop_ = false;  // changed under mu_, read anywhere
  // Copies of what a worker looks at while it walks, to tell when to share
  // out a big folder: changed under mu_ (idle_count_ by each idle worker),
  // read anywhere.
  std::atomic<int> idle_count_ = 0;
  std::atomic<size_t> queued_ = 0;
  std::atomic<bool> no_room_now_ = false;
  std::exception_ptr worker_failure_;
  uint64_t missed_ = 0;  // lost wake-ups (see Wait)
  WalkMemory memory_;    // the emitting thread's only
};

}  // namespace

bool RunParallel(FileSystem& fs, const WalkOptions& options, FolderVisit root,
                 const Delivery& deliver) {
  return ParallelWalk(fs, options, deliver).Run(std::move(root));
}

}  // namespace vendrel
