#include "cli/cli.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

#include "platform/support_win32.h"

// Windows hands the arguments over as UTF-16; the narrow main() would get them
// in the ANSI code page, which cannot name every file. They go on as UTF-8,
// and the console shows the UTF-8 lines printed.
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(vendrel::platform::Narrow(argv[i]));
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return vendrel::cli::Main(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return vendrel::cli::Main(argc, argv); }
#endif
