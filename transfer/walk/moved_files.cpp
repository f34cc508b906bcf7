/*
 * Finds files of the copy that have no known counterpart by comparing their content with
 * originals, and reports where each came from. The walk adds folders and files under a lock;
 * Match, which takes none, must start after the last of them, and the results are read after
 * Match. Match narrows both sides to the sizes they share, hashes those files in batches on
 * several threads, gives each copy a verdict, and then sorts the copies by path and derives folder
 * moves. Files and folders are referred to by their index in the order they were added, and names
 * live in shared blocks. TreeHasher is a hashing callback that opens a batch's folder and reads
 * its files.
 */
#include "transfer/walk/moved_files.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "transfer/core/names.h"
#include "transfer/core/threads.h"

namespace vendrel {

namespace {

// A batch of files hashed together holds at most this many files and bytes,
// so that the threads share the work of a big folder.
constexpr size_t kBatchFiles = 64;
// Compared with the bytes gathered before a file is added, so the last file of a batch may carry
// it past this bound.
constexpr uint64_t kBatchBytes = 64 << 20;

// Folder paths in the order the walk reports them: name by name, a folder
// before the folders below it.
bool PathLess(std::string_view a, std::string_view b) {
  // Compares one name at a time rather than the whole strings: for "a/c" and "a-b" it is "a"
  // against "a-b" that decides, not '/' against '-', so a folder's subfolders stay together behind
  // it.
  for (;;) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    const size_t cut_a = std::min(a.find(kSeparator), a.size());
    const size_t cut_b = std::min(b.find(kSeparator), b.size());
    const std::string_view name_a = a.substr(0, cut_a), name_b = b.substr(0, cut_b);
    if (name_a != name_b) return NameLess(name_a, name_b);
    // The separator goes with the name; the min keeps the last name, which has none behind it,
    // from cutting past the end.
    a.remove_prefix(std::min(cut_a + 1, a.size()));
    b.remove_prefix(std::min(cut_b + 1, b.size()));
    // "x" and "x/": the same folder; "x" before "x/y".
    if (a.empty() != b.empty()) return a.empty();
  }
}

}  // namespace

