// The main window of Velmora and everything it drives for a run: start-up and
// shutdown, the folder tree, the engine process, the pages of the run, the two
// QR addresses, the phone-to-PC receive scan and the PC-to-phone send batch.
//
// Layout of the sources: MainUnit.cpp (lifecycle, folders, engine, pages,
// addresses), MainUnitLayout.cpp (components and navigation), MainUnitQR.cpp,
// MainUnitReceive.cpp, MainUnitSend.cpp, MainUnitUpdate.cpp (the update check).
//
// Paths are kept with "/" as separator; every folder path ends with "/".
#pragma once

#include "MiscFuncUnit.h"
#include "MoveWorkerUnit.h"

#include <QApplication>
#include <QHash>
#include <QMainWindow>
#include <QPixmap>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTabWidget>

#include <array>
#include <functional>
#include <memory>
#include <utility>

class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPainter;
class QTimer;
class TFileDL;
class TQRCodeBitmap;
class TAdvMetroTile;
class TJamShellList;

// Constants of the program.
inline constexpr char AppTitle[] = "Velmora";
inline constexpr char AppVersion[] = "3.10";
inline constexpr char AppBuild[] = "191006";
inline constexpr char EnginePort[] = "8016";
inline constexpr char EngineFileName[] = "VelmoraEngine";
inline constexpr char EngineStopFileName[] = "EngineStop";

// Program-wide texts, set once by InitVersionInfo.
extern QString AppCaption;     // "Velmora v3.10 build 191006"
extern QString VersionDigits;  // "310"
extern QString BuildNumber;    // "191006"

// The application object: shows an exception that escapes an event or timer
// handler in a message box and goes on.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Leading and trailing blanks and control characters (codes up to 32) removed.
QString TrimBlanksAndControls(const QString& Text);

// A plain modal message box with the caption "Velmora" and one OK button;
// the text is shown as it stands, never read as markup.
void ShowMessage(const QString& Text);
// The same box, shown without waiting for it and without blocking the
// window: the caller goes on, and so do the timers, and the window can still
// be used and closed. It deletes itself once answered.
QMessageBox* OpenMessage(const QString& Text);

// The window's pictures, drawn at start to the sizes of their places.
namespace MainPictures {
QPixmap Banner(QSize Size);     // top band, behind the tab-bar tiles
QPixmap Welcome(QSize Size);    // the welcome sheet
QPixmap PhoneStep(QSize Size);  // a phone scanning a code
QPixmap FilesStep(QSize Size);  // files arriving
}  // namespace MainPictures

