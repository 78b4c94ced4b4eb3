#pragma once
// One HTTP(S) GET of one address into one local file, on a worker thread that
// frees itself when it ends. Created suspended with new; Resume() hands the
// object over to its thread, after which only the stop flag and the
// termination binding may be touched, and only from the main thread.

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class TFileLoadThread {
public:
    using TDoneEvent = std::function<void(int32_t Tag, int32_t StatusCode, const QString& Text)>;
    using TProgressEvent =
        std::function<void(int32_t Tag, int32_t BytesWritten, int32_t ContentLength, int32_t Percent)>;
    using TNotifyEvent = std::function<void(TFileLoadThread* Sender)>;

    // Suspended until Resume(); notifications unset.
    TFileLoadThread(const QString& URL, const QString& FileName);

    // Starts the thread body. From here on the thread owns and frees the object.
    void Resume();

    // The stop flag: the body stops after the block it is writing and deletes
    // its partial file. A body not yet started is skipped.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }

    // Termination notification, run on the main thread after the body.
    // Bind and unbind only on the main thread; an unbound worker ends without
    // ever calling back, so whoever unbinds may be freed at once.
    void SetOnTerminate(TNotifyEvent Handler);

    QString FURL;
    QString FFileName;
    int32_t FTag = 0;
    bool FSuccess = false;
    int64_t FContentLength = 0;
    int64_t FBytesWritten = 0;
    // 0 until a status was read, and again when a 200 reply did not arrive
    // whole (its file is then removed); 999 when stopped on request.
    int32_t FStatusCode = 0;
    TDoneEvent FOnDone;          // optional, set before Resume()
    TProgressEvent FOnProgress;  // optional, set before Resume()
    // The transfer is given up when no byte has arrived for this long, from
    // the connect to the end of the body. Set before Resume().
    std::chrono::milliseconds FStallTimeout = std::chrono::seconds(60);

    // Percent of ContentLength written, rounded; 0 when the length is unknown
    // or exceeded.
    static int32_t ProgressPercent(int64_t BytesWritten, int64_t ContentLength);

private:
    ~TFileLoadThread() = default;  // only the thread itself deletes the object
    friend struct FileLoadThreadAccess;

    void Run();
    void Execute();
    bool Download(const QString& Agent, const QString& URL, const QString& FileName);
    void DoDone();
    void DoProgress();
    void HandOverTermination();

    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FBound{false};  // a termination handler is bound
    TNotifyEvent FOnTerminate;       // main thread only
    QString FExtraCABundle;          // read from the settings when created
};
