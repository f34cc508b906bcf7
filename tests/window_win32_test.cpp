// The Win32 window, created in this process and driven with window messages
// (WM_SETTEXT, BM_CLICK), its controls read back; a Copy run over a real
// temporary tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/support_win32.h"
#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "tests/win32_test_support.h"
#include "transfer/core/forwarding_file_system.h"
#include "transfer/run/run_log.h"
#include "transfer/walk/time_compare.h"
#include "window/Folder_win32.h"
#include "window/Unit1_win32.h"
#include "window/font_fallback_win32.h"
#include "window/form_design.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vendrel::FileTimes;
using vendrel::platform::Narrow;
using vendrel::platform::Widen;
using vendrel::testing::MakeFile;
using vendrel::testing::MakeFolder;
using vendrel::testing::ReadFile;
using vendrel::testing::SetTimesOf;
using vendrel::testing::SplitCrLf;
using vendrel::testing::TempFolder;
using vendrel::testing::TickTimes;
using vendrel::testing::TimesOf;
using Clock = std::chrono::steady_clock;

std::string TextOf(HWND control) {
  wchar_t text[1024] = {};
  SendMessageW(control, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
  return Narrow(text);
}

void SetText(HWND control, const std::string& text) {
  const std::wstring wide = Widen(text);
  SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

bool Checked(HWND button) { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// A control's bounds in its parent's client coordinates.
RECT BoundsOf(HWND control) {
  RECT bounds = {};
  GetWindowRect(control, &bounds);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&bounds), 2);
  return bounds;
}

class Win32WindowTest : public ::testing::Test {
 protected:
  struct BoxSeen {
    std::wstring title;
    std::wstring text;
    UINT type;
    bool running;  // whether the run was still going when the box came
  };

  void SetUp() override {
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(temp_.path());
    ShowErrorBox = [this](HWND, const std::wstring& text, const std::wstring& title, UINT type) {
      boxes_.push_back({title, text, type, form_->Running()});
    };
    AskQuestion = [this](HWND, const std::wstring& text, const std::wstring& title, UINT type) {
      questions_.push_back({title, text, type, form_->Running()});
      return answer_;
    };
    form_ = std::make_unique<TForm1>(TForm1::OnClose::kStay);
    if (form_->Handle() == nullptr) {
      GTEST_SKIP() << "no window can be made here (no display driver; under Wine without an X "
                      "server set HKCU\\Software\\Wine\\Drivers Graphics=null before Wine's "
                      "desktop process starts, as ./test does)";
    }
    ShowWindow(form_->Handle(), SW_SHOWNOACTIVATE);
    Pump();
  }

  void TearDown() override {
    form_.reset();
    Pump();
    ShowErrorBox = [](HWND owner, const std::wstring& text, const std::wstring& title, UINT type) {
      MessageBoxW(owner, text.c_str(), title.c_str(), type);
    };
    AskQuestion = [](HWND owner, const std::wstring& text, const std::wstring& title, UINT type) {
      return MessageBoxW(owner, text.c_str(), title.c_str(), type);
    };
    std::filesystem::current_path(previous_directory_);
  }

  // Handles the messages waiting, as the program's message loop does.
  void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (form_ != nullptr && form_->PreTranslateMessage(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // Pumps until `done` holds or `seconds` have passed; returns `done()`.
  bool PumpUntil(const std::function<bool()>& done, double seconds = 20) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) {
      Pump();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return done();
  }

  void Click(HWND button) { SendMessageW(button, BM_CLICK, 0, 0); }

  // Clicks "Copy" and waits for the run to end.
  void Run() {
    Click(form_->Button1);
    ASSERT_TRUE(PumpUntil([&] { return !form_->Running(); })) << "the run did not end";
    Pump();
  }

  std::vector<std::string> MemoLines() const {
    const LineStore& lines = form_->Memo().lines();
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) out.emplace_back(lines[i]);
    return out;
  }

  TempFolder temp_;
  // Every run's journal goes here, none among the user's own.
  vendrel::testing::StateHome state_{temp_ / "state"};
  std::filesystem::path previous_directory_;
  // The line before the summary: how the last run ended.
  std::string EndLine() const {
    const std::vector<std::string> lines = MemoLines();
    return lines.size() < 2 ? std::string() : lines[lines.size() - 2];
  }

  std::vector<BoxSeen> boxes_;
  std::vector<BoxSeen> questions_;
  int answer_ = IDNO;  // to every question
  std::unique_ptr<TForm1> form_;
};

TEST_F(Win32WindowTest, StartsWithDefaultChosenEverythingEmptyAndCentred) {
  TForm1& f = *form_;
  EXPECT_TRUE(Checked(f.RadioButton1));
  for (HWND other : {f.RadioButton2, f.RadioButton3, f.RadioButton4}) EXPECT_FALSE(Checked(other));
  EXPECT_EQ(TextOf(f.Edit1), "");
  EXPECT_EQ(TextOf(f.Edit2), "");
  EXPECT_EQ(f.Memo().lines().size(), 0u);
  EXPECT_EQ(TimeMode, 0);
  EXPECT_EQ(LogFileName, "Vendrel.log");
  EXPECT_EQ(TextOf(f.Handle()), "Vendrel by Karvane (2009-11-18)");

  RECT client = {};
  GetClientRect(f.Handle(), &client);
  EXPECT_EQ(client.right, f.Scale(483));
  EXPECT_EQ(client.bottom, f.Scale(176));
  RECT outer = {};
  GetWindowRect(f.Handle(), &outer);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  EXPECT_NEAR((outer.left + outer.right) / 2, (monitor.rcWork.left + monitor.rcWork.right) / 2, 1);
  EXPECT_NEAR((outer.top + outer.bottom) / 2, (monitor.rcWork.top + monitor.rcWork.bottom) / 2, 1);

  // The font of the design where the system has it.
  LOGFONTW font = {};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(f.Edit1, WM_GETFONT, 0, 0)), sizeof(font), &font);
  EXPECT_EQ(std::wstring(font.lfFaceName), f.FontFace());
  LOGFONTW designed = {};
  designed.lfCharSet = DEFAULT_CHARSET;
  wcscpy(designed.lfFaceName, L"MS Sans Serif");
  bool installed = false;
  HDC screen = GetDC(nullptr);
  EnumFontFamiliesExW(
      screen, &designed,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
        *reinterpret_cast<bool*>(found) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&installed), 0);
  ReleaseDC(nullptr, screen);
  if (installed) {
    EXPECT_EQ(f.FontFace(), L"MS Sans Serif");
    EXPECT_EQ(font.lfHeight, -f.Scale(11));
  } else {  // another font, made smaller where it is wider
    EXPECT_LE(font.lfHeight, -f.Scale(8));
    std::printf("MS Sans Serif is not installed: the window uses %s\n",
                Narrow(f.FontFace()).c_str());
  }
  // The icon from the program's resources.
  EXPECT_NE(GetClassLongPtrW(f.Handle(), GCLP_HICON), 0u);
}

