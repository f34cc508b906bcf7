/*
 * Makes, fills and reads back the files tests work on, and changes process settings for a while.
 * TempFolder owns a folder from construction to destruction, and its operator/ gives the UTF-8
 * paths that ReadFile and WriteFile take. FileSizeLimit and StateHome each save a process-wide
 * setting, change it and put it back when destroyed, so nested objects of one kind must go in the
 * reverse order of their making.
 */
#include "tests/test_support.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vendrel::testing {

namespace {
// The char8_t string makes the path constructor read the bytes as UTF-8; from plain char, Windows
// would use the active code page.
std::filesystem::path FromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string ToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
}  // namespace

TempFolder::TempFolder() : path_(MakeFresh()) {}

std::filesystem::path TempFolder::MakeFresh() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("vendrel-test-" + std::to_string(random()));
    // False means the name is already taken, so another number is tried; other errors throw.
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempFolder::~TempFolder() {
#ifdef _WIN32
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
#else
  RemoveTree(path_.string());
#endif
}

std::string TempFolder::operator/(std::string_view relative) const {
  // No normalizing happens: "./journal" keeps its dot, so a test can name one file by two
  // spellings.
  return ToUtf8((path_ / FromUtf8(relative)).make_preferred());
}

ReadBack ReadContentOf(FileSystem& fs, Folder& folder, const std::string& name, size_t stop_after) {
  ReadBack read;
  read.result = fs.ReadContent(folder, name, [&](std::span<const std::byte> piece) {
    read.content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    // The piece is kept before the count is tested, so a stop_after of 0 still takes one piece, as
    // 1 does.
    return ++read.pieces < stop_after;
  });
  return read;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(FromUtf8(path), std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened yields "", the same as an empty one.
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(FromUtf8(path), std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    // "a\r\n\r\nb" gives "a", "" and "b": start goes 0, 3, 5, and the rest from 5 is the last
    // line.
    start = end + 2;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

#ifndef _WIN32
FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  signal_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  soft_ = limit.rlim_cur;
  // Only the soft limit drops; the hard one stays, so the destructor may raise it again without
  // privileges.
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot set RLIMIT_FSIZE");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = soft_;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, signal_);
}
#endif

FileTimes SampleTimes(int seed) {
  FileTimes times;
  // Seed 2 gives 1'000'002'000 s and 123456791 ns here.
  times.creation = FileTime{1'000'000'000 + seed * 1000, static_cast<uint32_t>(123456789 + seed)};
  times.access = FileTime{1'100'000'000 + seed * 1000, static_cast<uint32_t>(234567891 + seed)};
  times.write = FileTime{1'200'000'000 + seed * 1000, static_cast<uint32_t>(345678911 + seed)};
  return times;
}

namespace {
#ifdef _WIN32
constexpr char kStateVariable[] = "LOCALAPPDATA";
constexpr char kStateFolder[] = "\\Vendrel";
void SetVariable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// On Windows an empty value removes the variable.
void UnsetVariable(const char* name) { _putenv_s(name, ""); }
#else
constexpr char kStateVariable[] = "XDG_STATE_HOME";
constexpr char kStateFolder[] = "/vendrel";
void SetVariable(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void UnsetVariable(const char* name) { unsetenv(name); }
#endif
}  // namespace

StateHome::StateHome(const std::string& home) : folder_(home + kStateFolder) {
  if (const char* value = std::getenv(kStateVariable); value != nullptr) {
    had_ = true;
    // Copied before SetVariable, which may invalidate the pointer from getenv.
    saved_ = value;
  }
  SetVariable(kStateVariable, home);
}

StateHome::~StateHome() {
  if (had_) {
    SetVariable(kStateVariable, saved_);
  } else {
    UnsetVariable(kStateVariable);
  }
}

std::vector<std::string> StateHome::Files() const {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a missing folder gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(FromUtf8(folder_), error)) {
    names.push_back(ToUtf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vendrel::testing
