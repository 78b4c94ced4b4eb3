// Moves finished uploads into the receive folder on a thread of its own, one
// at a time and in the order they were handed over. A copy to another drive
// can take minutes; the window goes on answering meanwhile, and a later upload
// is never numbered before an earlier one that is still on its way.
#pragma once

#include "FileMoveUnit.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct TMoveJob {
    QString Source;  // the upload
    QString Key;     // the upload's seen key
};

enum class TMoveOutcome {
    Moved,
    Failed,       // the file system refused this time
    NoRoom,       // not copied: the receive drive has too little free space
    TooLarge,     // not copied: larger than any file the receive drive takes
    NameRefused,  // not copied: the receive drive takes no file of this name
    ReadOnly,     // the receive folder cannot be written to
    FolderGone,   // the receive folder is not there and cannot be made where it was (a drive pulled)
};

struct TMoveResult {
    TMoveJob Job;
    TMoveOutcome Outcome = TMoveOutcome::Failed;
    QString Folder;  // the receive folder the move was made into
};

// What the moves of a run leave for the next ones to know.
struct TMoveMemory {
    struct TLeftCopy {
        QString Holder;      // the copy's folder of the temp prefix
        QString MountPoint;  // of the drive it is on
    };
    struct TNoRoom {
        QString Upload;  // which file was at the upload's path then
        TFreeSpace Free;  // of the receive drive after the copy failed
    };
    // Copies that a drive pulled during the copy did not let go: removed once
    // it is back, before the next move.
    QList<TLeftCopy> LeftCopies;
    // Uploads whose copy found no room, by path: not copied again until the
    // drive has more room (or the memory is cleared, as a folder applied does).
    QHash<QString, TNoRoom> NoRoom;
};

// One move of Source to Target (numbered when the name is taken), on the
// caller's thread: Target's folder is made again when it is gone, but only on
// the file system mounted at MountPoint (any when empty; see
// ReceiveMountPoint), a file that cannot fit or whose name the drive refuses
// is not copied, and nothing is replaced. With Memory, the copies that earlier
// moves left are removed first, so the room is judged without them, and a
// copy that found no room is not made again while the drive has no more.
TMoveOutcome MoveUpload(const QString& Source, const QString& Target, const QString& MountPoint,
                        TMoveMemory* Memory = nullptr);

class TMoveWorker : public QObject {
    Q_OBJECT
public:
    // Done runs on the thread that creates the worker, once per job, in the
    // order of the jobs.
    explicit TMoveWorker(std::function<void(const TMoveResult&)> Done);
    // Waits for the move under way; queued jobs are dropped and nothing more
    // reaches Done.
    ~TMoveWorker() override;

    // The folder that the moves not yet begun lead into, and the mount point
    // of its file system when it was applied. The half-made copies of a killed
    // run are removed from it before the next move, never beside a copy, and
    // every upload that found no room gets a new copy.
    void SetFolder(const QString& Folder, const QString& MountPoint);
    void Add(const TMoveJob& Job);
    // Jobs added whose result has not reached Done yet.
    int Pending() const { return FPending; }

    // Tests only: runs on the worker's thread as each move begins, once its
    // folder is chosen. Set before the first Add.
    std::function<void(const TMoveJob&)> OnMoveBegins;

private:
    void Run();

    std::function<void(const TMoveResult&)> FDone;
    int FPending = 0;  // the owner's thread only
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TMoveJob> FQueue;  // under FLock
    QString FFolder;              // under FLock
    QString FMountPoint;          // under FLock
    QStringList FToClean;         // under FLock: folders applied, not yet cleaned
    TMoveMemory FMemory;          // the worker's thread only
    bool FStop = false;           // under FLock
    std::thread FThread;          // last: starts once the rest stands
};
