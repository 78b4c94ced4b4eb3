// Symbols rendered from the module array must decode, with zbar, to exactly
// the bytes the encoder was meant to carry.
#include "QRCodeSymbol.h"
#include "TestText.h"
#include "ZbarDecoder.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr int PixelsPerModule = 4; // zbar misses some symbols at one pixel per module
constexpr int QuietZone = 4;

TGreyPicture Picture(const T2DBooleanArray& modules)
{
    const int side = static_cast<int>(modules.size());
    const int pixels = (side + 2 * QuietZone) * PixelsPerModule;
    TGreyPicture picture{pixels, pixels, std::vector<uint8_t>(static_cast<size_t>(pixels) * pixels, 255)};
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            if (modules[x][y]) // [x][y]: column first
                for (int dy = 0; dy < PixelsPerModule; ++dy)
                    for (int dx = 0; dx < PixelsPerModule; ++dx)
                        picture.Pixels[static_cast<size_t>((y + QuietZone) * PixelsPerModule + dy) * pixels
                                       + (x + QuietZone) * PixelsPerModule + dx] = 0;
    return picture;
}

int VersionOf(const T2DBooleanArray& modules)
{
    return (static_cast<int>(modules.size()) - 17) / 4;
}

// The payload bytes the automatic mode choice must produce for a text.
std::string ExpectedPayload(const std::u16string& text, const std::string& utf8)
{
    bool latin1 = !text.empty();
    for (char16_t c : text)
        latin1 = latin1 && c < 256;
    return latin1 ? Latin1(text) : "\xEF\xBB\xBF" + utf8;
}

struct Case {
    std::string name;
    std::string utf8;
};

std::vector<Case> FixedCorpus()
{
    const std::string path255 = "https://update.example.net/r/?rid=website&vid=310&bid=191006&p="
        + std::string(255 - 64, 'q');
    return {
        {"local address", "http://192.168.1.10:8016/u/abcdef.html"},
        {"short local address", "http://10.0.0.1:8016/d/qwerty.html"},
        {"longest local address", "http://255.255.255.255:8016/u/zzzzzz.html"},
        {"address without host", "http://:8016/d/abcdef.html"},
        {"secure address", "http://secure.example.net/3/u/abcdefghijklmnop/index.html?s=1"},
        {"url of 255 characters", path255},
        {"digits", "0123456789012345678901234567890123456789"},
        {"upper case", "HELLO WORLD $%*+-./: 0123456789"},
        {"one digit", "7"},
        {"latin-1", "Grüße aus Köln, ¿qué tal? © ± ÿ"},
        {"euro sign", "€"},
        {"cyrillic and kanji", "Привет, 日本語のテキスト"},
        {"outside the basic plane", "smile 😀 and ❤"},
    };
}

TEST(RoundTrip, FixedCorpusDecodesToTheEncodedBytes)
{
    for (const Case& c : FixedCorpus()) {
        SCOPED_TRACE(c.name);
        const std::u16string text = Utf16(c.utf8);
        T2DBooleanArray modules;
        EncodeToModules(text, 0, modules);
        ASSERT_FALSE(modules.empty());
        const TGreyPicture picture = Picture(modules);
        EXPECT_EQ(DecodeWithZbar(picture, true), std::vector<std::string>{ExpectedPayload(text, c.utf8)});
    }
}

TEST(RoundTrip, TextModeGivesBackUtf8WithoutTheByteOrderMark)
{
    for (const char* utf8 : {"€", "Привет, 日本語のテキスト", "smile 😀 and ❤", "http://192.168.1.10:8016/u/abcdef.html"}) {
        SCOPED_TRACE(utf8);
        T2DBooleanArray modules;
        EncodeToModules(Utf16(utf8), 0, modules);
        EXPECT_EQ(DecodeWithZbar(Picture(modules), false), std::vector<std::string>{utf8});
    }
}

// For each version, a text that fills it exactly in one of the modes, so every
// version from 1 to 40 is laid out and read back.
std::string FillerFor(int version, int& mode)
{
    auto v = TVersion::VersionByNumber(version);
    TErrorCorrectionLevel l;
    l.FormatBits = 1;
    const int capacityBits = 8 * (v->CodewordCount() - v->BlocksForLevel(l).TotalECCodewords());
    mode = version % 4;
    const TQRMode qrMode = mode == 0 ? mdNumeric : (mode == 1 ? mdAlphanumeric : mdByte);
    const int available = capacityBits - 4 - CountFieldWidth(qrMode, *v);
    std::string text;
    switch (mode) {
    case 0: { // numeric: 10 bits per three digits, 7 for two, 4 for one
        const int rest = available % 10;
        const int digits = available / 10 * 3 + (rest >= 7 ? 2 : rest >= 4 ? 1 : 0);
        for (int i = 0; i < digits; ++i)
            text.push_back(static_cast<char>('0' + (i * 7 + version) % 10));
        break;
    }
    case 1: { // alphanumeric: 11 bits per pair, 6 for one
        const int chars = available / 11 * 2 + (available % 11 >= 6 ? 1 : 0);
        const std::string set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
        for (int i = 0; i < chars; ++i)
            text.push_back(set[(i * 13 + version) % set.size()]);
        break;
    }
    case 2: { // Latin-1, one byte per character
        const int bytes = available / 8;
        text = "http://host/é";
        for (int i = 1; static_cast<int>(Utf16(text).size()) < bytes; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        break;
    }
    default: { // UTF-8 with byte-order mark: 3 + the UTF-8 bytes
        const int bytes = available / 8 - 3;
        text = "€";
        while (static_cast<int>(text.size()) < bytes)
            text.push_back(static_cast<char>('a' + text.size() % 26));
        break;
    }
    }
    return text;
}

TEST(RoundTrip, EveryVersionFilledToCapacityDecodes)
{
    std::set<int> versions;
    for (int version = 1; version <= 40; ++version) {
        int mode = 0;
        const std::string utf8 = FillerFor(version, mode);
        SCOPED_TRACE("version " + std::to_string(version) + ", mode " + std::to_string(mode));
        const std::u16string text = Utf16(utf8);
        T2DBooleanArray modules;
        EncodeToModules(text, 0, modules);
        ASSERT_EQ(VersionOf(modules), version); // exactly full: the smallest version that holds it
        versions.insert(VersionOf(modules));
        const std::string expected = mode >= 2 ? ExpectedPayload(text, utf8) : utf8;
        EXPECT_EQ(DecodeWithZbar(Picture(modules), true), std::vector<std::string>{expected});

        // One more character needs the next version.
        if (version < 40) {
            T2DBooleanArray bigger;
            EncodeToModules(text + (mode == 1 ? u"A" : u"1"), 0, bigger);
            EXPECT_EQ(VersionOf(bigger), version + 1);
        }
    }
    EXPECT_EQ(versions.size(), 40u);
}

} // namespace
