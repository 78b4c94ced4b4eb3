#include "FileMoveUnit.h"
#include "TestFolder.h"

#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// A receive folder on another file system than the upload folder: /dev/shm
// is a tmpfs on Linux, the tests' scratch folders normally lie on a disk.
TEST(MoveFileNoReplace, AcrossFileSystemsKeepsTimesAndPermissions) {
  TestFolder uploads;
  QTemporaryDir receive("/dev/shm/velmora-test-XXXXXX");
  if (!receive.isValid() || IsSameFileSystem(uploads.Path(), receive.path()))
    GTEST_SKIP() << "needs /dev/shm on a file system of its own beside " << uploads.Path().toStdString();
  const QString source = uploads.Write("photo.jpg", QByteArray(300000, 'p'));
  const QByteArray from = QFile::encodeName(source);
  const timespec times[2] = {{1500000000, 123456789}, {1614834367, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.constData(), times, 0), 0);
  ASSERT_EQ(::chmod(from.constData(), 0640), 0);
  const QString target = receive.filePath("photo.jpg");

  ASSERT_TRUE(MoveFileNoReplace(source, target)) << std::strerror(errno);
  struct stat moved {};
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &moved), 0);
  EXPECT_EQ(moved.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(moved.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(moved.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(moved.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(moved.st_mode & 07777, 0640u);
  EXPECT_EQ(TestFolder::Read(target), QByteArray(300000, 'p'));
  EXPECT_FALSE(QFile::exists(source));
  EXPECT_EQ(QDir(receive.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"photo.jpg"});
}

}  // namespace
