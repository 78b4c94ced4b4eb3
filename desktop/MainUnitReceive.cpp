// Phone to PC: the upload folder is scanned once a second; every upload that is
// new in this run and that the engine has finished is moved into the receive
// folder.
#include "MainUnit.h"

#include "FileMoveUnit.h"
#include "MiscFuncUnit.h"
#include "platform/FileAttributes.h"
#include "platform/ShellList.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSet>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An entry whose attribute word is nothing but one of these bits is no upload.
bool IsSkippedByAttributes(std::uint32_t Word)
{
    using namespace FileAttributes;
    for (std::uint32_t bit : {Directory, VolumeId, System, Hidden})
        if ((Word & bit) == Word)
            return true;
    return false;
}

struct ScanningFlag {
    bool& Flag;
    explicit ScanningFlag(bool& flag) : Flag(flag) { Flag = true; }
    ~ScanningFlag() { Flag = false; }
};

}  // namespace

void TMainForm::FileCheckTimerTimer()
{
    if (!FScanning)
        ScanUploadFolder(FUFilesFolder, true);
}

// Name, "|", the last-write time to the nanosecond and the file's inode. A
// two-second step would give a second upload of the same name within that
// step the first one's key, and it would never reach the receive folder.
QString TMainForm::SeenKey(const QString& FilePath)
{
    struct stat info {};
    if (::stat(QFile::encodeName(FilePath).constData(), &info) != 0)
        return {};
    return QFileInfo(FilePath).fileName() + u'|' +
           QString::number(qint64(info.st_mtim.tv_sec)) + u'.' +
           QStringLiteral("%1").arg(qint64(info.st_mtim.tv_nsec), 9, 10, QChar(u'0')) + u'|' +
           QString::number(quint64(info.st_ino));
}

bool TMainForm::ScanUploadFolder(const QString& Folder, bool MoveNew)
{
    bool recorded = false;
    QStringList unmovable;
    {
        ScanningFlag scanning(FScanning);
        QSet<QString> present;
        for (const UploadEntry& entry : UploadsInArrivalOrder(Folder)) {
            const QString& name = entry.Name;
            const QString path = Folder + name;
            present << name;
            const std::uint32_t word = FileAttributes::GetFileAttributesWord(path);
            if (word == FileAttributes::Invalid || IsSkippedByAttributes(word))
                continue;
            if (name == QLatin1String("index.html") && IsUploadGuard(path))
                continue;
            const QString key = SeenKey(path);
            if (key.isEmpty() || FSeenFiles->contains(key, Qt::CaseInsensitive))
                continue;
            if (IsFileInUse(path))
                continue;  // the engine is still writing it; next tick
            // Recorded only once it has left: a move that fails is tried again.
            if (MoveNew && !MoveReceivedFile(path, FReceiveFolder + name)) {
                if (NoteFailedMove(name))
                    unmovable << name;
                continue;
            }
            FSeenFiles->append(key);
            FFailedMoves.remove(name);
            recorded = true;
            if (MoveNew && name == QLatin1String("index.html"))
                RestoreUploadGuard();
        }
        for (auto it = FFailedMoves.begin(); it != FFailedMoves.end();)
            it = present.contains(it.key()) ? std::next(it) : FFailedMoves.erase(it);
    }
    // Told after the scan, so that ticks go on moving the others meanwhile.
    if (!unmovable.isEmpty())
        ShowMessage(QStringLiteral("Sorry, fail to move received files into the destination folder: \r\n") +
                    FReceiveFolder + QStringLiteral("\r\n\r\n") + unmovable.join(QStringLiteral("\r\n")) +
                    QStringLiteral("\r\n\r\nThey stay in ") + FUFilesFolder +
                    QStringLiteral(" and are moved as soon as the destination folder takes them."));
    return recorded;
}

QList<UploadEntry> TMainForm::UploadsInArrivalOrder(const QString& Folder)
{
    const QDir folder(TrimBlanksAndControls(Folder));
    QList<UploadEntry> entries;
    for (const QString& name : folder.entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        struct stat info {};
        const bool known = ::lstat(QFile::encodeName(Folder + name).constData(), &info) == 0;
        entries.append({name, known ? qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec : 0});
    }
    // The receive folder numbers taken names in the order of the moves, so
    // they follow the order in which the phone sent the files.
    SortByArrival(entries);
    return entries;
}

bool TMainForm::NoteFailedMove(const QString& Name)
{
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    auto it = FFailedMoves.find(Name);
    if (it == FFailedMoves.end())
        it = FFailedMoves.insert(Name, {now, false});
    if (it->Reported || now - it->Since < FMoveFailureReportDelay)
        return false;
    it->Reported = true;
    return true;
}

bool TMainForm::MoveReceivedFile(const QString& Source, const QString& Target)
{
    // The target is free, and a file that takes its name meanwhile is never
    // overwritten.
    return MoveFileNoReplace(Source, UniqueFileName(Target));
}

void TMainForm::ApplyReceiveFolder()
{
    QString folder = TrimBlanksAndControls(EPath->text());
    if (!folder.endsWith(u'/'))
        folder += u'/';
    FReceiveFolder = folder;
    if (QDir().mkpath(FReceiveFolder))
        ShowReceiveFolder();
    else
        ShowMessage(QStringLiteral("Sorry, fail to create destination folder: \r\n") + FReceiveFolder);
}

void TMainForm::ShowReceiveFolder()
{
    WB->SetPath(FReceiveFolder);
    WB->SortColumn(TJamShellList::ColType);
}

void TMainForm::BBrowseClick()
{
    QFileDialog dialog(this, QStringLiteral("Select a destination folder to save the transferred files"));
    dialog.setObjectName(QStringLiteral("BrowseDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    // Our own dialog, so it looks the same everywhere and has no "new folder" button.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog |
                      QFileDialog::ReadOnly);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    QString chosen = dialog.selectedFiles().first();
    if (!chosen.endsWith(u'/'))
        chosen += u'/';
    EPath->setText(chosen);
    ApplyReceiveFolder();
}

void TMainForm::BOpenFolderClick()
{
    ShellOpen(EPath->text());
}
