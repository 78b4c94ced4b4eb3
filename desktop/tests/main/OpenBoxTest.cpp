// Boxes and dialogs of the window while uploads arrive: the upload scan goes
// on behind every one of them.
#include "MainTestSupport.h"

#include "MainUnit.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

TEST(OpenBox, UploadsKeepMovingWhileABoxOrDialogIsOpen)
{
    for (const OpenCase& c : OpenCases) {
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
        ASSERT_TRUE(WaitFor([&] { return seen && !OpenDialog(c.kind); }));
        EXPECT_TRUE(movedWhileOpen);
        EXPECT_EQ(ReadFile(form.FReceiveFolder + "late.jpg"), "sent while it is open");
    }
}
