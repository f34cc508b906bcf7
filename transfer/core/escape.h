#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// Appends `text` to `out` with everything that could split a report line,
// forge one, or make it read differently from its bytes written as an escape:
// - control characters: \n, \r, \t, or \xHH (bytes 0x00-0x1F and 0x7F);
// - on POSIX a backslash as \\, so that an escape always reads one way;
// - C1 controls (U+0080-U+009F), the line and paragraph separators (U+2028,
//   U+2029) and the bidirectional embeddings, overrides and isolates
//   (U+202A-U+202E, U+2066-U+2069) as \uHHHH: a reader may break a line at
//   them or show the text around them reordered;
// - every byte that is not part of well-formed UTF-8 as \xHH (a raw 0x85 is
//   "\x85", the character U+0085 is "\u0085").
// A file name may hold any of them; escaped, it can neither split a report
// line nor forge one. All other text passes through unchanged.
void AppendEscaped(std::string& out, std::string_view text);

std::string Escaped(std::string_view text);

// Appends already escaped `text` to `out` for use between double quotes (a
// run-log record's path): each `"` is written as \". Escaping has doubled
// every backslash on POSIX (and on Windows a name holds no `"`), so \" can
// only stand for a quote.
void AppendQuoted(std::string& out, std::string_view escaped);

}  // namespace vendrel
