/*
 * Runs the main window's update check against local test servers. The tests check what the request
 * carries, how each reply changes the window's state, and that failures change nothing. Each test
 * gets a fresh fixture: an HTTPS TestServer, and a MessageAnswerer that accepts every message box
 * and records its text and format. It also gets a window opened only after the update host and
 * session id are written to the user settings. Tests let the window's own timer run the first
 * check, or call CheckForUpdate and read the results right after it returns. main gives the run
 * private HOME, data, TMPDIR and runtime folders and an offscreen platform before the application
 * object exists.
 */
#include "MainUnit.h"
#include "SettingsUnit.h"
#include "TestServer.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Written to the settings by OpenWindow. The expected query carries it in lower case.
const QString kStoredSessionId = QStringLiteral("6F9619FF8B86D011B42D00C04FC964FF");

// Confirms every message box while it lives and keeps its text and how the
// box reads it.
class MessageAnswerer {
public:
    // A box opened with exec runs its own event loop, and the timer still fires inside it.
    // Accepting from here therefore lets the blocking call return.
    MessageAnswerer()
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Only QMessageBox is answered, and other modal widgets are left open.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                messages << box->text();
                formats << box->textFormat();
                box->accept();
            }
        });
        timer_.start();
    }
    QStringList messages;
    QList<Qt::TextFormat> formats;

private:
    QTimer timer_;
};

QStringList LeftoverReplyFiles()
{
    // main points TMPDIR at the run's own folder. Any *.dat file found there counts as a reply
    // file the check left behind.
    return QDir(QString::fromLocal8Bit(qgetenv("TMPDIR"))).entryList({QStringLiteral("*.dat")}, QDir::Files);
}

QFileInfo ReplyFileSoFar()
{
    const QFileInfoList files =
        QDir(QString::fromLocal8Bit(qgetenv("TMPDIR"))).entryInfoList({QStringLiteral("*.dat")}, QDir::Files);
    // Takes the first match in QDir's order. With no match it returns an empty QFileInfo, whose
    // exists() is false.
    return files.isEmpty() ? QFileInfo() : files.first();
}

class UpdateCheck : public ::testing::Test {
protected:
    // Members are built in order, so the server is listening and the answerer is polling before
    // any window exists.
    TestServer server;
    MessageAnswerer answerer;
    std::unique_ptr<TMainForm> window;

    // A window whose first update check (3 ms after start) has not run yet.
    void OpenWindow(const QString& updateHost)
    {
        {
            // The braces end the store's lifetime before the window is constructed.
            const auto store = OpenUserSettings();
            store->setValue("UpdateHost", updateHost);
            store->setValue("RandomSessionID", kStoredSessionId);
        }
        window = std::make_unique<TMainForm>();
        window->show();
    }

    void SetKnownAddresses(const QStringList& addresses)
    {
        // Clearing every slot first keeps addresses from an earlier call out of later checks.
        // Callers pass no more addresses than FIPSlots holds.
        window->FIPSlots.fill(QString());
        for (int i = 0; i < addresses.size(); ++i) window->FIPSlots[i] = addresses[i];
        window->FIPCount = int(addresses.size());
    }

    // Lets the window's own timer start the check and waits until it is over.
    void RunFirstCheck()
    {
        // The window's own timer must still be pending, so the check awaited next is the one the
        // window starts.
        ASSERT_TRUE(window->CheckUpdateTM->isActive());
        // Done when the timer has stopped and no download object remains. There is no time limit.
        ASSERT_TRUE(WaitFor([&] { return !window->CheckUpdateTM->isActive() && !window->FDownload; }));
    }

    QString LastTarget() const
    {
        const auto requests = server.Requests();
        return requests.empty() ? QString() : requests.back().target;
    }
};

TEST_F(UpdateCheck, QueryIdentifiesTheInstallAndItsAddresses)
{
    OpenWindow(server.HostAndPort());
    SetKnownAddresses({QStringLiteral("192.168.1.5"), QStringLiteral("10.0.0.2")});
    RunFirstCheck();
    const QString tail = QStringLiteral("&v=310&sessionid=6f9619ff8b86d011b42d00c04fc964ff&b=191006&u=") +
                         window->FPageCode;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(LastTarget(), QStringLiteral("/checkupdate/?i=c0a80105-0a000002") + tail);
    EXPECT_EQ(server.Requests().back().agent, QStringLiteral("Velmora"));
    EXPECT_EQ(window->FPageCode.size(), 6);

    // No slot holds a dotted address: the key stays, empty.
    SetKnownAddresses({QString()});
    // A second check by direct call, with no slot holding an address.
    window->CheckForUpdate();
    EXPECT_EQ(LastTarget(), QStringLiteral("/checkupdate/?i=") + tail);
    EXPECT_TRUE(LeftoverReplyFiles().isEmpty());
}

