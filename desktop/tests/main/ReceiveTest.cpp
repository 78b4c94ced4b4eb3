// Phone to PC: the upload scan's seen keys, skip rules, in-use test and moves.
#include "MainTestSupport.h"

#include "FileMoveUnit.h"
#include "MainUnit.h"
#include "MiscFuncUnit.h"
#include "platform/FileAttributes.h"
#include "platform/MetroTile.h"
#include "platform/ShellList.h"

#include <QApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One tick of the upload scan, every move it started done and the failure
// box it opened answered (the box is not waited for by the window).
void Tick(TMainForm& Form)
{
    Form.FileCheckTimerTimer();
    ASSERT_TRUE(WaitFor([&] { return Form.FMoves->Pending() == 0 && !Form.FReportOpen; }));
}

// Sees each move begin on the worker's thread, its folder chosen; while
// closed it holds the move there. Lives longer than the window whose worker
// calls it.
class MoveGate {
public:
    explicit MoveGate(bool Closed) : FClosed(Closed) {}
    ~MoveGate() { Open(); }
    std::function<void(const TMoveJob&)> Hook()
    {
        return [this](const TMoveJob& Job) {
            std::unique_lock lock(FLock);
            FBegun << QFileInfo(Job.Source).fileName();
            FTimes.push_back(std::chrono::steady_clock::now());
            // Bounded, so a window that waited for its moves fails the test
            // rather than hang it.
            FWake.wait_for(lock, std::chrono::seconds(30), [this] { return !FClosed; });
        };
    }
    void Open()
    {
        {
            std::lock_guard lock(FLock);
            FClosed = false;
        }
        FWake.notify_all();
    }
    // The names of the moves begun so far, and when each began.
    QStringList Begun()
    {
        std::lock_guard lock(FLock);
        return FBegun;
    }
    std::vector<std::chrono::steady_clock::time_point> Times()
    {
        std::lock_guard lock(FLock);
        return FTimes;
    }

private:
    std::mutex FLock;
    std::condition_variable FWake;
    bool FClosed;
    QStringList FBegun;
    std::vector<std::chrono::steady_clock::time_point> FTimes;
};

struct Window {
    RunFolders Run;
    ModalDriver Modal;
    TMainForm Form;
    void Tick() { ::Tick(Form); }
    QString Upload(const QString& Name, const QByteArray& Bytes)
    {
        WriteFile(Run.Uploads() + Name, Bytes);
        return Run.Uploads() + Name;
    }
    QStringList Received() const { return FileNames(Form.FReceiveFolder); }
};

void SetWriteTime(const QString& Path, time_t Seconds, long Nanoseconds)
{
    const timespec times[2] = {{Seconds, Nanoseconds}, {Seconds, Nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(Path).constData(), times, 0), 0);
}

// Holds a file the way the engine does while its request runs.
class HeldFile {
public:
    explicit HeldFile(const QString& Path)
        : FFd(::open(QFile::encodeName(Path).constData(), O_RDWR | O_CLOEXEC))  // not inherited by programs the window starts
    {
        EXPECT_GE(FFd, 0);
        EXPECT_EQ(::flock(FFd, LOCK_EX), 0);
    }
    ~HeldFile() { ::close(FFd); }

private:
    int FFd;
};

// Records the inotify events of Mask on Path from its creation on.
class InotifyWatch {
public:
    InotifyWatch(const QString& Path, std::uint32_t Mask) : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(::inotify_add_watch(FFd, QFile::encodeName(Path).constData(), Mask), 0);
    }
    ~InotifyWatch() { ::close(FFd); }
    // The names the events carry so far (empty for a watched file itself).
    QStringList Events()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(FFd, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                FEvents << QFile::decodeName(event->len ? event->name : "");
                at += sizeof(inotify_event) + event->len;
            }
        return FEvents;
    }

private:
    int FFd;
    QStringList FEvents;
};

// An upload whose bytes the test hands over (a FIFO in the upload folder): the
// move's copy waits for them, so the test acts at a known point of the copy.
class HeldUpload {
public:
    explicit HeldUpload(const QString& Path) : FPath(QFile::encodeName(Path))
    {
        EXPECT_EQ(::mkfifo(FPath.constData(), 0644), 0);
    }
    ~HeldUpload()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    // Waits until the move has opened the upload to copy it.
    bool WaitForCopy()
    {
        return WaitFor([&] { return (FFd = ::open(FPath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    }
    // Hands over the bytes; the copy ends once the move has read them all.
    void Finish(const QByteArray& Bytes)
    {
        ASSERT_EQ(::fcntl(FFd, F_SETFL, 0), 0);
        for (qsizetype done = 0; done < Bytes.size();) {
            const ssize_t put = ::write(FFd, Bytes.constData() + done, size_t(Bytes.size() - done));
            ASSERT_GT(put, 0);
            done += put;
        }
        ::close(std::exchange(FFd, -1));
    }

private:
    QByteArray FPath;
    int FFd = -1;
};

}  // namespace

TEST(Receive, NewFinishedUploadsMoveWithUniqueNames)
{
    Window w;
    WriteFile(w.Form.FReceiveFolder + "photo.jpg", "already here");
    w.Upload("photo.jpg", "first");
    w.Upload("notes.txt", "text");
    w.Upload("a?b.txt", "question");
    w.Tick();
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    EXPECT_EQ(w.Received(), QStringList({"a_b.txt", "notes.txt", "photo(1).jpg", "photo.jpg"}));
    EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "photo(1).jpg"), "first");
    EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "photo.jpg"), "already here");
    EXPECT_FALSE(w.Form.FScanning);
}

