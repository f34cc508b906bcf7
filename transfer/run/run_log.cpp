#include "transfer/run/run_log.h"

#include <cstdio>

#include "transfer/core/escape.h"
#include "transfer/core/file_time.h"
#include "transfer/core/text_file.h"

namespace vendrel {

namespace {
constexpr std::string_view kLineEnd = "\r\n";  // CR LF on every platform
}

std::string LogTimestamp(std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  const bool converted = localtime_s(&local, &when) == 0;
#else
  const bool converted = localtime_r(&when, &local) != nullptr;
#endif
  // A year the C library cannot give (past 2^31): the instant as UTC.
  if (!converted) return FileTime{static_cast<int64_t>(when), 0}.ToString();
  char text[80];  // room for any int fields, though real ones need 19
  std::snprintf(text, sizeof text, "%02d.%02d.%04lld %02d:%02d:%02d", local.tm_mday,
                local.tm_mon + 1, static_cast<long long>(local.tm_year) + 1900, local.tm_hour,
                local.tm_min, local.tm_sec);
  return text;
}

std::string LogTimestamp() { return LogTimestamp(std::time(nullptr)); }

RunLog::RunLog(std::string file_name, Clock clock)
    : file_name_(std::move(file_name)), clock_(std::move(clock)) {}

RunLog::~RunLog() = default;

Result RunLog::Open(const FileId* outside_of) {
  if (!enabled() || file_ || refused_) return refused_ ? *refused_ : Result::Ok();
  Result result = OpenAppendOnly(file_name_, outside_of, file_);
  // A refusal holds for the run: no later record opens the name again.
  if (!result.ok()) refused_ = result;
  return result;
}

std::string RunLog::Stamp() const { return LogTimestamp(clock_ ? clock_() : std::time(nullptr)); }

void RunLog::AppendRunHeader(const Roots& roots) {
  if (!enabled()) return;
  std::string group(kLineEnd);  // the empty line that separates runs
  group += Stamp();
  group += " Copying timestamps from ";
  group += roots.original;
  group += " to ";
  group += roots.copy;
  group += kLineEnd;
  Append(group);
}

void RunLog::AppendNotCopied(std::string_view original_path) {
  if (!enabled()) return;
  std::string group = Stamp();
  group += " Not copied: \"";
  AppendQuoted(group, original_path);
  group += '"';
  group += kLineEnd;
  Append(group);
}

void RunLog::AppendNotModified(std::string_view copy_path, std::string_view reason) {
  if (!enabled()) return;
  std::string group = Stamp();
  group += " Not modified: \"";
  AppendQuoted(group, copy_path);
  group += "\" (";
  group += reason;
  group += ')';
  group += kLineEnd;
  Append(group);
}

void RunLog::Close() {
  if (!file_) return;
  const Result closed = file_->Close();
  file_.reset();
  if (!closed.ok()) throw RunLogError(file_name_, closed.reason);
}

void RunLog::Append(const std::string& group) {
  if (!file_) {
    const Result opened = Open();
    if (!opened.ok()) throw RunLogError(file_name_, opened.reason);
  }
  const Result written = file_->Append(group);
  if (!written.ok()) throw RunLogError(file_name_, written.reason);
}

}  // namespace vendrel
