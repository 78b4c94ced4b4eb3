// The program killed (kill -9, a crash, a power cut) while it copies an upload
// to a USB stick: at its next start the upload still arrives, whole, and the
// half-made copy is gone.
#include "FileMoveUnit.h"
#include "MountedImage.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Names the file system in the test list (FileMoveTest.cpp).
void PrintTo(TFileSystem Kind, std::ostream* Out);

namespace {

// Even seconds with a fraction, kept on FAT and exFAT alike.
constexpr timespec UploadTime = {1614834368, 250000000};

// A user's own HOME whose documents folder is the stick, so the receive folder
// of the day lies on it.
class UserHome {
 public:
  explicit UserHome(const QString& Documents) {
    QDir().mkpath(Path("config"));
    QDir().mkpath(Path("runtime"));
    QFile::setPermissions(Path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(Path("tmp"));
    QFile dirs(Path("config/user-dirs.dirs"));
    if (dirs.open(QIODevice::WriteOnly))
      dirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(Documents) + "\"\n");
  }
  // An engine that a killed run left goes with the home (it would hold the
  // port for the tests after this one): every process of this user's data.
  ~UserHome() {
    const QByteArray mine = "XDG_DATA_HOME=" + QFile::encodeName(Path("data"));
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool number = false;
      const pid_t pid = entry.toInt(&number);
      QFile environment("/proc/" + entry + "/environ");
      if (!number || pid == ::getpid() || !environment.open(QIODevice::ReadOnly) ||
          !environment.readAll().split('\0').contains(mine))
        continue;
      ::kill(pid, SIGKILL);
      while (ProcessRuns(pid)) QThread::msleep(5);
    }
  }
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;
  QString Path(const QString& Below) const { return Root.path() + "/" + Below; }
  QString Uploads() const { return Path("data/Velmora/wdoc/u/ufiles/"); }
  std::vector<QByteArray> Environment() const {
    std::vector<QByteArray> variables = {
        "HOME=" + QFile::encodeName(Path("home")),
        "XDG_DATA_HOME=" + QFile::encodeName(Path("data")),
        "XDG_CONFIG_HOME=" + QFile::encodeName(Path("config")),
        "XDG_RUNTIME_DIR=" + QFile::encodeName(Path("runtime")),
        "TMPDIR=" + QFile::encodeName(Path("tmp")),
        "QT_QPA_PLATFORM=offscreen",
        "PATH=" + qgetenv("PATH"),
    };
    return variables;
  }

 private:
  QTemporaryDir Root;
};

