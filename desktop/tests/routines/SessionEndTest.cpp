#include "platform/SessionEnd.h"
#include "platform/ShellRun.h"
#include "TestFolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <csignal>
#include <sys/stat.h>

namespace {

// The sockets that a program started the way the engine is started holds.
QByteArray ChildSockets(const TestFolder& Folder) {
  const QString program = Folder.Write(
      "sockets.sh",
      "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | grep socket | sort > \"$0.tmp\"\n"
      "mv \"$0.tmp\" \"$0.out\"\n");
  ::chmod(QFile::encodeName(program).constData(), 0755);
  QFile::remove(program + ".out");
  EXPECT_TRUE(ShellRun::RunHidden(program, QString(), Folder.Path()));
  QElapsedTimer clock;
  clock.start();
  while (!QFileInfo::exists(program + ".out") && clock.elapsed() < 5000)
    QThread::msleep(10);
  return TestFolder::Read(program + ".out");
}

TEST(SessionEnd, ProgramsStartedLaterInheritNoSignalChannelAndSigtermCloses) {
  TestFolder folder;
  const QByteArray before = ChildSockets(folder);
  ASSERT_NE(before, "<missing>");

  QWidget window;
  window.show();
  CloseOnSessionEnd(window);
  EXPECT_EQ(ChildSockets(folder), before);

  ::raise(SIGTERM);
  QElapsedTimer clock;
  clock.start();
  while (window.isVisible() && clock.elapsed() < 5000)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
