// The window's layout in pixels, also on a screen with a scale factor (the
// test runs a second time under QT_SCREEN_SCALE_FACTORS and QT_SCALE_FACTOR),
// and the mouse buttons the web links take.
#include "MainTestSupport.h"

#include "MainUnit.h"
#include "platform/MetroTile.h"
#include "platform/ShellList.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QUrl>
#include <QWindow>

TEST(Layout, WindowKeepsItsSizeInPixelsWhateverTheScreensFactor)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    EXPECT_EQ(form.windowHandle()->devicePixelRatio(), 1.0);
    EXPECT_EQ(form.size(), QSize(1324, 832));
    // "Close" lies inside the window, so on a 1920 x 1080 screen it is visible.
    const QRect close(form.BClose->mapTo(&form, QPoint(0, 0)), form.BClose->size());
    EXPECT_TRUE(form.rect().contains(close));
    EXPECT_EQ(close, QRect(61, 832 - 69 + 20, 120, 37));
    // The switch is for this program only, not for those it starts.
    EXPECT_FALSE(qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING"));
}

TEST(Layout, ComponentsLieWhereTheLayoutPutsThem)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    form.show();
    struct {
        QWidget* widget;
        QRect place;  // an empty size: only the position is fixed (labels size to their text)
    } const cases[] = {
        {form.PTop, {0, 0, 1324, 145}},
        {form.BWelcome, {61, 79, 180, 50}},
        {form.BPhoneToPC, {256, 79, 180, 50}},
        {form.BPCtoPhone, {447, 79, 180, 50}},
        {form.MainPC, {57, 167, 1209, 573}},
        {form.PanelQR1, {17, 25, 385, 385}},
        {form.QRPaintBox1, {16, 16, 350, 350}},
        {form.Label4, {110, 444, 0, 0}},
        {form.Label6, {110, 471, 0, 0}},
        {form.Image5, {425, 33, 50, 48}},
        {form.Label7, {493, 43, 0, 0}},
        {form.WB, {425, 96, 752, 314}},
        {form.Panel2, {425, 432, 751, 81}},
        {form.Label5, {16, 12, 0, 0}},
        {form.EPath, {16, 44, 593, 27}},
        {form.BOpenFolder, {588, 41, 72, 30}},
        {form.BBrowse, {666, 41, 72, 30}},
        {form.Label2, {120, 48, 0, 0}},
        {form.BDownloadFileSelectFiles, {560, 48, 465, 50}},
        {form.LDownloadNote, {456, 128, 681, 59}},
        {form.WB2, {425, 193, 752, 331}},
        {form.PanelQR2, {17, 139, 385, 385}},
        {form.Image1, {298, 31, 566, 384}},
        {form.Label8, {532, 421, 0, 0}},
        {form.Label1, {282, 477, 0, 0}},
        {form.PBottom, {0, 832 - 69, 1324, 69}},
        {form.BClose, {61, 20, 120, 37}},
    };
    for (const auto& c : cases) {
        const std::string name = c.widget->objectName().toStdString();
        EXPECT_EQ(c.widget->pos(), c.place.topLeft()) << name;
        if (!c.place.size().isEmpty()) {
            EXPECT_EQ(c.widget->size(), c.place.size()) << name;
        }
    }
    // A second line of the step text, where a wide font needs one, stays above the file view.
    EXPECT_LE(form.Label7->geometry().bottom(), form.WB->y());
}

TEST(Layout, WebLinksTakeALeftClickOnly)
{
    RunFolders run;
    ModalDriver modal;
    TMainForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "Open");

    for (QLabel* link : {form.LSupport, form.LWebsite}) {
        const std::string name = link->objectName().toStdString();
        catcher.Opened.clear();
        QTest::mouseClick(link, Qt::RightButton);
        QTest::mouseClick(link, Qt::MiddleButton);
        // Pressed on the link, released beside it: no click.
        QTest::mousePress(link, Qt::LeftButton);
        QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(link->width() + 30, link->height() / 2));
        EXPECT_TRUE(catcher.Opened.isEmpty()) << name;
        QTest::mouseClick(link, Qt::LeftButton);
        EXPECT_EQ(catcher.Opened.size(), 1) << name;
    }
    QDesktopServices::unsetUrlHandler("https");
}