// Walks down from the root of the request's tree one subfolder at a time and then hashes the files
// in the folder reached. An empty folder path means the root itself. If a folder on the way cannot
// be opened, every file of the request gets that failure, so the caller finds a result for each.
void TreeHasher::operator()(HashRequest& request) const {
  const auto fail_all = [&](const Result& why) {
    for (HashRequest::File& file : request.files) file.result = why;
  };
  Folder* folder = request.tree == Tree::kOriginal ? &original_root_ : &copy_root_;
  std::unique_ptr<Folder> opened;
  for (std::string_view rest = request.folder; !rest.empty();) {
    const size_t cut = std::min(rest.find(kSeparator), rest.size());
    std::unique_ptr<Folder> next;
    const Result result =
        fs_.OpenSubfolder(*folder, std::string(rest.substr(0, cut)), request.tree, next);
    if (!result.ok()) {
      fail_all(result.code == Result::kMissing
                   ? Result::Missing("its folder is gone: " + result.reason)
                   : Result::Failed("its folder could not be opened: " + result.reason));
      return;
    }
    // The parent is released only here, after the subfolder has been opened through it; `folder`
    // must then point at the new one.
    opened = std::move(next);
    folder = opened.get();
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  for (HashRequest::File& file : request.files) {
    if (stop_ != nullptr && stop_->requested()) {
      // MovedFiles::Hash recognises a stopped file by this exact reason; with other text the file
      // would count as unreadable.
      file.result = Result::Failed(std::string(kHashStopped));
      continue;
    }
    file.result = HashContent(fs_, *folder, std::string(file.name), file.size, file.hash, stop_);
  }
}

// Appends a name to the current block and returns its position, counted as if every block were
// kBlock bytes long. A name that does not fit in the rest of the block starts a new one, so it is
// never split. Blocks are not moved once allocated, which keeps views of earlier names valid.
uint32_t MovedFiles::Names::Add(std::string_view name) {
  if (used_ + name.size() > kBlock) {
    blocks_.push_back(std::make_unique<char[]>(std::max(kBlock, name.size())));
    used_ = 0;
  }
  const size_t begin = (blocks_.size() - 1) * kBlock + used_;
  std::copy(name.begin(), name.end(), blocks_.back().get() + used_);
  used_ += name.size();
  return static_cast<uint32_t>(begin);
}

std::string_view MovedFiles::Names::Get(uint32_t begin, uint16_t size) const {
  // Undoes the arithmetic of Add: offset 5 in the third block was stored as 2 * kBlock + 5, which
  // divides back into block 2 and remainder 5.
  return std::string_view(blocks_[begin / kBlock].get() + begin % kBlock, size);
}

template <typename File>
File& MovedFiles::Place(File& file, uint32_t folder, std::string_view name, uint64_t size) {
  // Fills the fields that originals and copies have in common. The callers hold add_mu_, which
  // also guards the name blocks.
  file.size = size;
  file.folder = folder;
  // The length is kept in 16 bits, so a longer name is cut at 65535 bytes, and the same cut length
  // goes to the name store.
  file.name_size = static_cast<uint16_t>(std::min<size_t>(name.size(), UINT16_MAX));
  file.name_begin = names_.Add(name.substr(0, file.name_size));
  return file;
}

OriginalFolder MovedFiles::AddOriginalFolder(std::string_view path, const FileTimes& times) {
  std::lock_guard lock(add_mu_);
  original_folders_.push_back({std::string(path), times, false});
  // The new record's index serves as its handle; it is read under the same lock as the push, so no
  // other thread's folder can slip in between.
  return OriginalFolder(static_cast<uint32_t>(original_folders_.size() - 1));
}

void MovedFiles::AddOriginal(OriginalFolder folder, std::string_view name, uint64_t size,
                             const FileTimes& times) {
  std::lock_guard lock(add_mu_);
  Original& file = Place(originals_.emplace_back(), static_cast<uint32_t>(folder), name, size);
  const std::optional<FileTime>& creation = times.creation;
  file.seconds[0] = creation ? creation->seconds : 0;
  // A missing creation time is marked in the nanoseconds, with the seconds set to 0, so two files
  // without one compare equal in Decide and Unpack can tell the gap from a real time.
  file.nanoseconds[0] = creation ? creation->nanoseconds : kNoCreation;
  file.seconds[1] = times.access.seconds;
  file.nanoseconds[1] = times.access.nanoseconds;
  file.seconds[2] = times.write.seconds;
  file.nanoseconds[2] = times.write.nanoseconds;
}

CopyFolder MovedFiles::AddCopyFolder(std::string_view path, bool has_counterpart) {
  std::lock_guard lock(add_mu_);
  copy_folders_.push_back({std::string(path), {}, has_counterpart});
  return CopyFolder(static_cast<uint32_t>(copy_folders_.size() - 1));
}

void MovedFiles::AddCopy(CopyFolder folder, std::string_view name, uint64_t size) {
  std::lock_guard lock(add_mu_);
  Place(copies_.emplace_back(), static_cast<uint32_t>(folder), name, size);
}

FileTimes MovedFiles::Unpack(const Original& file) {
  FileTimes times;
  if (file.nanoseconds[0] != kNoCreation)
    times.creation = FileTime{file.seconds[0], file.nanoseconds[0]};
  times.access = FileTime{file.seconds[1], file.nanoseconds[1]};
  times.write = FileTime{file.seconds[2], file.nanoseconds[2]};
  return times;
}

// Returns for each folder index its place in path order, so that later sorts compare two numbers
// instead of two paths. If folders 0, 1, 2 are "b", "a", "a/x", `sorted` is 1, 2, 0 and the ranks
// are 2, 0, 1.
std::vector<uint32_t> MovedFiles::RankFolders(const std::deque<FolderRecord>& folders) {
  std::vector<uint32_t> sorted(folders.size());
  std::iota(sorted.begin(), sorted.end(), 0u);
  std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
    return PathLess(folders[a].path, folders[b].path);
  });
  std::vector<uint32_t> rank(folders.size());
  for (size_t i = 0; i < sorted.size(); ++i) rank[sorted[i]] = static_cast<uint32_t>(i);
  return rank;
}

