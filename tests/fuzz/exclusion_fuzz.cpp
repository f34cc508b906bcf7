// --exclude patterns. The input is a pattern, then names to match it
// against, each after a NUL byte. Whatever the pattern, matching is
// consistent: a pattern without wildcards (or with each one escaped) matches
// exactly its own text; what a pattern matches it still matches with a star
// before or after it, below "**/", and (unless it holds a negated set)
// ignoring case; Exclusions leaves out what the pattern matches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "transfer/core/file_system.h"
#include "transfer/walk/exclusion.h"

namespace vendrel::fuzz {
namespace {

bool HasWildcard(std::string_view pattern, char separator) {
  const std::string_view special = separator == '\\' ? "*?[" : "*?[\\";
  return pattern.find_first_of(special) != std::string_view::npos;
}

// `text` as a pattern that matches only itself: each wildcard escaped.
std::string Literal(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void CheckMatches(const std::string& pattern, const std::vector<std::string>& texts,
                  char separator) {
  const std::string sep(1, separator);
  // A trailing '\' is itself; a star after it would be escaped instead.
  const bool open_ended = separator != '\\' && !pattern.empty() && pattern.back() == '\\';
  const bool negated =
      pattern.find("[!") != std::string::npos || pattern.find("[^") != std::string::npos;
  for (const std::string& text : texts) {
    const bool matches = GlobMatches(pattern, text, separator, false);
    if (!HasWildcard(pattern, separator)) {
      Require(matches == (pattern == text), "a pattern without wildcards matches only itself", text,
              pattern);
    }
    if (separator != '\\') {
      const std::string literal = Literal(text);
      for (const std::string& other : texts) {
        Require(GlobMatches(literal, other, separator, false) == (other == text),
                "an escaped name matches only itself", other, literal);
      }
    }
    Require(GlobMatches("**", text, separator, false), "** matches everything", text);
    Require(GlobMatches("*", text, separator, false) == (text.find(separator) == std::string::npos),
            "* matches every name without a separator", text);
    if (!matches) continue;
    // Ignoring case widens every character and set, so a negated set takes
    // less: "[!a]" takes "A" only while case counts.
    if (!negated) {
      Require(GlobMatches(pattern, text, separator, true), "a match holds when case is ignored",
              text, pattern);
    }
    Require(GlobMatches("*" + pattern, text, separator, false), "a star before keeps a match", text,
            pattern);
    if (!open_ended) {
      Require(GlobMatches(pattern + "*", text, separator, false), "a star after keeps a match",
              text, pattern);
    }
    Require(GlobMatches("**" + sep + pattern, text, separator, false),
            "**/ keeps a match at the top", text, pattern);
    Require(GlobMatches("**" + sep + pattern, "d" + sep + "e" + sep + text, separator, false),
            "**/ keeps a match below folders", text, pattern);
  }
}

// Exclusions take a pattern without a separator to names, with one at its
// end to folders' names.
void CheckExclusions(const std::string& pattern, const std::vector<std::string>& texts) {
  Exclusions exclusions;
  exclusions.set_ignore_case(false);
  const Result added = exclusions.Add(pattern);
  if (!added.ok()) {
    Require(!added.reason.empty(), "a refused pattern has a reason", pattern);
    return;
  }
  std::string glob = pattern;
  const bool folders_only = glob.size() > 1 && glob.back() == kSeparator;
  if (folders_only) glob.pop_back();
  if (glob.find(kSeparator) != std::string::npos || glob.find('/') != std::string::npos) return;
  for (const std::string& text : texts) {
    const bool matches = GlobMatches(glob, text, kSeparator, false);
    Require(exclusions.Excludes(text, "x" + std::string(1, kSeparator) + text, true) == matches,
            "a folder is left out by name where the pattern matches", text, pattern);
    Require(exclusions.Excludes(text, text, false) == (matches && !folders_only),
            "a file is left out by name where the pattern matches", text, pattern);
  }
}

}  // namespace
}  // namespace vendrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrel;
  // Matching takes pattern x text steps, and each input is matched some 200
  // ways: a longer input than this finds nothing new, only slower.
  if (size > 1024) return 0;
  std::vector<std::string> texts = fuzz::Split(fuzz::Text(data, size), '\0');
  const std::string pattern = texts.front();
  if (texts.size() == 1) {
    texts.push_back(pattern);
  } else {
    texts.erase(texts.begin());
  }
  if (texts.size() > 8) texts.resize(8);
  fuzz::CheckMatches(pattern, texts, '/');
  fuzz::CheckMatches(pattern, texts, '\\');
  fuzz::CheckExclusions(pattern, texts);
  return 0;
}
