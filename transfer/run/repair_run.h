// The repair run: what the "Copy" button does, independent of any window.
#pragma once

#include <chrono>
#include <string>

#include "transfer/core/file_system.h"
#include "transfer/core/line_sink.h"
#include "transfer/run/run_log.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

// How a run that did not fail ended.
enum class RunEnd : uint8_t { kFinished, kStopped };

// One run: the run header in the log ("from" the original folder "to" the
// new one, as typed), "*** Starting...", the walk (new folder first), then
// "*** Finished", or "*** Stopped" when options.stop ended it early. The
// folder texts are used exactly as given: no trimming and no checks. Throws
// RunLogError when the log cannot be written; the lines added so far stay and
// neither end line is added.
RunEnd RepairRun(FileSystem& fs, RunLog& log, LineSink& sink, const Roots& roots,
                 const WalkOptions& options);

// The same from roots the caller has opened and checked (see OpenedRoots);
// the folder texts are what the header and the lines show.
RunEnd RepairRun(FileSystem& fs, RunLog& log, LineSink& sink, const Roots& roots,
                 OpenedRoots opened, const WalkOptions& options);

}  // namespace vendrel
