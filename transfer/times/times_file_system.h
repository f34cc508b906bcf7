// A times file as the original tree (vendrel-cli --from): a file layer that
// serves the records of a times file (transfer/times/times_file.h) where the walk
// reads the original tree, and passes everything about the new tree to the
// real layer, so the walk itself applies a times file as it would an
// original tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"
#include "transfer/core/forwarding_file_system.h"
#include "transfer/core/parts_check.h"

namespace vendrel {

class TimesFileSystem final : public ForwardingFileSystem {
 public:
  // Reads the whole file once and checks it into `times`, in parts as
  // `check` says (transfer/core/parts_check.h); fails (at its line, or with
  // the read failure), with `times` null, when it is not a times file this
  // program reads. Nothing is served from a malformed file.
  static Result Open(std::unique_ptr<DataFile> file, FileSystem& native,
                     std::unique_ptr<TimesFileSystem>& times, PartsCheck check = {});

  // The root the records were taken from, as it was named.
  const std::string& root() const { return root_; }
  // The times file itself.
  const DataFile& file() const { return *file_; }
  // Records with a time this system cannot keep exactly (Windows keeps 100 ns
  // steps from 1601 on); they get the nearest it can.
  uint64_t rounded() const { return rounded_; }

  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override;
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override;
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override;
  bool ReadEntry(Folder& folder, FolderEntry& entry) override;
  // A folder of the records gives its names, then each record by name.
  void List(Folder& folder, Listing& listing) override;
  bool ReadStatus(Folder& folder, std::string_view name, FolderEntry& entry) override;
  bool LeadsToFolder(Folder& folder, const FolderEntry& link) override;
  std::string_view ListingMovesAccess(Folder& folder) override;
  VolumeId VolumeIdOf(Folder& folder) override;
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override;
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override;
  // A record holds times only: its content fails, with kNoContent.
  Result ReadContent(Folder& folder, const std::string& name, const ContentChunk& chunk) override;
  static constexpr std::string_view kNoContent = "the times file holds no content";

 private:
  struct FolderRecord {
    uint64_t entries = UINT64_MAX;  // offset of its first entry's line; none: empty
    uint64_t number = 0;
    bool link = false;  // a link to a folder: its entries are not recorded
  };
  // The records of one folder's entries that stand together in one part of
  // the file.
  struct Run {
    std::string parent;
    uint64_t offset = 0;  // of its first line
    uint64_t line = 0;    // that line's number within the part, from 0
    // Its names, hashed, with the offsets of their lines; sorted once the
    // run is checked, and kept for the first and last run of a part only,
    // whose folder's entries may go on in the part before or after.
    std::vector<std::pair<size_t, uint64_t>> names;
    std::vector<std::pair<std::string, bool>> folders;  // folder records: path, link
  };
  // One part of the file, as checked alone.
  struct Part : RecordPart {
    bool first = false;  // holds the root's record
    FileTimes root_times;
    uint64_t rounded = 0;
    std::vector<Run> runs;
  };

  TimesFileSystem(std::unique_ptr<DataFile> file, FileSystem& native)
      : ForwardingFileSystem(native), file_(std::move(file)) {}
  // Reads the whole file, in parts on several threads where `check` says,
  // and checks it: each part parses its records and checks the names of
  // each folder's entries; what spans parts (a folder's record before its
  // entries, its entries standing together, a name again across a part's
  // start) is checked afterwards, run by run in the file's order. The
  // fault reported is the first by line.
  Result Check(const PartsCheck& check);
  void CheckPart(Part& part) const;
  // Sorts the run's names; the offset of the first line whose name stood
  // before it in the run, or in `before` (another run of the same folder).
  std::optional<uint64_t> FirstRepeat(Run& run, const Run* before) const;
  // The name of the record at `offset`.
  std::string NameAt(uint64_t offset) const;
  // The number, within `part`, of its line at `offset`.
  uint64_t LineAt(const Part& part, uint64_t offset) const;

  std::unique_ptr<DataFile> file_;
  std::string root_;
  FileTimes root_times_;
  std::unordered_map<std::string, FolderRecord> folders_;
  uint64_t rounded_ = 0;
};

}  // namespace vendrel
