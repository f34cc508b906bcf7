// vendrel-bench-window ORIGINAL NEW: the window's Copy run over a tree,
// offscreen. Fills Edit1 (new) and Edit2 (original), clicks "Copy" through
// TForm1's Button1Click with the pause between folder visits skipped, and
// runs the window's event loop until the run has ended. Prints one line of
// figures: the run's time, the lines Memo1 then holds, the pauses skipped,
// how long a folder's line waited before Memo1 showed it (median and
// longest), the process's peak memory before and after the run, and how long
// Memo1 takes to show a new position while it is scrolled through them.
//
// Run it in a scratch folder: the Copy run appends its header to Vendrel.log
// in the current directory.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "window/Unit1.h"

namespace {

using Clock = std::chrono::steady_clock;

// When each skipped pause was asked for. The walk pauses at the start of
// every folder visit, just before it makes the folder's "*** Original
// directory: " line, so the k-th pause dates the k-th such line.
std::mutex pauses_mutex;
std::vector<Clock::time_point> pause_times;
long skipped_pauses = 0;

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Milliseconds(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// How long each folder line waited between being made and appearing in the
// document, taken as each batch of lines arrives.
class LineWaits {
 public:
  explicit LineWaits(QTextDocument& document) : document_(document) {
    QObject::connect(&document_, &QTextDocument::blockCountChanged, [this](int count) {
      const Clock::time_point now = Clock::now();
      const std::lock_guard<std::mutex> lock(pauses_mutex);
      for (QTextBlock block = document_.findBlockByNumber(seen_); block.isValid() && seen_ < count;
           block = block.next(), ++seen_) {
        if (!block.text().startsWith(QLatin1String("*** Original directory: "))) continue;
        if (folders_ < pause_times.size()) {
          waits_.push_back(
              std::chrono::duration<double, std::milli>(now - pause_times[folders_]).count());
        }
        ++folders_;
      }
    });
  }
  // {median, longest} in milliseconds.
  std::pair<double, double> Figures() {
    if (waits_.empty()) return {0, 0};
    std::sort(waits_.begin(), waits_.end());
    return {waits_[waits_.size() / 2], waits_.back()};
  }

 private:
  QTextDocument& document_;
  int seen_ = 0;  // blocks looked at
  size_t folders_ = 0;
  std::vector<double> waits_;
};

}  // namespace

// The window waits 20 ms at every folder visit by design (through
// std::this_thread::sleep_for, which calls nanosleep); the benchmark measures
// everything else. This definition takes the place of the C library's for
// this executable: it skips exactly those waits and counts them, and keeps
// every other sleep.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (request->tv_sec == 0 && request->tv_nsec == 20'000'000) {
    const std::lock_guard<std::mutex> lock(pauses_mutex);
    pause_times.push_back(Clock::now());
    ++skipped_pauses;
    return 0;
  }
  const int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fputs("Usage: vendrel-bench-window ORIGINAL NEW\n", stderr);
    return 2;
  }
  TForm1 form;
  form.show();
  QApplication::processEvents();
  form.Edit1->setText(QString::fromLocal8Bit(argv[2]));
  form.Edit2->setText(QString::fromLocal8Bit(argv[1]));
  form.RadioButton1->setChecked(true);

  // A failing run log shows its box through this; the benchmark has no one
  // to click it.
  bool failed = false;
  ShowErrorBox = [&](QMessageBox& box) {
    std::fprintf(stderr, "vendrel-bench-window: the run failed: %s\n",
                 box.text().toLocal8Bit().constData());
    failed = true;
  };
  LineWaits waits(*form.Memo1->document());

  const long peak_before = PeakKib();
  QElapsedTimer timer;
  timer.start();
  form.Button1Click(form.Button1);
  while (form.Running()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const double run_ms = Milliseconds(timer);
  if (failed) return 1;
  const auto [wait_median_ms, wait_max_ms] = waits.Figures();
  // The first showing of the whole list once the run has ended.
  timer.restart();
  QApplication::processEvents();
  form.Memo1->viewport()->repaint();
  const double first_paint_ms = Milliseconds(timer);

  // Scrolling: 200 positions spread over the whole list, each shown at once.
  QScrollBar* bar = form.Memo1->verticalScrollBar();
  constexpr int kSteps = 200;
  std::vector<double> steps;
  for (int i = 1; i <= kSteps; ++i) {
    timer.restart();
    bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * i / kSteps));
    form.Memo1->viewport()->repaint();
    steps.push_back(Milliseconds(timer));
  }
  std::sort(steps.begin(), steps.end());
  const long peak_after = PeakKib();

  std::printf(
      "seconds=%.4f lines=%d pauses_skipped=%ld wait_median_ms=%.1f wait_max_ms=%.1f "
      "first_paint_ms=%.1f peak_before_kib=%ld peak_kib=%ld scroll_median_ms=%.2f "
      "scroll_max_ms=%.2f\n",
      run_ms / 1000, form.Memo1->blockCount(), skipped_pauses, wait_median_ms, wait_max_ms,
      first_paint_ms, peak_before, peak_after, steps[steps.size() / 2], steps.back());
  return 0;
}
