#include "window/Unit1.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <utility>

#include "transfer/run/run_log.h"
#include "window/Folder.h"
#include "window/form_design.h"
#include "window/run_messages.h"

std::string LogFileName;
int TimeMode = 0;

std::function<void(QMessageBox&)> ShowErrorBox = [](QMessageBox& box) { box.exec(); };
std::function<QMessageBox::StandardButton(QMessageBox&)> AskQuestion = [](QMessageBox& box) {
  return static_cast<QMessageBox::StandardButton>(box.exec());
};

namespace {

namespace design = vendrel::design;
using design::kComponents;

// The right edge of both labels, two pixels left of the fields, and the room
// left of it inside the panel's bevel.
constexpr int kLabelRight =
    kComponents[design::kLabel1].bounds.left + kComponents[design::kLabel1].bounds.width;
constexpr int kLabelRoom = kLabelRight - 2;
// The width of each choice: at the design width its right edge meets the
// panel's bevel.
constexpr int kChoiceWidth = kComponents[design::kRadioButton1].bounds.width;

// How often a run's new lines are moved into Memo1: often enough that a line
// shows well within a tenth of a second of being made, seldom enough that
// the list repaints for a batch of lines rather than for each.
constexpr std::chrono::milliseconds kMemoInterval{30};

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Caption(design::Id id) {
  const std::string_view caption = kComponents[id].caption;
  return QString::fromLatin1(caption.data(), static_cast<qsizetype>(caption.size()));
}

QString Name(design::Id id) {
  const std::string_view name = kComponents[id].name;
  return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QRect DesignRect(design::Id id) {
  const design::Bounds b = kComponents[id].bounds;
  return {b.left, b.top, b.width, b.height};
}

// "MS Sans Serif" at 8 points where it is installed, else the system's own
// interface font at that size.
QFont DesignFont() {
  const QString designed = QString::fromLatin1(design::kFontFamily);
  QFont font = QFontDatabase::families().contains(designed)
                   ? QFont(designed)
                   : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(design::kFontPoints);
  return font;
}

// Narrows, then shrinks, the font of `controls` until the widest of their
// texts fits `room` pixels: the design's font may be missing, and other
// interface fonts are wider.
void FitFont(std::initializer_list<QWidget*> controls, int room) {
  QFont font = (*controls.begin())->font();
  const auto widest = [&] {
    int width = 0;
    for (QWidget* control : controls) {
      control->setFont(font);
      width = std::max(width, control->sizeHint().width());
    }
    return width;
  };
  if (widest() <= room) return;
  font.setStretch(QFont::SemiCondensed);
  while (widest() > room && font.pointSizeF() > 6) font.setPointSizeF(font.pointSizeF() - 0.5);
}

// A label keeps its right edge beside the fields, growing to the left for a
// wider text.
void PlaceLabel(QLabel* label, design::Id id) {
  const design::Bounds b = kComponents[id].bounds;
  const int width = std::max(b.width, std::min(label->sizeHint().width(), kLabelRoom));
  label->setGeometry(kLabelRight - width, b.top, width, b.height);
}

// Shows the lines a run gathered when it ends, however it ends.
class TakeLinesAtEnd {
 public:
  explicit TakeLinesAtEnd(std::function<void()> take) : take_(std::move(take)) {}
  ~TakeLinesAtEnd() { take_(); }
  TakeLinesAtEnd(const TakeLinesAtEnd&) = delete;
  TakeLinesAtEnd& operator=(const TakeLinesAtEnd&) = delete;

 private:
  std::function<void()> take_;
};

}  // namespace

QString ErrorBoxText(const QString& message) {
  if (message.isEmpty() || message.back() <= QLatin1Char('.')) return message;
  return message + QLatin1Char('.');
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QString::fromLatin1(design::kFormCaption));
  setWindowIcon(QIcon(QStringLiteral(":/vendrel.svg")));
  setFont(DesignFont());
  CreateComponents();
  SetTabOrder();
  memo_sink_ = std::make_unique<MemoSink>(*Memo1);
  // The worker's end reaches the window as a queued call, on its own thread.
  controller_ = std::make_unique<vendrel::RunController>([this] {
    QMetaObject::invokeMethod(
        this, [this] { EndRun(); }, Qt::QueuedConnection);
  });
  // The window's own, so that Ctrl+Z works wherever the focus is but in a
  // field, which keeps Ctrl+Z for its own text.
  UndoAction = new QAction(QString::fromLatin1(design::kUndoCaption), this);
  UndoAction->setShortcut(QKeySequence::Undo);
  UndoAction->setEnabled(false);
  addAction(UndoAction);
  connect(UndoAction, &QAction::triggered, this,
          [this] { Guarded(&TForm1::UndoActionExecute, UndoAction); });
  memo_timer_ = new QTimer(this);
  memo_timer_->setInterval(kMemoInterval);
  connect(memo_timer_, &QTimer::timeout, this, [this] { TakeLines(); });

