// vendrel-cli: repairs the timestamps of a copied tree from the command line.
#include "cli/cli.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define VENDREL_ISATTY(stream) _isatty(_fileno(stream))
#else
#include <unistd.h>
#define VENDREL_ISATTY(stream) isatty(fileno(stream))
#endif

#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/times_commands.h"
#include "transfer/core/escape.h"
#include "transfer/core/threads.h"
#include "transfer/journal/journal.h"
#include "transfer/run/preflight.h"
#include "transfer/run/repair_run.h"
#include "transfer/run/run_summary.h"

namespace vendrel::cli {

namespace {

constexpr char kProgram[] = "vendrel-cli";

// The one line before exit 2. It names the user's paths, escaped as every
// report line is, so that no path can forge a line of its own.
int Fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, Escaped(message).c_str());
  return 2;
}

// Prints the lines (all, or only problems with -q), counts them for the
// summary, and keeps a progress line on a terminal's standard error. With
// `each_line` every line is flushed as it comes (a run paused at each folder
// is one to watch, even through a file or a pipe); otherwise lines leave a
// buffer at a time.
class ConsoleSink final : public LineSink {
 public:
  ConsoleSink(bool quiet, bool progress, bool each_line)
      : quiet_(quiet),
        progress_(progress),
        each_line_(each_line),
        stdout_is_terminal_(VENDREL_ISATTY(stdout)) {
    start_ = last_progress_ = std::chrono::steady_clock::now();
  }

  void AddLine(LineKind kind, std::string_view line) override {
    counts_.Add(kind);
    if (!quiet_ || IsProblem(kind)) {
      if (progress_shown_ && stdout_is_terminal_) ClearProgress();
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      if (each_line_) std::fflush(stdout);
    }
    if (progress_ && kind != LineKind::kOriginalFolder && ++since_check_ >= 64) {
      since_check_ = 0;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress_ >= std::chrono::milliseconds(100)) {
        last_progress_ = now;
        ShowProgress(now);
      }
    }
  }

  const LineCounts& counts() const { return counts_; }

  void ClearProgress() {
    if (!progress_shown_) return;
    std::fflush(stdout);
    std::fputs("\r\x1b[K", stderr);
    progress_shown_ = false;
  }

 private:
  void ShowProgress(std::chrono::steady_clock::time_point now) {
    std::fflush(stdout);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const size_t entries = counts_.entries();
    std::fprintf(stderr, "\r%zu entries, %.0f entries/s\x1b[K", entries,
                 seconds > 0 ? static_cast<double>(entries) / seconds : 0.0);
    std::fflush(stderr);
    progress_shown_ = true;
  }

  bool quiet_, progress_, each_line_, stdout_is_terminal_;
  bool progress_shown_ = false;
  unsigned since_check_ = 0;
  LineCounts counts_;
  std::chrono::steady_clock::time_point start_, last_progress_;
};

// The one line for a root that cannot be used, naming it as the command
// line does: ORIGINAL or NEW, then the path. With --from the original tree
// is the times file's records.
std::string RootLine(const RootProblem& problem, const Roots& roots, bool from_times_file) {
  const auto named = [&](Tree root) {
    if (root == Tree::kCopy) return "NEW " + roots.copy;
    return (from_times_file ? "the times file's root " : "ORIGINAL ") + roots.original;
  };
  const Tree other = problem.root == Tree::kCopy ? Tree::kOriginal : Tree::kCopy;
  switch (problem.kind) {
    case RootProblem::Kind::kEmpty:
      return std::string(problem.root == Tree::kCopy ? "the NEW" : "the ORIGINAL") +
             " folder's name is empty";
    case RootProblem::Kind::kUnusable:
      return named(problem.root) + ": " + problem.reason;
    case RootProblem::Kind::kSame:
      return named(problem.root) + ": is the same folder as " + named(other);
    case RootProblem::Kind::kInside:
      return named(problem.root) + ": lies inside " + named(other);
  }
  return named(problem.root);
}

std::string SwapLine(const SwapEvidence& swap, const Roots& roots) {
  return "NEW " + roots.copy + " (made " + BirthText(swap.copy_born, swap.original_born) +
         ") is older than ORIGINAL " + roots.original + " (made " +
         BirthText(swap.original_born, swap.copy_born) + "), and " + OlderCopiesText(swap) +
         ": the two look swapped (ORIGINAL comes first); --force runs anyway";
}

}  // namespace

