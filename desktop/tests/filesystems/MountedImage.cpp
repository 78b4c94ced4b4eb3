#include "MountedImage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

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

QString TMountedImage::Unavailable() {
  if (::geteuid() != 0) return "not root: mounting a file system image needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse: FUSE mounts are not possible here";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0)
    return "no /dev/loop-control: loop devices are not possible here";
  return {};
}

TMountedImage::TMountedImage(TFileSystem Kind, int SizeMiB) {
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
  const bool mounted = Kind == TFileSystem::ExFat ? Run("mount.exfat-fuse", {Loop, mountPoint})
                                                  : Run("fusefat", {"-o", "rw+", Loop, mountPoint});
  if (!mounted) return;
  Mounted = true;
  if (DeviceOf(mountPoint) == DeviceOf(Scratch.path())) {
    Problem = "the mount command succeeded, but nothing is mounted at " + mountPoint;
    Mounted = false;
  }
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
  const bool started = process.waitForStarted(10000);
  const bool finished = started && process.waitForFinished(60000);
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
