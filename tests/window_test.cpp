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
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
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
#include "transfer/core/forwarding_file_system.h"
#include "transfer/walk/time_compare.h"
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
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  };

  void SetUp() override {
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(temp_.path());
    ShowErrorBox = [this](QMessageBox& box) {
      const bool idle = !form_->Running() && form_->Edit1->isEnabled() &&
                        form_->Button1->isEnabled() && form_->Button1->text() == "Copy";
      boxes_.push_back({box.windowTitle(), box.icon(), box.text(), box.informativeText(), idle});
    };
    AskQuestion = [this](QMessageBox& box) {
      QPushButton* preset = box.defaultButton();
      questions_.push_back(
          {box.windowTitle(), box.icon(), box.text(), box.informativeText(), !form_->Running(),
           box.standardButtons(),
           preset != nullptr ? box.standardButton(preset) : QMessageBox::NoButton});
      return answer_;
    };
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }

  void TearDown() override {
    form_.reset();
    ShowErrorBox = [](QMessageBox& box) { box.exec(); };
    AskQuestion = [](QMessageBox& box) {
      return static_cast<QMessageBox::StandardButton>(box.exec());
    };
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

  // What the summary line adds for the new tree `root` on this machine's
  // file system: which times it cannot hold, as vendrel-cli says too.
  static std::string NotHeld(const std::string& root) {
    const auto fs = vendrel::MakeNativeFileSystem();
    std::unique_ptr<vendrel::Folder> folder;
    if (!fs->OpenRoot(root, vendrel::Tree::kCopy, folder).ok()) return {};
    const std::string note = vendrel::TimesNotHeldNote(*fs, *folder);
    return note.empty() ? std::string() : "; " + note;
  }

  TempFolder temp_;
  // Every run's journal goes here, none among the user's own.
  vendrel::testing::StateHome state_{temp_ / "state"};
  std::filesystem::path previous_directory_;
  std::vector<BoxSeen> boxes_;
  std::vector<BoxSeen> questions_;
  QMessageBox::StandardButton answer_ = QMessageBox::No;  // to every question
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
  // The keyboard starts in the first folder field; the tab order stays.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->Edit1->hasFocus(); }))
      << "the focus is on "
      << (QApplication::focusWidget() != nullptr
              ? QApplication::focusWidget()->objectName().toStdString()
              : std::string("nothing"));
  EXPECT_TRUE(form_->Button1->isDefault()) << "Copy is the button Enter presses";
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
  MakeTrees();
  Type(form_->Edit1, temp_ / "new");
  Type(form_->Edit2, temp_ / "orig");
  RunCopy();
  QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), memo.toPlainText());
  EXPECT_THAT(QApplication::clipboard()->text().toStdString(), HasSubstr("*** Finished\n*** "));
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

// Made narrower than its minimum (220 wide, as a user dragged it), the
// window stops at the size where no control covers another; at the design
// width none does either.
TEST_F(WindowTest, NoControlCoversAnotherDownToTheSmallestSize) {
  const int frame = form_->frameGeometry().width() - form_->width();
  TForm1& f = *form_;
  const std::vector<QWidget*> controls = {
      f.Label1,       f.Label2,       f.Button1,      f.Edit1,   f.Edit2,  f.RadioButton1,
      f.RadioButton2, f.RadioButton3, f.RadioButton4, f.Button2, f.Button3};
  const QSize smallest = TForm1::MinimumOuterSize();
  for (const int asked : {491, 220}) {
    SCOPED_TRACE(asked);
    form_->resize(asked - frame, 60);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.frameGeometry().width(), std::max(asked, smallest.width()));
    EXPECT_GE(f.height(), smallest.height());
    EXPECT_GT(f.Memo1->height(), 40) << "a few lines of the list show";
    for (size_t i = 0; i < controls.size(); ++i) {
      const QRect a(controls[i]->mapTo(&f, QPoint(0, 0)), controls[i]->size());
      EXPECT_TRUE(f.rect().contains(a)) << controls[i]->objectName().toStdString();
      EXPECT_GT(a.width(), 0) << controls[i]->objectName().toStdString();
      for (size_t j = i + 1; j < controls.size(); ++j) {
        // The choices' design overlaps them by a pixel, as a column of four.
        if (qobject_cast<QRadioButton*>(controls[i]) && qobject_cast<QRadioButton*>(controls[j])) {
          continue;
        }
        const QRect b(controls[j]->mapTo(&f, QPoint(0, 0)), controls[j]->size());
        EXPECT_FALSE(a.intersects(b)) << controls[i]->objectName().toStdString() << " and "
                                      << controls[j]->objectName().toStdString();
      }
    }
  }
}