TEST_F(Win32WindowTest, ApplicationWindowCarriesTheTitleOnTheTaskBar) {
  HWND application = ApplicationWindow();
  EXPECT_EQ(TextOf(application), "Vendrel");
  EXPECT_EQ(GetWindowLongPtrW(application, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  // The program's main window is owned by it, so only it has a button.
  {
    TForm1 main_window(TForm1::OnClose::kQuit);
    EXPECT_EQ(GetWindow(main_window.Handle(), GW_OWNER), application);
  }
  MSG quit;
  while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

TEST_F(Win32WindowTest, ComponentsHaveTheirClassesCaptionsParentsAndFixedBounds) {
  TForm1& f = *form_;
  struct Row {
    HWND control;
    const wchar_t* window_class;
    HWND parent;
    const char* caption;
    int top, height;
  };
  const Row rows[] = {
      {f.Panel1, L"TPanel", f.Handle(), "", 0, 66},
      {f.Memo1, L"SysListView32", f.Handle(), "", 66, 110},
      {f.Label1, L"Static", f.Panel1, "New files are in:", 8, 13},
      {f.Label2, L"Static", f.Panel1, "Original files are in:", 32, 13},
      {f.Button1, L"Button", f.Panel1, "Copy", 13, 28},
      {f.Edit1, L"Edit", f.Panel1, "", 4, 21},
      {f.Edit2, L"Edit", f.Panel1, "", 28, 21},
      {f.RadioButton1, L"Button", f.Panel1, "Default", 0, 17},
      {f.RadioButton2, L"Button", f.Panel1, "Creation", 16, 17},
      {f.RadioButton3, L"Button", f.Panel1, "Access", 32, 17},
      {f.RadioButton4, L"Button", f.Panel1, "Modification", 48, 17},
      {f.Button2, L"Button", f.Handle(), "...", 4, 21},
      {f.Button3, L"Button", f.Handle(), "...", 28, 21},
  };
  for (const Row& row : rows) {
    wchar_t window_class[64] = {};
    GetClassNameW(row.control, window_class, 64);
    SCOPED_TRACE(row.caption);
    EXPECT_EQ(_wcsicmp(window_class, row.window_class), 0) << Narrow(window_class);
    EXPECT_EQ(GetParent(row.control), row.parent);
    EXPECT_EQ(TextOf(row.control), row.caption);
    const RECT bounds = BoundsOf(row.control);
    EXPECT_EQ(bounds.top, f.Scale(row.top));
    EXPECT_EQ(bounds.bottom - bounds.top, f.Scale(row.height));
  }
  for (HWND choice : {f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4}) {
    EXPECT_EQ(GetWindowLongPtrW(choice, GWL_STYLE) & BS_TYPEMASK, BS_AUTORADIOBUTTON);
  }
  // The labels end beside the fields; the fields start at 98.
  EXPECT_EQ(BoundsOf(f.Label1).right, f.Scale(96));
  EXPECT_EQ(BoundsOf(f.Label2).right, f.Scale(96));
  EXPECT_EQ(BoundsOf(f.Edit1).left, f.Scale(98));
  // Every caption fits its control.
  HDC dc = GetDC(f.Handle());
  HGDIOBJ previous =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(f.Label1, WM_GETFONT, 0, 0)));
  for (HWND control :
       {f.Label1, f.Label2, f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4}) {
    const std::wstring caption = Widen(TextOf(control));
    SIZE size = {};
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    const RECT bounds = BoundsOf(control);
    const int box = control == f.Label1 || control == f.Label2 ? 0 : f.Scale(15);
    EXPECT_LE(size.cx + box, bounds.right - bounds.left) << Narrow(caption) << " is cut";
  }
  SelectObject(dc, previous);
  ReleaseDC(f.Handle(), dc);
  // The "..." buttons lie over the panel, not under it.
  for (HWND browse : {f.Button2, f.Button3}) {
    const RECT bounds = BoundsOf(browse);
    const POINT centre = {(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2};
    EXPECT_EQ(ChildWindowFromPointEx(f.Handle(), centre, CWP_SKIPINVISIBLE), browse);
  }
}

TEST_F(Win32WindowTest, MessageListIsAVirtualListInTheScrollBarColour) {
  HWND memo = form_->Memo1;
  const LONG_PTR style = GetWindowLongPtrW(memo, GWL_STYLE);
  EXPECT_TRUE(style & LVS_OWNERDATA);
  EXPECT_FALSE(style & LVS_EDITLABELS) << "the lines cannot be edited";
  EXPECT_FALSE(style & LVS_SINGLESEL) << "several lines can be selected";
  EXPECT_EQ(SendMessageW(memo, LVM_GETBKCOLOR, 0, 0),
            static_cast<LRESULT>(GetSysColor(COLOR_SCROLLBAR)));
}

TEST_F(Win32WindowTest, TabFollowsTheDesignsOrder) {
  TForm1& f = *form_;
  SetFocus(f.Memo1);
  std::vector<HWND> chain = {GetFocus()};
  for (int i = 0; i < 7; ++i) {
    MSG tab = {GetFocus(), WM_KEYDOWN, VK_TAB, 0, 0, {}};
    ASSERT_TRUE(f.PreTranslateMessage(tab));
    chain.push_back(GetFocus());
  }
  // Of the choices only the checked one is a tab stop.
  EXPECT_THAT(chain, ElementsAre(f.Memo1, f.Button1, f.Edit1, f.Edit2, f.RadioButton1, f.Button2,
                                 f.Button3, f.Memo1));
}

// The layout rule works on the outer width W, frame included.
TEST_F(Win32WindowTest, LayoutFollowsTheOuterWidth) {
  TForm1& f = *form_;
  struct Row {
    int outer_width;
    int field_width, browse_left, copy_left, choice_left;
  };
  const Row rows[] = {
      {491, 221, 321, 351, 401},  // the design width
      {591, 321, 421, 451, 501},  // widened by 100
  };
  const RECT label1 = BoundsOf(f.Label1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outer_width);
    const int W = f.Scale(row.outer_width);
    RECT outer = {};
    GetWindowRect(f.Handle(), &outer);
    SetWindowPos(f.Handle(), nullptr, 0, 0, W, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Pump();
    for (HWND field : {f.Edit1, f.Edit2}) {
      const RECT bounds = BoundsOf(field);
      EXPECT_EQ(bounds.right - bounds.left, W - f.Scale(270));
    }
    EXPECT_EQ(BoundsOf(f.Button2).left, W - f.Scale(170));
    EXPECT_EQ(BoundsOf(f.Button3).left, W - f.Scale(170));
    EXPECT_EQ(BoundsOf(f.Button1).left, W - f.Scale(140));
    for (HWND choice : {f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4}) {
      EXPECT_EQ(BoundsOf(choice).left, W - f.Scale(90));
    }
    if (f.Dpi() == 96) {
      EXPECT_EQ(BoundsOf(f.Edit1).right - BoundsOf(f.Edit1).left, row.field_width);
      EXPECT_EQ(BoundsOf(f.Button2).left, row.browse_left);
      EXPECT_EQ(BoundsOf(f.Button1).left, row.copy_left);
      EXPECT_EQ(BoundsOf(f.RadioButton4).left, row.choice_left);
    }
    const RECT label1_now = BoundsOf(f.Label1);
    EXPECT_TRUE(EqualRect(&label1, &label1_now));
    RECT client = {};
    GetClientRect(f.Handle(), &client);
    const RECT panel = BoundsOf(f.Panel1);
    const RECT memo = BoundsOf(f.Memo1);
    EXPECT_EQ(panel.right, client.right);
    EXPECT_EQ(memo.right, client.right);
    EXPECT_EQ(memo.top, f.Scale(66));
    EXPECT_EQ(memo.bottom, client.bottom);
  }
}

// Moved to a monitor of 144 dpi, the window takes the size Windows suggests
// and lays everything out again at one and a half times the design.
TEST_F(Win32WindowTest, FollowsTheDpiOfItsMonitor) {
  TForm1& f = *form_;
  RECT outer = {};
  GetWindowRect(f.Handle(), &outer);
  RECT suggested = {outer.left, outer.top, outer.left + 736, outer.top + 300};
  SendMessageW(f.Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
               reinterpret_cast<LPARAM>(&suggested));
  Pump();
  ASSERT_EQ(f.Dpi(), 144u);
  EXPECT_EQ(f.Scale(4), 6);
  GetWindowRect(f.Handle(), &outer);
  EXPECT_EQ(outer.right - outer.left, 736);
  const RECT edit = BoundsOf(f.Edit1);
  EXPECT_EQ(edit.top, 6);
  EXPECT_EQ(edit.bottom - edit.top, 32);  // 21 * 1.5, rounded
  EXPECT_EQ(edit.right - edit.left, 736 - 405);
  EXPECT_EQ(BoundsOf(f.Button1).left, 736 - 210);
  EXPECT_EQ(BoundsOf(f.Memo1).top, 99);
  LOGFONTW font = {};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(f.Edit1, WM_GETFONT, 0, 0)), sizeof(font), &font);
  EXPECT_LE(font.lfHeight, -f.Scale(8));
  EXPECT_GE(font.lfHeight, -f.Scale(11));
}

