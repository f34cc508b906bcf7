#include "transfer/copy_run.h"

#include "transfer/escape.h"

namespace vendrel {

int TimeModeFromChoices(const std::array<bool, 4>& checked, int current) {
  for (int mode = 0; mode < 4; ++mode) {
    if (checked[mode]) return mode;
  }
  return current;
}

RunEnd CopyRun(FileSystem& fs, RunLog& log, LineSink& sink, const std::string& new_folder,
               const std::string& original_folder, const WalkOptions& options) {
  log.AppendRunHeader(Escaped(original_folder), Escaped(new_folder));
  sink.AddLine(LineKind::kStarting, "*** Starting...");
  if (!TreeWalk(fs, log, sink, options).DirProcess(new_folder, original_folder)) {
    sink.AddLine(LineKind::kStopped, "*** Stopped");
    return RunEnd::kStopped;
  }
  sink.AddLine(LineKind::kFinished, "*** Finished");
  return RunEnd::kFinished;
}

}  // namespace vendrel
