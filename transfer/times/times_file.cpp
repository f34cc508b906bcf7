#include "transfer/times/times_file.h"

#include <charconv>

#include "transfer/core/escape.h"

namespace vendrel {

namespace {

// 128-bit arithmetic for counts of nanoseconds beyond what 64 bits hold.
__extension__ typedef __int128 Wide;

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// The length of a name as the platform's file systems count it: bytes on
// POSIX, UTF-16 units on Windows (a four-byte UTF-8 sequence is two).
size_t NameLength(std::string_view name) {
#ifdef _WIN32
  size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80) ++units;
    if (byte >= 0xf0) ++units;
  }
  return units;
#else
  return name.size();
#endif
}

}  // namespace

std::string_view NextField(std::string_view& line) {
  const size_t space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return field;
}

Result CheckRecordPath(std::string_view path) {
  if (path.empty()) return Result::Failed("an empty path");
  if (path == ".") return Result::Ok();
  if (path.front() == '/') return Result::Failed("an absolute path");
#ifdef _WIN32
  // "C:x" is on drive C wherever the walk stands; elsewhere it is a name.
  const char drive = path.front();
  if (path.size() >= 2 && path[1] == ':' &&
      ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'))) {
    return Result::Failed("an absolute path");
  }
#endif
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash - start);
    if (name.empty()) return Result::Failed("an empty name in the path");
    if (name == "..") return Result::Failed("a path with ..");
    if (name == ".") return Result::Failed("a path with .");
    if (name.find('\\') != std::string_view::npos && kSeparator == '\\') {
      return Result::Failed("a name with \\");
    }
    // On Windows "a:b" is the stream b of the file a, never a name of its own.
    if (name.find(':') != std::string_view::npos && kSeparator == '\\') {
      return Result::Failed("a name with :");
    }
    if (name.find('\0') != std::string_view::npos) return Result::Failed("a name with a NUL byte");
    if (NameLength(name) > kLongestName) return Result::Failed(LongNameReason());
    if (slash == std::string_view::npos) return Result::Ok();
    start = slash + 1;
  }
}

std::string LongNameReason() {
  return "a name longer than " + std::to_string(kLongestName) +
         (kSeparator == '\\' ? " characters" : " bytes") + ", which no file system here holds";
}

void AppendPortablyEscaped(std::string& out, std::string_view text) {
  if (kSeparator != '\\' || text.find('\\') == std::string_view::npos) {
    AppendEscaped(out, text);
    return;
  }
  std::string doubled;
  for (const char c : text) {
    doubled += c;
    if (c == '\\') doubled += c;
  }
  AppendEscaped(out, doubled);
}

void AppendOptionalNanoseconds(std::string& out, const std::optional<FileTime>& time) {
  if (time) {
    AppendNanoseconds(out, *time);
  } else {
    out += '-';
  }
}

bool ParseOptionalNanoseconds(std::string_view text, std::optional<FileTime>& time) {
  time.reset();
  if (text == "-") return true;
  FileTime value;
  if (!ParseNanoseconds(text, value)) return false;
  time = value;
  return true;
}

TimesRecord::Kind KindOf(bool is_folder, bool is_link) {
  if (is_link) return is_folder ? TimesRecord::kFolderLink : TimesRecord::kLink;
  return is_folder ? TimesRecord::kFolder : TimesRecord::kFile;
}

std::string NanosecondsText(const FileTime& time) {
  std::string text;
  AppendNanoseconds(text, time);
  return text;
}

void AppendNanoseconds(std::string& out, const FileTime& time) {
  // From 1677 to 2262 the count fits 64 bits: printed without 128-bit
  // division, a library call for every digit.
  constexpr int64_t kSecondsIn64Bits = INT64_MAX / kNanosecondsPerSecond - 1;
  if (time.seconds > -kSecondsIn64Bits && time.seconds < kSecondsIn64Bits) {
    char text[24];
    const int64_t value = time.seconds * kNanosecondsPerSecond + time.nanoseconds;
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
    return;
  }
  Wide value = static_cast<Wide>(time.seconds) * kNanosecondsPerSecond + time.nanoseconds;
  const bool negative = value < 0;
  if (negative) value = -value;
  char digits[48];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  if (negative) out += '-';
  while (n > 0) out += digits[--n];
}

