// The roots of a run, opened once and checked before anything starts: each
// names a folder that opens, and they are two folders neither of which holds
// the other (a walk over overlapping trees would repair entries from
// themselves and write into the original tree). The command line and both
// windows refuse through these same checks; each words the refusal its own
// way. Told on the open folders (their identities, going up through the
// parents), so that no path renamed meanwhile can change the answer; by
// paths only where the file layer cannot open a folder's parent.
#pragma once

#include <string>

#include "transfer/core/file_system.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel {

// Why a root cannot be used.
struct RootProblem {
  enum class Kind : uint8_t {
    kEmpty,     // no folder named
    kUnusable,  // it does not open as a folder, or it cannot be told apart; see reason
    kSame,      // it is the same folder as the other root
    kInside,    // it lies inside the other root
  };
  Tree root = Tree::kOriginal;  // the root refused: the one the user must change
  Kind kind = Kind::kEmpty;
  std::string reason;  // kUnusable: the system's reason ("No such file or directory")
};

// Opens both roots of `roots` into `opened`, `first` first (the command
// line names ORIGINAL first, the windows ask for the new folder first).
// False, with `problem` set and `opened` as far as it got, when one is empty
// or does not open.
bool OpenRoots(FileSystem& fs, const Roots& roots, OpenedRoots& opened, RootProblem& problem,
               Tree first = Tree::kOriginal);

// Whether the open roots are two folders neither of which holds the other.
// False, with `problem` set, when they are not or that cannot be told.
bool CheckRootsApart(FileSystem& fs, const Roots& roots, const OpenedRoots& opened,
                     RootProblem& problem);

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

}  // namespace vendrel
