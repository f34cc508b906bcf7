// vendrel-cli's times files: --save, --from and --undo.
#pragma once

#include <memory>
#include <string>

#include "cli/options.h"
#include "transfer/times/times_file_system.h"

namespace vendrel::cli {

// --save FILE ORIGINAL. Returns the exit status.
int SaveCommand(FileSystem& fs, const Options& options);

// --undo FILE NEW. Returns the exit status.
int UndoCommand(FileSystem& fs, const Options& options);

// After a summary: the one line saying that fewer threads could be started
// than were asked for, if any were refused.
void SayThreadShortfall();

// --from FILE: the times file as the original tree, into `times`, checked
// on `jobs` threads. Fails ("FILE:LINE: reason"), with `times` null, when it
// cannot be used.
Result OpenTimesFile(const std::string& name, FileSystem& native, int jobs,
                     std::unique_ptr<TimesFileSystem>& times);

}  // namespace vendrel::cli
