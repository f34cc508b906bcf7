/*
 * Runs --save and --undo from the opening of their files to the exit status, and opens the times
 * file that --from reads. Lines about entries go through a PrintSink to stdout, while refusals and
 * summaries go to stderr after stdout is flushed, so the two keep their order on a shared
 * terminal. A refusal gives status 2, a finished command 1 where something was left out and 0
 * otherwise; an interrupted undo gives the interrupt's own status.
 */
#include "cli/times_commands.h"

#include <cstdio>

#include "cli/interrupt.h"
#include "transfer/core/escape.h"
#include "transfer/core/threads.h"
#include "transfer/journal/journal.h"
#include "transfer/run/preflight.h"
#include "transfer/run/root_checks.h"
#include "transfer/times/times_save.h"
#include "transfer/walk/time_compare.h"

namespace vendrel::cli {

namespace {

// Escapes the whole message itself, so callers pass names raw; escaping them first would do it
// twice.
int Refuse(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "vendrel-cli: %s\n", Escaped(message).c_str());
  return 2;
}

// Prints the message as it stands, so callers put names through Escaped before they build it.
void Say(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "vendrel-cli: %s\n", message.c_str());
}

// Prints every line, or with -q only the problems.
class PrintSink final : public LineSink {
 public:
  explicit PrintSink(bool quiet) : quiet_(quiet) {}
  void AddLine(LineKind kind, std::string_view line) override {
    if (quiet_ && !IsProblem(kind)) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }

 private:
  bool quiet_;
};

}  // namespace

void SayThreadShortfall() {
  if (const std::string shortfall = TakeThreadShortfall(); !shortfall.empty()) Say(shortfall);
}

int SaveCommand(FileSystem& fs, const Options& options) {
  const std::string& name = options.save_file;
  std::unique_ptr<Folder> original;
  Result result = fs.OpenRoot(options.original, Tree::kOriginal, original);
  if (!result.ok()) return Refuse(result.About(options.original).Text());
  if (Result outside = CheckFileOutside(fs, name, *original, options.original); !outside.ok()) {
    return Refuse(outside.Text());
  }
  // Asked while `original` is still held here, since SaveTimesFile takes the folder over; the note
  // is printed after the summary.
  const std::string listing_moves = ListingMovesAccessNote(fs, *original);
  PrintSink sink(options.quiet);
  SaveOutcome outcome;
  result = SaveTimesFile(fs, options.original, std::move(original), name, sink,
                         options.walk.exclude, outcome);
  if (!result.ok()) return Refuse(result.Text());
  std::fflush(stdout);
  std::string summary = std::to_string(outcome.records) + " records saved to " + Escaped(name);
  if (outcome.unreadable > 0) summary += ", " + std::to_string(outcome.unreadable) + " not saved";
  if (!options.walk.exclude.empty()) {
    summary += ", " + std::to_string(outcome.excluded) + " excluded";
  }
  if (outcome.unlisted > 0) {
    summary += ", " + std::to_string(outcome.unlisted) + " folders not listed";
  }
  Say(summary);
  if (!listing_moves.empty()) Say(Escaped(listing_moves));
  // Excluded entries do not count as a shortfall: 5 excluded with 0 unreadable and 0 unlisted
  // still gives 0, while one unlisted folder gives 1.
  return outcome.unreadable + outcome.unlisted == 0 ? 0 : 1;
}

int UndoCommand(FileSystem& fs, const Options& options) {
  PreparedUndo undo;
  if (const Result prepared = PrepareUndo(fs, options.undo_file, options.copy, nullptr, undo);
      !prepared.ok()) {
    return Refuse(prepared.Text());
  }
  if (undo.empty) {
    Say(Escaped(options.undo_file) +
        ": holds no change (its run ended before its first, killed or out of disk space); "
        "nothing to undo");
    return 0;
  }
  const TreeMatch& match = undo.match;
  PrintSink sink(options.quiet);
  const bool dry_run = options.walk.action == WalkAction::kDryRun;
  sink.AddLine(LineKind::kNote,
               "*** " + std::string(dry_run ? "A dry run of undoing " : "Undoing ") +
                   Escaped(options.undo_file) + " on " + Escaped(options.copy) + ": " + match.how);
  // Declared before `interrupts`, which is built on it, so that it is destroyed after it.
  StopSignal stop;
  const StopOnInterrupt interrupts(stop);
  UndoOutcome outcome;
  const Result undone = UndoJournal(
      fs, *undo.journal, options.undo_file, options.copy, *undo.copy, sink,
      {.jobs = options.walk.jobs, .dry_run = dry_run, .tree = &match, .stop = &stop}, outcome);
  if (!undone.ok()) return Refuse(undone.Text());
  std::fflush(stdout);
  if (outcome.torn) {
    Say(Escaped(options.undo_file) +
        ": its last line is cut off (the run ended while writing it); left out, as its change "
        "was never made");
  }
  // A dry run counts the same way: 12 and 3 read "12 would be restored, 3 not restored" and give
  // status 1.
  std::string summary = std::to_string(outcome.restored) +
                        (dry_run ? " would be restored, " : " restored, ") +
                        std::to_string(outcome.not_restored) + " not restored";
  const Interrupt interrupt = interrupts.received();
  if (interrupt != Interrupt::kNone) {
    // An interrupt can come too late to stop anything; the summary then says that the undo
    // finished, but the status below is still the interrupt's.
    summary += outcome.stopped
                   ? std::string("; stopped by ") + InterruptName(interrupt)
                   : std::string("; ") + InterruptName(interrupt) + " came, but the undo finished";
  }
  Say(summary);
  SayThreadShortfall();
  if (interrupt != Interrupt::kNone) return InterruptExitStatus(interrupt);
  return outcome.not_restored == 0 ? 0 : 1;
}

Result OpenTimesFile(const std::string& name, FileSystem& native, int jobs,
                     std::unique_ptr<TimesFileSystem>& times) {
  std::unique_ptr<DataFile> file;
  Result result = DataFile::OpenForReading(name, file);
  // TimesFileSystem::Open is not reached on this path, so `times` is cleared here to keep the
  // promise of null on failure.
  if (!result.ok()) {
    times.reset();
    return std::move(result).About(name);
  }
  result = TimesFileSystem::Open(std::move(file), native, times, {.threads = jobs});
  return std::move(result).About(name);
}

}  // namespace vendrel::cli
