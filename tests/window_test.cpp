// The main window and the folder picker, driven through their real widgets
// on Qt's offscreen platform.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_file_system.h"
#include "tests/test_support.h"
#include "window/Folder.h"
#include "window/Unit1.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vendrel::testing::FakeFileSystem;
using vendrel::testing::P;
using vendrel::testing::ReadFile;
using vendrel::testing::SampleTimes;
using vendrel::testing::SplitCrLf;
using vendrel::testing::TempFolder;
using vendrel::testing::WriteFile;

struct Times {
  timespec access;
  timespec write;
};

void SetTimes(const std::string& path, Times times) {
  const timespec both[2] = {times.access, times.write};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Times GetTimes(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_atim, status.st_mtim};
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Fixed fractional times, each field distinct.
constexpr Times kOriginalFileTimes = {{1'100'000'000, 123'456'789}, {1'200'000'000, 987'654'321}};
constexpr Times kOriginalFolderTimes = {{1'300'000'000, 111'111'111}, {1'400'000'000, 222'222'222}};

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A shown window in a fresh temporary current directory, with the error box
// replaced by a recorder.
class WindowTest : public ::testing::Test {
 protected:
  struct BoxSeen {
    QString title;
    QMessageBox::Icon icon;
    QString text;
    QString informative;
    // Whether the run had ended, its worker stopped and the controls back,
    // when the box appeared.
    bool window_idle;
  };

  void SetUp() override {
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(temp_.path());
    ShowErrorBox = [this](QMessageBox& box) {
      const bool idle = !form_->Running() && form_->Edit1->isEnabled() &&
                        form_->Button1->isEnabled() && form_->Button1->text() == "Copy";
      boxes_.push_back({box.windowTitle(), box.icon(), box.text(), box.informativeText(), idle});
    };
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }

  void TearDown() override {
    form_.reset();
    ShowErrorBox = [](QMessageBox& box) { box.exec(); };
    std::filesystem::current_path(previous_directory_);
  }

  std::vector<std::string> MemoLines() const {
    std::vector<std::string> lines;
    const QString text = form_->Memo1->toPlainText();
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    return lines;
  }

  void Type(QLineEdit* field, const std::string& text) {
    field->clear();
    QTest::keyClicks(field, Q(text));
  }

  static void Click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
  }

  // Waits, with the window's events going, until the run in progress ends.
  void WaitForRunEnd() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Running(); }, 10000)) << "the run goes on";
  }

  // Clicks "Copy" and waits for the run to end.
  void RunCopy() {
    Click(form_->Button1);
    ASSERT_TRUE(form_->Running());
    WaitForRunEnd();
  }

  // Resizes the client area and waits until the platform has delivered it.
  void ResizeClient(int width, int height) {
    form_->resize(width, height);
    QElapsedTimer waited;
    waited.start();
    while (form_->size() != QSize(width, height) && waited.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_EQ(form_->size(), QSize(width, height));
  }

  // The original tree "orig" with one folder holding one file, and its copy
  // "new" with the same entries.
  void MakeTrees() {
    for (const char* folder : {"orig", "orig/sub", "new", "new/sub"}) {
      std::filesystem::create_directory(temp_ / folder);
    }
    WriteFile(temp_ / "orig/sub/file.txt", "original");
    WriteFile(temp_ / "new/sub/file.txt", "copy");
    SetTimes(temp_ / "orig/sub/file.txt", kOriginalFileTimes);
    SetTimes(temp_ / "orig/sub", kOriginalFolderTimes);
  }

  TempFolder temp_;
  std::filesystem::path previous_directory_;
  std::vector<BoxSeen> boxes_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(WindowTest, StartsWithDefaultChosenAndEverythingEmpty) {
  EXPECT_TRUE(form_->RadioButton1->isChecked());
  for (QRadioButton* other : {form_->RadioButton2, form_->RadioButton3, form_->RadioButton4}) {
    EXPECT_FALSE(other->isChecked()) << other->text().toStdString();
  }
  EXPECT_TRUE(form_->Edit1->text().isEmpty());
  EXPECT_TRUE(form_->Edit2->text().isEmpty());
  EXPECT_TRUE(form_->Memo1->toPlainText().isEmpty());
  EXPECT_EQ(TimeMode, 0);
  EXPECT_EQ(LogFileName, "Vendrel.log");
  EXPECT_EQ(form_->windowTitle(), "Vendrel by Karvane (2009-11-18)");
  EXPECT_EQ(form_->size(), QSize(483, 176));
  // Centred on the screen, give or take the difference between the frame
  // assumed before showing and the platform's.
  const QPoint offset =
      form_->frameGeometry().center() - form_->screen()->availableGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 20) << offset.x() << "," << offset.y();
  EXPECT_FALSE(form_->windowIcon().pixmap(32).isNull()) << "the SVG icon did not load";
}

