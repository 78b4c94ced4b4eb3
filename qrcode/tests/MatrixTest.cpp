/*
 * Checks the layout work of TMatrixUtil. FunctionLayout places everything but the data on a matrix
 * set to Empty (-1), so the cells still at -1 are the data capacity. Tests compare that count with
 * a closed formula and find alignment patterns at the centres in AlignmentCentreTable. They read
 * timing, format and version cells back, and check that BuildSymbol fills every cell, sets the
 * dark module, replaces earlier layouts and refuses oversized streams. One test renders every mask
 * and decodes it with zbar.
 */
#include "ByteMatrix.h"
#include "Encoder.h"
#include "ZbarDecoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TErrorCorrectionLevel LevelL()
{
    TErrorCorrectionLevel level;
    level.FormatBits = 1;
    return level;
}

// Everything but the data: the cells left empty are the data capacity.
TByteMatrix FunctionLayout(int version)
{
    // The side grows by 4 modules per version: version 1 gives 21, version 40 gives 177.
    const int s = 17 + 4 * version;
    TByteMatrix matrix(s, s);
    TMatrixUtil util;
    // Starting from all -1 matters: any cell the function patterns don't touch stays -1 and is
    // counted as data.
    util.EmptyMatrix(matrix);
    util.PlaceFunctionPatterns(version, matrix);
    // The mask value makes no difference here: the format cells are the same for every mask, and
    // only -1 cells are counted.
    util.PlaceFormatInfo(LevelL(), 0, matrix);
    util.PlaceVersionInfo(version, matrix);
    EXPECT_FALSE(util.ErrorFlag);
    return matrix;
}

int EmptyCells(const TByteMatrix& matrix)
{
    int n = 0;
    for (int y = 0; y < matrix.Height(); ++y)
        for (int x = 0; x < matrix.Width(); ++x)
            n += matrix.Cell(x, y) == -1;
    return n;
}

bool AlignmentPatternAt(const TByteMatrix& m, int cx, int cy)
{
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            // The 5×5 pattern is dark at the centre and on the outer ring, and light on the ring
            // at distance 1.
            const bool ring = std::max(std::abs(dx), std::abs(dy)) == 1;
            if (m.Cell(cx + dx, cy + dy) != (ring ? 0 : 1))
                return false;
        }
    return true;
}

TBitArray RandomStream(int bytes, unsigned seed)
{
    std::mt19937 random(seed);
    TBitArray bits;
    for (int i = 0; i < bytes; ++i)
        bits.AddBits(random() & 0xFF, 8);
    return bits;
}

TEST(Matrix, NewMatrixIsLightAndCellsReadBack)
{
    // Width 3, height 2; a new matrix starts light (0).
    TByteMatrix m(3, 2);
    EXPECT_EQ(m.Cell(2, 1), 0);
    m.PutBit(2, 1, true);
    m.PutValue(0, 1, TByteMatrix::Empty);
    EXPECT_EQ(m.Cell(2, 1), 1);
    EXPECT_EQ(m.Cell(0, 1), -1);
    // The index is y × width + x = 1 × 3 + 2 = 5.
    EXPECT_EQ(m.GetRows()[1 * 3 + 2], 1); // row-major: [y][x]
    m.Fill(0);
    EXPECT_EQ(m.Cell(2, 1), 0);
}

TEST(Matrix, EmptyCellsAreTheDataCapacityOfEveryVersion)
{
    for (int v = 1; v <= 40; ++v) {
        // Version 1 gives (16 + 128) × 1 + 64 = 208 free cells. Version 2 starts at 384, then
        // removes (25 × 2 - 10) × 2 - 55 = 25 for its single alignment pattern, leaving 359; both
        // values are checked below.
        int modules = (16 * v + 128) * v + 64;
        if (v >= 2) {
            const int alignments = v / 7 + 2;
            modules -= (25 * alignments - 10) * alignments - 55;
            // From version 7 on, the two 6×3 version blocks take another 36 cells.
            if (v >= 7)
                modules -= 36;
        }
        EXPECT_EQ(EmptyCells(FunctionLayout(v)), modules) << v;
    }
    EXPECT_EQ(EmptyCells(FunctionLayout(1)), 208);
    EXPECT_EQ(EmptyCells(FunctionLayout(2)), 359);
}

