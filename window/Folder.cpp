#include "window/Folder.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <QToolButton>

QString InitialFolder;

namespace {

// Opens the dialog in the parent of the folder `folder` names, with that
// folder selected, so that accepting at once returns it. A text that names
// no folder leaves the dialog's own default.
void Preselect(QFileDialog& dialog, const QString& folder) {
  if (folder.isEmpty()) return;
  const QFileInfo info(folder);
  if (!info.isDir()) return;
  if (info.isRoot()) {
    dialog.setDirectory(info.absoluteFilePath());
    return;
  }
  dialog.setDirectory(info.absolutePath());
  dialog.selectFile(info.absoluteFilePath());
}

}  // namespace

QString BrowseFolder(const QString& title, const QString& initialFolder, bool allowNewFolder) {
  InitialFolder = initialFolder;
  QFileDialog dialog(QApplication::activeWindow(), title);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // The platform's own dialogs may ignore ShowDirsOnly and always offer a
  // "new folder" button; Qt's dialog honours both.
  QFileDialog::Options options = QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog;
  if (!allowNewFolder) options |= QFileDialog::ReadOnly;
  dialog.setOptions(options);
  if (!allowNewFolder) {
    // ReadOnly only disables the button (and the context menu's entry).
    if (auto* button = dialog.findChild<QToolButton*>(QStringLiteral("newFolderButton"))) {
      button->hide();
    }
  }
  Preselect(dialog, InitialFolder);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return {};
  return QDir::toNativeSeparators(chosen.front());
}