// A paint box: hands its paint event to OnPaint with a painter on itself.
class TPaintBox : public QWidget {
    Q_OBJECT
public:
    explicit TPaintBox(QWidget* parent = nullptr);
    std::function<void()> OnPaint;
    // The painter of the paint event under way, else nullptr.
    QPainter* Canvas() const { return FCanvas; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPainter* FCanvas = nullptr;
};

// The page control whose sheets' tabs are hidden, so the three top tiles serve
// as its tab bar; without tabs its page fills the whole control, frameless.
class TPageControl : public QTabWidget {
    Q_OBJECT
public:
    explicit TPageControl(QWidget* parent = nullptr);
    // Hides (or shows) the tab of every sheet.
    void SetTabsVisible(bool Visible);
    // The page area for the control's rectangle: without tabs the whole of it.
    QRect AdjustPageRect(const QRect& Rect) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void PlacePage();
};

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);  // builds the layout, then FormCreate
    ~TMainForm() override;                          // FormDestroy

    // --- Components ---------------------------------------------------------
    QFrame* PTop = nullptr;
    QLabel* Image2 = nullptr;
    TAdvMetroTile* BWelcome = nullptr;
    TAdvMetroTile* BPhoneToPC = nullptr;
    TAdvMetroTile* BPCtoPhone = nullptr;
    TPageControl* MainPC = nullptr;

    QWidget* TabSheet1 = nullptr;  // "Phone to PC", index 0
    QFrame* PanelPhoneToPC = nullptr;
    QFrame* PanelQR1 = nullptr;
    TPaintBox* QRPaintBox1 = nullptr;
    QLabel* Image3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Image5 = nullptr;
    QLabel* Label7 = nullptr;
    TJamShellList* WB = nullptr;
    QFrame* Panel2 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* EPath = nullptr;
    TAdvMetroTile* BOpenFolder = nullptr;
    TAdvMetroTile* BBrowse = nullptr;

    QWidget* TabSheet2 = nullptr;  // "PC to Phone", index 1
    QFrame* PanelPCtoPhone = nullptr;
    QLabel* Image4 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    TAdvMetroTile* BDownloadFileSelectFiles = nullptr;
    QLabel* LDownloadNote = nullptr;
    TJamShellList* WB2 = nullptr;
    QFrame* PanelQR2 = nullptr;
    TPaintBox* QRPaintBox2 = nullptr;

    QWidget* TabSheet3 = nullptr;  // welcome, index 2
    QFrame* PWelcome = nullptr;
    QFrame* PWelcomeTop = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label1 = nullptr;

    QFrame* PBottom = nullptr;
    TAdvMetroTile* BClose = nullptr;
    QLabel* LSupport = nullptr;
    QLabel* LWebsite = nullptr;

    QTimer* FileCheckTimer = nullptr;  // 1000 ms, off
    QTimer* CheckUpdateTM = nullptr;   // 3 ms, one shot, off
    QFileDialog* DOpen = nullptr;      // multi-select with a picture preview

    // --- State of the run ---------------------------------------------------
    std::unique_ptr<TQRCodeBitmap> FQRBitmap;
    QString FQRURL1;
    QString FQRURL2;
    std::unique_ptr<QStringList> FAdapterIPs;
    std::array<QString, 10> FIPSlots;  // slot n (1 to 10) is FIPSlots[n - 1]
    int FIPCount = 0;
    std::unique_ptr<QStringList> FSeenFiles;
    std::unique_ptr<QStringList> FSentFiles;
    QString FBaseFolder;
    QString FProgramFolder;
    QString FUPageFolder;
    QString FDPageFolder;
    QString FDFilesFolder;
    QString FUFilesFolder;
    QString FWebFolder;
    QString FDataFolder;
    QString FReceiveFolder;
    QString FReceiveMount;  // mount point of FReceiveFolder's file system when it was applied
    bool FScanning = false;
    QString FLocalIP;
    QString FPageCode;
    QString FUpdateUI;
    TFileDL* FDownload = nullptr;  // not owned; set only while the update check waits
    int FAddressMode = 1;          // 1 local, 2 secure server
    QString FSecureTemplate;       // at most 255 characters
    QString FUploadGuardStamp;     // device, inode, size and write time of the guard in ufiles/
    struct TFailedMove {
        qint64 Since = 0;    // ms on the steady clock
        qint64 NextTry = 0;  // ms on the steady clock
        int Failures = 0;
        TMoveOutcome Outcome = TMoveOutcome::Failed;  // of the last try
        bool Reported = false;                        // handed to a box, shown or waiting
        TMoveOutcome Told = TMoveOutcome::Failed;     // the reason the last box gave
    };
    QHash<QString, TFailedMove> FFailedMoves;  // uploads whose move failed, by name
    int FMoveFailureReportDelay = 10000;       // ms until a failing move is told
    int FMoveRetryDelay = 1000;                // ms before the first new try; doubles
    std::unique_ptr<TMoveWorker> FMoves;       // moves into the receive folder, in order
    QSet<QString> FMovesUnderWay;              // seen keys of uploads handed to FMoves
    QStringList FUnreportedMoves;              // failed names that wait for a message box
    bool FReportOpen = false;                  // a failure message box is open
    bool FFinishing = false;                   // the run's last scan is under way
    bool FClosing = false;                     // the window was asked to close

    // --- Lifecycle ----------------------------------------------------------
    void FormCreate();
    void InitSession();
    void InitVersionInfo();
    void InitFolders();
    void FormCloseQuery(bool& CanClose);
    // Answers every box and dialog that is open as its cancel would.
    void CloseOpenDialogs();
    void FormDestroy();
    void CleanupSession();

    // --- Engine -------------------------------------------------------------
    bool RunHidden(const QString& FileName, const QString& Parameters);
    bool StartEngine();
    bool StopEngine();

    // --- Pages of the run and addresses -------------------------------------
    void WritePages();
    // Moves an upload named index.html that took the guard's place in the
    // upload folder into the receive folder; true when one was moved.
    bool RescueUploadedIndex();
    // True when Path is the upload folder's guard as this run wrote it.
    bool IsUploadGuard(const QString& Path) const;
    // Puts the guard back after an upload of its name has left, never over a
    // file that took the name meanwhile.
    void RestoreUploadGuard();
    QString GetLocalIP();
    // The last non-loopback address of the host-name lookup; when there is
    // none, the first adapter address; else empty.
    static QString ChoosePrimaryAddress(const QStringList& Resolved, const QStringList& Adapters);
    void FillKnownAddresses();
    void BuildQRAddresses(const QString& Address, int Mode);
    void DrawQRCode(const QString& Text, int Box);
    // Where a Picture is drawn in a Box: top-left, scaled by whole pixels.
    static QRect QRDrawRect(QSize Box, QSize Picture);

    // --- Receive ------------------------------------------------------------
    // Hands every new and finished upload of Folder to the moves; true when
    // it handed one.
    bool ScanUploadFolder(const QString& Folder);
    static QString SeenKey(const QString& FilePath);
    static QList<UploadEntry> UploadsInArrivalOrder(const QString& Folder);
    void ReceivedFileMoved(const TMoveResult& Result);
    void NoteFailedMove(const QString& Name, TMoveOutcome Outcome);
    // The wait before the new try after a move failed Failures times in a row.
    static int MoveRetryDelay(int Failures, int FirstDelay);
    // Shows the failed moves that wait to be told, one box at a time.
    void ReportFailedMoves();
    // Failed: each name with the outcome of its last try.
    static QString FailedMovesMessage(const QList<std::pair<QString, TMoveOutcome>>& Failed,
                                      const QString& ReceiveFolder, const QString& UploadFolder);
    // Moves at once, on this thread.
    bool MoveReceivedFile(const QString& Source, const QString& Target);
    // At the end of the run, the engine stopped: moves what has arrived and
    // waits for every move under way.
    void FinishMoves();
    void ApplyReceiveFolder();
    void ShowReceiveFolder();

    // --- Send ---------------------------------------------------------------
    void SendFilesToPhone();
    void ClearSentFiles();
    QString MakeFileRow(const QString& SourcePath, const QString& CopyPath) const;
    static QString DownloadNote(int Count);

    // --- Update check (MainUnitUpdate.cpp) ----------------------------------
    void CheckForUpdate();
    QString AddressListHex();

    // --- Web links ----------------------------------------------------------
    void OpenSiteLink(const QString& Rid);
    static QString SiteLinkAddress(const QString& Rid);

public slots:
    void BWelcomeClick();
    void BPhonetoPCClick();
    void BPCtoPhoneClick();
    void SyncNavTiles(QObject* Sender);
    void bCloseClick();
    void LWebsiteClick();
    void LSupportClick();
    void Label8DblClick();
    void QRPaintBox1Paint();
    void QRPaintBox2Paint();
    void FileCheckTimerTimer();
    void BBrowseClick();
    void BOpenFolderClick();
    void BDownloadFileSelectFilesClick();
    void CheckUpdateTMTimer();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void BuildTopBand();
    void BuildPhoneToPCSheet();
    void BuildPCtoPhoneSheet();
    void BuildWelcomeSheet();
    void BuildBottomBand();
    void BuildTimersAndDialog();
    QFileDialog* MakeOpenDialog();
    void RunGuarded(void (TMainForm::*Handler)());
    void PlaceLinks();
    bool FDestroyed = false;
    QString FOpenFilter;  // the filter of the last successful pick
};
