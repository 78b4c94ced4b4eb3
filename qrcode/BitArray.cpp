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
    if (count == 0)
        return;
    Reserve(Size + count);
    // Bit count - 1 of Value goes first, into the lowest free position: the
    // word keeps its bits in the reverse order of a number's digits.
    uint32_t reversed = value;
    reversed = ((reversed >> 1) & 0x55555555u) | ((reversed & 0x55555555u) << 1);
    reversed = ((reversed >> 2) & 0x33333333u) | ((reversed & 0x33333333u) << 2);
    reversed = ((reversed >> 4) & 0x0F0F0F0Fu) | ((reversed & 0x0F0F0F0Fu) << 4);
    reversed = ((reversed >> 8) & 0x00FF00FFu) | ((reversed & 0x00FF00FFu) << 8);
    reversed = (reversed >> 16) | (reversed << 16);
    reversed >>= 32 - count; // the Count low bits of Value, reversed; higher bits dropped
    const int shift = Size & 31;
    Words[Size >> 5] |= reversed << shift;
    if (shift + count > 32)
        Words[(Size >> 5) + 1] |= reversed >> (32 - shift);
    Size += count;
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
