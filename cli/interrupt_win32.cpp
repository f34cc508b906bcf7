#include <windows.h>

#include <atomic>

#include "cli/interrupt.h"

namespace vendrel::cli {

namespace {

StopSignal* stop_signal = nullptr;
std::atomic<Interrupt> received_interrupt{Interrupt::kNone};
static_assert(std::atomic<Interrupt>::is_always_lock_free);

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  Interrupt none = Interrupt::kNone;
  const Interrupt interrupt = event == CTRL_C_EVENT ? Interrupt::kCtrlC : Interrupt::kCtrlBreak;
  if (!received_interrupt.compare_exchange_strong(none, interrupt)) {
    return FALSE;  // the second: the system's own handling ends the process
  }
  stop_signal->Request();
  return TRUE;
}

}  // namespace

StopOnInterrupt::StopOnInterrupt(StopSignal& stop) {
  stop_signal = &stop;
  received_interrupt.store(Interrupt::kNone);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopOnInterrupt::~StopOnInterrupt() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  stop_signal = nullptr;
}

Interrupt StopOnInterrupt::received() const { return received_interrupt.load(); }

}  // namespace vendrel::cli
