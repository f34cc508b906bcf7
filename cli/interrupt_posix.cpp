#include <signal.h>

#include <atomic>

#include "cli/interrupt.h"

namespace vendrel::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

StopSignal* stop_signal = nullptr;
std::atomic<int> received_signal{0};  // the first signal taken, 0 before any
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
struct sigaction previous[2];

extern "C" void OnSignal(int number) {
  int none = 0;
  if (received_signal.compare_exchange_strong(none, number)) {
    stop_signal->Request();
    return;
  }
  // The second: the signal's own action, delivered as the handler returns.
  signal(number, SIG_DFL);
  raise(number);
}

}  // namespace

StopOnInterrupt::StopOnInterrupt(StopSignal& stop) {
  stop_signal = &stop;
  received_signal.store(0);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // SA_RESTART: a write to the output or the log that the signal interrupts
  // goes on rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int number : kSignals) sigaddset(&action.sa_mask, number);
  for (size_t i = 0; i < 2; ++i) {
    sigaction(kSignals[i], nullptr, &previous[i]);
    // A signal ignored when the program started (a background job of a
    // shell without job control) stays ignored.
    if (previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &action, nullptr);
  }
}

StopOnInterrupt::~StopOnInterrupt() {
  for (size_t i = 0; i < 2; ++i) sigaction(kSignals[i], &previous[i], nullptr);
  stop_signal = nullptr;
}

Interrupt StopOnInterrupt::received() const {
  switch (received_signal.load()) {
    case 0:
      return Interrupt::kNone;
    case SIGINT:
      return Interrupt::kCtrlC;
    default:
      return Interrupt::kTerminate;
  }
}

}  // namespace vendrel::cli
