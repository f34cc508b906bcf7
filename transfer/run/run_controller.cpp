#include "transfer/run/run_controller.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "transfer/core/escape.h"
#include "transfer/journal/journal.h"
#include "transfer/run/repair_run.h"
#include "transfer/run/run_log.h"
#include "transfer/run/run_summary.h"
#include "transfer/run/state_folder.h"

namespace vendrel {

namespace {

// The run's lines on their way to the window: the heading goes first, just
// before the run's first line (so a run log that fails at its header leaves
// the list as it was), and every line is counted for the summary.
class RunLines final : public LineSink {
 public:
  RunLines(LineSink& next, std::string heading) : next_(next), heading_(std::move(heading)) {}
  void AddLine(LineKind kind, std::string_view line) override {
    if (!heading_.empty()) next_.AddLine(LineKind::kNote, std::exchange(heading_, {}));
    counts_.Add(kind);
    next_.AddLine(kind, line);
  }
  const LineCounts& counts() const { return counts_; }

 private:
  LineSink& next_;
  std::string heading_;  // empty once shown
  LineCounts counts_;
};

// The full path of the file `name`, for an error box: a bare name says
// nothing about where the file was meant to be.
std::string FullPath(const std::string& name) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(
      std::filesystem::path(std::u8string(name.begin(), name.end())), error);
  if (error) return name;
  const std::u8string text = full.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

// The detail of a box whose first part names `named` already: the reason,
// with its subject where that is another path, and as a sentence of its own
// where one of our checks said it of its subject ("It lies inside ...").
std::string Detail(const Result& result, const std::string& named) {
  Result rest = result;
  if (rest.subject == named) rest.subject.clear();
  if (rest.code == Result::kRefused && rest.subject.empty()) rest.reason.insert(0, "It ");
  return rest.Text();
}

// The journal's name for the run starting now: the local time, to the
// second, and a count, so that names sort as the runs came.
std::string JournalName(const std::string& folder, unsigned count) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
  constexpr char kSeparator = '\\';
#else
  localtime_r(&now, &local);
  constexpr char kSeparator = '/';
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return folder + kSeparator + "run-" + stamp + "-" + std::to_string(count) + ".journal";
}

// "; " and the note of threads that could not be started, if any were
// refused; the summary line ends with it.
std::string ShortfallNote() {
  const std::string shortfall = TakeThreadShortfall();
  return shortfall.empty() ? shortfall : "; " + shortfall;
}

// The name of the journal `path` in its folder.
std::string FileName(const std::string& path) {
  return path.substr(path.find_last_of(kSeparator) + 1);
}

}  // namespace

std::string SummaryLine(const LineCounts& counts, WalkAction action, const std::string& notes) {
  std::string line = "*** " + Summary(counts, action);
  if (!notes.empty()) line += "; " + Escaped(notes);
  return line;
}

std::string RunHeading(const Roots& folders, const std::string& mode_name) {
  return "*** Copying timestamps from " + Escaped(folders.original) + " to " +
         Escaped(folders.copy) + " (" + mode_name + ")";
}

void LineQueue::AddLine(LineKind /*kind*/, std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (count_++ > 0) waiting_ += '\n';
  waiting_ += line;
}

size_t LineQueue::Take(std::string& batch) {
  batch.clear();
  const std::lock_guard lock(mutex_);
  batch.swap(waiting_);
  return std::exchange(count_, 0);
}

RunController::RunController(std::function<void()> ended)
    : ended_(std::move(ended)), file_system_(MakeNativeFileSystem()) {}

RunController::~RunController() {
  if (!running()) return;
  stop_.Request();
  worker_.Join();
}

void RunController::SetFileSystem(std::unique_ptr<FileSystem> file_system) {
  Cancel();
  file_system_ = std::move(file_system);
}

RunCheck RunController::Check(RunRequest request) {
  Cancel();
  TakeThreadShortfall();  // a run's summary says only its own
  // A window asks for the new folder first: its field is the first to fix.
  CheckedRoots roots;
  const RunCheck check =
      CheckRoots(*file_system_, {.folders = request.folders, .first = Tree::kCopy}, roots);
  if (check.verdict == RunCheck::Verdict::kRefused) return check;
  request.options.listed_before = roots.listed;
  request_ = std::move(request);
  roots_ = std::move(roots);
  return check;
}

void RunController::Cancel() {
  request_.reset();
  roots_ = {};
}

