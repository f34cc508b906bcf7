#include "transfer/run/swap_guard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer/core/threads.h"
#include "transfer/run/run_log.h"

namespace vendrel {

namespace {

// A folder of the original tree and its counterpart, to take samples from.
struct FolderPair {
  std::unique_ptr<Folder> original;
  std::unique_ptr<Folder> copy_held;  // below the roots: the counterpart opened here
  Folder* copy = nullptr;
};

// A copy made within this of its original says nothing: a fixture or a
// script may make both in the same second, and clocks step coarsely.
constexpr int64_t kPlainlyOlder = 1'000'000'000;

// At most this many folders are opened for the sample, so that a wide tree
// costs a few listings, not one per folder.
constexpr size_t kMaxFolders = 8;

// An entry taken for the sample and its counterpart's status.
struct Sample {
  FolderEntry original;
  EntryInfo copy;
  bool read = false;  // both statuses read
};

// Runs `work` for 0 to count - 1 on up to 16 threads at once.
void ForEach(size_t count, const std::function<void(size_t)>& work) {
  RunSpread(count, 16, "the guard against swapped folders", work);
}

bool Known(const BirthPair& pair) { return pair.original && pair.copy; }

bool CopyPlainlyOlder(const BirthPair& pair) {
  return *pair.copy < *pair.original &&
         NanosecondsBetween(*pair.copy, *pair.original) > kPlainlyOlder;
}

// The verdict on the roots' and the sampled counterparts' birth times, with
// the counts and the times to show.
SwapEvidence Weigh(const BirthPair& roots, const std::vector<BirthPair>& entries) {
  SwapEvidence evidence;
  const BirthPair* shown = Known(roots) ? &roots : nullptr;
  for (const BirthPair& pair : entries) {
    if (!Known(pair)) continue;
    ++evidence.compared;
    if (!CopyPlainlyOlder(pair)) continue;
    ++evidence.older;
    if (shown == nullptr) shown = &pair;
  }
  const bool roots_say_not = Known(roots) && !CopyPlainlyOlder(roots);
  evidence.swapped = !roots_say_not && evidence.compared >= kLeastSwappedPairs &&
                     4 * evidence.older >= 3 * evidence.compared;
  if (evidence.swapped) {
    evidence.original_born = *shown->original;
    evidence.copy_born = *shown->copy;
  }
  return evidence;
}

}  // namespace

bool LooksSwapped(const BirthPair& roots, const std::vector<BirthPair>& entries) {
  return Weigh(roots, entries).swapped;
}

std::string OlderCopiesText(const SwapEvidence& swap) {
  return std::to_string(swap.older) + " of " + std::to_string(swap.compared) +
         " sampled copies are older than their originals";
}

std::string BirthText(const FileTime& time, const FileTime& other) {
  std::string text = LogTimestamp(static_cast<std::time_t>(time.seconds));
  if (time.seconds == other.seconds) {
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03u", time.nanoseconds / 1'000'000);
    text += millis;
  }
  return text;
}

SwapEvidence LookForSwap(FileSystem& fs, const Roots& roots, const OpenedRoots& opened,
                         size_t sample) {
  // Each folder's status is read before it is listed, as the walk reads
  // them: listing may move a folder's access time.
  std::vector<ListedFolder> listed;
  BirthPair root_pair;
  EntryInfo original_root, copy_root;
  if (fs.StatEntry(*opened.original, "", original_root).ok()) {
    listed.push_back({original_root.identity, original_root.times.access});
    if (fs.StatEntry(*opened.copy, "", copy_root).ok()) {
      root_pair = {original_root.times.creation, copy_root.times.creation};
    }
  }

  std::vector<BirthPair> pairs;
  std::deque<FolderPair> folders;
  FolderPair top;
  if (fs.OpenRoot(roots.original, Tree::kOriginal, top.original).ok()) {
    top.copy = opened.copy.get();
    folders.push_back(std::move(top));
  }
  size_t opened_folders = folders.size();
  Listing listing;
  while (!folders.empty() && pairs.size() < sample) {
    FolderPair here = std::move(folders.front());
    folders.pop_front();
    fs.List(*here.original, listing);
    const size_t take = std::min(listing.size(), sample - pairs.size());
    std::vector<Sample> samples(take);
    // The two status reads of every entry taken, all at once: on a share
    // each waits for a round trip, and one after the other they would hold
    // up the run's start.
    ForEach(take, [&](size_t i) {
      Sample& sample_i = samples[i];
      if (const FolderEntry* listed = listing.status(i)) {
        sample_i.original = *listed;
      } else {
        sample_i.original.is_folder = listing.is_folder(i);
        if (!fs.ReadStatus(*here.original, listing.name(i), sample_i.original)) return;
      }
      if (!sample_i.original.error.empty()) return;
      sample_i.read = fs.StatEntry(*here.copy, sample_i.original.name, sample_i.copy).ok();
    });
    for (const Sample& taken : samples) {
      if (!taken.read) continue;
      const FolderEntry& entry = taken.original;
      const EntryInfo& counterpart = taken.copy;
      pairs.push_back({entry.times.creation, counterpart.times.creation});
      if (!entry.is_folder || entry.is_link || !counterpart.is_folder || counterpart.is_link ||
          opened_folders == kMaxFolders) {
        continue;
      }
      FolderPair below;
      if (!fs.OpenSubfolder(*here.original, entry.name, Tree::kOriginal, below.original).ok() ||
          !fs.OpenSubfolder(*here.copy, entry.name, Tree::kCopy, below.copy_held).ok()) {
        continue;
      }
      below.copy = below.copy_held.get();
      listed.push_back({entry.identity, entry.times.access});
      folders.push_back(std::move(below));
      ++opened_folders;
    }
  }

  SwapEvidence evidence = Weigh(root_pair, pairs);
  evidence.listed = std::move(listed);
  return evidence;
}

}  // namespace vendrel
