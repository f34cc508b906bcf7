#include "transfer/run/run_summary.h"

namespace vendrel {

size_t LineCounts::entries() const {
  const LineCounts& n = *this;
  return n[LineKind::kModified] + n[LineKind::kNotCopied] + n[LineKind::kNotModified] +
         n[LineKind::kSame] + n[LineKind::kDiffers];
}

bool LineCounts::AllDone() const {
  const LineCounts& n = *this;
  return n[LineKind::kNotCopied] == 0 && n[LineKind::kNotModified] == 0 &&
         n[LineKind::kDiffers] == 0 && n[LineKind::kUnlistedFolder] == 0;
}

std::string Summary(const LineCounts& counts, WalkAction action, std::optional<uint64_t> excluded) {
  const auto n = [&](LineKind kind) { return std::to_string(counts[kind]); };
  const std::string left_out =
      excluded ? ", " + std::to_string(*excluded) + " excluded" : std::string();
  switch (action) {
    case WalkAction::kCheck:
      return n(LineKind::kSame) + " same, " + n(LineKind::kDiffers) + " differ, " +
             n(LineKind::kNotCopied) + " not copied, " + n(LineKind::kNotModified) +
             " not modified" + left_out;
    case WalkAction::kDryRun:
      return "dry run: " + n(LineKind::kModified) + " would be modified, " +
             n(LineKind::kNotCopied) + " not copied, " + n(LineKind::kNotModified) +
             " not modified" + left_out + "; nothing was changed";
    case WalkAction::kSet:
    case WalkAction::kPlan:
      break;
  }
  std::string summary = n(LineKind::kModified) + " modified, " + n(LineKind::kNotCopied) +
                        " not copied, " + n(LineKind::kNotModified) + " not modified";
  if (counts[LineKind::kUnlistedFolder] > 0) {
    summary += ", " + n(LineKind::kUnlistedFolder) + " folders not listed";
  }
  return summary + left_out;
}

}  // namespace vendrel
