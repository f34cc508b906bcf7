// A file layer that passes every call to another: the base of the layers
// that stand in for part of a tree (a times file) or watch it (a journal),
// so that each overrides only what it changes and no call goes unpassed.
#pragma once

#include "transfer/core/file_system.h"

namespace vendrel {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  void Pause(std::chrono::milliseconds duration) override { inner_.Pause(duration); }
  Result OpenRoot(const std::string& path, Tree tree, std::unique_ptr<Folder>& folder) override {
    return inner_.OpenRoot(path, tree, folder);
  }
  Result OpenParent(Folder& folder, std::unique_ptr<Folder>& parent) override {
    return inner_.OpenParent(folder, parent);
  }
  Result OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                       std::unique_ptr<Folder>& folder) override {
    return inner_.OpenSubfolder(parent, name, tree, folder);
  }
  bool ReadEntry(Folder& folder, FolderEntry& entry) override {
    return inner_.ReadEntry(folder, entry);
  }
  bool LeadsToFolder(Folder& folder, const FolderEntry& link) override {
    return inner_.LeadsToFolder(folder, link);
  }
  Result StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    return inner_.StatEntry(folder, name, info);
  }
  Result SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                  const OriginalEntry* original) override {
    return inner_.SetTimes(folder, name, times, original);
  }
  Result SetTimesIf(Folder& folder, const std::string& name, const TimesCondition& condition,
                    const FileTimes& times, bool& set) override {
    return inner_.SetTimesIf(folder, name, condition, times, set);
  }
  VolumeId VolumeIdOf(Folder& folder) override { return inner_.VolumeIdOf(folder); }
  std::string_view ListingMovesAccess(Folder& folder) override {
    return inner_.ListingMovesAccess(folder);
  }
  size_t OpenFoldersLeft() override { return inner_.OpenFoldersLeft(); }
  Result ReadContent(Folder& folder, const std::string& name, const ContentChunk& chunk) override {
    return inner_.ReadContent(folder, name, chunk);
  }

 protected:
  FileSystem& inner_;
};

}  // namespace vendrel
