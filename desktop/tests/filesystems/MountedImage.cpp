#include "MountedImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cstring>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Which package brings each tool, for the message when one is missing.
QString PackageOf(const QString& Program) {
  if (Program == "mkfs.exfat") return "exfatprogs";
  if (Program == "mount.exfat-fuse") return "exfat-fuse";
  if (Program == "mkfs.vfat") return "dosfstools";
  if (Program == "fusefat") return "fusefat";
  return "util-linux or mount";
}

dev_t DeviceOf(const QString& Path) {
  struct stat st {};
  return ::stat(QFile::encodeName(Path).constData(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

// A process has ended once none of its threads runs: its first thread may
// be a zombie while the others still serve, and nobody may reap it here.
bool ProcessRuns(int Pid) {
  const QString tasks = "/proc/" + QString::number(Pid) + "/task/";
  for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat(tasks + task + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close >= 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X') return true;
  }
  return false;
}

QString TMountedImage::Unavailable() {
  if (::geteuid() != 0) return "not root: mounting a file system image needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse: FUSE mounts are not possible here";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    return "no /dev/loop-control: loop devices are not possible here";
  return {};
}

TMountedImage::TMountedImage(TFileSystem Kind, int SizeMiB) : Kind(Kind) {
  const QString image = Scratch.path() + "/image";
  const QString mountPoint = Scratch.path() + "/mnt";
  QFile file(image);
  if (!Scratch.isValid() || !QDir().mkdir(mountPoint) || !file.open(QIODevice::WriteOnly) ||
      !file.resize(qint64(SizeMiB) << 20)) {
    Problem = "cannot make the image file in " + Scratch.path();
    return;
  }
  file.close();
  const bool made = Kind == TFileSystem::ExFat ? Run("mkfs.exfat", {image})
                                               : Run("mkfs.vfat", {"-F", "32", image});
  if (!made) return;
  // -f takes a free device and -d below detaches only that one: other users'
  // loop devices are never touched.
  QString loop;
  if (!Run("losetup", {"-f", "--show", image}, &loop)) {
    LoopMissing = true;
    return;
  }
  Loop = loop.trimmed();
  Mount();
}

bool TMountedImage::Mount() {
  const QString mountPoint = Scratch.path() + "/mnt";
  const bool mounted = Kind == TFileSystem::ExFat ? Run("mount.exfat-fuse", {Loop, mountPoint})
                                                  : Run("fusefat", {"-o", "rw+", Loop, mountPoint});
  if (!mounted) return false;
  Mounted = true;
  const dev_t device = DeviceOf(mountPoint);
  const int error = errno;
  if (device == DeviceOf(Scratch.path())) {
    Problem = "the mount command succeeded, but nothing is mounted at " + mountPoint;
    Mounted = false;
  } else if (device == 0) {
    // The kernel gave a dead file system of this device again.
    Problem = "the mount at " + mountPoint + " does not answer: " + std::strerror(error);
  }
  return Mounted && device != 0;
}

int TMountedImage::DaemonPid() const {
  const QByteArray loop = QFile::encodeName(Loop);
  const QByteArray mountPoint = QFile::encodeName(Scratch.path() + "/mnt");
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const int pid = entry.toInt(&number);
    QFile cmdline("/proc/" + entry + "/cmdline");
    if (!number || !cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> arguments = cmdline.readAll().split('\0');
    if (arguments.contains(loop) && arguments.contains(mountPoint)) return pid;
  }
  return 0;
}

bool TMountedImage::Pull(TPull How) {
  const int daemon = DaemonPid();
  if (!Mounted || daemon == 0) {
    Problem = "no FUSE process serves " + Scratch.path() + "/mnt";
    return false;
  }
  const QString mountPoint = Scratch.path() + "/mnt";
  const bool pulled = How == TPull::LazyUnmount ? Run("fusermount", {"-uz", mountPoint})
                                                : ::kill(daemon, SIGKILL) == 0;
  if (!pulled) {
    Problem = QString("could not pull the drive: ") + std::strerror(errno);
    return false;
  }
  Pulled = How;
  PulledDaemon = daemon;
  if (How == TPull::LazyUnmount) {
    // fusermount returns once the mount has left its place.
    Mounted = false;
    return true;
  }
  // A killed FUSE process leaves a dead mount once all its threads are gone
  // (the test's own time-out ends a wait that never ends).
  const QByteArray root = QFile::encodeName(mountPoint);
  const auto dead = [&] {
    struct stat st {};
    return ::stat(root.constData(), &st) != 0 && errno == ENOTCONN;
  };
  while (!dead()) QThread::msleep(10);
  return true;
}

bool TMountedImage::MountAgain() {
  // Two FUSE processes on one device would each write their own view of it.
  while (PulledDaemon != 0 && ProcessRuns(PulledDaemon)) QThread::msleep(10);
  PulledDaemon = 0;
  if (Pulled == TPull::KillDaemon && Mounted && !Run("umount", {Scratch.path() + "/mnt"})) return false;
  Mounted = false;
  return Mount();
}

TMountedImage::~TMountedImage() {
  if (Mounted) {
    const QString mountPoint = Scratch.path() + "/mnt";
    // A FUSE file system can stay busy for a moment after its last file closes.
    bool unmounted = false;
    for (int attempt = 0; attempt < 50 && !(unmounted = Run("umount", {mountPoint})); ++attempt)
      QThread::msleep(100);
    if (!unmounted) Run("umount", {"-l", mountPoint});
  }
  if (Loop.isEmpty()) return;
  // A device still held by an exiting FUSE daemon is detached once it lets
  // go: wait for that, so no test leaves a device behind.
  Run("losetup", {"-d", Loop});
  QFile backing("/sys/block/" + QFileInfo(Loop).fileName() + "/loop/backing_file");
  for (int attempt = 0; attempt < 100 && backing.open(QIODevice::ReadOnly); ++attempt) {
    const bool ours = backing.readAll().startsWith(QFile::encodeName(Scratch.path()));
    backing.close();
    if (!ours) break;
    QThread::msleep(20);
  }
}

bool TMountedImage::Run(const QString& Program, const QStringList& Arguments, QString* Output) {
  // Output goes to a file: a FUSE daemon keeps its inherited pipes open.
  const QString log = Scratch.path() + "/command.log";
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setStandardOutputFile(log);
  process.start(Program, Arguments);
  const bool started = process.waitForStarted(-1);
  const bool finished = started && process.waitForFinished(-1);
  QFile file(log);
  const QString text = file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  if (Output) *Output = text;
  if (!started) {
    Problem = Program + " not found: install " + PackageOf(Program) + " (scripts/install-deps.sh does)";
    return false;
  }
  if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return true;
  Problem = Program + " " + Arguments.join(' ') + " failed: " + text.trimmed();
  return false;
}
