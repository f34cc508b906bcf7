#include "transfer/times_file_system.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "transfer/escape.h"
#include "transfer/run_log.h"

namespace vendrel {

namespace {

// How much the journal's threads write before they sync, unless the walk
// waits for it sooner.
constexpr uint64_t kSyncEvery = 1 << 20;
// A folder's entries usually fill a few kilobytes: reads start small (the
// reader's first) and grow, so that serving many folders reads little past
// each one.
constexpr size_t kLargestRead = 256 * 1024;
constexpr size_t kWriteChunk = 1 << 20;
// How many bytes of records one of the journal's threads gathers before it
// appends them.
constexpr size_t kJournalBatch = 256 * 1024;
// Folders served from a times file have identities no real folder has.
constexpr uint64_t kTimesDevice = UINT64_MAX;

std::string Join(std::string_view folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

// The path as the report shows it: below `root`, with the platform's separator.
std::string ReportPath(const std::string& root, std::string_view relative) {
  std::string path = root;
  if (relative == ".") return path;
  if (path.empty() || path.back() != kSeparator) path += kSeparator;
  for (const char c : relative) path += c == '/' ? kSeparator : c;
  return path;
}

void AddProblem(LineSink& sink, LineKind kind, std::string_view prefix, const std::string& path,
                std::string_view reason) {
  std::string line(prefix);
  AppendEscaped(line, path);
  line += " (";
  AppendEscaped(line, reason);
  line += ')';
  sink.AddLine(kind, line);
}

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

class TimesFolder final : public Folder {
 public:
  TimesFolder(const DataFile& file, std::string path, uint64_t entries, uint64_t number)
      : path_(std::move(path)),
        entries_(entries),
        reader_(file, entries == UINT64_MAX ? 0 : entries),
        id_{kTimesDevice, number} {}
  FileId id() const override { return id_; }

  const std::string& path() const { return path_; }

  // The next record of this folder's own entries.
  bool Next(TimesRecord& record) {
    if (entries_ == UINT64_MAX || ended_) return false;
    std::string_view line;
    uint64_t offset = 0;
    bool torn = false;
    Result io;
    // The file was checked whole when it was opened: every line parses.
    if (!reader_.Next(line, offset, torn, io) || !ParseTimesRecord(line, record).ok() ||
        ParentOf(record.path) != path_) {
      ended_ = true;
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  uint64_t entries_;
  LineReader reader_;
  FileId id_;
  bool ended_ = false;
};

TimesFolder* AsTimes(Folder& folder) { return dynamic_cast<TimesFolder*>(&folder); }

// A folder of the new tree with its path below the new root, for the journal.
class JournalFolder final : public Folder {
 public:
  JournalFolder(std::unique_ptr<Folder> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  FileId id() const override { return inner_->id(); }
  Folder& inner() { return *inner_; }
  const std::string& path() const { return path_; }

  // Whether the journal holds this folder's entries on disk.
  std::atomic<bool> written_down{false};

 private:
  std::unique_ptr<Folder> inner_;
  std::string path_;
};

Folder& Unwrapped(Folder& folder) {
  auto* journal = dynamic_cast<JournalFolder*>(&folder);
  return journal != nullptr ? journal->inner() : folder;
}

// Reads the header line of a times file or journal (`format`): the root it
// names into `root`, and where the records start into `records`.
Result ReadHeader(LineReader& reader, std::string_view format, std::string& root,
                  uint64_t& records) {
  std::string_view line;
  uint64_t offset = 0;
  bool torn = false;
  Result io;
  if (!reader.Next(line, offset, torn, io)) {
    return io.ok() ? Result::Failed("1: an empty file") : io;
  }
  Result parsed = ParseTimesHeader(line, format, root);
  if (torn && parsed.ok()) parsed = Result::Failed("a truncated line");
  if (!parsed.ok()) return Result::Failed("1: " + parsed.reason);
  records = line.size() + 1;
  return Result::Ok();
}

}  // namespace

bool LineReader::Next(std::string_view& line, uint64_t& line_offset, bool& torn, Result& io) {
  torn = false;
  for (;;) {
    const size_t feed = buffer_.find('\n', pos_);
    if (feed != std::string::npos) {
      line = std::string_view(buffer_).substr(pos_, feed - pos_);
      line_offset = offset_ + pos_;
      pos_ = feed + 1;
      return true;
    }
    if (at_end_) {
      if (pos_ == buffer_.size()) return false;
      line = std::string_view(buffer_).substr(pos_);
      line_offset = offset_ + pos_;
      pos_ = buffer_.size();
      torn = true;
      return true;
    }
    // Keep the part line, read the next chunk behind it.
    buffer_.erase(0, pos_);
    offset_ += pos_;
    pos_ = 0;
    const size_t kept = buffer_.size();
    buffer_.resize(kept + chunk_);
    size_t got = 0;
    io = file_.ReadAt(offset_ + kept, buffer_.data() + kept, chunk_, got);
    chunk_ = std::min(chunk_ * 2, kLargestRead);
    buffer_.resize(kept + got);
    if (!io.ok()) return false;
    if (got == 0) at_end_ = true;
  }
}

Result SaveTimes(FileSystem& fs, const std::string& root, std::unique_ptr<Folder> top,
                 DataFile& out, LineSink& sink, const Exclusions& exclude, SaveOutcome& outcome) {
  std::string buffer = TimesHeader(kTimesFormat, root);
  Result written = Result::Ok();
  const auto flush = [&](bool always) {
    if (written.ok() && (always || buffer.size() >= kWriteChunk)) {
      written = out.Append(buffer);
      buffer.clear();
    }
  };

  EntryInfo info;
  Result result = fs.StatEntry(*top, "", info);
  if (!result.ok()) return result;
  AppendTimesRecord(buffer, TimesRecord::kFolder, info.times, info.size, ".");
  ++outcome.records;

  // Folders still to write, deepest last: each with the folders above it, so
  // that a folder already on its own branch is not walked again.
  struct Pending {
    std::shared_ptr<Folder> parent;
    std::string path;
    std::vector<FileId> branch;
  };
  std::vector<Pending> stack;
  stack.push_back({nullptr, ".", {}});
  std::shared_ptr<Folder> root_folder(std::move(top));
  FolderEntry entry;
  while (!stack.empty() && written.ok()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<Folder> folder = root_folder;
    if (pending.parent) {
      std::unique_ptr<Folder> sub;
      const Result opened = fs.OpenSubfolder(*pending.parent, std::string(NameOf(pending.path)),
                                             Tree::kOriginal, sub);
      if (!opened.ok()) {
        ++outcome.unlisted;
        AddProblem(sink, LineKind::kUnlistedFolder, "Not saved: ", ReportPath(root, pending.path),
                   opened.reason);
        continue;
      }
      folder = std::move(sub);
    }
    bool loop = false;
    for (const FileId& id : pending.branch) loop = loop || id == folder->id();
    if (loop) continue;
    pending.branch.push_back(folder->id());

    std::vector<Pending> subfolders;
    while (fs.ReadEntry(*folder, entry)) {
      if (IsDot(entry)) continue;
      const std::string path = Join(pending.path, entry.name);
      if (!exclude.empty() &&
          exclude.Excludes(entry.name, ReportPath("", path).substr(1), entry.is_folder)) {
        ++outcome.excluded;
        continue;
      }
      if (!entry.error.empty()) {
        ++outcome.unreadable;
        AddProblem(sink, LineKind::kNotModified, "Not saved: ", ReportPath(root, path),
                   entry.error);
        continue;
      }
      AppendTimesRecord(buffer, KindOf(entry.is_folder, entry.is_link), entry.times, entry.size,
                        path);
      ++outcome.records;
      // A link gives its own times; what it leads to is saved where it lies.
      if (entry.is_folder && !entry.is_link) {
        subfolders.push_back({folder, path, pending.branch});
      }
      flush(false);
    }
    // The first subfolder is written next, as the walk visits them.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
      stack.push_back(std::move(*it));
    }
  }
  flush(true);
  return written;
}

Result TimesFileSystem::Open(std::unique_ptr<DataFile> file, FileSystem& native,
                             std::unique_ptr<TimesFileSystem>& times, TimesCheck check) {
  std::unique_ptr<TimesFileSystem> fs(new TimesFileSystem(std::move(file), native));
  Result checked = fs->Check(check);
  times = checked.ok() ? std::move(fs) : nullptr;
  return checked;
}

// Every line parses, every folder's entries stand together below a folder
// recorded before them, no path twice. Memory grows with the number of
// folders, not of records.
Result TimesFileSystem::Check(const TimesCheck& check) {
  LineReader reader(*file_, 0);
  uint64_t records = 0;
  if (Result header = ReadHeader(reader, kTimesFormat, root_, records); !header.ok()) {
    return header;
  }
  uint64_t size = 0;
  if (Result sized = file_->Size(size); !sized.ok()) return sized;
  // Parts start at line starts: the first after an even split.
  const uint64_t count =
      size > check.split_above ? static_cast<uint64_t>(std::max(check.threads, 1)) : 1;
  std::vector<Part> parts;
  for (uint64_t i = 1, start = records; i <= count && start < size; ++i) {
    uint64_t end = size;
    if (i < count) {
      // The line that the even split falls in belongs to this part.
      end = std::max(start, records + (size - records) * i / count) - 1;
      std::string window(4096, '\0');
      for (;;) {
        size_t got = 0;
        if (Result read = file_->ReadAt(end, window.data(), window.size(), got); !read.ok()) {
          return read;
        }
        const size_t feed = std::string_view(window.data(), got).find('\n');
        if (feed != std::string_view::npos) {
          end += feed + 1;
          break;
        }
        end += got;
        if (got == 0) break;
      }
      end = std::min(end, size);
    }
    Part& part = parts.emplace_back();
    part.start = start;
    part.end = end;
    part.first = parts.size() == 1;
    start = end;
  }
  if (parts.empty()) return Result::Failed("2: no record for the root");
  std::vector<std::thread> threads;
  for (size_t i = 1; i < parts.size(); ++i) {
    threads.emplace_back([this, &parts, i] { CheckPart(parts[i]); });
  }
  CheckPart(parts[0]);
  for (std::thread& thread : threads) thread.join();

  folders_.clear();
  folders_["."] = FolderRecord{UINT64_MAX, 0, false};
  uint64_t folder_number = 1;
  uint64_t first_line = 2;  // of the part, in the file; the header is line 1
  Run* previous = nullptr;
  const auto fault = [&](uint64_t line, const std::string& reason) {
    return Result::Failed(std::to_string(line) + ": " + reason);
  };
  for (Part& part : parts) {
    for (Run& run : part.runs) {
      if (previous != nullptr && previous->parent == run.parent) {
        // One folder's entries, on both sides of a part's start: the first
        // name that stands on both is the fault.
        const std::string* again = nullptr;
        uint64_t again_line = UINT64_MAX;
        for (const auto& [name, line] : run.names) {
          if (line < again_line && previous->names.contains(name)) {
            again = &name;
            again_line = line;
          }
        }
        if (again != nullptr) {
          return fault(first_line + again_line,
                       "a duplicate record for " + Escaped(Join(run.parent, *again)));
        }
        previous->names.merge(run.names);
      } else {
        const auto found = folders_.find(run.parent);
        if (found == folders_.end()) {
          return fault(first_line + run.line, "an entry below " + Escaped(run.parent) +
                                                  ", which has no folder record before it");
        }
        if (found->second.entries != UINT64_MAX) {
          return fault(first_line + run.line, "a duplicate record: the entries of " +
                                                  Escaped(run.parent) + " do not stand together");
        }
        found->second.entries = run.offset;
        previous = &run;
      }
      for (auto& [path, link] : run.folders) {
        folders_[path] = FolderRecord{UINT64_MAX, folder_number++, link};
      }
    }
    if (part.fault) return fault(first_line + part.fault->first, part.fault->second);
    if (!part.io.ok()) return part.io;
    first_line += part.lines;
  }
  root_times_ = parts[0].root_times;
  rounded_ = 0;
  for (const Part& part : parts) rounded_ += part.rounded;
  return Result::Ok();
}

void TimesFileSystem::CheckPart(Part& part) const {
  LineReader reader(*file_, part.start);
  std::string_view line;
  uint64_t offset = 0;
  bool torn = false;
  TimesRecord record;
  const auto stop = [&](std::string reason) { part.fault.emplace(part.lines, std::move(reason)); };
  for (; reader.Next(line, offset, torn, part.io) && offset < part.end; ++part.lines) {
    if (torn) return stop("a truncated line");
    if (Result parsed = ParseTimesRecord(line, record); !parsed.ok()) {
      return stop(std::move(parsed.reason));
    }
    if (part.first && part.lines == 0) {
      if (record.path != ".") return stop("the first record is not the root's (\".\")");
      part.root_times = record.times;
    } else {
      if (record.path == ".") return stop("a duplicate record for the root");
      const std::string_view folder = ParentOf(record.path);
      if (part.runs.empty() || part.runs.back().parent != folder) {
        // A run in the middle of the part is whole: its names are done with
        // (their table freed whole: clearing it would keep its buckets, a
        // few hundred bytes for each folder of the file).
        if (part.runs.size() > 1)
          std::unordered_map<std::string, uint64_t>().swap(part.runs.back().names);
        Run& run = part.runs.emplace_back();
        run.parent.assign(folder);
        run.offset = offset;
        run.line = part.lines;
      }
      Run& run = part.runs.back();
      if (!run.names.try_emplace(std::string(NameOf(record.path)), part.lines).second) {
        return stop("a duplicate record for " + Escaped(record.path));
      }
      if (record.is_folder()) run.folders.emplace_back(record.path, record.is_link());
    }
    const FileTimes& t = record.times;
    if (!HeldExactly(t.access) || !HeldExactly(t.write) ||
        (t.creation && !HeldExactly(*t.creation))) {
      ++part.rounded;
    }
  }
}

Result TimesFileSystem::OpenRoot(const std::string& path, Tree tree,
                                 std::unique_ptr<Folder>& folder) {
  if (tree == Tree::kCopy) return inner_.OpenRoot(path, tree, folder);
  // `path` is not used for the original's tree, which the records alone describe. Number 0 is the
  // root's; Check numbers the other folders from 1.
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
  const auto found = folders_.find(Join(times->path(), name));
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
  entry.name.assign(NameOf(record.path));
  entry.is_folder = record.is_folder();
  entry.is_link = record.is_link();
  entry.size = record.size;
  entry.identity = {};
  entry.links = 0;
  entry.times = record.times;
  entry.error.clear();
  return true;
}

Result TimesFileSystem::StatEntry(Folder& folder, const std::string& name, EntryInfo& info) {
  TimesFolder* times = AsTimes(folder);
  if (times == nullptr) return inner_.StatEntry(folder, name, info);
  // Only the root, asked for by an empty name, has its times at hand; other entries are read
  // through ReadEntry or ReadStatus.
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

JournalingFileSystem::JournalingFileSystem(FileSystem& inner, DataFile& journal,
                                           std::string journal_name, int jobs, uint64_t head_start)
    : ForwardingFileSystem(inner),
      journal_(journal),
      journal_name_(std::move(journal_name)),
      head_start_(head_start),
      // Listing takes about half the work of walking: with half the cores
      // the journal keeps ahead of a walk that takes them all.
      scribes_(std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1,
                          std::max(jobs, 1))) {}

JournalingFileSystem::~JournalingFileSystem() { Stop(); }

Result JournalingFileSystem::OpenRoot(const std::string& path, Tree tree,
                                      std::unique_ptr<Folder>& folder) {
  const Result opened = inner_.OpenRoot(path, tree, folder);
  if (opened.ok() && tree == Tree::kCopy) folder = TakeRoot(std::move(folder));
  return opened;
}

// The root's own record and its entries are on disk before the walk starts;
// the tree below is the journal's threads' work.
std::unique_ptr<Folder> JournalingFileSystem::TakeRoot(std::unique_ptr<Folder> root) {
  std::string records;
  EntryInfo info;
  if (inner_.StatEntry(*root, "", info).ok()) {
    AppendTimesRecord(records, TimesRecord::kFolder, info.times, info.size, ".");
  }
  {
    std::lock_guard lock(mu_);
    folders_[root->id()] = kListing;
  }
  std::vector<Pending> below;
  ListAnew(*root, ".", records, below);
  const uint64_t write = Append(records);
  const Result synced = journal_.Sync();
  if (!synced.ok()) throw RunLogError(journal_name_, synced.reason);
  synced_.store(write, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    folders_[root->id()] = write;
    StackUp(below);
    NoteIfAllListed();
  }
  auto folder = std::make_unique<JournalFolder>(std::move(root), ".");
  folder->written_down.store(true, std::memory_order_relaxed);
  threads_.emplace_back([this] { Syncer(); });
  for (int i = 0; i < scribes_; ++i) threads_.emplace_back([this] { Scribe(); });
  // A head start: the walk sets out once the journal's threads have some
  // records on disk, so that it does not catch them up at once and wait
  // for each sync.
  {
    std::unique_lock lock(mu_);
    walk_waits_ = true;
    listed_.wait(lock, [&] {
      return all_listed_ || failure_.has_value() ||
             listed_bytes_ >= head_start_ * static_cast<uint64_t>(scribes_);
    });
    walk_waits_ = false;
  }
  AwaitSynced(writes_.load(std::memory_order_acquire));
  return folder;
}

void JournalingFileSystem::Finish() {
  Stop();
  std::lock_guard lock(mu_);
  if (failure_) throw RunLogError(journal_name_, *failure_);
}

void JournalingFileSystem::WakeAll() {
  work_.notify_all();
  listed_.notify_all();
  written_.notify_all();
  synced_cv_.notify_all();
}

void JournalingFileSystem::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  WakeAll();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  stack_.clear();
}

// One of the journal's threads: takes the next folder to list until the walk
// is over, depth first in listing order, as the walk goes. Records gather a
// while before they are appended, unless the walk waits for one of their
// folders.
void JournalingFileSystem::Scribe() {
  std::string records;
  std::vector<FileId> held;  // the folders `records` holds, not yet appended
  std::unique_lock lock(mu_);
  for (;;) {
    if (!held.empty() &&
        (records.size() >= kJournalBatch || listing_waiters_ > 0 || stack_.empty())) {
      lock.unlock();
      uint64_t write = 0;
      const uint64_t appended = records.size();
      try {
        write = Append(records);
      } catch (const RunLogError&) {
        // Append has made it the run's failure.
      }
      records.clear();
      lock.lock();
      if (failure_) break;
      for (const FileId& id : held) folders_[id] = write;
      unappended_ -= held.size();
      listed_bytes_ += appended;
      held.clear();
      if (listing_waiters_ > 0 || walk_waits_) listed_.notify_all();
      NoteIfAllListed();
      continue;
    }
    work_.wait(lock, [&] { return stopping_ || failure_ || !stack_.empty(); });
    if (stopping_ || failure_) break;
    Pending next = std::move(stack_.back());
    stack_.pop_back();
    // Known from the listing: a folder written down already is not opened.
    const bool known = next.identity != FileId{};
    if (known && !folders_.try_emplace(next.identity, kListing).second) {
      NoteIfAllListed();
      continue;
    }
    ++busy_;
    lock.unlock();
    std::unique_ptr<Folder> folder;
    inner_.OpenSubfolder(*next.parent, next.name, Tree::kCopy, folder);
    next.parent.reset();
    bool mine = folder && known && folder->id() == next.identity;
    if (!mine && (known || folder)) {
      // Not the folder listed (it was replaced since), or not known then:
      // claimed by what it is now. One that cannot be opened now is listed
      // by the walk if it gets there.
      std::lock_guard claiming(mu_);
      if (known) folders_.erase(next.identity);
      if (folder) mine = folders_.try_emplace(folder->id(), kListing).second;
      if (listing_waiters_ > 0) listed_.notify_all();
    }
    std::vector<Pending> below;
    if (mine) ListAnew(*folder, next.path, records, below);
    lock.lock();
    if (mine) {
      held.push_back(folder->id());
      ++unappended_;
    }
    // This thread takes the first of them itself.
    for (size_t i = 1, more = StackUp(below); i < more; ++i) work_.notify_one();
    --busy_;
    NoteIfAllListed();
  }
}

// Under mu_: puts `below` (a folder's subfolders, in listing order) on the
// stack so that the first is taken next: the walk goes next where the folder
// leads. Returns how many of the journal's threads the new work can use.
size_t JournalingFileSystem::StackUp(std::vector<Pending>& below) {
  for (auto it = below.rbegin(); it != below.rend(); ++it) stack_.push_back(std::move(*it));
  return std::min(below.size(), static_cast<size_t>(scribes_));
}

// Under mu_: once no folder is left to list and every record is appended,
// the rest is synced and a walk waiting for the whole listing goes on.
void JournalingFileSystem::NoteIfAllListed() {
  if (all_listed_ || busy_ > 0 || unappended_ > 0 || !stack_.empty()) return;
  all_listed_ = true;
  written_.notify_one();
  listed_.notify_all();
}

// The journal's syncing thread: syncs whatever has been written since it
// last did, again and again, so that what the walk waits for is on disk a
// sync or two after it was written.
void JournalingFileSystem::Syncer() {
  std::unique_lock lock(mu_);
  for (;;) {
    written_.wait(lock, [&] {
      if (stopping_ || failure_) return true;
      if (writes_.load(std::memory_order_acquire) == synced_.load()) return false;
      return waiting_ > 0 || all_listed_ ||
             unsynced_bytes_.load(std::memory_order_relaxed) >= kSyncEvery;
    });
    if (stopping_ || failure_) break;
    lock.unlock();
    unsynced_bytes_.store(0, std::memory_order_relaxed);
    const uint64_t through = writes_.load(std::memory_order_acquire);
    const Result synced = journal_.Sync();
    lock.lock();
    if (!synced.ok()) {
      if (!failure_) failure_ = synced.reason;
    } else {
      synced_.store(through, std::memory_order_release);
    }
    synced_cv_.notify_all();
  }
  lock.unlock();
  synced_cv_.notify_all();
}

uint64_t JournalingFileSystem::Write(Folder& folder, const std::string& path) {
  const FileId id = folder.id();
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (failure_) throw RunLogError(journal_name_, *failure_);
      const auto [it, added] = folders_.try_emplace(id, kListing);
      if (added) break;
      if (it->second != kListing) return it->second;
      ++listing_waiters_;
      listed_.wait(lock);
      --listing_waiters_;
    }
  }
  std::string records;
  std::vector<Pending> below;
  ListAnew(folder, path, records, below);
  const uint64_t write = records.empty() ? 0 : Append(records);
  bool awaited = false;
  size_t more = 0;
  {
    std::lock_guard lock(mu_);
    folders_[id] = write;
    more = StackUp(below);
    awaited = listing_waiters_ > 0;
  }
  if (awaited) listed_.notify_all();
  for (size_t i = 0; i < more; ++i) work_.notify_one();
  return write;
}

// Lists `folder` through a handle of its own, opened as the original tree's
// folders are: without moving the folder's access time. Where no other
// handle can be had (no descriptor left), the folder's own handle lists it,
// and its subfolders are left to the walk.
void JournalingFileSystem::ListAnew(Folder& folder, const std::string& path, std::string& records,
                                    std::vector<Pending>& below) {
  std::unique_ptr<Folder> opened;
  inner_.OpenSubfolder(folder, ".", Tree::kOriginal, opened);
  const std::shared_ptr<Folder> own = std::move(opened);
  Folder& listing = own ? *own : folder;
  FolderEntry entry;
  while (inner_.ReadEntry(listing, entry)) {
    if (IsDot(entry) || !entry.error.empty()) continue;
    std::string entry_path = Join(path, entry.name);
    AppendTimesRecord(records, KindOf(entry.is_folder, entry.is_link), entry.times, entry.size,
                      entry_path);
    // Never through a link: the new tree's own folders only.
    if (own && entry.is_folder && !entry.is_link) {
      below.push_back({own, entry.name, std::move(entry_path), entry.identity});
    }
  }
}

uint64_t JournalingFileSystem::Append(const std::string& records) {
  uint64_t write = 0;
  {
    std::lock_guard lock(write_mu_);
    // After a failed append the file may end in a torn record: nothing more
    // goes after it.
    if (!write_failure_.empty()) Fail(write_failure_);
    const Result written = journal_.Append(records);
    if (!written.ok()) {
      write_failure_ = written.reason.empty() ? "cannot write" : written.reason;
      Fail(write_failure_);
    }
    write = writes_.load(std::memory_order_relaxed) + 1;
    writes_.store(write, std::memory_order_release);
  }
  if (unsynced_bytes_.fetch_add(records.size(), std::memory_order_relaxed) + records.size() >=
      kSyncEvery) {
    std::lock_guard lock(mu_);  // so that the syncing thread cannot miss it
    written_.notify_one();
  }
  return write;
}

void JournalingFileSystem::AwaitSynced(uint64_t write) {
  if (synced_.load(std::memory_order_acquire) >= write) return;
  std::unique_lock lock(mu_);
  ++waiting_;
  written_.notify_one();
  synced_cv_.wait(lock, [&] { return synced_.load() >= write || failure_ || stopping_; });
  --waiting_;
  if (synced_.load() < write) {
    throw RunLogError(journal_name_, failure_ ? *failure_ : std::string("stopped"));
  }
}

void JournalingFileSystem::Fail(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = reason;
  }
  WakeAll();
  throw RunLogError(journal_name_, reason);
}