std::optional<RunFailure> RunController::Start() {
  if (running() || !request_) return std::nullopt;
  RunRequest request = std::move(*request_);
  CheckedRoots roots = std::move(roots_);
  Cancel();
  // The journal and the log are files on this machine's disk, whichever
  // layer the walk runs on.
  const std::unique_ptr<FileSystem> native = MakeNativeFileSystem();

  std::string folder;
  std::unique_ptr<PrivateFolder> opened_state;
  if (const Result made = OpenStateFolder(opened_state, folder); !made.ok()) {
    if (folder.empty()) return RunFailure{"The run's journal has no folder", made.reason};
    return RunFailure{
        (made.code == Result::kRefused ? "The folder for the run's journal cannot be used: "
                                       : "The folder for the run's journal could not be made: ") +
            folder,
        Detail(made, folder)};
  }
  const std::shared_ptr<PrivateFolder> state = std::move(opened_state);
  std::string journal_name;
  do {
    journal_name = JournalName(folder, ++journals_made_);
  } while (state->Holds(FileName(journal_name)));

  // As vendrel-cli does: no file serves twice, none is written in the
  // original tree, and the journal is made last, once the log is open.
  RunFileNames names;
  names.log = request.log_file;
  names.log_role = "the run log";
  names.journal = journal_name;
  names.journal_role = "the journal";
  names.journal_folder = state.get();
  RunFiles files;
  FileProblem problem;
  if (!PrepareFiles(*native, *file_system_, names, request.folders, roots, files, problem)) {
    if (problem.which == FileProblem::Which::kJournal) {
      return RunFailure{"The run's journal could not be created: " + journal_name,
                        Detail(problem.result, journal_name)};
    }
    return RunFailure{"The run log could not be written: " + FullPath(request.log_file),
                      Detail(problem.result, request.log_file)};
  }

  request.options.stop = &stop_;
  stop_.Reset();
  failure_.reset();
  next_undo_.reset();
  // The worker has the request, the roots, the files and the file layer to
  // itself until it ends: the window's thread touches none of them
  // meanwhile.
  // The work is handed over through a slot of its own: the worker takes it
  // once it runs, and where no worker starts, the journal made for it goes.
  struct Work {
    RunRequest request;
    CheckedRoots roots;
    RunFiles files;
  };
  auto work = std::make_shared<Work>(Work{std::move(request), std::move(roots), std::move(files)});
  if (worker_.Start(1, [this, work, journal_name, state](size_t) {
        RunWork(std::move(work->request), std::move(work->roots), std::move(work->files),
                journal_name, state);
        ended_();
      }) == 0) {
    work->files.journal.reset();
    state->Remove(FileName(journal_name));
    return RunFailure{"The run could not be started", worker_.refusal()};
  }
  return std::nullopt;
}

void RunController::RunWork(RunRequest request, CheckedRoots roots, RunFiles files,
                            const std::string& journal_name,
                            std::shared_ptr<PrivateFolder> folder) {
  RunLines lines(lines_, RunHeading(request.folders, request.mode_name));
  std::unique_ptr<DataFile>& journal = files.journal;
  std::string notes = roots.not_held;
  if (!roots.listing_moves.empty()) notes += (notes.empty() ? "" : "; ") + roots.listing_moves;
  try {
    JournaledRepairRun(*file_system_, *files.log, lines, request.folders, std::move(roots.opened),
                       request.options, *journal, journal_name);
    files.log->Close();  // a failure to close is the log's failure too
    if (const Result closed = journal->Close(); !closed.ok()) {
      throw RunLogError(journal_name, closed.reason);
    }
    lines_.AddLine(LineKind::kNote,
                   SummaryLine(lines.counts(), request.options.action, notes) + ShortfallNote());
  } catch (const ThreadsUnavailable& error) {
    failure_ = RunFailure{"The run could not be started", error.what()};
  } catch (const RunLogError& error) {
    failure_ =
        RunFailure{(error.file_name() == journal_name ? "The run's journal could not be written: "
                                                      : "The run log could not be written: ") +
                       FullPath(error.file_name()),
                   error.what()};
  } catch (const std::exception& error) {
    failure_ = RunFailure{"The run failed", error.what()};
  }
  // Every change made is in the journal (also of a run that failed part
  // way): it is the one to undo. A journal of no change undoes nothing.
  if (lines.counts()[LineKind::kModified] > 0) {
    next_undo_ = UndoSlot{
        .journal = journal_name, .copy = request.folders.copy, .folder = std::move(folder)};
  } else {
    journal.reset();
    folder->Remove(FileName(journal_name));
  }
}

std::optional<RunFailure> RunController::Undo() {
  if (!CanUndo()) return std::nullopt;
  stop_.Reset();
  failure_.reset();
  next_undo_.reset();
  TakeThreadShortfall();
  if (worker_.Start(1, [this, slot = *undo_](size_t) {
        UndoWork(slot);
        ended_();
      }) == 0) {
    return RunFailure{"The last run could not be undone: " + undo_->copy, worker_.refusal()};
  }
  return std::nullopt;
}