// Runs the whole comparison. The order of the steps matters: Hash sets the states that Decide
// reads, and Order derives folder moves from the verdicts Decide gave.
void MovedFiles::Match(const HashFiles& hash, size_t threads, const StopSignal* stop) {
  // The sizes both sides have: only their files are read.
  std::vector<uint32_t> by_size_original, by_size_copy;
  for (uint32_t i = 0; i < originals_.size(); ++i) {
    if (originals_[i].size > 0) by_size_original.push_back(i);
  }
  for (uint32_t i = 0; i < copies_.size(); ++i) {
    Copy& copy = copies_[i];
    // A first verdict for copies that are never hashed: Decide passes over those still at kListed,
    // so an empty copy or one of an unmatched size keeps what is set here.
    copy.verdict = copy.size > 0 ? Verdict::kNoOriginal : Verdict::kEmpty;
    if (copy.size > 0) by_size_copy.push_back(i);
  }
  const auto size_less = [](const auto& side) {
    return [&side](uint32_t a, uint32_t b) { return side[a].size < side[b].size; };
  };
  std::sort(by_size_original.begin(), by_size_original.end(), size_less(originals_));
  std::sort(by_size_copy.begin(), by_size_copy.end(), size_less(copies_));
  std::vector<uint32_t> original_candidates, copy_candidates;
  // Walks both lists in step, moving on whichever side has the smaller size. With originals of 10,
  // 20, 20 and copies of 20, 30, the 10 is skipped, both 20s and the copy of 20 become candidates,
  // and the 30 is never read.
  for (size_t o = 0, c = 0; o < by_size_original.size() && c < by_size_copy.size();) {
    const uint64_t size_o = originals_[by_size_original[o]].size;
    const uint64_t size_c = copies_[by_size_copy[c]].size;
    if (size_o != size_c) {
      (size_o < size_c ? o : c)++;
      continue;
    }
    for (; o < by_size_original.size() && originals_[by_size_original[o]].size == size_o; ++o) {
      originals_[by_size_original[o]].state = kCandidate;
      original_candidates.push_back(by_size_original[o]);
    }
    for (; c < by_size_copy.size() && copies_[by_size_copy[c]].size == size_c; ++c) {
      copies_[by_size_copy[c]].state = kCandidate;
      copy_candidates.push_back(by_size_copy[c]);
    }
  }
  // Swapping with an empty vector gives the memory back before the long hashing starts; clear()
  // would keep the capacity.
  std::vector<uint32_t>().swap(by_size_original);
  std::vector<uint32_t>().swap(by_size_copy);

  Hash(hash, threads, stop, original_candidates, copy_candidates);
  Decide(RankFolders(original_folders_));
  Order(RankFolders(copy_folders_));
}

