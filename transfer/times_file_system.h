// Times files as a file layer, and the walks that make and use them:
//
// - SaveTimes writes the times of every entry of a tree to a times file.
// - TimesFileSystem stands in for the original tree with the records of a
//   times file, and passes everything about the new tree to the real layer,
//   so the walk itself applies a times file as it would an original tree.
// - JournalingFileSystem writes down the times of every new-tree entry that
//   a run may change before it changes any of them; UndoJournal puts them
//   back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transfer/data_file.h"
#include "transfer/exclusion.h"
#include "transfer/file_system.h"
#include "transfer/forwarding_file_system.h"
#include "transfer/line_sink.h"
#include "transfer/times_file.h"

namespace vendrel {

// Reads a times file's lines, from one offset on.
class LineReader {
 public:
  LineReader(const DataFile& file, uint64_t offset) : file_(file), offset_(offset) {}
  // The next line, without its line feed, and where it starts. False at the
  // end; `torn` is set when the last line has no line feed.
  bool Next(std::string_view& line, uint64_t& line_offset, bool& torn, Result& io);

 private:
  const DataFile& file_;
  uint64_t offset_;  // of buffer_'s first byte
  std::string buffer_;
  size_t pos_ = 0;
  size_t chunk_ = 4 * 1024;  // the next read's size
  bool at_end_ = false;
};

// What SaveTimes counted.
struct SaveOutcome {
  uint64_t records = 0;
  uint64_t unreadable = 0;  // entries whose times could not be read
  uint64_t unlisted = 0;    // folders that could not be listed
  uint64_t excluded = 0;
};

// Writes the header and a record for the root `top` (opened already, named
// `root`) and for every entry below it, folder by folder in the walk's order. Links give their own
// times and are not followed; a folder already on its own branch (a bind-mount loop) is not walked
// again. Entries that cannot be read are reported to `sink` ("Not saved: PATH (reason)", as a
// problem) and left out. Throws nothing; returns the first failure to write `out`.
Result SaveTimes(FileSystem& fs, const std::string& root, std::unique_ptr<Folder> top,
                 DataFile& out, LineSink& sink, const Exclusions& exclude, SaveOutcome& outcome);

class TimesFileSystem final : public ForwardingFileSystem {
 public:
  // Reads the whole file once and checks it into `times`; fails ("LINE:
  // reason", or the read failure), with `times` null, when it is not a times
  // file this program reads. Nothing is served from a malformed file.
  static Result Open(std::unique_ptr<DataFile> file, FileSystem& native,
                     std::unique_ptr<TimesFileSystem>& times);

  // The root the records were taken from, as it was named.
  const std::string& root() const { return root_; }
  // Records with a time this system cannot keep exactly (Windows keeps 100 ns
  // steps from 1601 on); they get the nearest it can.
  uint64_t rounded() const { return rounded_; }

  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override;
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override;
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override;
  bool ReadEntry(Folder& folder, FolderEntry& entry) override;
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override;
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override;

 private:
  struct FolderRecord {
    uint64_t entries = UINT64_MAX;  // offset of its first entry's line; none: empty
    uint64_t number = 0;
    bool link = false;  // a link to a folder: its entries are not recorded
  };
  TimesFileSystem(std::unique_ptr<DataFile> file, FileSystem& native)
      : ForwardingFileSystem(native), file_(std::move(file)) {}
  Result Check();

  std::unique_ptr<DataFile> file_;
  std::string root_;
  FileTimes root_times_;
  std::unordered_map<std::string, FolderRecord> folders_;
  uint64_t rounded_ = 0;
};

// Passes every call to `inner`, and writes down the times of the new tree's
// entries before the walk can change any of them: when the new root is
// opened, the whole tree below it (never through a link) is listed on `jobs`
// threads into `journal` and synced once. A folder the walk opens that was
// not there then is written down on its own before the walk gets it. Failing
// to write the journal throws RunLogError naming `journal_name`: no change is
// made that the journal does not hold.
class JournalingFileSystem final : public ForwardingFileSystem {
 public:
  JournalingFileSystem(FileSystem& inner, DataFile& journal, std::string journal_name, int jobs);

  // The new root, opened through `inner` already: its tree is written down
  // now, and the folder returned is the one to walk.
  std::unique_ptr<Folder> TakeRoot(std::unique_ptr<Folder> root);

  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override;
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override;
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override;
  bool ReadEntry(Folder& folder, FolderEntry& entry) override;
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override;
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override;

 private:
  using Identity = std::pair<uint64_t, uint64_t>;
  struct Pending {
    std::unique_ptr<Folder> folder;
    std::string path;
  };
  std::unique_ptr<Folder> Record(std::unique_ptr<Folder> folder, std::string path);
  void WriteTree(Folder& root);
  // Lists `folder` into `records`; its subfolders not yet written down go to
  // `below` when given.
  void List(Folder& folder, const std::string& path, std::string& records,
            std::vector<Pending>* below);
  void Append(const std::string& records);

  DataFile& journal_;
  std::string journal_name_;
  int jobs_;
  std::mutex write_mu_;  // appends, a whole group at a time
  std::mutex seen_mu_;
  std::set<Identity> seen_;  // folders whose entries the journal holds
};

// What UndoJournal did.
struct UndoOutcome {
  uint64_t restored = 0;
  uint64_t failed = 0;
};

// Puts back the times `journal` holds onto the tree at `copy_root`, never
// through a link. The journal is checked whole first; a last line without a
// line feed (a killed run) is left out, since its changes were never made.
// Fails with the reason nothing was done ("LINE: reason").
Result UndoJournal(FileSystem& fs, const DataFile& journal, const std::string& copy_root,
                   LineSink& sink, UndoOutcome& outcome);

}  // namespace vendrel
