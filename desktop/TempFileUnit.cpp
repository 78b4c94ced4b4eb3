#include "TempFileUnit.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Each draw is checked against the folder first, so a taken name here means a
// race or a drawer that keeps repeating itself.
constexpr int kMaxDraws = 100;
}  // namespace

QString CreateUniqueTempFile(const std::function<QString()>& DrawName)
{
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        const QString name = DrawName();
        const QByteArray native = QFile::encodeName(name);
        // O_EXCL also refuses a symlink of that name, dangling or not.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST) return QString();
    }
    return QString();
}
