#include "transfer/core/threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace vendrel {

namespace {

std::mutex shortfall_mu;
// The last since the last take: the run's own threads start after those
// of the checks before it, and it is theirs that the summary tells.
std::string shortfall;

// Threads the test limit still allows; negative: no limit.
std::atomic<long long> allowed_for_tests{-1};

bool TestLimitRefuses() {
  long long left = allowed_for_tests.load();
  while (left >= 0) {
    if (left == 0) return true;
    if (allowed_for_tests.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

void NoteShortfall(size_t started, size_t asked, std::string_view purpose,
                   const std::string& reason) {
  std::lock_guard lock(shortfall_mu);
  shortfall = "only " + std::to_string(started) + " of " + std::to_string(asked) +
              " threads could be started for " + std::string(purpose) + ": " + reason;
}

}  // namespace

size_t Threads::Start(size_t count, const std::function<void(size_t)>& body) {
  size_t started = 0;
  for (; started < count; ++started) {
    try {
      if (TestLimitRefuses()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads_.emplace_back(body, started);
    } catch (const std::system_error& error) {
      refusal_ = error.code().message();
      break;
    } catch (const std::bad_alloc&) {
      refusal_ = std::make_error_code(std::errc::not_enough_memory).message();
      break;
    }
  }
  if (started < count) NoteShortfall(started, count, purpose_, refusal_);
  return started;
}

void Threads::Join() {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RunSpread(size_t count, size_t threads, std::string_view purpose,
               const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  const auto take = [&](size_t) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  };
  Threads helpers(purpose);
  if (threads > 1 && count > 1) helpers.Start(std::min(threads, count) - 1, take);
  take(0);
  helpers.Join();
}

std::string TakeThreadShortfall() {
  std::lock_guard lock(shortfall_mu);
  return std::exchange(shortfall, std::string());
}

ThreadLimitForTests::ThreadLimitForTests(size_t allowed) {
  allowed_for_tests.store(static_cast<long long>(allowed));
}

ThreadLimitForTests::~ThreadLimitForTests() { allowed_for_tests.store(-1); }

}  // namespace vendrel