TEST_F(WindowTest, FontIsTheDesignedOneOrTheSystemsAtEightPoints) {
  const QString expected = QFontDatabase::families().contains("MS Sans Serif")
                               ? QStringLiteral("MS Sans Serif")
                               : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  EXPECT_EQ(form_->font().family(), expected);
  EXPECT_EQ(form_->font().pointSize(), 8);
}

TEST_F(WindowTest, ComponentsHaveTheirCaptionsParentsAndFixedBounds) {
  struct Row {
    QWidget* widget;
    QWidget* parent;
    QString caption;
    int top;
    int height;
  };
  TForm1& f = *form_;
  const Row rows[] = {
      {f.Panel1, &f, {}, 0, 66},
      {f.Memo1, &f, {}, 66, 110},
      {f.Label1, f.Panel1, "New files are in:", 8, 13},
      {f.Label2, f.Panel1, "Original files are in:", 32, 13},
      {f.Button1, f.Panel1, "Copy", 13, 28},
      {f.Edit1, f.Panel1, {}, 4, 21},
      {f.Edit2, f.Panel1, {}, 28, 21},
      {f.RadioButton1, f.Panel1, "Default", 0, 17},
      {f.RadioButton2, f.Panel1, "Creation", 16, 17},
      {f.RadioButton3, f.Panel1, "Access", 32, 17},
      {f.RadioButton4, f.Panel1, "Modification", 48, 17},
      {f.Button2, &f, "...", 4, 21},
      {f.Button3, &f, "...", 28, 21},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.widget->objectName().toStdString());
    EXPECT_EQ(row.widget->parentWidget(), row.parent);
    if (auto* label = qobject_cast<QLabel*>(row.widget)) {
      EXPECT_EQ(label->text(), row.caption);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(row.widget)) {
      EXPECT_EQ(button->text(), row.caption);
    }
    EXPECT_EQ(row.widget->y(), row.top);
    EXPECT_EQ(row.widget->height(), row.height);
    // (A push button's size hint has a style minimum; its captions are short.)
    if (!row.caption.isEmpty() && !qobject_cast<QPushButton*>(row.widget)) {
      EXPECT_LE(row.widget->sizeHint().width(), row.widget->width()) << "the caption is cut";
    }
  }
  // The labels end beside the fields; the fields start at 98.
  EXPECT_EQ(f.Label1->geometry().right() + 1, 96);
  EXPECT_EQ(f.Label2->geometry().right() + 1, 96);
  EXPECT_GE(f.Label2->x(), 0);
  EXPECT_EQ(f.Edit1->x(), 98);
  EXPECT_EQ(f.Edit2->x(), 98);
  // The "..." buttons lie over the panel, not under it.
  EXPECT_EQ(f.childAt(f.Button2->geometry().center()), f.Button2);
  EXPECT_EQ(f.childAt(f.Button3->geometry().center()), f.Button3);
}

TEST_F(WindowTest, TabGoesFromTheMessageListThroughThePanelToTheBrowseButtons) {
  TForm1& f = *form_;
  const std::vector<QWidget*> expected = {
      f.Memo1,        f.Button1,      f.Edit1,        f.Edit2,   f.RadioButton1,
      f.RadioButton2, f.RadioButton3, f.RadioButton4, f.Button2, f.Button3};
  std::vector<QWidget*> chain;
  QWidget* widget = f.Memo1;
  do {
    if (widget->focusPolicy() & Qt::TabFocus) chain.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != f.Memo1 && chain.size() < 20);
  EXPECT_EQ(chain, expected);
}

