/*
 * Turns the command line into an Options value and builds the text of --help. ParseOptions walks
 * the arguments once: Find looks up an option, the entry's function stores its value through
 * ParseState, and what is not an option is gathered as a folder. Rules about combinations wait
 * until that loop is over, so the order in which options are given does not matter to them. The
 * folders are then assigned to original and copy by which of --save, --from and --undo was given.
 * Failures come back as a Result holding the reason; nothing is printed here.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/remote_file_system.h"

namespace vendrel::cli {

namespace {

// Usage puts the lines made from kOptions straight after this text, so the blank line at its end
// is what separates the two.
constexpr std::string_view kUsageHead =
    "Usage: vendrel-cli [OPTIONS] ORIGINAL NEW\n"
    "       vendrel-cli --save FILE ORIGINAL\n"
    "       vendrel-cli [OPTIONS] --from FILE NEW\n"
    "       vendrel-cli --undo FILE NEW\n"
    "Sets the times of every entry of NEW from the entry at the same relative path\n"
    "in ORIGINAL. No content is copied; ORIGINAL is never changed.\n"
    "\n";

constexpr std::string_view kUsageTail =
    "\n"
    "Exit status: 0 every entry got its times (with --check: none differs); 1 some\n"
    "had no counterpart, could not be changed, or differ; 2 bad usage, unusable\n"
    "folders, folders that look swapped, or the run log could not be written.\n"
    "\n"
    "Example, after cp -r photos /mnt/backup/photos:\n"
    "  vendrel-cli photos /mnt/backup/photos\n";

// What parsing keeps besides the options themselves.
struct ParseState {
  // The caller's own Options, not a copy: options applied before a failure stay applied, so the
  // result is to be used only when ParseOptions succeeds.
  Options& options;
  // Noted here and judged after the loop, since whether they may stand together depends on options
  // that may come later.
  bool check = false, dry_run = false, modify_window = false;
  // The views point into kOptions, so they stay valid after the argument they came from is gone.
  std::vector<std::string_view> given;  // the options given, by their long names
};

// What --undo takes besides its journal and NEW: anything else would change
// nothing of what it does.
constexpr std::string_view kUndoTakes[] = {"undo", "dry-run", "jobs", "quiet"};

// Applies one option with its value (empty for options that take none).
// Fails with why the value cannot be used.
using Apply = Result (*)(ParseState& state, const std::string& value);

// One option: its names, the name of its value (none: it takes no value), its
// help text (lines broken with '\n') and what it does. This one table drives
// both parsing and --help.
struct OptionSpec {
  char short_name;  // 0: none
  std::string_view long_name;
  std::string_view value;
  std::string_view help;
  // A plain function pointer: the lambdas in kOptions capture nothing and reach the parse through
  // the state they are handed, which lets the table be constexpr.
  Apply apply;
};

// The match is exact, case included. On an unknown name `mode` keeps what it held.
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

// The whole text has to be one decimal number from 0 up. from_chars skips no blanks and takes no
// '+', and the test of `end` refuses trailing characters, so "", " 8", "+8" and "8x" fail, as does
// a number too large for long long.
bool ParseWhole(std::string_view text, long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Non-negative seconds with an optional fraction ("2", "0.5"), in nanoseconds.
bool ParseSeconds(std::string_view text, std::chrono::nanoseconds& value) {
  // Without a dot this is npos, and substr(0, npos) below is the whole text. A dot needs digits on
  // both sides: ".5" and "2." both fail.
  const size_t dot = text.find('.');
  long long whole = 0;
  // The bound keeps the sum below from overflowing: 1'000'000'000 s is 10^18 ns, and a 64-bit
  // count holds about 9.2 * 10^18.
  if (!ParseWhole(text.substr(0, dot), whole) || whole > 1'000'000'000) return false;
  long long fraction = 0;
  if (dot != std::string_view::npos) {
    std::string digits(text.substr(dot + 1));
    // Nine digits are whole nanoseconds; a finer fraction is refused rather than rounded.
    if (digits.empty() || digits.size() > 9) return false;
    if (!ParseWhole(digits, fraction)) return false;
    // Scales by the digits as written, so leading zeros count: "5" is multiplied by ten eight
    // times, to 500'000'000 ns, while "05" is multiplied seven times, to 50'000'000 ns.
    for (size_t i = digits.size(); i < 9; ++i) fraction *= 10;
  }
  value = std::chrono::nanoseconds(whole * 1'000'000'000 + fraction);
  return true;
}

// An empty name, as in "--log=", has to fail here, because an empty string in Options means that
// the option was not given.
Result ParseFile(std::string& file, std::string_view option, const std::string& value) {
  if (value.empty()) return Result::Failed("option " + std::string(option) + " needs a file name");
  file = value;
  return Result::Ok();
}

// The order here is the order in --help. A new entry is refused together with --undo until its
// long name is added to kUndoTakes.
constexpr OptionSpec kOptions[] = {
    {'m', "mode", "MODE",
     "default (each time to its own), creation, access or\n"
     "modification (all three times to that one);\n"
     "default: default",
     [](ParseState& s, const std::string& value) -> Result {
       if (ParseMode(value, s.options.walk.mode)) return Result::Ok();
       return Result::Failed("unknown mode '" + value +
                             "' (default, creation, access or modification)");
     }},
    {0, "log", "FILE", "append the run log to FILE (none is written\notherwise)",
     [](ParseState& s, const std::string& value) {
       return ParseFile(s.options.log_file, "--log", value);
     }},
    {'n', "dry-run", "", "report what would be modified; change nothing,\nwrite no log",
     [](ParseState& s, const std::string&) -> Result {
       s.dry_run = true;
       return Result::Ok();
     }},
    {0, "check", "",
     "change nothing; report each counterpart whose\n"
     "times differ from what MODE would set; exit 1 when\n"
     "any differ",
     [](ParseState& s, const std::string&) -> Result {
       s.check = true;
       return Result::Ok();
     }},
    {0, "modify-window", "SECS", "with --check: times this close count as equal",
     [](ParseState& s, const std::string& value) -> Result {
       if (!ParseSeconds(value, s.options.walk.modify_window)) {
         return Result::Failed("--modify-window takes seconds, such as 2 or 0.5, not '" + value +
                               "'");
       }
       // Records that the option was given, whatever its value, so that even "--modify-window 0"
       // without --check is refused later.
       s.modify_window = true;
       return Result::Ok();
     }},
    {0, "same-size", "",
     "only a file whose counterpart is a file of the\n"
     "same size (a folder whose counterpart is a folder)\n"
     "gets its times",
     [](ParseState& s, const std::string&) -> Result {
       s.options.walk.same_size = true;
       return Result::Ok();
     }},
    {0, "include-root", "", "also set NEW's own times from ORIGINAL's",
     [](ParseState& s, const std::string&) -> Result {
       s.options.walk.include_root = true;
       return Result::Ok();
     }},
    {0, "pause", "MS", "pause at every folder visit (default 0)",
     [](ParseState& s, const std::string& value) -> Result {
       long long ms = 0;
       // The upper limit is one hour.
       if (!ParseWhole(value, ms) || ms > 3'600'000) {
         return Result::Failed("--pause takes milliseconds from 0 to 3600000, not '" + value + "'");
       }
       s.options.walk.pause = std::chrono::milliseconds(ms);
       return Result::Ok();
     }},
    {0, "exclude", "PATTERN",
     "leave out entries whose name matches PATTERN (or,\n"
     "when it holds a '/', whose path below ORIGINAL\n"
     "does), with all below them; * ? [...] as in the\n"
     "shell, ** across folders, a trailing '/' for\n"
     "folders only; case counts except on Windows;\n"
     "repeatable",
     [](ParseState& s, const std::string& value) -> Result {
       Result added = s.options.walk.exclude.Add(value);
       // The reason gets the option's name in front, so the user sees which argument it is about.
       if (!added.ok()) added.reason = "--exclude: " + added.reason;
       return added;
     }},
    {'j', "jobs", "N",
     "walk with N worker threads (default: the number of\n"
     "cores, at most 16, or 128 where ORIGINAL or NEW is\n"
     "on a network or FUSE file system); the report is\n"
     "the same for every N",
     [](ParseState& s, const std::string& value) -> Result {
       long long jobs = 0;
       // Refusing 0 matters beyond the range itself: ParseOptions uses 0 for "not given" and would
       // replace it with the default.
       if (!ParseWhole(value, jobs) || jobs < 1 || jobs > 256) {
         return Result::Failed("--jobs takes a number of threads from 1 to 256, not '" + value +
                               "'");
       }
       s.options.walk.jobs = static_cast<int>(jobs);
       return Result::Ok();
     }},
    {0, "save", "FILE", "with only ORIGINAL: write its times to FILE, to\napply later",
     [](ParseState& s, const std::string& value) {
       return ParseFile(s.options.save_file, "--save", value);
     }},
    {0, "from", "FILE",
     "with only NEW: take the times from FILE (made\n"
     "by --save) instead of an original tree",
     [](ParseState& s, const std::string& value) {
       return ParseFile(s.options.from_file, "--from", value);
     }},
    {0, "journal", "FILE", "write each change to FILE, on disk before it is made",
     [](ParseState& s, const std::string& value) {
       return ParseFile(s.options.journal_file, "--journal", value);
     }},
    {0, "undo", "FILE",
     "with only NEW: undo the run of the journal FILE\n"
     "where entries are still as it set them (with\n"
     "--dry-run: say what it would restore)",
     [](ParseState& s, const std::string& value) {
       return ParseFile(s.options.undo_file, "--undo", value);
     }},
    {0, "force", "",
     "run even where NEW's entries are older than\n"
     "ORIGINAL's, as if the two were swapped",
     [](ParseState& s, const std::string&) -> Result {
       s.options.force = true;
       return Result::Ok();
     }},
    {'q', "quiet", "", "print only problems and the summary",
     [](ParseState& s, const std::string&) -> Result {
       s.options.quiet = true;
       return Result::Ok();
     }},
    {'h', "help", "", "show this help",
     [](ParseState& s, const std::string&) -> Result {
       // Only noted: parsing goes on, so a bad option after --help is still reported as an error.
       s.options.help = true;
       return Result::Ok();
     }},
    {0, "version", "", "show the version",
     [](ParseState& s, const std::string&) -> Result {
       s.options.version = true;
       return Result::Ok();
     }},
};

// The option `arg` names ("-j", "--jobs"), or null.
const OptionSpec* Find(std::string_view arg) {
  // Expects the bare option, with any "=value" or joined value already cut off. Names must match
  // in full; there are no abbreviations.
  for (const OptionSpec& option : kOptions) {
    if (arg.size() == 2 && arg[0] == '-' && arg[1] == option.short_name && option.short_name != 0) {
      return &option;
    }
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.substr(2) == option.long_name) {
      return &option;
    }
  }
  return nullptr;
}

// An option whose value was the next argument, as it was read.
struct TakenValue {
  std::string option;        // as given: "--exclude", "-m"
  std::string_view meaning;  // PATTERN, MODE...
  std::string value;
};

// Why the arguments left as folders are not the `expected` ones (`names`,
// such as "ORIGINAL and NEW"): the folders found and, since an option may
// have taken one as its value, which options took the next argument.
std::string FolderCountReason(const std::vector<std::string>& folders, size_t expected,
                              const std::string& names, const std::vector<TakenValue>& taken) {
  // Called only when the count is wrong, so not fewer means too many.
  std::string reason = folders.size() < expected ? "expected " + names : "expected only " + names;
  if (folders.empty()) {
    reason += ", found none";
  } else {
    reason +=
        folders.size() == 1 ? ", found one: " : ", found " + std::to_string(folders.size()) + ": ";
    for (size_t i = 0; i < folders.size(); ++i) {
      reason += (i > 0 ? ", '" : "'") + folders[i] + "'";
    }
  }
  // For "--log a b" the whole reason reads: expected ORIGINAL and NEW folders, found one: 'b'
  // (--log took 'a' as its FILE; see --help).
  std::string how;
  for (const TakenValue& option : taken) {
    how += (how.empty() ? "" : ", ") + option.option + " took '" + option.value + "' as its " +
           std::string(option.meaning);
  }
  return reason + " (" + (how.empty() ? "" : how + "; ") + "see --help)";
}

}  // namespace

std::string Usage() {
  constexpr size_t kHelpColumn = 28;
  std::string usage(kUsageHead);
  for (const OptionSpec& option : kOptions) {
    std::string names = "  ";
    // Both branches are three characters wide, which keeps the long names in one column.
    names += option.short_name != 0 ? std::string{'-', option.short_name, ','} : "   ";
    names += " --";
    names += option.long_name;
    if (!option.value.empty()) {
      names += ' ';
      names += option.value;
    }
    usage += names;
    // "  -j, --jobs N" is 14 characters and gets 14 spaces. Names that reach the help column still
    // get one space, and the subtraction, being unsigned, is not made for them.
    usage.append(names.size() < kHelpColumn ? kHelpColumn - names.size() : 1, ' ');
    for (const char c : option.help) {
      usage += c;
      // Indents the continuation, so a help text must not end in '\n'.
      if (c == '\n') usage.append(kHelpColumn, ' ');
    }
    usage += '\n';
  }
  usage += kUsageTail;
  return usage;
}

// On a network or FUSE file system every call waits for a round trip, so the
// walk is bound by the calls in flight, not by the cores (on a share where
// each request waits 1 ms, README "Slow shares").
constexpr int kRemoteJobs = 128;

// One remote folder is enough for the higher count. Both numbers are also written out in the help
// of --jobs and have to change with it.
int DefaultJobs(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (OnRemoteFileSystem(folder)) return kRemoteJobs;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number of cores is unknown; the clamp makes that
  // one thread.
  return static_cast<int>(std::clamp(cores, 1u, 16u));
}

Result ParseOptions(const std::vector<std::string>& args, Options& options) {
  options.walk.jobs = 0;  // not given: the default, once the folders are known
  ParseState state{options, false, false, false, {}};
  std::vector<std::string> folders;
  std::vector<TakenValue> taken;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // What follows "--" is taken as folders, which is how a folder whose name begins with '-' can
    // be given.
    if (arg == "--") {
      folders.insert(folders.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument count as folders too; the empty one is refused by name
    // further down.
    if (arg.size() < 2 || arg[0] != '-') {
      folders.push_back(arg);
      continue;
    }
    // "--name=value", "--name value", "-j8" and "-j 8" alike.
    std::string value;
    bool has_inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      // The first '=' splits, so a value may hold more of them: "--exclude=a=b" gives the value
      // "a=b".
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
        has_inline_value = true;
      }
    } else if (arg.size() > 2) {
      const OptionSpec* joined = Find(arg.substr(0, 2));
      // Short options without a value are not split, so "-nq" stays whole and is reported as
      // unknown.
      if (joined != nullptr && !joined->value.empty()) {
        value = arg.substr(2);  // "-j8", "-maccess"
        arg.resize(2);
        has_inline_value = true;
      }
    }
    const OptionSpec* option = Find(arg);
    if (option == nullptr) return Result::Failed("unknown option '" + arg + "' (see --help)");
    if (option->value.empty()) {
      // Tests the flag and not the value, so "--check=" is refused as well.
      if (has_inline_value) return Result::Failed("option " + arg + " takes no value");
    } else if (!has_inline_value) {
      if (i + 1 == args.size()) return Result::Failed("option " + arg + " needs a value");
      // The next argument is taken whatever it looks like, even one that begins with '-'. It is
      // recorded because it may have been meant as a folder; a value joined to its option cannot
      // have been.
      value = args[++i];
      taken.push_back({arg, option->value, value});
    }
    if (Result applied = option->apply(state, value); !applied.ok()) return applied;
    state.given.push_back(option->long_name);
  }
  if (options.walk.jobs == 0) options.walk.jobs = DefaultJobs(folders);
  const bool check = state.check, dry_run = state.dry_run, modify_window = state.modify_window;
  // Comes before the checks of combinations and folders, so --help needs neither to be right.
  if (options.help || options.version) return Result::Ok();
  if (check && dry_run) return Result::Failed("--check and --dry-run cannot be combined");
  if (modify_window && !check) return Result::Failed("--modify-window goes with --check");
  if (check) options.walk.action = WalkAction::kCheck;
  if (dry_run) options.walk.action = WalkAction::kDryRun;
  const int commands =
      !options.save_file.empty() + !options.from_file.empty() + !options.undo_file.empty();
  if (commands > 1) return Result::Failed("--save, --from and --undo cannot be combined");
  const bool changes = options.walk.action == WalkAction::kSet;
  // --from passes, since such a run sets times as well.
  if (!options.journal_file.empty() &&
      (!changes || !options.save_file.empty() || !options.undo_file.empty())) {
    return Result::Failed("--journal goes with a run that sets times");
  }
  if (!options.save_file.empty() && (!changes || check || dry_run)) {
    return Result::Failed("--save cannot be combined with --check or --dry-run");
  }
  if (!options.undo_file.empty()) {
    for (const std::string_view name : state.given) {
      if (std::find(std::begin(kUndoTakes), std::end(kUndoTakes), name) == std::end(kUndoTakes)) {
        return Result::Failed("--undo cannot be combined with --" + std::string(name));
      }
    }
  }
  if (commands == 1) {
    // --save reads a tree, so its one folder is ORIGINAL; --from and --undo work on NEW.
    const std::string folder = options.save_file.empty() ? "NEW" : "ORIGINAL";
    if (folders.size() != 1) {
      const char* command = !options.save_file.empty()   ? "--save"
                            : !options.from_file.empty() ? "--from"
                                                         : "--undo";
      return Result::Failed(
          FolderCountReason(folders, 1, "the " + folder + " folder with " + command, taken));
    }
    (options.save_file.empty() ? options.copy : options.original) = folders[0];
    if (folders[0].empty()) return Result::Failed("the " + folder + " folder's name is empty");
  } else {
    // The count has to be checked before folders[0] and folders[1] are read.
    if (folders.size() != 2) {
      return Result::Failed(FolderCountReason(folders, 2, "ORIGINAL and NEW folders", taken));
    }
    options.original = folders[0];
    options.copy = folders[1];
    if (folders[0].empty()) return Result::Failed("the ORIGINAL folder's name is empty");
    if (folders[1].empty()) return Result::Failed("the NEW folder's name is empty");
  }
  return Result::Ok();
}

}  // namespace vendrel::cli