int Main(int argc, char** argv) {
  Options options;
  const Result parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!parsed.ok()) return Fail(parsed.Text());
  if (options.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", kProgram, VENDREL_VERSION);
    return 0;
  }

  // Each root is opened once: the checks below are made on these folders
  // and the walk starts from them.
  const auto native = MakeNativeFileSystem();
  if (!options.save_file.empty()) return SaveCommand(*native, options);
  if (!options.undo_file.empty()) return UndoCommand(*native, options);
  FileSystem* fs = native.get();
  std::unique_ptr<TimesFileSystem> times;
  if (!options.from_file.empty()) {
    if (Result opened = OpenTimesFile(options.from_file, *native, options.walk.jobs, times);
        !opened.ok()) {
      return Fail(opened.Text());
    }
    options.original = times->root();
    fs = times.get();
  }
  const Roots folders{.original = options.original, .copy = options.copy};
  // With --from the records stand in for the original tree: the new tree is
  // the only one on disk, so there is nothing for it to overlap, and no
  // birth times to compare.
  CheckedRoots roots;
  const RunCheck check = CheckRoots(*fs,
                                    {.folders = folders,
                                     .first = Tree::kOriginal,
                                     .apart = times == nullptr,
                                     .swap_guard = times == nullptr && !options.force},
                                    roots);
  if (check.verdict == RunCheck::Verdict::kRefused) {
    return Fail(RootLine(check.problem, folders, times != nullptr));
  }
  if (check.verdict == RunCheck::Verdict::kAskFirst) return Fail(SwapLine(check.swap, folders));
  options.walk.listed_before = std::move(roots.listed);
  // Previews and checks change nothing, the log included.
  const bool logs = options.walk.action == WalkAction::kSet && !options.log_file.empty();
  RunFileNames names;
  names.log = logs ? options.log_file : std::string();
  names.journal = options.journal_file;
  if (times) {
    names.times = &times->file();
    names.times_name = options.from_file;
  }
  RunFiles files;
  FileProblem problem;
  if (!PrepareFiles(*native, *fs, names, folders, roots, files, problem)) {
    return Fail(problem.result.Text());
  }
  RunLog& log = *files.log;
  std::unique_ptr<DataFile>& journal = files.journal;
  const std::string& not_held = roots.not_held;
  const std::string& listing_moves = roots.listing_moves;

  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  ConsoleSink sink(options.quiet, !options.quiet && VENDREL_ISATTY(stderr),
                   options.walk.pause.count() > 0);
  std::atomic<uint64_t> excluded{0};
  options.walk.excluded = &excluded;
  StopSignal stop;
  options.walk.stop = &stop;
  const StopOnInterrupt interrupts(stop);
  RunEnd end = RunEnd::kFinished;
  try {
    end = journal ? JournaledRepairRun(*fs, log, sink, folders, std::move(roots.opened),
                                       options.walk, *journal, options.journal_file)
                  : RepairRun(*fs, log, sink, folders, std::move(roots.opened), options.walk);
    log.Close();
  } catch (const RunLogError& error) {
    sink.ClearProgress();
    return Fail(error.file_name() + ": " + error.what());
  } catch (const ThreadsUnavailable& error) {
    // Refused before any change: the journal holds none, and its name is
    // free for the next try.
    sink.ClearProgress();
    if (journal) {
      journal.reset();
      RemoveFile(options.journal_file);
    }
    return Fail(error.what());
  }
  sink.ClearProgress();
  if (journal) {
    const Result closed = journal->Close();
    if (!closed.ok()) return Fail(closed.About(options.journal_file).Text());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return Fail(std::string("standard output: ") + std::strerror(errno));
  }
  std::optional<uint64_t> left_out;
  if (!options.walk.exclude.empty()) left_out = excluded.load();
  std::string summary = Summary(sink.counts(), options.walk.action, left_out);
  const Interrupt interrupt = interrupts.received();
  if (interrupt != Interrupt::kNone) {
    const std::string name = InterruptName(interrupt);
    summary += end == RunEnd::kStopped ? "; stopped by " + name
                                       : "; " + name + " came, but the run finished";
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, summary.c_str());
  // Escaped: a FUSE file system's name is whatever its mounter chose.
  for (const std::string& note : {not_held, listing_moves}) {
    if (!note.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, Escaped(note).c_str());
  }
  SayThreadShortfall();
  if (times && times->rounded() > 0) {
    std::fprintf(stderr,
                 "%s: %llu records hold times this system cannot keep exactly; they got the "
                 "nearest it can\n",
                 kProgram, static_cast<unsigned long long>(times->rounded()));
  }
  if (interrupt != Interrupt::kNone) return InterruptExitStatus(interrupt);
  return sink.counts().AllDone() ? 0 : 1;
}

}  // namespace vendrel::cli