TEST_F(WindowTest, MessageListIsReadOnlySelectableWithAVerticalScrollBarOnly) {
  QPlainTextEdit& memo = *form_->Memo1;
  EXPECT_TRUE(memo.isReadOnly());
  EXPECT_TRUE(memo.textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(memo.textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Typing into it changes nothing; its lines can be selected and copied.
  QTest::keyClicks(&memo, "typed");
  EXPECT_TRUE(memo.toPlainText().isEmpty());
  RunCopy();
  QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "*** Starting...\n*** Finished");
}

// The layout rule works on the outer width, frame included: the offscreen
// platform reports a frame, so the client area is narrower than W.
TEST_F(WindowTest, LayoutFollowsTheOuterWidth) {
  const int frame = form_->frameGeometry().width() - form_->width();
  ASSERT_GE(frame, 0);
  struct Row {
    int outer_width;
    int field_width, browse_left, copy_left, choice_left;
  };
  const Row rows[] = {
      {491, 221, 321, 351, 401},  // the design width
      {591, 321, 421, 451, 501},  // widened by 100
  };
  TForm1& f = *form_;
  const QRect label1 = f.Label1->geometry();
  const QRect label2 = f.Label2->geometry();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outer_width);
    ResizeClient(row.outer_width - frame, 176);
    ASSERT_EQ(f.frameGeometry().width(), row.outer_width);
    EXPECT_EQ(f.Edit1->width(), row.field_width);
    EXPECT_EQ(f.Edit2->width(), row.field_width);
    EXPECT_EQ(f.Button2->x(), row.browse_left);
    EXPECT_EQ(f.Button3->x(), row.browse_left);
    EXPECT_EQ(f.Button1->x(), row.copy_left);
    for (QRadioButton* choice : {f.RadioButton1, f.RadioButton2, f.RadioButton3, f.RadioButton4}) {
      EXPECT_EQ(choice->x(), row.choice_left);
    }
    EXPECT_EQ(f.Label1->geometry(), label1);
    EXPECT_EQ(f.Label2->geometry(), label2);
    EXPECT_EQ(f.Panel1->geometry(), QRect(0, 0, f.width(), 66));
    EXPECT_EQ(f.Memo1->geometry(), QRect(0, 66, f.width(), 110));
  }
}

TEST_F(WindowTest, NarrowWindowShrinksTheFieldsToNothing) {
  const int frame = form_->frameGeometry().width() - form_->width();
  ResizeClient(200 - frame, 100);
  EXPECT_EQ(form_->Edit1->width(), 0);
  EXPECT_EQ(form_->Memo1->height(), 34);
}

TEST_F(WindowTest, CopyReportsEachStepAndEachRunAppendsBelowTheLast) {
  MakeTrees();
  const std::string original = temp_ / "orig";
  const std::string copy = temp_ / "new";
  Type(form_->Edit1, copy);
  Type(form_->Edit2, original);
  RunCopy();

  const std::vector<std::string> first_run = {
      "*** Starting...",
      "*** Original directory: " + original + "/",
      "Modified: " + copy + "/sub",
      "*** Original directory: " + original + "/sub/",
      "Modified: " + copy + "/sub/file.txt",
      "*** Finished",
  };
  EXPECT_THAT(MemoLines(), ElementsAreArray(first_run));
  EXPECT_TRUE(boxes_.empty());
  const Times file = GetTimes(temp_ / "new/sub/file.txt");
  EXPECT_TRUE(file.access == kOriginalFileTimes.access);
  EXPECT_TRUE(file.write == kOriginalFileTimes.write);
  EXPECT_TRUE(GetTimes(temp_ / "new/sub").write == kOriginalFolderTimes.write);

  std::filesystem::remove(temp_ / "new/sub/file.txt");
  RunCopy();
  std::vector<std::string> both_runs = first_run;
  for (const std::string& line : {
           std::string("*** Starting..."),
           "*** Original directory: " + original + "/",
           "Modified: " + copy + "/sub",
           "*** Original directory: " + original + "/sub/",
           "Not copied: " + original + "/sub/file.txt",
           std::string("*** Finished"),
       }) {
    both_runs.push_back(line);
  }
  EXPECT_THAT(MemoLines(), ElementsAreArray(both_runs));

  // The run log in the current directory: two headers, then the record.
  const std::vector<std::string> log = SplitCrLf(ReadFile("Vendrel.log"));
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "");
  EXPECT_THAT(log[1], HasSubstr(" Copying timestamps from " + original + " to " + copy));
  EXPECT_EQ(log[2], "");
  EXPECT_THAT(log[4], HasSubstr(" Not copied: \"" + original + "/sub/file.txt\""));
}

