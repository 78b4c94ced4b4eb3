#include "FileLoadThreadUnit.h"

#include "SettingsUnit.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>

#include <cmath>
#include <curl/curl.h>
#include <memory>
#include <thread>

// Stands in for the system debug output: silent unless the category is
// switched on (QT_LOGGING_RULES="velmora.download.debug=true").
Q_LOGGING_CATEGORY(lcDownload, "velmora.download", QtWarningMsg)

namespace {

constexpr char kUserAgent[] = "Velmora";
constexpr long kReadBlockSize = 4096;
constexpr long kStatusOK = 200;
constexpr int32_t kStatusStopped = 999;

// Runs Work on the main thread and waits until it has run there; the main
// thread runs it the next time it processes its events. The flag is shared,
// so the main thread never touches this thread's stack after the release.
template <typename Work>
void Synchronize(Work work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->closingDown()) return;
    const auto ran = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        app,
        [work, ran] {
            work();
            ran->store(true, std::memory_order_release);
            ran->notify_one();
        },
        Qt::QueuedConnection);
    ran->wait(false, std::memory_order_acquire);
}

// Once, on the main thread, before any worker can use curl. Never cleaned up:
// a detached worker may still be inside curl when the process ends.
void InitCurlOnce()
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

}  // namespace

// The body's view of one transfer, shared with curl's write callback.
struct FileLoadThreadAccess {
    TFileLoadThread* thread;
    CURL* curl;
    QFile file;
    bool bodyStarted = false;
    bool fileFailed = false;   // the target could not be created or written
    bool stopped = false;

    FileLoadThreadAccess(TFileLoadThread* t, CURL* c, const QString& fileName)
        : thread(t), curl(c), file(fileName) {}

    long ResponseCode() const
    {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The status is known: only 200 opens the target file.
    bool BeginBody()
    {
        bodyStarted = true;
        thread->FStatusCode = int32_t(ResponseCode());
        if (thread->FStatusCode != kStatusOK) return false;
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            thread->FContentLength = length;
        qCDebug(lcDownload) << file.fileName();
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            fileFailed = true;
            return false;
        }
        return true;
    }

    // One block of the body: written whole, counted, reported; the stop flag
    // is looked at only once the block is safely on disk.
    size_t Block(const char* data, size_t size)
    {
        if (!bodyStarted && !BeginBody()) return CURL_WRITEFUNC_ERROR;
        if (file.write(data, qint64(size)) != qint64(size)) {
            fileFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        thread->FBytesWritten += qint64(size);
        thread->DoProgress();
        if (thread->Terminated()) {
            stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return size;
    }

    static size_t OnWrite(char* data, size_t, size_t size, void* self)
    {
        return static_cast<FileLoadThreadAccess*>(self)->Block(data, size);
    }
};

TFileLoadThread::TFileLoadThread(const QString& URL, const QString& FileName)
    : FURL(URL), FFileName(FileName), FExtraCABundle(ExtraCABundle())
{
    InitCurlOnce();
}

void TFileLoadThread::Resume()
{
    std::thread([this] { Run(); }).detach();
}

void TFileLoadThread::Terminate()
{
    FTerminated.store(true);
}

void TFileLoadThread::SetOnTerminate(TNotifyEvent Handler)
{
    FOnTerminate = std::move(Handler);
    FBound.store(bool(FOnTerminate));
}

int32_t TFileLoadThread::ProgressPercent(int64_t BytesWritten, int64_t ContentLength)
{
    if (ContentLength <= 0 || BytesWritten > ContentLength) return 0;
    return int32_t(std::llround(double(BytesWritten) * 100.0 / double(ContentLength)));
}

void TFileLoadThread::Run()
{
    if (!Terminated()) Execute();
    HandOverTermination();
    delete this;
}

void TFileLoadThread::Execute()
{
    FSuccess = Download(QString::fromLatin1(kUserAgent), FURL, FFileName);
}

void TFileLoadThread::HandOverTermination()
{
    // Unbound: nobody waits for this worker any more; it ends on its own.
    if (!FBound.load()) return;
    // The binding is looked up again on the main thread, where a cancel may
    // have removed it while this hand-over was queued.
    Synchronize([this] {
        if (FOnTerminate) FOnTerminate(this);
    });
}

void TFileLoadThread::DoProgress()
{
    if (!FOnProgress) return;
    Synchronize([this] {
        FOnProgress(FTag, int32_t(FBytesWritten), int32_t(FContentLength),
                    ProgressPercent(FBytesWritten, FContentLength));
    });
}

void TFileLoadThread::DoDone()
{
    if (!FOnDone) return;
    Synchronize([this] { FOnDone(FTag, FStatusCode, QString()); });
}

bool TFileLoadThread::Download(const QString& Agent, const QString& URL, const QString& FileName)
{
    FContentLength = 0;
    CURL* curl = curl_easy_init();
    if (!curl) return false;

    const QByteArray url = URL.toUtf8();
    const QByteArray agent = Agent.toUtf8();
    const QByteArray caBundle = FExtraCABundle.toLocal8Bit();
    FileLoadThreadAccess transfer(this, curl, FileName);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.constData());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An extra bundle adds to the system's trust: the system's folder of
    // certificates stays in use beside it.
    if (!caBundle.isEmpty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.constData());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBlockSize);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FileLoadThreadAccess::OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    FBytesWritten = 0;
    curl_easy_perform(curl);  // a failed read ends the body like a complete one

    bool result = false;
    if (!transfer.bodyStarted) {
        // No block arrived: either no status at all, or a reply without a body.
        if (transfer.ResponseCode() == 0) {
            curl_easy_cleanup(curl);
            return false;
        }
        transfer.BeginBody();
    }
    if (FStatusCode == kStatusOK && !transfer.fileFailed) {
        if (!transfer.stopped) DoProgress();  // the final, empty read
        result = !Terminated();
        if (!result) FStatusCode = kStatusStopped;
        transfer.file.close();
        if (!result) transfer.file.remove();
        DoDone();
    } else if (FStatusCode != kStatusOK) {
        DoDone();
    }
    transfer.file.close();
    curl_easy_cleanup(curl);
    return result;
}
