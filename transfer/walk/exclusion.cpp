/*
 * Compiles shell-style patterns into token lists and decides with them whether an entry is left
 * out of a walk. Exclusions::Add first reads the separators of a pattern, which settle whether it
 * applies to folders only and whether it is held against the name or the path, and then compiles
 * the rest. Excludes runs the stored tokens over each entry until one pattern fits. GlobMatches
 * takes the same two steps for a single pattern, but accepts an unclosed '[' that Add refuses.
 */
#include "transfer/walk/exclusion.h"

#include <cstdint>
#include <utility>

#include "transfer/core/file_system.h"
#include "transfer/core/names.h"

namespace vendrel {

struct GlobToken {
  enum Kind : uint8_t { kCharacter, kAnyOne, kStar, kAnyRun, kAnyFolders, kSet };
  Kind kind = kCharacter;
  uint32_t character = 0;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // of a set
};

namespace {

using Token = GlobToken;

Token Make(Token::Kind kind, uint32_t character = 0) {
  Token token;
  token.kind = kind;
  token.character = character;
  return token;
}

// Where the separator is itself a backslash, a backslash in a pattern is a folder boundary and
// cannot quote the next character.
bool EscapesNext(char separator) { return separator != '\\'; }

// Parses the set that starts after the '[' at `i`; false (leaving `i`) when
// it has no closing ']'.
bool ParseSet(std::string_view pattern, size_t& i, char separator, Token& token) {
  size_t at = i;
  token = Make(Token::kSet);
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
    token.negated = true;
    ++at;
  }
  // A ']' in first place is a member, so "[]a]" holds ']' and 'a', while "[]" and "[!]" have no
  // closing bracket and fail.
  bool first = true;
  while (at < pattern.size()) {
    if (pattern[at] == ']' && !first) {
      i = at + 1;
      return true;
    }
    first = false;
    if (EscapesNext(separator) && pattern[at] == '\\' && at + 1 < pattern.size()) ++at;
    const uint32_t low = NextCharacter(pattern, at);
    uint32_t high = low;
    // A '-' just before the closing ']' makes no range: "[a-]" holds 'a' and then '-' as two
    // members.
    if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
      ++at;
      if (EscapesNext(separator) && pattern[at] == '\\' && at + 1 < pattern.size()) ++at;
      high = NextCharacter(pattern, at);
    }
    token.ranges.emplace_back(low, high);
  }
  return false;
}

// Compiles `pattern`; `unclosed` tells of a '[' without its ']' (taken as
// itself).
std::vector<Token> Compile(std::string_view pattern, char separator, bool& unclosed) {
  std::vector<Token> tokens;
  unclosed = false;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*') {
      size_t stars = 0;
      for (; i < pattern.size() && pattern[i] == '*'; ++i) ++stars;
      if (stars == 1) {
        tokens.push_back(Make(Token::kStar));
      } else if (i < pattern.size() && pattern[i] == separator) {
        ++i;
        tokens.push_back(Make(Token::kAnyFolders));
      } else {
        tokens.push_back(Make(Token::kAnyRun));
      }
      continue;
    }
    if (c == '?') {
      ++i;
      tokens.push_back(Make(Token::kAnyOne));
      continue;
    }
    if (c == '[') {
      ++i;
      Token set;
      if (ParseSet(pattern, i, separator, set)) {
        tokens.push_back(std::move(set));
      } else {
        unclosed = true;
        // ParseSet left `i` just after the '[', so the characters behind it are compiled as
        // ordinary pattern text.
        tokens.push_back(Make(Token::kCharacter, '['));
      }
      continue;
    }
    if (EscapesNext(separator) && c == '\\' && i + 1 < pattern.size()) ++i;
    tokens.push_back(Make(Token::kCharacter, NextCharacter(pattern, i)));
  }
  return tokens;
}

bool InSet(const Token& set, uint32_t c, bool ignore_case) {
  const auto in = [&](uint32_t x) {
    for (const auto& [low, high] : set.ranges) {
      if (x >= low && x <= high) return true;
    }
    return false;
  };
  // Both cases are tried before the negation is applied: ignoring case, 'Q' is found in [a-z]
  // through 'q', and so [!a-z] rejects it.
  const bool found = in(c) || (ignore_case && (in(LowerCase(c)) || in(UpperCase(c))));
  return found != set.negated;
}

