// The message list's end: the window's thread adds the lines of a run a
// batch at a time (as the run controller's queue gives them), so that the
// list shows the walk as it goes without one repaint per line.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPlainTextEdit>
#include <QRect>
#include <QScrollBar>
#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <string_view>

class MemoSink final {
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

  // Adds `batch`, lines with '\n' between them, at the end of Memo1 in one
  // insertion (a twentieth of the cost of appending each on its own).
  void Append(std::string_view batch) {
    if (batch.empty()) return;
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
  bool following_ = true;
};
