// A close that comes while a box or dialog of the window is open, with the
// real engine: the box goes, and the run ends as any other does.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/MetroTile.h"
#include "platform/SessionEnd.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <functional>
#include <iterator>
#include <vector>

// The entry through which a platform plugin hands on the window manager's
// close request (its title bar, WM_DELETE_WINDOW); Qt GUI exports it, but
// declares it in no public header.
class QWindowSystemInterface {
public:
    struct SynchronousDelivery {};
    template <typename Delivery>
    static bool handleCloseEvent(QWindow* window);
};

namespace {

// Who asks the window to close.
enum class Closer { Program, WindowManager, SessionEnd };

// The boxes and dialogs of OpenCases, and one that a click on "Change" may
// lead to.
std::vector<OpenCase> BoxesAndDialogs()
{
    std::vector<OpenCase> cases(std::begin(OpenCases), std::end(OpenCases));
    cases.push_back({"the box of a receive folder that cannot be made", "QMessageBox",
                     [](TMainForm& form, const QString& blocked) {
                         WriteFile(blocked, "in the way");
                         form.EPath->setText(blocked + "/inbox/");
                         QTimer::singleShot(0, &form, [&form] { form.ApplyReceiveFolder(); });
                     }});
    return cases;
}

// Runs the window as the program's entry does, with Opened open when the
// close is requested; then checks that the run ended in full.
void CloseWhileOpen(const OpenCase& Opened, Closer By)
{
    RunFolders run;
    ASSERT_TRUE(InstallEngine(run));
    ASSERT_TRUE(WaitFor(PortFree)) << "port 8016 is taken by another program";
    bool closeRequested = false;
    bool stuck = false;
    {
        TMainForm form;
        if (By == Closer::SessionEnd)
            CloseOnSessionEnd(form);  // each window takes the signal channel anew
        ASSERT_TRUE(WaitForEngine());
        form.show();
        // The user works in another program while the phone sends files.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        QApplication::setActiveWindow(nullptr);
        form.FileCheckTimer->setInterval(20);
        Opened.open(form, run.Scratch() + "blocked");

        QTimer user;
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (closeRequested || !OpenDialog(Opened.kind))
                return;
            closeRequested = true;
            switch (By) {
            case Closer::Program:
                form.close();
                break;
            case Closer::WindowManager:
                QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
                    form.windowHandle());
                break;
            case Closer::SessionEnd:
                ::raise(SIGTERM);
                break;
            }
        });
        user.start(5);
        // Only a failing run gets here: answers what is open, as its user
        // would have to, so the test ends.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            stuck = true;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible())
                    dialog->reject();
            QApplication::quit();
        });
        watchdog.start(20000);
        QApplication::exec();  // the program's own loop: it ends once nothing is open
        EXPECT_TRUE(closeRequested);
        EXPECT_FALSE(stuck) << "the close waited behind what was open";
        EXPECT_EQ(OpenDialog("QDialog"), nullptr);
    }
    // The window's end: engine stopped, pages of the run gone, uploads kept.
    EXPECT_TRUE(WaitFor([&] { return EngineProcesses(run).isEmpty(); }));
    EXPECT_TRUE(WaitFor(PortFree));
    EXPECT_EQ(FileNames(run.Web() + "u"), QStringList({"index.html", "ufiles"}));
    EXPECT_EQ(FileNames(run.Web() + "d"), QStringList({"dfiles", "index.html"}));
    for (const QString& name : FileNames(run.Uploads())) {
        if (name != "index.html") {
            EXPECT_EQ(ReadFile(run.Uploads() + name), "p") << name.toStdString();
        }
    }
}

}  // namespace

TEST(Close, WhileABoxOrDialogIsOpenEndsTheRun)
{
    if (!QFileInfo(VELMORA_ENGINE_PATH).isExecutable())
        GTEST_SKIP() << "the engine is not built: " << VELMORA_ENGINE_PATH;
    for (const OpenCase& c : BoxesAndDialogs()) {
        SCOPED_TRACE(c.what);
        CloseWhileOpen(c, Closer::Program);
    }
}

TEST(Close, SessionEndWhileABoxOrDialogIsOpenEndsTheRun)
{
    if (!QFileInfo(VELMORA_ENGINE_PATH).isExecutable())
        GTEST_SKIP() << "the engine is not built: " << VELMORA_ENGINE_PATH;
    for (const OpenCase& c : BoxesAndDialogs()) {
        SCOPED_TRACE(c.what);
        CloseWhileOpen(c, Closer::SessionEnd);
    }
}

// The failure box opens by itself, so it must not hold up the window's own
// close: a box the user did not ask for would keep the program running.
TEST(Close, TitleBarCloseWhileTheFailureBoxIsOpenEndsTheRun)
{
    if (!QFileInfo(VELMORA_ENGINE_PATH).isExecutable())
        GTEST_SKIP() << "the engine is not built: " << VELMORA_ENGINE_PATH;
    CloseWhileOpen(OpenCases[0], Closer::WindowManager);
}
