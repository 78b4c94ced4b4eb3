// Start-up, close and shutdown of the main window, its tab bar and its links
// (no engine here: the engine file is not installed in these runs).
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "SettingsUnit.h"
#include "platform/FileAttributes.h"
#include "platform/MetroTile.h"
#include "platform/ShellList.h"

#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QUrl>

namespace {

// Templates are read from pdata beside the test executable, the same folder the form takes as
// FDataFolder.
QString TemplatePath(const QString& Name)
{
    return QCoreApplication::applicationDirPath() + "/pdata/" + Name;
}

// The marked copy of a template: lines joined and ended by CR LF.
QByteArray AsCrLfLines(QByteArray Text)
{
    // Breaks are first turned into single LFs, so each one then becomes exactly one CR LF;
    // "a\r\nb\rc" becomes "a\nb\nc", gains a final "\n", and ends as "a\r\nb\r\nc\r\n". An empty
    // text stays empty.
    Text.replace("\r\n", "\n").replace('\r', '\n');
    if (!Text.isEmpty() && !Text.endsWith('\n'))
        Text += '\n';
    return Text.replace("\n", "\r\n");
}

}  // namespace

// One start checks the title and version, the base and data folders, the upload and download
// folders, a page code of six lower-case letters, a receive folder named for today under
// Documents/Velmora, the pages and guards, the addresses, the timers and the welcome sheet.
TEST(Startup, PreparesFoldersPagesAndWindowInOrder)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;

    EXPECT_TRUE(modal.Messages.isEmpty()) << modal.Messages.join('\n').toStdString();
    EXPECT_EQ(form.windowTitle(), "Velmora v3.10 build 191006");
    EXPECT_EQ(VersionDigits, "310");
    EXPECT_EQ(form.FBaseFolder, run.Base());
    EXPECT_EQ(form.FDataFolder, QCoreApplication::applicationDirPath() + "/pdata/");
    for (const char* folder : {"wdoc/u/ufiles", "wdoc/d/dfiles"})
        EXPECT_TRUE(QFileInfo(run.Base() + folder).isDir()) << folder;
    EXPECT_TRUE(QRegularExpression("^[a-z]{6}$").match(form.FPageCode).hasMatch());

    const QString today = QDate::currentDate().toString("yyyyMMdd");
    EXPECT_EQ(form.FReceiveFolder, run.Documents() + "Velmora/" + today + "/");
    EXPECT_EQ(form.EPath->text(), form.FReceiveFolder);
    EXPECT_TRUE(QFileInfo(form.FReceiveFolder).isDir());
    EXPECT_EQ(form.WB->Path(), form.FReceiveFolder);

    // Eight files: two pages, the list page and five guards.
    const QString code = form.FPageCode;
    // Sorted is used because whether the random code sorts before or after "index" varies from run
    // to run.
    EXPECT_EQ(FileNames(run.Web() + "u"), Sorted({code + ".html", "index.html", "ufiles"}));
    EXPECT_EQ(FileNames(run.Web() + "d"),
              Sorted({code + ".html", "dfiles", "filelist-" + code + ".html", "index.html"}));
    EXPECT_EQ(FileNames(run.Uploads()), QStringList({"index.html"}));
    EXPECT_EQ(FileNames(run.Offered()), QStringList({"index.html"}));
    EXPECT_TRUE(FileAttributes::IsHidden(run.Offered() + "index.html"));
    EXPECT_EQ(FileNames(run.Web()), QStringList({"d", "index.html", "u"}));

    // Marked copies are rewritten with CR LF, plain copies keep their bytes.
    QByteArray upload = ReadFile(TemplatePath("uindex.dat"));
    upload.replace("##PCNAME##", "");
    EXPECT_EQ(ReadFile(run.Web() + "u/" + code + ".html"), AsCrLfLines(upload));
    QByteArray download = ReadFile(TemplatePath("dindex.dat"));
    download.replace("##PCNAME##", "");
    EXPECT_EQ(ReadFile(run.Web() + "d/" + code + ".html"), AsCrLfLines(download));
    // The list page and the main index are plain copies and must match their templates byte for
    // byte.
    EXPECT_EQ(ReadFile(run.Web() + "d/filelist-" + code + ".html"), ReadFile(TemplatePath("dfilelist.dat")));
    EXPECT_EQ(ReadFile(run.Web() + "index.html"), ReadFile(TemplatePath("mindex.dat")));

    // Addresses, the armed scan, the welcome sheet with its tile down and no tabs.
    EXPECT_EQ(form.FQRURL1, "http://" + form.FLocalIP + ":8016/u/" + code + ".html");
    EXPECT_EQ(form.FQRURL2, "http://" + form.FLocalIP + ":8016/d/" + code + ".html");
    EXPECT_TRUE(form.FileCheckTimer->isActive());
    EXPECT_EQ(form.FileCheckTimer->interval(), 1000);
    EXPECT_TRUE(form.CheckUpdateTM->isActive());
    // Sheet 2 is the welcome sheet, as the navigation test's mapping shows.
    EXPECT_EQ(form.MainPC->currentIndex(), 2);
    EXPECT_TRUE(form.BWelcome->Down());
    EXPECT_FALSE(form.BPhoneToPC->Down());
    EXPECT_FALSE(form.BPCtoPhone->Down());
    EXPECT_FALSE(form.MainPC->tabBar()->isVisibleTo(form.MainPC));
    form.show();
    // The condition is never true, so WaitFor simply lets events run for 50 ms while the shown
    // window lays itself out.
    WaitFor([] { return false; }, 50);
    // With the tab bar hidden, the stacked pages fill the whole tab widget.
    EXPECT_EQ(form.MainPC->findChild<QStackedWidget*>()->geometry(), form.MainPC->rect());
    EXPECT_EQ(form.size(), QSize(1324, 832));
}

