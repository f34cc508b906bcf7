// The journal of a run (vendrel-cli --journal): every change the run makes,
// written down and on disk before it is made, so that --undo can put back
// exactly what the run changed. UTF-8 text, one record a line:
//
//   vendrel-journal 3 2049 131075 fsid:8e1ac3b2d95f6a07 ids /mnt/backup/photos
//   s 1 2049 131090 1 - 1600000001000000000 1600000002000000000 - 17000... 17000... beach.jpg
//   x 1
//
// The header names the new tree's root as the run was given it, after the
// root's identity (device and file id), the id of its file system that
// outlasts a mount ("-" where the layer knows none: FileSystem::VolumeIdOf)
// and how its entries are told once it is mounted again: "ids" where its
// file ids stay, "paths" where they do not (FAT, exFAT: by path and times).
// Version 2 has neither of these two fields, and is read as before. A change record ("s") holds the
// change's number (1, 2, ... in the run's order), the entry's identity, its
// number of names (1 for a folder), its creation, access and write times
// before the change and the times set (nanoseconds since 1970 as in a times
// file, "-" where unknown), and its path below the root, escaped as in a
// times file. "x N" says that change N was not made after all (the entry had
// changed since it was read, or the system refused the times); it follows
// the change it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"
#include "transfer/core/parts_check.h"
#include "transfer/core/result.h"

namespace vendrel {

inline constexpr std::string_view kJournalFormat = "vendrel-journal";
inline constexpr int kJournalVersion = 3;
inline constexpr int kOldestJournalVersion = 2;  // read, never written

struct JournalRecord {
  enum Kind : char { kChange = 's', kNotMade = 'x' };
  Kind kind = kChange;
  uint64_t number = 0;
  // The rest for a change only.
  FileId identity;
  uint32_t links = 1;
  FileTimes before, after;
  std::string path;  // relative, "/"-separated, unescaped; "." is the root
};

// The tree a journal was made on, as its header names it.
struct JournalTree {
  FileId root_identity;  // the new root's, at the run
  VolumeId volume;       // its file system's; a version 2 journal names none
  std::string root;      // the new root as the run was given it
};

// The header line, with its line feed.
std::string JournalHeader(const FileId& root_identity, std::string_view root,
                          const VolumeId& volume = {});
// Reads a header line (without its line feed). Fails with the reason it is
// not the header of a journal this program reads.
Result ParseJournalHeader(std::string_view line, JournalTree& tree);
// Reads the header of `file` into `tree`, and where `end` is given, where
// the records start. `empty`: the file holds none, or only a header cut off
// (its run ended before it, and made no change). Fails as ReadJournal does.
Result ReadJournalTree(const DataFile& file, JournalTree& tree, bool& empty,
                       uint64_t* end = nullptr);

// How undo tells the entries of a journal's tree as they are now.
struct TreeMatch {
  // By path and times alone: its file system was mounted again and numbers
  // its entries anew at each mount.
  bool by_path = false;
  // The records name the root's file system by this device; it is `device`
  // now (mounted again, under another number).
  uint64_t recorded_device = 0, device = 0;
  std::string how;  // for undo's first line: "entries told by their file ids"

  // The identity that an entry the journal records as `recorded` has now.
  FileId Now(const FileId& recorded) const {
    return recorded.device == recorded_device ? FileId{device, recorded.inode} : recorded;
  }
  // Whether `current` is the entry the journal records as `recorded`.
  bool Same(const FileId& current, const FileId& recorded) const {
    return by_path || current == Now(recorded);
  }
};

// Whether the open folder `copy` (as the user named it, `copy_name`) is the
// tree the journal `journal_name` was made on (`tree`, its header), and how
// undo tells its entries now, into `match`: the very folder of the run by its
// file ids; else, where its file system's id is the journal's (a volume
// mounted again, under another device number), by file ids where they
// outlast a mount (the root's too), by paths and times where they do not.
// Refused (kRefused, about `copy_name`), saying why, where it is another
// tree, or that cannot be told.
Result MatchJournalTree(FileSystem& fs, Folder& copy, const std::string& copy_name,
                        const JournalTree& tree, const std::string& journal_name, TreeMatch& match);

// Appends a change record, or a "not made" record, with its line feed.
void AppendJournalChange(std::string& out, const JournalRecord& change);
void AppendNotMade(std::string& out, uint64_t number);
// A change record is "s NUMBER " and this: the rest of it, with its line feed.
void AppendJournalChangeTail(std::string& out, const FileId& identity, uint32_t links,
                             const FileTimes& before, const FileTimes& after,
                             std::string_view path);
// Reads one record line (without its line feed). Fails with the reason it
// is malformed.
Result ParseJournalRecord(std::string_view line, JournalRecord& record);

// What the changes say of one entry with several names (links > 1), whose
// names may be changed in any order: the times it had before the run (its
// first change's `before`) and every time the run set on it.
struct LinkedEntry {
  FileTimes before;
  std::vector<FileTimes> set;
};
using LinkedEntries = std::unordered_map<FileId, LinkedEntry>;

// Notes a change of `identity` from `before` to `after` in `linked` where
// the entry has several names (`links`).
void NoteLinked(const FileId& identity, uint32_t links, const FileTimes& before,
                const FileTimes& after, LinkedEntries& linked);

// A journal read and checked whole.
struct JournalContents {
  // The file holds no header, or a header cut off: the run it was made for
  // made no change (changes come only once the header is on disk).
  bool empty = false;
  JournalTree tree;
  uint64_t records_begin = 0;  // offset of the first record
  uint64_t records_end = 0;    // just past the last whole line
  uint64_t changes = 0;
  // The last line is cut off (the run ended while writing it): it is left
  // out, since its change was never made.
  bool torn = false;
  std::vector<uint64_t> not_made;  // numbers of changes not made, sorted
  LinkedEntries linked;
  // Where stretches of at most kJournalStretch lines start, in order, the
  // first at records_begin; each ends where the next starts, the last at
  // records_end, and is no longer than kJournalStretchBytes but for its last
  // line. Undo takes them one at a time, last first.
  std::vector<uint64_t> stretches;
};

inline constexpr uint64_t kJournalStretch = 512;
inline constexpr uint64_t kJournalStretchBytes = 1 << 20;

// Reads and checks the whole journal: an empty file, or one whose first
// line is a header cut off, is a journal of no change; else every line
// parses, the changes are numbered in order, no path has two changes, each
// "x" names a change before it once. Checked in parts as `check` says
// (transfer/core/parts_check.h); fails (at its line, or with the read
// failure) with the first fault by line. Memory grows with the records (16
// bytes each) and the entries with several names.
Result ReadJournal(const DataFile& file, JournalContents& contents, PartsCheck check = {});

}  // namespace vendrel
