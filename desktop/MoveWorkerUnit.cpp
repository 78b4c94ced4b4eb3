#include "MoveWorkerUnit.h"

#include "FileMoveUnit.h"
#include "MiscFuncUnit.h"

#include <QDir>
#include <QFileInfo>

TMoveOutcome MoveUpload(const QString& Source, const QString& Target)
{
    const QString folder = QFileInfo(Target).path() + u'/';
    // The user may have deleted the folder of the day while the program runs.
    if (!QDir().mkpath(folder))
        return TMoveOutcome::Failed;
    switch (CheckMoveFits(Source, folder)) {
    case TMoveFit::Fits:
        break;
    case TMoveFit::NoRoom:
        return TMoveOutcome::NoRoom;
    case TMoveFit::TooLarge:
        return TMoveOutcome::TooLarge;
    }
    // The number is chosen here, right before the move, so names are numbered
    // in the order of the moves.
    return MoveFileNoReplace(Source, UniqueFileName(Target)) ? TMoveOutcome::Moved : TMoveOutcome::Failed;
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

void TMoveWorker::SetFolder(const QString& Folder)
{
    std::lock_guard lock(FLock);
    FFolder = Folder;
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
        TMoveResult result;
        QString folder;
        {
            std::unique_lock lock(FLock);
            FWake.wait(lock, [this] { return FStop || !FQueue.empty(); });
            if (FStop)
                return;
            result.Job = std::move(FQueue.front());
            FQueue.pop_front();
            folder = FFolder;
        }
        if (OnMoveBegins)
            OnMoveBegins(result.Job);
        // The folder of the moment the move begins: a change of the receive
        // folder takes every upload that is still waiting.
        const QString target = folder + QFileInfo(result.Job.Source).fileName();
        result.Outcome = MoveUpload(result.Job.Source, target);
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
