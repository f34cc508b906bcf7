#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>
#include <utility>

namespace vendrel::cli {

const char kUsage[] =
    "Usage: vendrel-cli [OPTIONS] ORIGINAL NEW\n"
    "       vendrel-cli --save FILE ORIGINAL\n"
    "       vendrel-cli [OPTIONS] --from FILE NEW\n"
    "       vendrel-cli --undo FILE NEW\n"
    "Sets the times of every entry of NEW from the entry at the same relative path in\n"
    "ORIGINAL. No content is copied; ORIGINAL is never changed.\n"
    "\n"
    "  -m, --mode MODE           default (each time to its own), creation, access or\n"
    "                            modification (all three times to that one); default: default\n"
    "      --log FILE            append the run log to FILE (none is written otherwise)\n"
    "  -n, --dry-run             report what would be modified; change nothing, write no log\n"
    "      --check               change nothing; report each counterpart whose times differ\n"
    "                            from what MODE would set; exit 1 when any differ\n"
    "      --modify-window SECS  with --check: times this close count as equal\n"
    "      --same-size           only a file whose counterpart is a file of the same size\n"
    "                            (a folder whose counterpart is a folder) gets its times\n"
    "      --include-root        also set NEW's own times from ORIGINAL's\n"
    "      --pause MS            pause at every folder visit (default 0)\n"
    "      --exclude PATTERN     leave out entries whose name matches PATTERN (or, when it\n"
    "                            holds a '/', whose path below ORIGINAL does), with all\n"
    "                            below them; * ? [...] as in the shell, ** across folders,\n"
    "                            a trailing '/' for folders only; case counts except on\n"
    "                            Windows; repeatable\n"
    "  -j, --jobs N              walk with N worker threads (default: the number of cores,\n"
    "                            at most 16); the report is the same for every N\n"
    "      --save FILE           with only ORIGINAL: write its times to FILE, to apply later\n"
    "      --from FILE           with only NEW: take the times from FILE (made by --save)\n"
    "                            instead of an original tree\n"
    "      --journal FILE        write NEW's times to FILE before any of them change\n"
    "      --undo FILE           with only NEW: put back the times FILE (a journal) holds\n"
    "  -q, --quiet               print only problems and the summary\n"
    "  -h, --help                show this help\n"
    "      --version             show the version\n"
    "\n"
    "Exit status: 0 every entry got its times (with --check: none differs); 1 some had no\n"
    "counterpart, could not be changed, or differ; 2 bad usage, unusable folders, or the\n"
    "run log could not be written.\n"
    "\n"
    "Example, after cp -r photos /mnt/backup/photos:\n"
    "  vendrel-cli photos /mnt/backup/photos\n";

namespace {

bool ParseMode(std::string_view text, TransferMode& mode) {
  static constexpr std::pair<std::string_view, TransferMode> kModes[] = {
      {"default", TransferMode::kDefault},
      {"creation", TransferMode::kCreation},
      {"access", TransferMode::kAccess},
      {"modification", TransferMode::kModification},
  };
  for (const auto& [name, value] : kModes) {
    if (text == name) {
      mode = value;
      return true;
    }
  }
  return false;
}

bool ParseWhole(std::string_view text, long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Non-negative seconds with an optional fraction ("2", "0.5"), in nanoseconds.
bool ParseSeconds(std::string_view text, std::chrono::nanoseconds& value) {
  const size_t dot = text.find('.');
  long long whole = 0;
  if (!ParseWhole(text.substr(0, dot), whole) || whole > 1'000'000'000) return false;
  long long fraction = 0;
  if (dot != std::string_view::npos) {
    std::string digits(text.substr(dot + 1));
    if (digits.empty() || digits.size() > 9) return false;
    if (!ParseWhole(digits, fraction)) return false;
    for (size_t i = digits.size(); i < 9; ++i) fraction *= 10;
  }
  value = std::chrono::nanoseconds(whole * 1'000'000'000 + fraction);
  return true;
}

}  // namespace

int DefaultJobs() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 16u));
}

std::string ParseOptions(const std::vector<std::string>& args, Options& options) {
  options.walk.jobs = DefaultJobs();
  std::vector<std::string> folders;
  bool check = false, dry_run = false, modify_window = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      folders.insert(folders.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      folders.push_back(arg);
      continue;
    }
    // "--name=value" and "--name value" alike.
    std::string value;
    bool has_inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
        has_inline_value = true;
      }
    } else if (arg.size() > 2 && (arg[1] == 'j' || arg[1] == 'm')) {
      value = arg.substr(2);  // "-j8", "-maccess"
      arg.resize(2);
      has_inline_value = true;
    }
    const auto take_value = [&]() -> bool {
      if (has_inline_value) return true;
      if (i + 1 == args.size()) return false;
      value = args[++i];
      return true;
    };
    const bool takes_value = arg == "-m" || arg == "--mode" || arg == "--log" ||
                             arg == "--modify-window" || arg == "--pause" || arg == "-j" ||
                             arg == "--jobs" || arg == "--exclude" || arg == "--save" ||
                             arg == "--from" || arg == "--undo" || arg == "--journal";
    if (!takes_value && has_inline_value) return "option " + arg + " takes no value";
    if (takes_value && !take_value()) return "option " + arg + " needs a value";

    if (arg == "-m" || arg == "--mode") {
      if (!ParseMode(value, options.walk.mode)) {
        return "unknown mode '" + value + "' (default, creation, access or modification)";
      }
    } else if (arg == "--log") {
      if (value.empty()) return "option --log needs a file name";
      options.log_file = value;
    } else if (arg == "--save" || arg == "--from" || arg == "--undo" || arg == "--journal") {
      if (value.empty()) return "option " + arg + " needs a file name";
      std::string& file = arg == "--save"   ? options.save_file
                          : arg == "--from" ? options.from_file
                          : arg == "--undo" ? options.undo_file
                                            : options.journal_file;
      file = value;
    } else if (arg == "--modify-window") {
      if (!ParseSeconds(value, options.walk.modify_window)) {
        return "--modify-window takes seconds, such as 2 or 0.5, not '" + value + "'";
      }
      modify_window = true;
    } else if (arg == "--pause") {
      long long ms = 0;
      if (!ParseWhole(value, ms) || ms > 3'600'000) {
        return "--pause takes milliseconds from 0 to 3600000, not '" + value + "'";
      }
      options.walk.pause = std::chrono::milliseconds(ms);
    } else if (arg == "-j" || arg == "--jobs") {
      long long jobs = 0;
      if (!ParseWhole(value, jobs) || jobs < 1 || jobs > 256) {
        return "--jobs takes a number of threads from 1 to 256, not '" + value + "'";
      }
      options.walk.jobs = static_cast<int>(jobs);
    } else if (arg == "--exclude") {
      if (std::string why = options.walk.exclude.Add(value); !why.empty()) {
        return "--exclude: " + why;
      }
    } else if (arg == "-n" || arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--same-size") {
      options.walk.same_size = true;
    } else if (arg == "--include-root") {
      options.walk.include_root = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else {
      return "unknown option '" + arg + "' (see --help)";
    }
  }
  if (options.help || options.version) return {};
  if (check && dry_run) return "--check and --dry-run cannot be combined";
  if (modify_window && !check) return "--modify-window goes with --check";
  if (check) options.walk.action = WalkAction::kCheck;
  if (dry_run) options.walk.action = WalkAction::kDryRun;
  const int commands =
      !options.save_file.empty() + !options.from_file.empty() + !options.undo_file.empty();
  if (commands > 1) return "--save, --from and --undo cannot be combined";
  const bool changes = options.walk.action == WalkAction::kSet;
  if (!options.journal_file.empty() &&
      (!changes || !options.save_file.empty() || !options.undo_file.empty())) {
    return "--journal goes with a run that sets times";
  }
  if (!options.save_file.empty() && (!changes || check || dry_run)) {
    return "--save cannot be combined with --check or --dry-run";
  }
  if (commands == 1) {
    if (folders.size() != 1) {
      const char* folder = options.save_file.empty() ? "NEW" : "ORIGINAL";
      return std::string("expected only the ") + folder + " folder with " +
             (!options.save_file.empty()   ? "--save"
              : !options.from_file.empty() ? "--from"
                                           : "--undo") +
             " (see --help)";
    }
    (options.save_file.empty() ? options.copy : options.original) = folders[0];
  } else {
    if (folders.size() != 2) {
      return folders.size() < 2 ? "expected ORIGINAL and NEW folders (see --help)"
                                : "too many folders: expected only ORIGINAL and NEW (see --help)";
    }
    options.original = folders[0];
    options.copy = folders[1];
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) return "a folder name is empty";
  }
  return {};
}

}  // namespace vendrel::cli
