// A file's content in 128 bits, XXH3-128 of its bytes (xxHash): files are
// told to hold the same bytes by their hashes, each file read once, not by
// comparing them byte for byte. Two different contents share a hash with a
// chance of about one in 2^128.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/core/file_system.h"
#include "transfer/core/result.h"
#include "transfer/core/stop_signal.h"

namespace vendrel {

struct ContentHash {
  uint64_t low = 0, high = 0;
  friend auto operator<=>(const ContentHash&, const ContentHash&) = default;
};

// Why a file that no longer holds the bytes it was listed with is not hashed.
inline constexpr std::string_view kSizeChanged = "its size changed since it was listed";
// Why a file is not hashed once the run is asked to stop.
inline constexpr std::string_view kHashStopped = "not read: the run was stopped";

// The hash of the content of file `name` of `folder`, read through `fs`
// (FileSystem::ReadContent), into `hash`. Fails with the layer's reason
// where it cannot be read, with kSizeChanged where it does not hold `size`
// bytes (the size it was listed with), and with kHashStopped where `stop`
// is requested before the end.
Result HashContent(FileSystem& fs, Folder& folder, const std::string& name, uint64_t size,
                   ContentHash& hash, const StopSignal* stop = nullptr);

}  // namespace vendrel
