/*
 * Tests the update download path. TFileDL::Download runs one transfer to a file and waits for it,
 * returning the HTTP status, 0 when nothing usable was stored, and 999 after a cancel. Also tested
 * are the TFileLoadThread worker it drives, whose progress, done and terminate callbacks must
 * reach the main thread, the worker's stall time-out, CreateUniqueTempFile and ProgressPercent. A
 * TestServer serves replies described as JSON objects keyed by path and records the requests it
 * gets. Each test downloads into a fresh temporary folder and compares the stored bytes with what
 * was served.
 */
#include "FileLoadThreadUnit.h"
#include "SettingsUnit.h"
#include "SyncFileLoadUnit.h"
#include "TempFileUnit.h"
#include "TestServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

namespace {

// Bytes 0 to 255 repeated and cut to size, so a missing, repeated or shifted block changes the
// content and a byte-wise compare catches it. Pattern(300) is 0..255 followed by 0..43.
QByteArray Pattern(int size)
{
    QByteArray block;
    for (int i = 0; i < 256; ++i) block.append(char(i));
    return block.repeated(size / 256 + 1).left(size);
}

// Puts one reply under the "*" key, the form used wherever the path does not matter.
QJsonObject Reply(const QJsonObject& reply)
{
    return QJsonObject{{"*", reply}};
}

class DownloadFixture : public ::testing::Test {
protected:
    TestServer server;
    QTemporaryDir dir;
    // Initialised from dir, which is declared just above; declaration order makes dir exist first.
    QString target = dir.filePath("reply.dat");

    QString Url(const char* path = "/file") const { return server.BaseUrl() + QLatin1String(path); }

    // Runs one download the way the update check does; the time it took in ms.
    int32_t Fetch(const QString& url, qint64* elapsedMs = nullptr, int64_t* contentLength = nullptr)
    {
        // A fresh TFileDL on each call, so no state from an earlier download or cancel carries
        // over.
        TFileDL download;
        QElapsedTimer clock;
        clock.start();
        const int32_t result = download.Download(url, target);
        if (elapsedMs) *elapsedMs = clock.elapsed();
        // FContentLength is read after Download returns; the tests expect 0 when the reply had no
        // Content-Length.
        if (contentLength) *contentLength = download.FContentLength;
        return result;
    }

