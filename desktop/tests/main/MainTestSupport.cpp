/*
 * Test helpers for the main window. RunFolders points HOME and the XDG data and config variables
 * at a temporary tree and puts the saved values back when it is destroyed. ModalDriver polls every
 * 15 ms, confirms message boxes and hands file dialogs the answers queued for them. WaitFor keeps
 * the event loop running while a condition is checked. The engine helpers find engine processes
 * through /proc and reach loopback port 8016 with blocking HTTP GETs.
 */
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/MetroTile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThread>

#include <zbar.h>

namespace {
// The order matches the FSaved slots, and the loops use a count of 3 for these three names.
constexpr const char* RunVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
}

RunFolders::RunFolders()
{
    // The values are saved before they are overwritten, so the destructor can put back what the
    // process had before.
    for (int i = 0; i < 3; ++i)
        FSaved[i] = qgetenv(RunVariables[i]);
    // mkpath also creates Home(), because AppData() lies under it. Scratch() lies beside home,
    // outside it.
    QDir().mkpath(AppData());
    QDir().mkpath(Scratch());
    qputenv("HOME", QFile::encodeName(Home()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(AppData()));
    // The settings store keeps the folder it found first; it stays the
    // process's scratch store (see TestMain.cpp).
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Home() + ".config"));
}

RunFolders::~RunFolders()
{
    for (int i = 0; i < 3; ++i)
        qputenv(RunVariables[i], FSaved[i]);
}

ModalDriver::ModalDriver()
{
    connect(&FTimer, &QTimer::timeout, this, &ModalDriver::Poll);
    FTimer.start(15);
}

// The active modal widget is tried first. If there is none, a visible message box is looked up by
// class, because a non-modal box never becomes the active modal widget. A modal widget that is
// neither kind is left open.
void ModalDriver::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // The failure box of a move does not block the window: no modal widget.
    if (!modal || !modal->isVisible())
        modal = OpenDialog("QMessageBox");
    if (!modal)
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        Messages << box->text();
        box->done(QMessageBox::Ok);
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
        // A file dialog with no queued answer is cancelled, so a test never hangs on an unexpected
        // dialog.
        if (FAnswers.empty()) {
            dialog->reject();
            return;
        }
        // Answers are used in FIFO order. Each one is removed before it runs, so it is used only
        // once even if the dialog is still open at the next poll.
        DialogAnswer answer = std::move(FAnswers.front());
        FAnswers.erase(FAnswers.begin());
        answer(dialog);
    }
}

ModalDriver::DialogAnswer PickFiles(const QStringList& Paths)
{
    // Paths is captured by value because the answer runs later, from Poll.
    return [Paths](QFileDialog* dialog) {
        QString typed;
        for (const QString& path : Paths) {
            // Each path sets the directory again and the last one wins, which is why all the paths
            // must share one folder. The names are typed as quoted, space-separated entries, for
            // example "a.jpg" "b.jpg".
            dialog->setDirectory(QFileInfo(path).absolutePath());
            typed += '"' + QFileInfo(path).fileName() + "\" ";
        }
        // This relies on the widget-based dialog's line edit, which has this object name.
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(typed.trimmed());
        static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
    };
}

ModalDriver::DialogAnswer PickFolder(const QString& Folder)
{
    return [Folder](QFileDialog* dialog) {
        dialog->setDirectory(Folder);
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(Folder);
        static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
    };
}

// inherits() checks the meta-object chain, so subclasses of Kind match as well. The first visible
// match among the top-level widgets is returned.
QDialog* OpenDialog(const char* Kind)
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible() && dialog->inherits(Kind))
            return dialog;
    return nullptr;
}

// Once Blocked is a plain file, Blocked + "/inbox/" cannot be created, so every later move into it
// fails. The ASSERT aborts only this helper on failure.
void BlockReceiveFolder(TMainForm& Form, const QString& Blocked)
{
    Form.EPath->setText(Blocked + "/inbox/");
    Form.ApplyReceiveFolder();
    ASSERT_TRUE(QDir(Blocked).removeRecursively());
    WriteFile(Blocked, "in the way");
}

