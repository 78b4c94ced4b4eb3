// Program entry: starts the application and shows the main window.
#include "MainUnit.h"

#include "platform/SessionEnd.h"

#include <QScreen>

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    TMainForm form;
    CloseOnSessionEnd(form);
    if (QScreen* screen = application.primaryScreen()) {
        QRect frame = form.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        form.move(frame.topLeft());
    }
    form.show();
    application.exec();
    return 0;
}
