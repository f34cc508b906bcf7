// The message list as the walk's line sink. A run's worker thread adds the
// lines; the window's thread moves them to the end of Memo1 a batch at a
// time, so that the list shows the walk as it goes without one repaint per
// line.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPlainTextEdit>
#include <QRect>
#include <QScrollBar>
#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <mutex>
#include <string>
#include <string_view>

#include "transfer/core/line_sink.h"

class MemoSink final : public vendrel::LineSink {
 public:
  // Follows the newest line while the user keeps the list at its bottom:
  // scrolled away (by the bar, the wheel or the keyboard) it stays where the
  // user put it; back at the bottom it follows again. Only the user's own
  // moves decide: the list moves its bar itself as it lays out lines that
  // wrap (the bar counts lines, and a line laid out late may take two), and
  // such a move is no sign that the user looked away. The range is followed
  // as it grows, since the list lays new lines out after they are added.
  explicit MemoSink(QPlainTextEdit& memo) : memo_(memo), keys_(*this) {
    QScrollBar* bar = memo_.verticalScrollBar();
    // The bar's own actions: its arrows, a click beside its handle, a drag
    // of it, and the wheel over the list.
    QObject::connect(bar, &QAbstractSlider::actionTriggered, &memo_,
                     [this](int) { LookAfterTheUsersMove(); });
    memo_.installEventFilter(&keys_);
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
  // The keys that move through the list (arrows, Page Up, Ctrl+End...) move
  // it without the bar's actions.
  class KeyWatcher final : public QObject {
   public:
    explicit KeyWatcher(MemoSink& sink) : sink_(sink) {}
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
      if (event->type() == QEvent::KeyPress) sink_.LookAfterTheUsersMove();
      return false;
    }

   private:
    MemoSink& sink_;
  };

  // Once the user's move has been made: following again at the bottom, not
  // elsewhere.
  void LookAfterTheUsersMove() {
    QTimer::singleShot(0, &keys_, [this] { following_ = LastLineInView(); });
  }

  // Whether the list's last line shows whole. The bar's maximum is not the
  // test: brought into view by the keyboard (Ctrl+End), the last line may
  // show with the bar a step short of it.
  bool LastLineInView() const {
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    return memo_.cursorRect(end).bottom() <= memo_.viewport()->height();
  }

  // The lines just added may not be laid out yet, so the bar's range can lag
  // behind them: the range's growth is followed too.
  void ScrollToBottom() {
    QScrollBar* bar = memo_.verticalScrollBar();
    bar->setValue(bar->maximum());
  }

  QPlainTextEdit& memo_;
  KeyWatcher keys_;
  bool following_ = true;  // the window's thread's
  std::mutex mutex_;
  // Under mutex_: the lines not yet shown, '\n' between them, and their count.
  std::string pending_;
  size_t pending_lines_ = 0;
};
