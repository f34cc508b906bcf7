/*
 * Builds the texts a window shows about a run, the request that starts one, and the saved copy of
 * the list. The box texts take field labels from the form's captions through FieldLabel, so they
 * name a field as the user sees it, and system reasons pass through Sentence. WindowRunRequest
 * joins WindowWalkOptions and ModeName for the same mode. The functions share no changing state;
 * SaveList is the one that touches the disk.
 */
#include "window/run_messages.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>

#include "transfer/core/data_file.h"
#include "transfer/core/escape.h"
#include "window/form_design.h"

namespace vendrel::design {

namespace {

std::string Quoted(std::string_view label) { return "\"" + std::string(label) + "\""; }

// A name beside `path` for one save's temporary, NAME.XXXXXXXX.partial with
// random hex digits, so that another save's temporary or a file of the
// user's is all but never in the way; it is created exclusively, so one that
// is makes the save fail instead of being touched. The clock is mixed in
// where random_device is weak.
std::string TemporaryBeside(const std::string& path) {
  std::random_device device;
  const auto now =
      static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  // Eight hex digits and the terminator; the value is 32 bits wide, so it cannot need more.
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(device() ^ now));
  return path + "." + digits + ".partial";
}

}  // namespace

std::string_view FieldLabel(Tree root) {
  return kComponents[root == Tree::kCopy ? kLabel1 : kLabel2].caption;
}

std::string ModeName(int mode) {
  // A mode outside 0 to 3 gets the first choice's name, which keeps the index within the radio
  // buttons; their four entries must stay consecutive in kComponents.
  if (mode < 0 || mode > 3) mode = 0;
  return std::string(kComponents[kRadioButton1 + static_cast<size_t>(mode)].caption);
}

WalkOptions WindowWalkOptions(int mode) {
  WalkOptions options;
  options.mode = static_cast<TransferMode>(mode);
  options.pause = std::chrono::milliseconds(20);
  options.jobs = 1;  // as the window always walked
  return options;
}

RunRequest WindowRunRequest(std::string original, std::string copy, int mode,
                            std::string log_file) {
  RunRequest request;
  request.folders = {.original = std::move(original), .copy = std::move(copy)};
  request.options = WindowWalkOptions(mode);
  request.mode_name = ModeName(mode);
  request.log_file = std::move(log_file);
  return request;
}

BoxText RefusalBox(const RootProblem& problem, const Roots& folders) {
  const std::string field = Quoted(FieldLabel(problem.root));
  // The problem names one root and the other is derived from it: for kCopy, `field` and `path` are
  // the copy's, `other_field` and `other_path` the original's.
  const Tree other = problem.root == Tree::kCopy ? Tree::kOriginal : Tree::kCopy;
  const std::string other_field = Quoted(FieldLabel(other));
  const std::string& path = problem.root == Tree::kCopy ? folders.copy : folders.original;
  const std::string& other_path = other == Tree::kCopy ? folders.copy : folders.original;
  const std::string cannot = "The folder in " + field + " cannot be used: " + Escaped(path);
  switch (problem.kind) {
    case RootProblem::Kind::kEmpty:
      return {"No folder is given in " + field,
              std::string("Type the folder of the ") +
                  (problem.root == Tree::kCopy ? "copies" : "originals") +
                  " there, or pick it with \"...\"."};
    case RootProblem::Kind::kUnusable:
      return {cannot, Sentence(problem.reason)};
    case RootProblem::Kind::kSame:
      return {cannot, "It is the same folder as the one in " + other_field + "."};
    case RootProblem::Kind::kInside:
      return {cannot, "It lies inside the folder in " + other_field + ", " + Escaped(other_path) +
                          ": a run would repair the one tree from itself."};
  }
  // Reached only for a kind with no case above; the box then has no detail.
  return {cannot, {}};
}

// Each folder's line passes its own birth time to BirthText first and the other's second, so the
// two calls mirror each other and the arguments must be swapped together.
BoxText SwapQuestion(const SwapEvidence& swap, const Roots& folders) {
  return {"The folders look swapped: the files in " + Quoted(FieldLabel(Tree::kCopy)) +
              " were there before those in " + Quoted(FieldLabel(Tree::kOriginal)) + ".",
          std::string(FieldLabel(Tree::kCopy)) + " " + Escaped(folders.copy) + ", made " +
              BirthText(swap.copy_born, swap.original_born) + "\n" +
              std::string(FieldLabel(Tree::kOriginal)) + " " + Escaped(folders.original) +
              ", made " + BirthText(swap.original_born, swap.copy_born) + "\n\n" +
              OlderCopiesText(swap) +
              ". A run would give the older files the times of the newer ones. Copy the times "
              "anyway?"};
}

BoxText FailureBox(const RunFailure& failure) { return {failure.what, Sentence(failure.reason)}; }

// "Access denied" becomes "Access denied."; a reason ending in "." or in a line break comes back
// unchanged.
std::string Sentence(std::string reason) {
  if (reason.empty() || reason.back() <= '.') return reason;
  return reason + '.';
}

bool SaveList(const std::string& path, std::string_view text, RunFailure& failure) {
  // Filled in before anything is tried and left so on success, so callers must go by the return
  // value, not by whether `failure` has text.
  failure = {"The list could not be saved: " + path, {}};
  const std::string temporary = TemporaryBeside(path);
  std::unique_ptr<DataFile> file;
  Result result = DataFile::CreateNew(temporary, file);
  const bool created = result.ok();  // only then is the temporary this save's to remove
  if (result.ok()) result = file->Append(text);
  // The data is forced to disk before the rename, or a crash could leave `path` naming a file
  // whose text never arrived.
  if (result.ok()) result = file->Sync();
  if (file) {
    // The file is closed even after a failed write, and before the rename or removal, which
    // Windows can refuse for an open file. An error from closing counts only if nothing failed
    // earlier, so the first cause is the one reported.
    const Result closed = file->Close();
    if (result.ok()) result = closed;
  }
  if (result.ok()) result = RenameReplacing(temporary, path);
  if (result.ok()) return true;
  // If creation failed because the name was taken, that file belongs to someone else and must
  // stay.
  if (created) RemoveFile(temporary);
  failure.reason = result.reason;
  return false;
}

}  // namespace vendrel::design
