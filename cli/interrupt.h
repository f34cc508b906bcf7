// Ctrl-C during a run: the first asks the run to stop after the entry in
// hand, so that what it wrote, the run log included, stays whole; a second
// ends the process at once, as Ctrl-C does without vendrel-cli's handling.
// On POSIX SIGTERM is taken the same way; on Windows Ctrl-Break is.
#pragma once

#include <cstdint>

#include "transfer/core/stop_signal.h"

namespace vendrel::cli {

enum class Interrupt : uint8_t { kNone, kCtrlC, kCtrlBreak, kTerminate };

// Sends the interruptions to `stop` while it lives, then puts back what was
// there before. One at a time.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(StopSignal& stop);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  // The first interruption that came, if any.
  Interrupt received() const;
};

// "Ctrl-C", "Ctrl-Break" or "SIGTERM", for the summary.
inline const char* InterruptName(Interrupt interrupt) {
  switch (interrupt) {
    case Interrupt::kCtrlBreak:
      return "Ctrl-Break";
    case Interrupt::kTerminate:
      return "SIGTERM";
    default:
      return "Ctrl-C";
  }
}

// The exit status that reports an interruption, as a shell reports a
// process ended by the signal: 130 (SIGINT), 143 (SIGTERM).
inline int InterruptExitStatus(Interrupt interrupt) {
  return interrupt == Interrupt::kTerminate ? 143 : 130;
}

}  // namespace vendrel::cli
