/*
 * Resolves each named file to a place, then compares that place with both open roots and with the
 * files listed before it, so that two spellings of one file are caught. The order of the list
 * decides which clash is reported first. The must-be-new test waits for a second pass, so a clash
 * anywhere in the list is reported ahead of an existing journal.
 */
#include "transfer/run/distinct_files.h"

#include <filesystem>
#include <memory>

#include "transfer/core/names.h"

namespace vendrel {

namespace {

// Where a file a run names is: its identity where it exists, else its folder's and its name.
struct Place {
  bool exists = false;
  FileId id;
  FileId folder;
  std::string name;
  bool empty = false;  // a regular file of no bytes and one name
};

std::string ToUtf8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

// An opened file leaves `folder` and `name` unset; SamePlace never reads them once a place exists.
Result Locate(FileSystem& fs, const RunFile& file, Place& place) {
  if (file.opened != nullptr) {
    place.exists = true;
    const Result known = file.opened->Identity(place.id);
    return known.About(file.name);
  }
  const std::filesystem::path path(std::u8string(file.name.begin(), file.name.end()));
  // A bare name such as "run.log" has no parent path, so its folder is the current one.
  const std::string folder_name =
      path.has_parent_path() ? ToUtf8(path.parent_path().u8string()) : std::string(".");
  place.name = ToUtf8(path.filename().u8string());
  std::unique_ptr<Folder> folder;
  if (Result opened = fs.OpenRoot(folder_name, Tree::kCopy, folder); !opened.ok()) {
    return std::move(opened).About(file.name);
  }
  place.folder = folder->id();
  if (place.name.empty()) return Result::Ok();  // a folder's name: its open says what it is
  EntryInfo info;
  const Result found = fs.StatEntry(*folder, place.name, info);
  // A missing file is an expected answer; after any other failure the file could not be told from
  // the rest, so the check stops.
  if (!found.ok() && found.code != Result::kMissing) return found.About(file.name);
  place.exists = found.ok();
  place.id = info.identity;
  // An empty file with a second link does not count as empty, so a journal is refused there.
  place.empty = found.ok() && !info.is_folder && !info.is_link && info.size == 0 && info.links <= 1;
  return Result::Ok();
}

// An existing file and a missing one are never the same place. Two missing ones match through
// their folder's identity, so a folder reached by two paths still gives one place.
bool SamePlace(const Place& a, const Place& b) {
  if (a.exists || b.exists) return a.exists && b.exists && a.id == b.id;
  return a.folder == b.folder && SameFileName(a.name, b.name);
}

}  // namespace

Result CheckDistinctFiles(FileSystem& fs, const std::vector<RunFile>& files, const Folder& original,
                          const std::string& original_name, const Folder& copy,
                          const std::string& copy_name) {
  std::vector<Place> places(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (Result located = Locate(fs, files[i], places[i]); !located.ok()) return located;
    const struct {
      const Folder& folder;
      const std::string& name;
    } roots[] = {{original, original_name}, {copy, copy_name}};
    for (const auto& root : roots) {
      if (places[i].exists && places[i].id == root.folder.id()) {
        return Result::Failed(files[i].role + " names the folder " + root.name)
            .About(files[i].name);
      }
    }
    // Each pair is compared once, and the later file of the list is the one blamed.
    for (size_t j = 0; j < i; ++j) {
      if (SamePlace(places[i], places[j])) {
        return Result::Failed(files[i].role + " names the file that " + files[j].role + " names (" +
                              files[j].name + ")")
            .About(files[i].name);
      }
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].must_be_new && places[i].exists && !places[i].empty) {
      return Result::Exists("File exists (a journal is never overwritten)").About(files[i].name);
    }
  }
  return Result::Ok();
}

}  // namespace vendrel