// Splits the candidates into batches of one tree and one folder each, runs them over the threads,
// and records for every file a hash and a state, and a reason where reading failed.
void MovedFiles::Hash(const HashFiles& hash, size_t threads, const StopSignal* stop,
                      const std::vector<uint32_t>& original_candidates,
                      const std::vector<uint32_t>& copy_candidates) {
  // Each side's candidates folder by folder, in batches.
  std::vector<uint32_t> originals = original_candidates, copies = copy_candidates;
  const auto by_folder = [](const auto& side) {
    return [&side](uint32_t a, uint32_t b) {
      // Files of one folder must be neighbours, because a batch ends where the folder changes; the
      // index settles ties, so a folder's files keep the order they were added in.
      return side[a].folder < side[b].folder || (side[a].folder == side[b].folder && a < b);
    };
  };
  std::sort(originals.begin(), originals.end(), by_folder(originals_));
  std::sort(copies.begin(), copies.end(), by_folder(copies_));
  std::vector<Batch> batches;
  const auto cut = [&](Tree tree, const std::vector<uint32_t>& files, const auto& side) {
    for (uint32_t begin = 0; begin < files.size();) {
      uint32_t end = begin;
      uint64_t bytes = 0;
      // The first file is taken whatever its size, so each batch makes progress. Three files of 40
      // MiB in one folder give a batch of two, as 40 is still below 64 when the second is added,
      // and then a batch of one.
      while (end < files.size() && side[files[end]].folder == side[files[begin]].folder &&
             end - begin < kBatchFiles && (end == begin || bytes < kBatchBytes)) {
        bytes += side[files[end]].size;
        ++end;
      }
      batches.push_back({tree, side[files[begin]].folder, begin, end});
      begin = end;
    }
  };
  cut(Tree::kOriginal, originals, originals_);
  cut(Tree::kCopy, copies, copies_);

  // Each batch's failures, written by the one thread that hashes it.
  std::vector<std::vector<std::pair<uint32_t, std::string>>> failures(batches.size());
  // A file lies in exactly one batch, so the threads write to different records and need no lock
  // for them.
  RunSpread(batches.size(), std::max<size_t>(threads, 1), "finding moved files", [&](size_t b) {
    const Batch& batch = batches[b];
    const bool original = batch.tree == Tree::kOriginal;
    const std::vector<uint32_t>& files = original ? originals : copies;
    std::vector<HashRequest::File> request_files(batch.end - batch.begin);
    for (uint32_t i = batch.begin; i < batch.end; ++i) {
      HashRequest::File& file = request_files[i - batch.begin];
      if (original) {
        file.name = name(originals_[files[i]]);
        file.size = originals_[files[i]].size;
      } else {
        file.name = name(copies_[files[i]]);
        file.size = copies_[files[i]].size;
      }
    }
    // A stop skips the folder but still marks each file. An original left at kCandidate would be
    // in neither of Decide's lists, and a copy of it could be reported as having no original.
    if (stop != nullptr && stop->requested()) {
      for (HashRequest::File& file : request_files) {
        file.result = Result::Failed(std::string(kHashStopped));
      }
    } else {
      HashRequest request;
      request.tree = batch.tree;
      request.folder =
          original ? original_folders_[batch.folder].path : copy_folders_[batch.folder].path;
      request.files = request_files;
      hash(request);
    }
    for (uint32_t i = batch.begin; i < batch.end; ++i) {
      const HashRequest::File& file = request_files[i - batch.begin];
      const uint8_t state = file.result.ok()                     ? kHashed
                            : file.result.reason == kHashStopped ? kStoppedState
                                                                 : kFailed;
      if (original) {
        // The hash is stored whatever the result, but Decide looks at it only where the state is
        // kHashed.
        originals_[files[i]].hash = file.hash;
        originals_[files[i]].state = state;
      } else {
        copies_[files[i]].hash = file.hash;
        copies_[files[i]].state = state;
      }
      // Only real failures keep a reason; outcome() relies on finding one for each file in state
      // kFailed.
      if (state == kFailed) failures[b].emplace_back(files[i], file.result.reason);
    }
  });
  // The shared maps are filled here, after the threads have finished, so they need no lock.
  for (size_t b = 0; b < batches.size(); ++b) {
    auto& reasons = batches[b].tree == Tree::kOriginal ? original_failures_ : copy_failures_;
    for (auto& [index, reason] : failures[b]) reasons.emplace(index, std::move(reason));
  }
}

