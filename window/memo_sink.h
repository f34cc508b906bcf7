// The message list as the walk's line sink: every line goes to the end of
// Memo1.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <string_view>

#include "transfer/line_sink.h"

class MemoSink final : public vendrel::LineSink {
 public:
  explicit MemoSink(QPlainTextEdit& memo) : memo_(memo) {}

  // appendPlainText adds one block at the end of the document; the plain
  // text layout only lays out what is shown, so a line costs the same at the
  // millionth line as at the first.
  void AddLine(vendrel::LineKind, std::string_view line) override {
    memo_.appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  }

 private:
  QPlainTextEdit& memo_;
};