bool OneMatches(const Token& token, uint32_t c, uint32_t separator, bool ignore_case) {
  switch (token.kind) {
    case Token::kAnyOne:
      return c != separator;
    case Token::kSet:
      // The separator is refused before the set is asked; otherwise a negated set such as [!a]
      // would match across a folder boundary.
      return c != separator && InSet(token, c, ignore_case);
    default:
      return c == token.character || (ignore_case && (LowerCase(c) == LowerCase(token.character) ||
                                                      UpperCase(c) == UpperCase(token.character)));
  }
}

bool Matches(const std::vector<Token>& tokens, std::string_view text, char separator,
             bool ignore_case) {
  std::vector<uint32_t> t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size();) t.push_back(NextCharacter(text, i));
  const size_t n = t.size();
  const uint32_t sep = static_cast<unsigned char>(separator);
  // matched[j]: the tokens so far match the first j characters. One pass per
  // token, so no pattern takes more than tokens x characters steps.
  std::vector<char> matched(n + 1, 0), next(n + 1, 0);
  matched[0] = 1;
  for (const Token& token : tokens) {
    next.assign(n + 1, 0);
    // Only the wildcards that may stand for nothing keep a match at the start of the text; the
    // other tokens must consume one character.
    next[0] = token.kind == Token::kStar || token.kind == Token::kAnyRun ||
                      token.kind == Token::kAnyFolders
                  ? matched[0]
                  : 0;
    bool any_before = matched[0];  // for kAnyFolders: matched[k] for some k < j
    for (size_t j = 1; j <= n; ++j) {
      const uint32_t c = t[j - 1];
      switch (token.kind) {
        case Token::kStar:
          // The star takes nothing (matched[j]) or one character more than before (next[j - 1]).
          // For "a*" on "ab/c" it reaches 1 and 2 characters and stops at the separator, so the
          // whole text does not match.
          next[j] = matched[j] || (next[j - 1] && c != sep);
          break;
        case Token::kAnyRun:
          next[j] = matched[j] || next[j - 1];
          break;
        case Token::kAnyFolders:
          next[j] = matched[j] || (c == sep && any_before);
          any_before = any_before || matched[j];
          break;
        default:
          next[j] = matched[j - 1] && OneMatches(token, c, sep, ignore_case);
          break;
      }
    }
    std::swap(matched, next);
  }
  return matched[n] != 0;
}

}  // namespace

struct GlobProgram {
  std::vector<Token> tokens;
};

bool GlobMatches(std::string_view pattern, std::string_view text, char separator,
                 bool ignore_case) {
  bool unclosed = false;
  return Matches(Compile(pattern, separator, unclosed), text, separator, ignore_case);
}

Result Exclusions::Add(std::string_view text) {
  std::string glob(text);
  Pattern pattern;
#ifdef _WIN32
  for (char& c : glob) {
    if (c == '/') c = kSeparator;
  }
#endif
  // Trailing separators go before the search for one below, so "build/" is matched against folder
  // names, while "/build" is matched as a path. One character is kept, so "/" reaches the check
  // for an empty pattern.
  while (glob.size() > 1 && glob.back() == kSeparator) {
    glob.pop_back();
    pattern.folders_only = true;
  }
  if (glob.find(kSeparator) != std::string::npos) {
    pattern.whole_path = true;
    if (glob.front() == kSeparator) glob.erase(0, 1);
  }
  if (glob.empty()) return Result::Failed("an empty pattern");
  auto program = std::make_shared<GlobProgram>();
  bool unclosed = false;
  program->tokens = Compile(glob, kSeparator, unclosed);
  if (unclosed) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on the chain of +.
    std::string why = "'";
    why += text;
    why += "' has a '[' without its ']'";
    return Result::Failed(std::move(why));
  }
  // The pattern is stored only once it has compiled, so a failed Add leaves the earlier patterns
  // as they were.
  pattern.program = std::move(program);
  patterns_.push_back(std::move(pattern));
  return Result::Ok();
}

bool Exclusions::Excludes(std::string_view name, std::string_view relative_path,
                          bool is_folder) const {
  for (const Pattern& pattern : patterns_) {
    if (pattern.folders_only && !is_folder) continue;
    // Case handling is read here and not compiled in, so set_ignore_case also affects patterns
    // added before it.
    if (Matches(pattern.program->tokens, pattern.whole_path ? relative_path : name, kSeparator,
                ignore_case_)) {
      return true;
    }
  }
  return false;
}

}  // namespace vendrel
