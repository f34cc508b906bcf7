// An in-memory file layer for driving the walk in tests: folders, files,
// links and bind mounts with settable times, listing order as added, and
// faults on demand.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/core/file_system.h"

namespace vendrel::testing {

// "a/b/c" with the platform's separator.
std::string P(std::string_view slash_path);

class FakeFileSystem final : public FileSystem {
 public:
  // A mount stands for its target everywhere, as a bind mount does: it is
  // listed, read, set and entered as the target, links or not.
  enum class Kind { kFile, kFolder, kLink, kMount };
  struct Node {
    Kind kind = Kind::kFile;
    FileTimes times;
    uint64_t size = 0;
    std::string link_target;            // for links and mounts: the path they lead to
    std::string set_failure;            // SetTimes fails with this reason
    std::string open_failure;           // opening as a folder fails with this reason
    std::string stat_failure;           // the listing cannot read this entry's times
    std::vector<std::string> children;  // listing order
    uint64_t inode = 0;
    TimesHeld held;            // what StatEntry says of it: all three to the nanosecond unless set
    std::string content;       // what ReadContent gives of a file
    std::string read_failure;  // ReadContent fails with this reason
  };

  FakeFileSystem();

  // Paths use the platform separator and have no trailing one. Parents must
  // exist; the root "" always does.
  Node& AddFolder(const std::string& path, FileTimes times = {});
  Node& AddFile(const std::string& path, FileTimes times = {}, uint64_t size = 0);
  // A file holding `content` (its size).
  Node& AddFileWithContent(const std::string& path, std::string content, FileTimes times = {});
  Node& AddLink(const std::string& path, const std::string& target, FileTimes times = {});
  // `target` (a folder) also appears at `path`, as after mount --bind.
  Node& AddMount(const std::string& path, const std::string& target);
  Node* Find(const std::string& path);

  int pauses() const { return pauses_; }
  std::chrono::milliseconds last_pause() const { return last_pause_; }
  // Every SetTimes call that succeeded, as the paths of the nodes that
  // changed (through a mount, its target's), in call order.
  const std::vector<std::string>& set_calls() const { return set_calls_; }
  // Every file ReadContent read from, in call order; safe from any thread.
  std::vector<std::string> reads() const;

  void Pause(std::chrono::milliseconds duration) override;
  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override;
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override;
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override;
  bool ReadEntry(Folder& folder, FolderEntry& entry) override;
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override;
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override;
  size_t OpenFoldersLeft() override { return folders_left; }
  // Safe from several threads at once, while no node is added or changed.
  Result ReadContent(Folder& folder, const std::string& name, const ContentChunk& chunk) override;

  // What OpenFoldersLeft answers.
  size_t folders_left = kNoFolderLimit;
  // The size of the pieces ReadContent gives.
  size_t content_piece = 7;

 private:
  Node& Add(const std::string& path, Node node);
  Result OpenPath(const std::string& path, bool follow_links, std::unique_ptr<Folder>& folder);
  // The node `path` stands for: through mounts always, through links with
  // `follow_links`.
  std::string Resolve(const std::string& path, bool follow_links, int depth = 0);

  std::map<std::string, Node> nodes_;
  uint64_t next_inode_ = 1;
  int pauses_ = 0;
  std::chrono::milliseconds last_pause_{0};
  std::vector<std::string> set_calls_;
  // The reads, for threads that read at once; a copy of the layer starts
  // with a copy of the paths.
  struct ReadLog {
    ReadLog() = default;
    ReadLog(const ReadLog& other) : paths(other.Paths()) {}
    ReadLog& operator=(const ReadLog& other) {
      std::vector<std::string> copied = other.Paths();
      std::lock_guard lock(mu);
      paths = std::move(copied);
      return *this;
    }
    std::vector<std::string> Paths() const {
      std::lock_guard lock(mu);
      return paths;
    }
    mutable std::mutex mu;
    std::vector<std::string> paths;
  };
  ReadLog reads_;
};

}  // namespace vendrel::testing