TEST_F(WindowTest, EmptyFieldsStillPauseAndWriteTheHeader) {
  QElapsedTimer timer;
  timer.start();
  RunCopy();
  EXPECT_GE(timer.elapsed(), 20);
  EXPECT_THAT(MemoLines(), ElementsAre("*** Starting...", "*** Finished"));
  const std::vector<std::string> log = SplitCrLf(ReadFile("Vendrel.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[1], ::testing::EndsWith(" Copying timestamps from  to "));
}

TEST_F(WindowTest, TheChoiceIsReadAtEachClick) {
  MakeTrees();
  Type(form_->Edit1, temp_ / "new");
  Type(form_->Edit2, temp_ / "orig");
  struct Step {
    QRadioButton* choice;
    int mode;
    timespec expected_write;  // the counterpart's write time after the run
  };
  const Step steps[] = {
      {form_->RadioButton3, 2, kOriginalFileTimes.access},  // "Access": all from last access
      {form_->RadioButton1, 0, kOriginalFileTimes.write},   // "Default": each its own
  };
  int previous_mode = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.choice->text().toStdString());
    Click(step.choice);
    ASSERT_TRUE(step.choice->isChecked());
    EXPECT_EQ(TimeMode, previous_mode) << "the mode changes only when a run starts";
    RunCopy();
    EXPECT_EQ(TimeMode, step.mode);
    EXPECT_TRUE(GetTimes(temp_ / "new/sub/file.txt").write == step.expected_write);
    previous_mode = step.mode;
  }
}

// DirProcess is the walk alone, with the window's mode and message list.
TEST_F(WindowTest, DirProcessWalksWithTheCurrentModeIntoTheMessageList) {
  MakeTrees();
  const std::string original = temp_ / "orig";
  const std::string copy = temp_ / "new";
  TimeMode = 3;  // "Modification": all three from the last write
  form_->DirProcess({.original = original, .copy = copy});
  EXPECT_THAT(MemoLines(),
              ElementsAre("*** Original directory: " + original + "/", "Modified: " + copy + "/sub",
                          "*** Original directory: " + original + "/sub/",
                          "Modified: " + copy + "/sub/file.txt"));
  EXPECT_TRUE(GetTimes(temp_ / "new/sub/file.txt").access == kOriginalFileTimes.write);
}

TEST_F(WindowTest, ErrorBoxTextEndsWithAFullStop) {
  const std::pair<QString, QString> rows[] = {
      {"Disk full", "Disk full."},
      {"I/O error 5", "I/O error 5."},
      {"Already stopped.", "Already stopped."},
      {"Ends in a bracket)", "Ends in a bracket)"},  // ')' sorts before '.'
      {"Ends in a comma,", "Ends in a comma,"},
      {"Ends in a slash/", "Ends in a slash/."},  // '/' sorts after '.'
      {"", ""},
  };
  for (const auto& [message, shown] : rows) {
    EXPECT_EQ(ErrorBoxText(message), shown) << message.toStdString();
  }
}

