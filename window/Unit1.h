// The main window: the two folder fields with their "..." buttons, the four
// transfer choices, the "Copy" button and the message list.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "transfer/file_system.h"
#include "transfer/tree_walk.h"
#include "window/form_design.h"
#include "window/memo_sink.h"

class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QMoveEvent;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QResizeEvent;

using vendrel::design::kApplicationTitle;

// The run log's file name, resolved against the current directory at each
// write; empty switches the log off. Set by FormCreate.
extern std::string LogFileName;
// The transfer mode of the last run: 0 "Default", 1 "Creation", 2 "Access",
// 3 "Modification". Set to 0 by FormCreate and from the choices at each run.
extern int TimeMode;

// Shows the standard error box modally. Tests replace it, so that a box
// never waits for a click.
extern std::function<void(QMessageBox&)> ShowErrorBox;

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
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
  void Button3Click(QObject* Sender);

  // The tree walk with the window's settings: the current TimeMode, the run
  // log LogFileName, Memo1 as the message list and 20 ms per folder visit.
  void DirProcess(const std::string& NewDir, const std::string& OrigDir);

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

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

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

  std::unique_ptr<vendrel::FileSystem> file_system_;
  std::unique_ptr<MemoSink> memo_sink_;  // writes to Memo1
  int resized_for_width_ = -1;           // the outer width FormResize last laid out for
};
