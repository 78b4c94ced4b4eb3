#pragma once
// A test HTTPS (or HTTP) server on 127.0.0.1: https_server.py run by the
// system's Python, with certificates made by openssl for this test run.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

struct TestRequest {
    QString target;  // path and query as sent
    QString agent;   // User-Agent header
};

// Certificates of one test run, made once per process.
class TestCertificates {
public:
    static TestCertificates& Get();
    QString goodCert, goodKey;        // CN/SAN 127.0.0.1
    QString otherHostCert, otherHostKey;  // SAN localhost only: trusted but the wrong host

private:
    TestCertificates();
    QTemporaryDir dir_;
};

class TestServer {
public:
    enum class Kind { Https, HttpsOtherHost, Http };
    explicit TestServer(Kind kind = Kind::Https);
    ~TestServer();

    QString BaseUrl() const;  // "https://127.0.0.1:<port>"
    QString HostAndPort() const;
    // Replies keyed by path, "*" for every other path (see https_server.py).
    void SetReplies(const QJsonObject& replies);
    std::vector<TestRequest> Requests() const;
    // Requests whose status line and headers have been sent.
    int Answered() const;
    // Lets the replies held under that name go on.
    void Release(const QString& hold);
    // Clients that went away while their reply was held.
    int Left() const;

    // A port on 127.0.0.1 where nothing listens.
    static int ClosedPort();

private:
    Kind kind_;
    QTemporaryDir control_;
    QProcess process_;
    int port_ = 0;
};

// Points the settings store at a scratch folder and keeps requests off any proxy.
void IsolateTestEnvironment();

// Makes the update check trust the test servers' certificate (not the one
// for another host).
void TrustTestCertificates();

// A gtest environment doing both before the first test runs.
class TestServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { TrustTestCertificates(); }
};

// Runs the event loop until Done() holds or, with a timeoutMs of 0 or more,
// the time is up. Waits for the test server or the worker have no time limit
// (the test's own time-out ends one that never ends): a busy machine can stall
// them for many seconds.
template <typename Predicate>
bool WaitFor(Predicate Done, int timeoutMs = -1)
{
    QElapsedTimer clock;
    clock.start();
    while (!Done()) {
        if (timeoutMs >= 0 && clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
