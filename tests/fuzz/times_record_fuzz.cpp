// The lines of a times file one at a time: a record or header line that
// parses prints back to one line that parses to the same, and that line
// prints back to itself. A line that does not parse is refused with a reason.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "transfer/times/times_file.h"

namespace vendrel::fuzz {
namespace {

std::string Printed(const TimesRecord& record) {
  std::string line;
  AppendTimesRecord(line, record.kind, record.times, record.size, record.path);
  return line;
}

// `printed` is one line with its line feed; returns it without.
std::string_view OneLine(const std::string& printed) {
  Require(!printed.empty() && printed.find('\n') == printed.size() - 1,
          "it prints as one line with its line feed", printed);
  return std::string_view(printed).substr(0, printed.size() - 1);
}

void CheckRecord(std::string_view line) {
  TimesRecord record;
  const Result parsed = ParseTimesRecord(line, record);
  if (!parsed.ok()) {
    Require(!parsed.reason.empty(), "a refused record has a reason", line);
    return;
  }
  const std::string printed = Printed(record);
  TimesRecord again;
  const Result reparsed = ParseTimesRecord(OneLine(printed), again);
  Require(reparsed.ok(), "a printed record parses", printed, reparsed.reason);
  Require(again.kind == record.kind && again.times == record.times && again.size == record.size,
          "a printed record parses to the same kind, times and size", Printed(again), printed);
  Require(again.path == record.path, "a printed record parses to the same path", again.path,
          record.path);
  Require(Printed(again) == printed, "a printed record prints back the same", Printed(again),
          printed);
}

void CheckHeader(std::string_view line, std::string_view format) {
  std::string root;
  const Result parsed = ParseTimesHeader(line, format, root);
  if (!parsed.ok()) {
    Require(!parsed.reason.empty(), "a refused header has a reason", line);
    return;
  }
  const std::string printed = TimesHeader(format, root);
  std::string again;
  const Result reparsed = ParseTimesHeader(OneLine(printed), format, again);
  Require(reparsed.ok(), "a printed header parses", printed, reparsed.reason);
  Require(again == root, "a printed header names the same root", again, root);
  Require(TimesHeader(format, again) == printed, "a printed header prints back the same",
          TimesHeader(format, again), printed);
}

}  // namespace
}  // namespace vendrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrel;
  const std::string_view line = fuzz::Text(data, size);
  fuzz::CheckRecord(line);
  fuzz::CheckHeader(line, kTimesFormat);
  return 0;
}
