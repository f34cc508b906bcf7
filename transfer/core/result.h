// The one result shape of the core and the front ends: whether an operation
// did what it was asked, and where it did not, the reason in words and what
// it is about (a path, and a line in it) as data, so that no caller takes a
// reason's text apart to find the file or the line it names.
// Exceptions are kept for the one failure that must unwind a whole run (the
// run log's, see transfer/run/run_log.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vendrel {

// `reason` is the text that names the failure: the platform's own for a
// system call ("Permission denied"), or the words of a check that refuses
// something ("option --log needs a file name", "a bad escape in the path").
// `subject` is the path it is about, where the result names one, and `line`
// the line of that file (from 1) where it is a fault of one line.
struct Result {
  enum Code : uint8_t {
    kOk,
    kMissing,  // no such entry (or, for a subfolder, not a folder)
    kFailed,   // the entry is there but the operation failed; see reason
    kExists,   // an exclusive create found something with the name already
    // A check of ours refused the subject: `reason` says what it is or does,
    // read after the subject ("is a symbolic link (not followed)").
    kRefused,
  };
  Code code = kOk;
  std::string reason;
  std::string subject;
  uint64_t line = 0;

  bool ok() const { return code == kOk; }

  // This result, naming `path` as its subject where it names none yet (the
  // innermost subject is the most exact).
  Result About(std::string_view path) && {
    if (!ok() && subject.empty()) subject.assign(path);
    return std::move(*this);
  }
  Result About(std::string_view path) const& { return Result(*this).About(path); }

  // The one line a front end shows: "SUBJECT:LINE: reason", "SUBJECT:
  // reason", "LINE: reason" or the reason alone.
  std::string Text() const {
    std::string text = subject;
    if (line > 0) text += (text.empty() ? "" : ":") + std::to_string(line);
    return text.empty() ? reason : text + ": " + reason;
  }

  static Result Ok() { return {}; }
  static Result Missing(std::string why = {}) { return {kMissing, std::move(why), {}, 0}; }
  static Result Failed(std::string why) { return {kFailed, std::move(why), {}, 0}; }
  static Result Exists(std::string why) { return {kExists, std::move(why), {}, 0}; }
  static Result Refused(std::string why) { return {kRefused, std::move(why), {}, 0}; }
  // A fault of line `line` of the file being read (its subject named later).
  static Result FailedAt(uint64_t line, std::string why) {
    return {kFailed, std::move(why), {}, line};
  }
};

}  // namespace vendrel
