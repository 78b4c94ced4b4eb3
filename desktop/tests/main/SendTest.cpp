// PC to phone: copies, rows, the list page, the note, and batch replacement.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/FileAttributes.h"
#include "platform/MetroTile.h"
#include "platform/ShellList.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QListView>
#include <QLabel>
#include <QLocale>
#include <QDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

struct Window {
    RunFolders Run;
    ModalDriver Modal;
    TMainForm Form;
    // Scratch writes Bytes to a file in the run's scratch folder and returns that file's full
    // path, so a case can pick it or pass it to MakeFileRow.
    QString Scratch(const QString& Name, const QByteArray& Bytes)
    {
        WriteFile(Run.Scratch() + Name, Bytes);
        return Run.Scratch() + Name;
    }
    // The answer is queued before the click because the click opens the file dialog, and the
    // dialog takes whatever answer is waiting; with nothing queued the dialog ends as a cancel.
    void Pick(const QStringList& Paths)
    {
        Modal.QueueDialogAnswer(PickFiles(Paths));
        Form.BDownloadFileSelectFiles->click();
    }
    // The list page's name depends on FPageCode, so this path only has meaning once the form is
    // built; a code of "abcdef" gives the web folder plus "d/filelist-abcdef.html".
    QString ListPage() const { return Run.Web() + "d/filelist-" + Form.FPageCode + ".html"; }
};

// The time is given in local time, so tests can match the date and clock time the row prints; a
// failing ASSERT here returns only from this helper, and the calling test goes on with the failure
// recorded.
void SetLocalWriteTime(const QString& Path, const QDateTime& Local)
{
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(Local, QFileDevice::FileModificationTime));
}

}  // namespace

// One pick: the copy lands beside the index.html guard, the form records it as sent, the second
// view lists it, and the list page holds exactly one row ended by CR LF.
TEST(Send, OnePhotoIsCopiedListedAndNoted)
{
    Window w;
    const QString photo = w.Scratch("photo.jpg", QByteArray(2048, 'j'));
    const QDateTime written(QDate(2024, 3, 5), QTime(14, 7, 9));
    SetLocalWriteTime(photo, written);
    w.Pick({photo});

    EXPECT_EQ(FileNames(w.Run.Offered()), QStringList({"index.html", "photo.jpg"}));
    EXPECT_EQ(ReadFile(w.Run.Offered() + "photo.jpg"), QByteArray(2048, 'j'));
    EXPECT_EQ(*w.Form.FSentFiles, QStringList{w.Run.Offered() + "photo.jpg"});
    EXPECT_EQ(w.Form.WB2->Path(), w.Run.Offered());
    // The view shows the copy, never the hidden guard beside it.
    EXPECT_TRUE(WaitFor([&] { return w.Form.WB2->FileNames() == QStringList{"photo.jpg"}; }))
        << w.Form.WB2->FileNames().join(", ").toStdString();

    const QString page = QString::fromUtf8(ReadFile(w.ListPage()));
    // The page must equal the row that MakeFileRow builds for this source and copy, plus CR LF, so
    // any change to the row's text changes the page in the same way.
    EXPECT_EQ(page, w.Form.MakeFileRow(photo, w.Run.Offered() + "photo.jpg") + "\r\n");
    EXPECT_TRUE(page.contains("&nbsp;&nbsp;JPG</td>"));
    EXPECT_TRUE(page.contains("&nbsp;&nbsp;photo.jpg</td>"));
    // The source holds 2048 bytes, and the row shows that as "2 KB".
    EXPECT_TRUE(page.contains("Size: 2 KB</td>"));
    // A time that is not midnight follows the locale's short date after a space; the midnight test
    // checks the case where no time is printed.
    EXPECT_TRUE(page.contains("Date: " + QLocale().toString(written.date(), QLocale::ShortFormat) + " "));
    EXPECT_TRUE(page.contains("14:07:09"));
    EXPECT_TRUE(page.contains("window.open('dfiles/photo.jpg', '_blank', '');"));

    EXPECT_EQ(w.Form.LDownloadNote->text(),
              "1 file was transferred to your phone.\r\nRefresh your phone browser if file does not appear");
}