// The program, started as the user starts it, its output in the user's
// folder: the engine it starts outlives a killed run, and must not hold the
// test's output open. A run the test leaves (a failed assertion) is killed.
class Program {
 public:
  explicit Program(const UserHome& Home) : Log(QFile::encodeName(Home.Path("program.log"))) {
    std::vector<QByteArray> environment = Home.Environment();
    std::vector<char*> pointers;
    for (QByteArray& variable : environment) pointers.push_back(variable.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int log = ::open(Log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (log < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(126);
      char* const arguments[] = {const_cast<char*>(VELMORA_PROGRAM_PATH), nullptr};
      ::execve(VELMORA_PROGRAM_PATH, arguments, pointers.data());
      ::_exit(127);
    }
    Pid = pid < 0 ? 0 : pid;
  }
  ~Program() {
    if (Pid != 0) {
      ::kill(Pid, SIGKILL);
      WaitForEnd();
    }
    QFile log(QFile::decodeName(Log));
    if (::testing::Test::HasFailure() && log.open(QIODevice::ReadOnly))
      std::cerr << "The program's output:\n" << log.readAll().right(4000).toStdString() << "\n";
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Id() const { return Pid; }
  // How the program ended: the wait status.
  int WaitForEnd() {
    int status = 0;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    Pid = 0;
    return status;
  }

 private:
  QByteArray Log;
  pid_t Pid = 0;
};

// Waits for Done(), the state of files that the program changes at its own
// pace; the test's own time-out ends a wait that never ends.
void WaitUntil(const std::function<bool()>& Done) {
  while (!Done()) QThread::msleep(20);
}

// True once the program catches SIGTERM (its session-end handler is in
// place); before that, a SIGTERM would end it without its close.
bool CatchesSigterm(pid_t Pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(Pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("SigCgt:")) return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// The one folder of the day under Velmora/ on the stick, once the program
// has made it.
QString ReceiveFolder(const QString& Documents) {
  const QStringList days = QDir(Documents + "/Velmora").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  return days.size() == 1 ? Documents + "/Velmora/" + days[0] + "/" : QString();
}

QStringList HalfMadeCopies(const QString& Folder) {
  return QDir(Folder).entryList({QString(MoveTempPrefix) + "*"},
                                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray Bytes(qsizetype Size) {
  QByteArray bytes(Size, Qt::Uninitialized);
  std::mt19937 random(11);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// An upload whose bytes the test hands over (a FIFO in the upload folder):
// the program's copy waits for them, so the kill falls inside the copy
// however busy the machine is. The test holds both ends of it: a reader that
// only looks at the file and closes it again (the program's in-use check)
// would otherwise leave the test writing into a pipe that nobody reads.
class HeldUpload {
 public:
  explicit HeldUpload(const QString& Path) {
    const QByteArray path = QFile::encodeName(Path);
    EXPECT_EQ(::mkfifo(path.constData(), 0644), 0);
    Fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(Fd, 0) << std::strerror(errno);
  }
  ~HeldUpload() {
    if (Fd >= 0) ::close(Fd);
  }
  // Hands Bytes to the copy: each write waits until the copy reads.
  bool Hand(const QByteArray& Bytes) {
    for (qsizetype done = 0; Fd >= 0 && done < Bytes.size();) {
      const ssize_t put = ::write(Fd, Bytes.constData() + done, size_t(Bytes.size() - done));
      if (put <= 0) return false;
      done += put;
    }
    return Fd >= 0;
  }

 private:
  int Fd = -1;
};

// Bytes written so far into the half-made copy in Folder.
qint64 CopiedBytes(const QString& Folder) {
  const QStringList holders = HalfMadeCopies(Folder);
  if (holders.size() != 1) return 0;
  const QFileInfoList copies = QDir(Folder + holders[0]).entryInfoList(QDir::Files | QDir::Hidden);
  return copies.size() == 1 ? copies[0].size() : 0;
}

class KilledRun : public ::testing::TestWithParam<TFileSystem> {};

TEST_P(KilledRun, UploadWhoseCopyWasCutArrivesWholeAtTheNextStart) {
  if (const QString why = TMountedImage::Unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  if (!QFileInfo(VELMORA_PROGRAM_PATH).isExecutable())
    GTEST_SKIP() << "the program is not built: " << VELMORA_PROGRAM_PATH;
  TMountedImage stick(GetParam(), 96);
  if (stick.NoLoopDevice()) GTEST_SKIP() << "no free loop device: " << stick.Error().toStdString();
  ASSERT_FALSE(stick.Root().isEmpty()) << stick.Error().toStdString();
  UserHome home(stick.Root());
  const QByteArray video = Bytes(24 << 20);

  Program first(home);
  ASSERT_NE(first.Id(), 0);
  WaitUntil([&] { return QFileInfo::exists(home.Uploads() + "index.html"); });  // the first run's pages
  const QString receive = ReceiveFolder(stick.Root());
  ASSERT_FALSE(receive.isEmpty());

  // Killed during the copy: the copy has written the first bytes of the
  // upload and waits for the rest.
  const QString upload = home.Uploads() + "clip.mp4";
  {
    HeldUpload held(upload);
    const QByteArray head = video.left(4 << 20);
    ASSERT_TRUE(held.Hand(head)) << std::strerror(errno);
    WaitUntil([&] { return CopiedBytes(receive) > 0; });
    ::kill(first.Id(), SIGKILL);
    const int status = first.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ASSERT_EQ(HalfMadeCopies(receive).size(), 1) << "a half-made copy is left";
  ASSERT_FALSE(QFileInfo::exists(receive + "clip.mp4"));

  // What the engine had stored stays in the upload folder: the whole file.
  {
    QFile file(home.Path("data/clip.mp4"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(video), video.size());
  }
  const timespec times[2] = {UploadTime, UploadTime};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(home.Path("data/clip.mp4")).constData(), times, 0), 0);
  // In place of the held one (a rename that replaces, as the engine's own naming does not).
  ASSERT_EQ(::rename(QFile::encodeName(home.Path("data/clip.mp4")).constData(), QFile::encodeName(upload).constData()), 0);

  Program second(home);
  ASSERT_NE(second.Id(), 0);
  WaitUntil([&] { return !QFileInfo::exists(upload) && QFileInfo::exists(ReceiveFolder(stick.Root()) + "clip.mp4"); });
  WaitUntil([&] { return CatchesSigterm(second.Id()); });
  ::kill(second.Id(), SIGTERM);  // the session ends
  const int secondStatus = second.WaitForEnd();
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
  const QString day = ReceiveFolder(stick.Root());
  QFile moved(day + "clip.mp4");
  ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
  EXPECT_TRUE(moved.readAll() == video) << "byte-identical";
  EXPECT_EQ(HalfMadeCopies(receive), QStringList());
  EXPECT_EQ(HalfMadeCopies(day), QStringList());
  EXPECT_EQ(QDir(home.Uploads()).entryList(QDir::Files | QDir::Hidden), QStringList{"index.html"});
}

INSTANTIATE_TEST_SUITE_P(Drives, KilledRun, ::testing::Values(TFileSystem::ExFat, TFileSystem::Fat32),
                         [](const auto& info) {
                           return std::string(info.param == TFileSystem::ExFat ? "exFAT" : "FAT32");
                         });

}  // namespace
