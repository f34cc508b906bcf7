/*
 * Opens the two roots and tells whether one folder lies inside another. The answer comes from
 * identities, climbing from the inner folder through its open parents; paths are compared only
 * when the layer reports that it cannot open parents. The check of the two roots and the check of
 * a single file share this test, and both count a folder as inside itself.
 */
#include "transfer/run/root_checks.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace vendrel {

namespace {

// Going through u8string makes the path read the bytes as UTF-8 instead of the platform's narrow
// encoding.
std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Whether the open folder `inner` is `outer` or lies below it, going up
// through its parents to the top.
Result LiesInside(FileSystem& fs, Folder& inner, const FileId& outer, bool& inside) {
  // Owns the parent reached so far; `inner` itself stays the caller's.
  std::unique_ptr<Folder> current;
  for (Folder* folder = &inner;;) {
    if (folder->id() == outer) {
      inside = true;
      return Result::Ok();
    }
    std::unique_ptr<Folder> parent;
    if (Result opened = fs.OpenParent(*folder, parent); !opened.ok()) return opened;
    if (parent->id() == folder->id()) {  // the top is its own parent
      inside = false;
      return Result::Ok();
    }
    // The next parent is already open when this assignment closes the folder it was opened from.
    // `folder` then points at a closed one until the next line moves it on.
    current = std::move(parent);
    folder = current.get();
  }
}

// The same told by paths, for a layer that cannot open a folder's parent.
// Each path is resolved on its own; one that cannot be is named.
Result PathLiesInside(const std::string& inner, const std::string& outer, bool& inside) {
  std::error_code inner_error, outer_error;
  // canonical resolves links and needs the path to exist; the error codes keep a failure from
  // being thrown.
  const auto a = std::filesystem::canonical(FromUtf8(inner), inner_error);
  const auto b = std::filesystem::canonical(FromUtf8(outer), outer_error);
  if (inner_error || outer_error) {
    return inner_error ? Result::Failed(inner_error.message()).About(inner)
                       : Result::Failed(outer_error.message()).About(outer);
  }
  inside = false;
  // Whole components are compared, not text: with outer /a/b, inner /a/b/c matches to the end of
  // outer and is inside, while /a/bc differs at its second name. Inner /a runs out first and is
  // outside.
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (i == a.end() || *i != *o) return Result::Ok();
  }
  inside = true;
  return Result::Ok();
}

const std::string& NameOf(const Roots& roots, Tree root) {
  return root == Tree::kOriginal ? roots.original : roots.copy;
}

}  // namespace

// Stops at the first root that fails, so `first` decides which problem is seen when both are bad;
// a root opened before the failure stays in `opened`.
bool OpenRoots(FileSystem& fs, const Roots& roots, OpenedRoots& opened, RootProblem& problem,
               Tree first) {
  const Tree second = first == Tree::kOriginal ? Tree::kCopy : Tree::kOriginal;
  for (const Tree root : {first, second}) {
    const std::string& name = NameOf(roots, root);
    std::unique_ptr<Folder>& folder = root == Tree::kOriginal ? opened.original : opened.copy;
    if (name.empty()) {
      problem = {root, RootProblem::Kind::kEmpty, {}};
      return false;
    }
    if (Result result = fs.OpenRoot(name, root, folder); !result.ok()) {
      problem = {root, RootProblem::Kind::kUnusable, std::move(result.reason)};
      return false;
    }
  }
  return true;
}

bool CheckRootsApart(FileSystem& fs, const Roots& roots, const OpenedRoots& opened,
                     RootProblem& problem) {
  // Must come before the loop, where equal folders would be reported as one inside the other.
  if (opened.original->id() == opened.copy->id()) {
    problem = {Tree::kCopy, RootProblem::Kind::kSame, {}};
    return false;
  }
  // The new tree inside the original first: it is the one a run would write
  // into the original tree.
  for (const Tree inner : {Tree::kCopy, Tree::kOriginal}) {
    const Tree outer = inner == Tree::kCopy ? Tree::kOriginal : Tree::kCopy;
    Folder& inner_folder = inner == Tree::kCopy ? *opened.copy : *opened.original;
    const Folder& outer_folder = outer == Tree::kCopy ? *opened.copy : *opened.original;
    bool inside = false;
    Result told = FolderLiesInside(fs, inner_folder, NameOf(roots, inner), outer_folder.id(),
                                   NameOf(roots, outer), inside);
    // Not being able to tell counts as a refusal, so a run never starts on an unanswered question.
    if (!told.ok()) {
      problem = {inner, RootProblem::Kind::kUnusable,
                 "cannot tell whether it lies inside the other folder (" + told.Text() + ")"};
      return false;
    }
    if (inside) {
      problem = {inner, RootProblem::Kind::kInside, {}};
      return false;
    }
  }
  return true;
}

Result FolderLiesInside(FileSystem& fs, Folder& inner, const std::string& inner_name,
                        const FileId& outer, const std::string& outer_name, bool& inside) {
  Result told = LiesInside(fs, inner, outer, inside);
  if (told.ok()) return told;
  // Only this one reason leads to the path comparison; any other failure is returned as it is,
  // about the inner folder.
  if (told.reason != kCannotOpenParents) return std::move(told).About(inner_name);
  return PathLiesInside(inner_name, outer_name, inside);
}

Result CheckFileOutside(FileSystem& fs, const std::string& name, Folder& outer,
                        const std::string& outer_name) {
  // Only the parent is opened, since the file may not exist yet. For "old/run.dat" the folder
  // "old" is opened, and if that is `outer`, the first step of the climb already finds it inside.
  const std::u8string parent = FromUtf8(name).parent_path().u8string();
  const std::string folder_name =
      parent.empty() ? std::string(".") : std::string(parent.begin(), parent.end());
  std::unique_ptr<Folder> folder;
  if (Result opened = fs.OpenRoot(folder_name, Tree::kCopy, folder); !opened.ok()) {
    return std::move(opened).About(name);
  }
  bool inside = false;
  Result told = FolderLiesInside(fs, *folder, folder_name, outer.id(), outer_name, inside);
  if (!told.ok()) return told;
  if (inside)
    return Result::Refused("lies inside " + outer_name + ", which is only read").About(name);
  return Result::Ok();
}

}  // namespace vendrel
