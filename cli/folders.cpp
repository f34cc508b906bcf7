#include "cli/folders.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace vendrel::cli {

namespace {

std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Whether the open folder `inner` is `outer` or lies below it, going up
// through its parents to the top. Empty with `result` set when that cannot
// be told.
std::optional<bool> LiesInside(FileSystem& fs, Folder& inner, const FileId& outer,
                               FsResult& result) {
  std::unique_ptr<Folder> current;
  for (Folder* folder = &inner;;) {
    if (folder->id() == outer) return true;
    std::unique_ptr<Folder> parent = fs.OpenParent(*folder, result);
    if (!parent) return std::nullopt;
    if (parent->id() == folder->id()) return false;  // the top is its own parent
    current = std::move(parent);
    folder = current.get();
  }
}

// The same told by paths, for a layer that cannot open a folder's parent.
// Each path is resolved on its own; one that cannot be is named.
std::optional<bool> PathLiesInside(const std::string& inner, const std::string& outer,
                                   std::string& problem) {
  std::error_code inner_error, outer_error;
  const auto a = std::filesystem::canonical(FromUtf8(inner), inner_error);
  const auto b = std::filesystem::canonical(FromUtf8(outer), outer_error);
  if (inner_error || outer_error) {
    problem =
        inner_error ? inner + ": " + inner_error.message() : outer + ": " + outer_error.message();
    return std::nullopt;
  }
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (i == a.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> FolderLiesInside(FileSystem& fs, Folder& inner, const std::string& inner_name,
                                     const FileId& outer, const std::string& outer_name,
                                     std::string& problem) {
  FsResult result;
  const std::optional<bool> inside = LiesInside(fs, inner, outer, result);
  if (inside) return inside;
  if (result.reason != kCannotOpenParents) {
    problem = inner_name + ": " + result.reason;
    return std::nullopt;
  }
  return PathLiesInside(inner_name, outer_name, problem);
}

std::string FileInsideProblem(FileSystem& fs, const std::string& name, Folder& outer,
                              const std::string& outer_name) {
  const std::u8string parent = FromUtf8(name).parent_path().u8string();
  const std::string folder_name =
      parent.empty() ? std::string(".") : std::string(parent.begin(), parent.end());
  FsResult result;
  const std::unique_ptr<Folder> folder = fs.OpenRoot(folder_name, Tree::kNew, result);
  if (!folder) return name + ": " + result.reason;
  std::string problem;
  const std::optional<bool> inside =
      FolderLiesInside(fs, *folder, folder_name, outer.id(), outer_name, problem);
  if (!inside) return problem;
  if (*inside) return name + ": lies inside " + outer_name + ", which is only read";
  return {};
}

}  // namespace vendrel::cli
