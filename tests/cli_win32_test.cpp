// vendrel-cli.exe as a user runs it on Windows: a real process, started with
// CreateProcessW, on real temporary trees with names outside the ANSI code page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/support_win32.h"
#include "tests/test_support.h"
#include "tests/win32_test_support.h"

namespace vendrel::testing {
namespace {

using ::testing::HasSubstr;

// The executable's path as the build knows it. A cross build gives a Linux
// path, which Wine maps to its own drive letter.
std::wstring CliPath() {
  const std::string path = VENDREL_CLI_PATH;
  if (!path.empty() && path[0] == '/') {
    using ToDos = wchar_t*(__cdecl*)(const char*);
    const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (to_dos != nullptr) {
      wchar_t* dos = to_dos(path.c_str());
      if (dos != nullptr) {
        std::wstring result = dos;
        HeapFree(GetProcessHeap(), 0, dos);
        return result;
      }
    }
  }
  return platform::Widen(path);
}

// Quotes one argument by the rules that the C run-time's parser undoes.
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct CliResult {
  DWORD status = 0;
  std::string out, err;
};

// Starts vendrel-cli with its output in files in `temp`; `flags` go to
// CreateProcessW. Returns false when it could not start.
bool StartCli(const std::vector<std::string>& args, const TempFolder& temp, DWORD flags,
              PROCESS_INFORMATION& process) {
  std::wstring command = Quote(CliPath());
  for (const std::string& arg : args) command += L" " + Quote(platform::Widen(arg));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const std::string out_name = temp / "stdout", err_name = temp / "stderr";
  HANDLE out = CreateFileW(platform::Widen(out_name).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(platform::Widen(err_name).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  process = {};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &startup, &process);
  const DWORD start_error = GetLastError();
  CloseHandle(out);
  CloseHandle(err);
  EXPECT_TRUE(started) << platform::Narrow(command) << ": " << platform::ErrorText(start_error);
  return started;
}

// Waits for a started vendrel-cli to end; its exit status and output.
CliResult FinishCli(PROCESS_INFORMATION& process, const TempFolder& temp) {
  CliResult result;
  const std::string out_name = temp / "stdout", err_name = temp / "stderr";
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &result.status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // stdout is in text mode: lines end with CR LF on Windows.
  for (auto [name, text] : {std::pair{&out_name, &result.out}, std::pair{&err_name, &result.err}}) {
    for (const char c : ReadFile(*name)) {
      if (c != '\r') text->push_back(c);
    }
  }
  return result;
}

CliResult RunCli(const std::vector<std::string>& args, const TempFolder& temp) {
  PROCESS_INFORMATION process;
  if (!StartCli(args, temp, 0, process)) return {};
  return FinishCli(process, temp);
}

TEST(CliWin32Test, RepairsATreeWithNamesOutsideTheAnsiCodePage) {
  TempFolder temp;
  for (const char* root : {"оригинал", "копия"}) {
    MakeFolder(temp / root);
    MakeFolder(temp / (std::string(root) + "/データ"));
    MakeFile(temp / (std::string(root) + "/データ/файл 😀.txt"));
  }
  MakeFile(temp / "оригинал/только здесь");
  SetTimesOf(temp / "оригинал/データ/файл 😀.txt", TickTimes(7));
  const std::string log = temp / "журнал.log";

  const CliResult r =
      RunCli({"--mode", "modification", "--log", log, temp / "оригинал", temp / "копия"}, temp);

  EXPECT_EQ(r.status, 1u) << "one entry has no counterpart\n" << r.err;
  EXPECT_THAT(r.out, HasSubstr("Modified: " + temp / "копия/データ/файл 😀.txt" + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Not copied: " + temp / "оригинал/только здесь" + "\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("*** Finished\n"));
  const FileTimes got = TimesOf(temp / "копия/データ/файл 😀.txt");
  EXPECT_EQ(got.write, TickTimes(7).write);
  EXPECT_EQ(got.access, TickTimes(7).write) << "mode modification: every time is the last write";
  EXPECT_THAT(ReadFile(log),
              HasSubstr(" Not copied: \"" + temp / "оригинал/только здесь" + "\"\r\n"));
}

// Each folder of a nested tree, the root with --include-root, gets its
// original's access and write times as they were before the run, though
// listing a folder moves its access time (under Wine, on the Linux file
// system below). The summary names only the time that cannot be set.
TEST(CliWin32Test, EveryFolderOfANestedTreeGetsItsOriginalsAccessTime) {
  TempFolder temp;
  const std::vector<std::string> folders = {"",         "/a",         "/a/b",        "/a/b/c",
                                            "/a/b/c/d", "/a/b/c/d/e", "/a/b/c/d/e/f"};
  for (const char* root : {"orig", "new"}) {
    for (const std::string& folder : folders) MakeFolder(temp / (root + folder));
    MakeFile(temp / (root + folders.back() + "/file"));
  }
  std::vector<FileTimes> original;
  for (size_t i = 0; i < folders.size(); ++i) {
    SetTimesOf(temp / ("orig" + folders[i]), TickTimes(static_cast<int>(50 + i)));
    original.push_back(TimesOf(temp / ("orig" + folders[i])));
  }

  const CliResult r = RunCli({"--include-root", temp / "orig", temp / "new"}, temp);

  EXPECT_EQ(r.status, 0u) << r.out << r.err;
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string copy = temp / ("new" + folders[i]);
    const FileTimes got = TimesOf(copy);
    EXPECT_EQ(got.access, original[i].access)
        << copy << ": " << got.access.ToString() << ", original " << original[i].access.ToString();
    EXPECT_EQ(got.write, original[i].write) << copy;
  }
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("access times cannot be set")));
  if (UnderWine()) {
    EXPECT_THAT(r.err, HasSubstr("vendrel-cli: creation times cannot be set on this file system "
                                 "(Wine)\n"));
  }
}

TEST(CliWin32Test, MissingRootIsReportedWithTheSystemText) {
  TempFolder temp;
  MakeFolder(temp / "new");
  const CliResult r = RunCli({temp / "нет", temp / "new"}, temp);
  EXPECT_EQ(r.status, 2u);
  EXPECT_THAT(r.err, HasSubstr("vendrel-cli: ORIGINAL " + temp / "нет" + ": " +
                               platform::ErrorText(ERROR_FILE_NOT_FOUND)));
}

TEST(CliWin32Test, RootsInsideEachOtherAreRefused) {
  TempFolder temp;
  MakeFolder(temp / "tree");
  MakeFolder(temp / "tree/sub");
  const struct {
    std::string original, copy, line;
  } kCases[] = {
      {temp / "tree", temp / "tree/sub",
       "NEW " + temp / "tree/sub" + ": lies inside ORIGINAL " + temp / "tree"},
      {temp / "tree/sub", temp / "tree",
       "ORIGINAL " + temp / "tree/sub" + ": lies inside NEW " + temp / "tree"},
  };
  for (const auto& c : kCases) {
    const CliResult r = RunCli({c.original, c.copy}, temp);
    EXPECT_EQ(r.status, 2u) << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.line)) << r.err;
  }
}

