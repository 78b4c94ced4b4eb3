// The engine's start and stop by the main window, with the real engine.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/MetroTile.h"

#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// /proc cmdline ends each argument with a NUL, so splitting "a\0b\0" gives ["a","b",""] and the
// trailing empty entry is dropped. An unreadable file becomes one empty entry, which is dropped
// too, giving an empty list.
QList<QByteArray> CommandLine(int Pid)
{
    QList<QByteArray> arguments = ReadFile(QString("/proc/%1/cmdline").arg(Pid)).split('\0');
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments;
}

}  // namespace

TEST(Engine, StartsHiddenWithThePageCodeAndStopsAtTheEnd)
{
    RunFolders run;
    if (!InstallEngine(run))
        GTEST_SKIP() << "the engine is not built: " << VELMORA_ENGINE_PATH;
    // A foreign server on the port would answer the status and page checks instead of the engine.
    ASSERT_TRUE(WaitFor(PortFree)) << "port 8016 is taken by another program";
    ModalDriver modal;
    QString code;
    {
        // The form lives in this inner scope, so it is destroyed before the checks that follow it.
        TMainForm form;
        code = form.FPageCode;
        QList<int> engines;
        // The assignment inside the lambda keeps the last found list for the pid below.
        ASSERT_TRUE(WaitFor([&] { return !(engines = EngineProcesses(run)).isEmpty(); }));
        const int pid = engines.first();
        // The engine is expected to get the installed copy's path, the page code and a relative
        // web folder. The relative folder is why the working directory is checked next.
        EXPECT_EQ(CommandLine(pid), QList<QByteArray>({QFile::encodeName(run.Base() + "VelmoraEngine"),
                                                       code.toLatin1(), "./wdoc"}));
        // The cwd link target has no trailing slash, while Base() ends with one.
        EXPECT_EQ(QFileInfo(QString("/proc/%1/cwd").arg(pid)).symLinkTarget() + "/", run.Base());

        // The process can exist before it listens, so the status answer is awaited first.
        ASSERT_TRUE(WaitForEngine());
        const HttpReply page = HttpGet("http://127.0.0.1:8016/u/" + code + ".html");
        EXPECT_EQ(page.Status, 200);
        // The served page must match, byte for byte, the file the program wrote into the web
        // folder.
        EXPECT_EQ(page.Body, ReadFile(run.Web() + "u/" + code + ".html"));
        EXPECT_EQ(HttpGet("http://127.0.0.1:8016/d/filelist-" + code + ".html").Status, 200);

        form.show();
        form.BClose->click();
    }
    // The stop tool runs on its own; the engine and the pages go away.
    EXPECT_TRUE(WaitFor([&] { return EngineProcesses(run).isEmpty(); }));
    EXPECT_TRUE(WaitFor(PortFree));
    // After the stop, only index.html and the file folders remain. The page-code pages are
    // expected to be gone.
    EXPECT_EQ(FileNames(run.Web() + "u"), QStringList({"index.html", "ufiles"}));
    EXPECT_EQ(FileNames(run.Web() + "d"), QStringList({"dfiles", "index.html"}));
}

TEST(Engine, UploadThatEndsRightBeforeTheCloseReachesTheReceiveFolder)
{
    RunFolders run;
    if (!InstallEngine(run))
        GTEST_SKIP() << "the engine is not built: " << VELMORA_ENGINE_PATH;
    ASSERT_TRUE(WaitFor(PortFree)) << "port 8016 is taken by another program";
    ModalDriver modal;
    QString receive;
    {
        TMainForm form;
        receive = form.FReceiveFolder;
        ASSERT_TRUE(WaitForEngine());
        form.FileCheckTimer->stop();  // no tick comes between the upload and the close

        QNetworkAccessManager network;
        QHttpMultiPart body(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QVariant(R"(form-data; name="ufiles"; filename="last.jpg")"));
        part.setBody("the phone's last photo");
        body.append(part);
        // `body` is declared before `reply` and outlives it, because the reply reads the body
        // while it sends.
        QNetworkReply* reply = network.post(QNetworkRequest(QUrl("http://127.0.0.1:8016/upload")), &body);
        ASSERT_TRUE(WaitFor([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->readAll(), "PC: File(s) Uploaded");
        delete reply;

        form.show();
        form.BClose->click();
    }
    // The file is expected in the receive folder even though no timer tick came before the close.
    EXPECT_EQ(ReadFile(receive + "last.jpg"), "the phone's last photo");
    EXPECT_EQ(FileNames(run.Uploads()), QStringList{"index.html"});
}

TEST(Screenshots, TheThreeSheets)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    form.show();
    QDir().mkpath(VELMORA_SCREENSHOT_DIR);
    const struct {
        TAdvMetroTile* Tile;
        const char* Name;
    } sheets[] = {{form.BWelcome, "welcome.png"}, {form.BPhoneToPC, "phone-to-pc-empty.png"},
                  {form.BPCtoPhone, "pc-to-phone-empty.png"}};
    for (const auto& sheet : sheets) {
        sheet.Tile->click();
        // The condition is never true, so this is a plain 100 ms pause that keeps serving events
        // while the sheet repaints.
        WaitFor([] { return false; }, 100);
        const QImage shot = form.grab().toImage();
        EXPECT_EQ(shot.size(), QSize(1324, 832));
        EXPECT_TRUE(shot.save(QString(VELMORA_SCREENSHOT_DIR) + "/" + sheet.Name)) << sheet.Name;
    }
}
