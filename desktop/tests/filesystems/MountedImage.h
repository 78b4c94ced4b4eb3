// A real file system of the kind users pick as a receive folder (a USB stick
// or SD card with exFAT or FAT32), made in an image file and mounted through
// FUSE on a loop device of its own; unmounted and detached again on every way
// out of a test.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

enum class TFileSystem { ExFat, Fat32 };

// This test program's own file, for the tests that start it again as a mover.
// Taken at start: once the tests have a mount namespace of their own,
// /proc/self/exe can name a path outside a chroot they run in.
QString TestProgram();

// True while a thread of the process Pid runs (not ended, not a zombie).
bool ProcessRuns(int Pid);

// How a drive goes away under a running program: unmounted lazily while in
// use (fusermount -uz), or its FUSE process ending (the stick pulled).
enum class TPull { LazyUnmount, KillDaemon };

class TMountedImage {
 public:
  // Empty when this machine can mount images; else why not (not root, no
  // /dev/fuse, no loop devices), for the test to say when it skips.
  static QString Unavailable();

  // Makes and mounts an image of SizeMiB. On failure Error() tells why and
  // Root() is empty.
  TMountedImage(TFileSystem Kind, int SizeMiB);
  ~TMountedImage();
  TMountedImage(const TMountedImage&) = delete;
  TMountedImage& operator=(const TMountedImage&) = delete;

  // The mount point, no trailing separator.
  QString Root() const { return Mounted ? Scratch.path() + "/mnt" : QString(); }
  QString Error() const { return Problem; }
  // True when no free loop device could be had: an environment limit, not a fault.
  bool NoLoopDevice() const { return LoopMissing; }

  // Takes the drive away, its mount point staying as a folder of the disk
  // below (LazyUnmount) or as a dead mount (KillDaemon). True once it has
  // left its mount point; after a lazy unmount its FUSE process goes on
  // serving the files still open on it.
  bool Pull(TPull How);
  // Mounts the image at the same place again, as when the stick is put back:
  // once the FUSE process that served it has ended, and for a killed one
  // once its dead mount is gone.
  bool MountAgain();
  // The FUSE process serving this image, 0 when there is none.
  int DaemonPid() const;

 private:
  bool Run(const QString& Program, const QStringList& Arguments, QString* Output = nullptr);
  bool Mount();

  TFileSystem Kind;
  TPull Pulled = TPull::LazyUnmount;
  int PulledDaemon = 0;

  QTemporaryDir Scratch;
  QString Loop;
  bool Mounted = false;
  bool LoopMissing = false;
  QString Problem;
};
