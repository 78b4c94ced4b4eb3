#pragma once
// Waiting wrapper around TFileLoadThread: the main thread waits for the
// download in 100 ms steps while it keeps serving the application's events.

#include <QString>
#include <cstdint>

class TFileLoadThread;

class TFileDL {
public:
    TFileDL() = default;
    TFileDL(const TFileDL&) = delete;
    TFileDL& operator=(const TFileDL&) = delete;

    // Main thread only. Returns 200 (the whole reply is in the file), another
    // status (no file), 0 (no reply, or a reply that did not arrive whole, or
    // one over 1 MiB; no file) or 999 (cancelled); never before 100 ms have
    // passed.
    int32_t Download(const QString& URL, const QString& FileName);

    // Ends a wait with 999 and detaches the worker; safe before, during and
    // after Download, and more than once. The wrapper may be freed right after.
    void Cancel();

    // The worker's end, handed over on the main thread while attached.
    void ThreadTerminated(TFileLoadThread* Sender);

    TFileLoadThread* FThread = nullptr;  // not owned; only while attached
    bool FDone = false;
    int32_t FStatus = 0;
    bool FCancelled = false;
    int64_t FContentLength = 0;

private:
    bool Attached() const { return FThread && !FDone && !FCancelled; }
};
