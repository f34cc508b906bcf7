#include "cli/times_commands.h"

#include "cli/folders.h"

#include <cstdio>

#include "transfer/escape.h"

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
  FsResult result;
  std::unique_ptr<Folder> original = fs.OpenRoot(options.original, Tree::kOriginal, result);
  if (!original) return Refuse(options.original + ": " + result.reason);
  const std::string inside = FileInsideProblem(fs, name, *original, options.original);
  if (!inside.empty()) return Refuse(inside);
  // Written under a temporary name and renamed when whole, so that a killed
  // save never leaves a half file under the name.
  const std::string partial = name + ".partial";
  std::unique_ptr<DataFile> out = DataFile::CreateNew(partial, result);
  if (!out && result.code == FsResult::kFailed && RemoveFile(partial).code == FsResult::kOk) {
    out = DataFile::CreateNew(partial, result);  // one a killed save left behind
  }
  if (!out) return Refuse(partial + ": " + result.reason);
  PrintSink sink(options.quiet);
  SaveOutcome outcome;
  result = SaveTimes(fs, options.original, std::move(original), *out, sink, options.walk.exclude,
                     outcome);
  if (result.code == FsResult::kOk) result = out->Sync();
  const FsResult closed = out->Close();
  if (result.code == FsResult::kOk) result = closed;
  if (result.code == FsResult::kOk) result = RenameReplacing(partial, name);
  if (result.code != FsResult::kOk) {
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
  FsResult result;
  std::unique_ptr<DataFile> journal = DataFile::OpenForReading(options.undo_file, result);
  if (!journal) return Refuse(options.undo_file + ": " + result.reason);
  PrintSink sink(options.quiet);
  UndoOutcome outcome;
  const std::string problem = UndoJournal(fs, *journal, options.copy, sink, outcome);
  if (!problem.empty()) return Refuse(options.undo_file + ":" + problem);
  std::fflush(stdout);
  Say(std::to_string(outcome.restored) + " restored, " + std::to_string(outcome.failed) +
      " not restored");
  return outcome.failed == 0 ? 0 : 1;
}

std::unique_ptr<TimesFileSystem> OpenTimesFile(const std::string& name, FileSystem& native,
                                               std::string& problem) {
  FsResult result;
  std::unique_ptr<DataFile> file = DataFile::OpenForReading(name, result);
  if (!file) {
    problem = name + ": " + result.reason;
    return nullptr;
  }
  std::unique_ptr<TimesFileSystem> times = TimesFileSystem::Open(std::move(file), native, problem);
  if (!times) problem = name + ":" + problem;
  return times;
}

std::unique_ptr<DataFile> CreateJournal(const std::string& name, const std::string& new_root,
                                        std::string& problem) {
  FsResult result;
  std::unique_ptr<DataFile> journal = DataFile::CreateNew(name, result);
  if (!journal) {
    problem = name + ": " + result.reason +
              (result.code == FsResult::kFailed ? " (a journal is never overwritten)" : "");
    return nullptr;
  }
  result = journal->Append(TimesHeader(kJournalFormat, new_root));
  if (result.code == FsResult::kOk) result = journal->Sync();
  if (result.code != FsResult::kOk) {
    problem = name + ": " + result.reason;
    return nullptr;
  }
  return journal;
}

}  // namespace vendrel::cli
