#include "window/Unit1.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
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

#include "transfer/copy_run.h"
#include "transfer/run_log.h"
#include "window/Folder.h"

std::string LogFileName;
int TimeMode = 0;

std::function<void(QMessageBox&)> ShowErrorBox = [](QMessageBox& box) { box.exec(); };

namespace {

// The window as designed: the client area, the outer size with a Windows
// frame (used to centre the window before its real frame is known), and the
// height of the panel above the message list.
constexpr int kClientWidth = 483;
constexpr int kClientHeight = 176;
constexpr int kDesignOuterWidth = 491;
constexpr int kDesignOuterHeight = 210;
constexpr int kPanelHeight = 66;
// The right edge of both labels, two pixels left of the fields, and the room
// left of it inside the panel's bevel.
constexpr int kLabelRight = 96;
constexpr int kLabelRoom = kLabelRight - 2;
// The width of each choice: at the design width its right edge meets the
// panel's bevel.
constexpr int kChoiceWidth = 81;

constexpr std::chrono::milliseconds kVisitPause{20};
// How often a run's new lines are moved into Memo1: often enough that a line
// shows well within a tenth of a second of being made, seldom enough that
// the list repaints for a batch of lines rather than for each.
constexpr std::chrono::milliseconds kMemoInterval{30};

const char kCaption[] = "Vendrel by Karvane (2009-11-18)";
const char kCopyCaption[] = "Copy";
const char kStopCaption[] = "Stop";
const char kNewFolderTitle[] = "Specify ALREADY COPIED folder with bad timestamps:";
const char kOriginalFolderTitle[] = "Specify ORIGINAL timestamped folder:";

// "MS Sans Serif" at 8 points where it is installed, else the system's own
// interface font at that size.
QFont DesignFont() {
  const QString designed = QStringLiteral("MS Sans Serif");
  QFont font = QFontDatabase::families().contains(designed)
                   ? QFont(designed)
                   : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(8);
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
void PlaceLabel(QLabel* label, int top, int width, int height) {
  width = std::max(width, std::min(label->sizeHint().width(), kLabelRoom));
  label->setGeometry(kLabelRight - width, top, width, height);
}

// Shows the lines a run gathered when it ends, however it ends.
class FlushAtEnd {
 public:
  explicit FlushAtEnd(MemoSink& sink) : sink_(sink) {}
  ~FlushAtEnd() { sink_.Flush(); }
  FlushAtEnd(const FlushAtEnd&) = delete;
  FlushAtEnd& operator=(const FlushAtEnd&) = delete;

 private:
  MemoSink& sink_;
};

}  // namespace

QString ErrorBoxText(const QString& message) {
  if (message.isEmpty() || message.back() <= QLatin1Char('.')) return message;
  return message + QLatin1Char('.');
}

TForm1::TForm1(QWidget* parent) : QWidget(parent), file_system_(vendrel::MakeNativeFileSystem()) {
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(QIcon(QStringLiteral(":/vendrel.svg")));
  setFont(DesignFont());
  CreateComponents();
  SetTabOrder();
  memo_sink_ = std::make_unique<MemoSink>(*Memo1);
  memo_timer_ = new QTimer(this);
  memo_timer_->setInterval(kMemoInterval);
  connect(memo_timer_, &QTimer::timeout, this, [this] { memo_sink_->Flush(); });

  resize(kClientWidth, kClientHeight);
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kDesignOuterWidth / 2, kDesignOuterHeight / 2));
  }

  connect(Button1, &QPushButton::clicked, this,
          [this] { Guarded(&TForm1::Button1Click, Button1); });
  connect(Button2, &QPushButton::clicked, this,
          [this] { Guarded(&TForm1::Button2Click, Button2); });
  connect(Button3, &QPushButton::clicked, this,
          [this] { Guarded(&TForm1::Button3Click, Button3); });
  FormCreate(this);
}

// A run still going when the window is destroyed (the application quit
// without closing it) is stopped; its end, posted to the window, is dropped.
TForm1::~TForm1() {
  if (!Running()) return;
  stop_.Request();
  run_.join();
}

void TForm1::SetFileSystem(std::unique_ptr<vendrel::FileSystem> file_system) {
  Q_ASSERT(!Running());
  file_system_ = std::move(file_system);
}

void TForm1::CreateComponents() {
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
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
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);

  auto label = [this](const char* name, const char* caption) {
    auto* control = new QLabel(QString::fromLatin1(caption), Panel1);
    control->setObjectName(QString::fromLatin1(name));
    control->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return control;
  };
  Label1 = label("Label1", "New files are in:");
  Label2 = label("Label2", "Original files are in:");
  FitFont({Label1, Label2}, kLabelRoom);
  PlaceLabel(Label1, 8, 75, 13);
  PlaceLabel(Label2, 32, 88, 13);

  auto button = [this](QWidget* parent, const char* name, const char* caption) {
    auto* control = new QPushButton(QString::fromLatin1(caption), parent);
    control->setObjectName(QString::fromLatin1(name));
    control->setAutoDefault(false);
    return control;
  };
  Button1 = button(Panel1, "Button1", "Copy");
  Button1->setGeometry(287, 13, 43, 28);

  auto edit = [this](const char* name, int top) {
    auto* control = new QLineEdit(Panel1);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(98, top, 161, 21);
    return control;
  };
  Edit1 = edit("Edit1", 4);
  Edit2 = edit("Edit2", 28);

  auto choice = [this](const char* name, const char* caption, int top) {
    auto* control = new QRadioButton(QString::fromLatin1(caption), Panel1);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(336, top, kChoiceWidth, 17);
    return control;
  };
  RadioButton1 = choice("RadioButton1", "Default", 0);
  RadioButton2 = choice("RadioButton2", "Creation", 16);
  RadioButton3 = choice("RadioButton3", "Access", 32);
  RadioButton4 = choice("RadioButton4", "Modification", 48);
  RadioButton1->setChecked(true);
  FitFont({RadioButton1, RadioButton2, RadioButton3, RadioButton4}, kChoiceWidth);

  // The "..." buttons belong to the window itself and lie over the panel,
  // whose origin is the window's, beside the fields they fill.
  Button2 = button(this, "Button2", "...");
  Button2->setGeometry(261, 4, 21, 21);
  Button3 = button(this, "Button3", "...");
  Button3->setGeometry(262, 28, 21, 21);
  Button2->raise();
  Button3->raise();
}

