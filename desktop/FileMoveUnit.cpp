#include "FileMoveUnit.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Copies Source to Target on another file system: the copy takes Target's
// name only once it is whole on the disk, and never replaces a file.
bool CopyWholeNoReplace(const QString& Source, const QString& Target)
{
    QFile in(Source);
    QTemporaryFile out(QFileInfo(Target).path() + QStringLiteral("/.velmora-move-XXXXXX"));
    if (!in.open(QIODevice::ReadOnly) || !out.open())
        return false;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 got; (got = in.read(buffer.data(), buffer.size())) != 0;)
        if (got < 0 || out.write(buffer.constData(), got) != got)
            return false;
    out.setPermissions(in.permissions());
    if (!out.flush() || ::fsync(out.handle()) != 0)
        return false;
    return ::link(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(Target).constData()) == 0;
}

}  // namespace

bool MoveFileNoReplace(const QString& Source, const QString& Target)
{
    const QByteArray from = QFile::encodeName(Source);
    const QByteArray to = QFile::encodeName(Target);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL) {  // a file system without RENAME_NOREPLACE
        if (::link(from.constData(), to.constData()) != 0)
            return false;
        ::unlink(from.constData());
        return true;
    }
    if (errno != EXDEV || !CopyWholeNoReplace(Source, Target))
        return false;
    ::unlink(from.constData());
    return true;
}
