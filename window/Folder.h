// The folder picker behind the "..." buttons.
#pragma once

#include <QString>

// The folder the next picker preselects; each BrowseFolder call sets it.
extern QString InitialFolder;

// Shows a modal dialog titled `title` that lists only folders, with the
// folder `initialFolder` names preselected when it exists. Returns the chosen
// folder's full path in native separators, or an empty text when the user
// cancelled. `allowNewFolder` false leaves out the dialog's "new folder"
// button.
QString BrowseFolder(const QString& title, const QString& initialFolder, bool allowNewFolder);
