// The names of one folder of the new tree, looked up by what a name of the
// original tree may have become on the way: the same name in another
// Unicode form (a tree that went through a Mac holds its names decomposed,
// NFD), or, with --ignore-case, also in other case. The walk asks only where
// the name it looks for is missing, so the folder is listed on the first
// look-up, once, and each index is built on its first use.
//
// Safe from several threads at once: the listing and the indexes are made
// once, by whichever thread asks first, and only read after.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/file_system.h"

namespace vendrel {

class EquivalentNames {
 public:
  // Fills `listing` with the folder's names (FileSystem::List); called at
  // most once, on the first look-up.
  using Lister = std::function<void(Listing& listing)>;

  explicit EquivalentNames(Lister list) : list_(std::move(list)) {}
  EquivalentNames(const EquivalentNames&) = delete;
  EquivalentNames& operator=(const EquivalentNames&) = delete;

  // What a look-up found.
  struct Found {
    enum Kind : uint8_t {
      kNone,       // no name of the folder fits
      kOne,        // `name` is the one that fits
      kAmbiguous,  // `count` names fit, none of them exactly: none is taken
    };
    Kind kind = kNone;
    std::string_view name;  // kOne: as the folder holds it; valid while this lives
    size_t count = 0;       // how many names fit
  };

  // The name of the folder that is `name` itself, or else the one that is
  // canonically equivalent to it (NormalizedName).
  Found Equivalent(std::string_view name);

  // The same where names equal but for case also fit (FoldedName): `name`
  // itself, or else the one name whose folded form is `name`'s.
  Found IgnoringCase(std::string_view name);

  // Whether the folder has been listed.
  bool listed() const { return listed_.load(std::memory_order_acquire); }

 private:
  // One name of the listing under the hash of its key (its canonical or
  // folded form), sorted by hash: a look-up reads the names whose key hash
  // is its own and compares their keys.
  struct Keyed {
    uint32_t hash;
    uint32_t entry;
    friend bool operator<(const Keyed& a, const Keyed& b) {
      return a.hash < b.hash || (a.hash == b.hash && a.entry < b.entry);
    }
  };
  using KeyOf = std::string (*)(std::string_view name);

  Found Find(std::string_view name, KeyOf key_of, std::once_flag& built, std::vector<Keyed>& index);
  void List();

  Lister list_;
  std::once_flag listed_once_;
  std::atomic<bool> listed_{false};
  Listing listing_;
  std::once_flag canonical_built_, folded_built_;
  std::vector<Keyed> canonical_, folded_;
};

}  // namespace vendrel
