// Test entry: every test runs offscreen with a scratch home, so nothing here
// can reach the real user's folders or settings even when run by hand.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

int main(int argc, char** argv) {
  QTemporaryDir scratch;
  if (!scratch.isValid()) return 2;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    const QByteArray folder = QFile::encodeName(scratch.path() + "/" + name);
    QDir().mkpath(QString::fromLocal8Bit(folder));
    qputenv(name, folder);
  }
  ::chmod(QFile::encodeName(scratch.path() + "/XDG_RUNTIME_DIR").constData(), 0700);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