TEST_F(WindowTest, CopyReportsEachStepAndEachRunAppendsBelowTheLast) {
  MakeTrees();
  const std::string original = temp_ / "orig";
  const std::string copy = temp_ / "new";
  Type(form_->Edit1, copy);
  Type(form_->Edit2, original);
  RunCopy();

  // The first line names both folders and the mode, the last sums it up.
  const std::string heading = "*** Copying timestamps from " + original + " to " + copy;
  const std::vector<std::string> first_run = {
      heading + " (Default)",
      "*** Starting...",
      "*** Original directory: " + original + "/",
      "Modified: " + copy + "/sub",
      "*** Original directory: " + original + "/sub/",
      "Modified: " + copy + "/sub/file.txt",
      "*** Finished",
      "*** 2 modified, 0 not copied, 0 not modified" + NotHeld(copy),
  };
  EXPECT_THAT(MemoLines(), ElementsAreArray(first_run));
  EXPECT_TRUE(boxes_.empty());
  const Times file = GetTimes(temp_ / "new/sub/file.txt");
  EXPECT_TRUE(file.access == kOriginalFileTimes.access);
  EXPECT_TRUE(file.write == kOriginalFileTimes.write);
  EXPECT_TRUE(GetTimes(temp_ / "new/sub").write == kOriginalFolderTimes.write);

  std::filesystem::remove(temp_ / "new/sub/file.txt");
  Click(form_->RadioButton4);
  RunCopy();
  std::vector<std::string> both_runs = first_run;
  for (const std::string& line : {
           heading + " (Modification)",
           std::string("*** Starting..."),
           "*** Original directory: " + original + "/",
           "Modified: " + copy + "/sub",
           "*** Original directory: " + original + "/sub/",
           "Not copied: " + original + "/sub/file.txt",
           std::string("*** Finished"),
           "*** 1 modified, 1 not copied, 0 not modified" + NotHeld(copy),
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

// Folders that cannot be used are named before anything starts: a box says
// which field and why, nothing is walked or logged, and the field has the
// focus to be corrected.
TEST_F(WindowTest, FoldersThatCannotBeUsedAreNamedAndNothingStarts) {
  MakeTrees();
  const std::string original = temp_ / "orig", copy = temp_ / "new";
  const QString in_new = "The folder in \"New files are in:\" cannot be used: ";
  const QString in_original = "The folder in \"Original files are in:\" cannot be used: ";
  const struct {
    const char* name;
    std::string copy, original;
    QLineEdit* field;
    QString text, detail;
  } rows[] = {
      {"empty fields", "", "", form_->Edit1, "No folder is given in \"New files are in:\"",
       "Type the folder of the copies there, or pick it with \"...\"."},
      {"no original", copy, "", form_->Edit2, "No folder is given in \"Original files are in:\"",
       "Type the folder of the originals there, or pick it with \"...\"."},
      {"a mistyped original", copy, original + "c", form_->Edit2, in_original + Q(original) + "c",
       "No such file or directory."},
      {"a missing new folder", temp_ / "gone", original, form_->Edit1, in_new + Q(temp_ / "gone"),
       "No such file or directory."},
      {"a file", temp_ / "orig/sub/file.txt", original, form_->Edit1,
       in_new + Q(temp_ / "orig/sub/file.txt"), "Not a directory."},
      {"the same folder twice", original, original, form_->Edit1, in_new + Q(original),
       "It is the same folder as the one in \"Original files are in:\"."},
      {"the new folder inside the original", temp_ / "orig/sub", original, form_->Edit1,
       in_new + Q(temp_ / "orig/sub"),
       "It lies inside the folder in \"Original files are in:\", " + Q(original) +
           ": a run would repair the one tree from itself."},
      {"the original inside the new folder", copy, temp_ / "new/sub", form_->Edit2,
       in_original + Q(temp_ / "new/sub"),
       "It lies inside the folder in \"New files are in:\", " + Q(copy) +
           ": a run would repair the one tree from itself."},
  };
  const Times before = GetTimes(temp_ / "new/sub/file.txt");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boxes_.clear();
    Type(form_->Edit1, row.copy);
    Type(form_->Edit2, row.original);
    form_->Button1->setFocus();
    Click(form_->Button1);
    EXPECT_FALSE(form_->Running());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, "Vendrel");
    EXPECT_EQ(boxes_[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes_[0].text, row.text);
    EXPECT_EQ(boxes_[0].informative, row.detail);
    EXPECT_TRUE(QTest::qWaitFor([&] { return row.field->hasFocus(); }))
        << "the field to correct has the focus";
    EXPECT_EQ(form_->Button1->text(), "Copy");
  }
  EXPECT_TRUE(MemoLines().empty()) << "no run started";
  EXPECT_FALSE(std::filesystem::exists("Vendrel.log"));
  EXPECT_TRUE(GetTimes(temp_ / "new/sub/file.txt").write == before.write);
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
  // A long name for the originals makes the log's header longer than the
  // journal's header and its one record: the log is the file that fills.
  const std::string original = temp_ / ("orig" + std::string(200, 'o'));
  std::filesystem::rename(temp_ / "orig", original);
  const std::string copy = temp_ / "new";
  Type(form_->Edit1, copy);
  Type(form_->Edit2, original);
  // The header's size: an empty line, then the stamp and both folders.
  const rlim_t header = 2 + 19 + 25 + original.size() + 4 + copy.size() + 2;

  struct Case {
    const char* name;
    std::string log_file;
    rlim_t file_size_limit;  // RLIM_INFINITY: none
    bool starts;             // the run starts before the log fails
    std::vector<std::string> lines;
    const char* reason;
  };
  const Case cases[] = {
      // The log is opened before anything starts: nothing does, and no
      // journal is made.
      {"folder of the log missing",
       temp_ / "missing/Vendrel.log",
       RLIM_INFINITY,
       false,
       {},
       "No such file or directory."},
      // Failing at the walk's record: the run ends without "*** Finished"
      // and without a summary.
      {"log full after the header",
       "Vendrel.log",
       header,
       true,
       {"*** Copying timestamps from " + original + " to " + copy + " (Default)", "*** Starting...",
        "*** Original directory: " + original + "/", "Modified: " + copy + "/sub",
        "*** Original directory: " + original + "/sub/",
        "Not copied: " + original + "/sub/file.txt"},
       "File too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->Memo1->clear();
    boxes_.clear();
    std::filesystem::remove("Vendrel.log");
    LogFileName = c.log_file;
    const size_t journals = state_.Files().size();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = c.file_size_limit;
    auto* const previous_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of a kill
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    if (c.starts) {
      RunCopy();
    } else {
      Click(form_->Button1);
      EXPECT_FALSE(form_->Running());
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_THAT(MemoLines(), ElementsAreArray(c.lines));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].title, "Vendrel");
    EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
    // First what failed, with the log's full path, then the system's reason.
    const std::string full = c.log_file.front() == '/' ? c.log_file : temp_ / c.log_file;
    EXPECT_EQ(boxes_[0].text, Q("The run log could not be written: " + full));
    EXPECT_EQ(boxes_[0].informative, c.reason);
    EXPECT_TRUE(boxes_[0].window_idle) << "the box came before the run had ended";
    // A run that changed something before the log failed can be undone.
    EXPECT_EQ(state_.Files().size(), journals + (c.starts ? 1 : 0));
    EXPECT_EQ(form_->UndoAction->isEnabled(), c.starts);

    // Usable afterwards: the next run completes.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    LogFileName = "Vendrel.log";
    RunCopy();
    EXPECT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(MemoLines().back(), "*** 1 modified, 1 not copied, 0 not modified" + NotHeld(copy));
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
class HeldFileSystem final : public vendrel::ForwardingFileSystem {
 public:
  HeldFileSystem(FakeFileSystem& fake, PauseGate& gate)
      : vendrel::ForwardingFileSystem(fake), gate_(gate) {}
  void Pause(std::chrono::milliseconds) override { gate_.Pass(); }

 private:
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

  static std::string Heading() { return "*** Copying timestamps from orig to new (Default)"; }

  std::vector<std::string> UpToA() const {
    return {Heading(), "*** Starting...", "*** Original directory: " + P("orig/"),
            "Not copied: " + P("orig/Gone"), "Modified: " + P("new/a")};
  }

  // The line before the summary: how the last run ended.
  std::string EndLine() const {
    const std::vector<std::string> lines = MemoLines();
    return lines.size() < 2 ? std::string() : lines[lines.size() - 2];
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
  ExpectMemo({Heading(), "*** Starting..."});
  gate_.Release(1);
  ASSERT_TRUE(gate_.WaitUntilHeldAt(2));
  // The root's lines wait in the journal's chunk until the walk goes on
  // (TheListFollowsTheNewestLineUnlessScrolledAway has them come mid-run).
  ExpectMemo({Heading(), "*** Starting..."});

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
        "Modified: " + P("new/b/f"), std::string("*** Finished"),
        std::string("*** 4 modified, 1 not copied, 0 not modified")}) {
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
  stopped.push_back("*** 1 modified, 1 not copied, 0 not modified");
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
  EXPECT_EQ(EndLine(), "*** Finished");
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
  EXPECT_EQ(EndLine(), "*** Stopped");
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

// The list follows the newest line while the user keeps it at the bottom;
// scrolled away it stays, back at the bottom (here by Ctrl+End) it follows
// again, and every new run follows from its start.
// Turns the mouse wheel over `memo` by `notches` (up, for a positive count),
// as the user's hand does.
void Wheel(QPlainTextEdit& memo, int notches) {
  const QPointF at(10, 10);
  QWheelEvent wheel(at, memo.viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(memo.viewport(), &wheel);
  QApplication::processEvents();  // the move's aftermath, as after a real one
}

TEST_F(HeldRunTest, TheListFollowsTheNewestLineUnlessScrolledAway) {
  const std::vector<std::string> folders = {"a", "b", "c", "d", "e", "f"};
  for (const std::string folder : {"c", "d", "e", "f"}) {
    for (const char* root : {"orig/", "new/"}) fake_.AddFolder(P(root + folder));
  }
  // Enough entries in each folder to overflow the list several times over.
  for (int i = 0; i < 40; ++i) {
    for (const char* root : {"orig/", "new/"}) {
      for (const std::string& folder : folders) {
        fake_.AddFile(P(root + folder + "/x" + std::to_string(i)));
      }
    }
  }
  QPlainTextEdit& memo = *form_->Memo1;
  QScrollBar* bar = memo.verticalScrollBar();
  // The newest line in view: the bar may stop a line short of its maximum
  // when the keyboard brings the last line into view.
  const auto at_bottom = [&] {
    QTextCursor end(memo.document());
    end.movePosition(QTextCursor::End);
    return memo.cursorRect(end).bottom() <= memo.viewport()->height();
  };
  // Pause n + 1 is the visit of the n-th folder of orig (a, b, ...). The
  // journal passes a visit's lines on with the changes of the next visit
  // made, its chunks turning over once a tenth of a second old: with that
  // long between visits, the lines of folder n - 2 show while the walk is
  // held before folder n + 1.
  int next_pause = 1;
  const auto visit = [&] {
    const int shown = memo.blockCount();
    QTest::qWait(110);
    gate_.Release(next_pause);
    EXPECT_TRUE(gate_.WaitUntilHeldAt(++next_pause));
    return shown;
  };
  const auto more_lines = [&] {
    const int shown = visit();
    EXPECT_TRUE(QTest::qWaitFor([&] { return memo.blockCount() >= shown + 40; }))
        << memo.blockCount() << " lines";
  };
  Click(form_->Button1);
  for (int i = 0; i < 3; ++i) visit();  // the root, a and b
  more_lines();                         // the lines of a
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_TRUE(at_bottom()) << "following the newest line";

  // The user selects the first line, which brings the list to its top, then
  // scrolls down a little with the wheel: the lines of b come and the list
  // stays.
  memo.moveCursor(QTextCursor::Start);
  memo.moveCursor(QTextCursor::Down, QTextCursor::KeepAnchor);
  const QString selected = memo.textCursor().selectedText();
  ASSERT_FALSE(selected.isEmpty());
  Wheel(memo, -3);  // from the top, where the cursor took the list, down three notches
  const int kept = bar->value();
  ASSERT_GT(kept, 0);
  ASSERT_FALSE(at_bottom());
  more_lines();
  EXPECT_EQ(bar->value(), kept) << "the list moved under the user";
  EXPECT_EQ(memo.textCursor().selectedText(), selected);

  // Back at the bottom by the keyboard: the lines of c are followed.
  memo.setFocus();
  QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
  EXPECT_TRUE(at_bottom());
  more_lines();
  EXPECT_TRUE(at_bottom()) << "not following again once back at the bottom";

  // Scrolled to the top when the run ends; the next run follows at once.
  QTest::keyClick(&memo, Qt::Key_Home, Qt::ControlModifier);
  QApplication::processEvents();
  ASSERT_EQ(bar->value(), 0);
  gate_.ReleaseAll();
  WaitForRunEnd();
  EXPECT_EQ(bar->value(), 0);
  Click(form_->Button1);
  WaitForRunEnd();
  EXPECT_TRUE(at_bottom()) << "a new run's lines are not followed";
  EXPECT_EQ(EndLine(), "*** Finished");
}

// Types `text` into the file dialog's name field as a user does: with the
// focus in the field (the dialog leaves a field with the focus alone when its
// list's selection changes, or when a file is selected for it), over what it
// holds.
void TypeName(QFileDialog& dialog, const QString& text) {
  auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  QApplication::setActiveWindow(&dialog);
  name->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return name->hasFocus(); }));
  QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(name, text);
  EXPECT_EQ(name->text(), text);
}

// Runs `check` on the file dialog once it is open; when it returns true,
// clicks the dialog's own accept button (Open, Choose or Save), which checks
// what was typed as it does for a user; a dialog still open then is
// cancelled. Returns whether it ever opened.
class DialogDriver {
 public:
  explicit DialogDriver(std::function<bool(QFileDialog&)> check) : check_(std::move(check)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      timer_.stop();
      opened_ = true;
      if (check_(*dialog)) Accept(*dialog);
      if (dialog->isVisible()) dialog->reject();
    });
    timer_.start();
  }
  bool opened() const { return opened_; }

 private:
  static void Accept(QFileDialog& dialog) {
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    QPushButton* accept =
        buttons->button(dialog.acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                       : QDialogButtonBox::Open);
    ASSERT_NE(accept, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return accept->isEnabled(); }))
        << "the dialog's " << accept->text().toStdString() << " button stays greyed";
    // Under a real display the name's completion list, while open, takes a
    // click elsewhere only to close itself: Escape closes it first, as a user
    // who wants the click to count does.
    if (QWidget* completions = QApplication::activePopupWidget()) {
      QTest::keyClick(completions, Qt::Key_Escape);
      ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
      ASSERT_TRUE(dialog.isVisible()) << "Escape closed the dialog, not the list";
    }
    QTest::mouseClick(accept, Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible()) << "the dialog refused what was typed";
  }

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
      TypeName(dialog, Q(temp_ / "chosen"));  // over the preselection
      return !::testing::Test::HasFatalFailure();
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

