// A window's runs, written once for both windows and free of any toolkit:
// the folders checked before anything starts, the guard against swapped
// folders, the run log, the walk on a worker thread, Stop, the lines in
// order (the folders and the mode before them, the counts after them), and
// what ended a run that failed. A window only shows what this says and
// forwards the clicks; its own thread makes every call.
//
// A run goes: Check() opens and checks the folders and holds them open;
// then Start() (or Cancel(), when the user declines the swap question);
// the worker walks, and calls `ended` as its last act; the window's thread
// then calls Finish(), which joins the worker and tells what failed, if
// anything.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "transfer/file_system.h"
#include "transfer/line_sink.h"
#include "transfer/root_checks.h"
#include "transfer/run_summary.h"
#include "transfer/stop_signal.h"
#include "transfer/swap_guard.h"
#include "transfer/tree_walk.h"

namespace vendrel {

struct RunRequest {
  Roots folders;  // as typed: used exactly as given
  // The mode and the pause; the controller adds its stop signal.
  WalkOptions options;
  // How the window names the mode, for the run's first line.
  std::string mode_name;
  // The run log; empty: none.
  std::string log_file;
};

// What stands in the way of a checked run.
struct RunCheck {
  enum class Verdict : uint8_t {
    kReady,     // Start() runs it
    kRefused,   // nothing starts; `problem` says which folder and why
    kAskFirst,  // the folders look swapped (`swap`): Start() only if the user says so
  };
  Verdict verdict = Verdict::kReady;
  RootProblem problem;
  SwapEvidence swap;
};

// What ended a run that failed: first what failed, then the system's reason.
struct RunFailure {
  std::string what;    // "The run log could not be written: /home/me/Vendrel.log"
  std::string reason;  // "No such file or directory"
};

// The run's first line: "*** Copying timestamps from ORIGINAL to NEW (MODE)",
// as the run log's header names the folders.
std::string RunHeading(const Roots& folders, const std::string& mode_name);

// The run's last line: "*** " and the counts as vendrel-cli sums them up,
// then, once, which times the new tree's file system cannot hold
// (`not_held`, empty when it holds all three).
std::string SummaryLine(const LineCounts& counts, WalkAction action, const std::string& not_held);

class RunController {
 public:
  // `lines` receives every line of every run, from the worker thread, in
  // order. `ended` is called on the worker thread when a run is over, as the
  // worker's last act: the window hands it to its own thread, which then
  // calls Finish().
  RunController(LineSink& lines, std::function<void()> ended);
  // Stops a run in progress and waits for its worker.
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // The file layer runs use; tests give a fake one. Not during a run.
  void SetFileSystem(std::unique_ptr<FileSystem> file_system);
  FileSystem& file_system() { return *file_system_; }

  // Opens and checks the folders of `request`: empty, missing, not a
  // folder, the same folder, one inside the other; then the birth times for
  // a swap. Unless refused, the run waits with its folders open.
  RunCheck Check(RunRequest request);
  // Starts the checked run on the worker thread.
  void Start();
  // Drops the checked run: nothing starts.
  void Cancel();

  // Asks the run to end after the entry in hand.
  void Stop();
  // From Start() until Finish().
  bool running() const { return worker_.joinable(); }
  // Stop() was asked for the run in progress.
  bool stopping() const { return running() && stop_.requested(); }

  // After `ended`: joins the worker. Returns what ended the run when it
  // failed; a run that finished or stopped has added its summary line.
  std::optional<RunFailure> Finish();

 private:
  LineSink& lines_;
  std::function<void()> ended_;
  std::unique_ptr<FileSystem> file_system_;

  // The checked run, waiting for Start().
  std::optional<RunRequest> request_;
  OpenedRoots roots_;
  std::string not_held_;  // what the new tree's file system cannot hold

  std::thread worker_;
  StopSignal stop_;
  std::optional<RunFailure> failure_;  // set by the worker before it ends
};

}  // namespace vendrel
