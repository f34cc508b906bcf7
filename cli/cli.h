#pragma once

namespace vendrel::cli {

// vendrel-cli with its arguments as UTF-8 (on POSIX the bytes as given).
// Returns the exit status.
int Main(int argc, char** argv);

}  // namespace vendrel::cli