// Enter starts a run wherever the focus is in the fields; Escape stops it;
// Enter during a run does not.
TEST_F(HeldRunTest, TheKeyboardAloneStartsAndStopsARun) {
  QTest::keyClick(form_->Edit2, Qt::Key_Return);
  ASSERT_TRUE(form_->Running()) << "Enter did not start the run";
  ASSERT_TRUE(gate_.WaitUntilHeldAt(1));
  QTest::keyClick(form_->Memo1, Qt::Key_Enter);
  EXPECT_TRUE(form_->Button1->isEnabled()) << "Enter stopped the run";
  QTest::keyClick(form_->Memo1, Qt::Key_Escape);
  EXPECT_FALSE(form_->Button1->isEnabled()) << "Escape did not stop the run";
  gate_.ReleaseAll();
  WaitForRunEnd();
  EXPECT_EQ(EndLine(), "*** Stopped");
  // Enter on a focused "..." button is that button's, as in a dialog.
  DialogDriver driver([](QFileDialog&) { return false; });
  form_->Button2->setFocus();
  QTest::keyClick(form_->Button2, Qt::Key_Return);
  EXPECT_TRUE(driver.opened());
  EXPECT_FALSE(form_->Running());
}

// The folders look swapped (the new folder's files were made before the
// originals'): the window asks, naming both and their dates, with No as
// the answer to Enter; No changes nothing.
TEST_F(WindowTest, SwappedFoldersAreAskedAboutFirst) {
  auto owned = std::make_unique<FakeFileSystem>();
  FakeFileSystem& fake = *owned;
  const auto born = [](int64_t seconds) {
    vendrel::FileTimes times = SampleTimes(1);
    times.creation = vendrel::FileTime{seconds, 0};
    return times;
  };
  for (const char* root : {"orig", "new"}) {
    const vendrel::FileTimes times = born(root[0] == 'o' ? 1'300'000'000 : 1'200'000'000);
    fake.AddFolder(root, times);
    for (const char* photo : {"/1.jpg", "/2.jpg", "/3.jpg", "/4.jpg"}) {
      fake.AddFile(P(std::string(root) + photo), times);
    }
  }
  form_->SetFileSystem(std::move(owned));
  Type(form_->Edit1, "new");
  Type(form_->Edit2, "orig");
  Click(form_->Button1);
  EXPECT_FALSE(form_->Running());
  ASSERT_EQ(questions_.size(), 1u);
  const BoxSeen& asked = questions_[0];
  EXPECT_EQ(asked.title, "Vendrel");
  EXPECT_EQ(asked.buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(asked.default_button, QMessageBox::No);
  EXPECT_EQ(asked.text,
            "The folders look swapped: the files in \"New files are in:\" were there before those "
            "in \"Original files are in:\".");
  EXPECT_EQ(asked.informative,
            Q("New files are in: new, made " + vendrel::LogTimestamp(1'200'000'000) +
              "\nOriginal files are in: orig, made " + vendrel::LogTimestamp(1'300'000'000) +
              "\n\n4 of 4 sampled copies are older than their originals. A run would give the "
              "older files the times of the newer ones. Copy the times anyway?"));
  EXPECT_TRUE(fake.set_calls().empty());
  EXPECT_TRUE(MemoLines().empty());

  answer_ = QMessageBox::Yes;
  Click(form_->Button1);
  WaitForRunEnd();
  EXPECT_EQ(questions_.size(), 2u);
  EXPECT_THAT(fake.set_calls(),
              ElementsAre(P("new/1.jpg"), P("new/2.jpg"), P("new/3.jpg"), P("new/4.jpg")));
}

// The list's context menu: its own entries, then "Copy all lines", "Save
// the list as..." and "Undo the last run", greyed while there is nothing to
// undo.
TEST_F(WindowTest, TheListsMenuCopiesAndSavesEveryLine) {
  MakeTrees();
  Type(form_->Edit1, temp_ / "new");
  Type(form_->Edit2, temp_ / "orig");
  RunCopy();
  const std::unique_ptr<QMenu> menu(form_->CreateMemoMenu());
  QAction* copy_all = nullptr;
  QAction* save = nullptr;
  QAction* undo = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text() == "Copy all lines") copy_all = action;
    if (action->text() == "Save the list as...") save = action;
    if (action->text() == "Undo the last run") undo = action;
  }
  ASSERT_NE(copy_all, nullptr);
  ASSERT_NE(save, nullptr);
  ASSERT_NE(undo, nullptr);
  EXPECT_EQ(undo, form_->UndoAction);
  EXPECT_TRUE(undo->isEnabled()) << "the run just made can be undone";
  EXPECT_EQ(undo->shortcut(), QKeySequence(QKeySequence::Undo));

  QApplication::clipboard()->clear();
  copy_all->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), form_->Memo1->toPlainText());

  const std::string saved = temp_ / "list.txt";
  DialogDriver driver([&](QFileDialog& dialog) {
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
    TypeName(dialog, Q(saved));
    return !::testing::Test::HasFatalFailure();
  });
  save->trigger();
  EXPECT_TRUE(driver.opened());
  EXPECT_EQ(Q(ReadFile(saved)), form_->Memo1->toPlainText() + "\n");
  EXPECT_TRUE(boxes_.empty());
}

