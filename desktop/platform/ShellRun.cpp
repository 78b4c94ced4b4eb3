#include "platform/ShellRun.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace ShellRun {

bool RunHidden(const QString& FileName, const QString& Parameters,
               const QString& WorkingFolder) {
  QProcess process;
  process.setProgram(FileName);
  process.setArguments(QProcess::splitCommand(Parameters));
  process.setWorkingDirectory(WorkingFolder);
  // A hidden program has no console to write to or read from.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached();
}

bool OpenDefault(const QString& PathOrUrl) {
  if (PathOrUrl.isEmpty()) return false;
  // A text with a scheme of two or more letters is an address; anything else
  // (including "/home/x") is a local path.
  const QUrl asUrl(PathOrUrl, QUrl::StrictMode);
  const bool isAddress = asUrl.isValid() && asUrl.scheme().size() > 1;
  return QDesktopServices::openUrl(isAddress ? asUrl : QUrl::fromLocalFile(PathOrUrl));
}

}  // namespace ShellRun
