// The one result shape of the core and the front ends: whether an operation
// did what it was asked, and where it did not, the reason in words.
// Exceptions are kept for the one failure that must unwind a whole run (the
// run log's, see transfer/run/run_log.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vendrel {

// `reason` is the text that names the failure: the platform's own for a
// system call ("Permission denied"), or a whole line for a check that
// refuses something ("option --log needs a file name").
struct Result {
  enum Code : uint8_t {
    kOk,
    kMissing,  // no such entry (or, for a subfolder, not a folder)
    kFailed,   // the entry is there but the operation failed; see reason
  };
  Code code = kOk;
  std::string reason;

  bool ok() const { return code == kOk; }

  static Result Ok() { return {}; }
  static Result Missing(std::string why = {}) { return {kMissing, std::move(why)}; }
  static Result Failed(std::string why) { return {kFailed, std::move(why)}; }
};

}  // namespace vendrel