bool ParseNanoseconds(std::string_view text, FileTime& time) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // 29 digits hold every count a 64-bit number of seconds can make.
  if (text.empty() || text.size() > 29) return false;
  uint64_t digits = 0;
  if (text.size() <= 19) {  // 19 digits fit 64 bits unsigned
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (text.size() <= 19 && digits <= static_cast<uint64_t>(INT64_MAX)) {
    // Every time from 1677 to 2262 fits 64 bits signed: no 128-bit division,
    // which costs a library call, for the common case.
    int64_t value = static_cast<int64_t>(digits);
    if (negative) value = -value;
    int64_t seconds = value / kNanosecondsPerSecond;
    int64_t nanoseconds = value % kNanosecondsPerSecond;
    if (nanoseconds < 0) {
      nanoseconds += kNanosecondsPerSecond;
      seconds -= 1;
    }
    time.seconds = seconds;
    time.nanoseconds = static_cast<uint32_t>(nanoseconds);
    return true;
  }
  Wide value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  Wide seconds = value / kNanosecondsPerSecond;
  Wide nanoseconds = value % kNanosecondsPerSecond;
  if (nanoseconds < 0) {  // nanoseconds stay in [0, 1e9), as in timespec
    nanoseconds += kNanosecondsPerSecond;
    seconds -= 1;
  }
  if (seconds > INT64_MAX || seconds < INT64_MIN) return false;
  time.seconds = static_cast<int64_t>(seconds);
  time.nanoseconds = static_cast<uint32_t>(nanoseconds);
  return true;
}

bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      // Most names hold no escape: the run up to the next one at once.
      const size_t next = text.find('\\', i);
      const size_t end = next == std::string_view::npos ? text.size() : next;
      out.append(text.data() + i, end - i);
      i = end - 1;
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 4 >= text.size()) return false;
        uint32_t code = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int digit = HexValue(text[i + k]);
          if (digit < 0) return false;
          code = code * 16 + static_cast<uint32_t>(digit);
        }
        AppendUtf8(out, code);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string TimesHeader(std::string_view format, std::string_view root) {
  std::string header(format);
  header += ' ';
  header += std::to_string(kTimesVersion);
  header += ' ';
  AppendPortablyEscaped(header, root);
  header += '\n';
  return header;
}

Result ParseTimesHeader(std::string_view line, std::string_view format, std::string& root) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view name = NextField(line);
  if (name != format) return Result::Failed("not a " + std::string(format) + " file");
  const std::string_view version = NextField(line);
  int number = 0;
  const auto [end, error] =
      std::from_chars(version.data(), version.data() + version.size(), number);
  if (error != std::errc() || end != version.data() + version.size())
    return Result::Failed("no version");
  if (number != kTimesVersion) {
    return Result::Failed("version " + std::string(version) +
                          ", which this vendrel-cli cannot read (it reads " +
                          std::to_string(kTimesVersion) + ")");
  }
  if (!Unescape(line, root)) return Result::Failed("bad escape in the root");
  return Result::Ok();
}

void AppendTimesRecord(std::string& out, TimesRecord::Kind kind, const FileTimes& times,
                       uint64_t size, std::string_view path) {
  out += static_cast<char>(kind);
  out += ' ';
  AppendOptionalNanoseconds(out, times.creation);
  out += ' ';
  AppendNanoseconds(out, times.access);
  out += ' ';
  AppendNanoseconds(out, times.write);
  out += ' ';
  out += std::to_string(size);
  out += ' ';
  AppendPortablyEscaped(out, path);
  out += '\n';
}

Result ParseTimesRecord(std::string_view line, TimesRecord& record) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view kind = NextField(line);
  if (kind.size() != 1 || std::string_view("fdlL").find(kind[0]) == std::string_view::npos) {
    return Result::Failed("unknown kind '" + Escaped(kind) + "'");
  }
  record.kind = static_cast<TimesRecord::Kind>(kind[0]);
  const std::string_view creation = NextField(line);
  const std::string_view access = NextField(line);
  const std::string_view write = NextField(line);
  const std::string_view size = NextField(line);
  if (line.empty()) return Result::Failed("a truncated record");
  if (!ParseOptionalNanoseconds(creation, record.times.creation)) {
    return Result::Failed("a bad creation time");
  }
  if (!ParseNanoseconds(access, record.times.access)) return Result::Failed("a bad access time");
  if (!ParseNanoseconds(write, record.times.write)) return Result::Failed("a bad write time");
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), record.size);
  if (error != std::errc() || end != size.data() + size.size()) return Result::Failed("a bad size");
  if (!Unescape(line, record.path)) return Result::Failed("a bad escape in the path");
  if (Result checked = CheckRecordPath(record.path); !checked.ok()) return checked;
  // --save writes the root as the folder it walked; a link's record would
  // say that its entries are not recorded.
  if (record.path == "." && record.kind != TimesRecord::kFolder) {
    return Result::Failed("a root that is no folder");
  }
  return Result::Ok();
}

std::string ReportPath(const std::string& root, std::string_view relative) {
  std::string path = root;
  if (relative == ".") return path;
  if (path.empty() || path.back() != kSeparator) path += kSeparator;
  for (const char c : relative) path += c == '/' ? kSeparator : c;
  return path;
}

std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::string_view NameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ChildPath(std::string_view folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

}  // namespace vendrel
