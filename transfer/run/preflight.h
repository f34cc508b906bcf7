// What stands before a run, in one order for the command line and both
// windows: the roots opened and checked (root_checks.h), the guard against
// swapped folders (swap_guard.h) and the notes the summary will carry; then
// the files the run writes: no file serves twice (distinct_files.h), the
// journal never inside the original tree, the run log opened, the journal
// created last, once every other refusal could have come. Nothing is created
// before then, so that a refused run can be tried again as it is. An undo is
// prepared the same way: its journal opened and its tree matched before any
// change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"
#include "transfer/journal/journal_file.h"
#include "transfer/run/root_checks.h"
#include "transfer/run/run_log.h"
#include "transfer/run/swap_guard.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

// The roots of a run and the checks they get.
struct RootsRequest {
  Roots folders;  // as the user named them, used exactly as given
  // The root opened, and so refused, first: the command line names ORIGINAL
  // first, the windows ask for the new folder first.
  Tree first = Tree::kOriginal;
  // Whether neither may hold the other, and whether their birth times are
  // compared for a swap: neither with --from, whose original tree is only
  // records; no swap guard with --force.
  bool apart = true;
  bool swap_guard = true;
};

// What stands in the way of a run once its roots are checked.
struct RunCheck {
  enum class Verdict : uint8_t {
    kReady,     // it may start
    kRefused,   // nothing starts; `problem` says which folder and why
    kAskFirst,  // the folders look swapped (`swap`): only if the user says so
  };
  Verdict verdict = Verdict::kReady;
  RootProblem problem;
  SwapEvidence swap;
};

// The roots, checked and open, as the walk starts from them.
struct CheckedRoots {
  OpenedRoots opened;
  // The original folders the swap guard listed, with their access times from
  // before (WalkOptions::listed_before).
  std::vector<ListedFolder> listed;
  // Said once after the summary: which time NEW's file system cannot hold
  // (TimesNotHeldNote), that listing moves the original folders' access
  // times (ListingMovesAccessNote); empty where there is nothing to say.
  std::string not_held, listing_moves;
};

// Opens and checks the roots of `request` on `fs` into `roots`: empty,
// missing, not a folder, the same folder, one inside the other; then the
// birth times for a swap. Unless refused, `roots` holds them open.
RunCheck CheckRoots(FileSystem& fs, const RootsRequest& request, CheckedRoots& roots);

// The files a run writes and reads besides its trees, each named as the
// front end names it ("--log", "the run log").
struct RunFileNames {
  std::string log, log_role = "--log";              // empty: no run log
  std::string journal, journal_role = "--journal";  // empty: no journal
  // The folder the journal is made in, held open (the window's state
  // folder); null: by its path.
  PrivateFolder* journal_folder = nullptr;
  // The times file of --from, open already, and its name; null: none.
  const DataFile* times = nullptr;
  std::string times_name, times_role = "--from";
};

// The run log and the journal, open for the run.
struct RunFiles {
  std::unique_ptr<RunLog> log;
  std::unique_ptr<DataFile> journal;  // null without one
};

// What refused a run's files: the file it is about (as RunFileNames names
// it) and why.
struct FileProblem {
  enum class Which : uint8_t { kLog, kJournal };
  Which which = Which::kLog;
  Result result;  // about the path that failed
};

// Prepares the files of a run on `roots` (checked by CheckRoots on `fs`):
// no file twice, none a root; the journal not inside the original tree
// (unless the original tree is records); the run log opened, refusing one
// inside the original tree; then the journal created, its header naming
// NEW's file system. `native` is the platform's layer, where the files lie.
// False, with `problem` set and nothing created, when one cannot be used.
bool PrepareFiles(FileSystem& native, FileSystem& fs, const RunFileNames& names,
                  const Roots& folders, CheckedRoots& roots, RunFiles& files, FileProblem& problem);

// An undo, ready to start.
struct PreparedUndo {
  std::unique_ptr<DataFile> journal;
  std::unique_ptr<Folder> copy;
  // The journal holds no change (its run ended before its header): there
  // is nothing to undo.
  bool empty = false;
  TreeMatch match;  // how its entries are told (UndoOptions::tree)
};

// Opens the journal `journal_name` (in `folder` where given, else by its
// path) and the tree `copy_name` on `fs`, reads the journal's header and
// matches the tree (MatchJournalTree). Fails, about the journal or the
// folder, before any change.
Result PrepareUndo(FileSystem& fs, const std::string& journal_name, const std::string& copy_name,
                   PrivateFolder* folder, PreparedUndo& undo);

}  // namespace vendrel
