// No file serves a run twice: the run log, the journal and the times file
// it names, and its two roots, must be distinct files. A log appended to the
// times file or the journal would make the next --from or --undo refuse it,
// and the only way back would be gone. Told on identities (device and file
// id), so that links and other names of one file count as the file; a file
// not made yet is told by its folder's identity and its name.
#pragma once

#include <string>
#include <vector>

#include "transfer/core/data_file.h"
#include "transfer/core/file_system.h"

namespace vendrel {

// A file a run names.
struct RunFile {
  std::string role;  // how the user named it: "--log", "--journal", "--from"
  std::string name;  // its path
  // The journal: refused when anything has its name already (an existing
  // journal may be the only way back from an earlier run), but for an empty
  // file (a journal whose run never wrote its header, which the run takes
  // over).
  bool must_be_new = false;
  // Opened already (the times file): its identity is the open file's,
  // whatever links its name went through.
  const DataFile* opened = nullptr;
};

// Fails, with one line naming both, when two of `files` are one file or one
// of them is a root (`original` or `copy`, opened already and named
// `original_name` and `copy_name`), and when a file that must be new exists
// already. Nothing is created or changed.
Result CheckDistinctFiles(FileSystem& fs, const std::vector<RunFile>& files, const Folder& original,
                          const std::string& original_name, const Folder& copy,
                          const std::string& copy_name);

}  // namespace vendrel
