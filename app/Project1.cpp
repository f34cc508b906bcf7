// Program start of the window build: the application, its one window, and
// the event loop until that window is closed. The command line is not read
// (Qt takes its own options, such as -platform, from it).
#include <QApplication>
#include <QString>

#include "window/Unit1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(vendrel::design::kApplicationTitle));
  QApplication::setApplicationVersion(QStringLiteral(VENDREL_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("vendrel"));

  TForm1 Form1;
  QApplication::setWindowIcon(Form1.windowIcon());
  Form1.show();
  return QApplication::exec();
}