  resize(design::kClientWidth, design::kClientHeight);
  ApplyMinimumSize();
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(design::kOuterWidth / 2, design::kOuterHeight / 2));
  }

  connect(Button1, &QPushButton::clicked, this,
          [this] { Guarded(&TForm1::Button1Click, Button1); });
  connect(Button2, &QPushButton::clicked, this,
          [this] { Guarded(&TForm1::Button2Click, Button2); });
  connect(Button3, &QPushButton::clicked, this,
          [this] { Guarded(&TForm1::Button3Click, Button3); });
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Memo1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const std::unique_ptr<QMenu> menu(CreateMemoMenu());
    menu->exec(Memo1->viewport()->mapToGlobal(at));
  });
  // The keyboard starts where a user types first: the folder of the copies.
  Edit1->setFocus();
  FormCreate(this);
}

// A run still going when the window is destroyed (the application quit
// without closing it) is stopped; its end, posted to the window, is dropped.
TForm1::~TForm1() { controller_.reset(); }

void TForm1::SetFileSystem(std::unique_ptr<vendrel::FileSystem> file_system) {
  Q_ASSERT(!Running());
  controller_->SetFileSystem(std::move(file_system));
}

void TForm1::CreateComponents() {
  Memo1 = new QPlainTextEdit(this);
  Memo1->setReadOnly(true);
  Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setUndoRedoEnabled(false);  // nothing to undo; the stack would grow with every line
  // A scroll bar track's grey, which sets the list apart from the panel.
  QPalette memo_palette = Memo1->palette();
  memo_palette.setColor(QPalette::Base, memo_palette.color(QPalette::Button).darker(120));
  Memo1->setPalette(memo_palette);

  Panel1 = new QFrame(this);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);

  // Each component of the design, under its parent, with its caption; the
  // "..." buttons belong to the window itself and lie over the panel, whose
  // origin is the window's, beside the fields they fill.
  auto parent = [this](design::Id id) -> QWidget* {
    return kComponents[id].parent == design::Parent::kPanel ? static_cast<QWidget*>(Panel1) : this;
  };
  auto label = [&](design::Id id) {
    auto* control = new QLabel(Caption(id), parent(id));
    control->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return control;
  };
  auto button = [&](design::Id id) {
    auto* control = new QPushButton(Caption(id), parent(id));
    control->setAutoDefault(false);
    return control;
  };
  auto edit = [&](design::Id id) { return new QLineEdit(parent(id)); };
  auto choice = [&](design::Id id) { return new QRadioButton(Caption(id), parent(id)); };

  Label1 = label(design::kLabel1);
  Label2 = label(design::kLabel2);
  Button1 = button(design::kButton1);
  Edit1 = edit(design::kEdit1);
  Edit2 = edit(design::kEdit2);
  RadioButton1 = choice(design::kRadioButton1);
  RadioButton2 = choice(design::kRadioButton2);
  RadioButton3 = choice(design::kRadioButton3);
  RadioButton4 = choice(design::kRadioButton4);
  Button2 = button(design::kButton2);
  Button3 = button(design::kButton3);
  RadioButton1->setChecked(true);
  Button1->setDefault(true);  // drawn as the button Enter presses

  for (size_t i = 0; i < design::kComponentCount; ++i) {
    const auto id = design::Id(i);
    Component(id)->setObjectName(Name(id));
    if (!kComponents[id].aligned) Component(id)->setGeometry(DesignRect(id));
  }
  FitFont({Label1, Label2}, kLabelRoom);
  PlaceLabel(Label1, design::kLabel1);
  PlaceLabel(Label2, design::kLabel2);
  FitFont({RadioButton1, RadioButton2, RadioButton3, RadioButton4}, kChoiceWidth);
  Button2->raise();
  Button3->raise();
}

QWidget* TForm1::Component(vendrel::design::Id id) const {
  const std::array<QWidget*, design::kComponentCount> components = {
      Memo1,        Panel1,       Label1,       Label2,       Button1, Edit1,  Edit2,
      RadioButton1, RadioButton2, RadioButton3, RadioButton4, Button2, Button3};
  return components[id];
}

// Memo1, then the panel's controls, then the two "..." buttons.
void TForm1::SetTabOrder() {
  const auto order = design::TabOrder();
  for (size_t i = 1; i < order.size(); ++i) {
    QWidget::setTabOrder(Component(order[i - 1]), Component(order[i]));
  }
}

void TForm1::FormCreate(QObject* /*Sender*/) {
  LogFileName = design::kLogFileName;
  TimeMode = 0;
}

