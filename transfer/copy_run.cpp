/*
 * Brackets a tree walk with its run-log header and its starting and closing lines, and turns the
 * walk's bool into a RunEnd; the two entry points differ only in whether already opened roots are
 * handed to the walk.
 */
#include "transfer/copy_run.h"

#include "transfer/escape.h"

namespace vendrel {

namespace {

// The run around a walk: `walk` runs it and says whether it finished.
template <typename Walk>
RunEnd RunAround(RunLog& log, LineSink& sink, const std::string& new_folder,
                 const std::string& original_folder, Walk walk) {
  // The header takes the original folder first, the reverse of this function's parameters; both
  // are strings, so a swap would still compile.
  log.AppendRunHeader(Escaped(original_folder), Escaped(new_folder));
  sink.AddLine(LineKind::kStarting, "*** Starting...");
  if (!walk()) {
    sink.AddLine(LineKind::kStopped, "*** Stopped");
    return RunEnd::kStopped;
  }
  sink.AddLine(LineKind::kFinished, "*** Finished");
  return RunEnd::kFinished;
}

}  // namespace

RunEnd CopyRun(FileSystem& fs, RunLog& log, LineSink& sink, const std::string& new_folder,
               const std::string& original_folder, const WalkOptions& options) {
  return RunAround(log, sink, new_folder, original_folder, [&] {
    return TreeWalk(fs, log, sink, options).DirProcess(new_folder, original_folder);
  });
}

RunEnd CopyRun(FileSystem& fs, RunLog& log, LineSink& sink, const std::string& new_folder,
               const std::string& original_folder, OpenedRoots roots, const WalkOptions& options) {
  // `roots` is captured by reference and moved from inside the lambda, so RunAround must call
  // `walk` no more than once.
  return RunAround(log, sink, new_folder, original_folder, [&] {
    return TreeWalk(fs, log, sink, options)
        .DirProcess(new_folder, original_folder, std::move(roots));
  });
}

}  // namespace vendrel