Result JournalingFileSystem::OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                           std::unique_ptr<Folder>& folder) {
  auto* journal_parent = dynamic_cast<JournalFolder*>(&parent);
  const Result opened = inner_.OpenSubfolder(Unwrapped(parent), name, tree, folder);
  if (opened.ok() && tree == Tree::kCopy && journal_parent != nullptr) {
    folder = std::make_unique<JournalFolder>(std::move(folder), Join(journal_parent->path(), name));
  }
  return opened;
}

Result JournalingFileSystem::OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) {
  return inner_.OpenParent(Unwrapped(folder), parent);
}

bool JournalingFileSystem::ReadEntry(Folder& folder, FolderEntry& entry) {
  return inner_.ReadEntry(Unwrapped(folder), entry);
}

// The walk reads a counterpart folder's status before it sets the folder's
// times: the folder is listed now if nobody has yet, so that no later
// listing can move the times just set (where the system cannot list a
// folder without updating its access time).
Result JournalingFileSystem::StatEntry(Folder& folder, const std::string& name, EntryInfo& info) {
  const Result result = inner_.StatEntry(Unwrapped(folder), name, info);
  auto* journal_folder = dynamic_cast<JournalFolder*>(&folder);
  if (!result.ok() || journal_folder == nullptr || name.empty() || !info.is_folder ||
      info.is_link) {
    return result;
  }
  if (info.identity != FileId{}) {
    // Looked up again at every wake-up: a journal's thread that finds the
    // folder replaced since its parent's listing drops its claim on it.
    std::unique_lock lock(mu_);
    bool known = false;
    ++listing_waiters_;
    listed_.wait(lock, [&] {
      const auto found = folders_.find(info.identity);
      known = found != folders_.end();
      return !known || found->second != kListing || failure_.has_value();
    });
    --listing_waiters_;
    if (failure_) throw RunLogError(journal_name_, *failure_);
    if (known) return result;
  }
  std::unique_ptr<Folder> sub;
  if (inner_.OpenSubfolder(journal_folder->inner(), name, Tree::kCopy, sub).ok()) {
    Write(*sub, Join(journal_folder->path(), name));
  }
  return result;
}

