// A window's runs, written once for both windows and free of any toolkit:
// the folders checked before anything starts, the guard against swapped
// folders, the run log, the journal, the walk on a worker thread, Stop, the
// lines in order (the folders and the mode before them, the counts after
// them), what ended a run that failed, and the undo of the last run. A
// window only shows what this says and forwards the clicks; its own thread
// makes every call.
//
// A run goes: Check() opens and checks the folders and holds them open;
// then Start() (or Cancel(), when the user declines the swap question),
// which opens the run log and creates the run's journal in the user's state
// folder (transfer/run/state_folder.h) before the worker starts; the worker
// walks, each change in the journal before it is made, and calls `ended` as
// its last act; the window's thread then calls Finish(), which joins the
// worker and tells what failed, if anything. Undo() goes the same way from
// its own start: the worker puts back what the last run changed, and
// `ended` and Finish() end it.
//
// "The last run" is the last run of this controller (of this window, while
// the program runs) that changed anything: a run that changed nothing
// leaves its journal out and the one before it to undo. Once undone to the
// end it is gone; a stopped or failed undo can be taken up again.
//
// The window's clicks and keys come here too (Copy, AnswerSwap, UndoLast,
// Escape, Enter, Close, RunEnded): what each does, while a run lasts or
// not, is decided once, and the window only shows the Reaction. The lines
// wait in the controller's queue until the window's timer takes them
// (TakeLines), a batch at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"
#include "transfer/core/line_sink.h"
#include "transfer/core/stop_signal.h"
#include "transfer/core/threads.h"
#include "transfer/run/preflight.h"
#include "transfer/run/root_checks.h"
#include "transfer/run/run_log.h"
#include "transfer/run/run_summary.h"
#include "transfer/run/swap_guard.h"
#include "transfer/walk/tree_walk.h"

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

// What ended a run that failed: first what failed, then the system's reason.
struct RunFailure {
  std::string what;    // "The run log could not be written: /home/me/Vendrel.log"
  std::string reason;  // "No such file or directory"
};

// The run's first line: "*** Copying timestamps from ORIGINAL to NEW (MODE)",
// as the run log's header names the folders.
std::string RunHeading(const Roots& folders, const std::string& mode_name);

// The run's last line: "*** " and the counts as vendrel-cli sums them up,
// then, once, its notes (`notes`): which times the new tree's file system
// cannot hold (TimesNotHeldNote), that listing moves the original folders'
// access times (ListingMovesAccessNote), joined by "; "; empty: none.
std::string SummaryLine(const LineCounts& counts, WalkAction action, const std::string& notes);

// The lines of a window's runs, from the worker thread, waiting in order for
// the window's thread.
class LineQueue final : public LineSink {
 public:
  void AddLine(LineKind kind, std::string_view line) override;
  // Moves the lines waiting into `batch` (emptied first), '\n' between them
  // (no line holds one: lines are escaped); returns how many.
  size_t Take(std::string& batch);

 private:
  std::mutex mutex_;
  std::string waiting_;  // '\n' between the lines
  size_t count_ = 0;
};

// What a window does once it forwarded a click or a key.
struct Reaction {
  enum class Kind : uint8_t {
    kNothing,
    kStarted,   // a run or an undo: the running controls, the list following from its next line
    kStopping,  // "Stop" greyed until the run has stopped
    kRefused,   // nothing starts: `check.problem` in a box, its field focused
    kAskSwap,   // the folders look swapped: ask `check.swap`, then AnswerSwap()
    kFailed,    // nothing starts: `failure` in the error box
    kClose,     // the window closes now
  };
  Kind kind = Kind::kNothing;
  Roots folders;  // the run's, as typed, for the boxes
  RunCheck check;
  std::optional<RunFailure> failure;
};

// What Enter does, by what has the focus: a push button takes Enter itself,
// as in a dialog, but for "Copy" during a run; elsewhere it is "Copy",
// never "Stop".
enum class Focus : uint8_t { kCopyButton, kOtherButton, kElsewhere };
enum class EnterDoes : uint8_t { kNothing, kClickFocused, kCopy };

// What a window does once its run has ended (RunEnded).
struct Ending {
  bool ended = false;  // false: no run was in progress
  std::optional<RunFailure> failure;
  bool refocus = false;  // "Stop" had the focus when it was clicked: give it to "Copy"
  bool close = false;    // the window was closed during the run: close it now
};