// A second start on the same day reuses the receive folder but draws a new page code; the first
// form's pages are removed when it is destroyed, and the guards are copied again except where the
// copy is refused.
TEST(Startup, TwoStartsShareTheReceiveFolderNotThePageCode)
{
    RunFolders run;
    ModalDriver modal;
    QString firstCode;
    QString firstFolder;
    {
        TMainForm first;
        firstCode = first.FPageCode;
        firstFolder = first.FReceiveFolder;
        // The later start copies the guards anew; the hidden one is refused by
        // the copy and stays as it was.
        WriteFile(run.Offered() + "index.html", "old guard");
        // The hidden attribute makes the later start's copy fail for this guard, so its old bytes
        // remain.
        FileAttributes::SetFileAttributesWord(run.Offered() + "index.html", FileAttributes::Hidden);
        WriteFile(run.Web() + "d/index.html", "old guard");
    }
    TMainForm second;
    EXPECT_EQ(second.FReceiveFolder, firstFolder);
    EXPECT_NE(second.FPageCode, firstCode);
    EXPECT_FALSE(QFileInfo::exists(run.Web() + "u/" + firstCode + ".html"));
    EXPECT_EQ(ReadFile(run.Offered() + "index.html"), "old guard");
    EXPECT_TRUE(FileAttributes::IsHidden(run.Offered() + "index.html"));
    // The guard that is not hidden is replaced, and its bytes match the main index template.
    EXPECT_EQ(ReadFile(run.Web() + "d/index.html"), ReadFile(TemplatePath("mindex.dat")));
}

