#include "transfer/times/times_file_system.h"

#include <algorithm>
#include <functional>

#include "transfer/core/escape.h"
#include "transfer/core/line_reader.h"
#include "transfer/core/threads.h"
#include "transfer/times/times_file.h"

namespace vendrel {

namespace {

// Folders served from a times file have identities no real folder has.
constexpr uint64_t kTimesDevice = UINT64_MAX;

// Whether Windows can keep `time` exactly: 100-nanosecond steps from 1601 on.
bool HeldExactly(const FileTime& time) {
#ifdef _WIN32
  constexpr int64_t kSeconds1601To1970 = 11'644'473'600;
  return time.nanoseconds % 100 == 0 && time.seconds >= -kSeconds1601To1970;
#else
  (void)time;
  return true;
#endif
}

// An entry's record as the walk reads it.
void FillEntry(const TimesRecord& record, FolderEntry& entry) {
  entry.name.assign(NameOf(record.path));
  entry.is_folder = record.is_folder();
  entry.is_link = record.is_link();
  entry.size = record.size;
  entry.identity = {};
  entry.links = 0;
  entry.times = record.times;
  entry.error.clear();
}

class TimesFolder final : public Folder {
 public:
  TimesFolder(const DataFile& file, std::string path, uint64_t entries, uint64_t number)
      : file_(file),
        path_(std::move(path)),
        entries_(entries),
        reader_(file, entries == UINT64_MAX ? 0 : entries),
        id_{kTimesDevice, number} {}
  FileId id() const override { return id_; }

  const std::string& path() const { return path_; }

  // The next record of this folder's own entries, and the offset of its line.
  bool Next(TimesRecord& record, uint64_t* offset = nullptr) {
    if (entries_ == UINT64_MAX || ended_) return false;
    Line line;
    Result io;
    // The file was checked whole when it was opened: every line parses.
    if (!reader_.Next(line, io) || !ParseTimesRecord(line.text, record).ok() ||
        ParentOf(record.path) != path_) {
      ended_ = true;
      return false;
    }
    if (offset != nullptr) *offset = line.offset;
    return true;
  }

  // The names of the folder's entries into `listing`, each status left to
  // Find: a folder of a million records is not held whole, only the hash
  // and line of each of its names.
  void ListInto(Listing& listing) {
    TimesRecord record;
    uint64_t offset = 0;
    while (Next(record, &offset)) {
      const std::string_view name = NameOf(record.path);
      listing.Add(name, record.is_folder());
      index_.emplace_back(std::hash<std::string_view>()(name), offset);
    }
    std::sort(index_.begin(), index_.end());
  }

  // The entry `name` as its record gives it; false when there is none.
  // Safe from several threads at once.
  bool Find(std::string_view name, FolderEntry& entry) const {
    const auto hash = std::hash<std::string_view>()(name);
    std::string line;
    TimesRecord record;
    for (auto it =
             std::lower_bound(index_.begin(), index_.end(), std::make_pair(hash, uint64_t{0}));
         it != index_.end() && it->first == hash; ++it) {
      if (ReadLineAt(file_, it->second, line).ok() && ParseTimesRecord(line, record).ok() &&
          NameOf(record.path) == name) {
        FillEntry(record, entry);
        return true;
      }
    }
    return false;
  }

