/*
 * Checks TQRCodeBitmap end to end. SetText stores at most 255 characters, and Render draws one
 * pixel per module inside a light quiet zone, or an empty image for empty text. Decode scales the
 * image up and reads it with zbar, so the tests can check which bytes were encoded for a text.
 * Latin-1 is used when every character is below 256; otherwise UTF-8 follows a byte-order mark.
 * main makes sure a Qt platform exists before the tests run.
 */
#include "QRCodeUnit.h"
#include "ZbarDecoder.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

const std::string LocalAddress = "http://192.168.1.10:8016/u/abcdef.html";

// Four pixels per module: zbar misses some symbols at one.
std::vector<std::string> Decode(const QImage& image)
{
    const int scale = 4;
    // Each image pixel becomes a 4×4 block of its grey value; black and white map to 0 and 255.
    TGreyPicture picture{image.width() * scale, image.height() * scale, {}};
    picture.Pixels.resize(static_cast<size_t>(picture.Width) * picture.Height);
    for (int y = 0; y < picture.Height; ++y)
        for (int x = 0; x < picture.Width; ++x)
            picture.Pixels[static_cast<size_t>(y) * picture.Width + x] =
                static_cast<uint8_t>(qGray(image.pixel(x / scale, y / scale)));
    return DecodeWithZbar(picture, true);
}

TEST(QRCodeBitmap, RendersOnePixelPerModuleWithQuietZone)
{
    TQRCodeBitmap bitmap;
    bitmap.SetText(LocalAddress);
    bitmap.Render();
    const QImage& image = bitmap.Bitmap();
    // 37 = 29 modules plus 4 light pixels on each side. That places the dark module at module (8,
    // 21) on pixel (12, 25), and the finder corner on pixel (4, 4).
    ASSERT_EQ(image.width(), 37);
    ASSERT_EQ(image.height(), 37);
    EXPECT_EQ(image.pixel(12, 25), qRgb(0, 0, 0)); // the dark module
    EXPECT_EQ(image.pixel(4, 4), qRgb(0, 0, 0));
    for (int i = 0; i < 37; ++i) {
        EXPECT_EQ(image.pixel(i, 0), qRgb(255, 255, 255));
        EXPECT_EQ(image.pixel(36, i), qRgb(255, 255, 255));
    }
    // Render draws only pure black or pure white.
    for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_TRUE(image.pixel(x, y) == qRgb(0, 0, 0) || image.pixel(x, y) == qRgb(255, 255, 255));
    EXPECT_EQ(Decode(image), std::vector<std::string>{LocalAddress});
}

TEST(QRCodeBitmap, RenderingAgainGivesTheSamePicture)
{
    TQRCodeBitmap bitmap;
    bitmap.SetText(LocalAddress);
    bitmap.Render();
    const QImage first = bitmap.Bitmap();
    bitmap.Render();
    // QImage equality compares the pixels, so a second Render must give identical output.
    EXPECT_EQ(bitmap.Bitmap(), first);
    EXPECT_EQ(bitmap.Text(), LocalAddress);
}

TEST(QRCodeBitmap, EmptyTextGivesAnEmptyPicture)
{
    TQRCodeBitmap bitmap;
    bitmap.Render();
    // A previous non-empty render must not survive setting empty text.
    EXPECT_EQ(bitmap.Bitmap().width(), 0);
    EXPECT_EQ(bitmap.Bitmap().height(), 0);
    bitmap.SetText(LocalAddress);
    bitmap.Render();
    bitmap.SetText(std::string());
    bitmap.Render();
    EXPECT_EQ(bitmap.Bitmap().width(), 0);
}

TEST(QRCodeBitmap, TextKeepsAtMost255Characters)
{
    struct {
        const char* name;
        std::string text, kept;
    } cases[] = {
        {"ascii", std::string(300, 'a'), std::string(255, 'a')},
        {"exactly 255", std::string(255, 'b'), std::string(255, 'b')},
        {"multi-byte last character", std::string(254, 'c') + "é€", std::string(254, 'c') + "é"},
        {"all multi-byte", [] { std::string s; for (int i = 0; i < 260; ++i) s += "€"; return s; }(),
         [] { std::string s; for (int i = 0; i < 255; ++i) s += "€"; return s; }()},
    };
    for (const auto& c : cases) {
        TQRCodeBitmap bitmap;
        bitmap.SetText(c.text);
        EXPECT_EQ(bitmap.Text(), c.kept) << c.name;
    }
    TQRCodeBitmap bitmap;
    // The QString overload applies the same 255-character limit.
    bitmap.SetText(QString(400, QChar(u'ж')));
    EXPECT_EQ(QString::fromStdString(bitmap.Text()), QString(255, QChar(u'ж')));
}

TEST(QRCodeBitmap, Utf8TextIsEncodedFromItsCharacters)
{
    struct {
        std::string text, payload;
    } cases[] = {
        {"Grüße", "Gr\xFC\xDF" "e"},                  // all below 256: Latin-1 bytes
        {"5 €", "\xEF\xBB\xBF" "5 €"},                // beyond: UTF-8 after a byte-order mark
        {"HTTP://A.B/C", "HTTP://A.B/C"},
    };
    for (const auto& c : cases) {
        TQRCodeBitmap bitmap;
        bitmap.SetText(c.text);
        bitmap.Render();
        EXPECT_EQ(Decode(bitmap.Bitmap()), std::vector<std::string>{c.payload}) << c.text;
    }
}

// A byte-order mark at the start is a character of the text, not a marker.
TEST(QRCodeBitmap, LeadingByteOrderMarkIsEncoded)
{
    struct {
        std::string text;
        std::u16string wide;
    } cases[] = {
        {"\xEF\xBB\xBF" "abc", u"\uFEFFabc"},
        {"\xEF\xBB\xBF", u"\uFEFF"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", u"\uFEFF\uFEFF"},
    };
    for (const auto& c : cases) {
        T2DBooleanArray modules;
        // The reference symbol comes from the UTF-16 text, and its modules are indexed [x][y].
        EncodeToModules(c.wide, eoAuto, modules);
        ASSERT_FALSE(modules.empty());
        const int side = static_cast<int>(modules.size());
        TQRCodeBitmap bitmap;
        bitmap.SetText(c.text);
        bitmap.Render();
        const QImage& image = bitmap.Bitmap();
        // The picture must be the reference side plus one quiet zone on each side.
        ASSERT_EQ(image.width(), side + 2 * TQRCodeBitmap::QuietZone) << c.text;
        bool same = true;
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y) {
                const QRgb expected = modules[x][y] ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
                same = same && image.pixel(x + TQRCodeBitmap::QuietZone, y + TQRCodeBitmap::QuietZone) == expected;
            }
        EXPECT_TRUE(same) << c.text;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Keeps any QT_QPA_PLATFORM the caller set; otherwise "offscreen" lets QGuiApplication start
    // without a display.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
