/*
 * Checks the version table: side lengths, total codewords, each level's error-correction block
 * groups and the alignment-pattern centres. It also checks that FitVersion picks the smallest
 * version whose level-L data capacity holds a given bit count. Totals are checked twice, against a
 * literal list and against a count derived from the symbol's geometry, and each level's groups
 * must add back up to that total.
 */
#include "Version.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds a level from its format bits alone; the tests pass 1 where level L is meant.
TErrorCorrectionLevel Level(int formatBits)
{
    TErrorCorrectionLevel level;
    level.FormatBits = formatBits;
    return level;
}

// Total codewords from the module count of each version: all modules minus the
// function patterns, format and version information, in whole codewords.
int TotalFromGeometry(int version)
{
    // The side (4v + 17) squared, minus the three finders with separators (192), the format areas
    // with the dark module (31) and the two timing lines (8v + 2). Version 1 gives 208 modules,
    // which is 26 codewords.
    int modules = (16 * version + 128) * version + 64;
    if (version >= 2) {
        // With a centres per axis there are a² − 3 alignment patterns of 25 modules each, less 5
        // modules for each of the 2(a − 2) patterns that lie on a timing line: 25a² − 10a − 55.
        // From version 7, two version-information blocks of 18 modules take 36 more.
        const int alignments = version / 7 + 2;
        modules -= (25 * alignments - 10) * alignments - 55;
        if (version >= 7)
            modules -= 36;
    }
    // Leftover bits are dropped: version 2 has 384 − 25 = 359 modules, so 44 codewords and 7
    // remainder bits.
    return modules / 8;
}

TEST(Version, NumbersOutsideOneToFortyHaveNoVersion)
{
    // Zero, negative numbers and numbers past 40 all give a null pointer.
    for (int n : {0, 41, -1, -40, 1000})
        EXPECT_EQ(TVersion::VersionByNumber(n), nullptr) << n;
}

TEST(Version, EveryLevelOfEveryVersionAddsUpToTheStandardTotal)
{
    const std::vector<int> totals = {26, 44, 70, 100, 134, 172, 196, 242, 292, 346, 404, 466, 532, 581,
                                     655, 733, 815, 901, 991, 1085, 1156, 1258, 1364, 1474, 1588, 1706, 1828,
                                     1921, 2051, 2185, 2323, 2465, 2611, 2761, 2876, 3034, 3196, 3362, 3532, 3706};
    for (int v = 1; v <= 40; ++v) {
        SCOPED_TRACE(v);
        const auto version = TVersion::VersionByNumber(v);
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->Number(), v);
        EXPECT_EQ(version->SideLength(), 17 + 4 * v);
        EXPECT_EQ(version->CodewordCount(), totals[v - 1]);
        EXPECT_EQ(version->CodewordCount(), TotalFromGeometry(v));
        for (const TECBlocks& blocks : version->AllLevelBlocks()) {
            int sum = 0;
            for (const TECB& group : blocks.GetGroups())
                sum += group.BlocksInGroup() * (group.DataPerBlock() + blocks.ECPerBlock());
            EXPECT_EQ(sum, totals[v - 1]);
            const auto groups = blocks.GetGroups();
            ASSERT_GE(groups.size(), 1u);
            // When a level splits into two groups, each block of the second group carries exactly
            // one more data codeword.
            if (groups.size() == 2) {
                EXPECT_EQ(groups[1].DataPerBlock(), groups[0].DataPerBlock() + 1);
            }
        }
    }
}

