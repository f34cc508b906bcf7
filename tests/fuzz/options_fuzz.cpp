// vendrel-cli's command line. The input is its arguments, each after the
// one before and a NUL byte. Parsing gives the same answer every time, and
// either refuses with a reason or gives options a run can start from: the
// folders its command needs, and settings within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/fuzz/fuzz_support.h"

namespace vendrel::fuzz {
namespace {

using cli::Options;

void CheckUsable(const Options& options) {
  const int commands =
      !options.save_file.empty() + !options.from_file.empty() + !options.undo_file.empty();
  Require(commands <= 1, "at most one of --save, --from and --undo");
  if (!options.save_file.empty()) {
    Require(!options.original.empty() && options.copy.empty(), "--save takes ORIGINAL alone");
  } else if (commands == 1) {
    Require(options.original.empty() && !options.copy.empty(), "--from and --undo take NEW alone");
  } else {
    Require(!options.original.empty() && !options.copy.empty(), "a run takes ORIGINAL and NEW");
  }
  const WalkOptions& walk = options.walk;
  Require(walk.jobs >= 1 && walk.jobs <= 256, "from 1 to 256 jobs");
  Require(walk.pause.count() >= 0 && walk.pause.count() <= 3'600'000, "a pause of at most an hour");
  Require(walk.modify_window.count() >= 0, "no negative window");
  Require(walk.modify_window.count() == 0 || walk.action == WalkAction::kCheck,
          "a window only with --check");
  Require(options.journal_file.empty() || walk.action == WalkAction::kSet,
          "a journal only beside a run that sets times");
  Require(options.save_file.empty() || walk.action == WalkAction::kSet,
          "--save neither checks nor previews");
}

}  // namespace
}  // namespace vendrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrel;
  using fuzz::Require;
  const std::vector<std::string> args = fuzz::Split(fuzz::Text(data, size), '\0');
  cli::Options options, again;
  const Result parsed = cli::ParseOptions(args, options);
  const Result reparsed = cli::ParseOptions(args, again);
  Require(parsed.ok() == reparsed.ok() && parsed.reason == reparsed.reason,
          "parsing gives the same answer every time", reparsed.reason, parsed.reason);
  if (!parsed.ok()) {
    Require(!parsed.reason.empty(), "a refusal has a reason");
    return 0;
  }
  if (!options.help && !options.version) fuzz::CheckUsable(options);
  return 0;
}
