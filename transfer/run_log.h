// The run log: an append-only text file that outlives the process. Every
// record group is written in one write cycle (create if missing, open for
// appending, write, close), so other programs can read the file mid-run.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vendrel {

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

// The current local time as "dd.mm.yyyy hh:nn:ss" (fixed separators, not the
// locale's).
std::string LogTimestamp();

class RunLog {
 public:
  // An empty file name switches the log off: nothing is ever written. A name
  // without a folder is resolved against the current directory at each write.
  explicit RunLog(std::string file_name) : file_name_(std::move(file_name)) {}

  const std::string& file_name() const { return file_name_; }
  bool enabled() const { return !file_name_.empty(); }

  // Each of these appends one record group and throws RunLogError when the
  // file cannot be written. Texts are written as given: callers escape names.
  void AppendRunHeader(std::string_view original_folder, std::string_view new_folder);
  void AppendNotCopied(std::string_view original_path);
  void AppendNotModified(std::string_view new_path, std::string_view reason);

 private:
  void Append(const std::string& group);

  std::string file_name_;
};

}  // namespace vendrel
