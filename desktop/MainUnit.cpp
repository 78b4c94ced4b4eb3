// Lifecycle of the main window: start-up, close and shutdown, the folder
// tree, the engine process, the pages of the run and the local addresses.
#include "MainUnit.h"

#include "GetMIPsUnit.h"
#include "MiscFuncUnit.h"
#include "QRCodeUnit.h"
#include "SettingsUnit.h"
#include "SyncFileLoadUnit.h"
#include "platform/FileAttributes.h"
#include "platform/MetroTile.h"
#include "platform/ScreenScaling.h"
#include "platform/ShellRun.h"

#include <QCloseEvent>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

QString AppCaption;
QString VersionDigits;
QString BuildNumber;

// --- Application object -------------------------------------------------------

// The window is laid out in pixels at 96 dpi and is not scaled to the screen.
TApplication::TApplication(int& argc, char** argv)
    : QApplication((ScreenScaling::TurnOff(), argc), argv)
{
    ScreenScaling::RestoreEnvironment();
    setApplicationName(AppTitle);
    setOrganizationName(AppTitle);
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowMessage(QString::fromUtf8(error.what()));
    } catch (...) {
        ShowMessage(QStringLiteral("Unexpected error"));
    }
    return false;
}

namespace {

QMessageBox* MakeMessageBox(const QString& Text)
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, AppTitle, Text, QMessageBox::Ok,
                                QApplication::activeWindow());
    // Texts carry paths and the update service's words: never markup.
    box->setTextFormat(Qt::PlainText);
    return box;
}

}  // namespace

void ShowMessage(const QString& Text)
{
    const std::unique_ptr<QMessageBox> box(MakeMessageBox(Text));
    box->exec();
}

QMessageBox* OpenMessage(const QString& Text)
{
    QMessageBox* box = MakeMessageBox(Text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A box that opens by itself must not block the window: its title bar's
    // close would be dropped while the box is up, and the run would go on.
    box->setWindowModality(Qt::NonModal);
    box->show();
    return box;
}

namespace {

QString WithTrailingSlash(const QString& Folder)
{
    return Folder.endsWith(u'/') ? Folder : Folder + u'/';
}

// The stop tool gives the engine 2 s to end, then kills it and waits 1 s more.
constexpr int EngineStopWait = 10000;  // ms

bool IsLoopbackText(const QString& Address)
{
    return QHostAddress(Address).isLoopback();
}

// The bytes of a file; empty when it cannot be read.
QByteArray ReadWhole(const QString& Path)
{
    QFile file(Path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

QString TrimBlanksAndControls(const QString& Text)
{
    qsizetype first = 0;
    qsizetype last = Text.size();
    while (first < last && Text[first].unicode() <= 32)
        ++first;
    while (last > first && Text[last - 1].unicode() <= 32)
        --last;
    return Text.mid(first, last - first);
}

// --- Start-up -----------------------------------------------------------------

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent)
{
    BuildLayout();
    FormCreate();
}

TMainForm::~TMainForm()
{
    FormDestroy();
}

void TMainForm::FormCreate()
{
    try {
        InitSession();
        StartEngine();
        MainPC->SetTabsVisible(false);
        MainPC->setCurrentIndex(2);
        CheckUpdateTM->start();
        BWelcome->SetDown(true);
    } catch (const std::exception& error) {
        // The window opens in the state reached so far.
        ShowMessage(QString::fromUtf8(error.what()));
    }
}

void TMainForm::InitSession()
{
    InitVersionInfo();
    FPageCode = RandomLetters();
    FUpdateUI.clear();

    EPath->setText(GetMyDocumentsFolder() + QStringLiteral("Velmora/") +
                   QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + u'/');
    ApplyReceiveFolder();

    FQRBitmap = std::make_unique<TQRCodeBitmap>();
    FMoves = std::make_unique<TMoveWorker>([this](const TMoveResult& Result) { ReceivedFileMoved(Result); });
    FMoves->SetFolder(FReceiveFolder, FReceiveMount);
    FSeenFiles = std::make_unique<QStringList>();
    FSentFiles = std::make_unique<QStringList>();

    FillKnownAddresses();
    BuildQRAddresses(FLocalIP, 1);
    // The engine names an upload only once its whole body has arrived, so
    // what lies here already is finished: an upload of an earlier run that
    // was killed during its move, or whose move failed while it was closing.
    // It moves like a new arrival, once the guard of this run is written and
    // so known, and once no engine holds it.
    ScanUploadFolder(FUFilesFolder);
}

void TMainForm::InitVersionInfo()
{
    AppCaption = QStringLiteral("Velmora v%1 build %2").arg(AppVersion, AppBuild);
    setWindowTitle(AppCaption);
    VersionDigits = QString::fromLatin1(AppVersion).remove(u'.');
    BuildNumber = QString::fromLatin1(AppBuild);

    InitFolders();
    FAddressMode = 1;
    FSecureTemplate.clear();
    LoadRandomSessionID();

    LWebsite->adjustSize();
    LWebsite->move(1300 - LWebsite->width(), LWebsite->y());
    PlaceLinks();
}

void TMainForm::InitFolders()
{
    FBaseFolder = GetAppDataFolder() + QStringLiteral("Velmora/");
    FProgramFolder = WithTrailingSlash(QCoreApplication::applicationDirPath());
    FDataFolder = FProgramFolder + QStringLiteral("pdata/");
    FWebFolder = FBaseFolder + QStringLiteral("wdoc/");
    EnsureFolder(FWebFolder);
    FUPageFolder = FWebFolder + QStringLiteral("u/");
    FUFilesFolder = FWebFolder + QStringLiteral("u/ufiles/");
    FDPageFolder = FWebFolder + QStringLiteral("d/");
    FDFilesFolder = FWebFolder + QStringLiteral("d/dfiles/");
    for (const QString& folder : {FUPageFolder, FUFilesFolder, FDPageFolder, FDFilesFolder})
        EnsureFolder(folder);
}

// --- Close and shutdown -------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    event->setAccepted(canClose);
}

void TMainForm::FormCloseQuery(bool& CanClose)
{
    FileCheckTimer->stop();
    if (FDownload)
        FDownload->Cancel();
    // Nothing that is open may hold the close up: a box the user never sees
    // again would keep the program, and the engine, running. Their waits
    // return, and no new box opens.
    FClosing = true;
    CloseOpenDialogs();
    CanClose = true;
}

void TMainForm::CloseOpenDialogs()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible())
            dialog->reject();
}

