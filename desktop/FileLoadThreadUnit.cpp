#include "FileLoadThreadUnit.h"

#include "SettingsUnit.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaObject>

#include <cerrno>
#include <cmath>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

// Stands in for the system debug output: silent unless the category is
// switched on (QT_LOGGING_RULES="velmora.download.debug=true").
Q_LOGGING_CATEGORY(lcDownload, "velmora.download", QtWarningMsg)

namespace {

constexpr char kUserAgent[] = "Velmora";
constexpr long kReadBlockSize = 4096;
constexpr long kStatusOK = 200;
constexpr int32_t kStatusStopped = 999;
// Update replies are a few hundred bytes; anything this large is not one.
constexpr int64_t kMaxReplyBytes = 1 << 20;
constexpr long kConnectTimeoutMs = 60'000;
constexpr long kMaxRedirects = 10;
// Longest wait inside curl before the stop flag and the stall clock are looked
// at again: a cancel takes effect within this time even while nothing arrives.
constexpr int kStopPollMs = 50;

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
    using Clock = std::chrono::steady_clock;

    TFileLoadThread* thread;
    CURL* curl;
    QString fileName;
    int fd = -1;               // the target file while it is open
    bool created = false;      // the target file was made by this transfer
    bool bodyStarted = false;
    bool fileFailed = false;   // the target could not be created, written or closed
    bool tooLarge = false;
    bool stopped = false;
    Clock::time_point lastByte = Clock::now();

    FileLoadThreadAccess(TFileLoadThread* t, CURL* c, const QString& name)
        : thread(t), curl(c), fileName(name) {}
    ~FileLoadThreadAccess() { CloseTarget(); }

    bool Stalled() const { return Clock::now() - lastByte > thread->FStallTimeout; }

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
        if (thread->FContentLength > kMaxReplyBytes) {
            tooLarge = true;
            return false;
        }
        // Stopped already: the target may be gone with its owner, so no new
        // file of that name is made.
        if (thread->Terminated()) {
            stopped = true;
            return false;
        }
        qCDebug(lcDownload) << fileName;
        if (!OpenTarget()) {
            fileFailed = true;
            return false;
        }
        return true;
    }

    // The target often lies in the shared temporary folder: a symlink planted
    // at its name is never followed.
    bool OpenTarget()
    {
        const QByteArray native = QFile::encodeName(fileName);
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        created = fd >= 0;
        return created;
    }

    bool WriteAll(const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= size_t(written);
        }
        return true;
    }

    // A file system may report a lost write only when the file is closed.
    bool CloseTarget()
    {
        if (fd < 0) return true;
        const bool closed = ::close(fd) == 0;
        fd = -1;
        return closed;
    }

    // One block of the body: written whole, counted, reported; the stop flag
    // is looked at only once the block is safely on disk. A reply that grows
    // past the limit is not read further.
    size_t Block(const char* data, size_t size)
    {
        lastByte = Clock::now();
        if (!bodyStarted && !BeginBody()) return CURL_WRITEFUNC_ERROR;
        if (thread->FBytesWritten + int64_t(size) > kMaxReplyBytes) {
            tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (!WriteAll(data, size)) {
            fileFailed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        thread->FBytesWritten += int64_t(size);
        thread->DoProgress();
        if (thread->Terminated()) {
            stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return size;
    }

    // Only a reply that arrived to its end and is whole on disk counts: half
    // an INI file reads as a valid, different one.
    bool Complete(CURLcode outcome)
    {
        if (outcome != CURLE_OK || stopped || tooLarge || fileFailed) return false;
        if (thread->FBytesWritten < thread->FContentLength) return false;
        if (!CloseTarget()) {
            fileFailed = true;
            return false;
        }
        return true;
    }

    // A transfer that does not count leaves nothing behind.
    void Discard()
    {
        CloseTarget();
        if (created) QFile::remove(fileName);
        created = false;
    }

    static size_t OnWrite(char* data, size_t, size_t size, void* self)
    {
        return static_cast<FileLoadThreadAccess*>(self)->Block(data, size);
    }

    static size_t OnHeader(char*, size_t, size_t size, void* self)
    {
        static_cast<FileLoadThreadAccess*>(self)->lastByte = Clock::now();
        return size;
    }

    // Runs the transfer in short waits, so that neither a stop request nor a
    // stalled server has to wait for curl's own time-outs.
    CURLcode Perform()
    {
        CURLM* multi = curl_multi_init();
        if (!multi) return CURLE_OUT_OF_MEMORY;
        curl_multi_add_handle(multi, curl);
        CURLcode outcome = CURLE_OK;
        lastByte = Clock::now();
        for (int running = 1; running;) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                outcome = CURLE_FAILED_INIT;
                break;
            }
            if (!running) break;
            if (thread->Terminated()) {
                stopped = true;
                outcome = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (Stalled()) {
                outcome = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kStopPollMs, nullptr);
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) outcome = message->data.result;
        curl_multi_remove_handle(multi, curl);
        curl_multi_cleanup(multi);
        return outcome;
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
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A reply that came over plain http could be anyone's.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An extra bundle adds to the system's trust: the system's folder of
    // certificates stays in use beside it.
    if (!caBundle.isEmpty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.constData());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBlockSize);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FileLoadThreadAccess::OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &FileLoadThreadAccess::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    FBytesWritten = 0;
    const CURLcode outcome = transfer.Perform();

    if (!transfer.bodyStarted) {
        // No block arrived: no status at all, a redirect that could not be
        // followed, a reply without a body, or a 200 whose body never came.
        const long status = transfer.ResponseCode();
        if (status == 0 || (outcome != CURLE_OK && status >= 300 && status < 400)) {
            curl_easy_cleanup(curl);
            return false;
        }
        if (status != kStatusOK || outcome == CURLE_OK)
            transfer.BeginBody();
        else
            FStatusCode = kStatusOK;  // judged below like any body cut short
    }
    bool result = false;
    if (FStatusCode == kStatusOK) {
        if (transfer.Complete(outcome)) {
            DoProgress();  // the final, empty read
            result = !Terminated();
        }
        if (!result) {
            FStatusCode = Terminated() ? kStatusStopped : 0;
            transfer.Discard();
        }
    }
    DoDone();
    curl_easy_cleanup(curl);
    return result;
}
