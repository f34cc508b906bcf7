#include "cli/times_commands.h"

#include <cstdio>

#include "transfer/escape.h"
#include "transfer/root_checks.h"

namespace vendrel::cli {

namespace {

int Refuse(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "vendrel-cli: %s\n", Escaped(message).c_str());
  return 2;
}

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

int SaveCommand(FileSystem& fs, const Options& options) {
  const std::string& name = options.save_file;
  std::unique_ptr<Folder> original;
  Result result = fs.OpenRoot(options.original, Tree::kOriginal, original);
  if (!result.ok()) return Refuse(options.original + ": " + result.reason);
  if (Result outside = CheckFileOutside(fs, name, *original, options.original); !outside.ok()) {
    return Refuse(outside.reason);
  }
  // Written under a temporary name and renamed when whole, so that a killed
  // save never leaves a half file under the name.
  const std::string partial = name + ".partial";
  std::unique_ptr<DataFile> out;
  result = DataFile::CreateNew(partial, out);
  if (result.code == Result::kFailed && RemoveFile(partial).ok()) {
    result = DataFile::CreateNew(partial, out);  // one a killed save left behind
  }
  if (!result.ok()) return Refuse(partial + ": " + result.reason);
  PrintSink sink(options.quiet);
  SaveOutcome outcome;
  result = SaveTimes(fs, options.original, std::move(original), *out, sink, options.walk.exclude,
                     outcome);
  if (result.ok()) result = out->Sync();
  const Result closed = out->Close();
  if (result.ok()) result = closed;
  if (result.ok()) result = RenameReplacing(partial, name);
  if (!result.ok()) {
    RemoveFile(partial);
    return Refuse(name + ": " + result.reason);
  }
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
  return outcome.unreadable + outcome.unlisted == 0 ? 0 : 1;
}

int UndoCommand(FileSystem& fs, const Options& options) {
  std::unique_ptr<DataFile> journal;
  if (Result opened = DataFile::OpenForReading(options.undo_file, journal); !opened.ok()) {
    return Refuse(options.undo_file + ": " + opened.reason);
  }
  PrintSink sink(options.quiet);
  UndoOutcome outcome;
  const Result undone = UndoJournal(fs, *journal, options.copy, sink, outcome);
  if (!undone.ok()) return Refuse(options.undo_file + ":" + undone.reason);
  std::fflush(stdout);
  Say(std::to_string(outcome.restored) + " restored, " + std::to_string(outcome.failed) +
      " not restored");
  return outcome.failed == 0 ? 0 : 1;
}

Result OpenTimesFile(const std::string& name, FileSystem& native, int jobs,
                     std::unique_ptr<TimesFileSystem>& times) {
  std::unique_ptr<DataFile> file;
  Result result = DataFile::OpenForReading(name, file);
  if (!result.ok()) {
    times.reset();
    return Result::Failed(name + ": " + result.reason);
  }
  result = TimesFileSystem::Open(std::move(file), native, times, {.threads = jobs});
  if (!result.ok()) return Result::Failed(name + ":" + result.reason);
  return result;
}

Result CreateJournal(const std::string& name, const std::string& copy_root,
                     std::unique_ptr<DataFile>& journal) {
  Result result = DataFile::CreateNew(name, journal);
  if (!result.ok()) {
    return Result::Failed(
        name + ": " + result.reason +
        (result.code == Result::kFailed ? " (a journal is never overwritten)" : ""));
  }
  result = journal->Append(TimesHeader(kJournalFormat, copy_root));
  if (result.ok()) result = journal->Sync();
  if (!result.ok()) {
    journal.reset();
    return Result::Failed(name + ": " + result.reason);
  }
  return result;
}

}  // namespace vendrel::cli
