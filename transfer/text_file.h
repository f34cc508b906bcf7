// Appending to a text file: the one piece of file output the run log needs.
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// Creates the file `name` when it does not exist, opens it for appending,
// writes `bytes` at its end and closes it, testing every step. Returns an
// empty text on success, otherwise the platform's text for the failure
// ("No space left on device"). Implemented per platform.
std::string AppendToTextFile(const std::string& name, std::string_view bytes);

}  // namespace vendrel
