// Where Vendrel keeps what outlives a window's run (the journal of the last
// run, for its undo): the user's state folder, as the platform names it.
#pragma once

#include <memory>
#include <string>

#include "transfer/core/data_file.h"
#include "transfer/core/result.h"

namespace vendrel {

// $XDG_STATE_HOME/vendrel, else ~/.local/state/vendrel; on Windows
// %LOCALAPPDATA%\Vendrel. Empty when the environment names no such place
// (a relative XDG_STATE_HOME is ignored, as the XDG rules ask).
std::string StateFolder();

// Opens the state folder into `folder`, making it (with any folder above it)
// where missing, as the user's private folder (PrivateFolder::Open: never
// through a link, the user's own, written by no one else), so that no other
// user can read or replace a journal before its undo; `path` names it.
// Fails with the reason when it cannot be made or is refused (kRefused);
// `path` is empty when the environment names none.
Result OpenStateFolder(std::unique_ptr<PrivateFolder>& folder, std::string& path);

}  // namespace vendrel
