// The guard against swapped folders. The original tree is the older one: a
// copy is made after its original, so its creation (birth) time is later,
// or equal once a repair on Windows has set it. Where the copies' birth
// times are all earlier than their originals', the user has most likely
// named the copy as ORIGINAL and the originals as NEW, and a run would give
// the originals the copies' times. Only birth times are compared: access
// and write times are what a run sets, and what a restore leaves behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "transfer/file_system.h"
#include "transfer/file_time.h"
#include "transfer/tree_walk.h"

namespace vendrel {

// The birth times of an original entry and of its counterpart, where known.
struct BirthPair {
  std::optional<FileTime> original;
  std::optional<FileTime> copy;
};

// Whether the birth times plainly say the copies came first: at least one
// counterpart below the roots with both times known, the copy older by more
// than a second in every such pair, and the roots not saying otherwise.
// Pairs with a time unknown say nothing; equal times (a faithful copy
// repaired before) and times within a second say "not swapped". The roots alone decide nothing: a
// run over roots without counterparts changes nothing, and a new root is often made long before
// what is copied into it.
bool LooksSwapped(const BirthPair& roots, const std::vector<BirthPair>& entries);

struct SwapEvidence {
  bool swapped = false;
  // When swapped: the birth times to show, the roots' own where known, else
  // those of the first counterpart that said so.
  FileTime original_born;
  FileTime copy_born;
  // The original folders listed for the sample, each with its access time
  // from before: for the walk (WalkOptions::listed_before).
  std::vector<AccessBeforeListing> listed;
};

// Compares the birth times of the two open roots and of up to `sample`
// counterparts in the first folders of the original tree (listed through a
// folder of its own, so the walk's roots keep their listings). Changes
// nothing but the access times of the folders it lists, where a listing
// moves them; the evidence names those folders, each with its access time
// from before. A root or entry that cannot be read is left out of the
// sample.
SwapEvidence LookForSwap(FileSystem& fs, const Roots& roots, const OpenedRoots& opened,
                         size_t sample = 32);

// "25.12.2026 12:45:49" in local time, as the run log stamps its records,
// with the milliseconds when `other` falls in the same second, so that two
// times shown side by side never read the same.
std::string BirthText(const FileTime& time, const FileTime& other);

}  // namespace vendrel