void TMainForm::FormDestroy()
{
    if (FDestroyed)
        return;
    FDestroyed = true;
    try {
        StopEngine();
        FinishMoves();
        CleanupSession();
    } catch (const std::exception& error) {
        ShowMessage(QString::fromUtf8(error.what()));
    }
}

void TMainForm::CleanupSession()
{
    FMoves.reset();
    FSeenFiles.reset();
    if (FSentFiles) {
        ClearSentFiles();
        FSentFiles.reset();
    }
    // Before InitFolders has run there is no page to delete.
    if (!FPageCode.isEmpty()) {
        DeleteFileIfExists(FDPageFolder + FPageCode + QStringLiteral(".html"));
        DeleteFileIfExists(FUPageFolder + FPageCode + QStringLiteral(".html"));
    }
    FQRBitmap.reset();
    FAdapterIPs.reset();
}

// --- Engine -------------------------------------------------------------------

bool TMainForm::RunHidden(const QString& FileName, const QString& Parameters)
{
    const QString workingFolder = WithTrailingSlash(QFileInfo(FileName).path());
    return ShellRun::RunHidden(FileName, Parameters, workingFolder);
}

bool TMainForm::StartEngine()
{
    return RunHidden(FBaseFolder + EngineFileName, FPageCode + QStringLiteral(" \"./wdoc\""));
}

bool TMainForm::StopEngine()
{
    // The run's last scan follows, and must find the engine gone: nothing it
    // finishes later is left behind.
    const QString tool = FDataFolder + EngineStopFileName;
    const bool accepted = ShellRun::RunHiddenAndWait(
        tool, QString::fromLatin1(EngineFileName) + QStringLiteral(" c"),
        WithTrailingSlash(QFileInfo(tool).path()), EngineStopWait);
    FileCheckTimer->stop();
    return accepted;
}

// --- Pages of the run ---------------------------------------------------------