class RunController {
 public:
  // `ended` is called on the worker thread when a run is over, as the
  // worker's last act: the window hands it to its own thread, which then
  // calls RunEnded() (or Finish()).
  explicit RunController(std::function<void()> ended);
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
  // Opens the run log, then creates the run's journal in the state folder,
  // then starts the checked run on the worker thread. When the log or the
  // journal cannot be made, or the worker cannot be started, returns what
  // failed and nothing starts.
  std::optional<RunFailure> Start();
  // Drops the checked run: nothing starts.
  void Cancel();

  // Whether Undo() has something to undo: a run that changed anything and
  // is not undone yet, and nothing in progress.
  bool CanUndo() const { return !running() && undo_.has_value(); }
  // The journal of the run Undo() undoes, in the state folder; empty: none.
  std::string UndoJournalName() const { return undo_ ? undo_->journal : std::string(); }
  // Starts putting back, on the worker thread, the times the last run
  // changed where they are still as the run set them (transfer/journal/journal.h,
  // UndoJournal): its lines are "Restored: NEW/PATH" or "Not restored:
  // NEW/PATH (reason)", after a first line naming the folder and the
  // journal, then "*** Finished" or "*** Stopped" and the counts. A journal
  // that cannot be read, or a folder that is gone or is another tree than
  // the run's, ends it before any change, with what failed at Finish().
  // When its worker cannot be started, returns why and nothing starts.
  std::optional<RunFailure> Undo();

  // Asks the run, or the undo, to end after the entry (the undo: the chunk)
  // in hand.
  void Stop();
  // From Start() or Undo() until Finish().
  bool running() const { return worker_.size() > 0; }
  // Stop() was asked for the run in progress.
  bool stopping() const { return running() && stop_.requested(); }

  // After `ended`: joins the worker. Returns what ended the run or the undo
  // when it failed; one that finished or stopped has added its summary line.
  std::optional<RunFailure> Finish();

  // The lines of every run, in order: the window's thread takes them as
  // they come (LineQueue::Take), and the walk of DirProcess adds to them.
  LineQueue& lines() { return lines_; }
  size_t TakeLines(std::string& batch) { return lines_.Take(batch); }

  // --- The window's clicks and keys ---

  // "Copy": during a run, "Stop" (`button_has_focus`: it had the focus as
  // it was clicked); else the folders of `request()` (asked only then) are
  // checked, and the run starts unless they are refused or look swapped.
  Reaction Copy(const std::function<RunRequest()>& request, bool button_has_focus);
  // The answer to the swap question (kAskSwap): the run starts, or is dropped.
  Reaction AnswerSwap(bool run);
  // "Undo the last run".
  Reaction UndoLast();
  // Escape: stops a run or an undo in progress, once.
  Reaction Escape(bool button_has_focus);
  EnterDoes Enter(Focus focus) const;
  // Closing the window: now (kClose), or once the run in progress has
  // stopped (kStopping: RunEnded says to close).
  Reaction Close(bool button_has_focus);
  // After `ended`, on the window's thread: the run's end, and what the
  // window does about it.
  Ending RunEnded();

 private:
  Reaction StopRun(bool button_has_focus);
  Reaction Started(std::optional<RunFailure> refused);

  LineQueue lines_;
  std::function<void()> ended_;
  std::unique_ptr<FileSystem> file_system_;

  // The checked run, waiting for Start().
  std::optional<RunRequest> request_;
  CheckedRoots roots_;

  // What Undo() undoes: a journal and the folder its run changed, as typed.
  struct UndoSlot {
    std::string journal;
    std::string copy;
    std::shared_ptr<PrivateFolder> folder;  // the state folder that holds the journal
  };
  std::optional<UndoSlot> undo_;
  unsigned journals_made_ = 0;  // for names that no other run of this process takes

  // The worker's part of a run and of an undo.
  void RunWork(RunRequest request, CheckedRoots roots, RunFiles files,
               const std::string& journal_name, std::shared_ptr<PrivateFolder> folder);
  void UndoWork(const UndoSlot& slot);

  Threads worker_{"the run"};
  StopSignal stop_;
  // Set by the worker before it ends, taken by Finish(): what failed, and
  // what is to be undone next, when that changes.
  std::optional<RunFailure> failure_;
  std::optional<std::optional<UndoSlot>> next_undo_;
  // The window's: the folders of the run waiting for the swap question's
  // answer, and what the end of the run in progress must do.
  Roots asked_;
  bool refocus_ = false;
  bool close_after_run_ = false;
};

}  // namespace vendrel
