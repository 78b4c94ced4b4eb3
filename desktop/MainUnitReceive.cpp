// Phone to PC: the upload folder is scanned once a second; every upload that is
// new in this run and that the engine has finished is moved into the receive
// folder.
#include "MainUnit.h"

#include "MiscFuncUnit.h"
#include "platform/FileAttributes.h"
#include "platform/ShellList.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include <sys/stat.h>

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
    ScanningFlag scanning(FScanning);
    bool recorded = false;
    const QDir folder(TrimBlanksAndControls(Folder));
    const QStringList names = folder.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        const QString path = Folder + name;
        const std::uint32_t word = FileAttributes::GetFileAttributesWord(path);
        if (word == FileAttributes::Invalid || IsSkippedByAttributes(word))
            continue;
        if (name == QLatin1String("index.html")) {
            // An upload of that name replaced the guard: move it, restore the guard.
            if (MoveNew && RescueUploadedIndex())
                CopyFileReplaceMark(FDataFolder + QStringLiteral("mindex.dat"), path, {}, {});
            continue;
        }
        const QString key = SeenKey(path);
        if (key.isEmpty() || FSeenFiles->contains(key, Qt::CaseInsensitive))
            continue;
        if (IsFileInUse(path))
            continue;  // the engine is still writing it; next tick
        FSeenFiles->append(key);
        recorded = true;
        if (MoveNew)
            MoveReceivedFile(path, FReceiveFolder + name);
    }
    return recorded;
}

void TMainForm::MoveReceivedFile(const QString& Source, const QString& Target)
{
    // Never replaces a file: the target is free, and the rename refuses to
    // overwrite one that appeared meanwhile.
    QFile::rename(Source, UniqueFileName(Target));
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