void RunController::UndoWork(const UndoSlot& slot) {
  const auto failed = [&](const Result& result) {
    if (result.subject == slot.journal) {
      failure_ = RunFailure{"The journal of the last run could not be read: " + slot.journal,
                            Detail(result, slot.journal)};
    } else {
      failure_ =
          RunFailure{"The last run could not be undone: " + slot.copy, Detail(result, slot.copy)};
    }
  };
  PreparedUndo undo;
  if (const Result prepared =
          PrepareUndo(*file_system_, slot.journal, slot.copy, slot.folder.get(), undo);
      !prepared.ok()) {
    return failed(prepared);
  }
  const bool empty = undo.empty;
  const TreeMatch& match = undo.match;
  RunLines lines(lines_, "*** Undoing the last run on " + Escaped(slot.copy) + " (journal " +
                             Escaped(slot.journal) + ")" +
                             (empty ? std::string() : ": " + match.how));
  UndoOutcome outcome;
  try {
    const Result undone =
        UndoJournal(*file_system_, *undo.journal, slot.journal, slot.copy, *undo.copy, lines,
                    {.jobs = 1, .tree = &match, .stop = &stop_}, outcome);
    if (!undone.ok()) return failed(undone);
  } catch (const std::exception& error) {
    failure_ = RunFailure{"The last run could not be undone: " + slot.copy, error.what()};
    return;
  }
  lines.AddLine(outcome.stopped ? LineKind::kStopped : LineKind::kFinished,
                outcome.stopped ? "*** Stopped" : "*** Finished");
  std::string summary = "*** " + std::to_string(outcome.restored) + " restored, " +
                        std::to_string(outcome.not_restored) + " not restored";
  if (outcome.empty) summary += "; the journal holds no change, its run ended before its first";
  if (outcome.torn) {
    summary += "; the journal's last line was cut off (its change was never made)";
  }
  lines_.AddLine(LineKind::kNote, summary + ShortfallNote());
  // Undone to the end: nothing is left to undo. A stopped undo can go on.
  if (!outcome.stopped) next_undo_ = std::optional<UndoSlot>();
}

void RunController::Stop() {
  if (running()) stop_.Request();
}

Reaction RunController::Copy(const std::function<RunRequest()>& request, bool button_has_focus) {
  if (running()) return StopRun(button_has_focus);
  RunRequest checked = request();
  Reaction reaction;
  reaction.folders = checked.folders;
  reaction.check = Check(std::move(checked));
  switch (reaction.check.verdict) {
    case RunCheck::Verdict::kRefused:
      reaction.kind = Reaction::Kind::kRefused;
      return reaction;
    case RunCheck::Verdict::kAskFirst:
      reaction.kind = Reaction::Kind::kAskSwap;
      asked_ = reaction.folders;
      return reaction;
    case RunCheck::Verdict::kReady:
      break;
  }
  Reaction started = Started(Start());
  started.folders = reaction.folders;
  return started;
}

Reaction RunController::AnswerSwap(bool run) {
  if (!run || running()) {
    Cancel();
    return {};
  }
  Reaction started = Started(Start());
  started.folders = asked_;
  return started;
}

Reaction RunController::UndoLast() {
  if (!CanUndo()) return {};
  return Started(Undo());
}

Reaction RunController::Started(std::optional<RunFailure> refused) {
  Reaction reaction;
  reaction.kind = refused ? Reaction::Kind::kFailed : Reaction::Kind::kStarted;
  reaction.failure = std::move(refused);
  return reaction;
}

// Stop ends the run after the entry in hand; "Stop" stays greyed until
// then, so that a second click cannot start the next run. Greying it moves
// the focus away: it comes back to "Copy" when the run ends.
Reaction RunController::StopRun(bool button_has_focus) {
  if (!running() || stopping()) return {};
  Stop();
  refocus_ = refocus_ || button_has_focus;
  Reaction reaction;
  reaction.kind = Reaction::Kind::kStopping;
  return reaction;
}

Reaction RunController::Escape(bool button_has_focus) { return StopRun(button_has_focus); }

EnterDoes RunController::Enter(Focus focus) const {
  if (focus == Focus::kOtherButton) return EnterDoes::kClickFocused;
  return running() ? EnterDoes::kNothing : EnterDoes::kCopy;
}

Reaction RunController::Close(bool button_has_focus) {
  if (!running()) {
    Reaction reaction;
    reaction.kind = Reaction::Kind::kClose;
    return reaction;
  }
  close_after_run_ = true;
  Reaction reaction = StopRun(button_has_focus);
  reaction.kind = Reaction::Kind::kStopping;  // stopping already, or now
  return reaction;
}

Ending RunController::RunEnded() {
  Ending ending;
  if (!running()) return ending;
  ending.ended = true;
  ending.failure = Finish();
  ending.refocus = std::exchange(refocus_, false);
  ending.close = std::exchange(close_after_run_, false);
  return ending;
}

std::optional<RunFailure> RunController::Finish() {
  if (!running()) return std::nullopt;
  worker_.Join();
  if (next_undo_) undo_ = std::move(*std::exchange(next_undo_, std::nullopt));
  return std::exchange(failure_, std::nullopt);
}

}  // namespace vendrel
