// How the cost of adding a line to the window's message list grows with the
// number of lines already there: appends a million walk-like lines to a shown
// Memo1-sized list and prints the time of every 100,000 and the memory used.
//
//   cmake --build build/gui --target vendrel_memo_bench
//   QT_QPA_PLATFORM=offscreen build/gui/window/vendrel_memo_bench [LINES]
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "window/memo_sink.h"

namespace {
long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const long block = 100'000;

  QPlainTextEdit memo;
  memo.setReadOnly(true);
  memo.setUndoRedoEnabled(false);
  memo.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo.resize(483, 110);
  memo.show();
  QApplication::processEvents();
  MemoSink sink(memo);

  std::printf("%10s %14s %10s\n", "lines", "ms/100k lines", "RSS MiB");
  std::string batch;
  QElapsedTimer timer;
  timer.start();
  for (long i = 1; i <= lines; ++i) {
    if (!batch.empty()) batch += '\n';
    batch += "Modified: /home/user/photos/2009/holiday/IMG_" + std::to_string(i) + ".JPG";
    if (i % block == 0) {
      sink.Append(batch);
      batch.clear();
      std::printf("%10ld %14lld %10.1f\n", i, static_cast<long long>(timer.restart()),
                  ResidentKilobytes() / 1024.0);
      std::fflush(stdout);
    }
  }
  // The first repaint after the run: only the visible lines are laid out.
  timer.restart();
  memo.repaint();
  std::printf("repaint at the end: %lld ms\n", static_cast<long long>(timer.elapsed()));
  return 0;
}
