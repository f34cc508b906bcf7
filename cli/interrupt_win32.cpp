#include <windows.h>

#include <atomic>

#include "cli/interrupt.h"

namespace vendrel::cli {

namespace {

StopSignal* stop_signal = nullptr;
std::atomic<DWORD> received{0};  // the first console event taken, plus one
static_assert(std::atomic<DWORD>::is_always_lock_free);

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  DWORD none = 0;
  if (!received.compare_exchange_strong(none, event + 1)) {
    return FALSE;  // the second: the system's own handling ends the process
  }
  stop_signal->Request();
  return TRUE;
}

}  // namespace

StopOnInterrupt::StopOnInterrupt(StopSignal& stop) {
  stop_signal = &stop;
  received.store(0);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopOnInterrupt::~StopOnInterrupt() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  stop_signal = nullptr;
}

bool StopOnInterrupt::interrupted() const { return received.load() != 0; }

std::string StopOnInterrupt::name() const {
  switch (received.load()) {
    case 0:
      return {};
    case CTRL_C_EVENT + 1:
      return "Ctrl-C";
    default:
      return "Ctrl-Break";
  }
}

int StopOnInterrupt::exit_status() const { return interrupted() ? 130 : 0; }

}  // namespace vendrel::cli
