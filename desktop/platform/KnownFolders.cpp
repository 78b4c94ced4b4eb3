#include "platform/KnownFolders.h"

#include <QDir>
#include <QStandardPaths>

namespace KnownFolders {

namespace {
QString CleanOrEmpty(const QString& Path) {
  return Path.isEmpty() ? QString() : QDir::cleanPath(Path);
}
}  // namespace

QString ApplicationData() {
  // GenericDataLocation follows $XDG_DATA_HOME (absolute only) and falls back
  // to ~/.local/share, which is what the platform's rules ask for.
  return CleanOrEmpty(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

QString MyDocuments() {
  return CleanOrEmpty(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

QString Temporary() {
  // As named by the environment, even before the folder exists.
  const QString fromEnvironment = qEnvironmentVariable("TMPDIR");
  if (QDir::isAbsolutePath(fromEnvironment)) return QDir::cleanPath(fromEnvironment);
  return "/tmp";
}

}  // namespace KnownFolders
