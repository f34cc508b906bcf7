#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// Appends `text` to `out` with every control character (bytes 0x00-0x1F and
// 0x7F) written as an escape: \n, \r, \t, or \xHH, and on POSIX a backslash
// as \\. A file name may hold a newline; escaped, it can neither split a
// report line nor forge one. All other bytes, invalid UTF-8 included, pass
// through as they are.
void AppendEscaped(std::string& out, std::string_view text);

std::string Escaped(std::string_view text);

}  // namespace vendrel
