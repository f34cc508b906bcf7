// The message list as the walk's line sink. A run's worker thread adds the
// lines; the window's thread moves them to the end of Memo1 a batch at a
// time, so that the list shows the walk as it goes without one repaint per
// line.
#pragma once

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QString>
#include <QTextCursor>
#include <mutex>
#include <string>
#include <string_view>

#include "transfer/line_sink.h"

class MemoSink final : public vendrel::LineSink {
 public:
  explicit MemoSink(QPlainTextEdit& memo) : memo_(memo) {}

  // Any thread: the line waits, in order, for the next Flush().
  void AddLine(vendrel::LineKind, std::string_view line) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pending_lines_++ > 0) pending_ += '\n';
    pending_ += line;
  }

  // The window's thread: adds the lines gathered so far at the end of Memo1
  // in one insertion (a twentieth of the cost of appending each on its own),
  // and keeps the newest line in view unless the user has scrolled up.
  void Flush() {
    std::string batch;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (pending_lines_ == 0) return;
      batch.swap(pending_);
      pending_lines_ = 0;
    }
    QScrollBar* bar = memo_.verticalScrollBar();
    const bool follow = bar->value() == bar->maximum();
    QString text = QString::fromUtf8(batch.data(), static_cast<qsizetype>(batch.size()));
    if (!memo_.document()->isEmpty()) text.prepend(QLatin1Char('\n'));
    // A cursor of its own: the user's cursor and selection stay where they are.
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    if (follow) bar->setValue(bar->maximum());
  }

 private:
  QPlainTextEdit& memo_;
  std::mutex mutex_;
  // Under mutex_: the lines not yet shown, '\n' between them, and their count.
  std::string pending_;
  size_t pending_lines_ = 0;
};
