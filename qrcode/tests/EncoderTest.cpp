/*
 * Tests TEncoder's data-codeword stage and its helpers at level L. They cover mode choice and the
 * option rewrite, filtering, alphanumeric values, mode indicators and count widths, padding to
 * capacity, the error flag on inconsistent input, the smallest fitting version, and the full
 * Encode into a TQRCode. Codeword expectations are written as their leading bytes, and Pad
 * supplies the alternating 0xEC/0x11 fill up to the data capacity.
 */
#include "Encoder.h"
#include "TestText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<int>;

// FormatBits 1 stands for level L, the only level these tests encode with.
TErrorCorrectionLevel LevelL()
{
    TErrorCorrectionLevel level;
    level.FormatBits = 1;
    return level;
}

Bytes Codewords(const TBitArray& bits)
{
    TByteArray bytes(bits.ByteCount());
    // Only whole bytes are copied; a trailing partial byte stays 0 in the sized array.
    bits.CopyToBytes(0, bytes, 0, bits.BitCount() / 8);
    return Bytes(bytes.begin(), bytes.end());
}

Bytes Pad(Bytes start, int total)
{
    // Pads alternate starting with 0xEC: three missing bytes become EC 11 EC.
    for (int i = 0; static_cast<int>(start.size()) < total; ++i)
        start.push_back(i % 2 == 0 ? 0xEC : 0x11);
    return start;
}

TEST(Encoder, DataCodewordsOfKnownTexts)
{
    struct {
        const char* name;
        std::string text;
        int option;
        TQRMode mode;
        int optionAfter;
        int version;
        Bytes codewords; // the start; the rest up to capacity are pads
    } cases[] = {
        {"digits", "01234567", eoAuto, mdNumeric, eoAuto, 1, {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80}},
        {"alphanumeric", "HELLO WORLD", eoAuto, mdAlphanumeric, eoAuto, 1,
         {0x20, 0x5B, 0x0B, 0x78, 0xD1, 0x72, 0xDC, 0x4D, 0x43, 0x40}},
        {"letter and digit", "A0", eoAuto, mdAlphanumeric, eoAuto, 1, {0x20, 0x11, 0xC2, 0x00}},
        {"forced numeric drops the letter", "12a3", eoNumeric, mdNumeric, eoNumeric, 1, {0x10, 0x0C, 0x7B, 0x00}},
        {"euro sign", "€", eoAuto, mdByte, eoUTF8WithBOM, 1,
         {0x40, 0x6E, 0xFB, 0xBB, 0xFE, 0x28, 0x2A, 0xC0}},
        {"empty text", "", eoAuto, mdByte, eoUTF8WithBOM, 1, {0x40, 0x3E, 0xFB, 0xBB, 0xF0}},
        {"forced UTF-8 without mark", "é", eoUTF8Plain, mdByte, eoUTF8Plain, 1, {0x40, 0x2C, 0x3A, 0x90}},
        {"forced Latin-1 drops the euro", "a€b", eoLatin1, mdByte, eoLatin1, 1, {0x40, 0x26, 0x16, 0x20}},
    };
    // Example, 01234567: indicator 0001, the count 8 in ten bits, 012 and 345 in ten bits each, 67
    // in seven, then the four-bit terminator, giving 10 20 0C 56 61 80. The euro sign's count is
    // 6: three mark bytes plus its three UTF-8 bytes. Forced Latin-1 keeps only a and b, so its
    // count is 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEncoder encoder;
        TDataCodewords data;
        ASSERT_TRUE(encoder.BuildDataCodewords(Utf16(c.text), c.option, LevelL(), data));
        EXPECT_EQ(data.Mode, c.mode);
        EXPECT_EQ(data.Option, c.optionAfter);
        EXPECT_EQ(data.Version->Number(), c.version);
        // Version 1 at L holds 19 data codewords (152 bits), so every case is padded to 19.
        EXPECT_EQ(Codewords(data.Bits), Pad(c.codewords, 19));
        EXPECT_FALSE(encoder.ErrorFlag);
    }
}

