// The fixed characteristics of the 40 versions of a QR Code model 2 symbol:
// total codewords, error-correction blocks per level and alignment centres.
// Values are those of ISO/IEC 18004.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

// One error-correction level. The system only ever makes level L (1).
class TErrorCorrectionLevel {
public:
    int32_t FormatBits = 0;

    void CopyFrom(const TErrorCorrectionLevel& other) { FormatBits = other.FormatBits; }
    // Every level looks up the level-L entry: the system encodes at L only.
    int TableIndex() const { return 0; }
};

// A group of blocks of equal size.
class TECB {
public:
    TECB() = default;
    TECB(int32_t blockCount, int32_t dataPerBlock) : FBlockCount(blockCount), FDataPerBlock(dataPerBlock) {}
    int32_t BlocksInGroup() const { return FBlockCount; }
    int32_t DataPerBlock() const { return FDataPerBlock; }

private:
    int32_t FBlockCount = 0;
    int32_t FDataPerBlock = 0;
};

// The block structure of one version at one level: one or two groups, the
// group with the shorter blocks first, the same EC count in every block.
class TECBlocks {
public:
    TECBlocks() = default;
    TECBlocks(int32_t ecPerBlock, TECB first) : FECPerBlock(ecPerBlock), FGroups{first}, FGroupCount(1) {}
    TECBlocks(int32_t ecPerBlock, TECB first, TECB second)
        : FECPerBlock(ecPerBlock), FGroups{first, second}, FGroupCount(2) {}

    int32_t ECPerBlock() const { return FECPerBlock; }
    std::span<const TECB> GetGroups() const { return {FGroups.data(), static_cast<size_t>(FGroupCount)}; }
    int32_t BlockCount() const;
    int32_t TotalECCodewords() const { return BlockCount() * FECPerBlock; }

private:
    int32_t FECPerBlock = 0;
    std::array<TECB, 2> FGroups{};
    int32_t FGroupCount = 0;
};

// Alignment-pattern centres per version (row = version - 1), ascending,
// unused slots -1. Shared by the version descriptions and the layout.
extern const int32_t AlignmentCentreTable[40][7];

class TVersion {
public:
    // Number 1 to 40; centres copied; the four entries in the order L, M, Q, H.
    TVersion(int32_t number, std::span<const int32_t> centres, const std::array<TECBlocks, 4>& levelBlocks);

    // A new description owned by the caller; null for a number outside 1..40.
    static std::unique_ptr<TVersion> VersionByNumber(int32_t number);
    // The smallest version whose data codewords hold Bits bits; null when none does.
    static std::unique_ptr<TVersion> FitVersion(int32_t bits, const TErrorCorrectionLevel& level);

    int32_t Number() const { return FNumber; }
    int32_t SideLength() const { return 4 * FNumber + 17; }
    const TECBlocks& BlocksForLevel(const TErrorCorrectionLevel& level) const { return FLevelBlocks[level.TableIndex()]; }
    int32_t CodewordCount() const { return FCodewordCount; }
    std::span<const int32_t> Centres() const { return {FCentres.data(), static_cast<size_t>(FCentreCount)}; }
    // Every level, for the table checks; the encoder uses BlocksForLevel.
    const std::array<TECBlocks, 4>& AllLevelBlocks() const { return FLevelBlocks; }

private:
    int32_t FNumber;
    std::array<int32_t, 7> FCentres{};
    int32_t FCentreCount = 0;
    std::array<TECBlocks, 4> FLevelBlocks;
    int32_t FLevelLECPerBlock;
    int32_t FCodewordCount;
};
