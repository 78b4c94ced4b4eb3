// Measures how late a 10 ms timer on the window's thread runs while the
// window moves a large upload into a receive folder on another file system.
//
//   receive_bench [size in MiB, default 2048] [receive folder]
//
// Without a receive folder it mounts a tmpfs of its own in a mount namespace
// of its own (needs root), so the move is a copy across file systems. The
// upload is written under $TMPDIR (else /var/tmp), which must be another file
// system than the receive folder. Prints the copy time and the timer's
// lateness; exit status 0 when the largest lateness is under 200 ms.
#include "MainUnit.h"
#include "SettingsUnit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

namespace {

constexpr int TickMs = 10;
constexpr qint64 TargetLatenessMs = 200;

bool MountScratchDrive(const QString& Folder, qint64 Bytes)
{
    const QByteArray options = "size=" + QByteArray::number(Bytes + (64 << 20));
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", QFile::encodeName(Folder).constData(), "tmpfs", 0, options.constData()) == 0;
}

bool WriteUpload(const QString& Path, qint64 Bytes)
{
    QFile file(Path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray piece(1 << 20, 'v');
    for (qint64 left = Bytes; left > 0; left -= piece.size())
        if (file.write(piece.constData(), std::min<qint64>(left, piece.size())) < 0)
            return false;
    return file.flush();
}

qint64 Percentile(std::vector<qint64> Values, double Share)
{
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    return Values[std::min(Values.size() - 1, size_t(Share * double(Values.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 2048;
    const qint64 bytes = mib << 20;
    QString receive = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

    // A home of its own, so the user's folders and settings stay untouched.
    const QByteArray tmp = qEnvironmentVariableIsEmpty("TMPDIR") ? "/var/tmp" : qgetenv("TMPDIR");
    QTemporaryDir scratch(QFile::decodeName(tmp) + "/receive_bench-XXXXXX");
    if (!scratch.isValid())
        return 2;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = scratch.path() + "/" + name;
        QDir().mkpath(folder);
        qputenv(name, QFile::encodeName(folder));
    }
    QFile::setPermissions(scratch.path() + "/XDG_RUNTIME_DIR", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (receive.isEmpty()) {
        receive = scratch.path() + "/drive/";
        QDir().mkpath(receive);
        if (!MountScratchDrive(receive, bytes)) {
            std::fprintf(stderr, "receive_bench: cannot mount a tmpfs of its own (needs root); "
                                 "name a receive folder on another drive instead\n");
            return 2;
        }
    }

    TApplication application(argc, argv);
    // The update check goes to a closed loopback port, and is over before the
    // measure starts: its own wait is not what is measured here.
    OpenUserSettings()->setValue("UpdateHost", "127.0.0.1:1");
    TMainForm form;
    QTimer::singleShot(1000, &application, &QCoreApplication::quit);
    application.exec();
    form.EPath->setText(receive);
    form.ApplyReceiveFolder();
    const QString upload = form.FUFilesFolder + "video.mp4";
    if (!WriteUpload(upload, bytes)) {
        std::fprintf(stderr, "receive_bench: cannot write %s\n", qPrintable(upload));
        return 2;
    }

    std::vector<qint64> lateness;
    QElapsedTimer sinceTick;
    QElapsedTimer copy;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        lateness.push_back(std::max<qint64>(0, sinceTick.restart() - TickMs));
        if (form.FMoves->Pending() == 0)
            application.quit();
    });
    copy.start();
    sinceTick.start();
    tick.start(TickMs);
    form.FileCheckTimerTimer();  // the window's own scan hands the upload over
    application.exec();
    const double seconds = copy.elapsed() / 1000.0;
    const bool arrived = QFile::exists(form.FReceiveFolder + "video.mp4");

    const qint64 worst = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    std::printf("copied %lld MiB across file systems in %.2f s (%.0f MiB/s), %s\n", mib, seconds,
                double(mib) / std::max(seconds, 0.001), arrived ? "arrived" : "NOT ARRIVED");
    std::printf("10 ms timer on the window's thread: %zu ticks, late by median %lld ms, "
                "99th percentile %lld ms, largest %lld ms (target < %lld ms)\n",
                lateness.size(), Percentile(lateness, 0.5), Percentile(lateness, 0.99), worst, TargetLatenessMs);
    if (argc <= 2)
        ::umount2(QFile::encodeName(receive).constData(), MNT_DETACH);
    return arrived && worst < TargetLatenessMs ? 0 : 1;
}