TEST(Encoder, LocalAddressIsLatin1ByteModeInVersion3)
{
    // Each text has lower-case letters, so it needs byte mode. Every code unit is below 0x100, so
    // Latin-1 is chosen and no mark is written.
    for (const char* address : {"http://192.168.1.10:8016/u/abcdef.html", "http://1.2.3.4:8016/d/abcdef.html",
                                "http://255.255.255.255:8016/u/abcdef.html"}) {
        TEncoder encoder;
        TDataCodewords data;
        const std::u16string text = Utf16(address);
        ASSERT_TRUE(encoder.BuildDataCodewords(text, eoAuto, LevelL(), data));
        EXPECT_EQ(data.Mode, mdByte);
        EXPECT_EQ(data.Option, eoLatin1);
        EXPECT_EQ(data.Version->Number(), 3) << address;
        const Bytes cw = Codewords(data.Bits);
        // Indicator 0100, count in 8 bits, then the bytes themselves, no mark.
        EXPECT_EQ(cw[0], 0x40 | (static_cast<int>(text.size()) >> 4));
        EXPECT_EQ(cw[1] >> 4, static_cast<int>(text.size()) & 0xF);
        // The first character's eight bits straddle the low nibble of the second codeword and the
        // high nibble of the third.
        EXPECT_EQ(((cw[1] & 0xF) << 4) | (cw[2] >> 4), 'h');
    }
}

TEST(Encoder, PickModeOrderAndOptionRewrite)
{
    struct {
        std::string text;
        int option;
        TQRMode mode;
        int optionAfter;
    } cases[] = {
        {"0123", eoAuto, mdNumeric, eoAuto},
        {"0123A", eoAuto, mdAlphanumeric, eoAuto},
        {"HTTP://X.Y/Z", eoAuto, mdAlphanumeric, eoAuto},
        {"abc", eoAuto, mdByte, eoLatin1},
        {"ÿ", eoAuto, mdByte, eoLatin1},
        {"Ā", eoAuto, mdByte, eoUTF8WithBOM},
        {"", eoAuto, mdByte, eoUTF8WithBOM},
        {"abc", eoNumeric, mdNumeric, eoNumeric},
        {"abc", eoAlphanumeric, mdAlphanumeric, eoAlphanumeric},
        {"123", eoLatin1, mdByte, eoLatin1},
        {"123", eoUTF8Plain, mdByte, eoUTF8Plain},
        {"123", 9, mdByte, 9},
    };
    // ÿ (0xFF) still fits Latin-1, while Ā (0x100) and the empty text take UTF-8 with a mark. Here
    // only eoAuto is rewritten, and an unknown option such as 9 falls to byte mode unchanged.
    for (const auto& c : cases) {
        int option = c.option;
        EXPECT_EQ(TEncoder::PickMode(Utf16(c.text), option), c.mode) << c.text << " " << c.option;
        EXPECT_EQ(option, c.optionAfter) << c.text << " " << c.option;
    }
}

TEST(Encoder, FilterKeepsWhatTheModeCarries)
{
    struct {
        std::string text;
        TQRMode mode;
        int option;
        std::string kept;
    } cases[] = {
        {"1a2 3", mdNumeric, eoNumeric, "123"},
        {"Ab0 $z:", mdAlphanumeric, eoAlphanumeric, "A0 $:"},
        {"a€é", mdByte, eoLatin1, "aé"},
        {"a€é", mdByte, eoUTF8WithBOM, "a€é"},
        {"a€é", mdByte, eoUTF8Plain, "a€é"},
        {"abc", mdByte, eoNumeric, ""},
        {"abc", mdKanji, eoAuto, ""},
    };
    // Alphanumeric keeps digits, capitals, space, $ and : and drops lower case. Latin-1 drops the
    // euro sign. Byte mode with a numeric option, and kanji, keep nothing.
    for (const auto& c : cases)
        EXPECT_EQ(TEncoder::FilterForMode(Utf16(c.text), c.mode, c.option), Utf16(c.kept)) << c.text;
}

TEST(Encoder, AlphanumericValues)
{
    const std::string set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    // Each of the 45 characters maps to its index in the set. Anything else, including lower case,
    // codes past the set and negative codes, gives -1.
    for (size_t i = 0; i < set.size(); ++i)
        EXPECT_EQ(TEncoder::AlnumValue(set[i]), static_cast<int>(i)) << set[i];
    for (int code : {int('a'), int('z'), int('#'), int('@'), int('_'), 0, 95, 96, 0x20AC, -1})
        EXPECT_EQ(TEncoder::AlnumValue(code), -1) << code;
}

