#include "BitArray.h"

#include <cassert>
#include <cstddef>

void TBitArray::Reserve(int bits)
{
    if (bits > 32 * WordCount())
        Words.resize((bits + 31) / 32, 0);
}

void TBitArray::AddBit(bool bit)
{
    Reserve(Size + 1);
    if (bit)
        Words[Size >> 5] |= 1u << (Size & 31);
    ++Size;
}

void TBitArray::AddBits(uint32_t value, int count)
{
    assert(count >= 0 && count <= 32);
    Reserve(Size + count);
    for (int i = count - 1; i >= 0; --i) {
        if ((value >> i) & 1u)
            Words[Size >> 5] |= 1u << (Size & 31);
        ++Size;
    }
}

void TBitArray::AddArray(const TBitArray& other)
{
    const int n = other.Size; // taken once: other may be this array
    Reserve(Size + n);
    for (int i = 0; i < n; ++i)
        AddBit(other.BitAt(i));
}

void TBitArray::CopyToBytes(int bitOffset, TByteArray& target, int offset, int count) const
{
    assert(count <= 0 || (bitOffset >= 0 && bitOffset + 8 * count <= Size));
    assert(count <= 0 || offset + count <= static_cast<int>(target.size()));
    for (int k = 0; k < count; ++k) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b)
            byte = static_cast<uint8_t>((byte << 1) | (BitAt(bitOffset + 8 * k + b) ? 1 : 0));
        target[offset + k] = byte;
    }
}

void TBitArray::XorWith(const TBitArray& other)
{
    if (other.Words.size() != Words.size())
        return;
    for (std::size_t i = 0; i < Words.size(); ++i)
        Words[i] ^= other.Words[i];
}
