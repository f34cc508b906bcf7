/*
 * Turns an original's times into those its counterpart receives, either unchanged or with one
 * chosen time repeated in all three.
 */
#include "transfer/walk/time_mode.h"

namespace vendrel {

std::optional<FileTimes> TimesForMode(TransferMode mode, const FileTimes& original) {
  const auto all = [](const FileTime& t) { return FileTimes{t, t, t}; };
  switch (mode) {
    case TransferMode::kDefault:
      return original;
    case TransferMode::kCreation:
      // Only creation can be absent, so the other modes always have their source.
      if (!original.creation) return std::nullopt;
      return all(*original.creation);
    case TransferMode::kAccess:
      return all(original.access);
    case TransferMode::kModification:
      return all(original.write);
  }
  return std::nullopt;
}

}  // namespace vendrel