// With a file in place of the "u" folder, start-up shows one message and leaves the update timer
// off, the tab bar visible and the welcome tile up, yet the window still shows and closes.
TEST(Startup, FailingPageWriteShowsTheMessageAndTheWindowStillOpens)
{
    RunFolders run;
    // A file where the page folder belongs: the first page cannot be written.
    WriteFile(run.Web() + "u", "not a folder");
    ModalDriver modal;
    TMainForm form;

    ASSERT_EQ(modal.Messages.size(), 1);
    EXPECT_FALSE(modal.Messages.first().isEmpty());
    EXPECT_FALSE(form.CheckUpdateTM->isActive());
    EXPECT_TRUE(form.MainPC->tabBar()->isVisibleTo(form.MainPC));
    EXPECT_FALSE(form.BWelcome->Down());
    form.show();
    EXPECT_TRUE(form.isVisible());
    form.close();
}

// Closing and destroying the form removes the run's page and list page and the offered copies,
// moves the leftover upload into the receive folder, and leaves the scratch source untouched.
TEST(Startup, CloseAndDestroyRemoveTheRunsPagesAndCopies)
{
    RunFolders run;
    ModalDriver modal;
    WriteFile(run.Scratch() + "photo.jpg", QByteArray(2048, 'p'));
    // A leftover of an earlier run moves like a new arrival.
    WriteFile(run.Uploads() + "left.txt", "left over");
    QString code;
    QString receive;
    {
        TMainForm form;
        code = form.FPageCode;
        receive = form.FReceiveFolder;
        modal.QueueDialogAnswer(PickFiles({run.Scratch() + "photo.jpg"}));
        form.BDownloadFileSelectFiles->click();
        ASSERT_TRUE(QFileInfo::exists(run.Offered() + "photo.jpg"));

        form.show();
        // BClose hides the form and stops the scan timer; the file cleanup is checked after the
        // form is destroyed at the end of the block.
        form.BClose->click();
        EXPECT_FALSE(form.isVisible());
        EXPECT_FALSE(form.FileCheckTimer->isActive());
    }
    EXPECT_EQ(FileNames(run.Web() + "u"), QStringList({"index.html", "ufiles"}));
    EXPECT_EQ(FileNames(run.Web() + "d"), QStringList({"dfiles", "index.html"}));
    EXPECT_EQ(FileNames(run.Offered()), QStringList({"index.html"}));
    EXPECT_EQ(FileNames(run.Uploads()), QStringList({"index.html"}));
    EXPECT_EQ(ReadFile(receive + "left.txt"), "left over");
    EXPECT_EQ(FileNames(run.Scratch()), QStringList({"photo.jpg"}));
}

// Tile 1 shows sheet 0, tile 2 shows sheet 1, and tile 0 shows sheet 2; clicking the tile that is
// already down keeps it down, and only that tile is down.
TEST(Navigation, ExactlyTheClickedTileIsDownAndItsSheetShown)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    form.show();
    TAdvMetroTile* tiles[] = {form.BWelcome, form.BPhoneToPC, form.BPCtoPhone};
    struct Case {
        int Click;  // 0 Welcome, 1 Phone to PC, 2 PC to Phone
        int Sheet;
    } const steps[] = {{1, 0}, {1, 0}, {2, 1}, {0, 2}, {0, 2}, {2, 1}, {1, 0}};
    for (const Case& step : steps) {
        tiles[step.Click]->click();
        EXPECT_EQ(form.MainPC->currentIndex(), step.Sheet) << "click " << step.Click;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tiles[i]->Down(), i == step.Click) << "click " << step.Click << " tile " << i;
    }
    // The QR paint box is visible only while sheet 0 is shown; the last step leaves sheet 0 up.
    EXPECT_TRUE(form.QRPaintBox1->isVisible() == (form.MainPC->currentIndex() == 0));
}

