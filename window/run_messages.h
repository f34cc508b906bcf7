// What both windows say about a run, in one place and free of either
// toolkit: the box for folders that cannot be used (naming the field), the
// swap question, the error box's two parts, the mode's name for the run's
// first line; what a window's run is; and the list saved to a file.
#pragma once

#include <string>
#include <string_view>

#include "transfer/core/file_system.h"
#include "transfer/core/result.h"
#include "transfer/run/run_controller.h"

namespace vendrel::design {

// A message box's two parts: first what it is about, then the detail (the
// system's reason, or what to do).
struct BoxText {
  std::string text;
  std::string detail;
};

// The label of the field that holds `root`: "New files are in:" for the new
// tree, "Original files are in:" for the original one.
std::string_view FieldLabel(Tree root);

// The caption of the choice for TimeMode `mode` ("Default"...).
std::string ModeName(int mode);

// A window's walk: TimeMode `mode`, one job, 20 ms at every folder visit.
WalkOptions WindowWalkOptions(int mode);

// A window's run of the folders in its fields, in TimeMode `mode`, with the
// run log `log_file`.
RunRequest WindowRunRequest(std::string original, std::string copy, int mode, std::string log_file);

// Why the run did not start: the field, its folder, the reason.
BoxText RefusalBox(const RootProblem& problem, const Roots& folders);

// Whether to run where the folders look swapped, naming both and their birth
// times. The window asks it with No as the answer to Enter.
BoxText SwapQuestion(const SwapEvidence& swap, const Roots& folders);

// A failure, first what failed, then the system's reason as a sentence.
BoxText FailureBox(const RunFailure& failure);

// The system's reason as a sentence: a full stop is appended unless the
// text is empty or ends with "." or a character that sorts before it.
std::string Sentence(std::string reason);

// Writes `text` to the file `path`, replacing it only once the text is all
// on disk: into a temporary of this save's own beside it, created
// exclusively under a random name, then renamed to `path`. A failure midway
// leaves the old file as it was and removes the temporary; no other file is
// written or removed. Fails with what failed first, then the reason.
bool SaveList(const std::string& path, std::string_view text, RunFailure& failure);

}  // namespace vendrel::design
