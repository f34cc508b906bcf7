// Shared helpers for the tests: a line sink that keeps lines, a temporary
// folder that removes itself, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/file_time.h"
#include "transfer/line_sink.h"

namespace vendrel::testing {

class VectorSink final : public LineSink {
 public:
  void AddLine(LineKind kind, std::string_view line) override {
    lines.emplace_back(line);
    kinds.push_back(kind);
  }
  std::vector<std::string> lines;
  std::vector<LineKind> kinds;
};

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` below this folder, as a UTF-8 string.
  std::string operator/(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

// Splits CR LF-ended text into lines; a trailing part without CR LF is kept
// as a last line.
std::vector<std::string> SplitCrLf(const std::string& text);

// The log timestamp "dd.mm.yyyy hh:nn:ss" as a regular expression in the
// dialect GoogleTest has here: POSIX on Linux, its own simple one on Windows
// (no brackets, no counts).
#if GTEST_USES_SIMPLE_RE
inline constexpr char kLogStamp[] = "\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d \\d\\d:\\d\\d:\\d\\d";
#else
inline constexpr char kLogStamp[] = "[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}";
#endif

#ifndef _WIN32
// While it lives, this process may write no file past `bytes` (RLIMIT_FSIZE),
// and a write that would goes short or fails with EFBIG instead of raising
// SIGXFSZ, as on a disk that is full at that size.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t soft_ = 0;
  void (*signal_)(int) = nullptr;
};
#endif

// Times with distinct odd nanoseconds, derived from `seed`.
FileTimes SampleTimes(int seed);

}  // namespace vendrel::testing
