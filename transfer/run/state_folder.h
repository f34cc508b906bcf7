// Where Vendrel keeps what outlives a window's run (the journal of the last
// run, for its undo): the user's state folder, as the platform names it.
#pragma once

#include <string>

#include "transfer/core/result.h"

namespace vendrel {

// $XDG_STATE_HOME/vendrel, else ~/.local/state/vendrel; on Windows
// %LOCALAPPDATA%\Vendrel. Empty when the environment names no such place
// (a relative XDG_STATE_HOME is ignored, as the XDG rules ask).
std::string StateFolder();

// Makes the state folder, with any folder above it that is missing, and
// names it in `folder`; on POSIX the state folder is then its owner's alone.
// Fails with the reason when it cannot be made; `folder` is then the folder
// it could not make, or empty when the environment names none.
Result MakeStateFolder(std::string& folder);

}  // namespace vendrel
