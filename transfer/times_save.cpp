#include "transfer/times_save.h"

#include <vector>

#include "transfer/escape.h"
#include "transfer/times_file.h"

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
  Listing listing;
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
        AddProblem(sink, LineKind::kUnlistedFolder, ReportPath(root, pending.path), opened.reason);
        continue;
      }
      folder = std::move(sub);
    }
    bool loop = false;
    for (const FileId& id : pending.branch) loop = loop || id == folder->id();
    if (loop) continue;
    pending.branch.push_back(folder->id());

    std::vector<Pending> subfolders;
    // In the order the walk reports them, as --from then reads them.
    fs.List(*folder, listing);
    listing.Sort();
    for (size_t i = 0; i < listing.size(); ++i) {
      if (const FolderEntry* listed = listing.status(i)) {
        entry = *listed;
      } else {
        entry.is_folder = listing.is_folder(i);
        if (!fs.ReadStatus(*folder, listing.name(i), entry)) continue;  // gone since
      }
      // The record's kind says where a link leads; asked once its own
      // times are read (following it moves its access time).
      if (entry.is_link && entry.error.empty()) entry.is_folder = fs.LeadsToFolder(*folder, entry);
      const std::string path = ChildPath(pending.path, entry.name);
      if (!exclude.empty() &&
          exclude.Excludes(entry.name, ReportPath("", path).substr(1), entry.is_folder)) {
        ++outcome.excluded;
        continue;
      }
      if (!entry.error.empty()) {
        ++outcome.unreadable;
        AddProblem(sink, LineKind::kNotModified, ReportPath(root, path), entry.error);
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

Result SaveTimesFile(FileSystem& fs, const std::string& root, std::unique_ptr<Folder> top,
                     const std::string& name, LineSink& sink, const Exclusions& exclude,
                     SaveOutcome& outcome) {
  const std::string partial = name + ".partial";
  std::unique_ptr<DataFile> out;
  Result result = DataFile::CreateNew(partial, out);
  if (!result.ok()) {
    return Result::Failed(partial + ": " + result.reason +
                          (result.code == Result::kFailed
                               ? " (another save's, or left by one that was killed: not removed)"
                               : ""));
  }
  // From here on the temporary is this save's own.
  result = SaveTimes(fs, root, std::move(top), *out, sink, exclude, outcome);
  if (result.ok()) result = out->Sync();
  // Closed even after a failure; its result counts only if nothing failed earlier, so the first
  // reason is the one reported.
  const Result closed = out->Close();
  if (result.ok()) result = closed;
  if (result.ok()) result = RenameReplacing(partial, name);
  if (result.ok()) return result;
  RemoveFile(partial);
  return Result::Failed(name + ": " + result.reason);
}

}  // namespace vendrel
