// How a front end asks a running walk to stop: the window's "Stop" button,
// closing the window, or vendrel-cli's Ctrl-C. The walk looks at it before
// every entry, so a run ends after the entry in hand, its log records whole.
#pragma once

#include <atomic>

namespace vendrel {

class StopSignal {
 public:
  // Safe from any thread, and from a signal handler (a lock-free atomic).
  void Request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  void Reset() noexcept { requested_.store(false, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace vendrel
