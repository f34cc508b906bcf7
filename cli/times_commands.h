// vendrel-cli's times files: --save, --from, --journal and --undo.
#pragma once

#include <memory>
#include <string>

#include "cli/options.h"
#include "transfer/times_file_system.h"

namespace vendrel::cli {

// --save FILE ORIGINAL. Returns the exit status.
int SaveCommand(FileSystem& fs, const Options& options);

// --undo FILE NEW. Returns the exit status.
int UndoCommand(FileSystem& fs, const Options& options);

// --from FILE: the times file as the original tree. Null with `problem` set
// ("FILE:LINE: reason") when it cannot be used.
std::unique_ptr<TimesFileSystem> OpenTimesFile(const std::string& name, FileSystem& native,
                                               std::string& problem);

// --journal FILE: created new (an existing file is never overwritten, since
// it may be the only way back from an earlier run), its header written and
// synced. Null with `problem` set when it cannot be.
std::unique_ptr<DataFile> CreateJournal(const std::string& name, const std::string& new_root,
                                        std::string& problem);

}  // namespace vendrel::cli
