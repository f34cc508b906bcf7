#include <algorithm>

#include "transfer/core/file_system.h"
#include "transfer/core/names.h"

namespace vendrel {

void Listing::Add(std::string_view name, bool is_folder) {
  Item item;
  item.name_begin = static_cast<uint32_t>(names_.size());
  item.name_size = static_cast<uint32_t>(name.size());
  item.is_folder = is_folder;
  item.well_formed = IsWellFormed(name);
  names_.append(name);
  items_.push_back(item);
}

void Listing::Add(FolderEntry entry) {
  Add(entry.name, entry.is_folder);
  items_.back().status = static_cast<int32_t>(statuses_.size());
  statuses_.push_back(std::move(entry));
}

void Listing::Sort() {
  std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    const std::string_view x = std::string_view(names_).substr(a.name_begin, a.name_size);
    const std::string_view y = std::string_view(names_).substr(b.name_begin, b.name_size);
    if (!kNamesIgnoreCase && a.well_formed && b.well_formed) return x < y;
    return NameLess(x, y);
  });
}

void Listing::Clear() {
  names_.clear();
  items_.clear();
  statuses_.clear();
}

void FileSystem::List(Folder& folder, Listing& listing) {
  listing.Clear();
  FolderEntry entry;
  while (ReadEntry(folder, entry)) {
    if (!IsDot(entry)) listing.Add(entry);
  }
}

bool FileSystem::ReadStatus(Folder& /*folder*/, std::string_view /*name*/, FolderEntry& /*entry*/) {
  return false;  // the default List gives every status
}

}  // namespace vendrel