// A run log that cannot be written ends the run with the standard error box;
// the window is usable afterwards and the next run completes.
TEST_F(WindowTest, LogFailureShowsTheErrorBoxAndTheWindowStaysUsable) {
  MakeTrees();
  std::filesystem::remove(temp_ / "new/sub/file.txt");  // the walk writes a record
  const std::string original = temp_ / "orig";
  const std::string copy = temp_ / "new";
  Type(form_->Edit1, copy);
  Type(form_->Edit2, original);
  // The header's size: an empty line, then the stamp and both folders.
  const rlim_t header = 2 + 19 + 25 + original.size() + 4 + copy.size() + 2;

  struct Case {
    const char* name;
    std::string log_file;
    rlim_t file_size_limit;  // RLIM_INFINITY: none
    std::vector<std::string> lines;
    const char* reason;
  };
  const Case cases[] = {
      // Failing at the header: nothing reaches the message list.
      {"folder of the log missing",
       temp_ / "missing/Vendrel.log",
       RLIM_INFINITY,
       {},
       "No such file or directory."},
      // Failing at the walk's record: the run ends without "*** Finished".
      {"log full after the header",
       "Vendrel.log",
       header,
       {"*** Starting...", "*** Original directory: " + original + "/",
        "Modified: " + copy + "/sub", "*** Original directory: " + original + "/sub/",
        "Not copied: " + original + "/sub/file.txt"},
       "File too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->Memo1->clear();
    boxes_.clear();
    std::filesystem::remove("Vendrel.log");
    LogFileName = c.log_file;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = c.file_size_limit;
    auto* const previous_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a kill
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    RunCopy();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_THAT(MemoLines(), ElementsAreArray(c.lines));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, "Vendrel");
    EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes_[0].text, c.reason);
    EXPECT_THAT(boxes_[0].informative.toStdString(), HasSubstr(c.log_file.substr(1)));
    EXPECT_TRUE(boxes_[0].window_idle) << "the box came before the run had ended";

    // Usable afterwards: the next run completes.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    LogFileName = "Vendrel.log";
    RunCopy();
    EXPECT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(MemoLines().back(), "*** Finished");
  }
}

// Holds each of the walk's pauses until the test releases it, so that a test
// can look at the window while its run is still going.
class PauseGate {
 public:
  // The run's worker, at every folder visit.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int mine = ++reached_;
    // Not for ever: a walk on the window's own thread would hold the test
    // too; given up on, it fails the test instead.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_ >= mine; })) {
      ADD_FAILURE() << "pause " << mine << " was never released";
      released_ = std::numeric_limits<int>::max();
    }
  }
  // The window's thread: waits, the window's events going, until the walk is
  // held at pause `n` (counted from 1).
  bool WaitUntilHeldAt(int n) {
    return QTest::qWaitFor([&] {
      const std::lock_guard<std::mutex> lock(mutex_);
      return reached_ >= n;
    });
  }
  void Release(int n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = n;
    changed_.notify_all();
  }
  void ReleaseAll() { Release(std::numeric_limits<int>::max()); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;
  int released_ = 0;
};

// The fake file layer with its pauses held at the gate.
class HeldFileSystem final : public vendrel::FileSystem {
 public:
  HeldFileSystem(FakeFileSystem& fake, PauseGate& gate) : fake_(fake), gate_(gate) {}
  void Pause(std::chrono::milliseconds) override { gate_.Pass(); }
  vendrel::Result OpenRoot(const std::string& path, vendrel::Tree tree,
                           std::unique_ptr<vendrel::Folder>& folder) override {
    return fake_.OpenRoot(path, tree, folder);
  }
  vendrel::Result OpenSubfolder(vendrel::Folder& parent, const std::string& name,
                                vendrel::Tree tree,
                                std::unique_ptr<vendrel::Folder>& folder) override {
    return fake_.OpenSubfolder(parent, name, tree, folder);
  }
  bool ReadEntry(vendrel::Folder& folder, vendrel::FolderEntry& entry) override {
    return fake_.ReadEntry(folder, entry);
  }
  vendrel::Result StatEntry(vendrel::Folder& folder, const std::string& name,
                            vendrel::EntryInfo& info) override {
    return fake_.StatEntry(folder, name, info);
  }
  vendrel::Result SetTimes(vendrel::Folder& folder, const std::string& name,
                           const vendrel::FileTimes& times,
                           const vendrel::OriginalEntry* original) override {
    return fake_.SetTimes(folder, name, times, original);
  }

 private:
  FakeFileSystem& fake_;
  PauseGate& gate_;
};