// UrlCatcher takes https URLs in place of a browser; for a short host and a long one, the website
// label must end at x 1300 with the support label to its left, and each click opens the host's /r/
// path with rid, vid and bid.
TEST(WebLinks, OpenTheSitePathWithTheQueryAndEndAt1300)
{
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "Open");
    for (const QString host : {"a.example", "downloads.a-rather-long-web-site-name.example"}) {
        RunFolders run;
        // The host is set before the form is built, because the form reads it to label LWebsite.
        OpenUserSettings()->setValue("SiteHost", host);
        ModalDriver modal;
        TMainForm form;
        EXPECT_EQ(form.LWebsite->text(), host);
        EXPECT_EQ(form.LWebsite->x() + form.LWebsite->width(), 1300) << host.toStdString();
        EXPECT_LE(form.LSupport->x() + form.LSupport->width(), form.LWebsite->x());

        catcher.Opened.clear();
        form.LSupportClick();
        form.LWebsiteClick();
        ASSERT_EQ(catcher.Opened.size(), 2);
        EXPECT_EQ(catcher.Opened[0].toString(), "https://" + host + "/r/?rid=support&vid=3.10&bid=191006");
        EXPECT_EQ(catcher.Opened[1].toString(), "https://" + host + "/r/?rid=website&vid=3.10&bid=191006");
    }
    // The setting and the URL handler are removed so that later tests do not see them.
    OpenUserSettings()->remove("SiteHost");
    QDesktopServices::unsetUrlHandler("https");
}

TEST(WebLinks, DoubleClickOnTheProductNameShowsTheAboutMessage)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    form.show();
    QTest::mouseDClick(form.Label8, Qt::LeftButton);
    ASSERT_EQ(modal.Messages.size(), 1);
    // Two CR LFs mean three lines, and the text includes the site's https address.
    EXPECT_EQ(modal.Messages[0].count("\r\n"), 2) << "three lines";
    EXPECT_TRUE(modal.Messages[0].contains("https://" + SiteHost()));
}

// The entered path is trimmed and given a trailing slash; when its folder cannot be made, a
// message reports it, FReceiveFolder still takes the new path, and the view stays on the folder it
// showed before.
TEST(ReceiveFolder, FolderThatCannotBeMadeIsReportedAndKept)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    const QString shown = form.WB->Path();
    WriteFile(run.Scratch() + "blocker", "a file");
    form.EPath->setText("  " + run.Scratch() + "blocker/inside\t");
    form.ApplyReceiveFolder();
    ASSERT_EQ(modal.Messages.size(), 1);
    EXPECT_EQ(modal.Messages[0],
              "Sorry, fail to create destination folder: \r\n" + run.Scratch() + "blocker/inside/");
    EXPECT_EQ(form.FReceiveFolder, run.Scratch() + "blocker/inside/");
    EXPECT_EQ(form.WB->Path(), shown);
}

// Browsing takes the chosen folder with a trailing slash into the edit box, the field and the
// view, which then sorts by column 2 in the opposite direction from before.
TEST(ReceiveFolder, ChangeTakesTheChosenFolderAndReversesTheSort)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    const bool descending = form.WB->SortedDescending();
    QDir().mkpath(run.Scratch() + "chosen");
    modal.QueueDialogAnswer(PickFolder(run.Scratch() + "chosen"));
    form.BBrowse->click();
    EXPECT_EQ(form.EPath->text(), run.Scratch() + "chosen/");
    EXPECT_EQ(form.FReceiveFolder, run.Scratch() + "chosen/");
    EXPECT_EQ(form.WB->Path(), run.Scratch() + "chosen/");
    EXPECT_EQ(form.WB->SortedColumn(), 2);
    EXPECT_NE(form.WB->SortedDescending(), descending);

    // A cancelled dialog changes nothing.
    form.BBrowse->click();
    EXPECT_EQ(form.FReceiveFolder, run.Scratch() + "chosen/");
}

// With no engine file, StartEngine returns false without any message, and the rest of the start is
// unaffected.
TEST(Engine, MissingEngineFileLeavesTheRunWorking)
{
    RunFolders run;  // nothing installed
    ModalDriver modal;
    TMainForm form;
    EXPECT_FALSE(form.StartEngine());
    EXPECT_TRUE(modal.Messages.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(run.Web() + "u/" + form.FPageCode + ".html"));
    EXPECT_TRUE(form.BWelcome->Down());
}
