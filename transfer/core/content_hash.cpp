#include "transfer/core/content_hash.h"

// Header-only: the whole of xxHash is compiled in here, so that no library
// of it is needed, nor on Windows.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vendrel {

Result HashContent(FileSystem& fs, Folder& folder, const std::string& name, uint64_t size,
                   ContentHash& hash, const StopSignal* stop) {
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_128bits_reset(&state);
  uint64_t read = 0;
  bool stopped = false;
  const Result result = fs.ReadContent(folder, name, [&](std::span<const std::byte> piece) {
    read += piece.size();
    if (read > size) return false;  // grown: no need to read the rest
    if (stop != nullptr && stop->requested()) {
      stopped = true;
      return false;
    }
    XXH3_128bits_update(&state, piece.data(), piece.size());
    return true;
  });
  if (!result.ok()) return result;
  if (stopped) return Result::Failed(std::string(kHashStopped));
  if (read != size) return Result::Failed(std::string(kSizeChanged));
  const XXH128_hash_t digest = XXH3_128bits_digest(&state);
  hash = ContentHash{digest.low64, digest.high64};
  return Result::Ok();
}

}  // namespace vendrel
