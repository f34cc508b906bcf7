// The guard against swapped folders. The original tree is the older one: a
// copy is made after its original, so its creation (birth) time is later,
// or equal once a repair on Windows has set it. Where the copies' birth
// times are mostly earlier than their originals', the user has most likely
// named the copy as ORIGINAL and the originals as NEW, and a run would give
// the originals the copies' times. Mostly, not all: an original saved anew
// since the copy was made is a new file, born after its copy, and one such
// must not let a swapped run through. Only birth times are compared: access
// and write times are what a run sets, and what a restore leaves behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "transfer/core/file_system.h"
#include "transfer/core/file_time.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

// The birth times of an original entry and of its counterpart, where known.
struct BirthPair {
  std::optional<FileTime> original;
  std::optional<FileTime> copy;
};

// Whether the birth times plainly say the copies came first: of the
// counterparts below the roots with both times known, at least
// kLeastSwappedPairs, three in four or more have the copy older by more than
// a second, and the roots do not say otherwise. Pairs with a time unknown
// say nothing; equal times (a faithful copy repaired before) and times
// within a second count as "not swapped". The roots alone decide nothing: a
// run over roots without counterparts changes nothing, and a new root is
// often made long before what is copied into it.
bool LooksSwapped(const BirthPair& roots, const std::vector<BirthPair>& entries);

// Fewer pairs with both birth times known than this make no guess.
inline constexpr size_t kLeastSwappedPairs = 4;

struct SwapEvidence {
  bool swapped = false;
  // Of the counterparts sampled below the roots, those whose birth time and
  // their original's are known, and how many of them are plainly older.
  size_t compared = 0;
  size_t older = 0;
  // When swapped: the birth times to show, the roots' own where known, else
  // those of the first counterpart that is plainly older.
  FileTime original_born;
  FileTime copy_born;
  // The original folders listed for the sample (the root and the first
  // folders), each with its access time as read before: the walk's
  // WalkOptions::listed_before.
  std::vector<ListedFolder> listed;
};

// Compares the birth times of the two open roots and of up to `sample`
// counterparts in the first folders of the original tree (listed through a
// folder of its own, so the walk's roots keep their listings). Changes
// nothing but what listing the original folders may (their access times,
// each read before). A root or entry that cannot be read is left out of
// the sample.
SwapEvidence LookForSwap(FileSystem& fs, const Roots& roots, const OpenedRoots& opened,
                         size_t sample = 32);

// "19 of 20 sampled copies are older than their originals", as the
// refusal and the question say it.
std::string OlderCopiesText(const SwapEvidence& swap);

// "25.12.2026 12:45:49" in local time, as the run log stamps its records,
// with the milliseconds when `other` falls in the same second, so that two
// times shown side by side never read the same.
std::string BirthText(const FileTime& time, const FileTime& other);

}  // namespace vendrel