TEST(Encoder, ModeIndicatorsAndCountWidths)
{
    const auto v9 = TVersion::VersionByNumber(9);
    const auto v10 = TVersion::VersionByNumber(10);
    const auto v26 = TVersion::VersionByNumber(26);
    const auto v27 = TVersion::VersionByNumber(27);
    struct {
        TQRMode mode;
        int indicator, w9, w10, w26, w27;
    } rows[] = {
        {mdTerminator, 0, 0, 0, 0, 0},   {mdNumeric, 1, 10, 12, 12, 14}, {mdAlphanumeric, 2, 9, 11, 11, 13},
        {mdStructuredAppend, 3, 0, 0, 0, 0}, {mdByte, 4, 8, 16, 16, 16}, {mdECI, 7, 0, 0, 0, 0},
        {mdKanji, 8, 8, 10, 10, 12},     {mdFNC1First, 5, 0, 0, 0, 0},   {mdFNC1Second, 9, 0, 0, 0, 0},
        {mdHanzi, 13, 8, 10, 10, 12},
    };
    // Count widths change between versions 9 and 10 and between 26 and 27; modes without a
    // character count report width 0.
    for (const auto& r : rows) {
        EXPECT_EQ(ModeIndicatorOf(r.mode), r.indicator) << int(r.mode);
        EXPECT_EQ(CountFieldWidth(r.mode, *v9), r.w9) << int(r.mode);
        EXPECT_EQ(CountFieldWidth(r.mode, *v10), r.w10) << int(r.mode);
        EXPECT_EQ(CountFieldWidth(r.mode, *v26), r.w26) << int(r.mode);
        EXPECT_EQ(CountFieldWidth(r.mode, *v27), r.w27) << int(r.mode);
    }
}

TEST(Encoder, PaddingFillsTheCapacityExactly)
{
    struct {
        int bits, dataBytes, addedZeros;
        Bytes pads;
    } cases[] = {
        {152, 19, 0, {}},           // full: no terminator, no pad
        {151, 19, 1, {}},           // one bit free: one terminator bit
        {149, 19, 3, {}},           // three bits free
        {148, 19, 4, {}},           // four: the whole terminator
        {12, 3, 4, {0xEC}},         // terminator ends on a byte
        {13, 4, 11, {0xEC}},        // terminator, then zeros to the byte
        {12, 6, 4, {0xEC, 0x11, 0xEC, 0x11}},
    };
    // Example, 13 bits in 4 bytes: four terminator zeros reach 17 bits, seven more zeros reach 24,
    // then one 0xEC pad fills 32, so 11 zeros in all. With 151 bits only one terminator bit fits.
    for (const auto& c : cases) {
        TEncoder encoder;
        TBitArray bits;
        for (int i = 0; i < c.bits; ++i)
            bits.AddBit(true);
        encoder.PadToCapacity(c.dataBytes, bits);
        EXPECT_FALSE(encoder.ErrorFlag);
        ASSERT_EQ(bits.BitCount(), 8 * c.dataBytes) << c.bits;
        for (int i = c.bits; i < c.bits + c.addedZeros; ++i)
            EXPECT_FALSE(bits.BitAt(i)) << c.bits << " bit " << i;
        const Bytes all = Codewords(bits);
        EXPECT_EQ(Bytes(all.end() - c.pads.size(), all.end()), c.pads) << c.bits;
    }
}

TEST(Encoder, InconsistenciesSetTheFlagAndAppendNothing)
{
    {
        TEncoder encoder;
        TBitArray bits;
        bits.AddBits(0, 20);
        // 20 bits already exceed 2 bytes (16 bits), so the flag is set and nothing is appended.
        encoder.PadToCapacity(2, bits);
        EXPECT_TRUE(encoder.ErrorFlag);
        EXPECT_EQ(bits.BitCount(), 20);
    }
    {
        TEncoder encoder;
        TBitArray bits;
        encoder.AddCharCount(256, 9, bits, mdByte); // 8 bits hold 255 at most
        EXPECT_TRUE(encoder.ErrorFlag);
        EXPECT_EQ(bits.BitCount(), 0);
        TEncoder fits;
        // Version 10 widens the byte count to 16 bits, so 256 fits; this second encoder appends to
        // the same still-empty array.
        fits.AddCharCount(256, 10, bits, mdByte);
        EXPECT_FALSE(fits.ErrorFlag);
        EXPECT_EQ(bits.BitCount(), 16);
    }
    {
        TEncoder encoder;
        TBitArray bits;
        encoder.AddAlnumPairs(u"AB" u"c" u"D", bits); // stops at the lower-case letter
        EXPECT_TRUE(encoder.ErrorFlag);
        // AB is one pair of 11 bits. c has no alphanumeric value, so the flag is set and D is
        // never reached.
        EXPECT_EQ(bits.BitCount(), 11);
    }
}

