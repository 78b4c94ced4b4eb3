/*
 * Tests starting a program hidden and handing addresses and paths on to the desktop's default
 * handler. The RunHidden test runs a shell script that writes its working folder and each argument
 * into a named pipe. Reading that pipe blocks until the script closes it, so the read shows how
 * the parameter string was split. The ShellOpen test installs a catching object as the handler for
 * https and file URLs, so nothing real is opened.
 */
#include "platform/ShellRun.h"
#include "MiscFuncUnit.h"
#include "TestFolder.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

TEST(ShellRun, RunHiddenPassesQuotedParametersAndTheWorkingFolder) {
  TestFolder folder;
  // A program that records its folder and arguments, one per line.
  const QString program = folder.Write(
      "tool/record.sh",
      "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$0.out\"\n");
  ::chmod(QFile::encodeName(program).constData(), 0755);
  const QString answer = folder.Pipe("tool/record.sh.out");

  // The parameter string is one line: quoted parts stay whole and lose their quotes, so exactly
  // three arguments arrive, each bracketed on its own line after the folder.
  ASSERT_TRUE(ShellRun::RunHidden(program, "abcdef \"./wdoc\" \"two words\"", folder.Path("tool")));
  EXPECT_EQ(TestFolder::ReadPipe(answer),
            (folder.Path("tool") + "\n[abcdef]\n[./wdoc]\n[two words]\n").toUtf8());
}

TEST(ShellRun, RunHiddenReportsAProgramThatCannotStart) {
  TestFolder folder;
  // Both a path that does not exist and a file without execute permission must make RunHidden
  // return false rather than succeed silently.
  EXPECT_FALSE(ShellRun::RunHidden(folder.Path("missing"), "c", folder.Path()));
  const QString notExecutable = folder.Write("plain.txt", "x");
  EXPECT_FALSE(ShellRun::RunHidden(notExecutable, "", folder.Path()));
}

// Catches what would go to the default program.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> Opened;
 public slots:
  void Open(const QUrl& Url) { Opened << Url; }
};

TEST(ShellRun, OpenDefaultHandsAddressesAndPathsOn) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "Open");
  QDesktopServices::setUrlHandler("file", &catcher, "Open");

  ShellOpen("https://www.velmora.example/r/?rid=support&vid=3.10&bid=191006");
  ShellOpen("/home/user/Documents/Velmora/20261214/");
  ShellOpen("");  // nothing to open

  // Handlers are removed before the checks, because a failing ASSERT returns at once and would
  // leave them installed for later tests.
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("file");
  // The empty call opens nothing, so only two URLs reach the catcher, in call order; the folder
  // path arrives as a file URL.
  ASSERT_EQ(catcher.Opened.size(), 2);
  EXPECT_EQ(catcher.Opened[0].toString(),
            "https://www.velmora.example/r/?rid=support&vid=3.10&bid=191006");
  EXPECT_EQ(catcher.Opened[1].toLocalFile(), "/home/user/Documents/Velmora/20261214/");
}

}  // namespace

#include "ShellRunTest.moc"