// DownloadNote is static; in these cases 0 and 1 take the singular wording, while 2 and 3 take
// "files were" and "files do".
TEST(Send, NoteCountsEveryPickedEntry)
{
    struct Case {
        int Count;
        const char* Note;
    } const cases[] = {
        {0, "0 file was transferred to your phone.\r\nRefresh your phone browser if file does not appear"},
        {1, "1 file was transferred to your phone.\r\nRefresh your phone browser if file does not appear"},
        {2, "2 files were transferred to your phone.\r\nRefresh your phone browser if files do not appear"},
        {3, "3 files were transferred to your phone.\r\nRefresh your phone browser if files do not appear"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMainForm::DownloadNote(c.Count), c.Note);
}

// For each name, the link holds the percent-encoded UTF-8 address, the name cell holds the
// HTML-escaped name, and the extension cell holds the upper-cased text after the last dot.
TEST(Send, RowsEscapeNamesAndPercentEncodeTheCopysAddress)
{
    Window w;
    struct Case {
        QString Name;
        // For example, a space becomes %20 and "č" (UTF-8 C4 8D) becomes %C4%8D.
        QString Address;    // after "dfiles/"
        // The tag-shaped name is escaped ("<" as &lt;) and also shortened with dots before its
        // ".jpg".
        QString NameCell;   // what the name cell holds
        // "archive.Tar.gZ" gives "GZ", from its last dot only; "README" has no dot and gives an
        // empty cell.
        QString Extension;
    } const cases[] = {
        {"my photo.jpg", "my%20photo.jpg", "my photo.jpg", "JPG"},
        {"it's #1 (x).png", "it%27s%20%231%20%28x%29.png", "it&#39;s #1 (x).png", "PNG"},
        {QString::fromUtf8("čaj ☕.txt"), "%C4%8Daj%20%E2%98%95.txt", QString::fromUtf8("čaj ☕.txt"), "TXT"},
        {"<img src=x onerror=alert(1)>.jpg", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.jpg",
         "&lt;img src=x onerr....jpg", "JPG"},
        {"README", "README", "README", ""},
        {"archive.Tar.gZ", "archive.Tar.gZ", "archive.Tar.gZ", "GZ"},
        {"##FILEURL##.txt", "%23%23FILEURL%23%23.txt", "##FILEURL##.txt", "TXT"},
    };
    for (const Case& c : cases) {
        const QString source = w.Scratch(c.Name, "x");
        // Only the source exists on disk; the offered path is never created, and the row still
        // uses its name for the address.
        const QString row = w.Form.MakeFileRow(source, w.Run.Offered() + c.Name);
        const std::string name = c.Name.toStdString();
        EXPECT_TRUE(row.contains("window.open('dfiles/" + c.Address + "', '_blank', '');")) << name;
        EXPECT_TRUE(row.contains("&nbsp;&nbsp;" + c.NameCell + "</td>")) << name << "\n" << row.toStdString();
        EXPECT_TRUE(row.contains("&nbsp;&nbsp;" + c.Extension + "</td>")) << name;
        // No raw "<img" may appear in any row; this covers the tag-shaped name, whose "<" must
        // arrive escaped.
        EXPECT_FALSE(row.contains("<img")) << name;
    }
}

// When the write time is exactly midnight, the short date is followed directly by "</td>", with no
// time part.
TEST(Send, MidnightDatesShowNoTime)
{
    Window w;
    const QString file = w.Scratch("midnight.txt", "m");
    const QDateTime midnight(QDate(2023, 12, 31), QTime(0, 0, 0));
    SetLocalWriteTime(file, midnight);
    const QString row = w.Form.MakeFileRow(file, w.Run.Offered() + "midnight.txt");
    EXPECT_TRUE(row.contains("Date: " + QLocale().toString(midnight.date(), QLocale::ShortFormat) + "</td>"))
        << row.toStdString();
}

// A picked file whose name matches the guard gets "(1)" before its extension; the guard keeps its
// bytes and its hidden attribute, and the page links to the encoded "%281%29" name.
TEST(Send, TakenNamesGetNumbersAndTheGuardStays)
{
    Window w;
    // The guard is read before the pick so its bytes can be compared afterwards.
    const QByteArray guard = ReadFile(w.Run.Offered() + "index.html");
    const QString index = w.Scratch("index.html", "<p>mine</p>");
    w.Pick({index});
    EXPECT_EQ(FileNames(w.Run.Offered()), QStringList({"index(1).html", "index.html"}));
    EXPECT_EQ(ReadFile(w.Run.Offered() + "index.html"), guard);
    EXPECT_TRUE(FileAttributes::IsHidden(w.Run.Offered() + "index.html"));
    EXPECT_TRUE(ReadFile(w.ListPage()).contains("'dfiles/index%281%29.html'"));
}

// A second pick deletes the first batch's copies and replaces the list page and FSentFiles; a
// cancelled pick leaves the folder, the page and the note unchanged.
TEST(Send, SecondBatchReplacesTheFirstAndCancelKeepsIt)
{
    Window w;
    const QString a = w.Scratch("a.txt", "A");
    const QString b = w.Scratch("b.txt", "B");
    const QString c = w.Scratch("c.txt", "C");
    w.Pick({a, b});
    EXPECT_EQ(FileNames(w.Run.Offered()), QStringList({"a.txt", "b.txt", "index.html"}));
    EXPECT_TRUE(w.Form.LDownloadNote->text().startsWith("2 files were transferred"));

    w.Pick({c});
    EXPECT_EQ(FileNames(w.Run.Offered()), QStringList({"c.txt", "index.html"}));
    const QByteArray page = ReadFile(w.ListPage());
    EXPECT_TRUE(page.contains("dfiles/c.txt"));
    EXPECT_FALSE(page.contains("dfiles/a.txt"));
    EXPECT_EQ(*w.Form.FSentFiles, QStringList{w.Run.Offered() + "c.txt"});

    const QString note = w.Form.LDownloadNote->text();
    w.Form.BDownloadFileSelectFiles->click();  // no answer queued: cancelled
    EXPECT_EQ(FileNames(w.Run.Offered()), QStringList({"c.txt", "index.html"}));
    EXPECT_EQ(ReadFile(w.ListPage()), page);
    EXPECT_EQ(w.Form.LDownloadNote->text(), note);
}

// The page must reach its name whole, so a phone polling it never reads half a page: events naming
// it may show creation or a move into place, but never a modification or a close after writing.
TEST(Send, ListPageAppearsOnlyWhole)
{
    Window w;
    w.Pick({w.Scratch("a.txt", "A")});
    // The watch is non-blocking, so the read loop below ends once the queued events are drained
    // instead of waiting for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set after the first pick, so only the second batch's writes are seen.
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(w.Run.Web() + "d").constData(),
                                  IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
              0);
    w.Pick({w.Scratch("b.txt", "B"), w.Scratch("c.txt", "C")});

    // What a polling phone could meet under the page's name: the finished
    // page arriving (by rename or link), never a file being written.
    const QByteArray page = QFileInfo(w.ListPage()).fileName().toUtf8();
    QList<uint32_t> seen;
    // Each record is a fixed header followed by len bytes of name padding; the loop steps over
    // both.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // len is zero for events about the watched folder itself; otherwise the padded name
            // ends in a NUL, where the comparison with page stops.
            if (event->len && page == event->name)
                seen << event->mask;
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    // A non-empty list proves the page did appear under its name.
    EXPECT_FALSE(seen.isEmpty());
    for (uint32_t mask : seen)
        EXPECT_EQ(mask & (IN_MODIFY | IN_CLOSE_WRITE), 0u) << "written under its own name";
    EXPECT_TRUE(ReadFile(w.ListPage()).contains("dfiles/c.txt"));
}