// The two dialog cases post their click with a zero-delay timer. A box's exec would otherwise
// block inside open(), before the caller could start its own polling.
const OpenCase OpenCases[3] = {
    {"the failure box of a move", "QMessageBox",
     [](TMainForm& form, const QString& blocked) {
         form.FMoveFailureReportDelay = 0;
         BlockReceiveFolder(form, blocked);
         WriteFile(form.FUFilesFolder + "photo.jpg", "p");
     }},
    {"the Change dialog", "QFileDialog",
     [](TMainForm& form, const QString&) { QTimer::singleShot(0, form.BBrowse, &QAbstractButton::click); }},
    {"a message box", "QMessageBox",
     [](TMainForm& form, const QString&) {
         QTimer::singleShot(0, &form, [&form] { QTest::mouseDClick(form.Label8, Qt::LeftButton); });
     }},
};

// Done is checked before the deadline, so a condition that is already true returns true even with
// 0 ms. For -1, QDeadlineTimer never expires.
bool WaitFor(const std::function<bool()>& Done, int Milliseconds)
{
    QDeadlineTimer deadline(Milliseconds);
    while (!Done()) {
        if (deadline.hasExpired())
            return false;
        // Each pass serves events for up to 10 ms, then sleeps 2 ms so the loop does not spin.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

QByteArray ReadFile(const QString& Path)
{
    QFile file(Path);
    // A missing or unreadable file gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& Path, const QByteArray& Bytes)
{
    // Parent folders are created first. The ASSERTs fail the test and return from this helper.
    QDir().mkpath(QFileInfo(Path).absolutePath());
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
    ASSERT_EQ(file.write(Bytes), Bytes.size());
}

QStringList DecodeQR(const QImage& Picture)
{
    // Y800 is 8-bit grey, so the picture is converted to one byte per pixel.
    const QImage grey = Picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray pixels;
    for (int y = 0; y < grey.height(); ++y)
        pixels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
    zbar::ImageScanner scanner;
    // Every symbology is disabled first and then only QR is enabled, so other barcode types found
    // in the picture are not reported.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(grey.width(), grey.height(), "Y800", pixels.constData(), pixels.size());
    scanner.scan(image);
    QStringList texts;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol)
        texts << QString::fromStdString(symbol->get_data());
    // This detaches the borrowed buffer from the image before `pixels` goes out of scope.
    image.set_data(nullptr, 0);
    return texts;
}

QStringList FileNames(const QString& Folder, bool WithHidden)
{
    // System keeps entries such as broken symlinks. Hidden, the default, adds dot files.
    QDir::Filters filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System;
    if (WithHidden)
        filters |= QDir::Hidden;
    return QDir(Folder).entryList(filters, QDir::Name);
}

// --- The real engine ------------------------------------------------------------

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

bool InstallEngine(const RunFolders& Run)
{
    const QString engine = QStringLiteral(VELMORA_ENGINE_PATH);
    if (!QFileInfo(engine).isExecutable())
        return false;
    QDir().mkpath(Run.Base());
    const QString target = Run.Base() + "VelmoraEngine";
    // QFile::copy does not overwrite, so an older copy is removed first.
    QFile::remove(target);
    return QFile::copy(engine, target);
}

QList<int> EngineProcesses(const RunFolders& Run)
{
    // The installed file's resolved path is compared with each /proc/<pid>/exe link target.
    // Non-numeric /proc entries are skipped.
    const QString engine = QFileInfo(Run.Base() + "VelmoraEngine").canonicalFilePath();
    QList<int> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (number && QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == engine)
            found << pid;
    }
    return found;
}

HttpReply HttpGet(const QString& Url)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(Url)};
    // The 5 s transfer timeout ends a request to a server that never answers.
    request.setTransferTimeout(5000);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The local loop blocks the caller until the reply finishes while still serving other events.
    loop.exec();
    HttpReply result;
    // With no HTTP response at all, such as a refused connection or a timeout, the attribute is
    // invalid and toInt() gives 0.
    result.Status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.Body = reply->readAll();
    reply->deleteLater();
    return result;
}

bool WaitForEngine(int Milliseconds)
{
    // Only this exact body counts as ready. A different server, or no answer, keeps the wait
    // going.
    return WaitFor([] { return HttpGet("http://127.0.0.1:8016/status").Body == "VelmoraHQ_Status_OK"; },
                   Milliseconds);
}

bool PortFree()
{
    // Any HTTP status, even an error one, means something listens on the port.
    return HttpGet("http://127.0.0.1:8016/status").Status == 0;
}
