// vendrel-cli: repairs the timestamps of a copied tree from the command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "transfer/copy_run.h"

namespace {

constexpr const char* kUsage =
    "Usage: vendrel-cli [--mode default|creation|access|modification] [--log FILE] ORIGINAL NEW\n"
    "Sets the times of every entry of NEW from the entry of ORIGINAL at the same relative path.\n";

class StdoutSink final : public vendrel::LineSink {
 public:
  void AddLine(vendrel::LineKind, std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
};

int Fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "vendrel-cli: %s\n", message.c_str());
  return 2;
}

bool ParseMode(std::string_view text, vendrel::TransferMode& mode) {
  static constexpr std::pair<std::string_view, vendrel::TransferMode> kModes[] = {
      {"default", vendrel::TransferMode::kDefault},
      {"creation", vendrel::TransferMode::kCreation},
      {"access", vendrel::TransferMode::kAccess},
      {"modification", vendrel::TransferMode::kModification},
  };
  for (const auto& [name, value] : kModes) {
    if (text == name) {
      mode = value;
      return true;
    }
  }
  return false;
}


}  // namespace

int vendrel::cli::Main(int argc, char** argv) {
  vendrel::WalkOptions options;
  std::string log_file;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--mode" || arg == "--log") {
      if (i + 1 == argc) return Fail(std::string(arg) + " needs a value");
      const std::string_view value = argv[++i];
      if (arg == "--log") {
        log_file = value;
        if (log_file.empty()) return Fail("--log needs a file name");
      } else if (!ParseMode(value, options.mode)) {
        return Fail("unknown mode '" + std::string(value) +
                    "' (default, creation, access or modification)");
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return Fail("unknown option '" + std::string(arg) + "'\n" + kUsage);
    } else {
      if (arg == "--" && i + 1 < argc) {
        for (++i; i < argc; ++i) folders.emplace_back(argv[i]);
        break;
      }
      folders.emplace_back(arg);
    }
  }
  if (folders.size() != 2) return Fail(std::string("expected ORIGINAL and NEW\n") + kUsage);
  const std::string& original = folders[0];
  const std::string& copy = folders[1];
  auto fs = vendrel::MakeNativeFileSystem();
  for (const auto& [folder, tree] : {std::pair{&original, vendrel::Tree::kOriginal},
                                     std::pair{&copy, vendrel::Tree::kNew}}) {
    vendrel::FsResult result;
    if (!fs->OpenRoot(*folder, tree, result)) return Fail(*folder + ": " + result.reason);
  }
  vendrel::RunLog log(log_file);
  StdoutSink sink;
  try {
    vendrel::CopyRun(*fs, log, sink, copy, original, options);
  } catch (const vendrel::RunLogError& error) {
    return Fail(error.file_name() + ": " + error.what());
  }
  return std::fflush(stdout) == 0 ? 0 : Fail(std::string("standard output: ") + std::strerror(errno));
}
