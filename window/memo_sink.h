// The message list as the walk's line sink: every line goes to the end of
// Memo1.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <string_view>

#include "transfer/line_sink.h"

class MemoSink final : public vendrel::LineSink {
 public:
  explicit MemoSink(QPlainTextEdit& memo) : memo_(memo) {}
  ~MemoSink() override { Flush(); }

  // Lines are gathered and inserted a few thousand at a time: one insertion
  // of many lines costs about a twentieth of appending each on its own, and
  // the window does not repaint during a run anyway. Flush() shows the rest.
  void AddLine(vendrel::LineKind, std::string_view line) override {
    if (pending_lines_ > 0) pending_ += QLatin1Char('\n');
    pending_ += QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    if (++pending_lines_ == kBatch) Flush();
  }

  // Adds the gathered lines at the end of Memo1 and shows the last one.
  void Flush() {
    if (pending_lines_ == 0) return;
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    if (!memo_.document()->isEmpty()) pending_.prepend(QLatin1Char('\n'));
    end.insertText(pending_);
    pending_.clear();
    pending_lines_ = 0;
    memo_.moveCursor(QTextCursor::End);
    memo_.ensureCursorVisible();
  }

 private:
  static constexpr int kBatch = 4096;

  QPlainTextEdit& memo_;
  QString pending_;
  int pending_lines_ = 0;
};