TEST_F(UpdateCheck, AddressListHexSkipsWhatIsNotAnAddress)
{
    OpenWindow(server.HostAndPort());
    // count replaces the FIPCount that SetKnownAddresses sets, so only slots 1 to count are read.
    const struct {
        QStringList addresses;
        int count;
        const char* hex;
    } cases[] = {
        {{"192.168.1.10"}, 1, "C0A8010A"},
        {{"", "10.0.0.2", "192.168.1.5"}, 3, "0A000002-C0A80105"},
        {{"10.0.0.2", "", "192.168.1.5"}, 3, "0A000002-C0A80105"},
        {{"10.0.0.2", "192.168.1.5"}, 1, "0A000002"},        // only addresses 1 to FIPCount
        {{"1.2.3.4.5", "300.1.1.1"}, 2, "01020304-12C010101"},
        {{"", "no address"}, 2, ""},
    };
    for (const auto& c : cases) {
        SetKnownAddresses(c.addresses);
        window->FIPCount = c.count;
        EXPECT_EQ(window->AddressListHex(), QLatin1String(c.hex)) << qPrintable(c.addresses.join(','));
    }
}

TEST_F(UpdateCheck, RepliesAreReadWithDefaultsAndCaseRules)
{
    OpenWindow(server.HostAndPort());
    // The first check gets an empty reply, and the mode stays 1.
    RunFirstCheck();  // nothing configured yet: an empty reply changes nothing
    EXPECT_EQ(window->FAddressMode, 1);

    // The address is 323 characters long, so the cut to 255 takes effect.
    const QString longServer = QStringLiteral("https://secure.example/") + QString(300, u'x');
    const QString longMessage(3000, u'm');
    const struct {
        const char* what;
        QString ini;
        QString secureTemplate;  // empty: the mode stays local
        QString qr1, qr2;
        QStringList messages;
        bool closes;
        QString ui;
    } cases[] = {
        {"secure switch", "[Main]\nsecureserver=https://s.example/#updown#/x\nu=v=#version#&k=1\nstatus=1\nui=abc\n",
         "https://s.example/#updown#/x?v=#version#&k=1", "http://s.example/u/x?v=3&k=1",
         "http://s.example/d/x?v=3&k=1", {}, false, "abc"},
        {"status 1 with both halves empty", "[Main]\nstatus=1\n", "?", "?", "?", {}, false, ""},
        {"template cut to 255", "[Main]\nstatus=1\nsecureserver=" + longServer + "\n", longServer.left(255),
         longServer.left(255).replace("https://", "http://"), longServer.left(255).replace("https://", "http://"),
         {}, false, ""},
        {"section and key names in any case, values trimmed", "[MAIN]\r\nStatus = \t1 \r\nSECURESERVER=  a \r\n",
         "a?", "a?", "a?", {}, false, ""},
        {"status other than 1", "[Main]\nstatus=2\nsecureserver=https://s.example/\n", "", "", "", {}, false, ""},
        {"message only", "[Version]\nsoftware=  velMora \nnewversion=yes\nversionmsg= Version 4 is out \n", "",
         "", "", {"Version 4 is out"}, false, ""},
        {"message and close", "[version]\nsoftware=VELMORA\nnewversion=yes\nversionmsg=Bye\nfeature=yes\n", "", "",
         "", {"Bye"}, true, ""},
        {"newversion in capitals", "[Version]\nsoftware=velmora\nnewversion=YES\nversionmsg=Hi\nfeature=yes\n", "",
         "", "", {}, false, ""},
        {"empty message", "[Version]\nsoftware=velmora\nnewversion=yes\nversionmsg=\nfeature=yes\n", "", "", "",
         {}, false, ""},
        {"feature without newversion", "[Version]\nsoftware=velmora\nfeature=yes\nversionmsg=Hi\n", "", "", "",
         {}, false, ""},
        {"another product", "[Version]\nsoftware=Other\nnewversion=yes\nversionmsg=Hi\n", "", "", "", {}, false, ""},
        {"markup in the message is shown as it stands",
         "[Version]\nsoftware=velmora\nnewversion=yes\nversionmsg=<b>x</b> <a href=\"f:/\">/tmp/&lt;</a>\n", "", "", "",
         {"<b>x</b> <a href=\"f:/\">/tmp/&lt;</a>"}, false, ""},
        {"message cut to 2047", "[Version]\nsoftware=velmora\nnewversion=yes\nversionmsg=" + longMessage + "\n", "",
         "", "", {longMessage.left(2047)}, false, ""},
        {"secure switch, message and close",
         "[Main]\nstatus=1\nsecureserver=https://s.example/#updown#\n[Version]\nsoftware=velmora\n"
         "newversion=yes\nversionmsg=Moving\nfeature=yes\n",
         "https://s.example/#updown#?", "http://s.example/u?", "http://s.example/d?", {"Moving"}, true, ""},
        {"not an INI file", QString::fromLatin1("\x01\x02 status=1 <html>"), "", "", "", {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same sentinel values, so an unchanged field shows up as
        // "local" or "before".
        window->FAddressMode = 1;
        window->FQRURL1 = window->FQRURL2 = QStringLiteral("local");
        window->FUpdateUI = QStringLiteral("before");
        window->show();
        answerer.messages.clear();
        answerer.formats.clear();
        // Only /checkupdate/ gets this body.
        server.SetReplies({{"/checkupdate/", QJsonObject{{"body", c.ini}}}});

        window->CheckForUpdate();

        EXPECT_EQ(window->FSecureTemplate, c.secureTemplate);
        // Mode 2 is expected exactly when a template was accepted.
        EXPECT_EQ(window->FAddressMode, c.secureTemplate.isEmpty() ? 1 : 2);
        EXPECT_EQ(window->FQRURL1, c.secureTemplate.isEmpty() ? QStringLiteral("local") : c.qr1);
        EXPECT_EQ(window->FQRURL2, c.secureTemplate.isEmpty() ? QStringLiteral("local") : c.qr2);
        EXPECT_EQ(answerer.messages, c.messages);
        // Every shown box must be plain text, so markup in a message is displayed as it stands.
        for (Qt::TextFormat format : answerer.formats) EXPECT_EQ(format, Qt::PlainText);
        // The window is hidden only in cases whose reply carries feature=yes along with a shown
        // message.
        EXPECT_EQ(window->isVisible(), !c.closes);
        EXPECT_EQ(window->FUpdateUI, c.ui);
        EXPECT_EQ(window->FDownload, nullptr);
        EXPECT_TRUE(LeftoverReplyFiles().isEmpty());
    }
}

TEST_F(UpdateCheck, FailuresChangeNothingAndShowNothing)
{
    // toPlain uses the default kind, HTTPS.
    TestServer otherHost(TestServer::Kind::HttpsOtherHost);
    TestServer plain(TestServer::Kind::Http);
    TestServer toPlain;
    const QString switching = QStringLiteral(
        "[Main]\nstatus=1\nsecureserver=https://s.example/\n[Version]\nsoftware=velmora\nnewversion=yes\n"
        "versionmsg=Hi\nfeature=yes\n");
    // The 404 status comes with a body that would switch, so a check that read it despite the
    // status would change the mode.
    for (TestServer* s : {&server, &otherHost})
        s->SetReplies({{"*", QJsonObject{{"status", 404}, {"body", switching}}}});
    plain.SetReplies({{"*", QJsonObject{{"body", switching}}}});
    // toPlain answers every path with a redirect to the plain HTTP server.
    toPlain.SetReplies({{"*", QJsonObject{{"status", 302}, {"location", plain.BaseUrl() + "/checkupdate/"}}}});
    OpenWindow(server.HostAndPort());
    // This first check runs against the 404 reply.
    RunFirstCheck();
    const struct {
        const char* what;
        QString host;
    } cases[] = {
        {"status 404", server.HostAndPort()},
        {"nothing listens", QStringLiteral("127.0.0.1:%1").arg(TestServer::ClosedPort())},
        {"certificate for another host", otherHost.HostAndPort()},
        {"redirect to plain http", toPlain.HostAndPort()},
    };
    // From here otherHost answers 200 with the switching body, so only its certificate can stop
    // the switch.
    otherHost.SetReplies({{"*", QJsonObject{{"body", switching}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case points the update host elsewhere before calling CheckForUpdate directly.
        OpenUserSettings()->setValue("UpdateHost", c.host);
        window->CheckForUpdate();
        EXPECT_EQ(window->FAddressMode, 1);
        EXPECT_TRUE(window->FSecureTemplate.isEmpty());
        EXPECT_TRUE(answerer.messages.isEmpty());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(LeftoverReplyFiles().isEmpty());
    }
    // The plain server never saw a request, so the redirect to http was not followed.
    EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(UpdateCheck, RepliesCutShortChangeNothingAndShowNothing)
{
    const QString switching = QStringLiteral(
        "[Main]\nstatus=1\nsecureserver=https://s.example.com/#updown#\nu=k=1\n");
    const QString closing = QStringLiteral(
        "[Version]\nsoftware=velmora\nnewversion=yes\nfeature=yes\nversionmsg=Version 4 is out: get it now\n");
    const struct {
        const char* what;
        QJsonObject reply;
    } cases[] = {
        {"cut inside the secure server's address",
         {{"body", switching.left(switching.indexOf(".com"))}, {"claim_length", switching.size()}}},
        {"cut inside the message, after feature=yes",
         {{"body", closing.left(closing.indexOf(": get"))}, {"claim_length", closing.size()}}},
        {"whole, but past 1 MiB", {{"body", switching + QString(1 << 20, u';')}}},
    };
    OpenWindow(server.HostAndPort());
    RunFirstCheck();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window->FAddressMode = 1;
        window->FQRURL1 = window->FQRURL2 = QStringLiteral("local");
        window->show();
        answerer.messages.clear();
        server.SetReplies({{"/checkupdate/", c.reply}});
        window->CheckForUpdate();
        EXPECT_EQ(window->FAddressMode, 1);
        EXPECT_TRUE(window->FSecureTemplate.isEmpty());
        EXPECT_EQ(window->FQRURL1, QStringLiteral("local"));
        EXPECT_EQ(window->FQRURL2, QStringLiteral("local"));
        EXPECT_TRUE(answerer.messages.isEmpty());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(LeftoverReplyFiles().isEmpty());
    }
}

TEST_F(UpdateCheck, ClosingDuringTheWaitCancelsAndEndsTheProgram)
{
    // 20000 characters: the server stops after 8192 of them and holds the rest under the name
    // "rest" until Release.
    server.SetReplies({{"/checkupdate/", QJsonObject{{"body", QString(20000, u'x')},
                                                     {"stall_after", 8192},
                                                     {"hold", "rest"}}}});
    OpenWindow(server.HostAndPort());
    bool closed = false;
    QFile::Permissions replyPermissions;
    QTimer closer;
    closer.setInterval(20);
    // Closes the window only once a download object exists and the reply file has begun to fill.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        const QFileInfo reply = ReplyFileSoFar();
        if (!window->FDownload || !reply.exists() || reply.size() == 0) return;  // wait for the body to begin
        replyPermissions = reply.permissions();
        closer.stop();
        closed = true;
        window->close();
    });
    closer.start();
    QApplication::exec();  // the program's own loop: it ends when the window has closed
    // The rest of the reply never comes before the release below: the close
    // did not wait for it.
    EXPECT_TRUE(closed);
    // The reply lies in the shared temporary folder: for this user's eyes only.
    EXPECT_EQ(replyPermissions, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->FDownload, nullptr);
    EXPECT_EQ(window->FAddressMode, 1);
    EXPECT_TRUE(answerer.messages.isEmpty());
    EXPECT_TRUE(LeftoverReplyFiles().isEmpty());  // the partial reply is not left behind
    // Releases the held reply before the fixture's server is destroyed.
    server.Release("rest");
}

}  // namespace

// The statics keep the folders for the whole run, and every variable is set before TApplication is
// constructed.
int main(int argc, char** argv)
{
    // The run's own HOME, data, config and temporary folders.
    static QTemporaryDir root;
    for (const char* sub : {"/home", "/home/.local/share", "/tmp", "/run"}) QDir().mkpath(root.path() + sub);
    qputenv("HOME", (root.path() + "/home").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root.path() + "/home/.local/share").toLocal8Bit());
    qputenv("TMPDIR", (root.path() + "/tmp").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (root.path() + "/run").toLocal8Bit());
    // Qt expects XDG_RUNTIME_DIR to be accessible by its owner only (0700).
    QFile::setPermissions(root.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Lets windows show and close with no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    IsolateTestEnvironment();
    TApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TestServerEnvironment);
    return RUN_ALL_TESTS();
}
