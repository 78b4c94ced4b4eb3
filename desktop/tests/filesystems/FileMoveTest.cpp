// Moves into a receive folder on exFAT and FAT32, as on a USB stick or an SD
// card: these refuse link() and RENAME_NOREPLACE, and FAT ends at 4 GiB.
#include "FileMoveUnit.h"
#include "MountedImage.h"
#include "MoveWorkerUnit.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

void PrintTo(const QString& Text, std::ostream* Out) { *Out << '"' << Text.toStdString() << '"'; }

// Names the file system in the test list.
void PrintTo(TFileSystem Kind, std::ostream* Out) {
  *Out << (Kind == TFileSystem::ExFat ? "exFAT" : "FAT32");
}

void PrintTo(TPull How, std::ostream* Out) {
  *Out << (How == TPull::LazyUnmount ? "lazy unmount" : "FUSE process killed");
}

void PrintTo(TMoveOutcome Outcome, std::ostream* Out) {
  static const char* const names[] = {"Moved", "Failed", "NoRoom", "TooLarge", "NameRefused", "ReadOnly", "FolderGone"};
  const int value = static_cast<int>(Outcome);
  // A mover that did not run gives any exit status.
  if (value >= 0 && value < int(std::size(names)))
    *Out << names[value];
  else
    *Out << "exit status " << value;
}

