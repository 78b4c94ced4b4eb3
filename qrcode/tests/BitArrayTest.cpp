/*
 * Tests TBitArray, which appends bits most significant first, packs them into 32-bit words and
 * bytes, and reads them back with BitAt. The tests pin the append order, the word and byte counts,
 * appending another array, copying to bytes from any bit offset, and XorWith.
 */
#include "BitArray.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders the array as '0'/'1' characters from bit 0 up, so expected strings read in append order.
std::string Bits(const TBitArray& bits)
{
    std::string s;
    for (int i = 0; i < bits.BitCount(); ++i)
        s.push_back(bits.BitAt(i) ? '1' : '0');
    return s;
}

TEST(BitArray, NewArrayIsEmptyWithOneWord)
{
    TBitArray bits;
    EXPECT_EQ(bits.BitCount(), 0);
    EXPECT_EQ(bits.ByteCount(), 0);
    EXPECT_EQ(bits.WordCount(), 1);
}

TEST(BitArray, AddBitsAppendsMostSignificantFirstAndIgnoresHigherBits)
{
    struct {
        uint32_t value;
        int count;
        const char* bits;
    } cases[] = {
        {6, 3, "110"},
        {0x1F, 4, "1111"},
        {12345, 0, ""},
        {0xFFFFFFFF, 32, "11111111111111111111111111111111"},
        {0x80000001, 32, "10000000000000000000000000000001"},
        {0x2AB, 10, "1010101011"},
    };
    // 0x1F in 4 bits gives 1111: only the low Count bits are taken, and a count of 0 appends
    // nothing whatever the value.
    for (const auto& c : cases) {
        TBitArray bits;
        bits.AddBits(c.value, c.count);
        EXPECT_EQ(Bits(bits), c.bits) << c.value << " in " << c.count;
    }
}

TEST(BitArray, AppendsAcrossWordBoundariesKeepTheirOrder)
{
    // Widths that straddle the 32-bit words at every offset.
    TBitArray bits;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        // Counts run through 1..32 in steps of 7 modulo 32, so successive appends start at
        // shifting offsets inside a word.
        const int count = 1 + (i * 7) % 32;
        const uint32_t value = 0x9E3779B9u * (i + 1);
        bits.AddBits(value, count);
        // The expected string takes the low Count bits of the value, highest first.
        for (int b = count - 1; b >= 0; --b)
            expected.push_back((value >> b) & 1 ? '1' : '0');
    }
    EXPECT_EQ(Bits(bits), expected);
    // The word count is the bit count rounded up to a multiple of 32.
    EXPECT_EQ(bits.WordCount(), (static_cast<int>(expected.size()) + 31) / 32);
}

TEST(BitArray, SmallExampleAndPacking)
{
    TBitArray bits;
    bits.AddBits(5, 3);
    bits.AddBits(1, 1);
    EXPECT_EQ(Bits(bits), "1011");
    EXPECT_TRUE(bits.BitAt(0));
    EXPECT_FALSE(bits.BitAt(1));
    EXPECT_EQ(bits.ByteCount(), 1);
    bits.AddBits(0, 4);
    TByteArray target(1, 0);
    // After four more zero bits the byte is 1011 0000 = 0xB0.
    bits.CopyToBytes(0, target, 0, 1);
    EXPECT_EQ(target[0], 0xB0);
}

TEST(BitArray, ByteCountRoundsUp)
{
    TBitArray bits;
    for (int n = 1; n <= 9; ++n) {
        bits.AddBit(true);
        EXPECT_EQ(bits.ByteCount(), n <= 8 ? 1 : 2) << n << " bits";
    }
}

TEST(BitArray, ThirtyThirdBitStartsSecondWord)
{
    TBitArray bits;
    bits.AddBits(0, 32);
    EXPECT_EQ(bits.WordCount(), 1);
    bits.AddBit(true);
    EXPECT_EQ(bits.WordCount(), 2);
    EXPECT_TRUE(bits.BitAt(32));
}

TEST(BitArray, AddArrayAppendsAllAndEmptyChangesNothing)
{
    TBitArray bits;
    bits.AddBits(0b101, 3);
    TBitArray empty;
    bits.AddArray(empty);
    EXPECT_EQ(Bits(bits), "101");
    TBitArray other;
    other.AddBits(0b0011, 4);
    bits.AddArray(other);
    EXPECT_EQ(Bits(bits), "1010011");
    bits.AddArray(bits); // its own size is taken once
    EXPECT_EQ(Bits(bits), "10100111010011");
}

TEST(BitArray, CopyToBytesFromUnalignedOffsetWritesOnlyItsBytes)
{
    TBitArray bits;
    // The 12 bits are 0000 1010 0101. Bits 4 to 11 are 10100101 = 0xA5, which is written to byte 2
    // only.
    bits.AddBits(0b000010100101, 12);
    TByteArray target = {0x11, 0x22, 0x33};
    bits.CopyToBytes(4, target, 2, 1);
    EXPECT_EQ(target, (TByteArray{0x11, 0x22, 0xA5}));
    // A byte count of 0 writes nothing.
    bits.CopyToBytes(0, target, 0, 0);
    EXPECT_EQ(target[0], 0x11);
}

TEST(BitArray, XorWithSameWordCountOnly)
{
    TBitArray a;
    a.AddBits(0b101010101010101, 15);
    TBitArray b;
    b.AddBits(0b110011001100110, 15);
    // 101010101010101 xor 110011001100110, bit by bit, gives 011001100110011.
    a.XorWith(b);
    EXPECT_EQ(Bits(a), "011001100110011");

    TBitArray longer;
    longer.AddBits(0, 32);
    longer.AddBits(1, 1);
    // longer has 33 bits and so two words against a's one; neither array changes.
    a.XorWith(longer);
    EXPECT_EQ(Bits(a), "011001100110011");
    EXPECT_EQ(longer.BitCount(), 33);
}

} // namespace
