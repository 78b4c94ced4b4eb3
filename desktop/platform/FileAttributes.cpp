#include "platform/FileAttributes.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace FileAttributes {

namespace {

constexpr char StoredName[] = "user.velmora.attributes";
constexpr std::uint32_t StoredBits = Hidden | System | Archive;

bool StatPath(const QString& Path, struct stat& Info) {
  const QByteArray native = QFile::encodeName(Path);
  return !native.isEmpty() && ::stat(native.constData(), &Info) == 0;
}

// The stored bits, or -1 when the entry never had its word set.
long long ReadStoredBits(const QString& Path) {
  char text[16] = {};
  const ssize_t length =
      ::getxattr(QFile::encodeName(Path).constData(), StoredName, text, sizeof text - 1);
  if (length <= 0) return -1;
  bool ok = false;
  const uint value = QByteArray(text, int(length)).toUInt(&ok);
  return ok ? (value & StoredBits) : -1;
}

bool IsDotName(const QString& Path) {
  const QString name = QFileInfo(Path).fileName();
  return name.startsWith('.') && name != "." && name != "..";
}

}  // namespace

std::uint32_t GetFileAttributesWord(const QString& Path) {
  struct stat info {};
  if (!StatPath(Path, info)) return Invalid;

  const bool folder = S_ISDIR(info.st_mode);
  std::uint32_t word = folder ? Directory : 0;
  if (!(info.st_mode & S_IWUSR)) word |= ReadOnly;

  const long long stored = ReadStoredBits(Path);
  if (stored >= 0)
    word |= std::uint32_t(stored);
  else if (!folder)
    word |= Archive;  // a file that was written since anyone cleared its bits
  if (IsDotName(Path)) word |= Hidden;

  // The platform reports a file without any bit as "normal", never as zero.
  return word == 0 ? Normal : word;
}

bool SetFileAttributesWord(const QString& Path, std::uint32_t Word) {
  struct stat info {};
  if (!StatPath(Path, info)) return false;
  const QByteArray native = QFile::encodeName(Path);

  mode_t mode = info.st_mode & 07777;
  mode = (Word & ReadOnly) ? mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
  bool ok = ::chmod(native.constData(), mode) == 0;

  const QByteArray stored = QByteArray::number(Word & StoredBits);
  ok = ::setxattr(native.constData(), StoredName, stored.constData(), size_t(stored.size()), 0) == 0 && ok;
  return ok;
}

// Asked of every entry a file view lists, so one attribute read answers
// most; a stat only confirms that a dot-name exists.
bool IsHidden(const QString& Path) {
  const long long stored = ReadStoredBits(Path);
  if (stored >= 0) return (stored & Hidden) || IsDotName(Path);
  struct stat info {};
  return IsDotName(Path) && StatPath(Path, info);
}

ExclusiveOpen TryExclusiveOpen(const QString& FileName) {
  struct stat info {};
  if (!StatPath(FileName, info) || S_ISDIR(info.st_mode)) return ExclusiveOpen::Missing;
  // A read-only file cannot be opened for writing, not even by root.
  if (GetFileAttributesWord(FileName) & ReadOnly) return ExclusiveOpen::Refused;

  const int fd = ::open(QFile::encodeName(FileName).constData(),
                        O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ExclusiveOpen::Missing : ExclusiveOpen::Refused;
  // Writers of this system (the engine) hold flock(LOCK_EX) while they write.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // also drops our lock
  return locked ? ExclusiveOpen::Opened : ExclusiveOpen::Refused;
}

bool CopyFileReplacing(const QString& Source, const QString& Target) {
  struct stat info {};
  if (!StatPath(Source, info) || !S_ISREG(info.st_mode)) return false;
  const std::uint32_t existing = GetFileAttributesWord(Target);
  if (existing != Invalid && (existing & (Directory | Hidden | ReadOnly))) return false;

  QFile in(Source);
  QSaveFile out(Target);
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) return false;
  char buffer[64 * 1024];
  for (;;) {
    const qint64 got = in.read(buffer, sizeof buffer);
    if (got < 0) return false;  // QSaveFile discards the partial copy
    if (got == 0) break;
    if (out.write(buffer, got) != got) return false;
  }
  return out.commit();
}

}  // namespace FileAttributes
