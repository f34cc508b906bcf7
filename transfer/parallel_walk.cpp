// The walk on worker threads. Each folder visit is a node; workers take whole
// visits (list the original folder, set the counterparts' times, queue the
// subfolders as new nodes) and publish their lines into the node. The calling
// thread emits the nodes' lines depth first, in listing order, entering a
// subfolder's node where the sequential walk would have descended, so the
// report is the sequential walk's, line for line.
//
// Workers take the queued node that comes first in that order, so the work
// stays just ahead of the emission. How far ahead is bounded: past a number
// of published-but-unemitted lines or queued nodes, a worker waits unless its
// node is the one being emitted. If every worker waits while the node being
// emitted is still queued, the emitting thread walks that subtree itself.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "transfer/tree_walk.h"

namespace vendrel {

namespace {

constexpr size_t kBatch = 512;  // lines a worker publishes at a time

struct Node;

struct Event {
  LineKind kind = LineKind::kModified;
  std::string line, record_path, reason;
  std::unique_ptr<Node> child;  // set: the place of a subfolder's visit
};

struct Node {
  enum State { kQueued, kTaken, kDone };
  std::vector<uint32_t> key;  // position in the sequential order
  std::optional<PendingVisit> pending;
  std::optional<FolderVisit> visit;  // the root's, already begun
  State state = kQueued;
  bool for_emitter = false;  // a worker left it to the emitting thread
  std::deque<Event> events;  // published, not yet emitted
  uint32_t subfolders = 0;
};

struct ByKey {
  bool operator()(const Node* a, const Node* b) const { return a->key < b->key; }
};

// Collects a worker's lines until they are published.
class BatchOutput final : public WalkOutput {
 public:
  void Emit(LineKind kind, std::string_view line, std::string_view record_path,
            std::string_view reason) override {
    Event& event = events.emplace_back();
    event.kind = kind;
    event.line = line;
    event.record_path = record_path;
    event.reason = reason;
  }
  std::vector<Event> events;
};

class ParallelWalk {
 public:
  ParallelWalk(FileSystem& fs, const WalkOptions& options, LineSink& sink, RunLog& log)
      : fs_(fs),
        options_(options),
        sink_(sink),
        log_(log),
        workers_(options.jobs),
        max_lines_(std::max<size_t>(options.max_waiting_lines, 1)),
        max_queued_(std::max<size_t>(options.max_queued_folders, 1)) {}

  void Run(FolderVisit root_visit) {
    auto root = std::make_unique<Node>();
    root->visit.emplace(std::move(root_visit));
    queue_.insert(root.get());
    std::vector<std::thread> threads;
    threads.reserve(workers_);
    for (int i = 0; i < workers_; ++i) threads.emplace_back([this] { Work(); });

    std::vector<Node*> path{root.get()};  // the nodes being emitted, root first
    std::exception_ptr failure;
    try {
      Emit(path);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& thread : threads) thread.join();
    if (!failure) failure = worker_failure_;
    if (failure) {
      // Entries that workers changed ahead of the failure are still reported.
      ReportRest(path);
      std::rethrow_exception(failure);
    }
  }

 private:
  // Emits the nodes depth first; `path` holds the nodes entered, so that what
  // is left can still be reported if the run log fails.
  void Emit(std::vector<Node*>& path) {
    std::vector<Event> run;
    std::unique_lock lock(mu_);
    while (!path.empty()) {
      if (worker_failure_) return;
      Node* node = path.back();
      if (current_ != node) {
        current_ = node;
        if (blocked_workers_ > 0) work_cv_.notify_all();  // its worker may go on
      }
      if (!node->events.empty()) {
        // Take the lines up to the next subfolder's place in one go.
        run.clear();
        while (!node->events.empty()) {
          run.push_back(std::move(node->events.front()));
          node->events.pop_front();
          if (run.back().child) break;
        }
        const bool had_no_room = buffered_ >= max_lines_;
        buffered_ -= run.size();
        if (had_no_room && buffered_ < max_lines_) work_cv_.notify_all();
        lock.unlock();
        DeliverRun(*node, run);
        lock.lock();
        if (run.back().child) path.push_back(run.back().child.release());
        continue;
      }
      if (node->state == Node::kDone) {
        path.pop_back();
        if (!path.empty()) delete node;  // the root is owned by Run
        continue;
      }
      if (node->state == Node::kQueued && (node->for_emitter || blocked_workers_ == workers_)) {
        // A visit that must be begun in the sequential order, or every
        // worker waits for this emission to move on: walk it here.
        queue_.erase(node);
        node->state = Node::kTaken;
        lock.unlock();
        WalkHere(*node);
        lock.lock();
        node->state = Node::kDone;
        continue;
      }
      // An idle worker takes a queued node that is being emitted, room or not.
      if (node->state == Node::kQueued && idle_workers_ > 0) work_cv_.notify_all();
      emit_cv_.wait(lock);
    }
  }

