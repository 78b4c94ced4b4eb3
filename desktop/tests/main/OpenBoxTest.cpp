// Boxes and dialogs of the window while uploads arrive: the upload scan goes
// on behind every one of them.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/MetroTile.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <functional>

TEST(OpenBox, UploadsKeepMovingWhileABoxOrDialogIsOpen)
{
    const struct {
        const char* what;
        const char* kind;
        // Opens the box or dialog through the window's own handlers; Blocked
        // is a path where no folder can be made once it is used.
        std::function<void(TMainForm&, const QString& Blocked)> open;
    } cases[] = {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunFolders run;
        TMainForm form;
        form.show();
        form.FileCheckTimer->setInterval(20);
        const QString blocked = run.Scratch() + "blocked";
        c.open(form, blocked);

        // The user leaves it open; meanwhile the phone sends one more file.
        bool seen = false;
        bool movedWhileOpen = false;
        QDeadlineTimer patience;
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, [&] {
            QDialog* open = OpenDialog(c.kind);
            if (!open)
                return;
            if (!seen) {
                seen = true;
                QFile::remove(blocked);
                WriteFile(run.Uploads() + "late.jpg", "sent while it is open");
                patience = QDeadlineTimer(15000);  // only ends a failing run
            } else if (QFileInfo::exists(form.FReceiveFolder + "late.jpg")) {
                movedWhileOpen = true;
                open->reject();
            } else if (patience.hasExpired()) {
                open->reject();
            }
        });
        user.start(5);
        ASSERT_TRUE(WaitFor([&] { return seen && !OpenDialog(c.kind); }, 30000));
        EXPECT_TRUE(movedWhileOpen);
        EXPECT_EQ(ReadFile(form.FReceiveFolder + "late.jpg"), "sent while it is open");
    }
}
