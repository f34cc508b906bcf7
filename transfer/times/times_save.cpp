#include "transfer/times/times_save.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "transfer/core/escape.h"
#include "transfer/times/times_file.h"

namespace vendrel {

namespace {

// Records are written a megabyte at a time.
constexpr size_t kWriteChunk = 1 << 20;

void AddProblem(LineSink& sink, LineKind kind, const std::string& path, std::string_view reason) {
  std::string line("Not saved: ");
  AppendEscaped(line, path);
  line += " (";
  AppendEscaped(line, reason);
  line += ')';
  sink.AddLine(kind, line);
}

}  // namespace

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

  // The folders being saved, from the root down, each with the names of its
  // subfolders still to save, the next last: a level holds names, never
  // paths, so a deep chain costs memory linear in its depth. A folder is let
  // go once its last subfolder is opened, so a chain holds one folder open,
  // not one a level. The folders on the branch are counted apart, for the
  // loop check: each level owns its own and those let go above it.
  struct Level {
    std::shared_ptr<Folder> folder;
    std::vector<std::string> subfolders;
    size_t path_size = 0;  // of `path` at this folder; 0 at the root
    uint32_t owned = 0;    // the folders at the end of `branch` that go with it
  };
  std::vector<Level> levels;
  std::string path = ".";      // the folder in hand's, as its records name it
  std::vector<FileId> branch;  // the folders from the root to the one in hand
  std::unordered_set<FileId> on_branch;
  const auto drop = [&](uint32_t count) {
    for (; count > 0; --count) {
      on_branch.erase(branch.back());
      branch.pop_back();
    }
  };
  FolderEntry entry;
  Listing listing;
  // Lists `folder` (at `path`) and writes its entries' records, unless it
  // is already on its own branch (a bind-mount loop). False when it is.
  const auto enter = [&](std::shared_ptr<Folder> folder, uint32_t inherited) {
    const FileId id = folder->id();
    if (on_branch.contains(id)) {
      drop(inherited);
      return false;
    }
    branch.push_back(id);
    on_branch.insert(id);
    Level level{std::move(folder), {}, path == "." ? 0 : path.size(), inherited + 1};
    // In the order the walk reports them, as --from then reads them.
    fs.List(*level.folder, listing);
    listing.Sort();
    for (size_t i = 0; i < listing.size(); ++i) {
      if (const FolderEntry* listed = listing.status(i)) {
        entry = *listed;
      } else {
        entry.is_folder = listing.is_folder(i);
        if (!fs.ReadStatus(*level.folder, listing.name(i), entry)) continue;  // gone since
      }
      // The record's kind says where a link leads; asked once its own
      // times are read (following it moves its access time).
      if (entry.is_link && entry.error.empty())
        entry.is_folder = fs.LeadsToFolder(*level.folder, entry);
      const std::string child = ChildPath(path, entry.name);
      if (!exclude.empty() &&
          exclude.Excludes(entry.name, ReportPath("", child).substr(1), entry.is_folder)) {
        ++outcome.excluded;
        continue;
      }
      if (!entry.error.empty()) {
        ++outcome.unreadable;
        AddProblem(sink, LineKind::kNotModified, ReportPath(root, child), entry.error);
        continue;
      }
      // Never a record that --from would refuse.
      if (const Result name = CheckRecordPath(entry.name); !name.ok()) {
        ++outcome.unreadable;
        AddProblem(sink, LineKind::kNotModified, ReportPath(root, child), name.reason);
        continue;
      }
      AppendTimesRecord(buffer, KindOf(entry.is_folder, entry.is_link), entry.times, entry.size,
                        child);
      ++outcome.records;
      // A link gives its own times; what it leads to is saved where it lies.
      if (entry.is_folder && !entry.is_link) level.subfolders.push_back(entry.name);
      flush(false);
    }
    // The first subfolder is saved next, as the walk visits them.
    std::reverse(level.subfolders.begin(), level.subfolders.end());
    levels.push_back(std::move(level));
    return true;
  };
  // `path` back to the folder of the level in hand.
  const auto back_to_top = [&] {
    if (levels.empty()) return;
    const size_t size = levels.back().path_size;
    if (size > 0) {
      path.resize(size);
    } else {
      path.clear();
      path.push_back('.');
    }
  };

  enter(std::move(top), 0);
  while (!levels.empty() && written.ok()) {
    Level& here = levels.back();
    if (here.subfolders.empty()) {
      drop(here.owned);
      levels.pop_back();
      back_to_top();
      continue;
    }
    const std::string name = std::move(here.subfolders.back());
    here.subfolders.pop_back();
    std::unique_ptr<Folder> sub;
    if (const Result opened = fs.OpenSubfolder(*here.folder, name, Tree::kOriginal, sub);
        !opened.ok()) {
      ++outcome.unlisted;
      AddProblem(sink, LineKind::kUnlistedFolder, ReportPath(root, ChildPath(path, name)),
                 opened.reason);
      continue;
    }
    uint32_t inherited = 0;
    if (here.subfolders.empty()) {
      // Nothing of it is left: let go.
      inherited = here.owned;
      levels.pop_back();
    }
    path = ChildPath(path, name);
    if (!enter(std::move(sub), inherited)) back_to_top();
  }
  flush(true);
  return written;
}

Result SaveTimesFile(FileSystem& fs, const std::string& root, std::unique_ptr<Folder> top,
                     const std::string& name, LineSink& sink, const Exclusions& exclude,
                     SaveOutcome& outcome) {
  const std::string partial = name + ".partial";
  std::unique_ptr<DataFile> out;
  Result result = DataFile::CreateNew(partial, out);
  if (!result.ok()) {
    if (result.code == Result::kExists) {
      result.reason += " (another save's, or left by one that was killed: not removed)";
    }
    return std::move(result).About(partial);
  }
  // From here on the temporary is this save's own.
  result = SaveTimes(fs, root, std::move(top), *out, sink, exclude, outcome);
  if (result.ok()) result = out->Sync();
  const Result closed = out->Close();
  if (result.ok()) result = closed;
  if (result.ok()) result = RenameReplacing(partial, name);
  if (result.ok()) return result;
  RemoveFile(partial);
  return std::move(result).About(name);
}

}  // namespace vendrel
