// Test entry: offscreen, with a scratch home for the whole process; each test
// then takes its own folders (RunFolders). The update check is pointed at a
// closed loopback port, so no test ever leaves the machine.
#include "MainUnit.h"
#include "SettingsUnit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 2;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const QString folder = scratch.path() + "/" + name;
        QDir().mkpath(folder);
        qputenv(name, QFile::encodeName(folder));
    }
    ::chmod(QFile::encodeName(scratch.path() + "/XDG_RUNTIME_DIR").constData(), 0700);

    TApplication application(argc, argv);
    OpenUserSettings()->setValue("UpdateHost", "127.0.0.1:1");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
