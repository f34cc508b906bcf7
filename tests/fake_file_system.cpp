/*
 * Keeps a whole tree in one map from full path to node and answers the file layer's calls from it.
 * Adding a node also appends its name to its parent's child list, which a listing then walks in
 * order. An open folder holds only a resolved path, an inode and a listing position, so calls
 * through it look the node up again and see changes made since it was opened. Calls that name an
 * entry join the name to that path, resolve mounts and, where asked, links, and then find the
 * node. Failure texts stored in a node come back as failed results or as the error of a listed
 * entry.
 */
#include "tests/fake_file_system.h"

#include <algorithm>
#include <stdexcept>

namespace vendrel::testing {

namespace {

// Ids have device 1, as in ReadEntry and StatEntry, so the inode alone tells folders apart. A
// folder entered through a mount has its target's id.
struct FakeFolder final : Folder {
  FakeFolder(std::string p, uint64_t inode) : path(std::move(p)), inode(inode) {}
  FileId id() const override { return {1, inode}; }
  std::string path;  // resolved: the folder node's own path
  uint64_t inode;
  size_t next = 0;  // listing position; 0 and 1 are "." and ".."
};

// The cast is unchecked: the folder must be one that OpenPath made.
FakeFolder& Native(Folder& folder) { return static_cast<FakeFolder&>(folder); }

// Builds a map key. Below the root "" there is no leading separator: "" and "a" give "a", while
// "a" and "b" give "a/b" where '/' separates.
std::string Join(const std::string& folder, std::string_view name) {
  if (name.empty()) return folder;  // the folder itself
  return folder.empty() ? std::string(name) : folder + kSeparator + std::string(name);
}

// "a/b" gives "a", "a" gives the root "", and "" gives "" again.
std::string Parent(const std::string& path) {
  const size_t cut = path.rfind(kSeparator);
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Keys have no trailing separator, so "/" becomes "", the root's key, where '/' separates.
std::string StripSeparator(std::string path) {
  while (!path.empty() && path.back() == kSeparator) path.pop_back();
  return path;
}

}  // namespace

std::string P(std::string_view slash_path) {
  std::string path(slash_path);
  std::replace(path.begin(), path.end(), '/', kSeparator);
  return path;
}

FakeFileSystem::FakeFileSystem() {
  Node root;
  root.kind = Kind::kFolder;
  root.inode = next_inode_++;
  // The root goes in directly because Add would look for its parent, which is "" itself and not
  // there yet.
  nodes_.emplace("", root);
}

// The parent is looked up literally, not through links or mounts, so adding below a mount's path
// throws. Nothing has changed when it throws.
FakeFileSystem::Node& FakeFileSystem::Add(const std::string& path, Node node) {
  Node* parent = Find(Parent(path));
  if (parent == nullptr || parent->kind != Kind::kFolder) {
    throw std::logic_error("fake file system: no folder for " + path);
  }
  // Without a separator, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  const std::string name = path.substr(path.rfind(kSeparator) + 1);
  parent->children.push_back(name);
  node.inode = next_inode_++;
  // The reference stays valid while more nodes are added, since std::map does not move its
  // elements.
  return nodes_[path] = std::move(node);
}

FakeFileSystem::Node& FakeFileSystem::AddFolder(const std::string& path, FileTimes times) {
  Node node;
  node.kind = Kind::kFolder;
  node.times = times;
  return Add(path, std::move(node));
}

FakeFileSystem::Node& FakeFileSystem::AddFile(const std::string& path, FileTimes times,
                                              uint64_t size) {
  Node node;
  node.times = times;
  node.size = size;
  return Add(path, std::move(node));
}

FakeFileSystem::Node& FakeFileSystem::AddFileWithContent(const std::string& path,
                                                         std::string content, FileTimes times) {
  Node& node = AddFile(path, times, content.size());
  node.content = std::move(content);
  return node;
}

FakeFileSystem::Node& FakeFileSystem::AddLink(const std::string& path, const std::string& target,
                                              FileTimes times) {
  Node node;
  node.kind = Kind::kLink;
  // The target is a full key, not relative to the link's folder, and need not exist.
  node.link_target = target;
  node.times = times;
  return Add(path, std::move(node));
}

FakeFileSystem::Node* FakeFileSystem::Find(const std::string& path) {
  const auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

FakeFileSystem::Node& FakeFileSystem::AddMount(const std::string& path, const std::string& target) {
  Node node;
  node.kind = Kind::kMount;
  node.link_target = target;
  return Add(path, std::move(node));
}

// Looks up the path as a whole, not folder by folder, which works because open folders hold
// resolved paths. A missing path comes back unchanged for the caller's Find to miss. The depth
// limit ends cycles: with a -> b -> a, the result is still a link, which OpenPath refuses as no
// folder.
std::string FakeFileSystem::Resolve(const std::string& path, bool follow_links, int depth) {
  Node* node = Find(path);
  if (node == nullptr || depth > 40) return path;
  if (node->kind == Kind::kMount || (follow_links && node->kind == Kind::kLink)) {
    return Resolve(node->link_target, follow_links, depth + 1);
  }
  return path;
}

void FakeFileSystem::Pause(std::chrono::milliseconds duration) {
  ++pauses_;
  last_pause_ = duration;
}

Result FakeFileSystem::OpenPath(const std::string& path, bool follow_links,
                                std::unique_ptr<Folder>& folder) {
  const std::string target = Resolve(path, follow_links);
  Node* node = Find(target);
  // Cleared before the checks, so a failed open leaves null.
  folder.reset();
  if (node == nullptr || node->kind != Kind::kFolder) return Result::Missing("Not a directory");
  if (!node->open_failure.empty()) return Result::Failed(node->open_failure);
  folder = std::make_unique<FakeFolder>(target, node->inode);
  return Result::Ok();
}

Result FakeFileSystem::OpenRoot(const std::string& path, Tree, std::unique_ptr<Folder>& folder) {
  return OpenPath(StripSeparator(path), /*follow_links=*/true, folder);
}

// The folder above; the root "" is its own parent, as "/" is.
Result FakeFileSystem::OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) {
  // The parent comes from the resolved path: for a folder entered through a link or mount, it is
  // the folder above the target.
  return OpenPath(Parent(Native(folder).path), /*follow_links=*/false, parent);
}

Result FakeFileSystem::OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                     std::unique_ptr<Folder>& folder) {
  // "." is the folder itself, as on a real system (the journal lists a
  // folder through a handle of its own).
  const std::string& path = Native(parent).path;
  // Links are followed only in the original tree; elsewhere a link to a folder is refused as
  // missing. Mounts are entered in both cases.
  return OpenPath(name == "." ? path : Join(path, name), tree == Tree::kOriginal, folder);
}

bool FakeFileSystem::ReadEntry(Folder& folder, FolderEntry& entry) {
  FakeFolder& native = Native(folder);
  Node* node = Find(native.path);
  if (node == nullptr) return false;
  for (;;) {
    // Advanced before anything else, so a skipped child is not tried again. With two children,
    // positions 0 to 3 give entries and 4 ends the listing.
    const size_t index = native.next++;
    entry = FolderEntry{};
    if (index < 2) {
      entry.name = index == 0 ? "." : "..";
      entry.is_folder = true;
      return true;
    }
    if (index - 2 >= node->children.size()) return false;
    const std::string& name = node->children[index - 2];
    const std::string path = Join(native.path, name);
    // Mounts are resolved but links are not, so a link is listed with its own inode, times and
    // size.
    Node* child = Find(Resolve(path, false));
    if (child == nullptr) continue;  // removed while listing
    entry.name = name;
    entry.is_link = child->kind == Kind::kLink;
    entry.identity = {1, child->inode};
    entry.links = 1;
    // Following the link decides only is_folder: a link to a folder has both flags set, a dangling
    // one only is_link.
    const Node* target = entry.is_link ? Find(Resolve(path, true)) : child;
    entry.is_folder = target != nullptr && target->kind == Kind::kFolder;
    // The entry is still listed, with its name and identity, but its times and size keep their
    // defaults.
    if (!child->stat_failure.empty()) {
      entry.error = child->stat_failure;
      return true;
    }
    entry.times = child->times;
    entry.size = child->size;
    return true;
  }
}

// Unlike the listing, this ignores stat_failure, and a link to a folder is not reported as a
// folder. An empty name means the open folder itself.
Result FakeFileSystem::StatEntry(Folder& folder, const std::string& name, EntryInfo& info) {
  Node* node = Find(Resolve(Join(Native(folder).path, name), false));
  if (node == nullptr) return Result::Missing("No such file or directory");
  info.identity = {1, node->inode};
  info.is_folder = node->kind == Kind::kFolder;
  info.is_link = node->kind == Kind::kLink;
  info.size = node->size;
  info.times = node->times;
  info.held = node->held;
  return Result::Ok();
}

Result FakeFileSystem::SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                                const OriginalEntry* /*original*/) {
  const std::string path = Resolve(Join(Native(folder).path, name), false);
  Node* node = Find(path);
  if (node == nullptr) return Result::Missing("No such file or directory");
  // Checked before any time is written, so a refused call changes nothing and is not recorded.
  if (!node->set_failure.empty()) return Result::Failed(node->set_failure);
  node->times.access = times.access;
  node->times.write = times.write;
  // Without a creation time in the request, the node keeps the one it has.
  if (times.creation) node->times.creation = times.creation;
  set_calls_.push_back(path);
  return Result::Ok();
}