// The times of `paths`, one line each, for comparing a tree before and after.
std::vector<std::string> TimesSnapshot(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    const Times t = GetTimes(path);
    lines.push_back(path + " " + std::to_string(t.access.tv_sec) + "." +
                    std::to_string(t.access.tv_nsec) + " " + std::to_string(t.write.tv_sec) + "." +
                    std::to_string(t.write.tv_nsec));
  }
  return lines;
}

// "Undo the last run" in the list's menu: greyed until a run has changed
// something, then undoing it puts back exactly the times from before.
class UndoTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    MakeTrees();
    original_ = temp_ / "orig";
    copy_ = temp_ / "new";
    Type(form_->Edit1, copy_);
    Type(form_->Edit2, original_);
  }

  std::vector<std::string> CopyTree() const {
    return {copy_, copy_ + "/sub", copy_ + "/sub/file.txt"};
  }
  std::vector<std::string> OriginalTree() const {
    return {original_, original_ + "/sub", original_ + "/sub/file.txt"};
  }

  // Whether the menu offers the undo, as the list's context menu shows it.
  bool MenuOffersUndo() {
    const std::unique_ptr<QMenu> menu(form_->CreateMemoMenu());
    for (QAction* action : menu->actions()) {
      if (action->text() == "Undo the last run") return action->isEnabled();
    }
    ADD_FAILURE() << "no \"Undo the last run\" in the menu";
    return false;
  }

  // Ctrl+Z in the list, then the undo's end.
  void UndoByKeyboard() {
    form_->Memo1->setFocus();
    QTest::keyClick(form_->Memo1, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(form_->Running()) << "Ctrl+Z did not undo";
    EXPECT_FALSE(MenuOffersUndo()) << "an undo in progress is not undone again";
    EXPECT_EQ(form_->Button1->text(), "Stop");
    WaitForRunEnd();
  }

  std::vector<std::string> LinesFrom(size_t from) const {
    const std::vector<std::string> lines = MemoLines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }

  std::string original_, copy_;
};