// Lays the controls out for the window's outer width W, frame included; a
// platform that reports no frame gives the client width. Heights and tops
// never change.
void TForm1::FormResize(QObject* /*Sender*/) {
  const int W = frameGeometry().width();
  resized_for_width_ = W;
  for (size_t i = 0; i < design::kComponentCount; ++i) {
    const design::Component& component = kComponents[i];
    if (component.follow == design::Follow::kNothing) continue;
    QWidget* control = Component(design::Id(i));
    const design::Bounds bounds = design::ResizedBounds(component, W);
    if (component.follow == design::Follow::kWidth) {
      control->resize(bounds.width, control->height());
    } else {
      control->move(bounds.left, control->y());
    }
  }
}

void TForm1::Button1Click(QObject* /*Sender*/) {
  Show(controller_->Copy(
      [this] {
        TimeMode =
            design::TimeModeFromChoices({RadioButton1->isChecked(), RadioButton2->isChecked(),
                                         RadioButton3->isChecked(), RadioButton4->isChecked()},
                                        TimeMode);
        return design::WindowRunRequest(Edit2->text().toStdString(), Edit1->text().toStdString(),
                                        TimeMode, LogFileName);
      },
      Button1->hasFocus()));
}

void TForm1::UndoActionExecute(QObject* /*Sender*/) { Show(controller_->UndoLast()); }

// What the controller decided a click or a key does, shown.
void TForm1::Show(const vendrel::Reaction& reaction) {
  using Kind = vendrel::Reaction::Kind;
  switch (reaction.kind) {
    case Kind::kNothing:
      return;
    case Kind::kStarted:
      memo_sink_->Follow();  // every run shows its lines from the first
      ShowRunning(true);
      return;
    case Kind::kStopping:
      Button1->setEnabled(false);
      return;
    case Kind::kRefused: {
      const design::BoxText box = design::RefusalBox(reaction.check.problem, reaction.folders);
      ShowBox(QMessageBox::Warning, box.text, box.detail);
      QLineEdit* field = reaction.check.problem.root == vendrel::Tree::kCopy ? Edit1 : Edit2;
      field->setFocus();
      field->selectAll();
      return;
    }
    case Kind::kAskSwap: {
      const design::BoxText question = design::SwapQuestion(reaction.check.swap, reaction.folders);
      QMessageBox box(QMessageBox::Warning, QString::fromLatin1(design::kApplicationTitle),
                      Utf8(question.text), QMessageBox::Yes | QMessageBox::No, this);
      box.setInformativeText(Utf8(question.detail));
      box.setDefaultButton(QMessageBox::No);
      Show(controller_->AnswerSwap(AskQuestion(box) == QMessageBox::Yes));
      return;
    }
    case Kind::kFailed: {
      const design::BoxText box = design::FailureBox(*reaction.failure);
      ShowBox(QMessageBox::Critical, box.text, box.detail);
      return;
    }
    case Kind::kClose:
      return;  // closeEvent's to act on
  }
}

void TForm1::TakeLines() {
  if (controller_->TakeLines(batch_) > 0) memo_sink_->Append(batch_);
}

// The worker has made its last line: the rest goes to Memo1, the controls
// come back, and what ended the run, if anything, is shown.
void TForm1::EndRun() {
  const vendrel::Ending ending = controller_->RunEnded();
  if (!ending.ended) return;
  TakeLines();
  ShowRunning(false);
  if (ending.refocus) Button1->setFocus();
  if (ending.failure) {
    const design::BoxText box = design::FailureBox(*ending.failure);
    ShowBox(QMessageBox::Critical, box.text, box.detail);
  }
  if (ending.close) close();
}

// While a run lasts the fields, the "..." buttons and the choices are
// disabled, and "Copy" is "Stop".
void TForm1::ShowRunning(bool running) {
  for (QWidget* control :
       std::initializer_list<QWidget*>{Edit1, Edit2, Button2, Button3, RadioButton1, RadioButton2,
                                       RadioButton3, RadioButton4}) {
    control->setEnabled(!running);
  }
  Button1->setText(running ? QString::fromLatin1(design::kStopCaption) : Caption(design::kButton1));
  Button1->setEnabled(true);
  UndoAction->setEnabled(controller_->CanUndo());
  if (running) {
    memo_timer_->start();
  } else {
    memo_timer_->stop();
  }
}

QMenu* TForm1::CreateMemoMenu() {
  QMenu* menu = Memo1->createStandardContextMenu();
  menu->addSeparator();
  QAction* copy_all = menu->addAction(QString::fromLatin1(design::kCopyAllCaption));
  copy_all->setEnabled(!Memo1->document()->isEmpty());
  connect(copy_all, &QAction::triggered, this, [this] { CopyAllLines(); });
  QAction* save = menu->addAction(QString::fromLatin1(design::kSaveListCaption));
  save->setEnabled(!Memo1->document()->isEmpty());
  connect(save, &QAction::triggered, this, [this] { SaveListAs(); });
  menu->addSeparator();
  menu->addAction(UndoAction);
  return menu;
}

