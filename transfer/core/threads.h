// The core's threads, all started here. A thread the system will not give
// (a limit on processes, or no memory for its stack) ends no run: each user
// goes on with the threads it got, down to its caller's alone, and the
// shortfall is noted for the run's summary; a user that cannot go on
// without its thread refuses before it changes anything
// (ThreadsUnavailable).
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vendrel {

// Threads started together, joined by the destructor (or Join).
class Threads {
 public:
  // `purpose` names what they are for in the shortfall's note ("the walk").
  explicit Threads(std::string_view purpose) : purpose_(purpose) {}
  ~Threads() { Join(); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Starts up to `count` more threads, running body(0) ... body(count - 1),
  // numbered from 0 for this call, and stops at the first the system
  // refuses: returns how many started. A shortfall is noted (see
  // TakeThreadShortfall) and refusal() says why.
  size_t Start(size_t count, const std::function<void(size_t)>& body);
  void Join();

  size_t size() const { return threads_.size(); }
  // The system's reason for the first thread it refused; empty: none.
  const std::string& refusal() const { return refusal_; }

 private:
  std::string_view purpose_;
  std::vector<std::thread> threads_;
  std::string refusal_;
};

// Runs work(0) ... work(count - 1) on up to `threads` threads, the caller's
// among them, each taking the next index not yet taken; returns once all
// are done. With no thread to be had the caller runs them all.
void RunSpread(size_t count, size_t threads, std::string_view purpose,
               const std::function<void(size_t)>& work);

// The note of the last shortfall since the last call, for the summary:
// "only 3 of 15 threads could be started for the walk: Resource
// temporarily unavailable"; empty when every thread asked for started.
// Safe from any thread.
std::string TakeThreadShortfall();

// Thrown where a run cannot go on without a thread it could not start,
// before anything is changed: "the journal's thread could not be started:
// REASON".
class ThreadsUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For tests: while one lives, only `allowed` more threads can be started in
// the process; the system refuses the rest (as it does past a limit on
// processes: "Resource temporarily unavailable"). One at a time.
class ThreadLimitForTests {
 public:
  explicit ThreadLimitForTests(size_t allowed);
  ~ThreadLimitForTests();
  ThreadLimitForTests(const ThreadLimitForTests&) = delete;
  ThreadLimitForTests& operator=(const ThreadLimitForTests&) = delete;
};

}  // namespace vendrel