TEST(Receive, SecondUploadOfANameInTheSameTwoSecondStepStillArrives)
{
    Window w;
    const time_t second = 1700000000;  // an even second: one two-second step
    SetWriteTime(w.Upload("image.jpg", "one"), second, 100);
    w.Tick();
    SetWriteTime(w.Upload("image.jpg", "two"), second, 100);  // the very same time
    w.Tick();
    SetWriteTime(w.Upload("Image.jpg", "three"), second + 1, 0);
    w.Tick();
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    EXPECT_EQ(w.Received(), QStringList({"Image.jpg", "image(1).jpg", "image.jpg"}));
    EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "image(1).jpg"), "two");
}

TEST(Receive, FileStillHeldWaitsForTheNextTick)
{
    Window w;
    const QString path = w.Upload("video.mp4", QByteArray(4096, 'v'));
    {
        HeldFile held(path);
        w.Tick();
        w.Tick();
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_TRUE(w.Received().isEmpty());
        EXPECT_TRUE(w.Form.FSeenFiles->isEmpty());
    }
    w.Tick();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(w.Received(), QStringList{"video.mp4"});
}

TEST(Receive, SkipRulesLeaveGuardsHiddenFilesAndFolders)
{
    Window w;
    const QString hidden = w.Upload("hidden-alone.bin", "h");
    ASSERT_TRUE(FileAttributes::SetFileAttributesWord(hidden, FileAttributes::Hidden));
    const QString hiddenArchived = w.Upload("hidden-archived.bin", "ha");
    ASSERT_TRUE(FileAttributes::SetFileAttributesWord(hiddenArchived, FileAttributes::Hidden | FileAttributes::Archive));
    w.Upload("INDEX.HTML", "an upload, not the guard");
    QDir().mkpath(w.Run.Uploads() + "folder");
    w.Tick();
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList({"folder", "hidden-alone.bin", "index.html"}));
    EXPECT_EQ(w.Received(), QStringList({"INDEX.HTML", "hidden-archived.bin"}));
}

TEST(Receive, UploadNamedIndexHtmlIsMovedAndTheGuardRestored)
{
    Window w;
    const QByteArray guard = ReadFile(w.Run.Uploads() + "index.html");
    ASSERT_FALSE(guard.isEmpty());
    w.Tick();
    EXPECT_TRUE(w.Received().isEmpty()) << "the guard itself never moves";

    w.Upload("index.html", "<p>the phone's own page</p>");
    w.Tick();
    EXPECT_EQ(w.Received(), QStringList{"index.html"});
    EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "index.html"), "<p>the phone's own page</p>");
    EXPECT_EQ(ReadFile(w.Run.Uploads() + "index.html"), guard);
}

TEST(Receive, GuardOfAnEarlierRunIsNoUploadButAnUploadInItsPlaceIs)
{
    struct {
        const char* label;
        QByteArray inUploads;  // ufiles/index.html when the next run starts
        QStringList received;
    } cases[] = {
        {"the guard an earlier template wrote", "older guard", {}},
        {"an upload that took the name", "<p>the phone's own page</p>", {"index.html"}},
    };
    for (const auto& c : cases) {
        RunFolders run;
        ModalDriver modal;
        { TMainForm first; }
        // As an earlier version with another template left the tree.
        for (const char* guard : {"index.html", "u/index.html", "d/index.html"})
            WriteFile(run.Web() + guard, "older guard");
        WriteFile(run.Uploads() + "index.html", c.inUploads);
        TMainForm second;
        Tick(second);
        EXPECT_EQ(FileNames(second.FReceiveFolder), c.received) << c.label;
        if (!c.received.isEmpty()) {
            EXPECT_EQ(ReadFile(second.FReceiveFolder + "index.html"), c.inUploads) << c.label;
        }
        EXPECT_EQ(ReadFile(run.Uploads() + "index.html"), ReadFile(second.FDataFolder + "mindex.dat")) << c.label;
    }
}

TEST(Receive, WithoutTheGuardTemplateAnUploadedIndexHtmlStillMoves)
{
    Window w;
    w.Form.FDataFolder = w.Run.Scratch() + "no-templates/";
    // With no guard in the way the engine stores the phone's index.html as it is.
    ASSERT_TRUE(QFile::remove(w.Run.Uploads() + "index.html"));
    w.Upload("index.html", "<p>the phone's own page</p>");
    w.Tick();
    EXPECT_EQ(w.Received(), QStringList{"index.html"});
    EXPECT_TRUE(FileNames(w.Run.Uploads()).isEmpty());
}

