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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// How a times file is checked: one larger than `split_above` bytes in parts
// on `threads` threads at once. Split or not, the fault reported is the
// first by line.
struct TimesCheck {
  int threads = 1;
  uint64_t split_above = 1 << 20;
};

class TimesFileSystem final : public ForwardingFileSystem {
 public:
  // Reads the whole file once and checks it into `times`; fails ("LINE:
  // reason", or the read failure), with `times` null, when it is not a times
  // file this program reads. Nothing is served from a malformed file.
  static Result Open(std::unique_ptr<DataFile> file, FileSystem& native,
                     std::unique_ptr<TimesFileSystem>& times, TimesCheck check = {});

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
  // The records of one folder's entries that stand together in one part of
  // the file.
  struct Run {
    std::string parent;
    uint64_t offset = 0;  // of its first line
    uint64_t line = 0;    // that line's number within the part, from 0
    // Their names, with their lines within the part: kept for the first and
    // last run of a part only, whose folder's entries may go on in the part
    // before or after.
    std::unordered_map<std::string, uint64_t> names;
    std::vector<std::pair<std::string, bool>> folders;  // folder records: path, link
  };
  // One part of the file, lines starting in [start, end), as checked alone.
  struct Part {
    uint64_t start = 0, end = 0;
    bool first = false;  // holds the root's record
    uint64_t lines = 0;
    // The first fault within the part (its line within the part, and the
    // reason); the part is checked no further.
    std::optional<std::pair<uint64_t, std::string>> fault;
    Result io;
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
  Result Check(const TimesCheck& check);
  void CheckPart(Part& part) const;

  std::unique_ptr<DataFile> file_;
  std::string root_;
  FileTimes root_times_;
  std::unordered_map<std::string, FolderRecord> folders_;
  uint64_t rounded_ = 0;
};

// Passes every call to `inner`, and writes the times of the copy's entries
// into `journal` ahead of the walk: when the copy's root is opened, the
// root's own entries are written down and synced, and threads of the
// journal's own (half the cores, at most `jobs`) go on listing the tree below
// (never through a link), syncing as they go, while the walk runs; the walk
// sets out once they have a head start on disk. No entry's times change
// before the journal holds them on disk: setting an entry of a folder first
// waits for that folder's records to be synced (listing the folder there and
// then when the journal's threads have not reached it), and a folder is
// listed before its own times can change, so that listing it never moves
// them. Failing to write the journal throws RunLogError naming
// `journal_name`.
class JournalingFileSystem final : public ForwardingFileSystem {
 public:
  // How many bytes of records each of the journal's threads has on disk
  // before the walk sets out, unless told otherwise.
  static constexpr uint64_t kHeadStart = 256 * 1024;

  JournalingFileSystem(FileSystem& inner, DataFile& journal, std::string journal_name, int jobs,
                       uint64_t head_start = kHeadStart);
  ~JournalingFileSystem() override;

  // The new root, opened through `inner` already: its entries are written
  // down now, the journal's threads start on the tree below, and the folder
  // returned is the one to walk.
  std::unique_ptr<Folder> TakeRoot(std::unique_ptr<Folder> root);

  // Stops the journal's threads once the walk is over (what they have not
  // listed yet cannot have changed) and throws RunLogError if one of them
  // failed to write the journal.
  void Finish();

  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override;
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override;
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override;
  bool ReadEntry(Folder& folder, FolderEntry& entry) override;
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override;
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override;

 private:
  // A folder still to list: entry `name` of the open folder `parent`.
  struct Pending {
    std::shared_ptr<Folder> parent;
    std::string name;
    std::string path;
    FileId identity;  // as the listing gave it, where it did
  };
  static constexpr uint64_t kListing = UINT64_MAX;  // claimed, not yet written

  void Scribe();
  // Lists the new-tree folder `folder` (at `path` below the root) into the
  // journal unless it is written down already (waiting while another thread
  // has it in hand); its subfolders go to the journal's threads, first.
  // Returns the append that holds its records (0 for none).
  uint64_t Write(Folder& folder, const std::string& path);
  // Lists `folder` into `records`; its subfolders go to `below`.
  void ListAnew(Folder& folder, const std::string& path, std::string& records,
                std::vector<Pending>& below);
  uint64_t Append(const std::string& records);
  // Waits until the first `write` appends are on disk.
  void AwaitSynced(uint64_t write);
  void Syncer();
  // Makes `reason` the run's failure and throws it.
  [[noreturn]] void Fail(const std::string& reason);
  void Stop();
  void NoteIfAllListed();
  size_t StackUp(std::vector<Pending>& below);
  void WakeAll();

  DataFile& journal_;
  std::string journal_name_;
  uint64_t head_start_;
  int scribes_;  // the journal's threads that list the tree

  std::mutex write_mu_;              // appends, a whole folder's records at a time
  std::string write_failure_;        // once an append has failed
  std::atomic<uint64_t> writes_{0};  // appends made
  std::atomic<uint64_t> synced_{0};  // appends on disk
  std::atomic<uint64_t> unsynced_bytes_{0};

  std::mutex mu_;                   // what follows
  std::condition_variable work_;    // folders to list
  std::condition_variable listed_;  // a folder written down, for those waiting
  size_t listing_waiters_ = 0;
  uint64_t listed_bytes_ = 0;        // of records the journal's threads have appended
  bool walk_waits_ = false;          // for its head start
  std::condition_variable written_;  // an append for the syncing thread
  std::condition_variable synced_cv_;
  std::unordered_map<FileId, uint64_t> folders_;  // written down: the append, or kListing
  std::vector<Pending> stack_;                    // folders still to list, the next one last
  size_t busy_ = 0;                               // folders the journal's threads are listing
  size_t unappended_ = 0;  // folders listed whose records wait to be appended
  size_t waiting_ = 0;     // walk threads waiting for a sync
  bool all_listed_ = false;
  bool stopping_ = false;
  std::optional<std::string> failure_;  // why writing the journal failed
  std::vector<std::thread> threads_;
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