// Windows takes names that differ only in case as one file, letters beyond
// ASCII's included: a log named as the journal but for case would be
// appended to the journal.
TEST(CliWin32Test, ALogNamedAsTheJournalButForCaseIsRefused) {
  TempFolder temp;
  MakeFolder(temp / "orig");
  MakeFolder(temp / "new");
  for (const auto& [journal, log] : {std::pair{"J\xc3\x84.journal", "j\xc3\xa4.JOURNAL"},
                                     std::pair{"\xd0\x96.journal", "\xd0\xb6.journal"}}) {
    const CliResult r = RunCli(
        {"--journal", temp / journal, "--log", temp / log, temp / "orig", temp / "new"}, temp);
    EXPECT_EQ(r.status, 2u) << journal << ": " << r.out;
    EXPECT_THAT(r.err, HasSubstr("--log names the file that --journal names")) << r.err;
    EXPECT_EQ(GetFileAttributesW(platform::Widen(temp / journal).c_str()), INVALID_FILE_ATTRIBUTES)
        << "no journal is made";
  }
}

// Ctrl-Break (which reaches a process group of its own, unlike Ctrl-C) ends
// the run after the entry in hand, with exit status 130 and the log whole.
TEST(CliWin32Test, CtrlBreakEndsTheRunAfterTheEntryInHand) {
  TempFolder temp;
  for (const char* root : {"orig", "new"}) MakeFolder(temp / root);
  for (int i = 0; i < 10; ++i) {
    const std::string d = "/d" + std::to_string(i);
    MakeFolder(temp / ("orig" + d));
    MakeFolder(temp / ("new" + d));
    MakeFile(temp / ("orig" + d + "/gone"));
  }
  const std::string log = temp / "run.log";
  // The event travels through a console that the child shares: one of our
  // own when the tests run without one (Wine under ctest).
  const bool own_console = AllocConsole() != 0;
  PROCESS_INFORMATION process;
  ASSERT_TRUE(StartCli({"--jobs", "1", "--pause", "300", "--log", log, temp / "orig", temp / "new"},
                       temp, CREATE_NEW_PROCESS_GROUP, process));
  // Under way once it has written its header and a record.
  for (int waited = 0; waited < 10000 && SplitCrLf(ReadFile(log)).size() < 3; waited += 5) Sleep(5);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId)) {
    const DWORD error = GetLastError();
    TerminateProcess(process.hProcess, 1);
    FinishCli(process, temp);
    if (own_console) FreeConsole();
    // Wine 8 refuses the event here (ERROR_INVALID_ACCESS), console or not.
    GTEST_SKIP() << "Ctrl-Break cannot be sent to the child: " << platform::ErrorText(error);
  }
  const CliResult r = FinishCli(process, temp);
  if (own_console) FreeConsole();
  EXPECT_EQ(r.status, 130u) << r.err;
  EXPECT_THAT(r.out, ::testing::EndsWith("*** Stopped\n"));
  EXPECT_THAT(r.err, HasSubstr("; stopped by Ctrl-Break"));
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, ::testing::EndsWith("\"\r\n")) << "a record was cut";
  EXPECT_LT(SplitCrLf(text).size(), 12u) << "the run went on to its end";
}

