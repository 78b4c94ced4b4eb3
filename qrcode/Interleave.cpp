#include "Encoder.h"
#include "GenericGF.h"
#include "ReedSolomon.h"

#include <algorithm>
#include <vector>

void TEncoder::BlockSizes(int32_t totalBytes, int32_t dataBytes, int32_t blockCount, int32_t blockIndex,
                          int32_t& dataInBlock, int32_t& ecInBlock)
{
    if (blockCount <= 0 || blockIndex < 0 || blockIndex >= blockCount) {
        ErrorFlag = true;
        return;
    }
    // The last T mod B blocks are one data codeword longer; the EC count is the
    // same for all. Version 10 at L: T 346, D 274, B 4 gives 68, 68, 69, 69 data
    // and 18 EC codewords each.
    const int32_t longBlocks = totalBytes % blockCount;
    const int32_t shortBlocks = blockCount - longBlocks;
    const int32_t shortTotal = totalBytes / blockCount;
    const int32_t shortData = dataBytes / blockCount;
    const int32_t shortEC = shortTotal - shortData;
    const int32_t longData = shortData + 1;
    const int32_t longEC = (shortTotal + 1) - longData;
    if (shortEC != longEC || shortBlocks + longBlocks != blockCount
        || shortTotal * shortBlocks + (shortTotal + 1) * longBlocks != totalBytes) {
        ErrorFlag = true;
        return;
    }
    dataInBlock = blockIndex < shortBlocks ? shortData : longData;
    ecInBlock = shortEC;
}

namespace {

// What a block's field holds at most by the end of its block (n data, e EC
// codewords): per division step four polynomials of at most n + e terms with
// their records, plus the generators; version 40 needs about 290 KB.
size_t FieldArenaBytes(size_t n, size_t e)
{
    return n * (16 * n + 8 * e + 200) + 8 * (e * e + 6 * e) + 8 * n + 4096;
}

} // namespace

TByteArray TEncoder::MakeECBytes(const TByteArray& dataBytes, int32_t ecCount, std::span<std::byte> scratch)
{
    TIntegerArray values(dataBytes.size() + ecCount, 0);
    std::copy(dataBytes.begin(), dataBytes.end(), values.begin());
    {
        const std::unique_ptr<TGenericGF> field = NewQRField(scratch);
        TReedSolomonEncoder encoder(*field); // destroyed before its field
        encoder.EncodeBlock(values, ecCount);
    }
    TByteArray ec(ecCount);
    for (int32_t i = 0; i < ecCount; ++i)
        ec[i] = static_cast<uint8_t>(values[dataBytes.size() + i] & 0xFF);
    return ec;
}

void TEncoder::InterleaveBlocks(const TBitArray& bits, int32_t totalBytes, int32_t dataBytes, int32_t blockCount,
                                TBitArray& result)
{
    if (bits.ByteCount() != dataBytes || blockCount <= 0) {
        ErrorFlag = true;
        return;
    }
    // Each block's field starts its arena in this one buffer, which the next
    // block reuses once the field before it is gone.
    const size_t scratchSize = FieldArenaBytes(dataBytes / blockCount + 1, (totalBytes - dataBytes) / blockCount);
    const std::unique_ptr<std::byte[]> scratch(new std::byte[scratchSize]);

    std::vector<TBlockPair> blocks;
    blocks.reserve(blockCount);
    int32_t offset = 0;
    size_t maxData = 0;
    size_t maxEC = 0;
    for (int32_t i = 0; i < blockCount; ++i) {
        int32_t dataInBlock = 0;
        int32_t ecInBlock = 0;
        BlockSizes(totalBytes, dataBytes, blockCount, i, dataInBlock, ecInBlock);
        if (offset + dataInBlock > dataBytes) {
            ErrorFlag = true;
            return;
        }
        TByteArray data(dataInBlock);
        bits.CopyToBytes(8 * offset, data, 0, dataInBlock);
        TByteArray ec = MakeECBytes(data, ecInBlock, std::span(scratch.get(), scratchSize));
        blocks.emplace_back(std::move(data), std::move(ec));
        maxData = std::max(maxData, blocks.back().DataPart().size());
        maxEC = std::max(maxEC, blocks.back().ECPart().size());
        offset += dataInBlock;
    }
    if (offset != dataBytes) {
        ErrorFlag = true;
        return;
    }
    result.Reserve(result.BitCount() + 8 * totalBytes);
    for (size_t column = 0; column < maxData; ++column)
        for (const TBlockPair& block : blocks)
            if (column < block.DataPart().size())
                result.AddBits(block.DataPart()[column], 8);
    for (size_t column = 0; column < maxEC; ++column)
        for (const TBlockPair& block : blocks)
            if (column < block.ECPart().size())
                result.AddBits(block.ECPart()[column], 8);
    if (result.ByteCount() != totalBytes)
        ErrorFlag = true;
}
