// The main window on Windows, on the Win32 API itself: the two folder fields
// with their "..." buttons, the four transfer choices, the "Copy" button and
// the message list, built from the form's design. A Copy run walks on a
// worker thread; the window's thread shows its lines as they come.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transfer/core/file_system.h"
#include "transfer/core/line_sink.h"
#include "transfer/run/run_controller.h"
#include "transfer/walk/tree_walk.h"
#include "window/font_fallback_win32.h"
#include "window/form_design.h"
#include "window/message_list_win32.h"
#include "window/run_messages.h"

// The run log's file name, resolved against the current directory at each
// write; empty switches the log off. Set by FormCreate.
extern std::string LogFileName;
// The transfer mode of the last run: 0 "Default", 1 "Creation", 2 "Access",
// 3 "Modification". Set to 0 by FormCreate and from the choices at each run.
extern int TimeMode;

// The standard error box (also the box that says why a run did not start):
// MessageBoxW by default. Tests replace it, so that a box never waits for a
// click.
extern std::function<void(HWND owner, const std::wstring& text, const std::wstring& title,
                          UINT type)>
    ShowErrorBox;
// Asks a question with MessageBoxW; returns the button chosen (IDYES, IDNO).
// Tests replace it with an answer of their own.
extern std::function<int(HWND owner, const std::wstring& text, const std::wstring& title,
                         UINT type)>
    AskQuestion;

// The application window: titled "Vendrel", it is what the task bar shows,
// and it owns the program's main window and the folder dialogs.
HWND ApplicationWindow();

// The standard error box's text for `message`: a full stop is appended
// unless the text is empty or ends with "." or a character that sorts
// before it.
std::wstring ErrorBoxText(std::wstring message);

class TForm1 {
 public:
  // What closing the window does besides destroying it: the program's one
  // window ends the message loop; a test's windows do not.
  enum class OnClose { kQuit, kStay };

  // Creates Form1 from its design, hidden, centred on its monitor at the
  // design size for the monitor's dpi; runs FormCreate.
  explicit TForm1(OnClose on_close = OnClose::kQuit);
  // Stops a run in progress and destroys the window if it is still there.
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND Handle() const { return Form1_; }
  // Whether a Copy run (or an undo) is in progress.
  bool Running() const { return controller_->running(); }
  // Whether "Undo the last run" has a run to undo, and its journal.
  bool CanUndo() const { return controller_->CanUndo(); }
  std::string UndoJournalName() const { return controller_->UndoJournalName(); }
  // The file layer runs use; tests give a fake one. Not during a run.
  void SetFileSystem(std::unique_ptr<vendrel::FileSystem> file_system);
  // The fonts the fields and the list fall back to.
  FontFallback& Fonts() { return fonts_; }
  // The smallest outer size at which no control covers another, at the
  // window's dpi.
  SIZE MinimumOuterSize() const;
  const MessageList& Memo() const { return memo_; }
  MessageList& Memo() { return memo_; }
  // The dpi the window is laid out for, and a design length at that dpi.
  UINT Dpi() const { return dpi_; }
  int Scale(int length) const { return MulDiv(length, static_cast<int>(dpi_), 96); }
  // The face of the window's font.
  std::wstring FontFace() const;

  // Handles keys the window itself takes before the focused control: Tab and
  // Shift+Tab along the design's tab order, Enter (a run; a focused "..."
  // button's own click), Escape (stops a run), Ctrl+Z (undoes the last run,
  // but in a field), then the dialog keys. Returns
  // true when `message` was handled and must not be dispatched.
  bool PreTranslateMessage(MSG& message);

  // The window procedure's way in, for the window `window` of `form`.
  static LRESULT Dispatch(TForm1& form, HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Handlers, named after the component and the event.
  void FormCreate(HWND Sender);
  void FormResize(HWND Sender);
  void Button1Click(HWND Sender);
  void Button2Click(HWND Sender);
  void Button3Click(HWND Sender);
  // "Undo the last run" (the list's menu, Ctrl+Z but in a field): puts back
  // on a worker thread the times the last run changed that are still as it
  // set them, with lines and a summary of its own; "Stop" or Escape ends it
  // early. What stands in its way (the journal unreadable, the folder gone
  // or another tree) is shown in the error box once it has ended.
  void UndoActionExecute(HWND Sender);

  // The tree walk with the window's settings on this thread: the current
  // TimeMode, the run log LogFileName, Memo1 as the message list and 20 ms
  // per folder visit. Throws vendrel::RunLogError when the log fails.
  void DirProcess(const vendrel::Roots& roots);

  // Components, each a child window owned by Form1.
  HWND Memo1 = nullptr;
  HWND Panel1 = nullptr;
  HWND Label1 = nullptr;
  HWND Label2 = nullptr;
  HWND Button1 = nullptr;
  HWND Edit1 = nullptr;
  HWND Edit2 = nullptr;
  HWND RadioButton1 = nullptr;
  HWND RadioButton2 = nullptr;
  HWND RadioButton3 = nullptr;
  HWND RadioButton4 = nullptr;
  HWND Button2 = nullptr;
  HWND Button3 = nullptr;

 private:
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  void CreateComponents();
  HWND& Component(vendrel::design::Id id);
  void MakeFont();
  void MakeDesignedFont();
  bool CaptionsFit() const;
  void PlaceComponents();
  void OnCommand(int id);
  void SetRunning(bool running);
  // What the controller decided a click or a key does, shown.
  void Show(const vendrel::Reaction& reaction);
  void TakeLines();
  void EndRun();
  void RequestClose();
  // A box titled "Vendrel" with `type`'s icon: first the text, then the detail.
  void ShowBox(UINT type, const vendrel::design::BoxText& box);
  // The field's font: the designed one, or the fallback that shows its text.
  void FitFieldFont(HWND field);
  void SaveListAs();
  // The control to give the focus back to when the window is activated.
  HWND FocusToRestore() const;
  vendrel::WalkOptions RunOptions() const;
  std::string Text(HWND control) const;

  OnClose on_close_;
  HWND Form1_ = nullptr;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  FontFallback fonts_;  // from font_
  MessageList memo_;
  HWND focus_ = nullptr;  // the control that had the focus when the window was left

  // The runs on the worker thread, whose lines wait in its queue.
  std::unique_ptr<vendrel::RunController> controller_;
  std::string taken_;  // the lines taken from the queue
  LineStore batch_;    // the same, being added to Memo1
};
