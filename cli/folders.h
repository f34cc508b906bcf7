// Whether one folder lies inside another, told on open folders (their
// identities, going up through the parents), so that no path renamed
// meanwhile can change the answer; by paths only where the file layer
// cannot open a folder's parent.
#pragma once

#include <string>

#include "transfer/file_system.h"

namespace vendrel::cli {

// Whether the open folder `inner` (named `inner_name`) is the folder whose
// identity is `outer` (named `outer_name`) or lies below it, into `inside`.
// Fails, naming the path and the reason, when that cannot be told.
Result FolderLiesInside(FileSystem& fs, Folder& inner, const std::string& inner_name,
                        const FileId& outer, const std::string& outer_name, bool& inside);

// Fails, with the one-line reason it is refused, when the file `name` would
// lie inside the open folder `outer` (named `outer_name`), which is only
// read. Its folder is opened and checked as the roots are.
Result CheckFileOutside(FileSystem& fs, const std::string& name, Folder& outer,
                        const std::string& outer_name);

}  // namespace vendrel::cli