// The original tree "orig" with a folder holding a file, its copy "new"
// lacking one file.
class Win32WindowRunTest : public Win32WindowTest {
 protected:
  void SetUp() override {
    Win32WindowTest::SetUp();
    if (IsSkipped()) return;
    for (const char* folder : {"orig", "orig/sub", "new", "new/sub"}) MakeFolder(temp_ / folder);
    MakeFile(temp_ / "orig/sub/file.txt", "original");
    MakeFile(temp_ / "orig/sub/only-here.txt", "original");
    MakeFile(temp_ / "new/sub/file.txt", "copy");
    SetTimesOf(temp_ / "orig/sub/file.txt", TickTimes(1));
    SetTimesOf(temp_ / "orig/sub", TickTimes(2));
    creation_settable_ = vendrel::testing::CreationTimeIsSettable(temp_ / "", why_);
  }

  void ExpectTimes(const std::string& path, const FileTimes& expected) {
    const FileTimes got = TimesOf(path);
    EXPECT_EQ(got.access, expected.access) << path;
    EXPECT_EQ(got.write, expected.write) << path;
    if (creation_settable_) {
      EXPECT_EQ(got.creation, expected.creation) << path;
    }
  }

  // What the summary line adds for the new tree `root` on this file
  // system: which times it cannot hold, as vendrel-cli says too.
  static std::string NotHeld(const std::string& root) {
    const auto fs = vendrel::MakeNativeFileSystem();
    std::unique_ptr<vendrel::Folder> folder;
    if (!fs->OpenRoot(root, vendrel::Tree::kCopy, folder).ok()) return {};
    const std::string note = vendrel::TimesNotHeldNote(*fs, *folder);
    return note.empty() ? std::string() : "; " + note;
  }

  bool creation_settable_ = false;
  std::string why_;
};

TEST_F(Win32WindowRunTest, CopyRepairsTheTreeAndEachRunAppendsBelowTheLast) {
  TForm1& f = *form_;
  SetText(f.Edit1, "new");
  SetText(f.Edit2, "orig");
  Run();
  ExpectTimes(temp_ / "new/sub/file.txt", TickTimes(1));
  // (The walk lists new\sub after setting its times, which moves its access
  // time where the file system records access times.)
  EXPECT_EQ(TimesOf(temp_ / "new/sub").write, TickTimes(2).write);
  // The first line names both folders and the mode, the last sums it up.
  const std::vector<std::string> first = {
      "*** Copying timestamps from orig to new (Default)",
      "*** Starting...",
      "*** Original directory: orig\\",
      "Modified: new\\sub",
      "*** Original directory: orig\\sub\\",
      "Modified: new\\sub\\file.txt",
      "Not copied: orig\\sub\\only-here.txt",
      "*** Finished",
      "*** 2 modified, 1 not copied, 0 not modified" + NotHeld(temp_ / "new"),
  };
  EXPECT_EQ(MemoLines(), first);
  EXPECT_EQ(TextOf(f.Button1), "Copy");

  // A second run, in another mode, appends; the log has both headers.
  Click(f.RadioButton3);
  Run();
  EXPECT_EQ(TimeMode, 2);
  std::vector<std::string> both = first;
  both.insert(both.end(), first.begin(), first.end());
  both[first.size()] = "*** Copying timestamps from orig to new (Access)";
  EXPECT_EQ(MemoLines(), both);
  const std::vector<std::string> log = SplitCrLf(ReadFile(temp_ / "Vendrel.log"));
  ASSERT_EQ(log.size(), 6u) << ReadFile(temp_ / "Vendrel.log");
  EXPECT_EQ(log[0], "");
  EXPECT_THAT(log[1], HasSubstr(" Copying timestamps from orig to new"));
  EXPECT_THAT(log[2], HasSubstr(" Not copied: \"orig\\sub\\only-here.txt\""));
  EXPECT_EQ(log[3], "");
  ExpectTimes(temp_ / "new/sub/file.txt",
              {TickTimes(1).access, TickTimes(1).access, TickTimes(1).access});
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(Win32WindowRunTest, ARunDisablesTheControlsAndStopEndsIt) {
  TForm1& f = *form_;
  // Enough folders that the 20 ms pause per folder makes a run of seconds.
  for (int i = 0; i < 150; ++i) {
    MakeFolder(temp_ / ("orig/many" + std::to_string(i)));
    MakeFolder(temp_ / ("new/many" + std::to_string(i)));
  }
  SetText(f.Edit1, "new");
  SetText(f.Edit2, "orig");
  Click(f.Button1);
  ASSERT_TRUE(f.Running());
  EXPECT_EQ(TextOf(f.Button1), "Stop");
  for (HWND control : {f.Edit1, f.Edit2, f.Button2, f.Button3, f.RadioButton1, f.RadioButton2,
                       f.RadioButton3, f.RadioButton4}) {
    EXPECT_FALSE(IsWindowEnabled(control));
  }
  EXPECT_TRUE(IsWindowEnabled(f.Button1));
  // Lines arrive while the run goes.
  ASSERT_TRUE(PumpUntil([&] { return f.Memo().lines().size() >= 5; }));
  EXPECT_TRUE(f.Running());
  Click(f.Button1);
  EXPECT_FALSE(IsWindowEnabled(f.Button1)) << "a second click would start the next run";
  ASSERT_TRUE(PumpUntil([&] { return !f.Running(); }, 5));
  EXPECT_TRUE(IsWindowEnabled(f.Button1));
  const std::vector<std::string> lines = MemoLines();
  EXPECT_EQ(EndLine(), "*** Stopped");
  EXPECT_EQ(lines.back().rfind("*** ", 0), 0u) << "no summary after the stop";
  EXPECT_LT(lines.size(), 150u) << "the run went on after Stop";
  EXPECT_EQ(TextOf(f.Button1), "Copy");
  for (HWND control : {f.Edit1, f.Edit2, f.Button2, f.RadioButton4}) {
    EXPECT_TRUE(IsWindowEnabled(control));
  }
  // Every log record is whole.
  for (const std::string& record : SplitCrLf(ReadFile(temp_ / "Vendrel.log"))) {
    if (!record.empty()) {
      EXPECT_THAT(record, HasSubstr(" Copying timestamps from "));
    }
  }
}

TEST_F(Win32WindowRunTest, ClosingDuringARunStopsItThenCloses) {
  TForm1& f = *form_;
  for (int i = 0; i < 150; ++i) MakeFolder(temp_ / ("orig/many" + std::to_string(i)));
  SetText(f.Edit1, "new");
  SetText(f.Edit2, "orig");
  Click(f.Button1);
  ASSERT_TRUE(PumpUntil([&] { return f.Memo().lines().size() >= 3; }));
  const auto closed = Clock::now();
  PostMessageW(f.Handle(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return f.Handle() == nullptr; }, 5));
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(1));
  EXPECT_FALSE(f.Running());
  EXPECT_EQ(EndLine(), "*** Stopped");
}