TEST(Receive, FailedMoveIsTriedLessOftenToldOnceAndLosesNothing)
{
    MoveGate tries(false);  // outlives the window whose worker calls it
    Window w;
    w.Form.FMoveFailureReportDelay = 300;
    w.Form.FMoveRetryDelay = 20;
    // A file where a parent folder should be: no move can make the folder.
    const QString blocked = w.Run.Scratch() + "blocked";
    w.Form.EPath->setText(blocked + "/inbox/");
    w.Form.ApplyReceiveFolder();
    ASSERT_TRUE(QDir(blocked).removeRecursively());
    WriteFile(blocked, "in the way");
    w.Form.FMoves->OnMoveBegins = tries.Hook();
    const QString photo = w.Upload("photo.jpg", "p");
    ASSERT_TRUE(WaitFor([&] { w.Tick(); return tries.Times().size() >= 5; }));
    const auto times = tries.Times();
    for (size_t i = 1; i < 5; ++i) {
        // The wait is counted in whole milliseconds from the failure's end.
        const auto least = std::chrono::milliseconds((20 << (i - 1)) - 1);
        EXPECT_GE(times[i] - times[i - 1], least) << "20, 40, 80, ... ms apart, not at every tick: " << i;
    }
    // Told once, 300 ms after the first failure.
    ASSERT_TRUE(WaitFor([&] { w.Tick(); return !w.Modal.Messages.isEmpty(); }));
    ASSERT_EQ(w.Modal.Messages.size(), 1);
    for (const char* part : {"photo.jpg", "/inbox/", "as long as Velmora is running"})
        EXPECT_TRUE(w.Modal.Messages[0].contains(part)) << part << " in " << w.Modal.Messages[0].toStdString();
    EXPECT_EQ(ReadFile(photo), "p");

    ASSERT_TRUE(QFile::remove(blocked));
    EXPECT_TRUE(WaitFor([&] { w.Tick(); return QFileInfo::exists(blocked + "/inbox/photo.jpg"); }));
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    EXPECT_EQ(w.Modal.Messages.size(), 1);

    // The wait doubles up to a minute.
    for (auto [failures, delay] : {std::pair{1, 1000}, {2, 2000}, {6, 32000}, {7, 60000}, {100, 60000}})
        EXPECT_EQ(TMainForm::MoveRetryDelay(failures, 1000), delay) << failures;
}

TEST(Receive, ReceiveFolderRemovedDuringTheRunIsMadeAgain)
{
    Window w;
    const QString receive = w.Form.FReceiveFolder;
    w.Upload("first.jpg", "f");
    w.Tick();
    ASSERT_TRUE(WaitFor([&] { return w.Form.WB->FileNames() == QStringList{"first.jpg"}; }));
    ASSERT_TRUE(QDir(w.Run.Documents()).removeRecursively());
    // The view has seen its folder go before the next upload arrives.
    ASSERT_TRUE(WaitFor([&] { return w.Form.WB->FileNames().isEmpty(); }));
    w.Upload("photo.jpg", "p");
    w.Tick();
    EXPECT_EQ(FileNames(receive), QStringList{"photo.jpg"});
    EXPECT_TRUE(w.Modal.Messages.isEmpty());
    // The view follows the folder made again, and what arrives later.
    EXPECT_TRUE(WaitFor([&] { return w.Form.WB->FileNames() == QStringList{"photo.jpg"}; }));
    w.Upload("later.jpg", "l");
    w.Tick();
    EXPECT_TRUE(WaitFor([&] { return w.Form.WB->FileNames().contains("later.jpg"); }));
}

TEST(Receive, FailureMessageNamesTenAtMostAndWaitsForTheOpenBox)
{
    RunFolders run;
    TMainForm form;
    // Nothing is told until every upload has failed, so the first box has
    // them all, however slowly the moves go.
    form.FMoveFailureReportDelay = std::numeric_limits<int>::max();
    form.FileCheckTimer->setInterval(20);
    const QString blocked = run.Scratch() + "blocked";
    form.EPath->setText(blocked + "/");
    form.ApplyReceiveFolder();
    ASSERT_TRUE(QDir(blocked).removeRecursively());
    WriteFile(blocked, "in the way");
    for (int i = 0; i < 25; ++i)
        SetWriteTime((WriteFile(run.Uploads() + QString("photo%1.jpg").arg(i, 2, 10, QChar('0')), "p"),
                      run.Uploads() + QString("photo%1.jpg").arg(i, 2, 10, QChar('0'))),
                     1700000000 + i, 0);

    // The user leaves the first box open for a while; what fails meanwhile
    // waits for the next box instead of opening one on top.
    QStringList shown;
    int mostOpen = 0;
    bool lateWaited = false;
    QDeadlineTimer patience;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        QList<QMessageBox*> open;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
                open << box;
        mostOpen = std::max(mostOpen, int(open.size()));
        if (open.isEmpty())
            return;
        QMessageBox* box = open.first();
        if (shown.isEmpty()) {
            shown << box->text();
            patience = QDeadlineTimer(15000);  // only ends a failing run
            WriteFile(run.Uploads() + "late.jpg", "l");
        } else if (box->text() != shown.first()) {
            shown << box->text();
            box->done(QMessageBox::Ok);
        } else if (form.FUnreportedMoves.contains("late.jpg")) {
            lateWaited = true;
            box->done(QMessageBox::Ok);
        } else if (patience.hasExpired()) {
            box->done(QMessageBox::Ok);
        }
    });
    form.FileCheckTimerTimer();
    ASSERT_TRUE(WaitFor([&] { return form.FFailedMoves.size() == 25; })) << form.FFailedMoves.size();
    form.FMoveFailureReportDelay = 0;
    user.start(5);
    ASSERT_TRUE(WaitFor([&] { return shown.size() == 2; })) << shown.size();

    EXPECT_EQ(mostOpen, 1);
    EXPECT_TRUE(lateWaited) << "ticks went on while the first box was open";
    const QString& first = shown[0];
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(first.contains(QString("photo%1.jpg").arg(i, 2, 10, QChar('0'))), i < 10) << i;
    EXPECT_TRUE(first.contains("\r\nand 15 more\r\n")) << first.toStdString();
    EXPECT_FALSE(first.contains("late.jpg"));
    EXPECT_TRUE(shown[1].contains("late.jpg")) << shown[1].toStdString();
    EXPECT_FALSE(shown[1].contains("photo")) << "each name is told once";
}

TEST(Receive, UploadThatArrivesAfterTheLastTickIsMovedAtClose)
{
    RunFolders run;
    ModalDriver modal;
    QString receive;
    {
        TMainForm form;
        receive = form.FReceiveFolder;
        form.show();
        Tick(form);
        WriteFile(run.Uploads() + "last.jpg", "sent in the last second");
        form.BClose->click();
    }
    EXPECT_EQ(ReadFile(receive + "last.jpg"), "sent in the last second");
    EXPECT_EQ(FileNames(run.Uploads()), QStringList{"index.html"});
}

// Half-made copies are folders of the temp prefix holding one file; an upload
// is always a file, so none is ever taken for one, whatever its name.
TEST(Receive, HalfMadeCopiesOfAKilledRunAreRemovedAtStartButNoUpload)
{
    RunFolders run;
    ModalDriver modal;
    QString receive;
    { TMainForm first; receive = first.FReceiveFolder; }
    WriteFile(receive + ".velmora-move-Ab12Cd/clip.mp4", "half a video");
    QDir().mkpath(receive + ".velmora-move-Ef34Gh");
    WriteFile(receive + ".velmora-moved.txt", "the user's");
    WriteFile(receive + "x.velmora-move-Ab12Cd", "the user's");
    WriteFile(receive + ".velmora-move-folders/notes.txt", "the user's");
    WriteFile(receive + ".velmora-move-Ij56Kl/one.txt", "the user's");
    WriteFile(receive + ".velmora-move-Ij56Kl/two.txt", "the user's");
    ASSERT_EQ(::symlink(".velmora-move-folders", QFile::encodeName(receive + ".velmora-move-Mn78Op").constData()), 0);
    // Sorted as FileNames sorts.
    const QStringList kept = {".velmora-move-Ij56Kl", ".velmora-move-Mn78Op", ".velmora-move-Qr90St",
                              ".velmora-move-folders", ".velmora-moved.txt", "x.velmora-move-Ab12Cd"};
    {
        TMainForm second;
        // The phone may send any name; the clean-up runs before this move.
        WriteFile(run.Uploads() + ".velmora-move-Qr90St", "the phone's");
        Tick(second);
        EXPECT_EQ(FileNames(receive), kept);
    }
    TMainForm third;
    WriteFile(run.Uploads() + "later.txt", "l");
    Tick(third);
    EXPECT_EQ(ReadFile(receive + ".velmora-move-Qr90St"), "the phone's");
    QStringList withLater = kept;
    withLater.insert(withLater.size() - 1, "later.txt");
    EXPECT_EQ(FileNames(receive), withLater);
}

TEST(Receive, RefusedNameIsToldAtOnceWithoutAPromiseAndTriedAgainOnlyInAnotherFolder)
{
    MoveGate tries(false);
    Window w;
    w.Form.FMoves->OnMoveBegins = tries.Hook();
    w.Form.FMoveRetryDelay = 20;
    // A folder so deep that this name below it is past the longest path Linux
    // takes: the folder refuses the name, as a FAT drive refuses ':'.
    const QString name = QString(250, 'n') + ".jpg";
    QString deep = w.Run.Scratch();
    while (deep.size() < PATH_MAX - 200)
        deep += QString(100, 'd') + u'/';
    ASSERT_TRUE(QDir().mkpath(deep));
    w.Form.EPath->setText(deep);
    w.Form.ApplyReceiveFolder();
    const QString upload = w.Upload(name, "new");
    for (int i = 0; i < 10; ++i) {
        w.Tick();
        WaitFor([] { return false; }, 10);
    }
    EXPECT_EQ(tries.Begun().size(), 1) << "tried once";
    ASSERT_EQ(w.Modal.Messages.size(), 1);
    const QString& message = w.Modal.Messages[0];
    EXPECT_TRUE(message.contains(name + " (name not allowed on that drive)")) << message.toStdString();
    EXPECT_FALSE(message.contains("as soon as")) << message.toStdString();
    EXPECT_EQ(ReadFile(upload), "new");

    w.Form.EPath->setText(w.Run.Scratch() + "other/");
    w.Form.ApplyReceiveFolder();
    w.Tick();
    EXPECT_EQ(ReadFile(w.Run.Scratch() + "other/" + name), "new");
    EXPECT_EQ(w.Modal.Messages.size(), 1);
}

TEST(Receive, FailureMessagePromisesALaterMoveOnlyWhereOneCanSucceed)
{
    using O = TMoveOutcome;
    struct {
        QList<std::pair<QString, TMoveOutcome>> failed;
        QStringList lines;
        QString fate;
    } cases[] = {
        {{{"a.jpg", O::Failed}, {"b.jpg", O::NoRoom}, {"c.jpg", O::ReadOnly}, {"d.jpg", O::FolderGone}},
         {"a.jpg", "b.jpg (not enough free space there)", "c.jpg (that folder is read-only)",
          "d.jpg (that folder is not available)"},
         " and are moved as soon as the destination folder takes them, as long as Velmora is running."},
        {{{"clip:1.mp4", O::NameRefused}, {"big.mp4", O::TooLarge}},
         {"clip:1.mp4 (name not allowed on that drive)", "big.mp4 (too large for that drive)"},
         "; the destination folder cannot take them."},
        {{{"clip:1.mp4", O::NameRefused}, {"d.jpg", O::FolderGone}},
         {"clip:1.mp4 (name not allowed on that drive)", "d.jpg (that folder is not available)"},
         ". Those that the destination folder can take later are moved as soon as it does, as long as Velmora "
         "is running."},
    };
    for (const auto& c : cases) {
        const QString message = TMainForm::FailedMovesMessage(c.failed, "/r/", "/u/");
        EXPECT_EQ(message, "Sorry, fail to move received files into the destination folder: \r\n/r/\r\n\r\n" +
                               c.lines.join("\r\n") + "\r\n\r\nThey stay in /u/" + c.fate);
    }
}

// A small file system of its own for the receive folder; the mount stays in
// this test's own mount namespace. False when the process may not have one.
bool OwnMountNamespace()
{
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(Receive, UploadThatCannotFitIsNotCopiedToldOnceAndMovedWhenThereIsRoom)
{
    if (!OwnMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    Window w;
    w.Form.FMoveRetryDelay = 20;
    const QString small = w.Run.Scratch() + "small/";
    ASSERT_TRUE(QDir().mkpath(small));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k"), 0);
    w.Form.EPath->setText(small);
    w.Form.ApplyReceiveFolder();
    InotifyWatch created(small, IN_CREATE);
    const QByteArray big(256 * 1024, 'b');
    w.Upload("big.bin", big);
    w.Upload("small.txt", "s");
    for (int i = 0; i < 10; ++i) {
        w.Tick();
        WaitFor([] { return false; }, 10);
    }
    EXPECT_EQ(created.Events().filter(MoveTempPrefix).size(), 1) << "small.txt's copy, none of big.bin";
    EXPECT_EQ(ReadFile(w.Run.Uploads() + "big.bin"), big);
    ASSERT_EQ(w.Modal.Messages.size(), 1);
    EXPECT_TRUE(w.Modal.Messages[0].contains("big.bin (not enough free space there)")) << w.Modal.Messages[0].toStdString();

    ASSERT_EQ(::mount(nullptr, QFile::encodeName(small).constData(), nullptr, MS_REMOUNT, "size=1m"), 0);
    EXPECT_TRUE(WaitFor([&] { w.Tick(); return QFileInfo::exists(small + "big.bin"); }));
    EXPECT_EQ(ReadFile(small + "big.bin"), big);
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    EXPECT_EQ(w.Modal.Messages.size(), 1);
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
}

// A drive that turns read-only or goes away (its mount point left as an empty
// folder of the disk below): nothing is made there, the upload stays, the box
// says why, and the move goes on once the drive is back.
TEST(Receive, ReadOnlyOrGoneDriveIsToldWithItsReasonAndMovedOnceItIsBack)
{
    if (!OwnMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    const auto mountTmpfs = [](const QString& At, unsigned long Flags) {
        return ::mount("tmpfs", QFile::encodeName(At).constData(), "tmpfs", Flags, "size=1m") == 0;
    };
    struct {
        const char* reason;
        std::function<bool(const QString&)> pull, putBack;
    } cases[] = {
        {" (that folder is read-only)",
         [&](const QString& Drive) { return mountTmpfs(Drive, MS_REMOUNT | MS_RDONLY); },
         [&](const QString& Drive) { return mountTmpfs(Drive, MS_REMOUNT); }},
        {" (that folder is not available)",
         [](const QString& Drive) { return ::umount2(QFile::encodeName(Drive).constData(), MNT_DETACH) == 0; },
         [&](const QString& Drive) { return mountTmpfs(Drive, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Window w;
        w.Form.FMoveRetryDelay = 20;
        const QString drive = w.Run.Scratch() + "drive/";
        ASSERT_TRUE(QDir().mkpath(drive));
        ASSERT_TRUE(mountTmpfs(drive, 0));
        w.Form.EPath->setText(drive + "inbox/");
        w.Form.ApplyReceiveFolder();
        ASSERT_TRUE(c.pull(drive));
        const QString photo = w.Upload("photo.jpg", "p");
        w.Tick();
        ASSERT_EQ(w.Modal.Messages.size(), 1);
        EXPECT_TRUE(w.Modal.Messages[0].contains(QString("photo.jpg") + c.reason)) << w.Modal.Messages[0].toStdString();
        EXPECT_TRUE(w.Modal.Messages[0].contains("as long as Velmora is running"));
        EXPECT_EQ(ReadFile(photo), "p");
        EXPECT_EQ(FileNames(drive).filter("inbox").size(), int(c.reason == QString(" (that folder is read-only)")))
            << "made again on the disk below the drive";

        ASSERT_TRUE(c.putBack(drive));
        EXPECT_TRUE(WaitFor([&] { w.Tick(); return QFileInfo::exists(drive + "inbox/photo.jpg"); }));
        EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
        EXPECT_EQ(w.Modal.Messages.size(), 1);
        ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH);
    }
}

TEST(Receive, CopyToAnotherDriveLeavesTheWindowFreeKeepsTheOrderAndEndsBeforeTheProgram)
{
    if (!OwnMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    RunFolders run;
    ModalDriver modal;
    const QString drive = run.Scratch() + "drive/";
    ASSERT_TRUE(QDir().mkpath(drive));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(drive).constData(), "tmpfs", 0, "size=64m"), 0);
    WriteFile(drive + "clip.mp4", "an earlier clip");
    const QByteArray video(16 << 20, 'v');
    // The copies wait until the note that tells why the program still runs is up.
    MoveGate gate(true);
    bool finishingShown = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* note = qobject_cast<QLabel*>(top); note && note->isVisible() && note->text().contains("finishing")) {
                finishingShown = true;
                gate.Open();
            }
    });
    look.start(5);
    {
        TMainForm form;
        form.FMoves->OnMoveBegins = gate.Hook();
        form.EPath->setText(drive);
        form.ApplyReceiveFolder();
        SetWriteTime((WriteFile(run.Uploads() + "clip.mp4", video), run.Uploads() + "clip.mp4"), 1700000000, 0);
        form.FileCheckTimerTimer();
        ASSERT_TRUE(WaitFor([&] { return gate.Begun() == QStringList{"clip.mp4"}; }));
        EXPECT_TRUE(QFileInfo::exists(run.Uploads() + "clip.mp4")) << "the tick returned before the copy ended";
        // The phone's next clip of the same name, numbered by the engine.
        SetWriteTime((WriteFile(run.Uploads() + "clip(1).mp4", "short"), run.Uploads() + "clip(1).mp4"), 1700000002, 0);
        form.FileCheckTimerTimer();
        form.close();
    }
    EXPECT_TRUE(finishingShown) << "a note while the copy ends";
    EXPECT_EQ(ReadFile(drive + "clip(1).mp4"), video) << "moved first, so numbered first";
    EXPECT_EQ(ReadFile(drive + "clip(1)(1).mp4"), "short");
    EXPECT_EQ(FileNames(run.Uploads()), QStringList{"index.html"});
    ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH);
}

TEST(Receive, UploadsWaitingBehindACopyGoWhereTheReceiveFolderNowIs)
{
    if (!OwnMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    MoveGate gate(true);
    Window w;
    w.Form.FMoves->OnMoveBegins = gate.Hook();
    const QString drive = w.Run.Scratch() + "drive/";
    ASSERT_TRUE(QDir().mkpath(drive));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(drive).constData(), "tmpfs", 0, "size=64m"), 0);
    w.Form.EPath->setText(drive);
    w.Form.ApplyReceiveFolder();
    const QByteArray video(16 << 20, 'v');
    SetWriteTime(w.Upload("clip.mp4", video), 1700000000, 0);
    w.Form.FileCheckTimerTimer();
    SetWriteTime(w.Upload("note.txt", "n"), 1700000002, 0);
    w.Form.FileCheckTimerTimer();
    ASSERT_TRUE(WaitFor([&] { return gate.Begun() == QStringList{"clip.mp4"}; })) << "the copy has begun";
    const QString other = w.Run.Scratch() + "other/";
    w.Form.EPath->setText(other);
    w.Form.ApplyReceiveFolder();
    gate.Open();
    w.Tick();
    EXPECT_EQ(ReadFile(drive + "clip.mp4"), video) << "the copy under way ends where it began";
    EXPECT_EQ(FileNames(drive), QStringList{"clip.mp4"});
    EXPECT_EQ(FileNames(other), QStringList{"note.txt"});
    ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH);
}

// The clean-up of a folder picked with "Change" waits for the copy under way
// into it, which it would otherwise take for a half-made one.
TEST(Receive, AFolderPickedWithChangeIsCleanedButNeverOfTheCopyUnderWay)
{
    if (!OwnMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    Window w;
    const QString drive = w.Run.Scratch() + "drive/";
    ASSERT_TRUE(QDir().mkpath(drive));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(drive).constData(), "tmpfs", 0, "size=64m"), 0);
    const QString stale = ".velmora-move-Ab12Cd";
    WriteFile(drive + stale + "/old.mp4", QByteArray(1 << 20, 'o'));
    w.Form.EPath->setText(drive);
    w.Form.ApplyReceiveFolder();
    const QByteArray video(8 << 20, 'v');
    HeldUpload clip(w.Run.Uploads() + "clip.mp4");
    w.Form.FileCheckTimerTimer();
    ASSERT_TRUE(clip.WaitForCopy());
    ASSERT_TRUE(WaitFor([&] {
        const QStringList holders = FileNames(drive).filter(MoveTempPrefix);
        return holders.size() == 1 && holders[0] != stale;
    })) << "the stale copy is removed and the new one is under way";
    // The user picks the same folder again while its copy runs.
    w.Form.ApplyReceiveFolder();
    clip.Finish(video);
    w.Tick();
    EXPECT_EQ(FileNames(drive), QStringList{"clip.mp4"});
    EXPECT_EQ(ReadFile(drive + "clip.mp4"), video);
    ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH);
}

TEST(Receive, UploadsMoveInTheOrderTheyArrived)
{
    Window w;
    WriteFile(w.Form.FReceiveFolder + "image.jpg", "an earlier photo");
    // One request's photos, both named image.jpg by the phone and numbered by
    // the engine in arrival order; their write times may be equal.
    time_t second = 1700000000;
    for (long lastNs : {0L, 5L}) {
        second += 2;
        SetWriteTime(w.Upload("image.jpg", "second"), second, 0);
        SetWriteTime(w.Upload("image(1).jpg", "third"), second, lastNs);
        w.Tick();
        EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "image(1).jpg"), "second") << lastNs;
        EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "image(1)(1).jpg"), "third") << lastNs;
        QFile::remove(w.Form.FReceiveFolder + "image(1).jpg");
        QFile::remove(w.Form.FReceiveFolder + "image(1)(1).jpg");
    }
    // A later write moves later, whatever the names say.
    SetWriteTime(w.Upload("image(1).jpg", "fourth"), second + 10, 0);
    SetWriteTime(w.Upload("image.jpg", "fifth"), second + 11, 0);
    w.Tick();
    EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "image(1).jpg"), "fourth");
    EXPECT_EQ(ReadFile(w.Form.FReceiveFolder + "image(2).jpg"), "fifth");
}

// The engine names an upload only once it is whole, so what lies in the upload
// folder at start is an upload an earlier run left behind (killed during its
// move, or closed while the move failed): it moves like a new arrival.
TEST(Receive, LeftoversAtStartAreMovedInArrivalOrderOnceFree)
{
    RunFolders run;
    const QString receive =
        run.Documents() + "Velmora/" + QDate::currentDate().toString("yyyyMMdd") + "/";
    WriteFile(receive + "photo.jpg", "already here");
    SetWriteTime((WriteFile(run.Uploads() + "photo(1).jpg", "sent first"), run.Uploads() + "photo(1).jpg"),
                 1700000000, 0);
    SetWriteTime((WriteFile(run.Uploads() + "photo.jpg", "sent second"), run.Uploads() + "photo.jpg"),
                 1700000002, 0);
    WriteFile(run.Uploads() + "busy.txt", "held during the start");
    auto held = std::make_unique<HeldFile>(run.Uploads() + "busy.txt");
    ModalDriver modal;
    TMainForm form;
    ASSERT_EQ(form.FReceiveFolder, receive);
    EXPECT_EQ(form.FMoves->Pending(), 2) << "handed over at start, before the first tick";
    ASSERT_TRUE(WaitFor([&] { return form.FMoves->Pending() == 0; }));
    EXPECT_EQ(ReadFile(receive + "photo(1).jpg"), "sent first");
    EXPECT_EQ(ReadFile(receive + "photo(2).jpg"), "sent second");
    EXPECT_EQ(FileNames(run.Uploads()), QStringList({"busy.txt", "index.html"}));

    held.reset();
    // A program the window started (the engine start, here failing) may keep a
    // copy of the lock for the moment between its fork and its end.
    ASSERT_TRUE(WaitFor([&] { return !IsFileInUse(run.Uploads() + "busy.txt"); }));
    Tick(form);
    EXPECT_EQ(ReadFile(receive + "busy.txt"), "held during the start");
    EXPECT_EQ(FileNames(run.Uploads()), QStringList{"index.html"});
    EXPECT_TRUE(modal.Messages.isEmpty());
}

// A failure in the folder the user has just left says nothing of the new one.
TEST(Receive, MoveBegunBeforeChangeThatIsRefusedIsTriedInTheNewFolder)
{
    MoveGate gate(true);
    Window w;
    w.Form.FMoves->OnMoveBegins = gate.Hook();
    // As in the refused-name test: a folder that refuses this name.
    const QString name = QString(250, 'n') + ".jpg";
    QString deep = w.Run.Scratch();
    while (deep.size() < PATH_MAX - 200)
        deep += QString(100, 'd') + u'/';
    ASSERT_TRUE(QDir().mkpath(deep));
    w.Form.EPath->setText(deep);
    w.Form.ApplyReceiveFolder();
    w.Upload(name, "p");
    w.Form.FileCheckTimerTimer();
    ASSERT_TRUE(WaitFor([&] { return gate.Begun() == QStringList{name}; }));
    const QString other = w.Run.Scratch() + "other/";
    w.Form.EPath->setText(other);
    w.Form.ApplyReceiveFolder();
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { w.Tick(); return QFileInfo::exists(other + name); }));
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    EXPECT_TRUE(w.Modal.Messages.isEmpty()) << w.Modal.Messages.join("\n").toStdString();
}

// The box told "not available"; the drive is back but full: told again, so
// the promised later move does not fail in silence.
TEST(Receive, FileToldAboutIsToldAgainWhenItsReasonChanges)
{
    if (!OwnMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    Window w;
    w.Form.FMoveRetryDelay = 20;
    const auto mountTmpfs = [](const QString& At, const char* Options, unsigned long Flags = 0) {
        return ::mount("tmpfs", QFile::encodeName(At).constData(), "tmpfs", Flags, Options) == 0;
    };
    const QString drive = w.Run.Scratch() + "drive/";
    ASSERT_TRUE(QDir().mkpath(drive));
    ASSERT_TRUE(mountTmpfs(drive, "size=1m"));
    w.Form.EPath->setText(drive + "inbox/");
    w.Form.ApplyReceiveFolder();
    ASSERT_EQ(::umount2(QFile::encodeName(drive).constData(), MNT_DETACH), 0);
    const QByteArray big(256 * 1024, 'b');
    w.Upload("big.bin", big);
    w.Tick();
    ASSERT_EQ(w.Modal.Messages.size(), 1);
    EXPECT_TRUE(w.Modal.Messages[0].contains("big.bin (that folder is not available)"))
        << w.Modal.Messages[0].toStdString();

    ASSERT_TRUE(mountTmpfs(drive, "size=64k"));
    ASSERT_TRUE(WaitFor([&] { w.Tick(); return w.Modal.Messages.size() == 2; }));
    EXPECT_TRUE(w.Modal.Messages[1].contains("big.bin (not enough free space there)"))
        << w.Modal.Messages[1].toStdString();
    // The same reason again is not told again.
    for (int i = 0; i < 5; ++i) {
        w.Tick();
        WaitFor([] { return false; }, 30);
    }
    EXPECT_EQ(w.Modal.Messages.size(), 2);

    ASSERT_TRUE(mountTmpfs(drive, "size=1m", MS_REMOUNT));
    EXPECT_TRUE(WaitFor([&] { w.Tick(); return QFileInfo::exists(drive + "inbox/big.bin"); }));
    EXPECT_EQ(ReadFile(drive + "inbox/big.bin"), big);
    EXPECT_EQ(w.Modal.Messages.size(), 2);
    ::umount2(QFile::encodeName(drive).constData(), MNT_DETACH);
}

TEST(Receive, ChangedReceiveFolderTakesTheNextMoves)
{
    Window w;
    w.Upload("one.txt", "1");
    w.Tick();
    const QString first = w.Form.FReceiveFolder;
    // A "?" is a plain character of a Linux folder name.
    w.Form.EPath->setText(w.Run.Scratch() + "else?where");
    w.Form.ApplyReceiveFolder();
    w.Upload("two?.txt", "2");
    w.Tick();
    EXPECT_EQ(FileNames(first), QStringList{"one.txt"});
    EXPECT_EQ(FileNames(w.Run.Scratch() + "else?where"), QStringList{"two_.txt"});
}
