// Whether one folder lies inside another, told on open folders (their
// identities, going up through the parents), so that no path renamed
// meanwhile can change the answer; by paths only where the file layer
// cannot open a folder's parent.
#pragma once

#include <optional>
#include <string>

#include "transfer/file_system.h"

namespace vendrel::cli {

// Whether the open folder `inner` (named `inner_name`) is the folder whose
// identity is `outer` (named `outer_name`) or lies below it. Empty, with
// `problem` naming the path and the reason, when that cannot be told.
std::optional<bool> FolderLiesInside(FileSystem& fs, Folder& inner, const std::string& inner_name,
                                     const FileId& outer, const std::string& outer_name,
                                     std::string& problem);

// Empty when the file `name` would not lie inside the open folder `outer`
// (named `outer_name`), which is only read; otherwise the one-line reason it
// is refused. Its folder is opened and checked as the roots are.
std::string FileInsideProblem(FileSystem& fs, const std::string& name, Folder& outer,
                              const std::string& outer_name);

}  // namespace vendrel::cli
