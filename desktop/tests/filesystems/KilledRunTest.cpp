// The program killed (kill -9, a crash, a power cut) while it copies an upload
// to a USB stick: at its next start the upload still arrives, whole, and the
// half-made copy is gone.
#include "FileMoveUnit.h"
#include "MountedImage.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <random>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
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

// The program, started as the user starts it; 0 when it could not be.
pid_t StartProgram(const UserHome& Home) {
  std::vector<QByteArray> environment = Home.Environment();
  std::vector<char*> pointers;
  for (QByteArray& variable : environment) pointers.push_back(variable.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const arguments[] = {const_cast<char*>(VELMORA_PROGRAM_PATH), nullptr};
    ::execve(VELMORA_PROGRAM_PATH, arguments, pointers.data());
    ::_exit(127);
  }
  return pid < 0 ? 0 : pid;
}

// How the program ended: the wait status.
int WaitForEnd(pid_t Pid) {
  int status = 0;
  while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Serves as the state Done() waits for: files on the stick and in the upload
// folder, which the program changes at its own pace.
bool WaitUntil(const std::function<bool()>& Done, int Milliseconds) {
  QDeadlineTimer deadline(Milliseconds);
  while (!Done()) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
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

// Waits for the first write into a half-made copy in Folder: the copy is
// under way.
bool WaitForCopyWrite(const QString& Folder, int Milliseconds) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return false;
  bool written = false;
  ::inotify_add_watch(watch, QFile::encodeName(Folder).constData(), IN_CREATE | IN_ONLYDIR);
  // The copy's folder may have been made before the watch.
  for (const QString& copy : HalfMadeCopies(Folder))
    ::inotify_add_watch(watch, QFile::encodeName(Folder + copy).constData(), IN_MODIFY);
  QDeadlineTimer deadline(Milliseconds);
  while (!written && !deadline.hasExpired()) {
    pollfd ready = {watch, POLLIN, 0};
    if (::poll(&ready, 1, int(deadline.remainingTime())) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (char* at = buffer; got > 0 && at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_MODIFY) written = true;
      if ((event->mask & IN_CREATE) && event->len && QByteArray(event->name).startsWith(MoveTempPrefix))
        ::inotify_add_watch(watch, QFile::encodeName(Folder + QFile::decodeName(event->name)).constData(),
                            IN_MODIFY);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return written;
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

  const pid_t first = StartProgram(home);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(home.Uploads() + "index.html"); }, 30000))
      << "the first run has written its pages";
  const QString receive = ReceiveFolder(stick.Root());
  ASSERT_FALSE(receive.isEmpty());
  // As the engine leaves a finished upload: whole, under its name at once.
  const QString upload = home.Uploads() + "clip.mp4";
  {
    QFile file(home.Path("data/clip.mp4"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(video), video.size());
  }
  const timespec times[2] = {UploadTime, UploadTime};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(home.Path("data/clip.mp4")).constData(), times, 0), 0);
  ASSERT_TRUE(QFile::rename(home.Path("data/clip.mp4"), upload));

  // Killed during the copy: the stick's FUSE process is held at the first
  // write, so the copy cannot end before the kill.
  const bool copying = WaitForCopyWrite(receive, 30000);
  const int daemon = stick.DaemonPid();
  ASSERT_NE(daemon, 0);
  ::kill(daemon, SIGSTOP);
  ::kill(first, SIGKILL);
  ::kill(daemon, SIGCONT);
  const int status = WaitForEnd(first);
  ASSERT_TRUE(copying) << "the copy never began";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(HalfMadeCopies(receive).size(), 1) << "a half-made copy is left";
  ASSERT_FALSE(QFileInfo::exists(receive + "clip.mp4"));
  ASSERT_TRUE(QFileInfo::exists(upload));

  const pid_t second = StartProgram(home);
  ASSERT_NE(second, 0);
  const bool arrived = WaitUntil(
      [&] { return !QFileInfo::exists(upload) && QFileInfo::exists(ReceiveFolder(stick.Root()) + "clip.mp4"); },
      40000);
  ::kill(second, SIGTERM);  // the session ends
  const int secondStatus = WaitForEnd(second);
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << secondStatus;
  ASSERT_TRUE(arrived) << "the upload was left in the upload folder";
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