namespace {

// Skips the test, saying why, where images cannot be mounted; fails it when
// mounting goes wrong otherwise.
#define MOUNT_OR_SKIP(image)                                                          \
  do {                                                                                \
    if ((image).NoLoopDevice()) GTEST_SKIP() << "no free loop device: "               \
                                             << (image).Error().toStdString();        \
    ASSERT_FALSE((image).Root().isEmpty()) << (image).Error().toStdString();          \
  } while (false)

// Even seconds with a fraction: FAT keeps two-second steps, exFAT through
// FUSE whole seconds, so the seconds must survive on both.
constexpr timespec PhotoTime = {1614834368, 250000000};

QByteArray Bytes(qsizetype Size) {
  QByteArray bytes(Size, Qt::Uninitialized);
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

QByteArray Read(const QString& Path) {
  QFile file(Path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString Write(const QString& Path, const QByteArray& Bytes) {
  QDir().mkpath(QFileInfo(Path).path());
  QFile file(Path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << Path.toStdString();
  EXPECT_EQ(file.write(Bytes), Bytes.size()) << Path.toStdString();
  file.close();
  const timespec times[2] = {PhotoTime, PhotoTime};
  EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(Path).constData(), times, 0), 0);
  return Path;
}

// A file of Size bytes that takes no room: fine for fit checks, never copied.
QString Sparse(const QString& Path, qint64 Size) {
  QFile file(Path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(Size)) << Path.toStdString();
  return Path;
}

struct stat Stat(const QString& Path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(Path).constData(), &st), 0) << Path.toStdString();
  return st;
}

// Copies in progress that a move left behind ("holder/name"), and holders
// left empty.
QStringList CopiesLeft(const QString& Folder) {
  QStringList copies;
  for (const QString& holder : QDir(Folder).entryList({QString(MoveTempPrefix) + "*"},
                                                      QDir::AllEntries | QDir::Hidden | QDir::System)) {
    const QStringList inside = QDir(Folder + "/" + holder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    if (inside.isEmpty()) copies << holder;
    for (const QString& copy : inside) copies << holder + "/" + copy;
  }
  return copies;
}

void RemoveCopies(const QString& Folder) {
  for (const QString& holder : QDir(Folder).entryList({QString(MoveTempPrefix) + "*"},
                                                      QDir::AllEntries | QDir::Hidden | QDir::System))
    QDir(Folder + "/" + holder).removeRecursively();
}

// Every entry of Folder, hidden ones included.
QStringList Entries(const QString& Folder) {
  return QDir(Folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Counts the reads of a file from now on.
class ReadWatch {
 public:
  explicit ReadWatch(const QString& Path) : Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(Fd, QFile::encodeName(Path).constData(), IN_ACCESS), 0);
  }
  ~ReadWatch() { ::close(Fd); }
  // Whether the file was read since the last call.
  bool AnyRead() const {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    while (::read(Fd, buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  int Fd;
};

// An upload whose bytes the test hands over through a FIFO: the copy waits
// for them, so the test acts at a known point of it.
class HeldUpload {
 public:
  explicit HeldUpload(const QString& Path) : Path(QFile::encodeName(Path)) {
    EXPECT_EQ(::mkfifo(this->Path.constData(), 0644), 0);
  }
  // Ends the upload, also for a copy still waiting to open it.
  ~HeldUpload() {
    if (Fd < 0) Fd = ::open(Path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (Fd >= 0) ::close(Fd);
    ::unlink(Path.constData());
  }
  // Waits until the copy has opened the upload (the test's own time-out
  // ends a wait that never ends).
  bool WaitForCopy() {
    while ((Fd = ::open(Path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) QThread::msleep(5);
    return ::fcntl(Fd, F_SETFL, 0) == 0;
  }
  // Returns once the copy has taken all but the last pipe's worth of Bytes;
  // false when it has stopped reading.
  bool Hand(const QByteArray& Bytes) {
    for (qsizetype done = 0; done < Bytes.size();) {
      const ssize_t put = ::write(Fd, Bytes.constData() + done, size_t(Bytes.size() - done));
      if (put <= 0) return false;
      done += put;
    }
    return true;
  }
  // The end of the upload.
  void End() { ::close(std::exchange(Fd, -1)); }

 private:
  QByteArray Path;
  int Fd = -1;
};

// The move worker as the window runs it, its results waited for here.
class Mover {
  QList<TMoveOutcome> Results;  // before the worker that fills it

 public:
  explicit Mover(const QString& Folder) : Worker([this](const TMoveResult& Result) { Results << Result.Outcome; }) {
    Worker.SetFolder(Folder, ReceiveMountPoint(Folder));
  }
  void Add(const QString& Source) { Worker.Add({Source, QFileInfo(Source).fileName()}); }
  // The outcome of the next move added, once it is done: the worker posts it
  // through the event loop.
  TMoveOutcome Next() {
    while (Results.isEmpty()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return Results.takeFirst();
  }
  TMoveOutcome Move(const QString& Source) {
    Add(Source);
    return Next();
  }

  TMoveWorker Worker;
};

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const QString why = TMountedImage::Unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }

  // The upload folder, on the machine's own disk.
  QTemporaryDir Uploads;
};

class MoveOntoDrive : public DriveTest, public ::testing::WithParamInterface<TFileSystem> {};

TEST_P(MoveOntoDrive, ArrivesWholeWithItsTime) {
  TMountedImage drive(GetParam(), 48);
  MOUNT_OR_SKIP(drive);
  // Three buffers and an odd tail.
  const QByteArray photo = Bytes((3 << 20) + 123);
  const QString source = Write(Uploads.filePath("photo.jpg"), photo);
  const QString target = drive.Root() + "/photo.jpg";
  ASSERT_FALSE(IsSameFileSystem(source, drive.Root()));

  ASSERT_TRUE(MoveFileNoReplace(source, target)) << std::strerror(errno);
  EXPECT_TRUE(Read(target) == photo);
  EXPECT_EQ(Stat(target).st_mtim.tv_sec, PhotoTime.tv_sec);
  EXPECT_FALSE(QFile::exists(source));
  EXPECT_EQ(CopiesLeft(drive.Root()), QStringList());
}

TEST_P(MoveOntoDrive, WithinTheDriveIsARename) {
  TMountedImage drive(GetParam(), 48);
  MOUNT_OR_SKIP(drive);
  const QByteArray photo = Bytes(5000);
  const QString source = Write(drive.Root() + "/u/photo.jpg", photo);
  const QString target = drive.Root() + "/r/photo.jpg";
  QDir().mkpath(drive.Root() + "/r");
  ASSERT_TRUE(IsSameFileSystem(source, drive.Root() + "/r"));

  ASSERT_TRUE(MoveFileNoReplace(source, target)) << std::strerror(errno);
  EXPECT_TRUE(Read(target) == photo);
  EXPECT_EQ(Stat(target).st_mtim.tv_sec, PhotoTime.tv_sec);
  EXPECT_FALSE(QFile::exists(source));
  EXPECT_EQ(CopiesLeft(drive.Root() + "/r"), QStringList());
}

TEST_P(MoveOntoDrive, TakenNameIsNeverReplaced) {
  TMountedImage drive(GetParam(), 48);
  MOUNT_OR_SKIP(drive);
  const QString receive = drive.Root() + "/r";
  const QString target = Write(receive + "/photo.jpg", "the user's own");
  struct {
    const char* from;
    QString source;
  } cases[] = {
      {"across file systems", Write(Uploads.filePath("photo.jpg"), Bytes(70000))},
      {"within the drive", Write(drive.Root() + "/u/photo.jpg", Bytes(70000))},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(MoveFileNoReplace(c.source, target)) << c.from;
    EXPECT_EQ(errno, EEXIST) << c.from;
    EXPECT_EQ(Read(target), "the user's own") << c.from;
    EXPECT_TRUE(Read(c.source) == Bytes(70000)) << c.from;
  }
  EXPECT_EQ(CopiesLeft(receive), QStringList());
}

// Killed at any moment, a move loses nothing: the upload stays whole until its
// copy is whole under the final name. The one trace it can leave under the
// final name is the empty reservation of a drive without link(), and only
// while the whole copy waits beside it.
TEST_P(MoveOntoDrive, KilledAtAnyMomentLosesNothing) {
  TMountedImage drive(GetParam(), 48);
  MOUNT_OR_SKIP(drive);
  const QByteArray video = Bytes(8 << 20);
  const QString source = Uploads.filePath("video.mp4");
  const QString target = drive.Root() + "/video.mp4";
  const QString self = TestProgram();

  // The whole move once, for how long it takes.
  QElapsedTimer clock;
  QProcess mover;
  Write(source, video);
  clock.start();
  mover.start(self, {"--move", source, target});
  ASSERT_TRUE(mover.waitForFinished(-1));
  ASSERT_EQ(mover.exitCode(), 0);
  const qint64 whole = clock.elapsed();
  ASSERT_TRUE(QFile::remove(target));

  constexpr int Kills = 8;
  for (int kill = 0; kill < Kills; ++kill) {
    const qint64 delay = whole * kill / Kills;
    if (!QFile::exists(source)) Write(source, video);
    mover.start(self, {"--move", source, target});
    ASSERT_TRUE(mover.waitForStarted());
    QThread::msleep(delay);
    mover.kill();
    mover.waitForFinished(-1);

    const QStringList copies = CopiesLeft(drive.Root());
    const bool arrived = QFile::exists(target);
    const bool reserved = arrived && QFileInfo(target).size() == 0 && copies.size() == 1 &&
                          Read(drive.Root() + "/" + copies[0]) == video;
    SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
    if (arrived && !reserved) {
      EXPECT_TRUE(Read(target) == video) << "a partial file under the final name";
    } else {
      EXPECT_TRUE(Read(source) == video) << "the upload is lost";
    }
    RemoveCopies(drive.Root());
    QFile::remove(target);
  }
}

// FAT and exFAT refuse some characters (fusefat any non-ASCII one), but only
// when a file is given the name: the refusal comes before a byte is read, and
// leaves nothing on the drive.
TEST_P(MoveOntoDrive, RefusedNameIsFoundBeforeAnyCopy) {
  TMountedImage drive(GetParam(), 48);
  MOUNT_OR_SKIP(drive);
  const QString receive = drive.Root() + "/r/";
  QStringList names = {"clip:1.mp4", "a*b.jpg", "say \"hi\".txt"};
  if (GetParam() == TFileSystem::Fat32) names << "caf\u00e9.jpg";
  for (const QString& name : names) {
    const QString source = Write(Uploads.filePath(name), Bytes(3 << 20));
    ReadWatch reads(source);
    EXPECT_EQ(MoveUpload(source, receive + name, ReceiveMountPoint(receive)), TMoveOutcome::NameRefused)
        << name.toStdString();
    EXPECT_FALSE(reads.AnyRead()) << name.toStdString() << " was copied";
    EXPECT_TRUE(Read(source) == Bytes(3 << 20)) << name.toStdString();
    EXPECT_EQ(Entries(receive), QStringList()) << name.toStdString();
  }
  // The same drive takes a name it knows.
  const QString photo = Write(Uploads.filePath("photo.jpg"), Bytes(1000));
  EXPECT_EQ(MoveUpload(photo, receive + "photo.jpg", ReceiveMountPoint(receive)), TMoveOutcome::Moved);
  EXPECT_EQ(Entries(receive), QStringList{"photo.jpg"});
}

// A drive that fails every file made in a folder it has just made, whatever
// the name (fusefat once answered ENOENT so), is failing as a drive: its
// names are not refused, so the upload is tried again and moves once the
// drive answers.
TEST_P(MoveOntoDrive, ADriveThatFailsEveryNewFileDoesNotRefuseTheName) {
  TMountedImage drive(GetParam(), 48);
  MOUNT_OR_SKIP(drive);
  const QString receive = drive.Root() + "/r/";
  const QString photo = Write(Uploads.filePath("photo.jpg"), Bytes(5000));
  const auto move = [&](const QStringList& Fault) {
    QProcess mover;
    mover.start(TestProgram(),
                QStringList{"--move-upload", photo, receive + "photo.jpg", ReceiveMountPoint(receive)} + Fault);
    EXPECT_TRUE(mover.waitForFinished(-1));
    return mover.exitCode();
  };
  for (int error : {ENOENT, EPERM}) {
    const int outcome = move({QString::number(error)});
    if (outcome == 99) GTEST_SKIP() << "a seccomp filter cannot be set up here";
    EXPECT_EQ(TMoveOutcome(outcome), TMoveOutcome::FolderGone) << std::strerror(error);
    EXPECT_TRUE(Read(photo) == Bytes(5000)) << std::strerror(error);
    EXPECT_EQ(Entries(receive), QStringList()) << std::strerror(error);
  }
  EXPECT_EQ(TMoveOutcome(move({})), TMoveOutcome::Moved);
  EXPECT_TRUE(Read(receive + "photo.jpg") == Bytes(5000));
}

INSTANTIATE_TEST_SUITE_P(, MoveOntoDrive, ::testing::Values(TFileSystem::ExFat, TFileSystem::Fat32),
                         [](const auto& Info) {
                           return Info.param == TFileSystem::ExFat ? "ExFat" : "Fat32";
                         });

class PulledDrive : public DriveTest, public ::testing::WithParamInterface<std::tuple<TFileSystem, TPull>> {};

// A drive that goes away leaves its mount point as a folder of the disk below
// (or as a dead mount): a receive folder made again there would hide its files
// once the drive is back. The move waits instead, the upload stays, and it
// goes on once the drive is back (mounted again after a lazy unmount).
TEST_P(PulledDrive, ReceiveFolderIsNotMadeAgainOnTheDiskBelow) {
  const auto [kind, how] = GetParam();
  TMountedImage drive(kind, 48);
  MOUNT_OR_SKIP(drive);
  const QString root = drive.Root();
  const QStringList receives = {root + "/Velmora/20261214/", root + "/"};
  QStringList mounts;
  for (const QString& receive : receives) {
    mounts << ReceiveMountPoint(receive);
    EXPECT_EQ(mounts.last(), QFileInfo(root).canonicalFilePath());
  }
  ASSERT_EQ(MoveUpload(Write(Uploads.filePath("first.jpg"), Bytes(1000)), receives[0] + "first.jpg", mounts[0]),
            TMoveOutcome::Moved);

  ASSERT_TRUE(drive.Pull(how)) << drive.Error().toStdString();
  QStringList uploads;
  for (int i = 0; i < receives.size(); ++i) {
    uploads << Write(Uploads.filePath(QString("second%1.jpg").arg(i)), Bytes(2000 + i));
    EXPECT_EQ(MoveUpload(uploads[i], receives[i] + "second.jpg", mounts[i]), TMoveOutcome::FolderGone) << i;
    EXPECT_TRUE(Read(uploads[i]) == Bytes(2000 + i)) << i;
  }
  if (how == TPull::LazyUnmount) {
    EXPECT_EQ(Entries(root), QStringList()) << "made on the disk below the drive";
  }

  ASSERT_TRUE(drive.MountAgain()) << drive.Error().toStdString();
  for (int i = 0; i < receives.size(); ++i) {
    EXPECT_EQ(MoveUpload(uploads[i], receives[i] + "second.jpg", mounts[i]), TMoveOutcome::Moved) << i;
    EXPECT_TRUE(Read(receives[i] + "second.jpg") == Bytes(2000 + i)) << i;
    EXPECT_FALSE(QFile::exists(uploads[i])) << i;
  }
  EXPECT_TRUE(Read(receives[0] + "first.jpg") == Bytes(1000));
}

INSTANTIATE_TEST_SUITE_P(, PulledDrive,
                         ::testing::Combine(::testing::Values(TFileSystem::ExFat, TFileSystem::Fat32),
                                            ::testing::Values(TPull::LazyUnmount, TPull::KillDaemon)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) == TFileSystem::ExFat ? "ExFat" : "Fat32") +
                                  (std::get<1>(Info.param) == TPull::LazyUnmount ? "LazyUnmount" : "KillDaemon");
                         });

class PulledDuringACopy : public DriveTest, public ::testing::WithParamInterface<std::tuple<TFileSystem, TPull>> {};

// A drive pulled while an upload is copied onto it keeps no hidden copy that
// would keep the upload out once the drive is back: the copy is removed at
// once where the drive still answers (a lazy unmount lets the copy run on to
// its end), else before the next move, which judges the room only then. The
// drive has room for the upload, not for it and what was copied before.
TEST_P(PulledDuringACopy, LeavesNoHiddenCopyAndTheUploadArrivesOnceTheDriveIsBack) {
  const auto [kind, how] = GetParam();
  TMountedImage drive(kind, 16);
  MOUNT_OR_SKIP(drive);
  const QString receive = drive.Root() + "/";
  const QByteArray video = Bytes(10 << 20);
  const qsizetype firstPart = 6 << 20;
  const QString upload = Uploads.filePath("video.mp4");
  Mover mover(receive);
  {
    HeldUpload held(upload);
    mover.Add(upload);
    ASSERT_TRUE(held.WaitForCopy());
    ASSERT_TRUE(held.Hand(video.left(firstPart)));
    ASSERT_TRUE(drive.Pull(how)) << drive.Error().toStdString();
    // Killed, the drive takes no more: the copy stops reading.
    EXPECT_EQ(held.Hand(video.mid(firstPart)), how == TPull::LazyUnmount);
    held.End();
    EXPECT_EQ(mover.Next(), TMoveOutcome::FolderGone);
  }
  ASSERT_TRUE(drive.MountAgain()) << drive.Error().toStdString();
  if (how == TPull::LazyUnmount) {
    EXPECT_EQ(CopiesLeft(drive.Root()), QStringList()) << "not removed at once";
  }

  // The upload itself stayed whole in the upload folder.
  Write(upload, video);
  EXPECT_EQ(mover.Move(upload), TMoveOutcome::Moved);
  EXPECT_TRUE(Read(receive + "video.mp4") == video);
  EXPECT_FALSE(QFile::exists(upload));
  EXPECT_EQ(CopiesLeft(drive.Root()), QStringList());
}

INSTANTIATE_TEST_SUITE_P(, PulledDuringACopy,
                         ::testing::Combine(::testing::Values(TFileSystem::ExFat, TFileSystem::Fat32),
                                            ::testing::Values(TPull::LazyUnmount, TPull::KillDaemon)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) == TFileSystem::ExFat ? "ExFat" : "Fat32") +
                                  (std::get<1>(Info.param) == TPull::LazyUnmount ? "LazyUnmount" : "KillDaemon");
                         });

using FitOnDrive = DriveTest;
using Mounts = DriveTest;

TEST_F(FitOnDrive, NoRoomOnAFullDrive) {
  TMountedImage drive(TFileSystem::ExFat, 8);
  MOUNT_OR_SKIP(drive);
  const QString photo = Write(Uploads.filePath("photo.jpg"), Bytes(1 << 20));
  EXPECT_EQ(CheckMoveFits(photo, drive.Root()), TMoveFit::Fits);

  // Fill the drive up to its last cluster.
  {
    QFile filler(drive.Root() + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(64 << 10, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {}
  }
  const QString onDrive = Write(drive.Root() + "/u/small.jpg", QByteArray());
  EXPECT_EQ(CheckMoveFits(photo, drive.Root()), TMoveFit::NoRoom);
  EXPECT_EQ(CheckMoveFits(onDrive, drive.Root()), TMoveFit::Fits) << "a rename needs no room";

  errno = 0;
  EXPECT_FALSE(MoveFileNoReplace(photo, drive.Root() + "/photo.jpg"));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(Read(photo) == Bytes(1 << 20));
  EXPECT_FALSE(QFile::exists(drive.Root() + "/photo.jpg"));
  EXPECT_EQ(CopiesLeft(drive.Root()), QStringList());
}

// fusefat gives no free-space figure for a small FAT32 image: only the copy
// finds out that the upload does not fit. It is not made again until a
// folder is applied or the drive frees room.
TEST_F(FitOnDrive, WithoutAFreeSpaceFigureACopyThatFoundNoRoomIsNotMadeAgain) {
  TMountedImage drive(TFileSystem::Fat32, 8);
  MOUNT_OR_SKIP(drive);
  const QString receive = drive.Root() + "/";
  struct statvfs figure {};
  ASSERT_EQ(::statvfs(QFile::encodeName(receive).constData(), &figure), 0);
  if (figure.f_blocks != 0) GTEST_SKIP() << "this fusefat gives a free-space figure";
  // About 1.8 MB left.
  Write(receive + "filler", Bytes(6 << 20));
  const QString video = Write(Uploads.filePath("video.mp4"), Bytes(3 << 20));
  ReadWatch reads(video);
  Mover mover(receive);

  EXPECT_EQ(mover.Move(video), TMoveOutcome::NoRoom);
  EXPECT_TRUE(reads.AnyRead()) << "the copy finds it out";
  EXPECT_EQ(Entries(receive), QStringList{"filler"});
  EXPECT_EQ(mover.Move(video), TMoveOutcome::NoRoom);
  EXPECT_FALSE(reads.AnyRead()) << "copied again";
  mover.Worker.SetFolder(receive, ReceiveMountPoint(receive));
  EXPECT_EQ(mover.Move(video), TMoveOutcome::NoRoom);
  EXPECT_TRUE(reads.AnyRead()) << "not tried again in the folder applied";

  ASSERT_TRUE(QFile::remove(receive + "filler"));
  EXPECT_EQ(mover.Move(video), TMoveOutcome::Moved);
  EXPECT_TRUE(Read(receive + "video.mp4") == Bytes(3 << 20));
  EXPECT_EQ(Entries(receive), QStringList{"video.mp4"});
}

// exFAT gives a free-space figure, but the copy's folder takes a cluster of
// its own: an upload of just the free space passes the check, and only the
// copy finds no room. It is not made again until the figure grows.
TEST_F(FitOnDrive, ACopyThatFoundNoRoomIsMadeAgainOnceTheFreeSpaceGrows) {
  TMountedImage drive(TFileSystem::ExFat, 8);
  MOUNT_OR_SKIP(drive);
  const QString receive = drive.Root() + "/";
  Write(receive + "spare", Bytes(64 << 10));
  Write(receive + "filler", Bytes(4 << 20));
  struct statvfs figure {};
  ASSERT_EQ(::statvfs(QFile::encodeName(receive).constData(), &figure), 0);
  ASSERT_NE(figure.f_blocks, 0u);
  const QByteArray bytes = Bytes(qsizetype(figure.f_bavail * figure.f_frsize));
  const QString video = Write(Uploads.filePath("video.mp4"), bytes);
  ASSERT_EQ(CheckMoveFits(video, receive), TMoveFit::Fits);
  ReadWatch reads(video);
  Mover mover(receive);

  EXPECT_EQ(mover.Move(video), TMoveOutcome::NoRoom);
  EXPECT_TRUE(reads.AnyRead()) << "the copy finds it out";
  EXPECT_EQ(mover.Move(video), TMoveOutcome::NoRoom);
  EXPECT_FALSE(reads.AnyRead()) << "copied again";

  ASSERT_TRUE(QFile::remove(receive + "spare"));
  EXPECT_EQ(mover.Move(video), TMoveOutcome::Moved);
  EXPECT_TRUE(Read(receive + "video.mp4") == bytes);
}

TEST_F(FitOnDrive, FourGiBIsTooLargeForFat32) {
  TMountedImage fat(TFileSystem::Fat32, 48);
  MOUNT_OR_SKIP(fat);
  TMountedImage exfat(TFileSystem::ExFat, 8);
  MOUNT_OR_SKIP(exfat);
  const qint64 fourGiB = qint64(4) << 30;
  const QString video = Sparse(Uploads.filePath("video.mp4"), fourGiB);
  const QString largest = Sparse(Uploads.filePath("largest.mp4"), fourGiB - 1);

  EXPECT_EQ(CheckMoveFits(video, fat.Root()), TMoveFit::TooLarge);
  EXPECT_NE(CheckMoveFits(largest, fat.Root()), TMoveFit::TooLarge);
  EXPECT_EQ(CheckMoveFits(video, exfat.Root()), TMoveFit::NoRoom) << "exFAT has no 4 GiB limit";
}

// Whether a move is a rename, as the kernel sees it: two mounts of one disk
// are two places for a rename.
TEST_F(Mounts, ABindMountIsAnotherPlaceForARename) {
  const QString source = Write(Uploads.filePath("a/photo.jpg"), Bytes(1000));
  const QString bound = Uploads.filePath("bound");
  QDir().mkpath(bound);
  ASSERT_EQ(QProcess::execute("mount", {"--bind", Uploads.filePath("a"), bound}), 0);
  struct Unmount {
    QString Path;
    ~Unmount() { QProcess::execute("umount", {Path}); }
  } unmount{bound};

  EXPECT_TRUE(IsSameFileSystem(source, Uploads.filePath("a")));
  EXPECT_FALSE(IsSameFileSystem(source, bound));
  ASSERT_TRUE(MoveFileNoReplace(source, bound + "/moved.jpg")) << std::strerror(errno);
  EXPECT_TRUE(Read(Uploads.filePath("a/moved.jpg")) == Bytes(1000));
  EXPECT_FALSE(QFile::exists(source));
}

// The order in which a copy across file systems reaches the disk, seen by
// strace: a crash at any point leaves the upload or its whole copy.
TEST(MoveOrder, TheSourceGoesOnlyOnceTheCopyAndItsFolderAreSynced) {
  QTemporaryDir uploads, receive("/dev/shm/velmora-test-XXXXXX");
  if (!receive.isValid() || IsSameFileSystem(uploads.path(), receive.path()))
    GTEST_SKIP() << "needs /dev/shm on a file system of its own beside " << uploads.path().toStdString();
  const QString source = Write(uploads.filePath("photo.jpg"), Bytes(5000));
  const QString target = receive.filePath("photo.jpg");
  const QString log = uploads.filePath("strace.log");
  QProcess strace;
  strace.setProcessChannelMode(QProcess::MergedChannels);
  // LeakSanitizer refuses to run under ptrace and fails the traced child at
  // exit; the leak checks of the sanitizer build are the other tests' job.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
  strace.setProcessEnvironment(environment);
  strace.start("strace", {"-f", "-qq", "-y", "-o", log, "-e",
                          "trace=fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2,link,linkat",
                          TestProgram(), "--move", source, target});
  ASSERT_TRUE(strace.waitForStarted()) << "strace not found: install it (scripts/install-deps.sh does)";
  ASSERT_TRUE(strace.waitForFinished(-1));
  const QString output = QString::fromLocal8Bit(strace.readAll());
  if (strace.exitCode() != 0 && output.contains("ptrace", Qt::CaseInsensitive))
    GTEST_SKIP() << "strace cannot trace here: " << output.toStdString();
  ASSERT_EQ(strace.exitCode(), 0) << output.toStdString();
  const QStringList calls = QString::fromLocal8Bit(Read(log)).split('\n');

  const auto first = [&](const QString& Pattern) {
    const QRegularExpression call(Pattern);
    for (int i = 0; i < calls.size(); ++i)
      if (call.match(calls[i]).hasMatch()) return i;
    ADD_FAILURE() << "no call like " << Pattern.toStdString() << " in\n" << calls.join('\n').toStdString();
    return -1;
  };
  const QString folder = QRegularExpression::escape(receive.path());
  const QString copy = folder + "/" + QRegularExpression::escape(MoveTempPrefix);
  const int copySynced = first("fsync\\(\\d+<" + copy + "[^>]*>\\) = 0");
  const int named = first("(rename|link)\\w*\\(.*\"" + QRegularExpression::escape(target) + "\".* = 0$");
  const int folderSynced = first("fsync\\(\\d+<" + folder + ">\\) = 0");
  const int sourceGone = first("unlink\\w*\\(.*\"" + QRegularExpression::escape(source) + "\".* = 0$");
  EXPECT_LT(copySynced, named);
  EXPECT_LT(named, folderSynced);
  EXPECT_LT(folderSynced, sourceGone);
}

}  // namespace
