// Both roads the way a user works them: the window offscreen with the real
// engine, and headless Chromium as the phone at the addresses of the QR codes
// (host replaced by 127.0.0.1, so nothing leaves the machine).
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/MetroTile.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QUrl>

namespace {

constexpr qint64 BigFileSize = 200LL * 1024 * 1024;

QString LoopbackAddress(const QString& QrText)
{
    QUrl url(QrText);
    url.setHost("127.0.0.1");
    return url.toString();
}

QByteArray Sha256Of(const QString& Path)
{
    QFile file(Path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (file.open(QIODevice::ReadOnly))
        hash.addData(&file);
    return hash.result().toHex();
}

void WriteNoise(const QString& Path, qint64 Size, quint32 Seed)
{
    QDir().mkpath(QFileInfo(Path).absolutePath());
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QRandomGenerator random(Seed);
    QByteArray block(1 << 20, '\0');
    for (qint64 left = Size; left > 0; left -= block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        ASSERT_EQ(file.write(block.constData(), std::min<qint64>(left, block.size())),
                  std::min<qint64>(left, block.size()));
    }
}

// A real photo, so the file views show thumbnails.
QByteArray Jpeg(QColor Colour, const QString& Caption)
{
    QImage picture(640, 480, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient sky(0, 0, 0, 480);
    sky.setColorAt(0, Colour.lighter(150));
    sky.setColorAt(1, Colour.darker(130));
    painter.fillRect(picture.rect(), sky);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(64);
    painter.setFont(font);
    painter.drawText(picture.rect(), Qt::AlignCenter, Caption);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 85);
    return bytes;
}

// Runs the phone script while the window keeps working; the files that appear
// in Watch are stamped with the time they were first seen.
QJsonObject RunPhone(const QJsonObject& Job, const QString& Watch, QHash<QString, qint64>* Seen)
{
    QProcess phone;
    phone.setProgram("node");
    phone.setArguments({QString(VELMORA_SOURCE_DIR) + "/desktop/tests/main/e2e-phone.mjs",
                        QString(VELMORA_SOURCE_DIR), QString::fromUtf8(QJsonDocument(Job).toJson(QJsonDocument::Compact))});
    phone.start();
    const bool ended = WaitFor([&] {
        if (Seen)
            for (const QString& name : FileNames(Watch))
                if (!Seen->contains(name))
                    Seen->insert(name, QDateTime::currentMSecsSinceEpoch());
        return phone.state() == QProcess::NotRunning;
    });
    if (!ended) {
        phone.kill();
        phone.waitForFinished();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    const QList<QByteArray> lines = phone.readAllStandardOutput().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

void Screenshot(TMainForm& Form, TAdvMetroTile* Tile, const QString& Name)
{
    Tile->click();
    WaitFor([] { return false; }, 300);  // thumbnails arrive off the main thread
    QDir().mkpath(VELMORA_SCREENSHOT_DIR);
    EXPECT_TRUE(Form.grab().save(QString(VELMORA_SCREENSHOT_DIR) + "/" + Name));
}

}  // namespace

TEST(EndToEnd, PhoneToPCAndPCToPhone)
{
    RunFolders run;
    if (!InstallEngine(run))
        GTEST_SKIP() << "the engine is not built: " << VELMORA_ENGINE_PATH;
    ASSERT_TRUE(WaitFor(PortFree)) << "port 8016 is taken by another program";
    ModalDriver modal;
    auto window = std::make_unique<TMainForm>();
    TMainForm& form = *window;
    form.show();
    ASSERT_TRUE(WaitForEngine());
    ASSERT_FALSE(EngineProcesses(run).isEmpty());

    // What the phone's camera reads.
    form.BPhoneToPC->click();
    const QStringList code1 = DecodeQR(form.QRPaintBox1->grab().toImage());
    ASSERT_EQ(code1, QStringList{form.FQRURL1});

    // Phone to PC: three batches; phones name every photo image.jpg, also
    // twice within one request.
    const QString phoneFiles = run.Scratch() + "phone/";
    WriteFile(phoneFiles + "first/image.jpg", Jpeg(QColor(0x2E, 0x8B, 0x57), "first"));
    WriteFile(phoneFiles + "second/image.jpg", Jpeg(QColor(0xE0, 0x6C, 0x2E), "second"));
    WriteFile(phoneFiles + "third/image.jpg", Jpeg(QColor(0x8E, 0x44, 0xAD), "third"));
    WriteFile(phoneFiles + "first/notes.txt", "shopping list\n");
    WriteFile(phoneFiles + QString::fromUtf8("first/Café menu (2).pdf"), QByteArray(70000, 'm'));
    WriteNoise(phoneFiles + "big/video.mp4", BigFileSize, 7);
    ASSERT_FALSE(HasFailure());
    QJsonObject upload{{"mode", "upload"},
                       {"url", LoopbackAddress(code1.first())},
                       {"batches", QJsonArray{
                           QJsonArray{phoneFiles + "first/image.jpg", phoneFiles + "first/notes.txt",
                                      phoneFiles + QString::fromUtf8("first/Café menu (2).pdf")},
                           QJsonArray{phoneFiles + "second/image.jpg", phoneFiles + "third/image.jpg"},
                           QJsonArray{phoneFiles + "big/video.mp4"}}}};
    QHash<QString, qint64> seen;
    const QJsonObject uploaded = RunPhone(upload, form.FReceiveFolder, &seen);
    const QJsonArray replies = uploaded["replies"].toArray();
    ASSERT_EQ(replies.size(), 3);
    EXPECT_GE(uploaded["percents"].toArray().size(), 2) << "progress was shown";

    // Every file arrives whole (how soon after its reply is the moves' tick,
    // which the receive tests hold; a busy machine can delay any clock), and
    // the photos are numbered in the order the phone sent them. The engine names
    // the second request's photos image(1).jpg and image(2).jpg while the
    // first image.jpg still waits for its tick, else image.jpg and
    // image(1).jpg, which the move makes image(1).jpg and image(1)(1).jpg.
    WaitFor([&] { return FileNames(form.FReceiveFolder).size() >= 6; });
    const QString thirdPhoto =
        QFileInfo::exists(form.FReceiveFolder + "image(2).jpg") ? "image(2).jpg" : "image(1)(1).jpg";
    struct Arrival {
        QString Name, Source;
    } const arrivals[] = {
        {"image.jpg", phoneFiles + "first/image.jpg"},
        {"notes.txt", phoneFiles + "first/notes.txt"},
        {QString::fromUtf8("Café menu (2).pdf"), phoneFiles + QString::fromUtf8("first/Café menu (2).pdf")},
        {"image(1).jpg", phoneFiles + "second/image.jpg"},
        {thirdPhoto, phoneFiles + "third/image.jpg"},
        {"video.mp4", phoneFiles + "big/video.mp4"},
    };
    for (const QString& name : FileNames(form.FReceiveFolder))
        seen.insert(name, seen.value(name, QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(FileNames(form.FReceiveFolder).size(), 6) << FileNames(form.FReceiveFolder).join(", ").toStdString();
    for (const Arrival& a : arrivals) {
        const std::string name = a.Name.toStdString();
        ASSERT_TRUE(seen.contains(a.Name)) << name;
        EXPECT_EQ(Sha256Of(form.FReceiveFolder + a.Name), Sha256Of(a.Source)) << name;
    }
    EXPECT_EQ(FileNames(run.Uploads()), QStringList{"index.html"});
    Screenshot(form, form.BPhoneToPC, "phone-to-pc.png");

    // PC to phone: the user picks files; the phone reads the list from code 2.
    form.BPCtoPhone->click();
    const QStringList code2 = DecodeQR(form.QRPaintBox2->grab().toImage());
    ASSERT_EQ(code2, QStringList{form.FQRURL2});
    const QString pcFiles = run.Scratch() + "pc/";
    const QStringList firstBatch = {pcFiles + "report.txt", pcFiles + "it's #1 (final).txt",
                                    pcFiles + QString::fromUtf8("naïve plan.txt")};
    WriteFile(firstBatch[0], "quarterly report\n");
    WriteFile(firstBatch[1], "apostrophe, number sign, parentheses\n");
    WriteFile(firstBatch[2], QString::fromUtf8("non-ASCII ✓\n").toUtf8());
    modal.QueueDialogAnswer(PickFiles(firstBatch));
    form.BDownloadFileSelectFiles->click();

    const QJsonObject read = RunPhone({{"mode", "download"}, {"url", LoopbackAddress(code2.first())}, {"expected", 3}},
                                      {}, nullptr);
    const QJsonArray files = read["files"].toArray();
    ASSERT_EQ(files.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject file = files[i].toObject();
        EXPECT_EQ(file["status"].toInt(), 200) << file["address"].toString().toStdString();
        EXPECT_EQ(file["popup"].toString(), file["address"].toString());
        EXPECT_EQ(file["sha256"].toString().toLatin1(), Sha256Of(firstBatch[i])) << file["address"].toString().toStdString();
    }
    Screenshot(form, form.BPCtoPhone, "pc-to-phone.png");

    // A second batch replaces the first on the phone.
    const QString replacement = pcFiles + "later/photo.jpg";
    WriteFile(replacement, Jpeg(QColor(0x4A, 0x5F, 0xC1), "later"));
    modal.QueueDialogAnswer(PickFiles({replacement}));
    form.BDownloadFileSelectFiles->click();
    const QJsonArray second = RunPhone({{"mode", "download"}, {"url", LoopbackAddress(code2.first())}, {"expected", 1}},
                                       {}, nullptr)["files"].toArray();
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0].toObject()["sha256"].toString().toLatin1(), Sha256Of(replacement));
    EXPECT_EQ(HttpGet(files[0].toObject()["address"].toString()).Status, 404) << "the first batch is gone";
    EXPECT_TRUE(modal.Messages.isEmpty()) << modal.Messages.join('\n').toStdString();

    // At exit the engine stops, and the run's pages and copies are gone.
    form.close();
    window.reset();
    EXPECT_TRUE(WaitFor([&] { return EngineProcesses(run).isEmpty(); }));
    EXPECT_EQ(FileNames(run.Web() + "u"), Sorted({"index.html", "ufiles"}));
    EXPECT_EQ(FileNames(run.Web() + "d"), Sorted({"dfiles", "index.html"}));
    EXPECT_EQ(FileNames(run.Offered()), QStringList{"index.html"});
}