namespace {

// Who a file is: a new file under the name, or a write to it, changes this.
QString FileStamp(const QString& Path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(Path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    return QStringLiteral("%1:%2:%3:%4.%5")
        .arg(quint64(info.st_dev))
        .arg(quint64(info.st_ino))
        .arg(qint64(info.st_size))
        .arg(qint64(info.st_mtim.tv_sec))
        .arg(qint64(info.st_mtim.tv_nsec));
}

}  // namespace

void TMainForm::WritePages()
{
    const QString noMark;
    const QString pcName = QStringLiteral("##PCNAME##");
    const QString guard = FDataFolder + QStringLiteral("mindex.dat");
    const QString page = FPageCode + QStringLiteral(".html");
    const QString uploadGuard = FUFilesFolder + QStringLiteral("index.html");

    // An earlier run wrote the same bytes into every guard it wrote; anything
    // else under the guard's name in the upload folder is an upload that took
    // the name while there was no guard. Told apart before those guards are
    // written again.
    QList<QByteArray> guardTexts;
    for (const QString& written : {guard, FWebFolder + QStringLiteral("index.html"),
                                   FUPageFolder + QStringLiteral("index.html"),
                                   FDPageFolder + QStringLiteral("index.html")})
        if (QFileInfo(written).isFile())
            guardTexts << ReadWhole(written);
    const bool uploadedIndex =
        QFileInfo(uploadGuard).isFile() && !guardTexts.contains(ReadWhole(uploadGuard));

    CopyFileReplaceMark(FDataFolder + QStringLiteral("uindex.dat"), FUPageFolder + page, pcName, QString());
    CopyFileReplaceMark(FDataFolder + QStringLiteral("dindex.dat"), FDPageFolder + page, pcName, QString());
    CopyFileReplaceMark(FDataFolder + QStringLiteral("dfilelist.dat"),
                        FDPageFolder + QStringLiteral("filelist-") + page, noMark, noMark);
    CopyFileReplaceMark(guard, FUPageFolder + QStringLiteral("index.html"), noMark, noMark);
    CopyFileReplaceMark(guard, FDPageFolder + QStringLiteral("index.html"), noMark, noMark);
    // An upload that cannot be moved now keeps its place rather than be overwritten.
    if (!uploadedIndex || RescueUploadedIndex()) {
        CopyFileReplaceMark(guard, uploadGuard, noMark, noMark);
        FUploadGuardStamp = FileStamp(uploadGuard);
    }
    const QString hiddenGuard = FDFilesFolder + QStringLiteral("index.html");
    CopyFileReplaceMark(guard, hiddenGuard, noMark, noMark);
    FileAttributes::SetFileAttributesWord(hiddenGuard, FileAttributes::Hidden);
    CopyFileReplaceMark(guard, FWebFolder + QStringLiteral("index.html"), noMark, noMark);
}

bool TMainForm::RescueUploadedIndex()
{
    const QString upload = FUFilesFolder + QStringLiteral("index.html");
    if (FReceiveFolder.isEmpty() || IsFileInUse(upload))
        return false;
    return MoveReceivedFile(upload, FReceiveFolder + QStringLiteral("index.html"));
}

bool TMainForm::IsUploadGuard(const QString& Path) const
{
    return !FUploadGuardStamp.isEmpty() && FileStamp(Path) == FUploadGuardStamp;
}

void TMainForm::RestoreUploadGuard()
{
    const QString target = FUFilesFolder + QStringLiteral("index.html");
    QTemporaryFile copy(FUFilesFolder + QStringLiteral(".guard-XXXXXX"));
    QFile guard(FDataFolder + QStringLiteral("mindex.dat"));
    if (!guard.open(QIODevice::ReadOnly) || !copy.open())
        return;
    const QByteArray bytes = guard.readAll();
    if (copy.write(bytes) != bytes.size() || !copy.flush())
        return;
    // link() takes the name only when it is free; the engine takes names the
    // same way, so a new upload of that name is never overwritten.
    if (::link(QFile::encodeName(copy.fileName()).constData(), QFile::encodeName(target).constData()) == 0)
        FUploadGuardStamp = FileStamp(target);
}

// --- Local addresses ----------------------------------------------------------

QString TMainForm::GetLocalIP()
{
    const QString hostName = QHostInfo::localHostName();
    QStringList resolved;
    if (!hostName.isEmpty()) {
        const QHostInfo info = QHostInfo::fromName(hostName);
        for (const QHostAddress& address : info.addresses())
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                resolved << address.toString();
    }
    QStringList adapters;
    if (std::all_of(resolved.begin(), resolved.end(), IsLoopbackText))
        GetLocalIPList(adapters);
    return ChoosePrimaryAddress(resolved, adapters);
}

QString TMainForm::ChoosePrimaryAddress(const QStringList& Resolved, const QStringList& Adapters)
{
    // The last address of the lookup is the primary one. A host name that
    // resolves only to loopback (127.0.1.1 is common here) or not at all would
    // put an address no phone can reach into the QR codes.
    for (auto it = Resolved.crbegin(); it != Resolved.crend(); ++it)
        if (!IsLoopbackText(*it))
            return *it;
    return Adapters.isEmpty() ? QString() : Adapters.first();
}

void TMainForm::FillKnownAddresses()
{
    FLocalIP = GetLocalIP();
    FIPSlots.fill(QString());
    FIPCount = 1;
    FIPSlots[0] = FLocalIP;
    FAdapterIPs = std::make_unique<QStringList>();
    GetLocalIPList(*FAdapterIPs);
    int nextSlot = 2;
    for (const QString& address : *FAdapterIPs) {
        if (address != FLocalIP && nextSlot <= int(FIPSlots.size())) {
            FIPSlots[nextSlot - 1] = address.left(255);
            ++nextSlot;
            ++FIPCount;
        }
    }
}

// --- Web links ----------------------------------------------------------------

QString TMainForm::SiteLinkAddress(const QString& Rid)
{
    return QStringLiteral("https://") + SiteHost() +
           QStringLiteral("/r/?rid=%1&vid=%2&bid=%3").arg(Rid, AppVersion, AppBuild);
}

void TMainForm::OpenSiteLink(const QString& Rid)
{
    ShellOpen(SiteLinkAddress(Rid));
}

void TMainForm::LWebsiteClick()
{
    OpenSiteLink(QStringLiteral("website"));
}

void TMainForm::LSupportClick()
{
    OpenSiteLink(QStringLiteral("support"));
}

void TMainForm::Label8DblClick()
{
    ShowMessage(QStringLiteral("Velmora %1 (build %2), by Velmora Software.\r\n"
                               "Contact: support@velmora.example\r\n"
                               "Web site: https://%3")
                    .arg(AppVersion, AppBuild, SiteHost()));
}

void TMainForm::bCloseClick()
{
    close();
}
