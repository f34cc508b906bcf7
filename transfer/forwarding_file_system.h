// A file layer that passes every call to another: the base of the layers
// that stand in for part of a tree (a times file) or watch it (a journal),
// so that each overrides only what it changes and no call goes unpassed.
#pragma once

#include "transfer/file_system.h"

namespace vendrel {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  void Pause(std::chrono::milliseconds duration) override { inner_.Pause(duration); }
  std::unique_ptr<Folder> OpenRoot(const std::string& path, Tree tree, FsResult& result) override {
    return inner_.OpenRoot(path, tree, result);
  }
  std::unique_ptr<Folder> OpenParent(Folder& folder, FsResult& result) override {
    return inner_.OpenParent(folder, result);
  }
  std::unique_ptr<Folder> OpenSubfolder(Folder& parent, const std::string& name, Tree tree,
                                        FsResult& result) override {
    return inner_.OpenSubfolder(parent, name, tree, result);
  }
  bool ReadEntry(Folder& folder, DirEntry& entry) override {
    return inner_.ReadEntry(folder, entry);
  }
  FsResult StatEntry(Folder& folder, const std::string& name, EntryInfo& info) override {
    return inner_.StatEntry(folder, name, info);
  }
  FsResult SetTimes(Folder& folder, const std::string& name, const FileTimes& times,
                    const OriginalEntry* original) override {
    return inner_.SetTimes(folder, name, times, original);
  }
  bool CanSetCreationTime() const override { return inner_.CanSetCreationTime(); }
  size_t OpenFoldersLeft() override { return inner_.OpenFoldersLeft(); }

 protected:
  FileSystem& inner_;
};

}  // namespace vendrel
