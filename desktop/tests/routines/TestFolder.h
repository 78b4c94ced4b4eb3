// A scratch folder per test, with helpers to lay out files in it.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

 private:
  QTemporaryDir Dir;
};
