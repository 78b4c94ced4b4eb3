/*
 * Runs a download on a worker thread but waits for it in place: Download polls every 100 ms while
 * processing events, so Cancel or the worker's terminate callback can end the wait, and the
 * callback copies the worker's status and content length.
 */
#include "SyncFileLoadUnit.h"

#include "FileLoadThreadUnit.h"

#include <QCoreApplication>
#include <QThread>

namespace {
constexpr unsigned long kWaitStepMs = 100;
// Returned by Download after Cancel, in place of the worker's own status.
constexpr int32_t kStatusCancelled = 999;
}  // namespace

int32_t TFileDL::Download(const QString& URL, const QString& FileName)
{
    FCancelled = false;
    auto* worker = new TFileLoadThread(URL, FileName);
    FThread = worker;
    worker->SetOnTerminate([this](TFileLoadThread* Sender) { ThreadTerminated(Sender); });
    worker->Resume();  // from here the worker owns itself
    do {
        QThread::msleep(kWaitStepMs);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    } while (!FDone && !FCancelled);
    return FStatus;
}

void TFileDL::Cancel()
{
    if (FThread) {
        FStatus = kStatusCancelled;
        if (Attached()) {
            FThread->Terminate();
            // Detached so a later terminate callback cannot overwrite the cancelled status.
            FThread->SetOnTerminate(nullptr);
        }
    }
    FCancelled = true;
}

void TFileDL::ThreadTerminated(TFileLoadThread* Sender)
{
    FStatus = Sender->FStatusCode;
    FContentLength = Sender->FContentLength;
    FDone = true;
}