std::vector<std::string> FakeFileSystem::reads() const { return reads_.Paths(); }

Result FakeFileSystem::ReadContent(Folder& folder, const std::string& name,
                                   const ContentChunk& chunk) {
  const std::string path = Resolve(Join(Native(folder).path, name), false);
  const auto found = nodes_.find(path);
  if (found == nodes_.end()) return Result::Missing("No such file or directory");
  const Node& node = found->second;
  if (node.kind != Kind::kFile) return Result::Failed(std::string(kNotRegularFile));
  {
    // Only the log needs the lock, as nodes are just read here. It is released before chunk runs,
    // so the callback may call reads().
    std::lock_guard lock(reads_.mu);
    reads_.paths.push_back(path);
  }
  // Comes after the logging, so a read that fails this way still appears in reads().
  if (!node.read_failure.empty()) return Result::Failed(node.read_failure);
  const auto* bytes = reinterpret_cast<const std::byte*>(node.content.data());
  // With pieces of 7, 16 bytes arrive as 7, 7 and 2; empty content gives no call. The piece size
  // must be at least 1 for the loop to advance.
  for (size_t at = 0; at < node.content.size(); at += content_piece) {
    const size_t piece = std::min(content_piece, node.content.size() - at);
    // A callback that returns false ends the read early, and the result is still Ok.
    if (!chunk(std::span<const std::byte>(bytes + at, piece))) break;
  }
  return Result::Ok();
}

}  // namespace vendrel::testing