 private:
  const DataFile& file_;
  std::string path_;
  uint64_t entries_;
  LineReader reader_;
  FileId id_;
  bool ended_ = false;
  std::vector<std::pair<size_t, uint64_t>> index_;  // name hash, line offset
};

TimesFolder* AsTimes(Folder& folder) { return dynamic_cast<TimesFolder*>(&folder); }

}  // namespace

Result TimesFileSystem::Open(std::unique_ptr<DataFile> file, FileSystem& native,
                             std::unique_ptr<TimesFileSystem>& times, PartsCheck check) {
  std::unique_ptr<TimesFileSystem> fs(new TimesFileSystem(std::move(file), native));
  Result checked = fs->Check(check);
  times = checked.ok() ? std::move(fs) : nullptr;
  return checked;
}

// Every line parses, every folder's entries stand together below a folder
// recorded before them, no path twice. Memory grows with the number of
// folders, not of records.
Result TimesFileSystem::Check(const PartsCheck& check) {
  LineReader reader(*file_, 0);
  Line header;
  Result io;
  if (!reader.Next(header, io)) return io.ok() ? Result::FailedAt(1, "an empty file") : io;
  if (header.torn) return Result::FailedAt(1, "a truncated line");
  if (Result parsed = ParseTimesHeader(header.text, kTimesFormat, root_); !parsed.ok()) {
    return Result::FailedAt(1, parsed.reason);
  }
  std::vector<Part> parts;
  if (Result checked = CheckParts<Part>(*file_, header.text.size() + 1, check,
                                        "the check of the times file", parts,
                                        [&](Part& part) {
                                          part.first = &part == &parts.front();
                                          CheckPart(part);
                                        });
      !checked.ok()) {
    return checked;
  }
  if (parts.empty()) return Result::FailedAt(2, "no record for the root");

  // The parts joined in order, run by run: what spans parts is checked
  // there (a folder's record before its entries, its entries standing
  // together, a name again across a part's start). The header is line 1.
  folders_.clear();
  folders_["."] = FolderRecord{UINT64_MAX, 0, false};
  uint64_t folder_number = 1;
  Run* previous = nullptr;
  FirstFault fault;
  const Result joined = JoinParts<Part>(parts, 2, fault, [&](Part& part, uint64_t first_line) {
    for (Run& run : part.runs) {
      if (previous != nullptr && previous->parent == run.parent) {
        // One folder's entries, on both sides of a part's start: the first
        // name that stands on both is a fault, unless the part's own comes
        // before it (a name twice within this run, a bad line in it).
        if (const std::optional<uint64_t> again = FirstRepeat(run, previous)) {
          part.fault.Consider(
              LineAt(part, *again),
              "a duplicate record for " + Escaped(ChildPath(run.parent, NameAt(*again))));
          return;
        }
        const size_t middle = previous->names.size();
        previous->names.insert(previous->names.end(), run.names.begin(), run.names.end());
        std::inplace_merge(previous->names.begin(), previous->names.begin() + middle,
                           previous->names.end());
      } else {
        const auto found = folders_.find(run.parent);
        if (found == folders_.end()) {
          return fault.Consider(
              first_line + run.line,
              "an entry below " + Escaped(run.parent) + ", which has no folder record before it");
        }
        if (found->second.entries != UINT64_MAX) {
          return fault.Consider(first_line + run.line, "a duplicate record: the entries of " +
                                                           Escaped(run.parent) +
                                                           " do not stand together");
        }
        found->second.entries = run.offset;
        previous = &run;
      }
      for (auto& [path, link] : run.folders) {
        folders_[path] = FolderRecord{UINT64_MAX, folder_number++, link};
      }
    }
  });
  if (!joined.ok()) return joined;
  if (fault) return fault.ToResult();
  root_times_ = parts[0].root_times;
  rounded_ = 0;
  for (const Part& part : parts) rounded_ += part.rounded;
  return Result::Ok();
}

void TimesFileSystem::CheckPart(Part& part) const {
  TimesRecord record;
  const auto duplicate = [&](const Run& run, uint64_t offset) {
    part.fault.Consider(LineAt(part, offset),
                        "a duplicate record for " + Escaped(ChildPath(run.parent, NameAt(offset))));
  };
  ReadPartLines(*file_, part, kLongestStretch, LongNameReason(), /*torn_is_fault=*/true,
                [&](const Line& line) {
                  if (Result parsed = ParseTimesRecord(line.text, record); !parsed.ok()) {
                    return part.Stop(std::move(parsed.reason));
                  }
                  if (part.first && part.lines == 0) {
                    if (record.path != ".")
                      return part.Stop("the first record is not the root's (\".\")");
                    part.root_times = record.times;
                  } else {
                    if (record.path == ".") return part.Stop("a duplicate record for the root");
                    const std::string_view folder = ParentOf(record.path);
                    if (part.runs.empty() || part.runs.back().parent != folder) {
                      if (!part.runs.empty()) {
                        Run& done = part.runs.back();
                        if (const std::optional<uint64_t> again = FirstRepeat(done, nullptr)) {
                          duplicate(done, *again);
                          return false;
                        }
                        // A run in the middle of the part is whole: its
                        // names are done with.
                        if (part.runs.size() > 1) {
                          std::vector<std::pair<size_t, uint64_t>>().swap(done.names);
                        }
                      }
                      Run& run = part.runs.emplace_back();
                      run.parent.assign(folder);
                      run.offset = line.offset;
                      run.line = part.lines;
                    }
                    Run& run = part.runs.back();
                    run.names.emplace_back(std::hash<std::string_view>()(NameOf(record.path)),
                                           line.offset);
                    if (record.is_folder()) run.folders.emplace_back(record.path, record.is_link());
                  }
                  const FileTimes& t = record.times;
                  if (!HeldExactly(t.access) || !HeldExactly(t.write) ||
                      (t.creation && !HeldExactly(*t.creation))) {
                    ++part.rounded;
                  }
                  return true;
                });
  // A name again in the last run comes before whatever ended the part: its
  // lines were read before.
  if (!part.runs.empty() && (part.fault || part.io.ok())) {
    Run& last = part.runs.back();
    if (const std::optional<uint64_t> again = FirstRepeat(last, nullptr)) duplicate(last, *again);
  }
}

// Names are told apart by their hashes; the rare equal hashes are read
// again and compared, each line once.
std::optional<uint64_t> TimesFileSystem::FirstRepeat(Run& run, const Run* before) const {
  std::optional<uint64_t> first;
  auto& names = run.names;
  if (before == nullptr) {
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size();) {
      size_t j = i + 1;
      while (j < names.size() && names[j].first == names[i].first) ++j;
      if (j - i > 1) {
        std::vector<std::pair<std::string, uint64_t>> same;
        for (size_t k = i; k < j; ++k) same.emplace_back(NameAt(names[k].second), names[k].second);
        std::sort(same.begin(), same.end());
        for (size_t k = 1; k < same.size(); ++k) {
          if (same[k].first == same[k - 1].first && (!first || same[k].second < *first)) {
            first = same[k].second;
          }
        }
      }
      i = j;
    }
    return first;
  }
  // Both sorted: the names of `run` that `before` holds too.
  const auto& earlier = before->names;
  for (size_t i = 0, e = 0; i < names.size();) {
    const size_t hash = names[i].first;
    while (e < earlier.size() && earlier[e].first < hash) ++e;
    size_t j = i;
    while (j < names.size() && names[j].first == hash) ++j;
    if (e < earlier.size() && earlier[e].first == hash) {
      std::vector<std::string> held;
      for (size_t k = e; k < earlier.size() && earlier[k].first == hash; ++k) {
        held.push_back(NameAt(earlier[k].second));
      }
      for (size_t k = i; k < j; ++k) {
        if (std::find(held.begin(), held.end(), NameAt(names[k].second)) != held.end() &&
            (!first || names[k].second < *first)) {
          first = names[k].second;
        }
      }
    }
    i = j;
  }
  return first;
}

