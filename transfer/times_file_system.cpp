#include "transfer/times_file_system.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>
#include <unordered_set>
#include <vector>

#include "transfer/escape.h"
#include "transfer/run_log.h"

namespace vendrel {

namespace {

// A folder's entries usually fill a few kilobytes: reads start small (the
// reader's first) and grow, so that serving many folders reads little past
// each one.
constexpr size_t kLargestRead = 256 * 1024;
constexpr size_t kWriteChunk = 1 << 20;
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

 private:
  std::unique_ptr<Folder> inner_;
  std::string path_;
};

Folder& Unwrapped(Folder& folder) {
  auto* journal = dynamic_cast<JournalFolder*>(&folder);
  return journal != nullptr ? journal->inner() : folder;
}

bool IsDot(const FolderEntry& entry) {
  return entry.is_folder && (entry.name == "." || entry.name == "..");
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
                             std::unique_ptr<TimesFileSystem>& times) {
  std::unique_ptr<TimesFileSystem> fs(new TimesFileSystem(std::move(file), native));
  Result checked = fs->Check();
  times = checked.ok() ? std::move(fs) : nullptr;
  return checked;
}

// One pass over the whole file: every line parses, every folder's entries
// stand together below a folder recorded before them, no path twice. Memory
// grows with the number of folders, not of records.
Result TimesFileSystem::Check() {
  LineReader reader(*file_, 0);
  std::string_view line;
  uint64_t offset = 0;
  bool torn = false;
  Result io;
  if (!reader.Next(line, offset, torn, io)) {
    return io.ok() ? Result::Failed("1: an empty file") : io;
  }
  Result parsed = ParseTimesHeader(line, kTimesFormat, root_);
  if (torn && parsed.ok()) parsed = Result::Failed("a truncated line");
  if (!parsed.ok()) return Result::Failed("1: " + parsed.reason);

  TimesRecord record;
  std::string parent = "\x01";            // no folder's name
  std::unordered_set<std::string> names;  // of the current folder's entries
  uint64_t line_number = 1, folder_number = 1;
  bool have_root = false;
  while (reader.Next(line, offset, torn, io)) {
    ++line_number;
    const auto at = [&](std::string_view reason) {
      return Result::Failed(std::to_string(line_number) + ": " + std::string(reason));
    };
    if (torn) return at("a truncated line");
    parsed = ParseTimesRecord(line, record);
    if (!parsed.ok()) return at(parsed.reason);
    if (!have_root) {
      if (record.path != ".") return at("the first record is not the root's (\".\")");
      have_root = true;
      root_times_ = record.times;
      folders_["."] = FolderRecord{UINT64_MAX, 0, false};
    } else {
      if (record.path == ".") return at("a duplicate record for the root");
      const std::string_view folder = ParentOf(record.path);
      if (folder != parent) {
        auto found = folders_.find(std::string(folder));
        if (found == folders_.end()) {
          return at("an entry below " + Escaped(folder) + ", which has no folder record before it");
        }
        if (found->second.entries != UINT64_MAX) {
          return at("a duplicate record: the entries of " + Escaped(folder) +
                    " do not stand together");
        }
        found->second.entries = offset;
        parent.assign(folder);
        names.clear();
      }
      if (!names.emplace(NameOf(record.path)).second) {
        return at("a duplicate record for " + Escaped(record.path));
      }
      if (record.is_folder()) {
        folders_[record.path] = FolderRecord{UINT64_MAX, folder_number++, record.is_link()};
      }
    }
    const FileTimes& t = record.times;
    if (!HeldExactly(t.access) || !HeldExactly(t.write) ||
        (t.creation && !HeldExactly(*t.creation))) {
      ++rounded_;
    }
  }
  if (!io.ok()) return io;
  if (!have_root)
    return Result::Failed(std::to_string(line_number + 1) + ": no record for the root");
  return Result::Ok();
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
                                           std::string journal_name, int jobs)
    : ForwardingFileSystem(inner),
      journal_(journal),
      journal_name_(std::move(journal_name)),
      jobs_(std::max(jobs, 1)) {}

Result JournalingFileSystem::OpenRoot(const std::string& path, Tree tree,
                                      std::unique_ptr<Folder>& folder) {
  const Result opened = inner_.OpenRoot(path, tree, folder);
  if (opened.ok() && tree == Tree::kCopy) folder = TakeRoot(std::move(folder));
  return opened;
}

std::unique_ptr<Folder> JournalingFileSystem::TakeRoot(std::unique_ptr<Folder> root) {
  WriteTree(*root);
  return std::make_unique<JournalFolder>(std::move(root), ".");
}

Result JournalingFileSystem::OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                           std::unique_ptr<Folder>& folder) {
  auto* journal_parent = dynamic_cast<JournalFolder*>(&parent);
  const Result opened = inner_.OpenSubfolder(Unwrapped(parent), name, tree, folder);
  if (opened.ok() && tree == Tree::kCopy && journal_parent != nullptr) {
    folder = Record(std::move(folder), Join(journal_parent->path(), name));
  }
  return opened;
}