// The window walking an in-memory tree whose pauses the test releases:
//   orig/Gone (no counterpart, and first: capitals sort first), orig/a/f, orig/b/f; new/a/f,
//   new/b/f.
// Pause 1 comes before the root's visit, pause 2 before a's, pause 3 before b's.
class HeldRunTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    fake_.AddFolder("orig");
    fake_.AddFolder("new");
    fake_.AddFile(P("orig/Gone"), SampleTimes(1));
    for (const char* folder : {"a", "b"}) {
      for (const char* root : {"orig/", "new/"}) {
        const std::string path = std::string(root) + folder;
        const bool original = root[0] == 'o';
        fake_.AddFolder(P(path), original ? SampleTimes(2) : vendrel::FileTimes{});
        fake_.AddFile(P(path + "/f"), original ? SampleTimes(3) : vendrel::FileTimes{});
      }
    }
    form_->SetFileSystem(std::make_unique<HeldFileSystem>(fake_, gate_));
    Type(form_->Edit1, "new");
    Type(form_->Edit2, "orig");
  }

  void TearDown() override {
    gate_.ReleaseAll();  // a run still held would keep the window from closing
    WindowTest::TearDown();
  }

  // Waits until Memo1 shows exactly `lines`.
  void ExpectMemo(const std::vector<std::string>& lines) {
    (void)QTest::qWaitFor(
        [&] { return MemoLines() == lines; });  // the check below says what is shown
    EXPECT_THAT(MemoLines(), ElementsAreArray(lines));
  }

  // The controls a run disables, and whether each is enabled and "Copy"
  // reads as `idle` requires.
  void ExpectControls(bool idle) {
    TForm1& f = *form_;
    for (QWidget* control :
         std::initializer_list<QWidget*>{f.Edit1, f.Edit2, f.Button2, f.Button3, f.RadioButton1,
                                         f.RadioButton2, f.RadioButton3, f.RadioButton4}) {
      EXPECT_EQ(control->isEnabled(), idle) << control->objectName().toStdString();
    }
    EXPECT_EQ(f.Button1->text(), idle ? "Copy" : "Stop");
    EXPECT_TRUE(f.Memo1->isEnabled()) << "the list can be read and scrolled during a run";
  }

  std::vector<std::string> UpToA() const {
    return {"*** Starting...", "*** Original directory: " + P("orig/"),
            "Not copied: " + P("orig/Gone"), "Modified: " + P("new/a")};
  }

  FakeFileSystem fake_;
  PauseGate gate_;
};

TEST_F(HeldRunTest, LinesShowWhileTheRunGoesAndTheWindowKeepsWorking) {
  Click(form_->Button1);
  ASSERT_TRUE(form_->Running());
  ExpectControls(false);
  EXPECT_TRUE(form_->Button1->isEnabled());

  ASSERT_TRUE(gate_.WaitUntilHeldAt(1));
  ExpectMemo({"*** Starting..."});
  gate_.Release(1);
  ASSERT_TRUE(gate_.WaitUntilHeldAt(2));
  ExpectMemo(UpToA());

  // Held in the middle of the walk, the window lays out, moves and paints.
  const int frame = form_->frameGeometry().width() - form_->width();
  ResizeClient(591 - frame, 200);
  EXPECT_EQ(form_->Edit1->width(), 321);
  EXPECT_EQ(form_->Memo1->height(), 200 - 66);
  form_->move(form_->pos() + QPoint(30, 20));
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->Button1->x() == 451; }));
  form_->Memo1->viewport()->repaint();
  EXPECT_TRUE(form_->Running());

  gate_.ReleaseAll();
  WaitForRunEnd();
  std::vector<std::string> all = UpToA();
  for (const std::string& line :
       {"*** Original directory: " + P("orig/a/"), "Modified: " + P("new/a/f"),
        "Modified: " + P("new/b"), "*** Original directory: " + P("orig/b/"),
        "Modified: " + P("new/b/f"), std::string("*** Finished")}) {
    all.push_back(line);
  }
  EXPECT_THAT(MemoLines(), ElementsAreArray(all));
  ExpectControls(true);
  EXPECT_EQ(fake_.Find(P("new/b/f"))->times, SampleTimes(3));
}

