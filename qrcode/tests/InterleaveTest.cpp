/*
 * Checks how TEncoder splits a data stream into Reed-Solomon blocks and interleaves them. Numbered
 * fills the stream with the byte values 1, 2, 3 and so on, so each output position shows which
 * input byte landed there. CheckInterleave rebuilds the expected order by hand and compares it
 * with the encoder's output. That order is the data columns across all blocks, then the EC columns
 * across all blocks, with the EC taken from MakeECBytes. The other tests compare BlockSizes with
 * hand-made tables and with every version's level-L groups, and check that bad input sets
 * ErrorFlag.
 */
#include "Encoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<int>;

// Data codewords 1, 2, ... D as a bit string.
TBitArray Numbered(int count)
{
    TBitArray bits;
    // Values past 255 wrap around, so a long stream repeats its byte values; the expected blocks
    // in CheckInterleave wrap the same way.
    for (int i = 1; i <= count; ++i)
        bits.AddBits(i & 0xFF, 8);
    return bits;
}

Bytes Codewords(const TBitArray& bits)
{
    // Reads the whole stream back as bytes, starting at bit 0, so it can be compared with plain
    // int vectors.
    TByteArray bytes(bits.ByteCount());
    bits.CopyToBytes(0, bytes, 0, static_cast<int>(bytes.size()));
    return Bytes(bytes.begin(), bytes.end());
}

Bytes ECOf(const Bytes& data, int ecCount)
{
    // Computes the EC bytes of one block on its own; this gives the expected EC without going
    // through InterleaveBlocks.
    const TByteArray ec = TEncoder::MakeECBytes(TByteArray(data.begin(), data.end()), ecCount);
    return Bytes(ec.begin(), ec.end());
}

// Interleaves T, D, B; checks the result against blocks split by hand.
void CheckInterleave(int total, int dataBytes, int blockCount, const std::vector<int>& dataPerBlock, int ecPerBlock)
{
    SCOPED_TRACE("T " + std::to_string(total) + " D " + std::to_string(dataBytes));
    TEncoder encoder;
    TBitArray result;
    encoder.InterleaveBlocks(Numbered(dataBytes), total, dataBytes, blockCount, result);
    EXPECT_FALSE(encoder.ErrorFlag);
    // ASSERT rather than EXPECT: a short result would make the comparison below meaningless.
    ASSERT_EQ(result.BitCount(), 8 * total);

    std::vector<Bytes> data;
    // The counter carries over from block to block, so each block holds the next n values. For
    // sizes {68, 68, 69, 69}, block 0 holds 1..68 and block 2 holds 137..205.
    int next = 1;
    for (int n : dataPerBlock) {
        Bytes block;
        for (int i = 0; i < n; ++i)
            block.push_back(next++ & 0xFF);
        data.push_back(block);
    }
    Bytes expected;
    // The column count comes from the last block, which is the longest in every case here. Shorter
    // blocks skip their missing column. With sizes {15, 15, 16, 16}, column 15 takes bytes only
    // from blocks 2 and 3.
    for (int column = 0; column < dataPerBlock.back(); ++column)
        for (const Bytes& block : data)
            if (column < static_cast<int>(block.size()))
                expected.push_back(block[column]);
    std::vector<Bytes> ec;
    for (const Bytes& block : data)
        ec.push_back(ECOf(block, ecPerBlock));
    // Every block has the same EC length, so no block is skipped in the EC columns.
    for (int column = 0; column < ecPerBlock; ++column)
        for (const Bytes& block : ec)
            expected.push_back(block[column]);
    EXPECT_EQ(Codewords(result), expected);
}

