#include "transfer/swap_guard.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transfer/run_log.h"

namespace vendrel {

namespace {

// A folder of the new tree, listed for the sample, and its original, whose
// entries are only read by name.
struct FolderPair {
  std::unique_ptr<Folder> copy;
  std::unique_ptr<Folder> original_held;  // below the roots: the original opened here
  Folder* original = nullptr;
};

// A copy made within this of its original says nothing: a fixture or a
// script may make both in the same second, and clocks step coarsely.
constexpr int64_t kPlainlyOlder = 1'000'000'000;

// At most this many folders are opened for the sample, so that a wide tree
// costs a few listings, not one per folder.
constexpr size_t kMaxFolders = 8;

// An entry of the new tree taken for the sample and its original's status.
struct Sample {
  FolderEntry copy;
  EntryInfo original;
  bool read = false;  // both statuses read
};

// Runs `work` for 0 to count - 1 on up to 16 threads at once.
void ForEach(size_t count, const std::function<void(size_t)>& work) {
  const size_t threads = std::min<size_t>(count, 16);
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::vector<std::thread> running;
  running.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (size_t i = t; i < count; i += threads) work(i);
    });
  }
  for (std::thread& thread : running) thread.join();
}

}  // namespace

bool LooksSwapped(const BirthPair& roots, const std::vector<BirthPair>& entries) {
  const auto known = [](const BirthPair& pair) { return pair.original && pair.copy; };
  const auto copy_older = [](const BirthPair& pair) {
    return *pair.copy < *pair.original &&
           NanosecondsBetween(*pair.copy, *pair.original) > kPlainlyOlder;
  };
  if (known(roots) && !copy_older(roots)) return false;
  bool any = false;
  for (const BirthPair& pair : entries) {
    if (!known(pair)) continue;
    if (!copy_older(pair)) return false;
    any = true;
  }
  return any;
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
  BirthPair root_pair;
  EntryInfo original_root, copy_root;
  if (fs.StatEntry(*opened.original, "", original_root).ok() &&
      fs.StatEntry(*opened.copy, "", copy_root).ok()) {
    root_pair = {original_root.times.creation, copy_root.times.creation};
  }

  // The new tree is listed, read as an original is (only read, its access
  // times kept where the system allows it); the originals are read by name.
  // The walk reads an original folder's own times later, from its parent's
  // listing: listing that folder here first would give its copy the access
  // time this listing left behind (always under Wine, on Linux in another
  // user's folder).
  std::vector<BirthPair> pairs;
  std::deque<FolderPair> folders;
  FolderPair top;
  if (fs.OpenRoot(roots.copy, Tree::kOriginal, top.copy).ok() &&
      top.copy->id() == opened.copy->id()) {
    top.original = opened.original.get();
    folders.push_back(std::move(top));
  }
  size_t opened_folders = folders.size();
  Listing listing;
  while (!folders.empty() && pairs.size() < sample) {
    FolderPair here = std::move(folders.front());
    folders.pop_front();
    fs.List(*here.copy, listing);
    const size_t take = std::min(listing.size(), sample - pairs.size());
    std::vector<Sample> samples(take);
    // The two status reads of every entry taken, all at once: on a share
    // each waits for a round trip, and one after the other they would hold
    // up the run's start.
    ForEach(take, [&](size_t i) {
      Sample& sample_i = samples[i];
      if (const FolderEntry* listed = listing.status(i)) {
        sample_i.copy = *listed;
      } else {
        sample_i.copy.is_folder = listing.is_folder(i);
        if (!fs.ReadStatus(*here.copy, listing.name(i), sample_i.copy)) return;
      }
      if (!sample_i.copy.error.empty()) return;
      sample_i.read = fs.StatEntry(*here.original, sample_i.copy.name, sample_i.original).ok();
    });
    for (const Sample& taken : samples) {
      if (!taken.read) continue;
      const FolderEntry& entry = taken.copy;
      const EntryInfo& original = taken.original;
      pairs.push_back({original.times.creation, entry.times.creation});
      if (!entry.is_folder || entry.is_link || !original.is_folder || original.is_link ||
          opened_folders == kMaxFolders) {
        continue;
      }
      FolderPair below;
      if (!fs.OpenSubfolder(*here.copy, entry.name, Tree::kOriginal, below.copy).ok() ||
          !fs.OpenSubfolder(*here.original, entry.name, Tree::kOriginal, below.original_held)
               .ok()) {
        continue;
      }
      below.original = below.original_held.get();
      folders.push_back(std::move(below));
      ++opened_folders;
    }
  }

  SwapEvidence evidence;
  evidence.swapped = LooksSwapped(root_pair, pairs);
  if (!evidence.swapped) return evidence;
  if (root_pair.original && root_pair.copy) pairs.insert(pairs.begin(), root_pair);
  for (const BirthPair& pair : pairs) {
    if (pair.original && pair.copy) {
      evidence.original_born = *pair.original;
      evidence.copy_born = *pair.copy;
      break;
    }
  }
  return evidence;
}

}  // namespace vendrel