TEST_F(HeldRunTest, StopEndsTheRunAfterTheEntryInHandWithTheLogWhole) {
  Click(form_->Button1);
  gate_.Release(1);
  ASSERT_TRUE(gate_.WaitUntilHeldAt(2));  // a's visit is the entry in hand
  form_->Button1->setFocus();
  Click(form_->Button1);
  EXPECT_FALSE(form_->Button1->isEnabled()) << "a second click would start the next run";
  EXPECT_EQ(form_->Button1->text(), "Stop");
  EXPECT_TRUE(form_->Running());

  gate_.ReleaseAll();
  WaitForRunEnd();
  std::vector<std::string> stopped = UpToA();
  stopped.push_back("*** Original directory: " + P("orig/a/"));
  stopped.push_back("*** Stopped");
  EXPECT_THAT(MemoLines(), ElementsAreArray(stopped));
  ExpectControls(true);
  EXPECT_TRUE(form_->Button1->isEnabled());
  EXPECT_TRUE(form_->Button1->hasFocus()) << "the focus did not come back to \"Copy\"";
  EXPECT_THAT(fake_.set_calls(), ElementsAre(P("new/a"))) << "nothing after the stop got times";

  // Every record whole, each ended by CR LF: the header and the one entry.
  const std::string log = ReadFile("Vendrel.log");
  EXPECT_TRUE(log.ends_with("\r\n"));
  const std::vector<std::string> records = SplitCrLf(log);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "");
  EXPECT_THAT(records[1], ::testing::MatchesRegex(std::string(vendrel::testing::kLogStamp) +
                                                  " Copying timestamps from orig to new"));
  EXPECT_THAT(records[2], ::testing::MatchesRegex(std::string(vendrel::testing::kLogStamp) +
                                                  " Not copied: \"" + P("orig/Gone") + "\""));

  // The next run starts afresh and finishes.
  Click(form_->Button1);
  WaitForRunEnd();
  EXPECT_EQ(MemoLines().back(), "*** Finished");
}

TEST_F(HeldRunTest, ClosingDuringARunStopsItThenCloses) {
  Click(form_->Button1);
  gate_.Release(1);
  ASSERT_TRUE(gate_.WaitUntilHeldAt(2));
  EXPECT_FALSE(form_->close()) << "the window waits for the run to stop";
  EXPECT_TRUE(form_->isVisible());
  EXPECT_FALSE(form_->Button1->isEnabled());

  gate_.ReleaseAll();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form_->isVisible(); }));
  EXPECT_FALSE(form_->Running());
  EXPECT_EQ(MemoLines().back(), "*** Stopped");
  EXPECT_THAT(fake_.set_calls(), ElementsAre(P("new/a")));
}

// A window destroyed during a run (the application quitting) stops the run
// and waits for its worker rather than leaving it to write into a dead list.
TEST_F(HeldRunTest, DestroyingTheWindowDuringARunStopsIt) {
  Click(form_->Button1);
  ASSERT_TRUE(gate_.WaitUntilHeldAt(1));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate_.ReleaseAll();
  });
  form_.reset();
  release.join();
  EXPECT_TRUE(fake_.set_calls().empty());
}

TEST_F(HeldRunTest, TheListFollowsTheNewestLineUnlessScrolledUp) {
  // Enough entries in a and b to overflow the list several times over.
  for (int i = 0; i < 40; ++i) {
    for (const char* root : {"orig/", "new/"}) {
      fake_.AddFile(P(std::string(root) + "a/x" + std::to_string(i)));
      fake_.AddFile(P(std::string(root) + "b/x" + std::to_string(i)));
    }
  }
  QScrollBar* bar = form_->Memo1->verticalScrollBar();
  Click(form_->Button1);
  gate_.Release(2);
  ASSERT_TRUE(gate_.WaitUntilHeldAt(3));  // a's lines made, b's to come
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Memo1->blockCount() >= 45; }));
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "following the newest line";

  // The user selects the first line, then scrolls up to the middle.
  form_->Memo1->moveCursor(QTextCursor::Start);
  form_->Memo1->moveCursor(QTextCursor::Down, QTextCursor::KeepAnchor);
  const QString selected = form_->Memo1->textCursor().selectedText();
  ASSERT_FALSE(selected.isEmpty());
  bar->setValue(bar->maximum() / 2);
  const int kept = bar->value();
  ASSERT_GT(kept, 0);
  gate_.ReleaseAll();
  WaitForRunEnd();
  EXPECT_EQ(MemoLines().back(), "*** Finished");
  EXPECT_EQ(bar->value(), kept) << "the list moved under the user";
  EXPECT_EQ(form_->Memo1->textCursor().selectedText(), selected);

  // Back at the end, it follows again.
  bar->setValue(bar->maximum());
  Click(form_->Button1);
  WaitForRunEnd();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(MemoLines().back(), "*** Finished");
}