TEST(Interleave, BlockSizesFollowFromTotalsAlone)
{
    struct {
        int total, data, blocks;
        std::vector<std::pair<int, int>> sizes; // per block: data, EC
    } cases[] = {
        {26, 19, 1, {{19, 7}}},
        {172, 136, 2, {{68, 18}, {68, 18}}},
        {346, 274, 4, {{68, 18}, {68, 18}, {69, 18}, {69, 18}}},
        {134, 62, 4, {{15, 18}, {15, 18}, {16, 18}, {16, 18}}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.blocks; ++i) {
            TEncoder encoder;
            int data = -1, ec = -1;
            encoder.BlockSizes(c.total, c.data, c.blocks, i, data, ec);
            EXPECT_EQ(std::make_pair(data, ec), c.sizes[i]) << c.total << " block " << i;
            EXPECT_FALSE(encoder.ErrorFlag);
        }
    }
    // Every level-L entry of every version agrees with its groups.
    TErrorCorrectionLevel l;
    l.FormatBits = 1;
    for (int v = 1; v <= 40; ++v) {
        const auto version = TVersion::VersionByNumber(v);
        const TECBlocks& blocks = version->BlocksForLevel(l);
        const int total = version->CodewordCount();
        // The data count is whatever the EC doesn't use, the same way the encoder is called
        // elsewhere.
        const int data = total - blocks.TotalECCodewords();
        int index = 0;
        for (const TECB& group : blocks.GetGroups())
            for (int k = 0; k < group.BlocksInGroup(); ++k, ++index) {
                TEncoder encoder;
                int d = -1, e = -1;
                // The block index runs through the groups in order, so the short blocks of the
                // first group come before the long ones.
                encoder.BlockSizes(total, data, blocks.BlockCount(), index, d, e);
                ASSERT_EQ(d, group.DataPerBlock()) << v;
                ASSERT_EQ(e, blocks.ECPerBlock()) << v;
            }
    }
}

TEST(Interleave, BadBlockIndexSetsTheFlagAndWritesNothing)
{
    TEncoder encoder;
    int data = -1, ec = -1;
    // Index 4 is one past the last of 4 blocks. The outputs must keep their -1 values.
    encoder.BlockSizes(346, 274, 4, 4, data, ec);
    EXPECT_TRUE(encoder.ErrorFlag);
    EXPECT_EQ(data, -1);
    EXPECT_EQ(ec, -1);
}

TEST(Interleave, OneBlockIsDataThenEC)
{
    CheckInterleave(26, 19, 1, {19}, 7);
    CheckInterleave(134, 108, 1, {108}, 26);
}

TEST(Interleave, EqualBlocksAlternate)
{
    CheckInterleave(172, 136, 2, {68, 68}, 18);
}

TEST(Interleave, LongBlocksFillTheLastDataColumnAlone)
{
    CheckInterleave(346, 274, 4, {68, 68, 69, 69}, 18);
    std::vector<int> v40(19, 118);
    v40.insert(v40.end(), 6, 119);
    // 3706 - 2956 = 750 EC, which is 30 for each of 25 blocks. 2956 = 25 × 118 + 6, so the last
    // six blocks hold 119 bytes.
    CheckInterleave(3706, 2956, 25, v40, 30);
}

TEST(Interleave, Version5QOrder)
{
    TEncoder encoder;
    TBitArray result;
    // 72 EC over 4 blocks is 18 each. 62 = 4 × 15 + 2 gives block sizes 15, 15, 16, 16, so the
    // blocks start at bytes 1, 16, 31 and 47.
    encoder.InterleaveBlocks(Numbered(62), 134, 62, 4, result);
    const Bytes cw = Codewords(result);
    const Bytes dataOrder = {1, 16, 31, 47, 2, 17, 32, 48};
    EXPECT_EQ(Bytes(cw.begin(), cw.begin() + 8), dataOrder);
    // The last data columns: D15 D30 D45 D61, then D46 D62 of the long blocks.
    EXPECT_EQ(Bytes(cw.begin() + 56, cw.begin() + 62), (Bytes{15, 30, 45, 61, 46, 62}));
    Bytes b0, b3;
    for (int i = 1; i <= 15; ++i)
        b0.push_back(i);
    for (int i = 47; i <= 62; ++i)
        b3.push_back(i);
    // Position 62 is the first EC column, block 0. Position 65 is block 3 in that column. Position
    // 133 = 62 + 17 × 4 + 3 is block 3's last EC byte.
    EXPECT_EQ(cw[62], ECOf(b0, 18)[0]);
    EXPECT_EQ(cw[65], ECOf(b3, 18)[0]);
    EXPECT_EQ(cw[133], ECOf(b3, 18)[17]);
}

TEST(Interleave, MakeECBytesOfTheStandardExample)
{
    EXPECT_EQ(ECOf({0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11}, 10),
              (Bytes{0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}));
}

TEST(Interleave, WrongDataLengthSetsTheFlagAndLeavesTheResult)
{
    // One byte below and one byte above the declared 19 data bytes: both must be refused.
    for (int bytes : {18, 20}) {
        TEncoder encoder;
        TBitArray result;
        encoder.InterleaveBlocks(Numbered(bytes), 26, 19, 1, result);
        EXPECT_TRUE(encoder.ErrorFlag) << bytes;
        EXPECT_EQ(result.BitCount(), 0) << bytes;
    }
}

} // namespace