TEST_F(UndoTest, PutsBackExactlyTheTimesFromBeforeTheRunInTheNewTreeAlone) {
  const std::vector<std::string> copy_before = TimesSnapshot(CopyTree());
  const std::vector<std::string> original_before = TimesSnapshot(OriginalTree());
  EXPECT_FALSE(MenuOffersUndo()) << "no run yet";
  QTest::keyClick(form_->Memo1, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_FALSE(form_->Running());

  RunCopy();
  EXPECT_NE(TimesSnapshot(CopyTree()), copy_before);
  // The run's journal, in the state folder, which only its owner may enter.
  const std::vector<std::string> journals = state_.Files();
  ASSERT_EQ(journals.size(), 1u);
  const std::string journal = state_.folder() + "/" + journals[0];
  EXPECT_EQ(form_->UndoJournalName(), journal);
  EXPECT_EQ(std::filesystem::status(state_.folder()).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(MenuOffersUndo());

  const size_t from = MemoLines().size();
  UndoByKeyboard();
  EXPECT_THAT(LinesFrom(from),
              ElementsAre("*** Undoing the last run on " + copy_ + " (journal " + journal +
                              "): entries told by their file ids",
                          "Restored: " + copy_ + "/sub/file.txt", "Restored: " + copy_ + "/sub",
                          "*** Finished", "*** 2 restored, 0 not restored"));
  EXPECT_EQ(TimesSnapshot(CopyTree()), copy_before);
  EXPECT_EQ(TimesSnapshot(OriginalTree()), original_before);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(form_->Button1->text(), "Copy");
  EXPECT_TRUE(form_->Edit1->isEnabled());
  EXPECT_FALSE(MenuOffersUndo()) << "undone already";
  QTest::keyClick(form_->Memo1, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_FALSE(form_->Running());
}

TEST_F(UndoTest, AnEntryEditedAfterTheRunIsNotRestoredAndKeepsItsNewTimes) {
  RunCopy();
  constexpr Times kEdited = {{1'600'000'000, 5}, {1'600'000'001, 7}};
  SetTimes(copy_ + "/sub/file.txt", kEdited);
  const size_t from = MemoLines().size();
  form_->UndoAction->trigger();  // as the menu does
  ASSERT_TRUE(form_->Running());
  WaitForRunEnd();
  EXPECT_THAT(
      LinesFrom(from),
      ElementsAre(::testing::StartsWith("*** Undoing the last run on " + copy_),
                  "Not restored: " + copy_ + "/sub/file.txt (changed since the run)",
                  "Restored: " + copy_ + "/sub", "*** Finished", "*** 1 restored, 1 not restored"));
  const Times now = GetTimes(copy_ + "/sub/file.txt");
  EXPECT_TRUE(now.access == kEdited.access && now.write == kEdited.write);
  EXPECT_TRUE(boxes_.empty());
}

// Another tree where the run's was (here the original tree itself), or none:
// the undo is refused in the error box and nothing changes; with the tree
// back it goes.
TEST_F(UndoTest, AnotherTreeOrNoneInTheFoldersPlaceIsRefusedAndNothingChanges) {
  RunCopy();
  const std::string journal = form_->UndoJournalName();
  const std::string moved = temp_ / "moved";
  std::filesystem::rename(copy_, moved);
  std::filesystem::rename(original_, copy_);  // the originals where the copy was
  const std::vector<std::string> originals_before = TimesSnapshot(CopyTree());
  const size_t lines = MemoLines().size();
  UndoByKeyboard();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes_[0].text, Q("The last run could not be undone: " + copy_));
  EXPECT_EQ(boxes_[0].informative, Q("It is not the tree the journal " + journal +
                                     " was made on: another folder of its file system."));
  EXPECT_TRUE(boxes_[0].window_idle);
  EXPECT_EQ(TimesSnapshot(CopyTree()), originals_before) << "the original tree was written";
  EXPECT_EQ(MemoLines().size(), lines);
  EXPECT_TRUE(MenuOffersUndo()) << "the run is still there to undo";

  std::filesystem::rename(copy_, original_);
  UndoByKeyboard();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text, Q("The last run could not be undone: " + copy_));
  EXPECT_EQ(boxes_[1].informative, "No such file or directory.");
  EXPECT_EQ(MemoLines().size(), lines);

  std::filesystem::rename(moved, copy_);  // a tree moved back is still the run's
  UndoByKeyboard();
  EXPECT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(MemoLines().back(), "*** 2 restored, 0 not restored");
}

// A journal that cannot be made: the error box says what failed, then why,
// and nothing starts.
TEST_F(UndoTest, ARunWhoseJournalCannotBeMadeIsRefused) {
  WriteFile(temp_ / "a file", "in the state folder's way");
  const vendrel::testing::StateHome blocked(temp_ / "a file");
  const std::vector<std::string> copy_before = TimesSnapshot(CopyTree());
  Click(form_->Button1);
  EXPECT_FALSE(form_->Running());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes_[0].text,
            Q("The folder for the run's journal could not be made: " + temp_ / "a file/vendrel"));
  EXPECT_EQ(boxes_[0].informative, "Not a directory.");
  EXPECT_TRUE(MemoLines().empty());
  EXPECT_EQ(TimesSnapshot(CopyTree()), copy_before);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "Vendrel.log"));
  EXPECT_FALSE(MenuOffersUndo());
}