// Runs `check` on the folder dialog once it is open, then closes it (by
// accepting when `check` returns true). Returns whether it ever opened.
class DialogDriver {
 public:
  explicit DialogDriver(std::function<bool(QFileDialog&)> check) : check_(std::move(check)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      timer_.stop();
      opened_ = true;
      if (check_(*dialog)) {
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept() is protected
      }
      if (dialog->isVisible()) dialog->reject();
    });
    timer_.start();
  }
  bool opened() const { return opened_; }

 private:
  std::function<bool(QFileDialog&)> check_;
  QTimer timer_;
  bool opened_ = false;
};

TEST_F(WindowTest, BrowseButtonsOpenTheFolderDialogAndFillTheirField) {
  std::filesystem::create_directories(temp_ / "typed/folder");
  std::filesystem::create_directories(temp_ / "chosen");
  struct Case {
    QPushButton* button;
    QLineEdit* field;
    const char* title;
  };
  const Case cases[] = {
      {form_->Button2, form_->Edit1, "Specify ALREADY COPIED folder with bad timestamps:"},
      {form_->Button3, form_->Edit2, "Specify ORIGINAL timestamped folder:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string typed = temp_ / "typed/folder";
    Type(c.field, typed);
    DialogDriver driver([&](QFileDialog& dialog) {
      EXPECT_EQ(dialog.windowTitle(), c.title);
      EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
      EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
      EXPECT_THAT(dialog.selectedFiles(), ElementsAre(Q(typed)));
      auto* copy_folder = dialog.findChild<QToolButton*>("newFolderButton");
      EXPECT_TRUE(copy_folder == nullptr || !copy_folder->isVisible());
      EXPECT_TRUE(copy_folder == nullptr || !copy_folder->isEnabled());
      auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
      EXPECT_NE(name, nullptr);
      if (name == nullptr) return false;
      // Typed over the preselection, as a user would, with the focus in the
      // field (the dialog leaves a field with focus alone when its list's
      // selection changes).
      QApplication::setActiveWindow(&dialog);
      name->setFocus();
      EXPECT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }));
      QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(name, Q(temp_ / "chosen"));
      EXPECT_EQ(name->text(), Q(temp_ / "chosen"));
      return true;
    });
    QTest::mouseClick(c.button, Qt::LeftButton);
    EXPECT_TRUE(driver.opened());
    EXPECT_EQ(InitialFolder, Q(typed));
    EXPECT_EQ(c.field->text(), QDir::toNativeSeparators(Q(temp_ / "chosen")));
  }
}

TEST_F(WindowTest, CancellingTheFolderDialogKeepsTheTypedText) {
  const std::string texts[] = {"", "not a folder", temp_.path().string()};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Type(form_->Edit1, text);
    DialogDriver driver([](QFileDialog&) { return false; });
    QTest::mouseClick(form_->Button2, Qt::LeftButton);
    EXPECT_TRUE(driver.opened());
    EXPECT_EQ(form_->Edit1->text(), Q(text));
  }
}

TEST(BrowseFolderTest, OffersTheNewFolderButtonOnlyWhenAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    bool shown = !allowed;
    DialogDriver driver([&](QFileDialog& dialog) {
      auto* button = dialog.findChild<QToolButton*>("newFolderButton");
      shown = button != nullptr && !button->isHidden() && button->isEnabled();
      return false;
    });
    EXPECT_TRUE(BrowseFolder("Title", {}, allowed).isEmpty());
    EXPECT_TRUE(driver.opened());
    EXPECT_EQ(shown, allowed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Headless by default, also when the binary is run by hand or listed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
