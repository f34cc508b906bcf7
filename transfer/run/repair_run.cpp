/*
 * Frames a tree walk with the run header and the start and end lines; the two entry points differ
 * only in whether the walk opens the roots itself or receives them open.
 */
#include "transfer/run/repair_run.h"

#include "transfer/core/escape.h"

namespace vendrel {

namespace {

// The run around a walk: `walk` runs it and says whether it finished.
template <typename Walk>
RunEnd RunAround(RunLog& log, LineSink& sink, const Roots& roots, Walk walk) {
  log.AppendRunHeader({Escaped(roots.original), Escaped(roots.copy)});
  sink.AddLine(LineKind::kStarting, "*** Starting...");
  // An exception from the walk passes straight through, so neither end line is added.
  if (!walk()) {
    sink.AddLine(LineKind::kStopped, "*** Stopped");
    return RunEnd::kStopped;
  }
  sink.AddLine(LineKind::kFinished, "*** Finished");
  return RunEnd::kFinished;
}

}  // namespace

RunEnd RepairRun(FileSystem& fs, RunLog& log, LineSink& sink, const Roots& roots,
                 const WalkOptions& options) {
  return RunAround(log, sink, roots,
                   [&] { return TreeWalk(fs, log, sink, options).DirProcess(roots); });
}

RunEnd RepairRun(FileSystem& fs, RunLog& log, LineSink& sink, const Roots& roots,
                 OpenedRoots opened, const WalkOptions& options) {
  return RunAround(log, sink, roots, [&] {
    // Moving `opened` out means this lambda can run only once, which RunAround keeps to.
    return TreeWalk(fs, log, sink, options).DirProcess(roots, std::move(opened));
  });
}

}  // namespace vendrel