// Gives each hashed copy its verdict by looking up its size among the originals that were not
// read, and then its size and hash among those that were. Both lists end their ordering on the
// path, so the original named does not depend on the order in which threads added the files.
void MovedFiles::Decide(const std::vector<uint32_t>& original_folder_rank) {
  // The originals that were read, by size and hash, each run of one
  // content in the order of their paths; those that were not, by size.
  std::vector<uint32_t> hashed, unread;
  for (uint32_t i = 0; i < originals_.size(); ++i) {
    const uint8_t state = originals_[i].state;
    if (state == kHashed) hashed.push_back(i);
    if (state == kFailed || state == kStoppedState) unread.push_back(i);
  }
  const auto path_less = [&](uint32_t a, uint32_t b) {
    const Original &x = originals_[a], &y = originals_[b];
    if (x.folder != y.folder) {
      return original_folder_rank[x.folder] < original_folder_rank[y.folder];
    }
    return NameLess(name(x), name(y));
  };
  // Size, then hash, must match the order of the Key pairs below, or the binary searches would
  // miss entries.
  std::sort(hashed.begin(), hashed.end(), [&](uint32_t a, uint32_t b) {
    const Original &x = originals_[a], &y = originals_[b];
    if (x.size != y.size) return x.size < y.size;
    if (x.hash != y.hash) return x.hash < y.hash;
    return path_less(a, b);
  });
  std::sort(unread.begin(), unread.end(), [&](uint32_t a, uint32_t b) {
    const Original &x = originals_[a], &y = originals_[b];
    if (x.size != y.size) return x.size < y.size;
    // A stopped one first: it says the run stopped, not that a file failed.
    if ((x.state == kStoppedState) != (y.state == kStoppedState)) return x.state == kStoppedState;
    return path_less(a, b);
  });
  const auto same_times = [](const Original& a, const Original& b) {
    return std::equal(a.seconds, a.seconds + 3, b.seconds) &&
           std::equal(a.nanoseconds, a.nanoseconds + 3, b.nanoseconds);
  };

  for (uint32_t c = 0; c < copies_.size(); ++c) {
    Copy& copy = copies_[c];
    if (copy.state == kListed) continue;  // empty, or a size no original has
    if (copy.state == kStoppedState) {
      copy.verdict = Verdict::kStopped;
      continue;
    }
    if (copy.state == kFailed) {
      copy.verdict = Verdict::kUnreadable;
      continue;
    }
    // This comes before the look-up by hash and overrules it: if one original of 100 bytes was
    // read and another was not, a copy of 100 bytes is left undecided even when its hash equals
    // that of the first. The search finds the first entry of the size, which is a stopped one if
    // there is any.
    const auto unread_of_size =
        std::lower_bound(unread.begin(), unread.end(), copy.size,
                         [&](uint32_t o, uint64_t size) { return originals_[o].size < size; });
    if (unread_of_size != unread.end() && originals_[*unread_of_size].size == copy.size) {
      // An original of its size was not read: it may be this one's, or
      // another with other times.
      const bool stopped = originals_[*unread_of_size].state == kStoppedState;
      copy.verdict = stopped ? Verdict::kStopped : Verdict::kOriginalUnreadable;
      copy.original = *unread_of_size;
      continue;
    }
    using Key = std::pair<uint64_t, ContentHash>;
    const auto key_of = [&](uint32_t o) { return Key{originals_[o].size, originals_[o].hash}; };
    const Key key{copy.size, copy.hash};
    const auto first = std::lower_bound(hashed.begin(), hashed.end(), key,
                                        [&](uint32_t o, const Key& k) { return key_of(o) < k; });
    const auto last = std::upper_bound(first, hashed.end(), key,
                                       [&](const Key& k, uint32_t o) { return k < key_of(o); });
    if (first == last) {
      copy.verdict = Verdict::kNoOriginal;
      continue;
    }
    // Originals with equal content can stand in for each other only if creation, access and write
    // times all agree. Then the first by path is named; otherwise there is no telling whose times
    // the copy should have.
    const bool one_time = std::all_of(
        first, last, [&](uint32_t o) { return same_times(originals_[o], originals_[*first]); });
    if (one_time) {
      copy.verdict = Verdict::kMoved;
      copy.original = *first;
      // Only the original named is marked, not its equals, and several copies with the same
      // content all name the same one.
      originals_[*first].moved = true;
    } else {
      copy.verdict = Verdict::kDifferentTimes;
      // With this verdict the field holds how many originals fit, not an index; outcome() reads it
      // accordingly.
      copy.original = static_cast<uint32_t>(last - first);
    }
  }
}

// Sorts the copies by folder and name for reporting, and then finds the folders that moved as a
// whole, using the verdicts Decide has set.
void MovedFiles::Order(const std::vector<uint32_t>& copy_folder_rank) {
  order_.clear();
  order_.reserve(copies_.size());
  for (uint32_t c = 0; c < copies_.size(); ++c) order_.push_back(CopyFile(c));
  std::stable_sort(order_.begin(), order_.end(), [&](CopyFile a, CopyFile b) {
    const Copy &x = copies_[static_cast<uint32_t>(a)], &y = copies_[static_cast<uint32_t>(b)];
    if (x.folder != y.folder) return copy_folder_rank[x.folder] < copy_folder_rank[y.folder];
    return NameLess(name(x), name(y));
  });

  // A copy folder without a counterpart whose moved files all came from one
  // original folder.
  constexpr uint32_t kNone = UINT32_MAX, kSeveral = UINT32_MAX - 1;
  std::vector<uint32_t> source(copy_folders_.size(), kNone);
  for (const Copy& copy : copies_) {
    if (copy.verdict != Verdict::kMoved) continue;
    uint32_t& from = source[copy.folder];
    const uint32_t folder = originals_[copy.original].folder;
    // The first moved file sets the source and another one from elsewhere spoils it for good:
    // folders 4, 4, 7, 4 give 4, 4, kSeveral, kSeveral. Copies with other verdicts have no say.
    from = from == kNone || from == folder ? folder : kSeveral;
  }
  for (uint32_t f = 0; f < copy_folders_.size(); ++f) {
    if (copy_folders_[f].has_counterpart || source[f] == kNone || source[f] == kSeveral) continue;
    folder_moves_.push_back({CopyFolder(f), OriginalFolder(source[f])});
  }
  std::sort(folder_moves_.begin(), folder_moves_.end(),
            [&](const FolderMove& a, const FolderMove& b) {
              return copy_folder_rank[static_cast<uint32_t>(a.copy)] <
                     copy_folder_rank[static_cast<uint32_t>(b.copy)];
            });
}

