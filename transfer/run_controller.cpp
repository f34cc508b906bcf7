#include "transfer/run_controller.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "transfer/copy_run.h"
#include "transfer/escape.h"
#include "transfer/run_log.h"
#include "transfer/run_summary.h"
#include "transfer/time_compare.h"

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

}  // namespace

std::string SummaryLine(const LineCounts& counts, WalkAction action, const std::string& not_held) {
  std::string line = "*** " + Summary(counts, action);
  if (!not_held.empty()) line += "; " + Escaped(not_held);
  return line;
}

std::string RunHeading(const Roots& folders, const std::string& mode_name) {
  return "*** Copying timestamps from " + Escaped(folders.original) + " to " +
         Escaped(folders.copy) + " (" + mode_name + ")";
}

RunController::RunController(LineSink& lines, std::function<void()> ended)
    : lines_(lines), ended_(std::move(ended)), file_system_(MakeNativeFileSystem()) {}

RunController::~RunController() {
  if (!running()) return;
  stop_.Request();
  worker_.join();
}

void RunController::SetFileSystem(std::unique_ptr<FileSystem> file_system) {
  Cancel();
  file_system_ = std::move(file_system);
}

RunCheck RunController::Check(RunRequest request) {
  Cancel();
  RunCheck check;
  OpenedRoots roots;
  // A window asks for the new folder first: its field is the first to fix.
  if (!OpenRoots(*file_system_, request.folders, roots, check.problem, Tree::kCopy) ||
      !CheckRootsApart(*file_system_, request.folders, roots, check.problem)) {
    check.verdict = RunCheck::Verdict::kRefused;
    return check;
  }
  check.swap = LookForSwap(*file_system_, request.folders, roots);
  if (check.swap.swapped) check.verdict = RunCheck::Verdict::kAskFirst;
  not_held_ = TimesNotHeldNote(*file_system_, *roots.copy);
  request_ = std::move(request);
  roots_ = std::move(roots);
  return check;
}

void RunController::Cancel() {
  request_.reset();
  roots_ = {};
  not_held_.clear();
}

void RunController::Start() {
  if (running() || !request_) return;
  RunRequest request = std::move(*request_);
  request_.reset();
  request.options.stop = &stop_;
  stop_.Reset();
  failure_.reset();
  // The worker has the request, the roots and the file layer to itself
  // until it ends: the window's thread touches none of them meanwhile.
  worker_ = std::thread([this, request = std::move(request), roots = std::move(roots_),
                         not_held = std::move(not_held_)]() mutable {
    try {
      RunLog log(request.log_file);
      RunLines lines(lines_, RunHeading(request.folders, request.mode_name));
      CopyRun(*file_system_, log, lines, request.folders, std::move(roots), request.options);
      log.Close();  // a failure to close is the log's failure too
      lines_.AddLine(LineKind::kNote,
                     SummaryLine(lines.counts(), request.options.action, not_held));
    } catch (const RunLogError& error) {
      failure_ = RunFailure{"The run log could not be written: " + FullPath(error.file_name()),
                            error.what()};
    } catch (const std::exception& error) {
      failure_ = RunFailure{"The run failed", error.what()};
    }
    ended_();
  });
  roots_ = {};
}

void RunController::Stop() {
  if (running()) stop_.Request();
}

std::optional<RunFailure> RunController::Finish() {
  if (!running()) return std::nullopt;
  worker_.join();
  return std::exchange(failure_, std::nullopt);
}

}  // namespace vendrel
