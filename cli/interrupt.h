// Ctrl-C during a run: the first asks the run to stop after the entry in
// hand, so that what it wrote, the run log included, stays whole; a second
// ends the process at once, as Ctrl-C does without vendrel-cli's handling.
// On POSIX SIGTERM is taken the same way; on Windows Ctrl-Break is.
#pragma once

#include <string>

#include "transfer/stop_signal.h"

namespace vendrel::cli {

// Sends the interruptions to `stop` while it lives, then puts back what was
// there before. One at a time.
class StopOnInterrupt {
 public:
  explicit StopOnInterrupt(StopSignal& stop);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

  // Whether an interruption has come, what it was ("Ctrl-C", "SIGTERM",
  // "Ctrl-Break"), and the exit status that reports it: 128 plus the signal's
  // number on POSIX (130 for Ctrl-C, 143 for SIGTERM), 130 on Windows.
  bool interrupted() const;
  std::string name() const;
  int exit_status() const;
};

}  // namespace vendrel::cli