  // Delivers `run`'s lines (not its last event, if that is a subfolder's
  // place). If the log fails, the lines not yet delivered go back to `node`,
  // where what is left can still be reported.
  void DeliverRun(Node& node, std::vector<Event>& run) {
    size_t i = 0;
    try {
      for (; i < run.size() && !run[i].child; ++i) {
        const Event& e = run[i];
        Deliver(sink_, log_, e.kind, e.line, e.record_path, e.reason);
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      for (size_t rest = run.size(); rest > i + 1; --rest) {
        node.events.push_front(std::move(run[rest - 1]));
      }
      throw;
    }
  }

  // The sequential walk of a node's whole subtree, on the emitting thread.
  void WalkHere(Node& node) {
    WalkStep step(fs_, options_, &memory_);
    DirectOutput out(sink_, log_);
    std::optional<FolderVisit> visit = Begin(node, step, out);
    if (visit) WalkSubtree(step, *visit, out);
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
      std::unique_lock lock(mu_);
      for (;;) {
        ++idle_workers_;
        work_cv_.wait(lock, [&] { return stop_ || CanTake(); });
        --idle_workers_;
        if (stop_) return;
        Node* node = *queue_.begin();
        queue_.erase(queue_.begin());
        node->state = Node::kTaken;
        if (queue_.size() + 1 == max_queued_ && blocked_workers_ > 0) work_cv_.notify_all();
        lock.unlock();
        Visit(*node, step);
        lock.lock();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!worker_failure_) worker_failure_ = std::current_exception();
      stop_ = true;
      work_cv_.notify_all();
      emit_cv_.notify_all();
    }
  }

  bool CanTake() const {
    if (queue_.empty()) return false;
    const Node* first = *queue_.begin();
    return first == current_ || buffered_ < max_lines_;
  }

  void Visit(Node& node, WalkStep& step) {
    BatchOutput out;
    std::optional<FolderVisit> visit = Begin(node, step, out);
    if (node.pending && node.pending->deferred) {
      // Visits without a counterpart folder are begun where the memory of
      // the ones before them is: on the emitting thread, in order.
      std::lock_guard lock(mu_);
      node.state = Node::kQueued;
      node.for_emitter = true;
      if (&node == current_) emit_cv_.notify_one();
      return;
    }
    if (visit) {
      std::optional<PendingVisit> pending;
      while (!stop_.load(std::memory_order_relaxed) && step.Next(*visit, out, pending)) {
        if (pending) {
          auto child = std::make_unique<Node>();
          child->key = node.key;
          child->key.push_back(node.subfolders++);
          child->pending = std::move(pending);
          pending.reset();
          out.events.emplace_back().child = std::move(child);
        }
        if (out.events.size() >= kBatch) Publish(node, out);
      }
    }
    visit.reset();  // closes the folders before the node is done
    std::lock_guard lock(mu_);
    MoveEvents(node, out);
    node.state = Node::kDone;
    if (&node == current_) emit_cv_.notify_one();
  }

  // Publishes the worker's lines and queues the subfolders among them; then
  // waits while too much lies ahead of the emission.
  void Publish(Node& node, BatchOutput& out) {
    std::unique_lock lock(mu_);
    MoveEvents(node, out);
    if (&node == current_) emit_cv_.notify_one();
    while (!stop_ && &node != current_ &&
           (buffered_ >= max_lines_ || queue_.size() >= max_queued_)) {
      ++blocked_workers_;
      emit_cv_.notify_one();  // the emitter walks on itself if every worker waits
      work_cv_.wait(lock);
      --blocked_workers_;
    }
  }

  // Under mu_.
  void MoveEvents(Node& node, BatchOutput& out) {
    buffered_ += out.events.size();
    size_t queued = 0;
    for (Event& event : out.events) {
      if (event.child) {
        queue_.insert(event.child.get());
        ++queued;
      }
      node.events.push_back(std::move(event));
    }
    out.events.clear();
    if (queued > 0 && idle_workers_ > 0) {
      if (queued == 1)
        work_cv_.notify_one();
      else
        work_cv_.notify_all();
    }
  }

  // After a failure, with every worker stopped: the lines already made,
  // in order, skipping what no worker reached. No run-log record is written.
  void ReportRest(std::vector<Node*>& path) {
    while (!path.empty()) {
      Node* node = path.back();
      if (node->events.empty()) {
        path.pop_back();
        if (!path.empty()) delete node;
        continue;
      }
      Event event = std::move(node->events.front());
      node->events.pop_front();
      if (event.child) {
        path.push_back(event.child.release());
      } else {
        sink_.AddLine(event.kind, event.line);
      }
    }
  }

  FileSystem& fs_;
  const WalkOptions& options_;
  LineSink& sink_;
  RunLog& log_;
  const int workers_;
  const size_t max_lines_;
  const size_t max_queued_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // workers: a node to take, or room ahead
  std::condition_variable emit_cv_;  // the emitter: lines published, a node done
  std::set<Node*, ByKey> queue_;     // nodes not yet taken, first in order first
  size_t buffered_ = 0;              // published lines (and places) not yet emitted
  const Node* current_ = nullptr;    // the node being emitted
  int blocked_workers_ = 0;          // workers waiting for room ahead
  int idle_workers_ = 0;             // workers waiting for a node to take
  std::atomic<bool> stop_ = false;   // changed under mu_, read anywhere
  std::exception_ptr worker_failure_;
  WalkMemory memory_;  // the emitting thread's only
};

}  // namespace

bool RunParallel(FileSystem& fs, const WalkOptions& options, FolderVisit root, LineSink& sink,
                 RunLog& log) {
  ParallelWalk(fs, options, sink, log).Run(std::move(root));
  return true;
}

}  // namespace vendrel
