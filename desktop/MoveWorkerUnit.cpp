#include "MoveWorkerUnit.h"

#include "FileMoveUnit.h"
#include "MiscFuncUnit.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

TMoveResult MoveUpload(const TMoveJob& Job)
{
    TMoveResult result{Job};
    const QString folder = QFileInfo(Job.Target).path() + u'/';
    // The user may have deleted the folder of the day while the program runs.
    if (!QDir().mkpath(folder)) {
        result.Error = errno;
        return result;
    }
    switch (CheckMoveFits(Job.Source, folder)) {
    case TMoveFit::Fits:
        break;
    case TMoveFit::NoRoom:
        result.Outcome = TMoveOutcome::NoRoom;
        return result;
    case TMoveFit::TooLarge:
        result.Outcome = TMoveOutcome::TooLarge;
        return result;
    }
    // The number is chosen here, right before the move, so names are numbered
    // in the order of the moves.
    if (MoveFileNoReplace(Job.Source, UniqueFileName(Job.Target)))
        result.Outcome = TMoveOutcome::Moved;
    else
        result.Error = errno;
    return result;
}

TMoveWorker::TMoveWorker(std::function<void(const TMoveResult&)> Done)
    : FDone(std::move(Done)), FThread(&TMoveWorker::Run, this)
{
}

TMoveWorker::~TMoveWorker()
{
    {
        std::lock_guard lock(FLock);
        FStop = true;
        FQueue.clear();
    }
    FWake.notify_one();
    FThread.join();
    // Results posted but not yet delivered go with this object.
}

void TMoveWorker::Add(const TMoveJob& Job)
{
    ++FPending;
    {
        std::lock_guard lock(FLock);
        FQueue.push_back(Job);
    }
    FWake.notify_one();
}

void TMoveWorker::Run()
{
    for (;;) {
        TMoveJob job;
        {
            std::unique_lock lock(FLock);
            FWake.wait(lock, [this] { return FStop || !FQueue.empty(); });
            if (FStop)
                return;
            job = std::move(FQueue.front());
            FQueue.pop_front();
        }
        const TMoveResult result = MoveUpload(job);
        // Delivered on the owner's thread; dropped there if the worker is gone.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                --FPending;
                FDone(result);
            },
            Qt::QueuedConnection);
    }
}
