// Which entries a walk leaves out (vendrel-cli's --exclude): shell-style
// patterns matched against an entry's name, or against its path below the
// original root when the pattern holds a separator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/core/names.h"
#include "transfer/core/result.h"

namespace vendrel {

struct GlobProgram;

// Whether `text` matches the whole of `pattern`:
//   *       any run of characters within one name (never a separator)
//   **      any run of characters, separators included; "**/" also matches
//           no folder at all, so "**/cache" matches "cache" too
//   ?       one character (one UTF-8 sequence), not a separator
//   [abc]   one character of the set; ranges ([a-z]); [!abc] or [^abc] for
//           any character outside it; a ']' first in the set is one of it
//   \c      on POSIX, the character c itself (on Windows '\' is the separator)
// `separator` is the folder separator of `text`. With `ignore_case`, a
// letter matches itself in either case, character for character
// (LowerCase and UpperCase in transfer/core/names.h).
bool GlobMatches(std::string_view pattern, std::string_view text, char separator, bool ignore_case);

class Exclusions {
 public:
  // Adds `pattern`. A trailing separator keeps it to folders; a pattern that
  // still holds a separator is matched against the path below the original
  // root ("build/cache", a leading separator allowed), any other against each
  // entry's name. On Windows '/' and '\' both separate. Fails with why the
  // pattern cannot be used.
  Result Add(std::string_view pattern);

  bool empty() const { return patterns_.empty(); }
  void set_ignore_case(bool ignore_case) { ignore_case_ = ignore_case; }

  // Whether the entry `name` at `relative_path` (below the original root, the
  // name included, with the platform separator) is left out.
  bool Excludes(std::string_view name, std::string_view relative_path, bool is_folder) const;

 private:
  struct Pattern {
    std::shared_ptr<const GlobProgram> program;
    bool whole_path = false;
    bool folders_only = false;
  };
  std::vector<Pattern> patterns_;
  bool ignore_case_ = kNamesIgnoreCase;
};

}  // namespace vendrel
