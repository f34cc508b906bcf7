// The journal of a run, and undoing it: the run's side of vendrel-cli's
// --journal and --undo, free of any front end, for the command line and a
// window's run alike. The file's format is in transfer/journal/journal_file.h.
//
// A journaled run plans, then changes. The walk reads each counterpart's
// status and hands on the change it would make (WalkAction::kPlan); the
// journal gathers the changes with the lines around them in chunks, and for
// each chunk appends its records and syncs them, makes its changes (each
// checked again: see transfer/journal/change_applier.h), appends "x" records for the
// changes not made, and passes the lines on to the sink and the run log with
// each change's outcome. So no entry changes before its record is on disk,
// the journal holds exactly the changes made (and the ones it was about to
// make when the run was killed), and the report is that of the same run
// without a journal. The journal's threads sync one chunk while they make
// the changes of the one before, and the walk goes on with the next. A
// chunk goes on once full or once its first line is a tenth of a second
// old, also while the walk waits for something slow, and its lines as soon
// as its changes are made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"
#include "transfer/core/line_sink.h"
#include "transfer/core/stop_signal.h"
#include "transfer/journal/journal_file.h"
#include "transfer/run/repair_run.h"
#include "transfer/run/run_log.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

// The reason of "Not modified: " for an entry that changed between the walk
// reading its status and the journal making its change.
inline constexpr std::string_view kChangedSinceRead = "changed since it was read";
inline constexpr std::string_view kReplacedSinceRead = "replaced since it was read";

// Creates the journal `name` for a run on the new tree's root `copy`
// (opened already; `copy_name` as the user named it): exclusively, since an
// existing file may be the only way back from an earlier run and is never
// overwritten (an empty one, a journal whose run never wrote its header, is
// taken over: see DataFile::CreateOrTakeEmpty); then writes its header and
// syncs the file and the folder that holds it, so that a crash cannot lose
// it. Its header names `volume`, the copy's file system (VolumeIdOf), so
// that undo finds the tree once it is mounted again. With `in`, the journal is made in that held
// folder (`name` is then its path there: the folder's path, the separator and the file's name).
// Fails (about NAME), with `journal` null, when it cannot be made.
Result CreateJournal(const std::string& name, const std::string& copy_name, const Folder& copy,
                     std::unique_ptr<DataFile>& journal, PrivateFolder* in = nullptr,
                     const VolumeId& volume = {});

// A Copy run (transfer/run/repair_run.h) from the roots `opened`, whose every
// change is written to `journal` (made by CreateJournal) and synced before
// it is made, on options.jobs threads of the walk's and as many of the
// journal's (fewer where descriptors are short; they take their own out of
// what the walk may hold open). The lines, their order, the run-log records
// and the way the run ends are those of the same run without a journal,
// except where an entry changed between the walk reading it and the journal
// changing it (`Not modified: NEW/PATH (changed since it was read)`). The
// lines and records of the walk come from one of the journal's threads, one
// at a time, in order; the run's own before and after them from the
// caller's. A stop request ends the walk as it does without a journal; what
// it planned is made and reported. Throws RunLogError naming `journal_name` when the
// journal cannot be written, and as RepairRun does for the run log; then the
// changes already synced are made, and the lines of those made are added
// (without records), before it throws.
RunEnd JournaledRepairRun(FileSystem& fs, RunLog& log, LineSink& sink, const Roots& roots,
                          OpenedRoots opened, const WalkOptions& options, DataFile& journal,
                          const std::string& journal_name);

struct UndoOptions {
  int jobs = 1;  // threads that check the journal and put times back
  // Checks each change as undo would and sets nothing: "Would restore:
  // NEW/PATH" for each it would put back, "Not restored: ..." as undo says.
  bool dry_run = false;
  // How the entries are told (MatchJournalTree, made by the caller for the
  // first line it shows); null: undo matches the tree itself.
  const TreeMatch* tree = nullptr;
  // When given and requested, the undo ends after the stretches in hand
  // (a few hundred changes each).
  const StopSignal* stop = nullptr;
};

// What UndoJournal did.
struct UndoOutcome {
  uint64_t restored = 0;      // "Restored: NEW/PATH": back as before the run (or would be)
  uint64_t not_restored = 0;  // "Not restored: NEW/PATH (reason)"
  // The journal's last line was cut off (the run ended while writing it)
  // and was left out: its change was never made.
  bool torn = false;
  bool stopped = false;
  // The journal holds no header: its run made no change (it was killed, or
  // its disk was full, before the header was whole).
  bool empty = false;
};

// Puts back what the run of `journal` changed in the tree at `copy` (opened
// already; `copy_name` as the user named it), the last change first, on
// options.jobs threads: the journal is taken in stretches, the last first,
// each undone last first on one thread, and the lines come in that order.
// An entry is set back only where it is still the entry the run changed and
// still has the times the run gave it; one that already has its times from
// before the run counts as restored; one that was changed since, or
// replaced by another, is left alone ("Not restored: NEW/PATH (changed
// since the run)"). Changes the journal marks as not made are left out.
// Lines go to `sink`, on the calling thread: "Restored: NEW/PATH" or "Not
// restored: NEW/PATH (reason)". Fails before any change, with one line
// naming the journal (`journal_name`), when it is malformed
// ("NAME:LINE: reason") or was made on another tree than `copy`
// (MatchJournalTree: "COPY: is not the tree the journal NAME was made on:
// why"). A journal that holds no change (ReadJournal's empty) changes
// nothing and says so (UndoOutcome::empty).
Result UndoJournal(FileSystem& fs, const DataFile& journal, const std::string& journal_name,
                   const std::string& copy_name, Folder& copy, LineSink& sink,
                   const UndoOptions& options, UndoOutcome& outcome);

}  // namespace vendrel
