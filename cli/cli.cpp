// vendrel-cli: repairs the timestamps of a copied tree from the command line.
#include "cli/cli.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

#include "cli/options.h"
#include "cli/times_commands.h"
#include "transfer/copy_run.h"

namespace vendrel::cli {

namespace {

constexpr char kProgram[] = "vendrel-cli";

int Fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 2;
}

// Prints the lines (all, or only problems with -q), counts them for the
// summary, and keeps a progress line on a terminal's standard error.
class ConsoleSink final : public LineSink {
 public:
  ConsoleSink(bool quiet, bool progress)
      : quiet_(quiet), progress_(progress), stdout_is_terminal_(VENDREL_ISATTY(stdout)) {
    start_ = last_progress_ = std::chrono::steady_clock::now();
  }

  void AddLine(LineKind kind, std::string_view line) override {
    ++counts_[static_cast<size_t>(kind)];
    if (!quiet_ || IsProblem(kind)) {
      if (progress_shown_ && stdout_is_terminal_) ClearProgress();
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    if (progress_ && kind != LineKind::kOriginalDirectory && ++since_check_ >= 64) {
      since_check_ = 0;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress_ >= std::chrono::milliseconds(100)) {
        last_progress_ = now;
        ShowProgress(now);
      }
    }
  }

  size_t count(LineKind kind) const { return counts_[static_cast<size_t>(kind)]; }
  size_t entries() const {
    return count(LineKind::kModified) + count(LineKind::kNotCopied) +
           count(LineKind::kNotModified) + count(LineKind::kSame) + count(LineKind::kDiffers);
  }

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
    std::fprintf(stderr, "\r%zu entries, %.0f entries/s\x1b[K", entries(),
                 seconds > 0 ? static_cast<double>(entries()) / seconds : 0.0);
    std::fflush(stderr);
    progress_shown_ = true;
  }

  bool quiet_, progress_, stdout_is_terminal_;
  bool progress_shown_ = false;
  unsigned since_check_ = 0;
  std::array<size_t, kLineKindCount> counts_{};
  std::chrono::steady_clock::time_point start_, last_progress_;
};

std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Empty when ORIGINAL and NEW are distinct folders neither of which holds the
// other; a walk over overlapping trees would repair entries from themselves.
std::string OverlapProblem(FileSystem& fs, const Options& options) {
  FsResult result;
  const auto original = fs.OpenRoot(options.original, Tree::kOriginal, result);
  if (!original) return options.original + ": " + result.reason;
  const auto copy = fs.OpenRoot(options.copy, Tree::kNew, result);
  if (!copy) return options.copy + ": " + result.reason;
  if (original->id() == copy->id()) {
    return options.copy + ": is the same folder as " + options.original;
  }
  std::error_code error;
  const auto a = std::filesystem::canonical(FromUtf8(options.original), error);
  const auto b = std::filesystem::canonical(FromUtf8(options.copy), error);
  if (error) return {};
  const auto inside = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
      if (i == inner.end() || *i != *o) return false;
    }
    return true;
  };
  if (inside(b, a)) return options.copy + ": lies inside " + options.original;
  if (inside(a, b)) return options.original + ": lies inside " + options.copy;
  return {};
}

std::string Summary(const ConsoleSink& sink, WalkAction action) {
  const auto n = [&](LineKind kind) { return std::to_string(sink.count(kind)); };
  switch (action) {
    case WalkAction::kCheck:
      return n(LineKind::kSame) + " same, " + n(LineKind::kDiffers) + " differ, " +
             n(LineKind::kNotCopied) + " not copied, " + n(LineKind::kNotModified) +
             " not modified";
    case WalkAction::kDryRun:
      return "dry run: " + n(LineKind::kModified) + " would be modified, " +
             n(LineKind::kNotCopied) + " not copied, " + n(LineKind::kNotModified) +
             " not modified; nothing was changed";
    case WalkAction::kSet:
      break;
  }
  std::string summary = n(LineKind::kModified) + " modified, " + n(LineKind::kNotCopied) +
                        " not copied, " + n(LineKind::kNotModified) + " not modified";
  if (sink.count(LineKind::kUnlistedDirectory) > 0) {
    summary += ", " + n(LineKind::kUnlistedDirectory) + " folders not listed";
  }
  return summary;
}

}  // namespace

int Main(int argc, char** argv) {
  Options options;
  const std::string problem = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!problem.empty()) return Fail(problem);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", kProgram, VENDREL_VERSION);
    return 0;
  }

  const auto native = MakeNativeFileSystem();
  if (!options.save_file.empty()) return SaveCommand(*native, options);
  if (!options.undo_file.empty()) return UndoCommand(*native, options);
  FileSystem* fs = native.get();
  std::unique_ptr<TimesFileSystem> times;
  if (!options.from_file.empty()) {
    // The records stand in for the original tree; the new tree is the only
    // one on disk, so there is nothing for it to overlap.
    std::string problem;
    times = OpenTimesFile(options.from_file, *native, problem);
    if (!times) return Fail(problem);
    options.original = times->root();
    fs = times.get();
  } else {
    const std::string overlap = OverlapProblem(*native, options);
    if (!overlap.empty()) return Fail(overlap);
  }
  std::unique_ptr<DataFile> journal;
  std::unique_ptr<JournalingFileSystem> journaling;
  if (!options.journal_file.empty()) {
    if (options.from_file.empty() && LiesInside(options.journal_file, options.original)) {
      return Fail(options.journal_file + ": lies inside " + options.original +
                  ", which is only read");
    }
    std::string problem;
    journal = CreateJournal(options.journal_file, options.copy, problem);
    if (!journal) return Fail(problem);
    journaling = std::make_unique<JournalingFileSystem>(*fs, *journal, options.journal_file,
                                                        options.walk.jobs);
    fs = journaling.get();
  }

  // Previews and checks change nothing, the log included.
  RunLog log(options.walk.action == WalkAction::kSet ? options.log_file : std::string());
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  ConsoleSink sink(options.quiet, !options.quiet && VENDREL_ISATTY(stderr));
  try {
    CopyRun(*fs, log, sink, options.copy, options.original, options.walk);
  } catch (const RunLogError& error) {
    sink.ClearProgress();
    return Fail(error.file_name() + ": " + error.what());
  }
  sink.ClearProgress();
  if (journal) {
    const FsResult closed = journal->Close();
    if (closed.code != FsResult::kOk) return Fail(options.journal_file + ": " + closed.reason);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return Fail(std::string("standard output: ") + std::strerror(errno));
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, Summary(sink, options.walk.action).c_str());
  if (times && times->rounded() > 0) {
    std::fprintf(stderr, "%s: %llu records hold times this system cannot keep exactly; they got the nearest it can\n",
                 kProgram, static_cast<unsigned long long>(times->rounded()));
  }
  const bool all_done = sink.count(LineKind::kNotCopied) == 0 &&
                        sink.count(LineKind::kNotModified) == 0 &&
                        sink.count(LineKind::kDiffers) == 0 &&
                        sink.count(LineKind::kUnlistedDirectory) == 0;
  return all_done ? 0 : 1;
}

}  // namespace vendrel::cli