TEST_F(Win32WindowRunTest, LogFailureShowsTheBoxAfterTheWorkerStopped) {
  TForm1& f = *form_;
  LogFileName = "missing\\Vendrel.log";  // a folder that does not exist
  SetText(f.Edit1, "new");
  SetText(f.Edit2, "orig");
  Run();
  EXPECT_TRUE(MemoLines().empty()) << "the header failed: nothing is reported";
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].title, L"Vendrel");
  EXPECT_EQ(boxes_[0].type, static_cast<UINT>(MB_OK | MB_ICONSTOP));
  EXPECT_FALSE(boxes_[0].running);
  // First what failed, with the log's full path, then the system's reason.
  const std::string text = Narrow(boxes_[0].text);
  EXPECT_THAT(
      text,
      StartsWith("The run log could not be written: " + (temp_ / "missing\\Vendrel.log") + "\n\n"));
  EXPECT_GT(text.size(), text.find("\n\n") + 3) << "no reason: " << text;
  EXPECT_EQ(text.back(), '.');
  // The window is usable again.
  EXPECT_TRUE(IsWindowEnabled(f.Edit1));
  LogFileName = "Vendrel.log";
  Run();
  EXPECT_EQ(EndLine(), "*** Finished");
}

// What follows Memo1 from the newest line, and the lines it copies.
TEST_F(Win32WindowTest, MessageListFollowsTheNewestLineUnlessScrolledUpAndCopiesTheSelection) {
  MessageList& memo = form_->Memo();
  LineStore batch;
  for (int i = 0; i < 500; ++i) batch.Append("line " + std::to_string(i));
  memo.Append(batch);
  Pump();
  HWND list = form_->Memo1;
  const int page = ListView_GetCountPerPage(list);
  ASSERT_GT(page, 0);
  EXPECT_EQ(ListView_GetTopIndex(list) + page, 500) << "the newest line is in view";

  ListView_EnsureVisible(list, 0, FALSE);  // the user scrolls to the top
  memo.Append(batch);
  Pump();
  EXPECT_EQ(ListView_GetTopIndex(list), 0) << "the list stays where the user put it";
  ListView_EnsureVisible(list, 999, FALSE);  // and back to the end
  memo.Append(batch);
  Pump();
  EXPECT_EQ(ListView_GetTopIndex(list) + page, 1500);

  ListView_SetItemState(list, 2, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(memo.SelectedText(), L"line 2") << "one line: no line break";
  ListView_SetItemState(list, 3, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(memo.SelectedText(), L"line 2\r\nline 3\r\n");
  ASSERT_TRUE(memo.CopySelection());
  ASSERT_TRUE(OpenClipboard(nullptr));
  const auto* copied = static_cast<const wchar_t*>(GlobalLock(GetClipboardData(CF_UNICODETEXT)));
  EXPECT_EQ(std::wstring(copied != nullptr ? copied : L""), L"line 2\r\nline 3\r\n");
  CloseClipboard();
  memo.SelectAll();
  EXPECT_EQ(ListView_GetSelectedCount(list), 1500u);
}

// Folders that cannot be used are named before anything starts: a box says
// which field and why, nothing is walked or logged, and the field has the
// focus to be corrected.
TEST_F(Win32WindowRunTest, FoldersThatCannotBeUsedAreNamedAndNothingStarts) {
  TForm1& f = *form_;
  const std::string in_new = "The folder in \"New files are in:\" cannot be used: ";
  const std::string in_original = "The folder in \"Original files are in:\" cannot be used: ";
  const struct {
    const char* name;
    std::string copy, original;
    HWND field;
    std::string text;  // up to the detail
    std::string detail_start;
  } rows[] = {
      {"empty fields", "", "", f.Edit1, "No folder is given in \"New files are in:\"", "Type the"},
      {"a mistyped original", "new", "origc", f.Edit2, in_original + "origc", ""},
      {"the same folder twice", "orig", "orig", f.Edit1, in_new + "orig",
       "It is the same folder as the one in \"Original files are in:\"."},
      {"the new folder inside the original", "orig\\sub", "orig", f.Edit1, in_new + "orig\\sub",
       "It lies inside the folder in \"Original files are in:\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boxes_.clear();
    SetText(f.Edit1, row.copy);
    SetText(f.Edit2, row.original);
    Click(f.Button1);
    EXPECT_FALSE(f.Running());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    const std::string text = Narrow(boxes_[0].text);
    EXPECT_THAT(text, StartsWith(row.text + "\n\n" + row.detail_start));
    EXPECT_EQ(GetFocus(), row.field) << "the field to correct has the focus";
  }
  EXPECT_TRUE(MemoLines().empty());
  EXPECT_FALSE(std::filesystem::exists(temp_ / "Vendrel.log"));
}

// The folders look swapped (the new folder's files were made before the
// originals'): the window asks, naming both and their dates, with No as the
// default button; No changes nothing.
TEST_F(Win32WindowTest, SwappedFoldersAreAskedAboutFirst) {
  auto owned = std::make_unique<vendrel::testing::FakeFileSystem>();
  vendrel::testing::FakeFileSystem& fake = *owned;
  for (const char* root : {"orig", "new"}) {
    FileTimes times = TickTimes(1);
    times.creation = vendrel::FileTime{root[0] == 'o' ? 1'300'000'000 : 1'200'000'000, 0};
    fake.AddFolder(root, times);
    for (const char* photo : {"/1.jpg", "/2.jpg", "/3.jpg", "/4.jpg"}) {
      fake.AddFile(vendrel::testing::P(std::string(root) + photo), times);
    }
  }
  form_->SetFileSystem(std::move(owned));
  SetText(form_->Edit1, "new");
  SetText(form_->Edit2, "orig");
  Click(form_->Button1);
  EXPECT_FALSE(form_->Running());
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].title, L"Vendrel");
  EXPECT_EQ(questions_[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
  const std::string text = Narrow(questions_[0].text);
  EXPECT_THAT(text, StartsWith("The folders look swapped: "));
  EXPECT_THAT(text,
              HasSubstr("New files are in: new, made " + vendrel::LogTimestamp(1'200'000'000)));
  EXPECT_THAT(
      text, HasSubstr("Original files are in: orig, made " + vendrel::LogTimestamp(1'300'000'000)));
  EXPECT_THAT(text, HasSubstr("\n\n4 of 4 sampled copies are older than their originals. "));
  EXPECT_TRUE(fake.set_calls().empty());

  answer_ = IDYES;
  Run();
  EXPECT_EQ(fake.set_calls().size(), 4u);
}

// The keyboard alone: the focus starts in the first folder field, Enter
// starts the run, Escape stops it, and Enter during a run does not.
TEST_F(Win32WindowRunTest, TheKeyboardAloneStartsAndStopsARun) {
  TForm1& f = *form_;
  for (int i = 0; i < 60; ++i) MakeFolder(temp_ / ("orig/many" + std::to_string(i)));
  SetForegroundWindow(f.Handle());
  SetActiveWindow(f.Handle());
  Pump();
  EXPECT_EQ(GetFocus(), f.Edit1);
  EXPECT_EQ(GetWindowLongPtrW(f.Button1, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  SetText(f.Edit1, "new");
  SetText(f.Edit2, "orig");
  const auto key = [&](WPARAM code) {
    MSG down = {GetFocus(), WM_KEYDOWN, code, 0, 0, {}};
    if (!f.PreTranslateMessage(down)) DispatchMessageW(&down);
  };
  key(VK_RETURN);
  ASSERT_TRUE(f.Running()) << "Enter did not start the run";
  ASSERT_TRUE(PumpUntil([&] { return f.Memo().lines().size() >= 4; }));
  key(VK_RETURN);
  EXPECT_TRUE(IsWindowEnabled(f.Button1)) << "Enter stopped the run";
  key(VK_ESCAPE);
  EXPECT_FALSE(IsWindowEnabled(f.Button1)) << "Escape did not stop the run";
  ASSERT_TRUE(PumpUntil([&] { return !f.Running(); }, 5));
  EXPECT_EQ(EndLine(), "*** Stopped");
}

// Made narrower than its minimum, the window stops at the size where no
// control covers another.
TEST_F(Win32WindowTest, NoControlCoversAnotherDownToTheSmallestSize) {
  TForm1& f = *form_;
  RECT outer = {};
  GetWindowRect(f.Handle(), &outer);
  SetWindowPos(f.Handle(), nullptr, 0, 0, f.Scale(220), f.Scale(100),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Pump();
  GetWindowRect(f.Handle(), &outer);
  EXPECT_EQ(outer.right - outer.left, f.MinimumOuterSize().cx);
  EXPECT_EQ(outer.bottom - outer.top, f.MinimumOuterSize().cy);
  const std::vector<HWND> controls = {f.Label1, f.Label2,       f.Button1, f.Edit1,
                                      f.Edit2,  f.RadioButton1, f.Button2, f.Button3};
  RECT client = {};
  GetClientRect(f.Handle(), &client);
  for (size_t i = 0; i < controls.size(); ++i) {
    RECT a = {};
    GetWindowRect(controls[i], &a);
    MapWindowPoints(nullptr, f.Handle(), reinterpret_cast<POINT*>(&a), 2);
    EXPECT_GT(a.right - a.left, 0) << TextOf(controls[i]);
    EXPECT_LE(a.right, client.right) << TextOf(controls[i]);
    for (size_t j = i + 1; j < controls.size(); ++j) {
      RECT b = {}, both = {};
      GetWindowRect(controls[j], &b);
      MapWindowPoints(nullptr, f.Handle(), reinterpret_cast<POINT*>(&b), 2);
      EXPECT_FALSE(IntersectRect(&both, &a, &b)) << i << " and " << j << " overlap";
    }
  }
  EXPECT_GT(BoundsOf(f.Memo1).bottom - BoundsOf(f.Memo1).top, f.Scale(40));
}

// Names in every script: each character of the list's lines is drawn in a
// font that has it, and a field takes the font that shows its text, where
// the designed bitmap font shows only its code page.
TEST_F(Win32WindowTest, EveryScriptIsShownInAFontThatHasIt) {
  FontFallback& fonts = form_->Fonts();
  const std::wstring samples[] = {
      L"Modified: C:\\Тест 東京.txt", L"Ελληνικά", L"العربية", L"東京", L"😀 smile", L"plain.txt",
  };
  HDC dc = GetDC(form_->Memo1);
  std::vector<std::string> unshown;
  for (const std::wstring& text : samples) {
    for (const FontFallback::Run& run : fonts.Runs(text)) {
      const std::wstring part = text.substr(run.begin, run.end - run.begin);
      if (!FontShows(dc, run.font, part)) unshown.push_back(Narrow(part));
    }
  }
  ReleaseDC(form_->Memo1, dc);
  if (!unshown.empty()) {
    // Only where no installed font has these characters: ./test installs
    // fonts with them for Wine (DejaVu, Droid Sans Fallback, Symbola).
    std::string list;
    for (const std::string& part : unshown) list += " '" + part + "'";
    GTEST_SKIP() << "no installed font shows:" << list;
  }
  // An emoji is beyond a bitmap font's code page (the designed "MS Sans
  // Serif" is one, where it is installed).
  dc = GetDC(form_->Memo1);
  HGDIOBJ previous = SelectObject(dc, fonts.designed());
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(form_->Memo1, dc);
  if (!(metrics.tmPitchAndFamily & TMPF_TRUETYPE)) {
    EXPECT_NE(fonts.Runs(L"😀").front().font, fonts.designed());
  }
  // Plain Latin stays in the designed font; a field falls back as a whole.
  EXPECT_EQ(fonts.FontFor(L"plain.txt"), fonts.designed());
  SetText(form_->Edit1, "Ελληνικά");
  Pump();
  HFONT field = reinterpret_cast<HFONT>(SendMessageW(form_->Edit1, WM_GETFONT, 0, 0));
  dc = GetDC(form_->Edit1);
  EXPECT_TRUE(FontShows(dc, field, L"Ελληνικά"));
  ReleaseDC(form_->Edit1, dc);
  SetText(form_->Edit1, "plain");
  Pump();
  EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(form_->Edit1, WM_GETFONT, 0, 0)),
            fonts.designed());
}

// A line wider than the list is shortened in the middle, so that the file
// name at its end stays readable; the list is drawn again after a resize.
TEST_F(Win32WindowTest, ALongLineKeepsItsFileNameAndTheListRepaintsAfterAResize) {
  MessageList& memo = form_->Memo();
  std::string path = "Modified: C:\\";
  while (path.size() < 300) path += "a folder with a long name\\";
  const std::string line = path + "the file.txt";
  LineStore batch;
  batch.Append(line);
  memo.Append(batch);
  Pump();
  const int width = form_->Scale(300);
  const std::wstring shown = memo.ShownText(0, width);
  EXPECT_THAT(Narrow(shown), StartsWith("Modified: C:\\"));
  EXPECT_THAT(Narrow(shown), ::testing::EndsWith("\\the file.txt"));
  EXPECT_THAT(Narrow(shown), HasSubstr("..."));
  HDC dc = GetDC(form_->Memo1);
  EXPECT_LE(form_->Fonts().Width(dc, shown), width);
  ReleaseDC(form_->Memo1, dc);
  EXPECT_EQ(memo.SelectedText(), L"") << "nothing selected";
  memo.SelectAll();
  EXPECT_EQ(Narrow(memo.SelectedText()), line) << "copied whole";

  ValidateRect(form_->Memo1, nullptr);
  RECT outer = {};
  GetWindowRect(form_->Handle(), &outer);
  SetWindowPos(form_->Handle(), nullptr, 0, 0, outer.right - outer.left + 100,
               outer.bottom - outer.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT invalid = {};
  EXPECT_TRUE(GetUpdateRect(form_->Memo1, &invalid, FALSE));
  RECT client = {};
  GetClientRect(form_->Memo1, &client);
  EXPECT_EQ(invalid.right - invalid.left, client.right) << "only part of the list is drawn again";
}

// The list's context menu: "Copy all lines", "Save the list as..." and
// "Undo the last run", greyed while there is nothing to undo.
TEST_F(Win32WindowTest, TheListsMenuCopiesAllLines) {
  MessageList& memo = form_->Memo();
  LineStore batch;
  batch.Append("first");
  batch.Append("second");
  memo.Append(batch);
  HMENU menu = memo.CreateContextMenu(false);
  std::vector<std::pair<std::string, bool>> entries;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
    if (text[0] == L'\0') continue;  // a separator
    entries.emplace_back(Narrow(text),
                         !(GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED));
  }
  DestroyMenu(menu);
  EXPECT_THAT(entries, ::testing::Contains(std::pair<std::string, bool>("Copy all lines", true)));
  EXPECT_THAT(entries,
              ::testing::Contains(std::pair<std::string, bool>("Save the list as...", true)));
  EXPECT_THAT(entries, ::testing::Contains(
                           std::pair<std::string, bool>("Undo the last run\tCtrl+Z", false)));
  ASSERT_TRUE(memo.CopyAll());
  ASSERT_TRUE(OpenClipboard(nullptr));
  const auto* copied = static_cast<const wchar_t*>(GlobalLock(GetClipboardData(CF_UNICODETEXT)));
  EXPECT_EQ(std::wstring(copied != nullptr ? copied : L""), L"first\r\nsecond\r\n");
  CloseClipboard();
  EXPECT_EQ(memo.AllText("\r\n"), "first\r\nsecond\r\n");
}

// Ctrl+Z pressed in `control`, as the message loop hands it to the window.
void PressCtrlZ(TForm1& form, HWND control) {
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  keys[VK_CONTROL] = 0x80;
  SetKeyboardState(keys);
  MSG down = {control, WM_KEYDOWN, 'Z', 0, 0, {}};
  if (!form.PreTranslateMessage(down)) DispatchMessageW(&down);
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
}

// "Undo the last run": greyed until a run has changed something, then it
// puts back the times from before the run, in the new tree alone.
class Win32UndoTest : public Win32WindowRunTest {
 protected:
  void SetUp() override {
    Win32WindowRunTest::SetUp();
    if (IsSkipped()) return;
    SetText(form_->Edit1, "new");
    SetText(form_->Edit2, "orig");
  }

  // The times of the entries of `root`'s tree. Not a folder's access time:
  // Wine lists folders, which moves it.
  std::vector<FileTimes> Snapshot(const std::string& root) {
    std::vector<FileTimes> times;
    for (const char* path : {"", "\\sub", "\\sub\\file.txt"}) {
      FileTimes t = TimesOf(temp_ / (root + path));
      if (!creation_settable_) t.creation = {};
      if (std::string_view(path).find('.') == std::string_view::npos) t.access = {};
      times.push_back(t);
    }
    return times;
  }

  // Ctrl+Z in the list, then the undo's end.
  void Undo() {
    PressCtrlZ(*form_, form_->Memo1);
    ASSERT_TRUE(form_->Running()) << "Ctrl+Z did not undo";
    EXPECT_FALSE(form_->CanUndo());
    EXPECT_EQ(TextOf(form_->Button1), "Stop");
    ASSERT_TRUE(PumpUntil([&] { return !form_->Running(); })) << "the undo did not end";
    Pump();
  }

  std::vector<std::string> LinesFrom(size_t from) const {
    const std::vector<std::string> lines = MemoLines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
};

TEST_F(Win32UndoTest, PutsBackExactlyTheTimesFromBeforeTheRunInTheNewTreeAlone) {
  TForm1& f = *form_;
  const std::vector<FileTimes> copy_before = Snapshot("new");
  const std::vector<FileTimes> original_before = Snapshot("orig");
  EXPECT_FALSE(f.CanUndo()) << "no run yet";
  PressCtrlZ(f, f.Memo1);
  EXPECT_FALSE(f.Running());

  Run();
  EXPECT_NE(Snapshot("new"), copy_before);
  const std::vector<std::string> journals = state_.Files();
  ASSERT_EQ(journals.size(), 1u);
  const std::string journal = state_.folder() + "\\" + journals[0];
  EXPECT_EQ(f.UndoJournalName(), journal);
  EXPECT_TRUE(f.CanUndo());
  HMENU menu = f.Memo().CreateContextMenu(f.CanUndo());
  const UINT state = GetMenuState(menu, MessageList::kUndo, MF_BYCOMMAND);
  DestroyMenu(menu);
  EXPECT_FALSE(state & MF_GRAYED);

  const size_t from = MemoLines().size();
  Undo();
  EXPECT_EQ(LinesFrom(from),
            (std::vector<std::string>{"*** Undoing the last run on new (journal " + journal +
                                          "): entries told by their file ids",
                                      "Restored: new\\sub\\file.txt", "Restored: new\\sub",
                                      "*** Finished", "*** 2 restored, 0 not restored"}));
  EXPECT_EQ(Snapshot("new"), copy_before);
  EXPECT_EQ(Snapshot("orig"), original_before);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(IsWindowEnabled(f.Edit1));
  EXPECT_EQ(TextOf(f.Button1), "Copy");
  EXPECT_FALSE(f.CanUndo()) << "undone already";
}

TEST_F(Win32UndoTest, AnEntryEditedAfterTheRunIsNotRestoredAndKeepsItsNewTimes) {
  Run();
  SetTimesOf(temp_ / "new\\sub\\file.txt", TickTimes(9));
  const size_t from = MemoLines().size();
  Undo();
  const std::vector<std::string> lines = LinesFrom(from);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "Not restored: new\\sub\\file.txt (changed since the run)");
  EXPECT_EQ(lines[2], "Restored: new\\sub");
  EXPECT_EQ(lines[4], "*** 1 restored, 1 not restored");
  const FileTimes now = TimesOf(temp_ / "new\\sub\\file.txt");
  EXPECT_EQ(now.access, TickTimes(9).access);
  EXPECT_EQ(now.write, TickTimes(9).write);
}

// The originals where the run's tree was: refused in the error box, and
// nothing of them changes; the tree moved back is undone.
TEST_F(Win32UndoTest, AnotherTreeInTheFoldersPlaceIsRefusedAndNothingChanges) {
  Run();
  const std::string journal = form_->UndoJournalName();
  std::filesystem::rename(temp_ / "new", temp_ / "moved");
  std::filesystem::rename(temp_ / "orig", temp_ / "new");
  const std::vector<FileTimes> originals = Snapshot("new");
  const size_t lines = MemoLines().size();
  Undo();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].type, static_cast<UINT>(MB_OK | MB_ICONSTOP));
  EXPECT_FALSE(boxes_[0].running);
  EXPECT_EQ(Narrow(boxes_[0].text),
            "The last run could not be undone: new\n\nIt is not the tree "
            "the journal " +
                journal + " was made on: another folder of its file system.");
  EXPECT_EQ(Snapshot("new"), originals) << "the original tree was written";
  EXPECT_EQ(MemoLines().size(), lines);
  EXPECT_TRUE(form_->CanUndo());

  std::filesystem::rename(temp_ / "new", temp_ / "orig");
  std::filesystem::rename(temp_ / "moved", temp_ / "new");
  Undo();
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(MemoLines().back(), "*** 2 restored, 0 not restored");
}

TEST_F(Win32UndoTest, ARunWhoseJournalCannotBeMadeIsRefused) {
  MakeFile(temp_ / "a file");
  const vendrel::testing::StateHome blocked(temp_ / "a file");
  const std::vector<FileTimes> before = Snapshot("new");
  Click(form_->Button1);
  EXPECT_FALSE(form_->Running());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].type, static_cast<UINT>(MB_OK | MB_ICONSTOP));
  EXPECT_THAT(Narrow(boxes_[0].text),
              StartsWith("The folder for the run's journal could not be made: " +
                         (temp_ / "a file\\Vendrel") + "\n\n"));
  EXPECT_TRUE(MemoLines().empty());
  EXPECT_EQ(Snapshot("new"), before);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "Vendrel.log"));
  EXPECT_FALSE(form_->CanUndo());
}

// Holds the undo's first time set until the test lets it go.
class HeldSetFileSystem final : public vendrel::ForwardingFileSystem {
 public:
  using vendrel::ForwardingFileSystem::ForwardingFileSystem;
  vendrel::Result SetTimesIf(vendrel::Folder& folder, const std::string& name,
                             const vendrel::TimesCondition& condition, const FileTimes& times,
                             bool& set) override {
    held = true;
    while (!released) Sleep(1);
    return vendrel::ForwardingFileSystem::SetTimesIf(folder, name, condition, times, set);
  }
  std::atomic<bool> held{false}, released{false};
};

// "Stop" during an undo ends it after the changes in hand; the rest is
// undone next time. Nothing is undone during a run.
TEST_F(Win32WindowTest, StopEndsAnUndoThatCanBeTakenUpAgain) {
  vendrel::testing::FakeFileSystem fake;
  fake.AddFolder("orig");
  fake.AddFolder("new");
  constexpr int kFiles = 9000;  // more than the undo makes at a time
  for (int i = 0; i < kFiles; ++i) {
    fake.AddFile(vendrel::testing::P("orig/f" + std::to_string(i)), TickTimes(1));
    fake.AddFile(vendrel::testing::P("new/f" + std::to_string(i)), TickTimes(2));
  }
  form_->SetFileSystem(std::make_unique<vendrel::ForwardingFileSystem>(fake));
  SetText(form_->Edit1, "new");
  SetText(form_->Edit2, "orig");
  Click(form_->Button1);
  EXPECT_FALSE(form_->CanUndo()) << "nothing is undone during a run";
  PressCtrlZ(*form_, form_->Memo1);
  ASSERT_TRUE(PumpUntil([&] { return !form_->Running(); }));
  Pump();
  EXPECT_EQ(EndLine(), "*** Finished");
  ASSERT_TRUE(form_->CanUndo());

  auto held = std::make_unique<HeldSetFileSystem>(fake);
  HeldSetFileSystem& gate = *held;
  form_->SetFileSystem(std::move(held));
  const size_t from = MemoLines().size();
  PressCtrlZ(*form_, form_->Memo1);
  ASSERT_TRUE(PumpUntil([&] { return gate.held.load(); }));
  EXPECT_EQ(TextOf(form_->Button1), "Stop");
  Click(form_->Button1);
  EXPECT_FALSE(IsWindowEnabled(form_->Button1)) << "a second click would start a run";
  gate.released = true;
  ASSERT_TRUE(PumpUntil([&] { return !form_->Running(); }));
  Pump();
  EXPECT_EQ(EndLine(), "*** Stopped");
  EXPECT_LT(MemoLines().size() - from, static_cast<size_t>(kFiles)) << "the undo went on";
  EXPECT_TRUE(form_->CanUndo()) << "the rest is still to undo";
  EXPECT_EQ(TextOf(form_->Button1), "Copy");

  PressCtrlZ(*form_, form_->Memo1);
  ASSERT_TRUE(PumpUntil([&] { return !form_->Running(); }));
  Pump();
  EXPECT_EQ(EndLine(), "*** Finished");
  EXPECT_EQ(MemoLines().back(), "*** " + std::to_string(kFiles) + " restored, 0 not restored");
  EXPECT_EQ(fake.Find(vendrel::testing::P("new/f0"))->times, TickTimes(2));
  EXPECT_FALSE(form_->CanUndo());
}

// vendrel.exe itself: its version record, manifest and icon.
TEST(Win32ProgramTest, CarriesItsVersionRecordManifestAndIcon) {
  const std::wstring path = Widen(VENDREL_WINDOW_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_NE(size, 0u) << VENDREL_WINDOW_PATH;
  std::vector<char> record(size);
  ASSERT_NE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()), 0);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_NE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length), 0);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  wchar_t* version = nullptr;
  ASSERT_NE(VerQueryValueW(record.data(), L"\\StringFileInfo\\041904E3\\ProductVersion",
                           reinterpret_cast<void**>(&version), &length),
            0);
  EXPECT_EQ(std::wstring(version), L"1.0.0.0");

  HMODULE program = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(program, nullptr);
  HRSRC manifest = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr) << "no application manifest";
  const std::string text(static_cast<const char*>(LockResource(LoadResource(program, manifest))),
                         SizeofResource(program, manifest));
  EXPECT_THAT(text, HasSubstr("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));
  EXPECT_THAT(text, HasSubstr(">PerMonitorV2"));
  EXPECT_THAT(text, HasSubstr("<longPathAware"));
  EXPECT_NE(FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr)
      << "no icon";
  FreeLibrary(program);
}

TEST(ErrorBoxTextTest, AppendsAFullStopUnlessTheTextEndsWithOneOrACharacterBefore) {
  struct Row {
    const wchar_t* message;
    const wchar_t* shown;
  };
  const Row rows[] = {
      {L"Access is denied", L"Access is denied."},
      {L"Access is denied.", L"Access is denied."},
      {L"I/O error 5 -", L"I/O error 5 -"},  // '-' sorts before '.'
      {L"Disk full)", L"Disk full)"},        // so does ')'
      {L"Disk full/", L"Disk full/."},       // '/' sorts after it
      {L"", L""},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorBoxText(row.message), row.shown);
}

// The folder dialog, driven from a timer that runs inside its modal loop.
class FolderPickerTest : public Win32WindowTest {
 protected:
  struct DialogSeen {
    std::vector<std::string> texts;  // the dialog's caption and its controls' texts
    HWND owner;
    RECT bounds;
  };

  // Runs `click` with a timer that answers the dialog with `command`
  // (IDOK or IDCANCEL) once it is there.
  DialogSeen Answer(HWND button, int command) {
    answer_ = command;
    seen_ = {};
    dialog_found_ = false;
    SetTimer(nullptr, 0, 100, &FolderPickerTest::OnTimer);
    Click(button);
    EXPECT_TRUE(dialog_found_) << "no folder dialog appeared";
    return seen_;
  }

  static BOOL CALLBACK CollectText(HWND control, LPARAM) {
    seen_.texts.push_back(TextOf(control));
    return TRUE;
  }

  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND dialog = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM found) -> BOOL {
          wchar_t window_class[16] = {};
          GetClassNameW(window, window_class, 16);
          if (IsWindowVisible(window) && wcscmp(window_class, L"#32770") == 0) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&dialog));
    if (dialog == nullptr) return;
    KillTimer(nullptr, timer);
    dialog_found_ = true;
    seen_.owner = GetWindow(dialog, GW_OWNER);
    GetWindowRect(dialog, &seen_.bounds);
    seen_.texts.push_back(TextOf(dialog));
    EnumChildWindows(dialog, CollectText, 0);
    PostMessageW(dialog, WM_COMMAND, static_cast<WPARAM>(answer_), 0);
  }

  static inline int answer_ = IDCANCEL;
  static inline bool dialog_found_ = false;
  static inline DialogSeen seen_;
};

