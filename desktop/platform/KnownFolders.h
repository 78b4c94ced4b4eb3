// Stand-in for the shell's known folders. Each returns a path without a
// trailing separator, or an empty text when the folder cannot be determined.
#pragma once

#include <QString>

namespace KnownFolders {

// The user's application data: $XDG_DATA_HOME, else ~/.local/share.
QString ApplicationData();

// The user's documents folder (e.g. ~/Documents); not created here.
QString MyDocuments();

// The temporary folder: $TMPDIR, else /tmp.
QString Temporary();

}  // namespace KnownFolders
