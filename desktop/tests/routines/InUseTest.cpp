#include "MiscFuncUnit.h"
#include "TestFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that holds FileName with flock(Operation) until released.
class LockingChild {
 public:
  LockingChild(const QString& FileName, int Operation) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    const QByteArray path = QFile::encodeName(FileName);
    FPid = ::fork();
    if (FPid == 0) {  // only async-signal-safe calls from here on
      ::close(ready[0]);
      ::close(release[1]);  // so the parent's close is seen as end of file
      const int fd = ::open(path.constData(), O_RDONLY);
      const char ok = (fd >= 0 && ::flock(fd, Operation) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    FRelease = release[1];
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  void Release() {
    if (FPid <= 0) return;
    ::close(FRelease);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
  }
  ~LockingChild() { Release(); }

 private:
  pid_t FPid = -1;
  int FRelease = -1;
};

TEST(IsFileInUse, FreeFilesAndNonFiles) {
  TestFolder folder;
  folder.Write("closed.jpg", "x");
  QDir().mkpath(folder.Path("sub"));
  EXPECT_FALSE(IsFileInUse(folder.Path("missing.jpg")));
  EXPECT_FALSE(IsFileInUse(folder.Path("closed.jpg")));
  EXPECT_FALSE(IsFileInUse(folder.Path("sub")));
  // Opened without a lock is not in use here: writers of this system lock.
  QFile plainReader(folder.Path("closed.jpg"));
  ASSERT_TRUE(plainReader.open(QIODevice::ReadOnly));
  EXPECT_FALSE(IsFileInUse(folder.Path("closed.jpg")));
}

TEST(IsFileInUse, ReadOnlyFileCannotBeOpenedExclusively) {
  TestFolder folder;
  const QString file = folder.Write("readonly.jpg", "x");
  ::chmod(QFile::encodeName(file).constData(), 0444);
  EXPECT_TRUE(IsFileInUse(file));
}

TEST(IsFileInUse, FileLockedThroughAnotherDescriptorOfThisProcess) {
  TestFolder folder;
  const QString file = folder.Write("upload.mp4", "partial");
  const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(IsFileInUse(file));
  EXPECT_TRUE(IsFileInUse(file));  // the test itself leaves no lock behind
  ::close(fd);
  EXPECT_FALSE(IsFileInUse(file));
}

TEST(IsFileInUse, FileLockedByAnotherProcess) {
  TestFolder folder;
  const QString file = folder.Write("upload.mp4", "partial");
  for (int operation : {LOCK_EX, LOCK_SH}) {
    LockingChild holder(file, operation);
    EXPECT_TRUE(IsFileInUse(file)) << operation;
    holder.Release();
    EXPECT_FALSE(IsFileInUse(file)) << operation;
  }
}

}  // namespace
