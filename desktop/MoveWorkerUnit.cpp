#include "MoveWorkerUnit.h"

#include "FileMoveUnit.h"
#include "MiscFuncUnit.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <sys/stat.h>

namespace {

// Why the receive folder could not be had.
TMoveOutcome FolderFailure(int Error)
{
    switch (Error) {
    case EROFS:
    case EACCES:
        return TMoveOutcome::ReadOnly;
    case ENOENT:
    case ENODEV:
    case ENOTCONN:
    case ECONNABORTED:  // a FUSE drive whose process ended during the request
    case EIO:
        return TMoveOutcome::FolderGone;
    default:
        return TMoveOutcome::Failed;
    }
}

// Why a move into an existing folder failed: the folder itself may have gone
// meanwhile (a drive pulled during the copy; its folder may still look there
// from the kernel's cache, or its mount point be a folder of the disk below).
TMoveOutcome MoveFailure(int Error, const QString& Folder, const QString& MountPoint)
{
    if (IsNameRefused(Error))
        return TMoveOutcome::NameRefused;
    // Also where the drive gives no free-space figure to judge by beforehand.
    if (Error == ENOSPC)
        return TMoveOutcome::NoRoom;
    if (Error == ENOTCONN || Error == ECONNABORTED || Error == ENODEV || Error == EIO)
        return TMoveOutcome::FolderGone;
    if (!MountPoint.isEmpty() && ReceiveMountPoint(Folder) != MountPoint)
        return TMoveOutcome::FolderGone;
    struct stat info;
    if (::stat(QFile::encodeName(Folder).constData(), &info) != 0)
        return FolderFailure(errno);
    return FolderFailure(Error) == TMoveOutcome::ReadOnly ? TMoveOutcome::ReadOnly : TMoveOutcome::Failed;
}

// Which file is at Path: a new upload under the same name is another one.
QString FileIdentity(const QString& Path)
{
    struct stat info;
    if (::stat(QFile::encodeName(Path).constData(), &info) != 0)
        return {};
    return QStringLiteral("%1:%2:%3.%4:%5")
        .arg(quint64(info.st_dev))
        .arg(quint64(info.st_ino))
        .arg(qint64(info.st_mtim.tv_sec))
        .arg(qint64(info.st_mtim.tv_nsec))
        .arg(qint64(info.st_size));
}

// True when Source found no room in Folder before and the drive has no more now.
bool StillNoRoom(TMoveMemory& Memory, const QString& Source, const QString& Folder)
{
    const auto it = Memory.NoRoom.constFind(Source);
    if (it == Memory.NoRoom.cend())
        return false;
    if (it->Upload == FileIdentity(Source) && !HasMoreRoom(it->Free, FreeSpaceOf(Folder)))
        return true;
    Memory.NoRoom.erase(it);
    return false;
}

}  // namespace

TMoveOutcome MoveUpload(const QString& Source, const QString& Target, const QString& MountPoint,
                        TMoveMemory* Memory)
{
    const QString folder = QFileInfo(Target).path() + u'/';
    // The user may have deleted the folder of the day while the program runs.
    if (!MakeFolderOnMount(folder, MountPoint))
        return FolderFailure(errno);
    if (Memory)
        Memory->LeftCopies.removeIf(
            [](const TMoveMemory::TLeftCopy& Left) { return RemoveLeftCopy(Left.Holder, Left.MountPoint); });
    switch (CheckMoveFits(Source, folder)) {
    case TMoveFit::Fits:
        break;
    case TMoveFit::NoRoom:
        return TMoveOutcome::NoRoom;
    case TMoveFit::TooLarge:
        return TMoveOutcome::TooLarge;
    }
    // A copy that found no room would write as much again to find it out again.
    if (Memory && StillNoRoom(*Memory, Source, folder))
        return TMoveOutcome::NoRoom;
    // The number is chosen here, right before the move, so names are numbered
    // in the order of the moves.
    QString leftCopy;
    const bool moved = MoveFileNoReplace(Source, UniqueFileName(Target), &leftCopy);
    const int error = errno;
    if (Memory && !leftCopy.isEmpty())
        Memory->LeftCopies.append({leftCopy, MountPoint});
    if (moved)
        return TMoveOutcome::Moved;
    const TMoveOutcome outcome = MoveFailure(error, folder, MountPoint);
    if (Memory && outcome == TMoveOutcome::NoRoom)
        Memory->NoRoom.insert(Source, {FileIdentity(Source), FreeSpaceOf(folder)});
    return outcome;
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

void TMoveWorker::SetFolder(const QString& Folder, const QString& MountPoint)
{
    {
        std::lock_guard lock(FLock);
        FFolder = Folder;
        FMountPoint = MountPoint;
        if (!FToClean.contains(Folder))
            FToClean << Folder;
    }
    FWake.notify_one();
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
        QString folder, mountPoint;
        QStringList toClean;
        {
            std::unique_lock lock(FLock);
            FWake.wait(lock, [this] { return FStop || !FQueue.empty() || !FToClean.isEmpty(); });
            if (FStop)
                return;
            toClean = std::exchange(FToClean, {});
            if (toClean.isEmpty()) {
                result.Job = std::move(FQueue.front());
                FQueue.pop_front();
                folder = FFolder;
                mountPoint = FMountPoint;
            }
        }
        // Here, between two moves, no copy of this run is under way in them.
        if (!toClean.isEmpty()) {
            for (const QString& cleaned : toClean)
                RemoveStaleMoveCopies(cleaned);
            FMemory.NoRoom.clear();
            continue;
        }
        if (OnMoveBegins)
            OnMoveBegins(result.Job);
        // The folder of the moment the move begins: a change of the receive
        // folder takes every upload that is still waiting.
        result.Folder = folder;
        const QString target = folder + QFileInfo(result.Job.Source).fileName();
        result.Outcome = MoveUpload(result.Job.Source, target, mountPoint, &FMemory);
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