TEST(CliWin32Test, VersionRecordNamesTheVersionInItsStringTable) {
  const std::wstring path = CliPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_NE(size, 0u) << platform::Narrow(path) << ": " << platform::ErrorText(GetLastError());
  std::vector<char> record(size);
  ASSERT_NE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()), 0);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_NE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length), 0);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  const auto value = [&](const wchar_t* name) -> std::string {
    wchar_t* text = nullptr;
    UINT chars = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\041904E3\\") + name;
    if (VerQueryValueW(record.data(), key.c_str(), reinterpret_cast<void**>(&text), &chars) == 0) {
      return "(absent)";
    }
    return platform::Narrow(std::wstring_view(text, chars > 0 ? chars - 1 : 0));
  };
  EXPECT_EQ(value(L"FileVersion"), "1.0.0.0");
  EXPECT_EQ(value(L"ProductVersion"), "1.0.0.0");
  for (const wchar_t* empty : {L"FileDescription", L"InternalName", L"LegalTrademarks",
                               L"OriginalFilename", L"ProductName", L"Comments"}) {
    EXPECT_EQ(value(empty), "") << platform::Narrow(empty);
  }

  struct Translation {
    WORD language, code_page;
  }* translation = nullptr;
  ASSERT_NE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation",
                           reinterpret_cast<void**>(&translation), &length),
            0);
  ASSERT_GE(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0419);
  EXPECT_EQ(translation->code_page, 1251);
}

}  // namespace
}  // namespace vendrel::testing