// An entry's times change only once the journal holds them on disk. The
// walk sets a folder's own times through its parent, but the root's through
// the root itself, whose record TakeRoot has synced.
Result JournalingFileSystem::SetTimes(Folder& folder, const std::string& name,
                                      const FileTimes& times, const OriginalEntry* original) {
  auto* journal_folder = dynamic_cast<JournalFolder*>(&folder);
  if (journal_folder == nullptr) return inner_.SetTimes(folder, name, times, original);
  if (!journal_folder->written_down.load(std::memory_order_relaxed)) {
    AwaitSynced(Write(journal_folder->inner(), journal_folder->path()));
    journal_folder->written_down.store(true, std::memory_order_relaxed);
  }
  return inner_.SetTimes(journal_folder->inner(), name, times, original);
}

Result UndoJournal(FileSystem& fs, const DataFile& journal, const std::string& copy_root,
                   LineSink& sink, UndoOutcome& outcome) {
  // First the whole journal, so that a malformed one changes nothing.
  LineReader reader(journal, 0);
  std::string root;
  uint64_t records = 0;
  if (Result header = ReadHeader(reader, kJournalFormat, root, records); !header.ok()) {
    return header;
  }
  std::string_view line;
  uint64_t offset = 0, line_number = 1;
  bool torn = false;
  Result io;
  TimesRecord record;
  while (reader.Next(line, offset, torn, io)) {
    ++line_number;
    if (torn) break;  // the group being written when the run was killed
    const Result parsed = ParseTimesRecord(line, record);
    if (!parsed.ok()) return Result::Failed(std::to_string(line_number) + ": " + parsed.reason);
  }
  if (!io.ok()) return io;

  std::unique_ptr<Folder> top;
  if (Result opened = fs.OpenRoot(copy_root, Tree::kCopy, top); !opened.ok()) {
    return Result::Failed(copy_root + ": " + opened.reason);
  }
  // The folders of the record's path, opened one below the other from the
  // root, never through a link; kept while records stay in the same folder.
  std::vector<std::pair<std::string, std::unique_ptr<Folder>>> open;
  std::string open_path = ".";
  LineReader apply(journal, records);
  while (apply.Next(line, offset, torn, io) && !torn) {
    if (!ParseTimesRecord(line, record).ok()) break;
    const std::string shown = ReportPath(copy_root, record.path);
    const std::string_view folder_path = ParentOf(record.path);
    Folder* folder = top.get();
    Result reached = Result::Ok();
    if (record.path != ".") {
      if (folder_path != open_path) {
        // Keep the common part of the open folders, open the rest.
        std::vector<std::string_view> names;
        if (folder_path != ".") {
          size_t start = 0;
          for (;;) {
            const size_t slash = folder_path.find('/', start);
            names.push_back(folder_path.substr(start, slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
          }
        }
        size_t keep = 0;
        while (keep < open.size() && keep < names.size() && open[keep].first == names[keep]) {
          ++keep;
        }
        open.resize(keep);
        for (size_t i = keep; i < names.size(); ++i) {
          Folder& parent = open.empty() ? *top : *open.back().second;
          std::unique_ptr<Folder> next;
          reached = fs.OpenSubfolder(parent, std::string(names[i]), Tree::kCopy, next);
          if (!reached.ok()) break;
          open.emplace_back(std::string(names[i]), std::move(next));
        }
        if (open.size() != names.size()) {
          open_path = "\x01";  // opened only part of the way
        } else {
          open_path.assign(folder_path);
        }
      }
      if (open_path != folder_path) {
        ++outcome.failed;
        AddProblem(sink, LineKind::kNotModified, "Not modified: ", shown,
                   reached.reason.empty() ? "its folder cannot be reached" : reached.reason);
        continue;
      }
      folder = open.empty() ? top.get() : open.back().second.get();
    }
    const std::string name = record.path == "." ? std::string() : std::string(NameOf(record.path));
    const Result set = fs.SetTimes(*folder, name, record.times, nullptr);
    if (set.ok()) {
      ++outcome.restored;
      std::string text = "Modified: ";
      AppendEscaped(text, shown);
      sink.AddLine(LineKind::kModified, text);
    } else {
      ++outcome.failed;
      AddProblem(sink, LineKind::kNotModified, "Not modified: ", shown, set.reason);
    }
  }
  return Result::Ok();
}

}  // namespace vendrel
