// The in-use test against the real engine: while the engine's upload handler
// holds the files it stored, they must test as in use; after its reply, not.
#include "MiscFuncUnit.h"
#include "TestFolder.h"

#include <QProcess>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int EnginePort = 8016;

int ConnectLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(EnginePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int Fd, const QByteArray& Bytes) {
  for (qsizetype sent = 0; sent < Bytes.size();) {
    const ssize_t n = ::send(Fd, Bytes.constData() + sent, size_t(Bytes.size() - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

QByteArray ReadToEnd(int Fd) {
  QByteArray reply;
  char buffer[4096];
  // Until the engine closes the connection; the test's time-out ends an engine that never does.
  pollfd wait{Fd, POLLIN, 0};
  while (::poll(&wait, 1, -1) > 0) {
    const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, n);
  }
  return reply;
}

QByteArray Exchange(const QByteArray& Request) {
  const int fd = ConnectLoopback();
  if (fd < 0) return {};
  QByteArray reply = SendAll(fd, Request) ? ReadToEnd(fd) : QByteArray();
  ::close(fd);
  return reply;
}

class EngineInUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QFileInfo(VELMORA_ENGINE_PATH).isExecutable())
      GTEST_SKIP() << "engine not built: " << VELMORA_ENGINE_PATH;
    ASSERT_TRUE(QDir().mkpath(FBase.Path("wdoc/u/ufiles")));
    // A file only our engine serves tells it apart from another on the port.
    const QByteArray probe = "probe-" + RandomLetters().toLatin1();
    FBase.Write("wdoc/" + probe + ".txt", probe);
    const QByteArray probeRequest =
        "GET /" + probe + ".txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    FEngine.setWorkingDirectory(FBase.Path());
    FEngine.setStandardErrorFile(QProcess::nullDevice());  // a log line per part
    // Until our engine serves, however long that takes; the test's time-out
    // ends a run where port 8016 stays taken.
    for (;;) {
      if (FEngine.state() == QProcess::NotRunning) {
        FEngine.start(VELMORA_ENGINE_PATH, {"abcdef", "./wdoc"});
        ASSERT_TRUE(FEngine.waitForStarted());
      }
      FEngine.waitForFinished(200);  // ends at once when the port is taken
      if (FEngine.state() == QProcess::Running && Exchange(probeRequest).endsWith(probe)) return;
      if (FEngine.state() == QProcess::NotRunning) QThread::msleep(500);
    }
  }
  void TearDown() override {
    if (FEngine.state() == QProcess::NotRunning) return;
    FEngine.terminate();
    if (!FEngine.waitForFinished(5000)) FEngine.kill();
    FEngine.waitForFinished(5000);
  }

  QString Uploads() const { return FBase.Path("wdoc/u/ufiles"); }

  TestFolder FBase;
  QProcess FEngine;
};

// One request with many parts, so the handler holds the first stored files
// for a while as it stores the rest.
QByteArray ManyPartUpload(int Parts) {
  const QByteArray boundary = "----velmora-inuse-boundary";
  QByteArray body;
  for (int i = 0; i < Parts; ++i) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"p" +
            QByteArray::number(i) + ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
            QByteArray(64, char('a' + i % 26)) + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

TEST_F(EngineInUseTest, StoredUploadsAreInUseUntilTheReply) {
  constexpr int Parts = 1000;  // the most file parts the engine takes in one request
  bool sawInUse = false;
  for (int attempt = 0; attempt < 3 && !sawInUse; ++attempt) {
    for (const QString& name : QDir(Uploads()).entryList(QDir::Files)) QFile::remove(Uploads() + "/" + name);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(Uploads()).constData(),
                                  IN_CREATE | IN_MOVED_TO), 0);
    const int connection = ConnectLoopback();
    ASSERT_GE(connection, 0);
    ASSERT_TRUE(SendAll(connection, ManyPartUpload(Parts)));

    // Test each stored file the moment it appears, until the reply comes.
    pollfd waits[2] = {{watch, POLLIN, 0}, {connection, POLLIN, 0}};
    while (::poll(waits, 2, -1) > 0 && !(waits[1].revents & (POLLIN | POLLHUP))) {
      alignas(inotify_event) char events[64 * 1024];
      const ssize_t length = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && IsFileInUse(Uploads() + "/" + QString::fromUtf8(event->name)))
          sawInUse = true;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    const QByteArray reply = ReadToEnd(connection);
    ::close(connection);
    ::close(watch);
    ASSERT_TRUE(reply.contains("PC: File(s) Uploaded")) << reply.left(300).toStdString();

    // After the reply every stored file is free to be moved.
    const QStringList stored = QDir(Uploads()).entryList(QDir::Files);
    ASSERT_EQ(stored.size(), Parts);
    for (const QString& name : stored)
      ASSERT_FALSE(IsFileInUse(Uploads() + "/" + name)) << name.toStdString();
  }
  EXPECT_TRUE(sawInUse) << "no stored upload tested as in use while the engine held it";
}

}  // namespace
