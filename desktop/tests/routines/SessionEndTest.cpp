#include "platform/SessionEnd.h"
#include "platform/ShellRun.h"
#include "TestFolder.h"

#include <QApplication>
#include <QWidget>

#include <csignal>
#include <sys/stat.h>

namespace {

// The sockets ("socket:[inode]"; not the script's own file, whose name has
// "socket" in it) that a program started the way the engine is started holds.
QByteArray ChildSockets(const TestFolder& Folder) {
  const QString program = Folder.Write(
      "sockets.sh",
      "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | grep '^socket:' | sort > \"$0.out\"\n");
  ::chmod(QFile::encodeName(program).constData(), 0755);
  const QString answer = Folder.Pipe("sockets.sh.out");
  if (!ShellRun::RunHidden(program, QString(), Folder.Path())) {
    ADD_FAILURE() << "the program did not start";
    return "<missing>";
  }
  return TestFolder::ReadPipe(answer);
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
  // The handler writes to the window's channel; its notifier closes the window.
  while (window.isVisible()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace
