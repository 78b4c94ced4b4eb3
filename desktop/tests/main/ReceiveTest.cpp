// Phone to PC: the upload scan's seen keys, skip rules, in-use test and moves.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "MiscFuncUnit.h"
#include "platform/FileAttributes.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Window {
    RunFolders Run;
    ModalDriver Modal;
    TMainForm Form;
    void Tick() { Form.FileCheckTimerTimer(); }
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
        second.FileCheckTimerTimer();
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

TEST(Receive, FailedMoveIsRetriedToldOnceAndLosesNothing)
{
    Window w;
    w.Form.FMoveFailureReportDelay = 300;
    const QString receive = w.Form.FReceiveFolder;
    ASSERT_TRUE(QDir(receive).removeRecursively());
    w.Upload("photo.jpg", "p");
    w.Tick();
    EXPECT_TRUE(w.Modal.Messages.isEmpty()) << "not at the first failure";
    WaitFor([] { return false; }, 350);
    w.Tick();
    w.Tick();
    ASSERT_EQ(w.Modal.Messages.size(), 1);
    EXPECT_TRUE(w.Modal.Messages[0].contains("photo.jpg")) << w.Modal.Messages[0].toStdString();
    EXPECT_TRUE(w.Modal.Messages[0].contains(receive)) << w.Modal.Messages[0].toStdString();
    EXPECT_EQ(ReadFile(w.Run.Uploads() + "photo.jpg"), "p");

    ASSERT_TRUE(QDir().mkpath(receive));
    w.Tick();
    EXPECT_EQ(w.Received(), QStringList{"photo.jpg"});
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    EXPECT_EQ(w.Modal.Messages.size(), 1);
}

TEST(Receive, FullReceiveFileSystemKeepsTheUploadUntilThereIsRoom)
{
    // A small file system of its own for the receive folder; the mount stays
    // in this test's own mount namespace.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs a mount namespace of its own (root)";
    Window w;
    const QString small = w.Run.Scratch() + "small/";
    ASSERT_TRUE(QDir().mkpath(small));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k"), 0);
    w.Form.EPath->setText(small);
    w.Form.ApplyReceiveFolder();
    const QByteArray big(256 * 1024, 'b');
    w.Upload("big.bin", big);
    w.Upload("small.txt", "s");
    w.Tick();
    EXPECT_EQ(FileNames(small), QStringList{"small.txt"}) << "nothing half-copied";
    EXPECT_EQ(ReadFile(w.Run.Uploads() + "big.bin"), big);

    ASSERT_EQ(::mount(nullptr, QFile::encodeName(small).constData(), nullptr, MS_REMOUNT, "size=1m"), 0);
    w.Tick();
    EXPECT_EQ(FileNames(small), QStringList({"big.bin", "small.txt"}));
    EXPECT_EQ(ReadFile(small + "big.bin"), big);
    EXPECT_EQ(FileNames(w.Run.Uploads()), QStringList{"index.html"});
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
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

TEST(Receive, LeftoversAtStartAreRecordedNotMovedUntilTheyChange)
{
    RunFolders run;
    WriteFile(run.Uploads() + "old.txt", "left from an earlier run");
    WriteFile(run.Uploads() + "busy.txt", "held during the start");
    auto held = std::make_unique<HeldFile>(run.Uploads() + "busy.txt");
    ModalDriver modal;
    TMainForm form;
    held.reset();
    // A program the window started (the engine start, here failing) may keep a
    // copy of the lock for the moment between its fork and its end.
    ASSERT_TRUE(WaitFor([&] { return !IsFileInUse(run.Uploads() + "busy.txt"); }, 5000));
    form.FileCheckTimerTimer();
    // The held one was not recorded at start, so it moves once it is free.
    EXPECT_EQ(FileNames(form.FReceiveFolder), QStringList{"busy.txt"});
    EXPECT_TRUE(QFileInfo::exists(run.Uploads() + "old.txt"));

    SetWriteTime(run.Uploads() + "old.txt", 1700000100, 0);
    form.FileCheckTimerTimer();
    EXPECT_EQ(FileNames(form.FReceiveFolder), QStringList({"busy.txt", "old.txt"}));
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