TEST(Version, TellingRowsOfTheTable)
{
    // Level indices follow AllLevelBlocks order, and index 0 is level L, with 7 EC codewords at
    // version 1. The centres are alignment-pattern coordinates and are empty for version 1.
    struct {
        int version, level, ecPerBlock;
        std::vector<std::pair<int, int>> groups; // blocks x data codewords
        int total;
        std::vector<int32_t> centres;
    } rows[] = {
        {1, 0, 7, {{1, 19}}, 26, {}},
        {1, 1, 10, {{1, 16}}, 26, {}},
        {1, 2, 13, {{1, 13}}, 26, {}},
        {1, 3, 17, {{1, 9}}, 26, {}},
        {2, 0, 10, {{1, 34}}, 44, {6, 18}},
        {5, 0, 26, {{1, 108}}, 134, {6, 30}},
        {5, 2, 18, {{2, 15}, {2, 16}}, 134, {6, 30}},
        {5, 3, 22, {{2, 11}, {2, 12}}, 134, {6, 30}},
        {7, 0, 20, {{2, 78}}, 196, {6, 22, 38}},
        {7, 3, 26, {{4, 13}, {1, 14}}, 196, {6, 22, 38}},
        {10, 0, 18, {{2, 68}, {2, 69}}, 346, {6, 28, 50}},
        {10, 1, 26, {{4, 43}, {1, 44}}, 346, {6, 28, 50}},
        {14, 0, 30, {{3, 115}, {1, 116}}, 581, {6, 26, 46, 66}},
        {31, 0, 30, {{13, 115}, {3, 116}}, 2323, {6, 30, 56, 82, 108, 134}},
        {32, 0, 30, {{17, 115}}, 2465, {6, 34, 60, 86, 112, 138}},
        {33, 0, 30, {{17, 115}, {1, 116}}, 2611, {6, 30, 58, 86, 114, 142}},
        {40, 0, 30, {{19, 118}, {6, 119}}, 3706, {6, 30, 58, 86, 114, 142, 170}},
        {40, 1, 28, {{18, 47}, {31, 48}}, 3706, {6, 30, 58, 86, 114, 142, 170}},
        {40, 2, 30, {{34, 24}, {34, 25}}, 3706, {6, 30, 58, 86, 114, 142, 170}},
        {40, 3, 30, {{20, 15}, {61, 16}}, 3706, {6, 30, 58, 86, 114, 142, 170}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("version " + std::to_string(row.version) + " level " + std::to_string(row.level));
        const auto version = TVersion::VersionByNumber(row.version);
        const TECBlocks& blocks = version->AllLevelBlocks()[row.level];
        EXPECT_EQ(blocks.ECPerBlock(), row.ecPerBlock);
        std::vector<std::pair<int, int>> groups;
        for (const TECB& g : blocks.GetGroups())
            groups.emplace_back(g.BlocksInGroup(), g.DataPerBlock());
        EXPECT_EQ(groups, row.groups);
        EXPECT_EQ(version->CodewordCount(), row.total);
        // The first step between centres can differ from the rest: version 32 goes 6, 34, then
        // steps of 26.
        EXPECT_EQ(std::vector<int32_t>(version->Centres().begin(), version->Centres().end()), row.centres);
    }
}

TEST(Version, LevelLDataCapacities)
{
    const TErrorCorrectionLevel l = Level(1);
    for (auto [v, capacity] : {std::pair{1, 19}, {2, 34}, {3, 55}, {10, 274}, {40, 2956}}) {
        const auto version = TVersion::VersionByNumber(v);
        // Data capacity is the total minus all EC codewords: version 1 gives 26 − 7 = 19.
        EXPECT_EQ(version->CodewordCount() - version->BlocksForLevel(l).TotalECCodewords(), capacity) << v;
    }
    const auto v40 = TVersion::VersionByNumber(40);
    // 19 + 6 = 25 blocks of 30 EC codewords each make 750, which leaves 3706 − 750 = 2956.
    EXPECT_EQ(v40->BlocksForLevel(l).BlockCount(), 25);
    EXPECT_EQ(v40->BlocksForLevel(l).TotalECCodewords(), 750);
}

TEST(Version, EveryLevelLooksUpTheLEntry)
{
    const auto version = TVersion::VersionByNumber(5);
    // Compared by address, so each format-bit value must return the very entry at index 0, not an
    // equal copy.
    for (int formatBits : {0, 1, 2, 3})
        EXPECT_EQ(&version->BlocksForLevel(Level(formatBits)), &version->AllLevelBlocks()[0]) << formatBits;
}

TEST(Version, FitVersionTakesTheSmallestThatHoldsTheBits)
{
    const TErrorCorrectionLevel l = Level(1);
    struct {
        int bits, version;
    } cases[] = {
        {1, 1}, {152, 1}, {153, 2}, {272, 2}, {273, 3}, {8 * 2956, 40},
    };
    for (const auto& c : cases) {
        // 152 bits are exactly version 1's 19 codewords, and one bit more needs version 2; 272 =
        // 34 × 8 is version 2's limit.
        const auto version = TVersion::FitVersion(c.bits, l);
        ASSERT_NE(version, nullptr) << c.bits;
        EXPECT_EQ(version->Number(), c.version) << c.bits;
    }
    // One bit past version 40's 2956 codewords fits no version and yields null.
    EXPECT_EQ(TVersion::FitVersion(8 * 2956 + 1, l), nullptr);
}

} // namespace
