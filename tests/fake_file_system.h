// An in-memory file layer for driving the walk in tests: folders, files and
// links with settable times, listing order as added, and faults on demand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "transfer/file_system.h"

namespace vendrel::testing {

// "a/b/c" with the platform's separator.
std::string P(std::string_view slash_path);

class FakeFileSystem final : public FileSystem {
 public:
  enum class Kind { kFile, kFolder, kLink };
  struct Node {
    Kind kind = Kind::kFile;
    FileTimes times;
    uint64_t size = 0;
    std::string link_target;            // for links: the path they point at
    std::string set_failure;            // SetTimes fails with this reason
    std::string open_failure;           // opening as a folder fails with this reason
    std::string stat_failure;           // the listing cannot read this entry's times
    std::vector<std::string> children;  // listing order
    uint64_t inode = 0;
  };

  FakeFileSystem();

  // Paths use the platform separator and have no trailing one. Parents must
  // exist; the root "" always does.
  Node& AddFolder(const std::string& path, FileTimes times = {});
  Node& AddFile(const std::string& path, FileTimes times = {}, uint64_t size = 0);
  Node& AddLink(const std::string& path, const std::string& target, FileTimes times = {});
  Node* Find(const std::string& path);

  int pauses() const { return pauses_; }
  std::chrono::milliseconds last_pause() const { return last_pause_; }
  // Every SetTimes call that succeeded, as paths in call order.
  const std::vector<std::string>& set_calls() const { return set_calls_; }

  void Pause(std::chrono::milliseconds duration) override;
  std::unique_ptr<Folder> OpenRoot(const std::string& path, Tree tree, FsResult& result) override;
  std::unique_ptr<Folder> OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                        FsResult& result) override;
  bool ReadEntry(Folder& folder, DirEntry& entry) override;
  FsResult StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override;
  FsResult SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                    const OriginalEntry* original) override;
  bool CanSetCreationTime() const override { return true; }
  size_t OpenFoldersLeft() override { return folders_left; }

  // What OpenFoldersLeft answers.
  size_t folders_left = kNoFolderLimit;

 private:
  Node& Add(const std::string& path, Node node);
  std::unique_ptr<Folder> OpenPath(const std::string& path, bool follow_links, FsResult& result);
  std::string Resolve(const std::string& path, int depth = 0);

  std::map<std::string, Node> nodes_;
  uint64_t next_inode_ = 1;
  int pauses_ = 0;
  std::chrono::milliseconds last_pause_{0};
  std::vector<std::string> set_calls_;
};

}  // namespace vendrel::testing
