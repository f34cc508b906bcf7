// Journals, as --undo reads them. Each line: a header or record that parses
// prints back to one line that parses to the same and prints back to
// itself. The whole input, checked in parts (however the bytes split, and
// read a few bytes at a time), gets the verdict of the check whole, and
// taken the same contents. Undone on an in-memory tree: a journal that is
// refused changes nothing; one that is taken sets only entries of the tree
// it names, each one a change record names (not marked as not made), back to
// that record's times from before; and nothing outside that tree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fake_file_system.h"
#include "tests/fuzz/fuzz_support.h"
#include "transfer/core/data_file.h"
#include "transfer/journal/journal.h"
#include "transfer/journal/journal_file.h"

namespace vendrel::fuzz {
namespace {

using testing::FakeFileSystem;

class NoLines final : public LineSink {
 public:
  void AddLine(LineKind, std::string_view) override {}
};

std::string_view WithoutLineFeed(const std::string& printed) {
  Require(!printed.empty() && printed.find('\n') == printed.size() - 1,
          "it prints as one line with its line feed", printed);
  return std::string_view(printed).substr(0, printed.size() - 1);
}

std::string Printed(const JournalRecord& record) {
  std::string line;
  if (record.kind == JournalRecord::kNotMade) {
    AppendNotMade(line, record.number);
  } else {
    AppendJournalChange(line, record);
  }
  return line;
}

void CheckLine(std::string_view line) {
  JournalTree tree;
  if (ParseJournalHeader(line, tree).ok()) {
    const std::string printed = JournalHeader(tree.root_identity, tree.root, tree.volume);
    JournalTree again;
    Require(ParseJournalHeader(WithoutLineFeed(printed), again).ok() &&
                again.root_identity == tree.root_identity && again.root == tree.root &&
                again.volume == tree.volume,
            "a printed header parses to the same tree", printed);
  }
  JournalRecord record;
  const Result parsed = ParseJournalRecord(line, record);
  if (!parsed.ok()) {
    Require(!parsed.reason.empty(), "a refused record has a reason", line);
    return;
  }
  const std::string printed = Printed(record);
  JournalRecord again;
  const Result reparsed = ParseJournalRecord(WithoutLineFeed(printed), again);
  Require(reparsed.ok(), "a printed record parses", printed, reparsed.reason);
  Require(again.kind == record.kind && again.number == record.number,
          "a printed record parses to the same kind and number", Printed(again), printed);
  if (record.kind == JournalRecord::kChange) {
    Require(again.identity == record.identity && again.links == record.links &&
                again.before == record.before && again.after == record.after &&
                again.path == record.path,
            "a printed change parses to the same change", Printed(again), printed);
  }
  Require(Printed(again) == printed, "a printed record prints back the same", Printed(again),
          printed);
}

// Times of their own for each entry, as the unit tests' SampleTimes gives
// them: `k` seconds apart.
FileTimes Sample(int k) {
  FileTimes times;
  times.creation = FileTime{1'000'000'000 + k * 1000, static_cast<uint32_t>(123456789 + k)};
  times.access = FileTime{1'100'000'000 + k * 1000, static_cast<uint32_t>(234567891 + k)};
  times.write = FileTime{1'200'000'000 + k * 1000, static_cast<uint32_t>(345678911 + k)};
  return times;
}

// The tree undone: files and a folder in "new", and an original tree beside
// it that no undo may touch. The seeds name these entries with their fake
// identities (device 1, the inode in the order they are added).
void MakeTree(FakeFileSystem& fs) {
  for (const char* root : {"orig", "new"}) {
    const std::string r = root;
    fs.AddFolder(r, Sample(1));
    fs.AddFile(testing::P(r + "/a"), Sample(2));
    fs.AddFile(testing::P(r + "/b"), Sample(3));
    fs.AddFolder(testing::P(r + "/d"), Sample(4));
    fs.AddFile(testing::P(r + "/d/c"), Sample(5));
  }
}

bool SameLinked(const LinkedEntries& a, const LinkedEntries& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [identity, entry] : a) {
    const auto found = b.find(identity);
    if (found == b.end() || !(found->second.before == entry.before) ||
        found->second.set != entry.set) {
      return false;
    }
  }
  return true;
}

void CheckParts(std::string_view text) {
  const MemoryFile file(text);
  const MemoryFile trickle(text, 7);  // 7 bytes a read
  JournalContents whole;
  const Result read = ReadJournal(file, whole, {.threads = 1, .split_above = UINT64_MAX});
  for (int threads = 2; threads <= 5; ++threads) {
    JournalContents parts;
    const Result in_parts =
        ReadJournal(threads == 3 ? trickle : file, parts, {.threads = threads, .split_above = 0});
    Require(in_parts.Text() == read.Text() && in_parts.ok() == read.ok(),
            "the check in parts gives the verdict of the check whole", in_parts.Text(),
            read.Text());
    if (!read.ok()) continue;
    Require(parts.changes == whole.changes && parts.torn == whole.torn &&
                parts.records_begin == whole.records_begin &&
                parts.records_end == whole.records_end && parts.not_made == whole.not_made &&
                SameLinked(parts.linked, whole.linked),
            "the check in parts reads what the check whole reads");
    Require(parts.stretches.empty() == (parts.records_end == parts.records_begin) &&
                std::is_sorted(parts.stretches.begin(), parts.stretches.end()) &&
                (parts.stretches.empty() || parts.stretches.front() == parts.records_begin),
            "the stretches start at the first record, in order");
  }
}

void CheckUndo(std::string_view text) {
  // What the lines say, read on their own: the changes (by path) and the
  // ones marked as not made.
  std::map<std::string, JournalRecord> changes;
  std::map<uint64_t, std::string> by_number;
  std::set<uint64_t> not_made;
  for (const std::string& line : Split(text, '\n')) {
    JournalRecord record;
    if (!ParseJournalRecord(line, record).ok()) continue;
    if (record.kind == JournalRecord::kNotMade) {
      not_made.insert(record.number);
    } else {
      by_number[record.number] = record.path;
      changes[record.path] = record;
    }
  }

  FakeFileSystem fs;
  MakeTree(fs);
  std::map<std::string, FileTimes> before;
  for (const char* path : {"orig", "orig/a", "orig/b", "orig/d", "orig/d/c", "new", "new/a",
                           "new/b", "new/d", "new/d/c"}) {
    before[path] = fs.Find(testing::P(path))->times;
  }
  std::unique_ptr<Folder> copy;
  Require(fs.OpenRoot("new", Tree::kCopy, copy).ok(), "the tree opens");
  const MemoryFile journal(text);
  NoLines lines;
  UndoOutcome outcome;
  const Result undone =
      UndoJournal(fs, journal, "journal", "new", *copy, lines, UndoOptions{}, outcome);
  if (!undone.ok()) {
    Require(!undone.reason.empty(), "a refused journal is refused with a reason");
    Require(fs.set_calls().empty(), "a refused journal changes nothing", undone.reason);
    return;
  }
  for (const std::string& set : fs.set_calls()) {
    Require(set == "new" || set.starts_with(testing::P("new/")),
            "undo sets nothing outside the tree it was given", set);
  }
  for (const auto& [path, times] : before) {
    const FileTimes& now = fs.Find(testing::P(path))->times;
    if (now == times) continue;
    Require(path.starts_with("new"), "the original tree keeps its times", path);
    const std::string relative = path == "new" ? "." : path.substr(4);
    const auto change = changes.find(relative);
    Require(change != changes.end(), "an entry undo sets is one a change names", path);
    Require(!not_made.contains(change->second.number),
            "an entry undo sets is not one its change says was not made", path);
    Require(now.access == change->second.before.access && now.write == change->second.before.write,
            "undo sets an entry back to its times from before", path);
  }
  Require(outcome.restored + outcome.not_restored <= changes.size(),
          "undo reports no more entries than the journal's changes");
}

}  // namespace
}  // namespace vendrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrel::fuzz;
  const std::string_view text = Text(data, size);
  for (const std::string& line : Split(text, '\n')) CheckLine(line);
  CheckParts(text);
  CheckUndo(text);
  return 0;
}