    QByteArray Stored() const
    {
        QFile file(target);
        // A missing file reads as "<missing>", which differs from every stored body, the empty one
        // included, so an absent file never passes as an empty reply.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
};

TEST_F(DownloadFixture, OkRepliesAreStoredWhole)
{
    const struct {
        const char* what;
        int size;
        int contentLength;  // -1: no header
    } cases[] = {
        {"many blocks", 1000003, 1000003},
        {"one short block", 10, 10},
        {"no Content-Length", 9000, -1},
        {"empty body", 0, 0},
        {"empty body, no Content-Length", 0, -1},
        {"exactly the 1 MiB a reply may have", 1 << 20, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so the existence check below sees this case's file and not the last
        // one's.
        QFile::remove(target);
        server.SetReplies(Reply({{"body_size", c.size}, {"no_length", c.contentLength < 0}}));
        int64_t length = -1;
        EXPECT_EQ(Fetch(Url(), nullptr, &length), 200);
        ASSERT_TRUE(QFileInfo::exists(target));
        EXPECT_EQ(Stored(), Pattern(c.size));
        // Traced: the cases without a header expect 0, and the 1 MiB case expects 1048576, the
        // largest body that is accepted.
        EXPECT_EQ(length, std::max(c.contentLength, 0));
    }
    // One request per case, so there are no retries; each request carries the program's user agent
    // and the path that was asked for.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].agent, QStringLiteral("Velmora"));
    EXPECT_EQ(requests[0].target, QStringLiteral("/file"));
}

TEST_F(DownloadFixture, OtherStatusesCreateNoFile)
{
    // 204 and 304 count as other statuses too: only 200 leaves a file, yet the status itself is
    // still returned.
    for (int status : {404, 500, 204, 304}) {
        SCOPED_TRACE(status);
        server.SetReplies(Reply({{"status", status}, {"body", "not here"}}));
        EXPECT_EQ(Fetch(Url()), status);
        EXPECT_FALSE(QFileInfo::exists(target));
    }
}

TEST_F(DownloadFixture, RedirectsAreFollowed)
{
    server.SetReplies({{"/old", QJsonObject{{"status", 302}, {"location", "/new"}}},
                       {"/new", QJsonObject{{"body", "moved here"}}}});
    EXPECT_EQ(Fetch(Url("/old")), 200);
    EXPECT_EQ(Stored(), QByteArray("moved here"));
}

TEST_F(DownloadFixture, RedirectsStayOnHttpsAndStopAfterTen)
{
    TestServer plain(TestServer::Kind::Http);
    plain.SetReplies(Reply({{"body", "unauthenticated"}}));
    // "/hopN" redirects to "/hop(N-1)"; "/hop0" is the reply: fetching /hopN takes N redirects.
    QJsonObject replies{{"/hop0", QJsonObject{{"body", "arrived"}}},
                        {"/to-plain", QJsonObject{{"status", 302}, {"location", plain.BaseUrl() + "/ini"}}}};
    // n % 2 alternates between 302 and 301, so both kinds of redirect appear in the chain.
    for (int n = 1; n <= 11; ++n)
        replies[QStringLiteral("/hop%1").arg(n)] =
            QJsonObject{{"status", n % 2 ? 302 : 301}, {"location", QStringLiteral("/hop%1").arg(n - 1)}};
    server.SetReplies(replies);
    const struct {
        const char* what;
        const char* path;
        int32_t result;
        QByteArray stored;
    } cases[] = {
        {"ten redirects are followed", "/hop10", 200, "arrived"},
        {"an eleventh is refused", "/hop11", 0, "<missing>"},
        {"a redirect to plain http is refused", "/to-plain", 0, "<missing>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(target);
        // A refused redirect gives 0 like any failed transfer, and no file.
        EXPECT_EQ(Fetch(Url(c.path)), c.result);
        EXPECT_EQ(Stored(), c.stored);
    }
    // The plain server never got a request, so the redirect is refused before it is followed.
    EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(DownloadFixture, NoReplyGivesZeroAndNoFileAfterAtLeastOneWaitStep)
{
    TestServer otherHost(TestServer::Kind::HttpsOtherHost);
    otherHost.SetReplies(Reply({{"body", "secret"}}));
    const struct {
        const char* what;
        QString url;
    } cases[] = {
        {"nothing listens", QStringLiteral("https://127.0.0.1:%1/file").arg(TestServer::ClosedPort())},
        {"certificate for another host", otherHost.BaseUrl() + "/file"},
        {"not an address", QStringLiteral("no scheme at all")},
    };
    // All three fail, and each does so only after at least the 100 ms that one wait step takes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qint64 elapsed = 0;
        EXPECT_EQ(Fetch(c.url, &elapsed), 0);
        EXPECT_GE(elapsed, 100);
        EXPECT_FALSE(QFileInfo::exists(target));
    }
}

TEST_F(DownloadFixture, UntrustedCertificateIsAFailure)
{
    server.SetReplies(Reply({{"body", "data"}}));
    // ExtraCABundle is cleared for this one transfer and put back right after it, before any
    // check, so later tests still trust the test server's certificate. sync writes each change to
    // the stored settings.
    const auto store = OpenUserSettings();
    const QString bundle = store->value("ExtraCABundle").toString();
    store->setValue("ExtraCABundle", QString());
    store->sync();
    const int32_t result = Fetch(Url());
    store->setValue("ExtraCABundle", bundle);
    store->sync();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(QFileInfo::exists(target));
}

// Lowers the largest file this process may write; a write past it fails
// with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    // SIGXFSZ is set to be ignored before the limit is lowered, so no write can raise the signal
    // while it would still end the process.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Puts the saved limit back before the old handler, the reverse of the constructor's order.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, signal_);
    }
    // No copies: a copy's destructor would restore the limit and the handler a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*signal_)(int) = SIG_DFL;
};

// Half an INI reply reads as a valid, different one: only a whole reply counts.
TEST_F(DownloadFixture, RepliesNotStoredWholeGiveZeroAndLeaveNoFile)
{
    constexpr int kMiB = 1 << 20;
    // claim_length announces more than body_size sends before the connection closes. 1 MiB plus
    // one byte is over the size a reply may have, with or without a header. A 3000-byte file limit
    // stops a 5000-byte body part of the way through.
    const struct {
        const char* what;
        QJsonObject reply;
        rlim_t fileSizeLimit;  // 0: none
    } cases[] = {
        {"connection closed mid-body", {{"body_size", 5000}, {"claim_length", 9000}}, 0},
        {"connection closed before the body", {{"body_size", 0}, {"claim_length", 9000}}, 0},
        {"over 1 MiB, announced", {{"body_size", kMiB + 1}}, 0},
        {"over 1 MiB, without Content-Length", {{"body_size", kMiB + 1}, {"no_length", true}}, 0},
        {"the local file cannot be written to its end", {{"body_size", 5000}}, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(target);
        server.SetReplies(Reply(c.reply));
        // Only the case with a limit gets one, and it is reset right after the download so the
        // test's own file checks and the later cases run without it.
        std::optional<FileSizeLimit> limit;
        if (c.fileSizeLimit) limit.emplace(c.fileSizeLimit);
        const int32_t result = Fetch(Url());
        limit.reset();
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(QFileInfo::exists(target));
    }
}

TEST_F(DownloadFixture, TargetThatCannotBeCreatedGivesZero)
{
    server.SetReplies(Reply({{"body_size", 5000}}));
    // target is reassigned for this test only, since the fixture is built again for the next test.
    target = dir.filePath("no such folder/reply.dat");
    EXPECT_EQ(Fetch(Url()), 0);
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(DownloadFixture, TargetThatIsASymlinkIsNeverWrittenThrough)
{
    server.SetReplies(Reply({{"body", "reply"}}));
    const QString victim = dir.filePath("victim");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const struct {
        const char* what;
        QString pointsTo;
    } cases[] = {
        {"to a file", victim},
        {"dangling", dir.filePath("not yet there")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(target);
        // target itself is the link, and the download must refuse it instead of writing to where
        // it points.
        ASSERT_TRUE(QFile::link(c.pointsTo, target));
        EXPECT_EQ(Fetch(Url()), 0);  // as for any target that cannot be created
        EXPECT_TRUE(QFileInfo(target).isSymLink());
        // The destination of the dangling link is never created.
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("not yet there")));
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("keep me"));
    }
}

TEST_F(DownloadFixture, NeverReturnsBeforeOneWaitStep)
{
    server.SetReplies(Reply({{"body", "quick"}}));
    for (int i = 0; i < 3; ++i) {
        qint64 elapsed = 0;
        EXPECT_EQ(Fetch(Url(), &elapsed), 200);
        // Even a quick reply takes at least one 100 ms wait step.
        EXPECT_GE(elapsed, 100);
    }
}

TEST_F(DownloadFixture, CancelDuringTheWaitEndsItAndTheWorkerCleansUpLater)
{
    // 8 KiB arrive, then the server holds the rest until the test lets it go.
    server.SetReplies(Reply({{"body_size", 20000}, {"stall_after", 8192}, {"hold", "rest"}}));
    // On the heap so it can be deleted while its worker may still be running.
    auto* download = new TFileDL;
    bool partialSeen = false;
    QTimer canceller;
    canceller.setInterval(20);
    // Polls every 20 ms and cancels once the partial file holds the first 8192 bytes, so the
    // cancel lands while the server is holding back the rest.
    QObject::connect(&canceller, &QTimer::timeout, [&] {
        if (QFileInfo(target).size() < 8192) return;
        canceller.stop();
        partialSeen = true;
        download->Cancel();
    });
    canceller.start();
    // The rest never comes before the release below: the wait ended without it.
    EXPECT_EQ(download->Download(Url(), target), 999);
    EXPECT_TRUE(partialSeen);
    EXPECT_TRUE(download->FCancelled);
    delete download;  // safe at once: the worker is detached

    // The worker sees its stop flag at its next look, leaves the transfer
    // and removes its partial file.
    EXPECT_TRUE(WaitFor([&] { return server.Left() == 1 && !QFileInfo::exists(target); }));
    // Lets the held part go, so the server's stalled reply can finish.
    server.Release("rest");
}

TEST_F(DownloadFixture, CancelBeforeAfterAndTwice)
{
    server.SetReplies(Reply({{"body", "content"}}));
    TFileDL download;
    download.Cancel();  // before: no worker, no effect on the download to come
    EXPECT_EQ(download.FStatus, 0);
    EXPECT_EQ(download.Download(Url(), target), 200);
    EXPECT_TRUE(download.FDone);
    EXPECT_FALSE(download.FCancelled);

    download.Cancel();  // after the end was handed over: only marks the wrapper
    EXPECT_EQ(download.FStatus, 999);
    EXPECT_TRUE(download.FCancelled);
    download.Cancel();
    EXPECT_EQ(download.FStatus, 999);
    EXPECT_EQ(Stored(), QByteArray("content"));  // the finished file is the caller's
}

// The worker on its own: notifications on the main thread, in order.
struct WorkerEvents {
    std::vector<std::tuple<int32_t, int32_t, int32_t>> progress;  // bytes, length, percent
    std::vector<int32_t> done;
    // -1 until the terminate callback sets it, so an end with status 0 can be told apart from no
    // end at all.
    int32_t endStatus = -1;
    bool ended = false;
    // Turned false for good by the first callback that runs off the main thread.
    bool allOnMainThread = true;

