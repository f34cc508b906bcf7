/*
 * Takes a run or an undo up to the point where it may start, stopping at the first obstacle.
 * CheckRoots leaves both roots open in CheckedRoots, and PrepareFiles uses them from there without
 * testing them, so it may follow only a check that did not refuse. Each function resets its main
 * output first, so nothing from an earlier attempt carries over.
 */
#include "transfer/run/preflight.h"

#include "transfer/journal/journal.h"
#include "transfer/run/distinct_files.h"
#include "transfer/walk/time_compare.h"

namespace vendrel {

RunCheck CheckRoots(FileSystem& fs, const RootsRequest& request, CheckedRoots& roots) {
  roots = CheckedRoots{};
  RunCheck check;
  // The order matters: CheckRootsApart dereferences both folders, which are sure to be open only
  // once OpenRoots has succeeded.
  if (!OpenRoots(fs, request.folders, roots.opened, check.problem, request.first) ||
      (request.apart && !CheckRootsApart(fs, request.folders, roots.opened, check.problem))) {
    check.verdict = RunCheck::Verdict::kRefused;
    return check;
  }
  if (request.swap_guard) {
    check.swap = LookForSwap(fs, request.folders, roots.opened);
    // Asking first is no early return: the notes below are still filled in, so the run can go on
    // with these same roots if the user agrees.
    if (check.swap.swapped) check.verdict = RunCheck::Verdict::kAskFirst;
    roots.listed = check.swap.listed;
  }
  roots.not_held = TimesNotHeldNote(fs, *roots.opened.copy);
  roots.listing_moves = ListingMovesAccessNote(fs, *roots.opened.original);
  return check;
}

bool PrepareFiles(FileSystem& native, FileSystem& fs, const RunFileNames& names,
                  const Roots& folders, CheckedRoots& roots, RunFiles& files,
                  FileProblem& problem) {
  files = RunFiles{};
  // Emptying `files` also drops a run log that was already open when the journal failed, so the
  // caller never holds half a set.
  const auto refuse = [&](FileProblem::Which which, Result result) {
    problem = {which, std::move(result)};
    files = RunFiles{};
    return false;
  };
  // CheckDistinctFiles blames the later of two clashing files, so this order makes the log answer
  // for a clash with the times file or the journal.
  std::vector<RunFile> named;
  if (names.times != nullptr) {
    named.push_back({.role = names.times_role, .name = names.times_name, .opened = names.times});
  }
  if (!names.journal.empty()) {
    named.push_back({.role = names.journal_role, .name = names.journal, .must_be_new = true});
  }
  if (!names.log.empty()) named.push_back({.role = names.log_role, .name = names.log});
  Folder& original = *roots.opened.original;
  Folder& copy = *roots.opened.copy;
  if (Result distinct =
          CheckDistinctFiles(native, named, original, folders.original, copy, folders.copy);
      !distinct.ok()) {
    // The result's subject is compared with the journal's name as given; whatever is not about
    // that name is filed under the log.
    const bool journal = !names.journal.empty() && distinct.subject == names.journal;
    return refuse(journal ? FileProblem::Which::kJournal : FileProblem::Which::kLog,
                  std::move(distinct));
  }
  // Records are no tree on disk: with --from nothing can lie inside it.
  if (!names.journal.empty() && names.times == nullptr) {
    if (Result outside = CheckFileOutside(native, names.journal, original, folders.original);
        !outside.ok()) {
      return refuse(FileProblem::Which::kJournal, std::move(outside));
    }
  }
  files.log = std::make_unique<RunLog>(names.log);
  const FileId original_id = original.id();
  if (Result opened = files.log->Open(&original_id); !opened.ok()) {
    return refuse(FileProblem::Which::kLog, std::move(opened).About(names.log));
  }
  if (!names.journal.empty()) {
    // This stays the last step that can fail, since `refuse` releases open files but deletes none.
    // The volume is asked of `fs`, the layer the copy was opened on, not of `native`.
    if (Result created = CreateJournal(names.journal, folders.copy, copy, files.journal,
                                       names.journal_folder, fs.VolumeIdOf(copy));
        !created.ok()) {
      return refuse(FileProblem::Which::kJournal, std::move(created));
    }
  }
  return true;
}

Result PrepareUndo(FileSystem& fs, const std::string& journal_name, const std::string& copy_name,
                   PrivateFolder* folder, PreparedUndo& undo) {
  undo = PreparedUndo{};
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
  // kept.
  const std::string file_name = journal_name.substr(journal_name.find_last_of(kSeparator) + 1);
  if (Result opened = folder != nullptr ? folder->OpenForReading(file_name, undo.journal)
                                        : DataFile::OpenForReading(journal_name, undo.journal);
      !opened.ok()) {
    return std::move(opened).About(journal_name);
  }
  if (Result opened = fs.OpenRoot(copy_name, Tree::kCopy, undo.copy); !opened.ok()) {
    return std::move(opened).About(copy_name);
  }
  JournalTree tree;
  if (Result read = ReadJournalTree(*undo.journal, tree, undo.empty); !read.ok()) {
    return std::move(read).About(journal_name);
  }
  // An empty journal leaves `match` at its default, so callers must look at `empty` first.
  if (undo.empty) return Result::Ok();
  return MatchJournalTree(fs, *undo.copy, copy_name, tree, journal_name, undo.match);
}

}  // namespace vendrel