void TForm1::CopyAllLines() { QGuiApplication::clipboard()->setText(Memo1->toPlainText()); }

void TForm1::SaveListAs() {
  const QString chosen = QFileDialog::getSaveFileName(
      this, QString::fromLatin1(design::kSaveListCaption), QStringLiteral("Vendrel.txt"),
      QStringLiteral("Text (*.txt);;All files (*)"));
  if (chosen.isEmpty()) return;
  const QByteArray text = (Memo1->toPlainText() + QLatin1Char('\n')).toUtf8();
  vendrel::RunFailure failure;
  if (!design::SaveList(chosen.toStdString(), std::string_view(text.constData(), text.size()),
                        failure)) {
    const design::BoxText box = design::FailureBox(failure);
    ShowBox(QMessageBox::Critical, box.text, box.detail);
  }
}

// Cancelling the picker leaves the field as the user typed it.
void TForm1::Button2Click(QObject* /*Sender*/) {
  const QString chosen =
      BrowseFolder(QString::fromLatin1(design::kCopyFolderTitle), Edit1->text(), false);
  if (!chosen.isEmpty()) Edit1->setText(chosen);
}

void TForm1::Button3Click(QObject* /*Sender*/) {
  const QString chosen =
      BrowseFolder(QString::fromLatin1(design::kOriginalFolderTitle), Edit2->text(), false);
  if (!chosen.isEmpty()) Edit2->setText(chosen);
}

void TForm1::DirProcess(const vendrel::Roots& roots) {
  vendrel::RunLog log(LogFileName);
  const TakeLinesAtEnd take([this] { TakeLines(); });
  vendrel::TreeWalk(controller_->file_system(), log, controller_->lines(), RunOptions())
      .DirProcess(roots);
}

vendrel::WalkOptions TForm1::RunOptions() const { return design::WindowWalkOptions(TimeMode); }

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  AlignControls();
  FormResize(this);
}

// A window manager reports the frame only once it has framed the window,
// which moves the window without resizing it: lay out again for the width
// with the frame.
void TForm1::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (frameGeometry().width() != resized_for_width_) {
    ApplyMinimumSize();
    FormResize(this);
  }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape && Running()) {
    Show(controller_->Escape(Button1->hasFocus()));
    return;
  }
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    const vendrel::Focus focus = button == nullptr   ? vendrel::Focus::kElsewhere
                                 : button == Button1 ? vendrel::Focus::kCopyButton
                                                     : vendrel::Focus::kOtherButton;
    switch (controller_->Enter(focus)) {
      case vendrel::EnterDoes::kClickFocused:
        button->click();
        break;
      case vendrel::EnterDoes::kCopy:
        Button1->click();
        break;
      case vendrel::EnterDoes::kNothing:
        break;
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

QSize TForm1::MinimumOuterSize() {
  return {design::MinimumOuterWidth(), design::kMinimumClientHeight};
}

// The minimum is the outer width's, frame included, as the layout rule
// is: the client's minimum follows the frame once the platform reports one.
void TForm1::ApplyMinimumSize() {
  const int frame = std::max(0, frameGeometry().width() - width());
  setMinimumSize(design::MinimumOuterWidth() - frame, design::kMinimumClientHeight);
}

// Closing during a run stops it; the window closes once it has stopped.
void TForm1::closeEvent(QCloseEvent* event) {
  const vendrel::Reaction reaction = controller_->Close(Button1->hasFocus());
  if (reaction.kind == vendrel::Reaction::Kind::kClose) {
    QWidget::closeEvent(event);
    return;
  }
  Show(reaction);
  event->ignore();
}

// The panel along the top, the message list filling the rest.
void TForm1::AlignControls() {
  const int panel_height = kComponents[design::kPanel1].bounds.height;
  Panel1->setGeometry(0, 0, width(), panel_height);
  Memo1->setGeometry(0, panel_height, width(), std::max(0, height() - panel_height));
}

void TForm1::Guarded(void (TForm1::*handler)(QObject*), QObject* sender) {
  try {
    (this->*handler)(sender);
  } catch (const std::exception&) {
    ShowError(std::current_exception());
  }
}

void TForm1::ShowError(const std::exception_ptr& failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  }
  ShowBox(QMessageBox::Critical, design::Sentence(text), {});
}

void TForm1::ShowBox(QMessageBox::Icon icon, const std::string& text, const std::string& detail) {
  QMessageBox box(icon, QString::fromLatin1(design::kApplicationTitle), Utf8(text), QMessageBox::Ok,
                  this);
  box.setInformativeText(Utf8(detail));
  ShowErrorBox(box);
}