// Memo1, then the panel's controls, then the two "..." buttons.
void TForm1::SetTabOrder() {
  const std::array<QWidget*, 10> order = {Memo1,        Button1,      Edit1,        Edit2,
                                          RadioButton1, RadioButton2, RadioButton3, RadioButton4,
                                          Button2,      Button3};
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void TForm1::FormCreate(QObject* /*Sender*/) {
  LogFileName = "Vendrel.log";
  TimeMode = 0;
}

// Lays the controls out for the window's outer width W, frame included; a
// platform that reports no frame gives the client width.
void TForm1::FormResize(QObject* /*Sender*/) {
  const int W = frameGeometry().width();
  resized_for_width_ = W;
  for (QLineEdit* field : {Edit1, Edit2}) field->resize(std::max(0, W - 270), field->height());
  for (QPushButton* browse : {Button2, Button3}) browse->move(W - 170, browse->y());
  Button1->move(W - 140, Button1->y());
  for (QRadioButton* choice : {RadioButton1, RadioButton2, RadioButton3, RadioButton4}) {
    choice->move(W - 90, choice->y());
  }
}

void TForm1::Button1Click(QObject* /*Sender*/) {
  if (Running()) {
    RequestStop();
    return;
  }
  TimeMode = vendrel::TimeModeFromChoices({RadioButton1->isChecked(), RadioButton2->isChecked(),
                                           RadioButton3->isChecked(), RadioButton4->isChecked()},
                                          TimeMode);
  // The worker reads only its own copies: the window's state is the window
  // thread's.
  vendrel::WalkOptions options = RunOptions();
  options.stop = &stop_;
  stop_.Reset();
  run_error_ = nullptr;
  run_ =
      std::thread([this, options, log_file = LogFileName, new_folder = Edit1->text().toStdString(),
                   original_folder = Edit2->text().toStdString()] {
        try {
          vendrel::RunLog log(log_file);
          vendrel::CopyRun(*file_system_, log, *memo_sink_, new_folder, original_folder, options);
          log.Close();  // a failure to close is the log's failure too
        } catch (...) {
          run_error_ = std::current_exception();
        }
        QMetaObject::invokeMethod(
            this, [this] { EndRun(); }, Qt::QueuedConnection);
      });
  ShowRunning(true);
}

// Stop ends the run after the entry in hand; the button stays disabled
// until then, so that a second click cannot start the next run. Disabling
// it moves the focus away, so it comes back to "Copy" when the run ends.
void TForm1::RequestStop() {
  stop_.Request();
  refocus_button_ = refocus_button_ || Button1->hasFocus();
  Button1->setEnabled(false);
}

// The worker has made its last line: the rest goes to Memo1, the controls
// come back, and what ended the run, if anything, is shown.
void TForm1::EndRun() {
  run_.join();
  memo_sink_->Flush();
  ShowRunning(false);
  if (std::exchange(refocus_button_, false)) Button1->setFocus();
  if (const std::exception_ptr error = std::exchange(run_error_, nullptr)) ShowError(error);
  if (std::exchange(close_after_run_, false)) close();
}

// While a run lasts the fields, the "..." buttons and the choices are
// disabled, and "Copy" is "Stop".
void TForm1::ShowRunning(bool running) {
  for (QWidget* control :
       std::initializer_list<QWidget*>{Edit1, Edit2, Button2, Button3, RadioButton1, RadioButton2,
                                       RadioButton3, RadioButton4}) {
    control->setEnabled(!running);
  }
  Button1->setText(QString::fromLatin1(running ? kStopCaption : kCopyCaption));
  Button1->setEnabled(true);
  if (running) {
    memo_timer_->start();
  } else {
    memo_timer_->stop();
  }
}

// Cancelling the picker leaves the field as the user typed it.
void TForm1::Button2Click(QObject* /*Sender*/) {
  const QString chosen = BrowseFolder(QString::fromLatin1(kNewFolderTitle), Edit1->text(), false);
  if (!chosen.isEmpty()) Edit1->setText(chosen);
}

void TForm1::Button3Click(QObject* /*Sender*/) {
  const QString chosen =
      BrowseFolder(QString::fromLatin1(kOriginalFolderTitle), Edit2->text(), false);
  if (!chosen.isEmpty()) Edit2->setText(chosen);
}

void TForm1::DirProcess(const std::string& NewDir, const std::string& OrigDir) {
  vendrel::RunLog log(LogFileName);
  const FlushAtEnd flush(*memo_sink_);
  vendrel::TreeWalk(*file_system_, log, *memo_sink_, RunOptions()).DirProcess(NewDir, OrigDir);
}

vendrel::WalkOptions TForm1::RunOptions() const {
  vendrel::WalkOptions options;
  options.mode = static_cast<vendrel::TransferMode>(TimeMode);
  options.pause = kVisitPause;
  return options;
}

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
  if (frameGeometry().width() != resized_for_width_) FormResize(this);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!Running()) {
    QWidget::closeEvent(event);
    return;
  }
  close_after_run_ = true;
  RequestStop();
  event->ignore();
}

// The panel along the top, the message list filling the rest.
void TForm1::AlignControls() {
  Panel1->setGeometry(0, 0, width(), kPanelHeight);
  Memo1->setGeometry(0, kPanelHeight, width(), std::max(0, height() - kPanelHeight));
}

void TForm1::Guarded(void (TForm1::*handler)(QObject*), QObject* sender) {
  try {
    (this->*handler)(sender);
  } catch (const std::exception&) {
    ShowError(std::current_exception());
  }
}

void TForm1::ShowError(const std::exception_ptr& failure) {
  QString text;
  QString detail;
  try {
    std::rethrow_exception(failure);
  } catch (const vendrel::RunLogError& error) {
    text = QString::fromUtf8(error.what());
    detail = QStringLiteral("Run log: %1")
                 .arg(QDir::toNativeSeparators(
                     QFileInfo(QString::fromStdString(error.file_name())).absoluteFilePath()));
  } catch (const std::exception& error) {
    text = QString::fromUtf8(error.what());
  }
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle), ErrorBoxText(text),
                  QMessageBox::Ok, this);
  box.setInformativeText(detail);
  ShowErrorBox(box);
}
