// vendrel-cli's command line.
#pragma once

#include <string>
#include <vector>

#include "transfer/tree_walk.h"

namespace vendrel::cli {

struct Options {
  WalkOptions walk;
  std::string log_file;  // empty: no run log
  std::string original;
  std::string copy;      // NEW
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Parses `args` (without the program name). Returns an empty text on success,
// otherwise the one-line reason the command line is not usable.
std::string ParseOptions(const std::vector<std::string>& args, Options& options);

extern const char kUsage[];

// Worker threads when --jobs is not given: the cores, at most 16.
int DefaultJobs();

}  // namespace vendrel::cli
