// The run log: an append-only text file that outlives the process. It is
// opened once per run and every record group is appended through that one
// open file in one write, so a name swapped for a link mid-run changes
// nothing and other programs can read the file while the run lasts.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "transfer/core/file_system.h"

namespace vendrel {

class AppendOnlyFile;

// The one failure that ends a Copy run: the log could not be written. what()
// is the platform's text for the failure.
class RunLogError : public std::runtime_error {
 public:
  RunLogError(std::string file_name, const std::string& reason)
      : std::runtime_error(reason), file_name_(std::move(file_name)) {}
  const std::string& file_name() const { return file_name_; }

 private:
  std::string file_name_;
};

// The local time of `when` as "dd.mm.yyyy hh:nn:ss" (fixed separators, not
// the locale's).
std::string LogTimestamp(std::time_t when);
// The same for now.
std::string LogTimestamp();

class RunLog {
 public:
  // Where record groups take their time from.
  using Clock = std::function<std::time_t()>;

  // An empty file name switches the log off: nothing is ever written. A name
  // without a folder is resolved against the current directory when the file
  // is opened.
  explicit RunLog(std::string file_name, Clock clock = {});
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  const std::string& file_name() const { return file_name_; }
  bool enabled() const { return !file_name_.empty(); }

  // Opens the file for the run (see OpenAppendOnly), refusing one that lies
  // in the folder `outside_of` or below it. Without this call the file is
  // opened at the first record group. After a refusal every record group
  // throws RunLogError with its reason.
  Result Open(const FileId* outside_of = nullptr);

  // Each of these appends one record group and throws RunLogError when the
  // file cannot be written. Texts are written as given: callers escape names
  // (a record's path is put between quotes, its quotes as \").
  void AppendRunHeader(const Roots& roots);
  void AppendNotCopied(std::string_view original_path);
  void AppendNotModified(std::string_view copy_path, std::string_view reason);

  // Closes the file; throws RunLogError when the system reports a failure.
  void Close();

 private:
  void Append(const std::string& group);
  std::string Stamp() const;

  std::string file_name_;
  Clock clock_;
  std::unique_ptr<AppendOnlyFile> file_;
  std::optional<Result> refused_;
};

}  // namespace vendrel