    // Bytes the worker has reported as written.
    int32_t Received() const { return progress.empty() ? 0 : std::get<0>(progress.back()); }

    // Hooks all three callbacks. Each first notes whether it runs on the main thread and then
    // records what it got; only the terminate callback sets ended, which is what the tests wait
    // on.
    void Bind(TFileLoadThread* worker)
    {
        const auto onMain = [this] {
            allOnMainThread &= QThread::currentThread() == QCoreApplication::instance()->thread();
        };
        worker->FOnProgress = [=, this](int32_t, int32_t bytes, int32_t length, int32_t percent) {
            onMain();
            progress.emplace_back(bytes, length, percent);
        };
        worker->FOnDone = [=, this](int32_t, int32_t status, const QString&) {
            onMain();
            done.push_back(status);
        };
        worker->SetOnTerminate([=, this](TFileLoadThread* sender) {
            onMain();
            endStatus = sender->FStatusCode;
            ended = true;
        });
    }
};

TEST_F(DownloadFixture, WorkerHandsProgressAndEndToTheMainThread)
{
    server.SetReplies(Reply({{"body_size", 10000}}));
    WorkerEvents events;
    // The worker starts on Resume, not on construction, so the callbacks are bound before it can
    // report anything.
    auto* worker = new TFileLoadThread(Url(), target);
    events.Bind(worker);
    worker->Resume();
    ASSERT_TRUE(WaitFor([&] { return events.ended; }));
    EXPECT_TRUE(events.allOnMainThread);
    EXPECT_EQ(events.endStatus, 200);
    EXPECT_EQ(events.done, std::vector<int32_t>{200});
    ASSERT_GE(events.progress.size(), 3u);  // at least three 4 KiB blocks and the final empty read
    const auto& [lastBytes, lastLength, lastPercent] = events.progress.back();
    EXPECT_EQ(lastBytes, 10000);
    EXPECT_EQ(lastLength, 10000);
    EXPECT_EQ(lastPercent, 100);
    // Each progress report adds between 0 and 4096 bytes; a step of zero is the final empty read.
    for (size_t i = 1; i < events.progress.size(); ++i) {
        const int32_t step = std::get<0>(events.progress[i]) - std::get<0>(events.progress[i - 1]);
        EXPECT_GE(step, 0);
        EXPECT_LE(step, 4096);  // reads of at most one block
    }
    EXPECT_EQ(Stored(), Pattern(10000));
}

TEST_F(DownloadFixture, WorkerStoppedBeforeItStartsSkipsItsBody)
{
    server.SetReplies(Reply({{"body", "never fetched"}}));
    WorkerEvents events;
    auto* worker = new TFileLoadThread(Url(), target);
    events.Bind(worker);
    // Terminate before Resume: the worker still reaches its end, with status 0, but sends no
    // request and reports no progress and no done.
    worker->Terminate();
    worker->Resume();
    ASSERT_TRUE(WaitFor([&] { return events.ended; }));
    EXPECT_EQ(events.endStatus, 0);
    EXPECT_TRUE(events.progress.empty());
    EXPECT_TRUE(events.done.empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(DownloadFixture, WorkerReportsOtherStatusOnceWithoutProgress)
{
    // A non-200 reply writes nothing: done reports the status once and progress stays empty.
    server.SetReplies(Reply({{"status", 404}, {"body", "gone"}}));
    WorkerEvents events;
    auto* worker = new TFileLoadThread(Url(), target);
    events.Bind(worker);
    worker->Resume();
    ASSERT_TRUE(WaitFor([&] { return events.ended; }));
    EXPECT_EQ(events.endStatus, 404);
    EXPECT_EQ(events.done, std::vector<int32_t>{404});
    EXPECT_TRUE(events.progress.empty());
}

// Ways for a server to fall silent; each lasts far longer than any test waits.
constexpr int kSilenceSeconds = 60;
// A worker that ends before this did not wait for the silence to end (or
// for curl's own time-outs of as long).
constexpr qint64 kLongBeforeTheSilenceEndsMs = kSilenceSeconds * 1000 / 2;

struct Silence {
    const char* what;
    QJsonObject reply;  // empty: the TLS handshake is never answered
    int32_t statusOnStop;
};

// statusOnStop is 0 while the head is still awaited and 999 once the body has begun, the same code
// Download returns after a cancel.
const Silence kSilences[] = {
    {"handshake never answered", {}, 0},
    {"status never sent", {{"hang_seconds", kSilenceSeconds}}, 0},
    {"body never sent", {{"body_size", 20000}, {"stall_after", 0}, {"stall_seconds", kSilenceSeconds}}, 999},
    {"body stalls midway", {{"body_size", 20000}, {"stall_after", 8192}, {"stall_seconds", kSilenceSeconds}}, 999},
};

class SilentServer : public DownloadFixture {
protected:
    QTcpServer mute;  // accepts (the kernel does) and never answers

    QString UrlFor(const Silence& s)
    {
        if (!s.reply.isEmpty()) {
            server.SetReplies(Reply(s.reply));
            return Url();
        }
        // Listens once, on a free port the system picks, and later cases reuse that port.
        if (!mute.isListening()) mute.listen(QHostAddress::LocalHost, 0);
        return QStringLiteral("https://127.0.0.1:%1/file").arg(mute.serverPort());
    }

    // Starts a worker and waits until the server has fallen silent.
    TFileLoadThread* StartAgainst(const Silence& s, WorkerEvents& events, std::chrono::milliseconds stallTimeout)
    {
        QFile::remove(target);
        auto* worker = new TFileLoadThread(UrlFor(s), target);
        worker->FStallTimeout = stallTimeout;
        events.Bind(worker);
        worker->Resume();
        // How many bytes the reply sends before it stalls, or 0 if it stalls at once.
        const int sentBefore = s.reply["stall_after"].toInt(0);
        // The wait condition depends on the kind of silence. For the unanswered handshake it is a
        // queued connection, and for the hung status a recorded request. For a stalled body the
        // request must have been answered and every byte sent before the stall must have been
        // reported.
        WaitFor(
            [&] {
                if (s.reply.isEmpty()) return mute.hasPendingConnections();
                if (s.reply.contains("hang_seconds")) return !server.Requests().empty();
                return server.Answered() > 0 && (sentBefore == 0 || events.Received() >= sentBefore);
            });
        WaitFor([] { return false; }, 300);  // and the worker has read what was sent
        return worker;
    }
};

TEST_F(SilentServer, StopEndsTheWorkerAtOnce)
{
    for (const Silence& s : kSilences) {
        SCOPED_TRACE(s.what);
        WorkerEvents events;
        TFileLoadThread* worker = StartAgainst(s, events, std::chrono::seconds(kSilenceSeconds));
        // The silence has not ended the worker on its own, so the stop below is what ends it.
        ASSERT_FALSE(events.ended);
        QElapsedTimer sinceStop;
        sinceStop.start();
        worker->Terminate();
        ASSERT_TRUE(WaitFor([&] { return events.ended; }));
        // The bound is 30000 ms here; ending sooner shows the stop broke the wait instead of
        // riding it out.
        EXPECT_LT(sinceStop.elapsed(), kLongBeforeTheSilenceEndsMs);
        EXPECT_EQ(events.endStatus, s.statusOnStop);
        EXPECT_FALSE(QFileInfo::exists(target));
    }
}

TEST_F(SilentServer, SilenceLongerThanTheStallTimeOutEndsTheTransfer)
{
    // Long enough for the connection and the head on a busy machine: the
    // stall is counted from the start of the transfer.
    constexpr std::chrono::milliseconds kStall = std::chrono::seconds(3);
    for (const Silence& s : kSilences) {
        SCOPED_TRACE(s.what);
        WorkerEvents events;
        QElapsedTimer clock;
        clock.start();
        StartAgainst(s, events, kStall);
        ASSERT_TRUE(WaitFor([&] { return events.ended; }));
        // At least the 3 s time-out, and well under 30 s.
        EXPECT_GE(clock.elapsed(), kStall.count());
        EXPECT_LT(clock.elapsed(), kLongBeforeTheSilenceEndsMs);
        // A body cut short by the silence is no reply: nothing is kept.
        EXPECT_EQ(events.endStatus, 0);
        // done comes only once a reply head has been read, so only the body cases report it, with
        // status 0.
        EXPECT_EQ(events.done, s.reply.contains("body_size") ? std::vector<int32_t>{0} : std::vector<int32_t>{});
        EXPECT_FALSE(QFileInfo::exists(target));
    }

    // A pause shorter than the time-out is waited out: the rest comes once
    // the worker has had the first part.
    server.SetReplies(Reply({{"body_size", 20000}, {"stall_after", 8192}, {"hold", "rest"}}));
    WorkerEvents events;
    auto* worker = new TFileLoadThread(Url(), target);
    worker->FStallTimeout = kStall;
    events.Bind(worker);
    worker->Resume();
    // Waits for the first part and then releases the rest. The pause is shorter than 3 s, so the
    // transfer completes with 200.
    ASSERT_TRUE(WaitFor([&] { return events.Received() >= 8192; }));
    server.Release("rest");
    ASSERT_TRUE(WaitFor([&] { return events.ended; }));
    EXPECT_EQ(events.endStatus, 200);
    EXPECT_EQ(Stored(), Pattern(20000));
}

TEST(ReplyFile, TakenNamesAreNeverOpened)
{
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    const QString taken = dir.filePath("taken.dat");
    // The victim and the already taken file both start with known content, so any open or
    // truncation of them would show.
    for (const QString& name : {victim, taken}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    ASSERT_TRUE(QFile::link(victim, dir.filePath("link.dat")));
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling.dat")));

    // Four names drawn in turn: a link to a file, a dangling link, an existing file, then a free
    // one. Only the last may be created.
    QStringList draws{dir.filePath("link.dat"), dir.filePath("dangling.dat"), taken, dir.filePath("free.dat")};
    const QString made = CreateUniqueTempFile([&] { return draws.takeFirst(); });
    EXPECT_EQ(made, dir.filePath("free.dat"));
    // All four names were drawn, and no more.
    EXPECT_TRUE(draws.isEmpty());
    struct stat info {};
    // lstat, so a link at the returned name would be seen as a link and not followed.
    ASSERT_EQ(::lstat(QFile::encodeName(made).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Readable and writable by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    for (const QString& name : {victim, taken}) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("keep me"));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("nowhere")));

    // No file can be made: an empty name, after a bounded number of draws.
    EXPECT_EQ(CreateUniqueTempFile([&] { return dir.filePath("no such folder/x.dat"); }), QString());
    int drawn = 0;
    EXPECT_EQ(CreateUniqueTempFile([&] { ++drawn; return taken; }), QString());
    // More than one draw before giving up, yet the call returns, so the number of attempts has a
    // bound.
    EXPECT_GT(drawn, 1);
}

TEST(FileLoadThread, ProgressPercent)
{
    const struct {
        int64_t bytes, length;
        int32_t percent;
    } cases[] = {
        {0, 0, 0}, {10, 0, 0}, {0, 100, 0}, {50, 100, 50}, {1, 3, 33}, {2, 3, 67},
        {100, 100, 100}, {101, 100, 0}, {5'000'000'000, 10'000'000'000, 50},
    };
    // Traced: a zero length gives 0 and bytes past the length give 0. 1/3 rounds down to 33 and
    // 2/3 rounds up to 67. 64-bit sizes such as 5e9 of 1e10 give 50.
    for (const auto& c : cases)
        EXPECT_EQ(TFileLoadThread::ProgressPercent(c.bytes, c.length), c.percent) << c.bytes << "/" << c.length;
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before the QApplication is made, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    IsolateTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TestServerEnvironment);
    return RUN_ALL_TESTS();
}