std::string TimesFileSystem::NameAt(uint64_t offset) const {
  LineReader reader(*file_, offset, kLongestStretch);
  Line line;
  Result io;
  TimesRecord record;
  if (!reader.Next(line, io) || !ParseTimesRecord(line.text, record).ok()) return std::string();
  return std::string(NameOf(record.path));
}

uint64_t TimesFileSystem::LineAt(const Part& part, uint64_t offset) const {
  LineReader reader(*file_, part.start);
  Line line;
  Result io;
  uint64_t number = 0;
  while (reader.Next(line, io) && line.offset < offset) ++number;
  return number;
}

Result TimesFileSystem::OpenRoot(const std::string& path, Tree tree,
                                 std::unique_ptr<Folder>& folder) {
  if (tree == Tree::kCopy) return inner_.OpenRoot(path, tree, folder);
  folder = std::make_unique<TimesFolder>(*file_, ".", folders_.at(".").entries, 0);
  return Result::Ok();
}

Result TimesFileSystem::OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) {
  if (AsTimes(folder) == nullptr) return inner_.OpenParent(folder, parent);
  parent.reset();
  return Result::Failed(std::string(kCannotOpenParents));  // records have no parents on disk
}

Result TimesFileSystem::OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                      std::unique_ptr<Folder>& folder) {
  TimesFolder* times = AsTimes(parent);
  if (times == nullptr) return inner_.OpenSubfolder(parent, name, tree, folder);
  const auto found = folders_.find(ChildPath(times->path(), name));
  Result opened = Result::Ok();
  if (found == folders_.end()) {
    opened = Result::Missing("not a folder in the times file");
  } else if (found->second.link) {
    // Saving gives a link its own times and does not follow it.
    opened = Result::Failed("what the link leads to is not in the times file");
  }
  folder = opened.ok() ? std::make_unique<TimesFolder>(*file_, found->first, found->second.entries,
                                                       found->second.number)
                       : nullptr;
  return opened;
}

