#include "platform/ShellRun.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace ShellRun {

namespace {

void PrepareHidden(QProcess& process, const QString& FileName, const QString& Parameters,
                   const QString& WorkingFolder) {
  process.setProgram(FileName);
  process.setArguments(QProcess::splitCommand(Parameters));
  process.setWorkingDirectory(WorkingFolder);
  // A hidden program has no console to write to or read from.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
}

}  // namespace

bool RunHidden(const QString& FileName, const QString& Parameters,
               const QString& WorkingFolder) {
  QProcess process;
  PrepareHidden(process, FileName, Parameters, WorkingFolder);
  return process.startDetached();
}

bool RunHiddenAndWait(const QString& FileName, const QString& Parameters,
                      const QString& WorkingFolder, int Milliseconds) {
  QProcess process;
  PrepareHidden(process, FileName, Parameters, WorkingFolder);
  process.start();
  if (!process.waitForStarted()) return false;
  if (!process.waitForFinished(Milliseconds)) {
    process.kill();
    process.waitForFinished();
  }
  return true;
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
