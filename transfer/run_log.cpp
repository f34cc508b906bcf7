#include "transfer/run_log.h"

#include <cstdio>
#include <ctime>

#include "transfer/text_file.h"

namespace vendrel {

namespace {
constexpr std::string_view kLineEnd = "\r\n";  // CR LF on every platform
}

std::string LogTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[80];  // room for any int fields, though real ones need 19
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  return text;
}

void RunLog::AppendRunHeader(std::string_view original_folder, std::string_view new_folder) {
  if (!enabled()) return;
  std::string group(kLineEnd);  // the empty line that separates runs
  group += LogTimestamp();
  group += " Copying timestamps from ";
  group += original_folder;
  group += " to ";
  group += new_folder;
  group += kLineEnd;
  Append(group);
}

void RunLog::AppendNotCopied(std::string_view original_path) {
  if (!enabled()) return;
  std::string group = LogTimestamp();
  group += " Not copied: \"";
  group += original_path;
  group += '"';
  group += kLineEnd;
  Append(group);
}

void RunLog::AppendNotModified(std::string_view new_path, std::string_view reason) {
  if (!enabled()) return;
  std::string group = LogTimestamp();
  group += " Not modified: \"";
  group += new_path;
  group += "\" (";
  group += reason;
  group += ')';
  group += kLineEnd;
  Append(group);
}

void RunLog::Append(const std::string& group) {
  const std::string failure = AppendToTextFile(file_name_, group);
  if (!failure.empty()) throw RunLogError(file_name_, failure);
}

}  // namespace vendrel
