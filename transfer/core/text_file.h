// Appending to a text file: the one piece of file output the run log needs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transfer/core/file_system.h"

namespace vendrel {

// A file held open for appending, for the length of one run.
class AppendOnlyFile {
 public:
  virtual ~AppendOnlyFile() = default;

  // Writes `bytes` at the end of the file, whole: when only part of them can
  // be written (a full disk, a file-size limit) that part is taken back, so
  // the file never ends in a torn record. The reason is the platform's text
  // ("No space left on device").
  virtual Result Append(std::string_view bytes) = 0;

  // Closes the file, reporting what the system reports then; once closed,
  // destroying it does nothing more.
  virtual Result Close() = 0;
};

// Opens the file `name` for appending, creating it empty (readable by
// others) when it does not exist. Refused, with the reason, is a name whose
// last part is a symbolic link (or a reparse point), anything that is not a
// regular file (a FIFO is refused at once, never waited on), and a file with
// more than one name, which may be another user's file linked in here. With
// `outside_of` given, a file whose folder is that folder or lies below it is
// refused too: that is checked on the open folder, before anything is
// created, and the file is then opened in that very folder. `file` is the
// opened file, null when the result is not ok. Implemented per platform.
Result OpenAppendOnly(const std::string& name, const FileId* outside_of,
                      std::unique_ptr<AppendOnlyFile>& file);

}  // namespace vendrel