TEST(Encoder, VersionIsTheSmallestThatHoldsACountOfItsOwnWidth)
{
    // Around the 9/10 and 26/27 class boundaries, where the count field widens.
    const TErrorCorrectionLevel l = LevelL();
    struct {
        TQRMode mode;
        char16_t fill;
        int from, to;
    } ranges[] = {{mdByte, u'a', 200, 300}, {mdNumeric, u'7', 540, 600}, {mdAlphanumeric, u'Q', 1960, 2020},
                  {mdByte, u'a', 1340, 1400}};
    for (const auto& r : ranges) {
        for (int length = r.from; length <= r.to; ++length) {
            // Data bits are computed independently of the encoder: 8 per byte; 10 per three
            // digits, plus 4 or 7 for one or two left over; 11 per letter pair, plus 6 for an odd
            // one.
            const int dataBits = r.mode == mdByte      ? 8 * length
                : r.mode == mdNumeric                  ? length / 3 * 10 + (length % 3 == 2 ? 7 : length % 3 == 1 ? 4 : 0)
                                                       : length / 2 * 11 + (length % 2) * 6;
            int expected = 0;
            for (int v = 1; v <= 40 && expected == 0; ++v) {
                const auto version = TVersion::VersionByNumber(v);
                const int capacity = version->CodewordCount() - version->BlocksForLevel(l).TotalECCodewords();
                // The four indicator bits, the count at this version's width and the data must fit
                // the data capacity, which is the total codewords minus the level-L EC codewords.
                if (4 + CountFieldWidth(r.mode, *version) + dataBits <= 8 * capacity)
                    expected = v;
            }
            TEncoder encoder;
            TDataCodewords data;
            // The fill character decides the mode: a gives byte, 7 numeric, Q alphanumeric.
            ASSERT_TRUE(encoder.BuildDataCodewords(std::u16string(length, r.fill), eoAuto, l, data));
            ASSERT_EQ(data.Mode, r.mode);
            ASSERT_EQ(data.Version->Number(), expected) << int(r.mode) << " x " << length;
            ASSERT_FALSE(encoder.ErrorFlag) << length;
        }
    }
}

TEST(Encoder, TextBeyondVersion40LeavesTheCodeWithoutMatrix)
{
    TEncoder encoder;
    TQRCode code;
    encoder.Encode(std::u16string(2954, u'a'), eoAuto, LevelL(), code); // 2953 bytes is the most
    EXPECT_EQ(code.FinalMatrix(), nullptr);
    // The same encoder and TQRCode are reused after the failed encode, and the next text produces
    // a version-40 matrix.
    encoder.Encode(std::u16string(2953, u'a'), eoAuto, LevelL(), code);
    ASSERT_NE(code.FinalMatrix(), nullptr);
    EXPECT_EQ(code.VersionNumber, 40);
}

TEST(Encoder, ResultObjectHoldsTheChoices)
{
    TEncoder encoder;
    TQRCode code;
    // Before any encode the result holds these sentinel values and no level copy.
    EXPECT_EQ(code.DataMode, mdTerminator);
    EXPECT_EQ(code.VersionNumber, -1);
    EXPECT_EQ(code.ChosenMask, -1);
    EXPECT_EQ(code.LevelCopy(), nullptr);
    const TErrorCorrectionLevel level = LevelL();
    encoder.Encode(u"HELLO WORLD", eoAuto, level, code);
    EXPECT_EQ(code.DataMode, mdAlphanumeric);
    EXPECT_EQ(code.VersionNumber, 1);
    EXPECT_GE(code.ChosenMask, 0);
    EXPECT_LE(code.ChosenMask, 7);
    ASSERT_NE(code.LevelCopy(), nullptr);
    // The level is held as a separate copy, not the caller's object; AssignLevel replaces that
    // copy.
    EXPECT_NE(code.LevelCopy(), &level);
    EXPECT_EQ(code.LevelCopy()->FormatBits, 1);
    // Version 1 is 4 × 1 + 17 = 21 modules wide.
    EXPECT_EQ(code.FinalMatrix()->Width(), 21);

    TErrorCorrectionLevel other;
    other.FormatBits = 3;
    code.AssignLevel(other);
    EXPECT_EQ(code.LevelCopy()->FormatBits, 3);
}

} // namespace