bool TimesFileSystem::ReadEntry(Folder& folder, FolderEntry& entry) {
  TimesFolder* times = AsTimes(folder);
  if (times == nullptr) return inner_.ReadEntry(folder, entry);
  TimesRecord record;
  if (!times->Next(record)) return false;
  FillEntry(record, entry);
  return true;
}

void TimesFileSystem::List(Folder& folder, Listing& listing) {
  TimesFolder* times = AsTimes(folder);
  if (times == nullptr) return inner_.List(folder, listing);
  listing.Clear();
  times->ListInto(listing);
}

bool TimesFileSystem::ReadStatus(Folder& folder, std::string_view name, FolderEntry& entry) {
  TimesFolder* times = AsTimes(folder);
  if (times == nullptr) return inner_.ReadStatus(folder, name, entry);
  return times->Find(name, entry);
}

bool TimesFileSystem::LeadsToFolder(Folder& folder, const FolderEntry& link) {
  // A record says itself where its link led.
  if (AsTimes(folder) != nullptr) return link.is_folder;
  return inner_.LeadsToFolder(folder, link);
}

VolumeId TimesFileSystem::VolumeIdOf(Folder& folder) {
  if (AsTimes(folder) != nullptr) return {};  // records are of no volume
  return inner_.VolumeIdOf(folder);
}

std::string_view TimesFileSystem::ListingMovesAccess(Folder& folder) {
  if (AsTimes(folder) != nullptr) return {};  // records are read, not listed
  return inner_.ListingMovesAccess(folder);
}

Result TimesFileSystem::StatEntry(Folder& folder, const std::string& name, EntryInfo& info) {
  TimesFolder* times = AsTimes(folder);
  if (times == nullptr) return inner_.StatEntry(folder, name, info);
  if (!name.empty() || times->path() != ".") {
    return Result::Failed("not kept apart in the times file");
  }
  info = EntryInfo{};
  info.is_folder = true;
  info.times = root_times_;
  return Result::Ok();
}

Result TimesFileSystem::SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                                 const OriginalEntry* /*original*/) {
  if (AsTimes(folder) != nullptr) return Result::Failed("the times file is only read");
  // The original is only records: no file of the new tree can be it.
  return inner_.SetTimes(folder, name, times, nullptr);
}

Result TimesFileSystem::ReadContent(Folder& folder, const std::string& name,
                                    const ContentChunk& chunk) {
  if (AsTimes(folder) != nullptr) return Result::Failed(std::string(kNoContent));
  return inner_.ReadContent(folder, name, chunk);
}

}  // namespace vendrel
