#pragma once

#include <cstdint>
#include <optional>

#include "transfer/core/file_time.h"

namespace vendrel {

// Which of the original's times each counterpart time receives. The values
// are those of the window's TimeMode: 0 each time to its own, 1 to 3 all
// three times to the original's creation, last-access or last-write time.
enum class TransferMode : uint8_t {
  kDefault = 0,
  kCreation = 1,
  kAccess = 2,
  kModification = 3,
};

// The times a counterpart receives from an original with times `original`.
// Empty when the mode needs the original's creation time and none is known.
std::optional<FileTimes> TimesForMode(TransferMode mode, const FileTimes& original);

}  // namespace vendrel