TEST_F(FolderPickerTest, ShowsItsTitlePreselectsTheFieldsFolderAndFillsTheField) {
  TForm1& f = *form_;
  MakeFolder(temp_ / "picked");
  const std::string folder = temp_ / "picked";
  SetText(f.Edit1, folder);
  const DialogSeen seen = Answer(f.Button2, IDOK);
  EXPECT_THAT(seen.texts,
              ::testing::Contains("Specify ALREADY COPIED folder with bad timestamps:"));
  EXPECT_EQ(Narrow(InitialFolder), folder);
  // Accepted at once, the dialog returns the preselected folder.
  EXPECT_EQ(_stricmp(TextOf(f.Edit1).c_str(), folder.c_str()), 0) << TextOf(f.Edit1);

  SetText(f.Edit2, folder);
  const DialogSeen original = Answer(f.Button3, IDOK);
  EXPECT_THAT(original.texts, ::testing::Contains("Specify ORIGINAL timestamped folder:"));
  EXPECT_EQ(_stricmp(TextOf(f.Edit2).c_str(), folder.c_str()), 0) << TextOf(f.Edit2);
}

TEST_F(FolderPickerTest, CancellingKeepsTheTypedText) {
  TForm1& f = *form_;
  SetText(f.Edit1, "typed by hand");
  Answer(f.Button2, IDCANCEL);
  EXPECT_EQ(TextOf(f.Edit1), "typed by hand");
}

