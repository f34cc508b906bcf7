// Where the lines of a run go: the window's message list, standard output,
// or a test's vector. Each line carries its kind, so a front end can count or
// filter lines without parsing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vendrel {

enum class LineKind : uint8_t {
  kStarting,        // "*** Starting..."
  kFinished,        // "*** Finished"
  kStopped,         // "*** Stopped": the run was asked to stop and ended early
  kOriginalFolder,  // "*** Original directory: " + original folder
  kModified,        // "Modified: " + new path
  kNotCopied,       // "Not copied: " + original path
  kNotModified,     // "Not modified: " + new path + " (" + reason + ")"
  kSame,            // checking: "Same: " + new path
  kDiffers,         // checking: "Differs: " + new path + " (" + fields + ")"
  // "*** Original directory: " + original folder, for a folder that could
  // not be listed: nothing below it got its times.
  kUnlistedFolder,
  // A window's own line about the run: the folders and the mode before it
  // starts, the counts after it ends. Never a walk's.
  kNote,
};

// How many kinds there are, for tables indexed by kind.
inline constexpr size_t kLineKindCount = static_cast<size_t>(LineKind::kNote) + 1;

// Whether a line reports a problem: an entry that did not get its times.
inline bool IsProblem(LineKind kind) {
  return kind == LineKind::kNotCopied || kind == LineKind::kNotModified ||
         kind == LineKind::kDiffers || kind == LineKind::kUnlistedFolder;
}

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Appends one line at the end. `line` holds no line break.
  virtual void AddLine(LineKind kind, std::string_view line) = 0;
};

}  // namespace vendrel
