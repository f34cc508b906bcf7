// vendrel-bench-window ORIGINAL NEW: the window's Copy run over a tree,
// offscreen. Fills Edit1 (new) and Edit2 (original), runs TForm1's
// Button1Click with the pause between folder visits skipped, and prints one
// line of figures: the run's time, the lines Memo1 then holds, the pauses
// skipped, the process's peak memory before and after the run, and how long
// Memo1 takes to show a new position while it is scrolled through them.
//
// Run it in a scratch folder: the Copy run appends its header to Vendrel.log
// in the current directory.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "window/Unit1.h"

namespace {

long skipped_pauses = 0;

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Milliseconds(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

// The window waits 20 ms at every folder visit by design (through
// std::this_thread::sleep_for, which calls nanosleep); the benchmark measures
// everything else. This definition takes the place of the C library's for
// this executable: it skips exactly those waits and counts them, and keeps
// every other sleep.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (request->tv_sec == 0 && request->tv_nsec == 20'000'000) {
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

  const long peak_before = PeakKib();
  QElapsedTimer timer;
  timer.start();
  try {
    form.Button1Click(form.Button1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vendrel-bench-window: the run failed: %s\n", error.what());
    return 1;
  }
  const double run_ms = Milliseconds(timer);
  // The first showing of the filled list, as the user sees it when the
  // click returns.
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
      "seconds=%.4f lines=%d pauses_skipped=%ld first_paint_ms=%.1f peak_before_kib=%ld "
      "peak_kib=%ld scroll_median_ms=%.2f scroll_max_ms=%.2f\n",
      run_ms / 1000, form.Memo1->blockCount(), skipped_pauses, first_paint_ms, peak_before,
      peak_after, steps[steps.size() / 2], steps.back());
  return 0;
}
