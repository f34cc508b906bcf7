// vendrel-cli's command line.
#pragma once

#include <string>
#include <vector>

#include "transfer/core/result.h"
#include "transfer/walk/tree_walk.h"

namespace vendrel::cli {

struct Options {
  WalkOptions walk;
  std::string log_file;  // empty: no run log
  std::string original;
  std::string copy;  // NEW
  // Times files: --save FILE ORIGINAL, --from FILE NEW, --undo FILE NEW; a
  // --journal FILE beside a run that sets times. Empty when not given.
  std::string save_file, from_file, undo_file, journal_file;
  bool quiet = false;
  // Run even where the folders look swapped.
  bool force = false;
  bool help = false;
  bool version = false;
};

// Parses `args` (without the program name). Fails with the one-line reason
// the command line is not usable.
Result ParseOptions(const std::vector<std::string>& args, Options& options);

// The --help text, made from the table of options that parsing uses too.
std::string Usage();

// Worker threads when --jobs is not given, for a run on `folders` (those on
// the command line): 128 where one of them lies on a network or FUSE file
// system, else the cores, at most 16.
int DefaultJobs(const std::vector<std::string>& folders);

}  // namespace vendrel::cli
