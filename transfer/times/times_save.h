// Saving a tree's times to a times file (vendrel-cli --save), to apply them
// later with --from (transfer/times/times_file_system.h). The format is in
// transfer/times/times_file.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"
#include "transfer/core/line_sink.h"
#include "transfer/walk/exclusion.h"

namespace vendrel {

// What SaveTimes counted.
struct SaveOutcome {
  uint64_t records = 0;
  uint64_t unreadable = 0;  // entries whose times could not be read
  uint64_t unlisted = 0;    // folders that could not be listed
  uint64_t excluded = 0;
};

// Writes the header and a record for the root `top` (opened already, named
// `root`) and for every entry below it, folder by folder in the walk's
// order. Links give their own times and are not followed; a folder already
// on its own branch (a bind-mount loop) is not walked again. Entries that
// cannot be read are reported to `sink` ("Not saved: PATH (reason)", as a
// problem) and left out. Throws nothing; returns the first failure to write
// `out`.
Result SaveTimes(FileSystem& fs, const std::string& root, std::unique_ptr<Folder> top,
                 DataFile& out, LineSink& sink, const Exclusions& exclude, SaveOutcome& outcome);

// SaveTimes into the file `name`, whole or not at all: the records go to a
// temporary beside it, `name`.partial, which is created exclusively (a file
// of that name, another save's or anyone's, is never removed or written:
// the save is refused), synced, and renamed to `name` when whole; on a
// failure the temporary is removed. Fails ("NAME: reason") with what
// stopped it.
Result SaveTimesFile(FileSystem& fs, const std::string& root, std::unique_ptr<Folder> top,
                     const std::string& name, LineSink& sink, const Exclusions& exclude,
                     SaveOutcome& outcome);

}  // namespace vendrel
