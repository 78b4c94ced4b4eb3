// TBitArray: a growable string of bits, appended most significant bit first.
// Carries the data stream of an encode, the interleaved codewords and the
// short format and version words.
#pragma once

#include <cstdint>
#include <vector>

using TIntegerArray = std::vector<int32_t>;
using TByteArray = std::vector<uint8_t>;

class TBitArray {
public:
    // Size 0 and one zero word.
    TBitArray() : Words(1, 0) {}

    void AddBit(bool bit);
    // Appends the Count low bits of Value, bit Count - 1 first. Count: 0 to 32.
    void AddBits(uint32_t value, int count);
    void AddArray(const TBitArray& other);

    // Index below BitCount().
    bool BitAt(int index) const { return (Words[index >> 5] >> (index & 31)) & 1u; }
    int BitCount() const { return Size; }
    int ByteCount() const { return (Size + 7) / 8; }
    int WordCount() const { return static_cast<int>(Words.size()); }

    // Packs Count bytes starting at bit BitOffset into Target[Offset...]; the
    // first bit becomes the most significant. The bits read lie below
    // BitCount() and Target holds at least Offset + Count bytes.
    void CopyToBytes(int bitOffset, TByteArray& target, int offset, int count) const;
    // Word-wise exclusive or; a silent no-op when the word counts differ.
    void XorWith(const TBitArray& other);
    // Makes room for Bits bits; new words are zero.
    void Reserve(int bits);

private:
    // Bit i lies in word i / 32 at bit position i % 32 (position 0 = least
    // significant); every bit at or above Size is 0.
    std::vector<uint32_t> Words;
    int Size = 0;
};
