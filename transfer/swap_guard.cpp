#include "transfer/swap_guard.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "transfer/run_log.h"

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

  std::vector<BirthPair> pairs;
  std::deque<FolderPair> folders;
  FolderPair top;
  if (fs.OpenRoot(roots.original, Tree::kOriginal, top.original).ok()) {
    top.copy = opened.copy.get();
    folders.push_back(std::move(top));
  }
  size_t opened_folders = folders.size();
  while (!folders.empty() && pairs.size() < sample) {
    FolderPair here = std::move(folders.front());
    folders.pop_front();
    FolderEntry entry;
    while (pairs.size() < sample && fs.ReadEntry(*here.original, entry)) {
      if (IsDot(entry) || !entry.error.empty()) continue;
      EntryInfo counterpart;
      if (!fs.StatEntry(*here.copy, entry.name, counterpart).ok()) continue;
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
