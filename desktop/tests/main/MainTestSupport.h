// Shared pieces of the main window's tests: a run's own folders, answering
// modal boxes and dialogs, and decoding a QR code from a picture.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <ostream>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class QDialog;
class QFileDialog;
class TMainForm;

// A fresh HOME with its data, config and documents folders for one test; the
// process's environment points at it while the object lives.
class RunFolders {
public:
    RunFolders();
    ~RunFolders();
    QString Home() const { return FRoot.path() + "/home/"; }
    QString AppData() const { return Home() + ".local/share/"; }
    QString Base() const { return AppData() + "Velmora/"; }
    QString Web() const { return Base() + "wdoc/"; }
    QString Uploads() const { return Web() + "u/ufiles/"; }
    QString Offered() const { return Web() + "d/dfiles/"; }
    QString Documents() const { return Home() + "Documents/"; }
    QString Scratch() const { return FRoot.path() + "/scratch/"; }  // files the user picks

private:
    QTemporaryDir FRoot;
    QByteArray FSaved[3];
};

// Records the addresses the program asks the desktop to open (connect it with
// QDesktopServices::setUrlHandler), so no browser starts.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Opened;
public slots:
    void Open(const QUrl& Url) { Opened << Url; }
};

// Answers every modal window, and every message box, while it lives: message
// boxes are confirmed and their texts recorded; a file dialog gets the next
// queued answer (or is cancelled when none is queued).
class ModalDriver : public QObject {
public:
    using DialogAnswer = std::function<void(QFileDialog*)>;
    ModalDriver();
    QStringList Messages;
    void QueueDialogAnswer(DialogAnswer Answer) { FAnswers.push_back(std::move(Answer)); }

private:
    void Poll();
    QTimer FTimer;
    std::vector<DialogAnswer> FAnswers;
};

// A dialog answer that picks Paths (all in one folder) and confirms.
ModalDriver::DialogAnswer PickFiles(const QStringList& Paths);
// A dialog answer that picks the folder Folder and confirms.
ModalDriver::DialogAnswer PickFolder(const QString& Folder);

// The visible dialog whose class inherits Kind ("QMessageBox", "QFileDialog"),
// else nullptr.
QDialog* OpenDialog(const char* Kind);

// Makes the receive folder Blocked + "/inbox/", then puts a file where Blocked
// was: every move into it fails from then on.
void BlockReceiveFolder(TMainForm& Form, const QString& Blocked);

// A box or dialog of the window, opened through its own handlers.
struct OpenCase {
    const char* what;
    const char* kind;  // its class, as OpenDialog takes it
    // Blocked is a path for BlockReceiveFolder.
    std::function<void(TMainForm&, const QString& Blocked)> open;
};
// The failure box of a move, the "Change" dialog and a message box.
extern const OpenCase OpenCases[3];

// Serves the event loop until Done() is true or Milliseconds have passed;
// without Milliseconds, until Done() (the test's own time-out ends a wait
// for a program or a file that never comes: a busy machine can take long).
bool WaitFor(const std::function<bool()>& Done, int Milliseconds = -1);

QByteArray ReadFile(const QString& Path);
void WriteFile(const QString& Path, const QByteArray& Bytes);

// The texts of every QR code zbar finds in Picture.
QStringList DecodeQR(const QImage& Picture);

// The list of the files of Folder (no dot entries), sorted.
QStringList FileNames(const QString& Folder, bool WithHidden = true);

// --- The real engine ------------------------------------------------------------

// Places the built engine where the installer puts it; false when it is not built.
bool InstallEngine(const RunFolders& Run);
// Processes of this user running the engine file of Run.
QList<int> EngineProcesses(const RunFolders& Run);
// A GET on loopback port 8016; the status (0 when there is no answer) and body.
struct HttpReply {
    int Status = 0;
    QByteArray Body;
};
HttpReply HttpGet(const QString& Url);
// True when nothing answers on port 8016.
bool PortFree();
// Waits until "/status" answers (true) or Milliseconds pass (without: until it answers).
bool WaitForEngine(int Milliseconds = -1);

// Readable failure messages.
inline void PrintTo(const QString& Text, std::ostream* Out)
{
    *Out << '"' << Text.toStdString() << '"';
}

// Sorted as the folder listings above are.
inline QStringList Sorted(QStringList Names)
{
    Names.sort();
    return Names;
}
