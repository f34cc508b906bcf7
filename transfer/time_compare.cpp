#include "transfer/time_compare.h"

namespace vendrel {

namespace {

void Compare(std::string& out, const char* field, const FileTime& got, const FileTime& expected,
             std::chrono::nanoseconds window) {
  if (NanosecondsBetween(got, expected) <= window.count()) return;
  if (!out.empty()) out += "; ";
  out += field;
  out += ' ';
  out += got.ToString();
  out += ", original ";
  out += expected.ToString();
}

enum class Kind { kFile, kFolder, kLink };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "a file";
    case Kind::kFolder:
      return "a folder";
    case Kind::kLink:
      return "a link";
  }
  return "";
}

}  // namespace

std::string DescribeDifferences(const FileTimes& counterpart, const FileTimes& expected,
                                bool compare_creation, std::chrono::nanoseconds window) {
  std::string out;
  if (compare_creation && expected.creation) {
    if (counterpart.creation) {
      Compare(out, "creation", *counterpart.creation, *expected.creation, window);
    } else {
      out += "creation unknown, original " + expected.creation->ToString();
    }
  }
  Compare(out, "access", counterpart.access, expected.access, window);
  Compare(out, "write", counterpart.write, expected.write, window);
  return out;
}

Result CheckSizeAndKind(const FolderEntry& original, const EntryInfo& counterpart) {
  // Kinds as the entries are themselves: a link is a link, wherever it leads.
  const Kind want = original.is_link     ? Kind::kLink
                    : original.is_folder ? Kind::kFolder
                                         : Kind::kFile;
  const Kind have = counterpart.is_link     ? Kind::kLink
                    : counterpart.is_folder ? Kind::kFolder
                                            : Kind::kFile;
  if (want != have) {
    return Result::Failed(std::string("the original is ") + Name(want) + ", this is " + Name(have));
  }
  // A folder's size is the file system's own bookkeeping and may differ between equal trees;
  // links, like files, must match in size.
  if (want == Kind::kFolder || original.size == counterpart.size) return Result::Ok();
  return Result::Failed("size " + std::to_string(counterpart.size) + " bytes, original " +
                        std::to_string(original.size) + " bytes");
}

}  // namespace vendrel
