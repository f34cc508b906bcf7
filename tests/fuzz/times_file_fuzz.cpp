// Whole times files, as --from checks them before it serves a record: the
// file checked in parts on several threads (and read a few bytes at a time)
// gets the verdict it gets checked whole on one thread, and a refusal names
// the same first faulty line with the same reason. A file that is taken
// serves each of its records once, under its folder, as the line reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "transfer/core/data_file.h"
#include "transfer/times/times_file.h"
#include "transfer/times/times_file_system.h"

namespace vendrel::fuzz {
namespace {

struct Verdict {
  Result result;
  std::string root;
  uint64_t rounded = 0;
  std::vector<std::string> served;  // the records, as lines, sorted
};

std::string Line(TimesRecord::Kind kind, const FileTimes& times, uint64_t size,
                 std::string_view path) {
  std::string line;
  AppendTimesRecord(line, kind, times, size, path);
  return line;
}

// What `times` serves: the root's times, then every entry below, as record
// lines.
std::vector<std::string> Served(TimesFileSystem& times) {
  std::vector<std::string> served;
  std::vector<std::pair<std::unique_ptr<Folder>, std::string>> folders;
  folders.emplace_back();
  Require(times.OpenRoot("", Tree::kOriginal, folders.back().first).ok(), "the root opens");
  EntryInfo root;
  Require(times.StatEntry(*folders.back().first, "", root).ok(), "the root's times are read");
  served.push_back(Line(TimesRecord::kFolder, root.times, 0, "."));
  while (!folders.empty()) {
    auto [folder, path] = std::move(folders.back());
    folders.pop_back();
    for (FolderEntry entry; times.ReadEntry(*folder, entry);) {
      const std::string below = path.empty() ? entry.name : path + "/" + entry.name;
      served.push_back(
          Line(KindOf(entry.is_folder, entry.is_link), entry.times, entry.size, below));
      if (!entry.is_folder || entry.is_link) continue;
      std::unique_ptr<Folder> sub;
      const Result opened = times.OpenSubfolder(*folder, entry.name, Tree::kOriginal, sub);
      Require(opened.ok(), "a folder's record opens as a folder", below, opened.reason);
      folders.emplace_back(std::move(sub), below);
    }
  }
  std::sort(served.begin(), served.end());
  return served;
}

// The records of a file that was taken, as lines, sorted; the root's size
// left out, as the root's folder does not serve it.
std::vector<std::string> Recorded(std::string_view bytes) {
  std::vector<std::string> lines = Split(bytes, '\n');
  Require(lines.size() >= 3 && lines.back().empty(),
          "a file taken has a header, a root and ends whole");
  std::vector<std::string> recorded;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    TimesRecord record;
    Require(ParseTimesRecord(lines[i], record).ok(), "every line of a file taken parses", lines[i]);
    if (record.path == ".") record.size = 0;
    recorded.push_back(Line(record.kind, record.times, record.size, record.path));
  }
  std::sort(recorded.begin(), recorded.end());
  return recorded;
}

Verdict Check(std::string_view bytes, size_t most, PartsCheck check) {
  // The native layer is only handed on, for the new tree; checking never uses it.
  static const std::unique_ptr<FileSystem> native = MakeNativeFileSystem();
  std::unique_ptr<TimesFileSystem> times;
  Verdict verdict;
  verdict.result =
      TimesFileSystem::Open(std::make_unique<MemoryFile>(bytes, most), *native, times, check);
  Require(verdict.result.ok() == (times != nullptr), "a times file is served only when it is ok");
  Require(verdict.result.ok() || !verdict.result.reason.empty(), "a refusal has a reason");
  if (times != nullptr) {
    verdict.root = times->root();
    verdict.rounded = times->rounded();
    verdict.served = Served(*times);
  }
  return verdict;
}

}  // namespace
}  // namespace vendrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrel;
  using fuzz::Require;
  const std::string_view bytes = fuzz::Text(data, size);
  const fuzz::Verdict whole =
      fuzz::Check(bytes, SIZE_MAX, {.threads = 1, .split_above = UINT64_MAX});
  if (whole.result.ok()) {
    const std::vector<std::string> recorded = fuzz::Recorded(bytes);
    Require(whole.served == recorded, "every record is served once, as it reads");
  }
  const struct {
    int threads;
    size_t most;  // bytes a read
  } ways[] = {{2, SIZE_MAX}, {3, 7}, {8, SIZE_MAX}};
  for (const auto& way : ways) {
    const fuzz::Verdict parts =
        fuzz::Check(bytes, way.most, {.threads = way.threads, .split_above = 0});
    Require(parts.result.ok() == whole.result.ok(), "in parts the verdict is the one whole",
            parts.result.Text(), whole.result.Text());
    Require(parts.result.Text() == whole.result.Text(), "in parts the first fault is the one whole",
            parts.result.Text(), whole.result.Text());
    Require(parts.root == whole.root, "in parts the root is the one whole", parts.root, whole.root);
    Require(parts.rounded == whole.rounded, "in parts as many times are rounded as whole");
    Require(parts.served == whole.served, "in parts the records served are those whole");
  }
  return 0;
}
