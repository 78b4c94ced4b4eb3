/*
 * Starts and controls a scripted HTTP or HTTPS server for the update-check tests, and prepares the
 * environment they run in. TestCertificates uses openssl to make two self-signed certificate pairs
 * in one temporary folder, once per process. TestServer gives the Python script its own control
 * folder, plus one of those pairs unless it is plain HTTP. All later exchange with the running
 * server goes through files in that folder. The server writes its port and its request, answered
 * and left logs there, and reads replies.json and the hold files the test creates.
 */
#include "TestServer.h"

#include "SettingsUnit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>

#include <cstdlib>
#include <stdexcept>

namespace {

// Waits with no time limit. A program that fails to start also makes waitForFinished return false,
// so that case throws too, with the command line and its standard error in the message.
void RunOrThrow(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        throw std::runtime_error(("failed: " + program + " " + arguments.join(' ') + "\n" +
                                  QString::fromLocal8Bit(process.readAllStandardError())).toStdString());
}

// Makes a P-256 key with no passphrase (-nodes) and a certificate valid for two days. Its
// subjectAltName is the only name it carries, so it matches only the host given in altName.
void MakeCertificate(const QString& cert, const QString& key, const QString& altName)
{
    RunOrThrow(QStringLiteral("openssl"),
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=Velmora test server", "-addext", "subjectAltName=" + altName,
                "-keyout", key, "-out", cert});
}

}  // namespace

// The static is built on the first call, so openssl runs once per process and any failure throws
// from that call. It lives until exit, so dir_ keeps the files for the whole run.
TestCertificates& TestCertificates::Get()
{
    static TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
{
    goodCert = dir_.filePath("good.pem");
    goodKey = dir_.filePath("good.key");
    otherHostCert = dir_.filePath("other.pem");
    otherHostKey = dir_.filePath("other.key");
    MakeCertificate(goodCert, goodKey, QStringLiteral("IP:127.0.0.1"));
    MakeCertificate(otherHostCert, otherHostKey, QStringLiteral("DNS:localhost"));
}

// Script arguments are the control folder, then a certificate and key for the two HTTPS kinds, and
// nothing more for Kind::Http.
TestServer::TestServer(Kind kind) : kind_(kind)
{
    QStringList arguments{QStringLiteral(VELMORA_TEST_SERVER_SCRIPT), control_.path()};
    if (kind == Kind::Https)
        arguments << TestCertificates::Get().goodCert << TestCertificates::Get().goodKey;
    else if (kind == Kind::HttpsOtherHost)
        arguments << TestCertificates::Get().otherHostCert << TestCertificates::Get().otherHostKey;
    // The system interpreter itself, so the process we stop is the server.
    process_.setStandardOutputFile(QProcess::nullDevice());
    // The script's standard error goes to the test's own output, while its standard output is
    // discarded.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!process_.waitForStarted(-1)) throw std::runtime_error("test server did not start");
    QFile portFile(control_.filePath("port"));
    // With no timeout WaitFor returns only once a condition holds. A script that dies writes no
    // port file, so port_ stays 0 and the check below throws instead of hanging.
    const bool listening = WaitFor([&] { return portFile.exists() || process_.state() != QProcess::Running; });
    // toInt gives 0 for text that is not a number, which also ends in the throw below.
    if (listening && portFile.open(QIODevice::ReadOnly)) port_ = portFile.readAll().toInt();
    if (port_ == 0) throw std::runtime_error("test server did not report its port");
}

TestServer::~TestServer()
{
    // process_ is declared after control_, so it is destroyed first. Killing and waiting here
    // stops the server before its control folder is deleted.
    process_.kill();
    process_.waitForFinished(5000);
}

QString TestServer::HostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString TestServer::BaseUrl() const
{
    return (kind_ == Kind::Http ? QStringLiteral("http://") : QStringLiteral("https://")) + HostAndPort();
}

void TestServer::SetReplies(const QJsonObject& replies)
{
    // Written aside and renamed, so the server never reads half a file.
    const QString target = control_.filePath("replies.json");
    QFile file(target + ".new");
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write replies");
    file.write(QJsonDocument(replies).toJson());
    file.close();
    // QFile::rename does not replace an existing file, so the old replies are removed first.
    QFile::remove(target);
    QFile::rename(target + ".new", target);
}

std::vector<TestRequest> TestServer::Requests() const
{
    // Each line of requests.log is one JSON object. A missing log gives an empty list, and a line
    // that is not JSON gives an entry with empty strings.
    std::vector<TestRequest> requests;
    QFile file(control_.filePath("requests.log"));
    if (!file.open(QIODevice::ReadOnly)) return requests;
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        requests.push_back({line["target"].toString(), line["agent"].toString()});
    }
    return requests;
}

int TestServer::Answered() const
{
    QFile file(control_.filePath("answered.log"));
    // One line per answered request, so counting newlines counts replies. A missing file counts as
    // 0.
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

void TestServer::Release(const QString& hold)
{
    // Opening write-only creates an empty file named after the hold, and that file's presence is
    // the signal.
    QFile file(control_.filePath(hold));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot release a hold");
}

int TestServer::Left() const
{
    QFile file(control_.filePath("left.log"));
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// Port 0 lets the system pick a free loopback port. Closing the socket leaves that port with
// nothing listening.
int TestServer::ClosedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

void IsolateTestEnvironment()
{
    // Static so the settings folder outlives every test in the process.
    static QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // Both spellings of each proxy variable are cleared.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
}

void TrustTestCertificates()
{
    // The self-signed good certificate serves as its own CA, so adding it as an extra bundle is
    // enough for 127.0.0.1.
    OpenUserSettings()->setValue("ExtraCABundle", TestCertificates::Get().goodCert);
}