// Picking the offered copy of the current batch: batch replacement deletes that copy first, so
// nothing is copied and no list page is written, yet the note still counts one picked entry.
TEST(Send, PickingACopyOfTheCurrentBatchSkipsIt)
{
    Window w;
    const QString a = w.Scratch("a.txt", "A");
    w.Pick({a});
    w.Pick({w.Run.Offered() + "a.txt"});
    // The copy is deleted before its turn: nothing left to copy, no list page.
    EXPECT_EQ(FileNames(w.Run.Offered()), QStringList{"index.html"});
    EXPECT_FALSE(QFileInfo::exists(w.ListPage()));
    EXPECT_TRUE(w.Form.LDownloadNote->text().startsWith("1 file was"));
}

TEST(Send, ListPageThatCannotBeWrittenIsReportedAndTheProgramGoesOn)
{
    Window w;
    QFile::remove(w.ListPage());
    // With a directory at the list page's path, writing the page must fail.
    ASSERT_TRUE(QDir().mkpath(w.ListPage()));  // a folder in the list page's place
    const QString a = w.Scratch("a.txt", "A");
    w.Modal.QueueDialogAnswer(PickFiles({a}));
    // The form is shown and switched to the PC-to-phone sheet so the button is visible and a mouse
    // click can reach it.
    w.Form.show();
    w.Form.BPCtoPhone->click();
    // A real click, as the user makes it.
    QTest::mouseClick(w.Form.BDownloadFileSelectFiles, Qt::LeftButton);
    // Exactly one message, naming the list page, with an empty note; the copy is still recorded
    // and the scan timer keeps running.
    ASSERT_EQ(w.Modal.Messages.size(), 1);
    EXPECT_TRUE(w.Modal.Messages[0].contains("filelist-")) << w.Modal.Messages[0].toStdString();
    EXPECT_TRUE(w.Form.LDownloadNote->text().isEmpty());
    EXPECT_EQ(*w.Form.FSentFiles, QStringList{w.Run.Offered() + "a.txt"});
    EXPECT_TRUE(w.Form.FileCheckTimer->isActive());
}

// The open dialog allows several existing files, lists "All Files (*)" as its first filter, and
// has a "Preview" label that shows a picture for images and the text "No preview" otherwise.
TEST(Send, OpenDialogPreviewsPicturesOnly)
{
    Window w;
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(w.Run.Scratch() + "view.png"));
    w.Scratch("plain.txt", "text");
    auto* preview = w.Form.DOpen->findChild<QLabel*>("Preview");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(w.Form.DOpen->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(w.Form.DOpen->nameFilters().first(), "All Files (*)");

    bool loaded = false;
    auto* model = w.Form.DOpen->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    // The handler is connected before setDirectory so the signal is not missed; the model fills in
    // asynchronously, and rows exist only after directoryLoaded.
    QObject::connect(model, &QFileSystemModel::directoryLoaded, [&] { loaded = true; });
    w.Form.DOpen->setDirectory(w.Run.Scratch());
    w.Form.DOpen->show();
    ASSERT_TRUE(WaitFor([&] { return loaded; }));
    // As a click on an entry does: it becomes the current one.
    auto* view = w.Form.DOpen->findChild<QListView*>("listView");
    ASSERT_NE(view, nullptr);
    // clickOn makes the row whose display text equals Name the current one; a name with no row
    // leaves the selection as it was.
    const auto clickOn = [view](const QString& Name) {
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
            if (index.data().toString() == Name)
                view->setCurrentIndex(index);
        }
    };
    clickOn("view.png");
    // WaitFor is used because the preview may update only after further events.
    EXPECT_TRUE(WaitFor([&] { return !preview->pixmap().isNull(); }));
    clickOn("plain.txt");
    EXPECT_TRUE(WaitFor([&] { return preview->pixmap().isNull() && preview->text() == "No preview"; }));
    w.Form.DOpen->hide();
}
