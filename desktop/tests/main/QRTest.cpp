// The two QR addresses in both modes, and what the paint boxes show.
#include "MainTestSupport.h"

#include "MainUnit.h"

#include <QImage>

namespace {

// Members are built in order: the run folders first, so the form sees the redirected HOME, then
// the driver, then the form. They are destroyed in reverse, with the form first.
struct Window {
    RunFolders Run;
    ModalDriver Modal;
    TMainForm Form;
};

QImage Grab(QWidget* Box)
{
    // RGB32 gives an opaque alpha, so pixel() values compare directly with qRgb.
    return Box->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(QRAddresses, LocalModeUsesTheAddressPortAndPageCode)
{
    Window w;
    w.Form.FPageCode = "abcdef";
    w.Form.BuildQRAddresses("192.168.1.10", 1);
    EXPECT_EQ(w.Form.FQRURL1, "http://192.168.1.10:8016/u/abcdef.html");
    EXPECT_EQ(w.Form.FQRURL1.size(), 38);
    EXPECT_EQ(w.Form.FQRURL2, "http://192.168.1.10:8016/d/abcdef.html");
    EXPECT_TRUE(w.Form.FileCheckTimer->isActive());

    // An empty address leaves the host part empty and does not fall back to another host.
    w.Form.BuildQRAddresses("", 1);
    EXPECT_EQ(w.Form.FQRURL1, "http://:8016/u/abcdef.html");
}

// In the second case only the first #updown# and the first #version# are replaced, giving "u" and
// "3". Only the first "https" becomes "http". The matches are case-sensitive, so the upper-case
// template stays as it is.
TEST(QRAddresses, SecureModeReplacesOnlyFirstOccurrences)
{
    Window w;
    struct Case {
        const char* Template;
        const char* Up;
        const char* Down;
    } const cases[] = {
        {"https://s.example/#updown#/v#version#/x", "http://s.example/u/v3/x", "http://s.example/d/v3/x"},
        {"https://s/#updown#/#updown#?#version##version#", "http://s/u/#updown#?3#version#",
         "http://s/d/#updown#?3#version#"},
        {"https://a/https://b/#updown#", "http://a/https://b/u", "http://a/https://b/d"},
        {"http://keep/#updown#", "http://keep/u", "http://keep/d"},
        {"HTTPS://CAPS/#UPDOWN#", "HTTPS://CAPS/#UPDOWN#", "HTTPS://CAPS/#UPDOWN#"},
        {"no marks?", "no marks?", "no marks?"},
    };
    for (const Case& c : cases) {
        // The timer is stopped before each case, so the check below shows that mode 2 does not
        // restart it.
        w.Form.FileCheckTimer->stop();
        w.Form.FSecureTemplate = c.Template;
        w.Form.BuildQRAddresses("ignored", 2);
        EXPECT_EQ(w.Form.FQRURL1, c.Up) << c.Template;
        EXPECT_EQ(w.Form.FQRURL2, c.Down) << c.Template;
        EXPECT_FALSE(w.Form.FileCheckTimer->isActive()) << "secure mode leaves the scan alone";
    }
}

TEST(QRDrawing, ScaledFromTheTopLeftByTheShorterSide)
{
    struct Case {
        QSize Box, Picture;
        QRect Expected;
    } const cases[] = {
        {{350, 350}, {37, 37}, {0, 0, 350, 350}},
        {{350, 350}, {33, 33}, {0, 0, 350, 350}},
        {{400, 300}, {37, 37}, {0, 0, 300, 300}},  // wide: the height ratio
        {{300, 400}, {37, 37}, {0, 0, 300, 300}},  // high: the width ratio
        {{350, 350}, {0, 0}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMainForm::QRDrawRect(c.Box, c.Picture), c.Expected)
            << c.Box.width() << "x" << c.Box.height();
}

TEST(QRDrawing, BoxesShowCodesThatDecodeToTheAddresses)
{
    Window w;
    w.Form.show();
    const QStringList first = DecodeQR(Grab(w.Form.QRPaintBox1));
    const QStringList second = DecodeQR(Grab(w.Form.QRPaintBox2));
    EXPECT_EQ(first, QStringList{w.Form.FQRURL1});
    EXPECT_EQ(second, QStringList{w.Form.FQRURL2});

    // Long addresses are cut to 255 characters before encoding.
    w.Form.FSecureTemplate = "https://s.example/#updown#/" + QString(300, 'x');
    // The address is empty and mode 2 builds the addresses from the template alone.
    w.Form.BuildQRAddresses({}, 2);
    // The decoded text is expected to be exactly the first 255 characters of the address.
    EXPECT_EQ(DecodeQR(Grab(w.Form.QRPaintBox1)), QStringList{w.Form.FQRURL1.left(255)});
}

TEST(QRDrawing, WideBoxKeepsTheCodeTopLeftAndAnEmptyTextPaintsWhite)
{
    Window w;
    w.Form.show();
    // At 400 × 300 the shorter side is 300, so the code fills the left 300-pixel square.
    w.Form.QRPaintBox1->resize(400, 300);
    QImage wide = Grab(w.Form.QRPaintBox1);
    EXPECT_EQ(DecodeQR(wide), QStringList{w.Form.FQRURL1});
    // Right of the 300-pixel square there is only white.
    for (int y = 0; y < 300; y += 7)
        for (int x = 300; x < 400; x += 7)
            ASSERT_EQ(wide.pixel(x, y), qRgb(255, 255, 255)) << x << "," << y;
    // Whole pixels: only black and white, no smoothing greys.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x) {
            const QRgb p = wide.pixel(x, y);
            ASSERT_TRUE(p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255)) << x << "," << y;
        }

    // The grab repaints the box, so the cleared text is drawn as an all-white box.
    w.Form.FQRURL1.clear();
    const QImage blank = Grab(w.Form.QRPaintBox1);
    for (int y = 0; y < blank.height(); y += 5)
        for (int x = 0; x < blank.width(); x += 5)
            ASSERT_EQ(blank.pixel(x, y), qRgb(255, 255, 255));
}