// The dialog is the main window's own and opens centred on it; once
// answered, the field it was opened for has the focus again.
TEST_F(FolderPickerTest, IsTheMainWindowsOwnCentredOnItAndGivesTheFocusBack) {
  TForm1& f = *form_;
  SetForegroundWindow(f.Handle());
  Pump();
  for (const int answer : {IDCANCEL, IDOK}) {
    SCOPED_TRACE(answer);
    SetFocus(f.Button2);
    const DialogSeen seen = Answer(f.Button2, answer);
    EXPECT_EQ(seen.owner, f.Handle());
    RECT form = {};
    GetWindowRect(f.Handle(), &form);
    EXPECT_NEAR((seen.bounds.left + seen.bounds.right) / 2, (form.left + form.right) / 2, 2);
    EXPECT_NEAR((seen.bounds.top + seen.bounds.bottom) / 2, (form.top + form.bottom) / 2, 2);
    EXPECT_EQ(GetFocus(), f.Edit1);
  }
}

// A typed folder whose path is longer than MAX_PATH, which the shell's
// namespace cannot hold: the dialog opens at the deepest folder above it
// that it can show, not at the desktop.
TEST_F(FolderPickerTest, OpensAtTheDeepestFolderItCanShowOfALongPath) {
  TForm1& f = *form_;
  std::string deep = temp_ / "";
  while (deep.size() < 300) {
    deep += "a folder of the tree";
    MakeFolder(deep);
    deep += "\\";
  }
  deep.pop_back();
  ASSERT_GT(deep.size(), static_cast<size_t>(MAX_PATH));
  SetText(f.Edit1, deep);
  Answer(f.Button2, IDOK);
  const std::string chosen = TextOf(f.Edit1);
  EXPECT_EQ(_strnicmp(deep.c_str(), chosen.c_str(), chosen.size()), 0)
      << chosen << "\nis not above " << deep;
  EXPECT_GT(chosen.size(), (temp_ / "a folder of the tree").size()) << chosen;
}

}  // namespace

int main(int argc, char** argv) {
  // The shell's folder dialog needs a single-threaded apartment.
  OleInitialize(nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