void JournalingFileSystem::List(Folder& folder, const std::string& path, std::string& records,
                                std::vector<Pending>* below) {
  {
    std::lock_guard lock(seen_mu_);
    if (!seen_.emplace(folder.id().device, folder.id().inode).second) return;
  }
  // Listed through a handle of its own, opened as the original tree's folders
  // are: without moving the folder's access time, which its parent's visit
  // may have just set.
  std::unique_ptr<Folder> own;
  inner_.OpenSubfolder(folder, ".", Tree::kOriginal, own);
  Folder& listing = own ? *own : folder;
  FolderEntry entry;
  while (inner_.ReadEntry(listing, entry)) {
    if (IsDot(entry) || !entry.error.empty()) continue;
    const std::string entry_path = Join(path, entry.name);
    AppendTimesRecord(records, KindOf(entry.is_folder, entry.is_link), entry.times, entry.size,
                      entry_path);
    if (below == nullptr || !entry.is_folder || entry.is_link) continue;
    // Never through a link: the new tree's own folders only.
    std::unique_ptr<Folder> sub;
    if (inner_.OpenSubfolder(folder, entry.name, Tree::kCopy, sub).ok()) {
      below->push_back({std::move(sub), entry_path});
    }
  }
}

void JournalingFileSystem::Append(const std::string& records) {
  std::lock_guard lock(write_mu_);
  const Result written = journal_.Append(records);
  if (!written.ok()) throw RunLogError(journal_name_, written.reason);
}

// The whole tree below the root, on `jobs_` threads sharing a stack of
// folders still to list; deepest first, so the stack stays as small as the
// tree is deep and wide, not as large as it is.
void JournalingFileSystem::WriteTree(Folder& root) {
  std::string records;
  EntryInfo info;
  if (inner_.StatEntry(root, "", info).ok()) {
    AppendTimesRecord(records, TimesRecord::kFolder, info.times, info.size, ".");
  }
  std::vector<Pending> stack;
  List(root, ".", records, &stack);
  Append(records);

  std::mutex mu;
  std::condition_variable cv;
  size_t busy = 0;
  std::exception_ptr failure;
  const auto work = [&] {
    std::string mine;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !stack.empty() || busy == 0 || failure; });
      if (stack.empty() || failure) break;
      Pending next = std::move(stack.back());
      stack.pop_back();
      ++busy;
      lock.unlock();
      std::vector<Pending> below;
      try {
        List(*next.folder, next.path, mine, &below);
        next.folder.reset();
        if (mine.size() >= kWriteChunk) {
          Append(mine);
          mine.clear();
        }
      } catch (...) {
        lock.lock();
        failure = std::current_exception();
        --busy;
        break;
      }
      lock.lock();
      --busy;
      for (Pending& folder : below) stack.push_back(std::move(folder));
      cv.notify_all();
    }
    cv.notify_all();
    lock.unlock();
    if (!failure && !mine.empty()) {
      try {
        Append(mine);
      } catch (...) {
        std::lock_guard again(mu);
        failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < jobs_; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
  const Result synced = journal_.Sync();
  if (!synced.ok()) throw RunLogError(journal_name_, synced.reason);
}

// A folder that was not there when the tree was written down: its entries
// go into the journal, synced, before the walk gets it.
std::unique_ptr<Folder> JournalingFileSystem::Record(std::unique_ptr<Folder> folder,
                                                     std::string path) {
  std::string records;
  List(*folder, path, records, nullptr);
  if (!records.empty()) {
    Append(records);
    std::lock_guard lock(write_mu_);
    const Result synced = journal_.Sync();
    if (!synced.ok()) throw RunLogError(journal_name_, synced.reason);
  }
  return std::make_unique<JournalFolder>(std::move(folder), std::move(path));
}

Result JournalingFileSystem::OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) {
  return inner_.OpenParent(Unwrapped(folder), parent);
}

bool JournalingFileSystem::ReadEntry(Folder& folder, FolderEntry& entry) {
  return inner_.ReadEntry(Unwrapped(folder), entry);
}

Result JournalingFileSystem::StatEntry(Folder& folder, const std::string& name, EntryInfo& info) {
  return inner_.StatEntry(Unwrapped(folder), name, info);
}

Result JournalingFileSystem::SetTimes(Folder& folder, const std::string& name,
                                      const FileTimes& times, const OriginalEntry* original) {
  return inner_.SetTimes(Unwrapped(folder), name, times, original);
}

Result UndoJournal(FileSystem& fs, const DataFile& journal, const std::string& copy_root,
                   LineSink& sink, UndoOutcome& outcome) {
  // First the whole journal, so that a malformed one changes nothing.
  LineReader reader(journal, 0);
  std::string_view line;
  uint64_t offset = 0, line_number = 1;
  bool torn = false;
  Result io;
  std::string root;
  if (!reader.Next(line, offset, torn, io)) {
    return io.ok() ? Result::Failed("1: an empty file") : io;
  }
  Result parsed = ParseTimesHeader(line, kJournalFormat, root);
  if (torn && parsed.ok()) parsed = Result::Failed("a truncated line");
  if (!parsed.ok()) return Result::Failed("1: " + parsed.reason);
  TimesRecord record;
  while (reader.Next(line, offset, torn, io)) {
    ++line_number;
    if (torn) break;  // the group being written when the run was killed
    parsed = ParseTimesRecord(line, record);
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
  LineReader apply(journal, 0);
  apply.Next(line, offset, torn, io);  // the header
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