// Holds every time set (an undo's) at the gate.
class HeldSetFileSystem final : public vendrel::ForwardingFileSystem {
 public:
  HeldSetFileSystem(FakeFileSystem& fake, PauseGate& gate)
      : vendrel::ForwardingFileSystem(fake), gate_(gate) {}
  vendrel::Result SetTimesIf(vendrel::Folder& folder, const std::string& name,
                             const vendrel::TimesCondition& condition,
                             const vendrel::FileTimes& times, bool& set) override {
    gate_.Pass();
    return vendrel::ForwardingFileSystem::SetTimesIf(folder, name, condition, times, set);
  }

 private:
  PauseGate& gate_;
};

// During a run nothing is undone; Escape stops an undo, whose rest is
// undone next time.
TEST_F(HeldRunTest, UndoIsGreyedDuringARunAndEscapeStopsIt) {
  constexpr int kFiles = 9000;  // more than the undo makes at a time
  for (int i = 0; i < kFiles; ++i) {
    fake_.AddFile(P("orig/b/many" + std::to_string(i)), SampleTimes(4));
    fake_.AddFile(P("new/b/many" + std::to_string(i)));
  }
  gate_.ReleaseAll();
  Click(form_->Button1);
  WaitForRunEnd();
  EXPECT_TRUE(form_->UndoAction->isEnabled());

  // A second run, held: nothing to undo while it lasts.
  PauseGate run_gate;
  form_->SetFileSystem(std::make_unique<HeldFileSystem>(fake_, run_gate));
  Click(form_->Button1);
  ASSERT_TRUE(run_gate.WaitUntilHeldAt(1));
  EXPECT_FALSE(form_->UndoAction->isEnabled());
  QTest::keyClick(form_->Memo1, Qt::Key_Z, Qt::ControlModifier);
  run_gate.ReleaseAll();
  WaitForRunEnd();
  EXPECT_NE(EndLine(), "*** Stopped");
  ASSERT_TRUE(form_->UndoAction->isEnabled());

  PauseGate set_gate;
  form_->SetFileSystem(std::make_unique<HeldSetFileSystem>(fake_, set_gate));
  const size_t from = MemoLines().size();
  form_->UndoAction->trigger();
  ASSERT_TRUE(set_gate.WaitUntilHeldAt(1));
  EXPECT_FALSE(form_->UndoAction->isEnabled());
  EXPECT_EQ(form_->Button1->text(), "Stop");
  QTest::keyClick(form_->Memo1, Qt::Key_Escape);
  EXPECT_FALSE(form_->Button1->isEnabled()) << "Escape did not stop the undo";
  set_gate.ReleaseAll();
  WaitForRunEnd();
  EXPECT_EQ(EndLine(), "*** Stopped");
  const std::string summary = MemoLines().back();
  EXPECT_TRUE(summary.ends_with(" restored, 0 not restored")) << summary;
  EXPECT_LT(MemoLines().size() - from, static_cast<size_t>(kFiles)) << "the undo went on";
  EXPECT_TRUE(form_->UndoAction->isEnabled()) << "the rest is still to undo";
  EXPECT_EQ(form_->Button1->text(), "Copy");

  form_->UndoAction->trigger();
  WaitForRunEnd();
  EXPECT_EQ(EndLine(), "*** Finished");
  EXPECT_FALSE(form_->UndoAction->isEnabled());
  // The last run is the second one, which found the times the first had
  // set: those are the times before it.
  EXPECT_EQ(fake_.Find(P("new/b/many0"))->times, SampleTimes(4));
  EXPECT_EQ(fake_.Find(P("new/a/f"))->times, SampleTimes(3));
}

// Closing the window ends the application's event loop at once, and the
// window goes without waiting for anything.
TEST(WindowCloseTest, ClosingTheWindowEndsTheEventLoopAtOnce) {
  auto form = std::make_unique<TForm1>();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  QElapsedTimer closed;
  QTimer::singleShot(0, form.get(), [&] {
    closed.start();
    form->close();
  });
  QApplication::exec();
  form.reset();
  EXPECT_LT(closed.elapsed(), 500) << "milliseconds from the close to the window gone";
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
