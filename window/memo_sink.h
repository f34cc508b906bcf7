// The message list as the walk's line sink. A run's worker thread adds the
// lines; the window's thread moves them to the end of Memo1 a batch at a
// time, so that the list shows the walk as it goes without one repaint per
// line.
#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QRect>
#include <QScrollBar>
#include <QString>
#include <QTextCursor>
#include <mutex>
#include <string>
#include <string_view>

#include "transfer/line_sink.h"

class MemoSink final : public vendrel::LineSink {
 public:
  // Follows the newest line while the user keeps the list at its bottom:
  // scrolled away (by the bar, the wheel or the keyboard) it stays where the
  // user put it; back at the bottom it follows again. The range is followed
  // as it grows, since the list lays new lines out after they are added.
  explicit MemoSink(QPlainTextEdit& memo) : memo_(memo) {
    QScrollBar* bar = memo_.verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, &memo_, [this] {
      if (!scrolling_) following_ = LastLineInView();
    });
    // The keyboard scrolls the list without the bar's signal (Ctrl+End
    // brings the last line into view so): its scrolls come as updates.
    QObject::connect(&memo_, &QPlainTextEdit::updateRequest, &memo_, [this](const QRect&, int dy) {
      if (dy != 0 && !scrolling_) following_ = LastLineInView();
    });
    QObject::connect(bar, &QScrollBar::rangeChanged, &memo_, [this] {
      if (following_) ScrollToBottom();
    });
  }

  // Any thread: the line waits, in order, for the next Flush().
  void AddLine(vendrel::LineKind, std::string_view line) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pending_lines_++ > 0) pending_ += '\n';
    pending_ += line;
  }

  // The window's thread: adds the lines gathered so far at the end of Memo1
  // in one insertion (a twentieth of the cost of appending each on its own).
  void Flush() {
    std::string batch;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (pending_lines_ == 0) return;
      batch.swap(pending_);
      pending_lines_ = 0;
    }
    QString text = QString::fromUtf8(batch.data(), static_cast<qsizetype>(batch.size()));
    if (!memo_.document()->isEmpty()) text.prepend(QLatin1Char('\n'));
    // A cursor of its own: the user's cursor and selection stay where they are.
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    if (following_) ScrollToBottom();
  }

  // The window's thread: follows the newest line again, from the bottom.
  void Follow() {
    following_ = true;
    ScrollToBottom();
  }

  bool following() const { return following_; }

 private:
  // Whether the list's last line shows whole. The bar's maximum is not the
  // test: brought into view by the keyboard (Ctrl+End), the last line may
  // show with the bar a step short of it.
  bool LastLineInView() const {
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    return memo_.cursorRect(end).bottom() <= memo_.viewport()->height();
  }

  // Not the user's move: the lines just added may not be laid out yet, so
  // the bar's range can lag behind them and the last line seem out of view.
  void ScrollToBottom() {
    QScrollBar* bar = memo_.verticalScrollBar();
    scrolling_ = true;
    bar->setValue(bar->maximum());
    scrolling_ = false;
  }

  QPlainTextEdit& memo_;
  bool following_ = true;   // the window's thread's
  bool scrolling_ = false;  // ScrollToBottom() is moving the bar
  std::mutex mutex_;
  // Under mutex_: the lines not yet shown, '\n' between them, and their count.
  std::string pending_;
  size_t pending_lines_ = 0;
};