TEST(Matrix, AlignmentPatternsPerVersion)
{
    struct {
        int from, to, count;
    } rows[] = {{1, 1, 0}, {2, 6, 1}, {7, 13, 6}, {14, 20, 13}, {21, 27, 22}, {28, 34, 33}, {35, 40, 46}};
    for (const auto& r : rows)
        for (int v = r.from; v <= r.to; ++v) {
            const TByteMatrix m = FunctionLayout(v);
            int count = 0;
            // The rows are indexed by version - 1; negative entries are unused slots.
            for (int cy : AlignmentCentreTable[v - 1])
                for (int cx : AlignmentCentreTable[v - 1])
                    if (cx >= 0 && cy >= 0)
                        count += AlignmentPatternAt(m, cx, cy);
            EXPECT_EQ(count, r.count) << v;
        }
    EXPECT_TRUE(AlignmentPatternAt(FunctionLayout(2), 18, 18));
    const TByteMatrix v7 = FunctionLayout(7);
    EXPECT_TRUE(AlignmentPatternAt(v7, 22, 6));
    EXPECT_TRUE(AlignmentPatternAt(v7, 6, 22));
}

TEST(Matrix, TimingPatterns)
{
    for (int v : {1, 7, 40}) {
        const TByteMatrix m = FunctionLayout(v);
        const int s = m.Width();
        // The timing row and column run between the separators, from 8 to s - 9. Even indexes are
        // dark.
        for (int i = 8; i <= s - 9; ++i) {
            EXPECT_EQ(m.Cell(i, 6), i % 2 == 0 ? 1 : 0) << v << " x " << i;
            EXPECT_EQ(m.Cell(6, i), i % 2 == 0 ? 1 : 0) << v << " y " << i;
        }
    }
}

TEST(Matrix, FormatWordsOfLevelLAndTheirTwoCopies)
{
    const int words[8] = {0x77C4, 0x72F3, 0x7DAA, 0x789D, 0x662F, 0x6318, 0x6C41, 0x6976};
    // The first copy's positions skip (8, 6) and (6, 8), which belong to the timing patterns.
    const int first[15][2] = {{8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}, {8, 8},
                              {7, 8}, {5, 8}, {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8}};
    for (int mask = 0; mask < 8; ++mask) {
        TMatrixUtil util;
        TBitArray bits;
        util.FormatInfoBits(LevelL(), mask, bits);
        ASSERT_EQ(bits.BitCount(), 15);
        int word = 0;
        // Bit 0 of the stream becomes the most significant bit of the word.
        for (int i = 0; i < 15; ++i)
            word = (word << 1) | bits.BitAt(i);
        EXPECT_EQ(word, words[mask]) << mask;

        // A version-2 side; the second copy's positions are computed from s.
        const int s = 25;
        TByteMatrix m(s, s);
        util.EmptyMatrix(m);
        util.PlaceFormatInfo(LevelL(), mask, m);
        for (int k = 0; k < 15; ++k) {
            // Bit k counts from the least significant end. Bits 0 to 7 run along row 8 from x = s
            // - 1 leftwards. Bits 8 to 14 run down column 8 from y = s - 7 to the bottom row; with
            // s = 25, bit 8 is at y = 18.
            const int bit = (words[mask] >> k) & 1;
            EXPECT_EQ(m.Cell(first[k][0], first[k][1]), bit) << mask << " bit " << k;
            if (k < 8)
                EXPECT_EQ(m.Cell(s - 1 - k, 8), bit) << mask << " bit " << k;
            else
                EXPECT_EQ(m.Cell(8, s - 15 + k), bit) << mask << " bit " << k;
        }
    }
}

