// The main window: the two folder fields with their "..." buttons, the four
// transfer choices, the "Copy" button and the message list.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "transfer/core/file_system.h"
#include "transfer/run/run_controller.h"
#include "transfer/walk/tree_walk.h"
#include "window/form_design.h"
#include "window/memo_sink.h"

class QAction;
class QCloseEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QMoveEvent;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QResizeEvent;
class QTimer;

using vendrel::design::kApplicationTitle;

// The run log's file name, resolved against the current directory at each
// write; empty switches the log off. Set by FormCreate.
extern std::string LogFileName;
// The transfer mode of the last run: 0 "Default", 1 "Creation", 2 "Access",
// 3 "Modification". Set to 0 by FormCreate and from the choices at each run.
extern int TimeMode;

// Shows the standard error box modally (also the box that says why a run
// did not start). Tests replace it, so that a box never waits for a click.
extern std::function<void(QMessageBox&)> ShowErrorBox;
// Asks a question with the box modally; returns the button chosen. Tests
// replace it with an answer of their own.
extern std::function<QMessageBox::StandardButton(QMessageBox&)> AskQuestion;

// The standard error box's text for `message`: a full stop is appended
// unless the text is empty or ends with "." or a character that sorts
// before it.
QString ErrorBoxText(const QString& message);

class TForm1 : public QWidget {
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Handlers, named after the component and the event. A handler may throw;
  // the window's connections report what escapes in the standard error box.
  void FormCreate(QObject* Sender);
  void FormResize(QObject* Sender);
  // Checks the folders, then starts a Copy run on a worker thread and
  // returns; while it lasts, "Copy" reads "Stop" and a click asks the run to
  // stop after the entry in hand. Folders that cannot be used are named in
  // a box and nothing starts; folders that look swapped are asked about; a
  // run log or a journal that cannot be made is named in the error box and
  // nothing starts.
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
  void Button3Click(QObject* Sender);
  // "Undo the last run" (the list's menu, Ctrl+Z): puts back on a worker
  // thread the times the last run changed that are still as it set them,
  // with lines and a summary of its own; "Stop" or Escape ends it early.
  // What stands in its way (the journal unreadable, the folder gone or
  // another tree) is shown in the error box once it has ended.
  void UndoActionExecute(QObject* Sender);

  // The tree walk with the window's settings: the current TimeMode, the run
  // log LogFileName, Memo1 as the message list and 20 ms per folder visit.
  // Runs on the calling thread.
  void DirProcess(const vendrel::Roots& roots);

  // Whether a Copy run (or an undo) is in progress: from the click that
  // starts it until the window takes its end, once the worker has stopped.
  bool Running() const { return controller_->running(); }
  // The journal "Undo the last run" would undo; empty: nothing to undo.
  std::string UndoJournalName() const { return controller_->UndoJournalName(); }

  // The file layer the walk runs on; tests give a fake one. Not during a run.
  void SetFileSystem(std::unique_ptr<vendrel::FileSystem> file_system);

  // Components, each owned by the window through Qt's parent chain.
  QPlainTextEdit* Memo1;
  QFrame* Panel1;
  QLabel* Label1;
  QLabel* Label2;
  QPushButton* Button1;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QRadioButton* RadioButton1;
  QRadioButton* RadioButton2;
  QRadioButton* RadioButton3;
  QRadioButton* RadioButton4;
  QPushButton* Button2;
  QPushButton* Button3;
  // "Undo the last run", with Ctrl+Z: enabled while there is a run to undo
  // and nothing in progress.
  QAction* UndoAction;

  // The message list's context menu: the list's own entries, then "Copy all
  // lines", "Save the list as..." and "Undo the last run". The caller owns it.
  QMenu* CreateMemoMenu();

  // The smallest outer size at which no control covers another.
  static QSize MinimumOuterSize();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  // Closing during a run stops the run first, then closes.
  void closeEvent(QCloseEvent* event) override;
  // Enter starts a run (Copy is the default button); Escape stops one.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateComponents();
  void SetTabOrder();
  // The component the design names `id`.
  QWidget* Component(vendrel::design::Id id) const;
  void AlignControls();
  vendrel::WalkOptions RunOptions() const;
  // Runs a handler and shows whatever it lets escape in the standard error
  // box; the window stays usable afterwards.
  void Guarded(void (TForm1::*handler)(QObject*), QObject* sender);
  void ShowError(const std::exception_ptr& failure);
  // A box with the standard error box's title and `icon`: `text` first,
  // then `detail`.
  void ShowBox(QMessageBox::Icon icon, const std::string& text, const std::string& detail);
  // The window's side of a run: the controls while it lasts, what the
  // controller decided a click or a key does, its lines, and its end once
  // the worker has stopped.
  void ShowRunning(bool running);
  void Show(const vendrel::Reaction& reaction);
  void TakeLines();
  void EndRun();
  void CopyAllLines();
  void SaveListAs();
  void ApplyMinimumSize();

  std::unique_ptr<MemoSink> memo_sink_;  // writes to Memo1
  std::unique_ptr<vendrel::RunController> controller_;
  int resized_for_width_ = -1;  // the outer width FormResize last laid out for

  QTimer* memo_timer_ = nullptr;  // moves a run's lines into Memo1 while it goes
  std::string batch_;             // the lines being moved
};
