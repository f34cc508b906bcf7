/*
 * Looks a name up in one folder by a key derived from it, so that names differing only in Unicode
 * form or letter case can meet. The first look-up has the folder listed; each key function then
 * gets its own index of key hashes and listing positions, built on its first use. A look-up walks
 * the entries that share its hash, recomputes their keys and answers none, one or ambiguous.
 */
#include "transfer/walk/equivalent_names.h"

#include <algorithm>

#include "transfer/core/names.h"

namespace vendrel {

namespace {

uint32_t HashOf(std::string_view key) {
  const size_t hash = std::hash<std::string_view>()(key);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

}  // namespace

void EquivalentNames::List() {
  std::call_once(listed_once_, [this] {
    list_(listing_);
    // Stored after the listing is filled: a thread that sees listed() true through its acquire
    // load also sees the finished names.
    listed_.store(true, std::memory_order_release);
  });
}

EquivalentNames::Found EquivalentNames::Find(std::string_view name, KeyOf key_of,
                                             std::once_flag& built, std::vector<Keyed>& index) {
  List();
  std::call_once(built, [&] {
    index.reserve(listing_.size());
    for (size_t i = 0; i < listing_.size(); ++i) {
      index.push_back({HashOf(key_of(listing_.name(i))), static_cast<uint32_t>(i)});
    }
    std::sort(index.begin(), index.end());
  });
  const std::string key = key_of(name);
  const uint32_t hash = HashOf(key);
  Found found;
  // Entry 0 is the lowest position, so the search lands on the first entry of this hash.
  auto it = std::lower_bound(index.begin(), index.end(), Keyed{hash, 0});
  for (; it != index.end() && it->hash == hash; ++it) {
    const std::string_view candidate = listing_.name(it->entry);
    if (candidate == name) return {Found::kOne, candidate, 1};  // the name itself wins
    if (key_of(candidate) != key) continue;                     // another key of the same hash
    if (++found.count == 1) found.name = candidate;
  }
  if (found.count == 1) {
    found.kind = Found::kOne;
  } else if (found.count > 1) {
    found.kind = Found::kAmbiguous;
    found.name = {};
  }
  return found;
}

EquivalentNames::Found EquivalentNames::Equivalent(std::string_view name) {
  return Find(name, &NormalizedName, canonical_built_, canonical_);
}

EquivalentNames::Found EquivalentNames::IgnoringCase(std::string_view name) {
  return Find(name, &FoldedName, folded_built_, folded_);
}

}  // namespace vendrel
