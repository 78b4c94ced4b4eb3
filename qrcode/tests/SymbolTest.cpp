/*
 * Checks TQRCodeSymbol, which pads the encoded module array with a quiet zone and answers IsDark
 * by row and column, along with the free EncodeToModules it builds on. SetText and SetOption
 * encode again only when their value changes, and EncodeCount counts those encodes; the quiet zone
 * only changes the padding and never re-encodes. Positions outside the symbol, and every position
 * of an empty symbol, read as light.
 */
#include "QRCodeSymbol.h"
#include "TestText.h"

#include <gtest/gtest.h>

namespace {

const std::u16string LocalAddress = u"http://192.168.1.10:8016/u/abcdef.html"; // version 3

TEST(Symbol, NewSymbolIsEmpty)
{
    TQRCodeSymbol symbol;
    EXPECT_EQ(symbol.RowCount(), 0);
    EXPECT_EQ(symbol.ColumnCount(), 0);
    EXPECT_EQ(symbol.QuietZoneWidth(), 4);
    EXPECT_EQ(symbol.Option(), eoAuto);
    for (int r = -1; r < 6; ++r)
        for (int c = -1; c < 6; ++c)
            EXPECT_FALSE(symbol.IsDark(r, c));
}

TEST(Symbol, Version3WithQuietZone)
{
    TQRCodeSymbol symbol;
    symbol.SetText(LocalAddress);
    // 29 modules for version 3 plus a quiet zone of 4 on each side gives 29 + 8 = 37.
    ASSERT_EQ(symbol.RowCount(), 37);
    ASSERT_EQ(symbol.ColumnCount(), 37);
    for (int i = 0; i < 37; ++i)
        for (int band : {0, 1, 2, 3, 33, 34, 35, 36}) {
            EXPECT_FALSE(symbol.IsDark(band, i));
            EXPECT_FALSE(symbol.IsDark(i, band));
        }
    EXPECT_TRUE(symbol.IsDark(4, 4));   // corner of the top-left finder
    EXPECT_TRUE(symbol.IsDark(25, 12)); // the dark module at x = 8, y = 21
    for (auto [row, column] : {std::pair{37, 5}, {5, 37}, {-1, 5}, {5, -1}, {100, 100}})
        EXPECT_FALSE(symbol.IsDark(row, column));
}

TEST(Symbol, ModulesAreIndexedColumnFirst)
{
    TErrorCorrectionLevel l;
    l.FormatBits = 1;
    TEncoder encoder;
    TQRCode code;
    encoder.Encode(LocalAddress, eoAuto, l, code);
    T2DBooleanArray modules;
    EncodeToModules(LocalAddress, eoAuto, modules);
    const TByteMatrix& m = *code.FinalMatrix();
    ASSERT_EQ(static_cast<int>(modules.size()), m.Width());
    bool symmetric = true;
    for (int x = 0; x < m.Width(); ++x)
        for (int y = 0; y < m.Height(); ++y) {
            ASSERT_EQ(modules[x][y], m.Cell(x, y) == 1) << x << "," << y;
            symmetric = symmetric && m.Cell(x, y) == m.Cell(y, x);
        }
    EXPECT_FALSE(symmetric); // so a transposed reading would have shown
}

TEST(Symbol, QuietZoneWidthBounds)
{
    TQRCodeSymbol symbol;
    symbol.SetText(LocalAddress);
    symbol.SetQuietZoneWidth(0);
    EXPECT_EQ(symbol.RowCount(), 29);
    // With width 0 there is no padding, so row 0, column 0 is the corner of the finder itself.
    EXPECT_TRUE(symbol.IsDark(0, 0));
    const int encodes = symbol.EncodeCount();
    // 101 and -1 lie outside 0 to 100 and are ignored, which leaves the 0 set above; none of these
    // calls encodes again.
    for (int width : {101, -1, 0}) {
        symbol.SetQuietZoneWidth(width);
        EXPECT_EQ(symbol.QuietZoneWidth(), 0);
        EXPECT_EQ(symbol.EncodeCount(), encodes) << width;
    }
    symbol.SetQuietZoneWidth(100);
    // A width of 100 on each side gives 29 + 200 = 229.
    EXPECT_EQ(symbol.RowCount(), 229);
}

TEST(Symbol, UnchangedValuesDoNotEncode)
{
    TQRCodeSymbol symbol;
    // Each value equals the default, so nothing is encoded and the symbol stays empty.
    symbol.SetText(u"");
    symbol.SetOption(eoAuto);
    symbol.SetQuietZoneWidth(4);
    EXPECT_EQ(symbol.EncodeCount(), 0);
    EXPECT_EQ(symbol.RowCount(), 0);
    symbol.SetText(LocalAddress);
    symbol.SetText(LocalAddress);
    EXPECT_EQ(symbol.EncodeCount(), 1);
    // A changed option encodes once more, and repeating it does not.
    symbol.SetOption(eoUTF8Plain);
    symbol.SetOption(eoUTF8Plain);
    EXPECT_EQ(symbol.EncodeCount(), 2);
}

TEST(Symbol, StoredOptionIsNotTheEncodersRewrite)
{
    TQRCodeSymbol symbol;
    symbol.SetText(u"abc"); // the encoder rewrites its copy to Latin-1
    EXPECT_EQ(symbol.Option(), eoAuto);
}

TEST(Symbol, TextThatFitsNoVersionLeavesTheModulesAsPassed)
{
    T2DBooleanArray modules = {{true}};
    // 3000 one-byte characters exceed the 2956 data codewords of version 40 at level L, so the
    // output is left untouched.
    EncodeToModules(std::u16string(3000, u'a'), eoAuto, modules);
    EXPECT_EQ(modules, (T2DBooleanArray{{true}}));
}

} // namespace
