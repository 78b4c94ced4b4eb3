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
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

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

// True while the object lives.
struct FlagWhile {
    bool& Flag;
    explicit FlagWhile(bool& flag) : Flag(flag) { Flag = true; }
    ~FlagWhile() { Flag = false; }
};

constexpr int MaxMoveRetryDelay = 60000;  // ms
constexpr int MaxNamesPerMessage = 10;

// Why a file stays, after its name in the message.
QString FailureReason(TMoveOutcome Outcome)
{
    switch (Outcome) {
    case TMoveOutcome::NoRoom:
        return QStringLiteral(" (not enough free space there)");
    case TMoveOutcome::TooLarge:
        return QStringLiteral(" (too large for that drive)");
    case TMoveOutcome::NameRefused:
        return QStringLiteral(" (name not allowed on that drive)");
    case TMoveOutcome::ReadOnly:
        return QStringLiteral(" (that folder is read-only)");
    case TMoveOutcome::FolderGone:
        return QStringLiteral(" (that folder is not available)");
    default:
        return {};
    }
}

// False where no later try into the same folder can succeed.
bool CanMoveLater(TMoveOutcome Outcome)
{
    return Outcome != TMoveOutcome::TooLarge && Outcome != TMoveOutcome::NameRefused;
}

qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void TMainForm::FileCheckTimerTimer()
{
    if (!FScanning)
        ScanUploadFolder(FUFilesFolder);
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

bool TMainForm::ScanUploadFolder(const QString& Folder)
{
    bool handed = false;
    {
        FlagWhile scanning(FScanning);
        const qint64 now = SteadyMs();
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
            const auto failed = FFailedMoves.find(name);
            if (failed != FFailedMoves.end() && !failed->Reported && !FFinishing &&
                now - failed->Since >= FMoveFailureReportDelay) {
                failed->Reported = true;
                FUnreportedMoves << name;
            }
            if (FMovesUnderWay.contains(key))
                continue;
            // A failed move waits its turn; the last scan of the run tries once more.
            if (failed != FFailedMoves.end() && now < failed->NextTry && !FFinishing)
                continue;
            if (IsFileInUse(path))
                continue;  // the engine is still writing it; next tick
            // Recorded only once it has left: a move that fails is tried again.
            FMovesUnderWay << key;
            FMoves->Add({path, key});
            handed = true;
        }
        for (auto it = FFailedMoves.begin(); it != FFailedMoves.end();)
            it = present.contains(it.key()) ? std::next(it) : FFailedMoves.erase(it);
    }
    // Told after the scan, so that ticks go on moving the others meanwhile.
    ReportFailedMoves();
    return handed;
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

void TMainForm::ReceivedFileMoved(const TMoveResult& Result)
{
    FMovesUnderWay.remove(Result.Job.Key);
    const QString name = QFileInfo(Result.Job.Source).fileName();
    // A move that began before "Change" failed in the folder the user has
    // left: it says nothing of the new one, where the next tick tries it.
    if (Result.Outcome != TMoveOutcome::Moved && Result.Folder != FReceiveFolder)
        return;
    if (Result.Outcome == TMoveOutcome::Moved) {
        FSeenFiles->append(Result.Job.Key);
        FFailedMoves.remove(name);
        // The user may have removed the folder shown; the move made it again.
        WB->RewatchFolder();
        if (name == QLatin1String("index.html"))
            RestoreUploadGuard();
        return;
    }
    NoteFailedMove(name, Result.Outcome);
    ReportFailedMoves();
}

void TMainForm::NoteFailedMove(const QString& Name, TMoveOutcome Outcome)
{
    const qint64 now = SteadyMs();
    auto it = FFailedMoves.find(Name);
    if (it == FFailedMoves.end())
        it = FFailedMoves.insert(Name, {now});
    ++it->Failures;
    // A refused name is found before any copy, but it stays refused until the
    // user picks another folder, which gives every failed move a new chance.
    it->NextTry = Outcome == TMoveOutcome::NameRefused
                      ? std::numeric_limits<qint64>::max()
                      : now + MoveRetryDelay(it->Failures, FMoveRetryDelay);
    it->Outcome = Outcome;
    // A failure with a known reason is unlikely to pass by itself, so it is
    // told at once; and told again when the reason changes (the drive back,
    // but full), so a promised later move never fails in silence.
    if (Outcome != TMoveOutcome::Failed && (!it->Reported || Outcome != it->Told) &&
        !FUnreportedMoves.contains(Name) && !FFinishing) {
        it->Reported = true;
        FUnreportedMoves << Name;
    }
}

int TMainForm::MoveRetryDelay(int Failures, int FirstDelay)
{
    qint64 delay = FirstDelay;
    for (int i = 1; i < Failures && delay < MaxMoveRetryDelay; ++i)
        delay *= 2;
    return int(std::min<qint64>(delay, MaxMoveRetryDelay));
}

void TMainForm::ReportFailedMoves()
{
    // One box at a time: what fails while it is open waits for the next one.
    // The box is not waited for, so ticks and moves go on behind it; none
    // opens once the run is ending.
    if (FReportOpen || FClosing || FFinishing)
        return;
    QList<std::pair<QString, TMoveOutcome>> names;
    for (const QString& name : std::exchange(FUnreportedMoves, {})) {
        const auto failed = FFailedMoves.find(name);
        if (failed == FFailedMoves.end())
            continue;  // it has moved meanwhile
        failed->Told = failed->Outcome;
        names.append({name, failed->Outcome});
    }
    if (names.isEmpty())
        return;
    FReportOpen = true;
    QMessageBox* box = OpenMessage(FailedMovesMessage(names, FReceiveFolder, FUFilesFolder));
    connect(box, &QDialog::finished, this, [this] {
        FReportOpen = false;
        ReportFailedMoves();
    });
}

QString TMainForm::FailedMovesMessage(const QList<std::pair<QString, TMoveOutcome>>& Failed,
                                      const QString& ReceiveFolder, const QString& UploadFolder)
{
    QStringList shown;
    for (const auto& [name, outcome] : Failed.mid(0, MaxNamesPerMessage))
        shown << name + FailureReason(outcome);
    if (Failed.size() > MaxNamesPerMessage)
        shown << QStringLiteral("and %1 more").arg(Failed.size() - MaxNamesPerMessage);
    const auto later = std::count_if(Failed.begin(), Failed.end(),
                                     [](const auto& failed) { return CanMoveLater(failed.second); });
    // The promise is made only for files that a later try can move.
    QString fate;
    if (later == Failed.size())
        fate = QStringLiteral(" and are moved as soon as the destination folder takes them, "
                              "as long as Velmora is running.");
    else if (later == 0)
        fate = QStringLiteral("; the destination folder cannot take them.");
    else
        fate = QStringLiteral(". Those that the destination folder can take later are moved as soon as it "
                              "does, as long as Velmora is running.");
    return QStringLiteral("Sorry, fail to move received files into the destination folder: \r\n") +
           ReceiveFolder + QStringLiteral("\r\n\r\n") + shown.join(QStringLiteral("\r\n")) +
           QStringLiteral("\r\n\r\nThey stay in ") + UploadFolder + fate;
}

bool TMainForm::MoveReceivedFile(const QString& Source, const QString& Target)
{
    return MoveUpload(Source, Target, FReceiveMount) == TMoveOutcome::Moved;
}

void TMainForm::FinishMoves()
{
    if (!FMoves || !FSeenFiles)
        return;
    FFinishing = true;
    ScanUploadFolder(FUFilesFolder);
    if (FMoves->Pending() == 0)
        return;
    // The window is closed by now: a note tells why the program still runs.
    QLabel note(QStringLiteral("Velmora is finishing moving received files into\n") + FReceiveFolder);
    note.setWindowTitle(AppTitle);
    note.setTextFormat(Qt::PlainText);
    note.setMargin(24);
    note.show();
    while (FMoves->Pending() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void TMainForm::ApplyReceiveFolder()
{
    QString folder = TrimBlanksAndControls(EPath->text());
    if (!folder.endsWith(u'/'))
        folder += u'/';
    FReceiveFolder = folder;
    // Moves make the folder again only on this file system, never under the
    // mount point of a drive that has gone.
    FReceiveMount = ReceiveMountPoint(FReceiveFolder);
    // Failed moves get a new chance in the new folder, and are told anew.
    FFailedMoves.clear();
    if (FMoves)
        FMoves->SetFolder(FReceiveFolder, FReceiveMount);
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
