// A scratch folder per test, with helpers to lay out files in it.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestFolder {
 public:
  TestFolder() { EXPECT_TRUE(Dir.isValid()); }

  // Path inside the folder, "/"-separated, no trailing separator.
  QString Path(const QString& Relative = QString()) const {
    return Relative.isEmpty() ? Dir.path() : Dir.path() + "/" + Relative;
  }

  QString Write(const QString& Relative, const QByteArray& Bytes) const {
    const QString path = Path(Relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(Bytes);
    return path;
  }

  static QByteArray Read(const QString& Path) {
    QFile file(Path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  // A named pipe for a program started by the test to write its answer into.
  QString Pipe(const QString& Relative) const {
    const QString path = Path(Relative);
    QFile::remove(path);
    EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << path.toStdString();
    return path;
  }

  // What a program writes into the pipe at Path, once it has closed it: waits
  // for the program however long a busy machine makes it take (the test's
  // own time-out ends a program that never writes).
  static QByteArray ReadPipe(const QString& Path) {
    const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    QByteArray bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n > 0)
        bytes.append(buffer, n);
      else if (errno != EINTR)
        break;
    }
    ::close(fd);
    return bytes;
  }

 private:
  QTemporaryDir Dir;
};
