// What a run's lines add up to: the counts by kind, and the one summary
// line that vendrel-cli prints and the windows add after "*** Finished" or
// "*** Stopped", so that both front ends count and word it alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/core/line_sink.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

class LineCounts {
 public:
  void Add(LineKind kind) { ++counts_[static_cast<size_t>(kind)]; }
  size_t operator[](LineKind kind) const { return counts_[static_cast<size_t>(kind)]; }
  // The entries reported, each by the one line that says what became of it.
  size_t entries() const;
  // Whether every entry got its times (checking: none differs) and every
  // original folder was listed.
  bool AllDone() const;

 private:
  std::array<size_t, kLineKindCount> counts_{};
};

// Counts each line, then passes it on to `next`. Not for concurrent callers:
// a walk's lines come one at a time.
class CountingSink final : public LineSink {
 public:
  explicit CountingSink(LineSink& next) : next_(next) {}
  void AddLine(LineKind kind, std::string_view line) override {
    counts_.Add(kind);
    next_.AddLine(kind, line);
  }
  const LineCounts& counts() const { return counts_; }

 private:
  LineSink& next_;
  LineCounts counts_;
};

// "4 modified, 1 not copied, 0 not modified" (with ", 2 folders not listed"
// when some were not), or the dry run's or the check's form. `excluded`: the
// entries the exclusions left out, when there were exclusions.
std::string Summary(const LineCounts& counts, WalkAction action,
                    std::optional<uint64_t> excluded = std::nullopt);

}  // namespace vendrel