TEST(Matrix, VersionWordsAndTheirTwoBlocks)
{
    const int words[34] = {0x07C94, 0x085BC, 0x09A99, 0x0A4D3, 0x0BBF6, 0x0C762, 0x0D847, 0x0E60D, 0x0F928,
                           0x10B78, 0x1145D, 0x12A17, 0x13532, 0x149A6, 0x15683, 0x168C9, 0x177EC, 0x18EC4,
                           0x191E1, 0x1AFAB, 0x1B08E, 0x1CC1A, 0x1D33F, 0x1ED75, 0x1F250, 0x209D5, 0x216F0,
                           0x228BA, 0x2379F, 0x24B0B, 0x2542E, 0x26A64, 0x27541, 0x28C69};
    for (int v = 7; v <= 40; ++v) {
        const TByteMatrix m = FunctionLayout(v);
        const int s = m.Width();
        const int word = words[v - 7];
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 3; ++j) {
                // Bit 3i + j goes to (i, s - 11 + j) and to its transpose. For version 7 (s = 45),
                // the bottom-left block covers x 0..5 and y 34..36.
                const int bit = (word >> (3 * i + j)) & 1;
                ASSERT_EQ(m.Cell(i, s - 11 + j), bit) << v;
                ASSERT_EQ(m.Cell(s - 11 + j, i), bit) << v;
            }
    }
    // Below version 7 those cells stay for the data.
    const TByteMatrix v6 = FunctionLayout(6);
    EXPECT_EQ(v6.Cell(0, v6.Width() - 11), -1);
}

TEST(Matrix, CheckBitsAndBitLengths)
{
    // BitLength is the position of the highest set bit: 0x537 has 0x400 as its top bit, so 11. The
    // top bit of an unsigned 32-bit value gives 32.
    EXPECT_EQ(TMatrixUtil::BitLength(0), 0);
    EXPECT_EQ(TMatrixUtil::BitLength(1), 1);
    EXPECT_EQ(TMatrixUtil::BitLength(0x537), 11);
    EXPECT_EQ(TMatrixUtil::BitLength(0x80000000u), 32);
    EXPECT_EQ(TMatrixUtil::BCHRemainder(7, 0x1F25), 0xC94);
    EXPECT_EQ(TMatrixUtil::BCHRemainder(0, 0x537), 0);
}

TEST(Matrix, DarkModuleAndNoEmptyCellForEveryVersionAndMask)
{
    for (int v = 1; v <= 40; ++v) {
        const auto version = TVersion::VersionByNumber(v);
        // Seeding with v makes each version's stream different but repeatable. The stream is
        // exactly the version's codeword count.
        const TBitArray stream = RandomStream(version->CodewordCount(), v);
        const int s = version->SideLength();
        // The same matrix is reused for all eight masks, so each BuildSymbol call must overwrite
        // every cell.
        TByteMatrix m(s, s);
        for (int mask = 0; mask < 8; ++mask) {
            TMatrixUtil util;
            util.BuildSymbol(stream, LevelL(), v, mask, m);
            ASSERT_FALSE(util.ErrorFlag) << v;
            // (8, s - 8) must be dark whatever the mask.
            ASSERT_EQ(m.Cell(8, s - 8), 1) << v << " mask " << mask;
            ASSERT_EQ(EmptyCells(m), 0) << v << " mask " << mask;
        }
    }
}

TEST(Matrix, SecondLayoutReplacesTheFirst)
{
    // 44 bytes is version 2's full stream: 44 × 8 = 352 of its 359 data cells.
    const TBitArray stream = RandomStream(44, 2);
    TByteMatrix twice(25, 25);
    TByteMatrix once(25, 25);
    TMatrixUtil().BuildSymbol(stream, LevelL(), 2, 3, twice);
    TMatrixUtil().BuildSymbol(stream, LevelL(), 2, 5, twice);
    TMatrixUtil().BuildSymbol(stream, LevelL(), 2, 5, once);
    // Building mask 3 first and then mask 5 must give exactly a fresh mask-5 build.
    EXPECT_TRUE(std::equal(twice.GetRows().begin(), twice.GetRows().end(), once.GetRows().begin()));
}