// Turns the stored record into a result, reading copy.original as an index or a count depending on
// the verdict.
MovedFiles::Outcome MovedFiles::outcome(CopyFile file) const {
  const uint32_t c = static_cast<uint32_t>(file);
  const Copy& copy = copies_[c];
  Outcome outcome;
  outcome.copy = file;
  outcome.verdict = copy.verdict;
  switch (copy.verdict) {
    case Verdict::kMoved:
      outcome.original = OriginalFile(copy.original);
      break;
    case Verdict::kDifferentTimes:
      outcome.originals = copy.original;
      break;
    case Verdict::kUnreadable:
      // The entry exists: this verdict is given only to copies in state kFailed, and Hash stored a
      // reason for each of those.
      outcome.reason = copy_failures_.at(c);
      break;
    case Verdict::kOriginalUnreadable:
      outcome.original = OriginalFile(copy.original);
      // Decide gives this verdict only when the original it names failed rather than stopped, so a
      // reason is there for it too.
      outcome.reason = original_failures_.at(copy.original);
      break;
    default:
      break;
  }
  return outcome;
}

std::string MovedFiles::Why(const Outcome& outcome) const {
  switch (outcome.verdict) {
    case Verdict::kMoved:
      return "moved from " + path(outcome.original);
    case Verdict::kNoOriginal:
      return "no original with this content";
    case Verdict::kDifferentTimes:
      return std::to_string(outcome.originals) + " originals with this content and different times";
    case Verdict::kEmpty:
      return "an empty file, not matched by content";
    case Verdict::kUnreadable:
      return "its content could not be read: " + std::string(outcome.reason);
    case Verdict::kOriginalUnreadable:
      return path(outcome.original) + " could not be read: " + std::string(outcome.reason);
    case Verdict::kStopped:
      return std::string(kHashStopped);
  }
  return {};
}

bool MovedFiles::moved(OriginalFile file) const {
  return originals_[static_cast<uint32_t>(file)].moved;
}

std::string MovedFiles::path(OriginalFile file) const {
  const Original& original = originals_[static_cast<uint32_t>(file)];
  const std::string& folder = original_folders_[original.folder].path;
  // Files directly in the root have an empty folder path and get no leading separator, so the
  // result stays relative to the root.
  return folder.empty() ? std::string(name(original))
                        : folder + kSeparator + std::string(name(original));
}

std::string MovedFiles::path(CopyFile file) const {
  const Copy& copy = copies_[static_cast<uint32_t>(file)];
  const std::string& folder = copy_folders_[copy.folder].path;
  return folder.empty() ? std::string(name(copy)) : folder + kSeparator + std::string(name(copy));
}

const std::string& MovedFiles::path(OriginalFolder folder) const {
  return original_folders_[static_cast<uint32_t>(folder)].path;
}

const std::string& MovedFiles::path(CopyFolder folder) const {
  return copy_folders_[static_cast<uint32_t>(folder)].path;
}

FileTimes MovedFiles::times(OriginalFile file) const {
  // Built anew on each call because a file's times are stored packed; a folder's times are kept
  // whole and returned by reference.
  return Unpack(originals_[static_cast<uint32_t>(file)]);
}

const FileTimes& MovedFiles::times(OriginalFolder folder) const {
  return original_folders_[static_cast<uint32_t>(folder)].times;
}

// An estimate. The vectors count by capacity, so reserved but unused room is included, while file
// records count by their number.
size_t MovedFiles::MemoryHeld() const {
  size_t bytes = names_.bytes() + originals_.size() * sizeof(Original) +
                 copies_.size() * sizeof(Copy) + order_.capacity() * sizeof(CopyFile) +
                 folder_moves_.capacity() * sizeof(FolderMove);
  for (const auto* folders : {&original_folders_, &copy_folders_}) {
    for (const FolderRecord& folder : *folders) {
      bytes += sizeof(FolderRecord) + (folder.path.capacity() > 15 ? folder.path.capacity() : 0);
    }
  }
  for (const auto* failures : {&original_failures_, &copy_failures_}) {
    for (const auto& [index, reason] : *failures) bytes += 64 + reason.capacity();
  }
  return bytes;
}

}  // namespace vendrel