TEST(Matrix, DataPlacementFillsTheStreamAndZeroRemainderBits)
{
    // Version 2 with mask 1 (rows y even are inverted): the first bits go to the
    // bottom-right pair upwards; the 7 remainder cells hold 0 before masking.
    TBitArray stream;
    stream.AddBits(0b1100, 4);
    // Pads the stream to 352 bits, which is 44 codewords. The 7 cells left over are remainder
    // cells.
    for (int i = 4; i < 352; ++i)
        stream.AddBit(false);
    TByteMatrix m(25, 25);
    TMatrixUtil util;
    util.BuildSymbol(stream, LevelL(), 2, 1, m);
    EXPECT_FALSE(util.ErrorFlag);
    // y = 24 is even: inverted. Bits 1, 1 at (24, 24), (23, 24); then 0, 0 at y = 23.
    EXPECT_EQ(m.Cell(24, 24), 0);
    EXPECT_EQ(m.Cell(23, 24), 0);
    EXPECT_EQ(m.Cell(24, 23), 0);
    EXPECT_EQ(m.Cell(23, 23), 0);
    // Bit 4, a 0, is the first one in row 22, an even row, so masking turns it dark.
    EXPECT_EQ(m.Cell(24, 22), 1);

    // One byte more than version 2 holds.
    TBitArray tooLong = RandomStream(45, 1);
    TMatrixUtil overflow;
    overflow.BuildSymbol(tooLong, LevelL(), 2, 1, m);
    EXPECT_TRUE(overflow.ErrorFlag);
}

TEST(Matrix, EveryMaskDecodes)
{
    // The mask conditions checked by a decoder: each one forced in turn.
    TEncoder encoder;
    TDataCodewords data;
    ASSERT_TRUE(encoder.BuildDataCodewords(u"HELLO WORLD 0123456789", eoAuto, LevelL(), data));
    const int v = data.Version->Number();
    const int total = data.Version->CodewordCount();
    const TECBlocks& blocks = data.Version->BlocksForLevel(LevelL());
    TBitArray stream;
    // Interleaves with the level-L block layout of whatever version BuildDataCodewords chose.
    encoder.InterleaveBlocks(data.Bits, total, total - blocks.TotalECCodewords(), blocks.BlockCount(), stream);
    const int s = data.Version->SideLength();
    for (int mask = 0; mask < 8; ++mask) {
        TByteMatrix m(s, s);
        TMatrixUtil().BuildSymbol(stream, LevelL(), v, mask, m);
        // Four pixels per module and a light border of four modules (16 pixels). The picture side
        // is s × 4 + 32.
        const int scale = 4, border = 4 * scale, side = s * scale + 2 * border;
        TGreyPicture picture{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side, 255)};
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                // Integer division rounds toward zero, so border pixels near the symbol also give
                // module 0 (for example (13 - 16) / 4 = 0). The explicit x >= border and y >=
                // border checks keep them light.
                const int mx = (x - border) / scale, my = (y - border) / scale;
                if (x >= border && y >= border && mx < s && my < s && m.Cell(mx, my) == 1)
                    picture.Pixels[static_cast<size_t>(y) * side + x] = 0;
            }
        EXPECT_EQ(DecodeWithZbar(picture, true), std::vector<std::string>{"HELLO WORLD 0123456789"}) << mask;
    }
}

TEST(Matrix, MaskConditionsOnAFewCells)
{
    struct {
        int x, y;
        bool masks[8];
    } cases[] = {
        {0, 0, {true, true, true, true, true, true, true, true}},
        {1, 0, {false, true, false, false, true, true, true, false}},
        {3, 2, {false, true, true, false, true, true, true, false}},
        {5, 1, {true, false, false, true, false, false, false, true}},
    };
    // The cell at (0, 0) is masked by all eight masks.
    for (const auto& c : cases)
        for (int mask = 0; mask < 8; ++mask)
            EXPECT_EQ(TMaskUtil::MaskApplies(mask, c.x, c.y), c.masks[mask]) << c.x << "," << c.y << " mask " << mask;
}

} // namespace
