/*
 * Checks TEncoder's four mask penalty scores and their sum, MaskPenalty. FromRows and Column build
 * matrices from text, with '#' dark and '.' light, so each case can be read directly. PlainRuns
 * and PlainFinderLike apply the run and finder-like rules one cell at a time. Random, sparse,
 * dense and striped matrices are used to hold the faster scans to them. The last test checks that
 * PickMaskPattern returns the first mask with the lowest MaskPenalty and leaves its matrix as the
 * mask-7 build.
 */
#include "Encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// A matrix from text rows, '#' dark and '.' light.
TByteMatrix FromRows(const std::vector<std::string>& rows)
{
    // The width comes from the first row, so all rows must be the same length.
    TByteMatrix m(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            m.PutBit(static_cast<int>(x), static_cast<int>(y), rows[y][x] == '#');
    return m;
}

// Gives a one-column matrix with one row per character, so the vertical scans see the same line.
TByteMatrix Column(const std::string& cells)
{
    std::vector<std::string> rows;
    for (char c : cells)
        rows.push_back(std::string(1, c));
    return FromRows(rows);
}

TByteMatrix Filled(int side, bool dark)
{
    TByteMatrix m(side, side);
    m.Fill(dark ? 1 : 0);
    return m;
}

TEST(Penalty, UniformSymbol)
{
    for (bool dark : {false, true}) {
        const TByteMatrix m = Filled(21, dark);
        // Each of the 42 lines is a single run of 21, scoring 3 + 16 = 19, so 798 in all. There
        // are 20 × 20 = 400 same-colour 2×2 blocks at 3 each, which is 1200. Balance is 100 at 0%
        // or 100% dark. The total is 2098.
        EXPECT_EQ(TEncoder::RunPenalty(m), 798);
        EXPECT_EQ(TEncoder::BlockPenalty(m), 1200);
        EXPECT_EQ(TEncoder::FinderLikePenalty(m), 0);
        EXPECT_EQ(TEncoder::BalancePenalty(m), 100);
        EXPECT_EQ(TEncoder::MaskPenalty(m), 2098);
    }
}

TEST(Penalty, RunsOfFiveOrMore)
{
    struct {
        std::string row;
        int score;
    } cases[] = {
        {".....#####.", 6},
        {"#######", 5},
        {"####", 0},
        {"#####", 3},
        {"..........", 8},
        {"#.#.#.#.#.", 0},
    };
    for (const auto& c : cases) {
        // true scans rows and false scans columns. A one-row matrix has no column of 5, so its
        // column score is 0.
        EXPECT_EQ(TEncoder::LineRunPenalty(FromRows({c.row}), true), c.score) << c.row;
        EXPECT_EQ(TEncoder::LineRunPenalty(FromRows({c.row}), false), 0) << c.row;
        EXPECT_EQ(TEncoder::LineRunPenalty(Column(c.row), false), c.score) << c.row;
    }
    // Runs never continue from one line into the next.
    EXPECT_EQ(TEncoder::LineRunPenalty(FromRows({"#.#.###", "###.#.#"}), true), 0);
    EXPECT_EQ(TEncoder::LineRunPenalty(FromRows({"#.", "..", "#.", ".#", "#.", ".#", "..", ".#"}), false), 0);
}

TEST(Penalty, TwoByTwoBlocksOverlap)
{
    // The two top 2×2 blocks are both dark and overlap, so 2 × 3 = 6. The blocks that include the
    // light bottom row are mixed.
    EXPECT_EQ(TEncoder::BlockPenalty(FromRows({"###", "###", "..."})), 6);
    EXPECT_EQ(TEncoder::BlockPenalty(FromRows({"#.#", ".#.", "#.#"})), 0);
    // The left 2×2 is light and the right 2×2 is dark; the middle block is mixed, so 6.
    EXPECT_EQ(TEncoder::BlockPenalty(FromRows({"..##", "..##"})), 6);
}

TEST(Penalty, FinderLikePatterns)
{
    struct {
        const char* name;
        std::string row;
        int score;
    } cases[] = {
        {"four light after", "#.###.#....", 40},
        {"four light before", "....#.###.#", 40},
        {"light on both sides counts once", "....#.###.#....", 40},
        {"two light cells before, edge after", "..#.###.#", 0},
        {"three light cells after", "#.###.#...", 0},
        {"one dark among the four", "#.###.#..#.", 0},
        {"two patterns", "#.###.#....#.###.#", 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TEncoder::FinderLikePenalty(FromRows({c.row})), c.score) << c.name;
        EXPECT_EQ(TEncoder::FinderLikePenalty(Column(c.row)), c.score) << c.name;
    }
}

TEST(Penalty, BalanceInWholeFivePercentSteps)
{
    struct {
        int side, dark, score;
    } cases[] = {
        {21, 200, 0}, {21, 180, 10}, {21, 150, 30}, {25, 375, 20}, {25, 374, 10}, {21, 220, 0}, {21, 0, 100},
    };
    for (const auto& c : cases) {
        TByteMatrix m(c.side, c.side);
        // Darkens the first `dark` cells in row-major order.
        for (int i = 0; i < c.dark; ++i)
            m.PutBit(i % c.side, i / c.side, true);
        EXPECT_EQ(TEncoder::BalancePenalty(m), c.score) << c.side << " " << c.dark;
    }
}

// The rules as their text reads, cell by cell, to hold the scans above to.
int PlainRuns(const TByteMatrix& m)
{
    int score = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < m.Width(); ++i) {
            // previous starts at -1, which is no cell value, so the first cell always starts a new
            // run.
            int run = 0, previous = -1;
            for (int j = 0; j < m.Height(); ++j) {
                // Pass 0 walks row i and pass 1 walks column i. Both use Width for the lines and
                // Height for their length, so this only fits square matrices.
                const int cell = pass == 0 ? m.Cell(j, i) : m.Cell(i, j);
                run = cell == previous ? run + 1 : 1;
                previous = cell;
                // A run of N ≥ 5 scores 3 for its fifth cell and 1 for each further cell, which is
                // N - 2 in all.
                if (run == 5)
                    score += 3;
                else if (run > 5)
                    score += 1;
            }
        }
    return score;
}

int PlainFinderLike(const TByteMatrix& m)
{
    const int pattern[7] = {1, 0, 1, 1, 1, 0, 1};
    const int n = m.Width();
    auto at = [&](bool rows, int line, int i) { return rows ? m.Cell(i, line) : m.Cell(line, i); };
    int score = 0;
    for (bool rows : {true, false})
        for (int line = 0; line < n; ++line)
            for (int i = 0; i + 6 < n; ++i) {
                bool match = true;
                for (int k = 0; k < 7; ++k)
                    match = match && at(rows, line, i + k) == pattern[k];
                if (!match)
                    continue;
                // Four cells after the pattern need i + 10 < n; four before need i ≥ 4. A match
                // scores once even when both sides are light.
                bool after = i + 10 < n, before = i >= 4;
                for (int k = 0; k < 4; ++k) {
                    after = after && at(rows, line, i + 7 + k) == 0;
                    before = before && at(rows, line, i - 4 + k) == 0;
                }
                if (after || before)
                    score += 40;
            }
    return score;
}

TEST(Penalty, ScansAgreeWithTheRulesCellByCell)
{
    std::mt19937 random(7);
    for (int trial = 0; trial < 60; ++trial) {
        // Sides run from 21 to 177 in steps of 4. Sixty trials cover all 40 sizes, and the first
        // 20 sizes twice.
        const int side = 21 + 4 * (trial % 40);
        TByteMatrix m(side, side);
        // Sparse, dense and striped fills make long runs and finder-like patterns likely.
        const int density = trial % 3 == 0 ? 2 : (trial % 3 == 1 ? 8 : 50);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                m.PutBit(x, y, trial % 5 == 4 ? (x / 2 + y / 3) % 3 == 0 : static_cast<int>(random() % 100) < density);
        EXPECT_EQ(TEncoder::RunPenalty(m), PlainRuns(m)) << trial;
        EXPECT_EQ(TEncoder::FinderLikePenalty(m), PlainFinderLike(m)) << trial;
    }
}

TEST(Penalty, PickMaskPatternTakesTheLowestScoreAndLeavesMask7)
{
    TErrorCorrectionLevel l;
    l.FormatBits = 1;
    std::mt19937 random(3);
    for (int v : {1, 3, 7}) {
        const auto version = TVersion::VersionByNumber(v);
        TBitArray stream;
        for (int i = 0; i < version->CodewordCount(); ++i)
            stream.AddBits(random() & 0xFF, 8);
        const int s = version->SideLength();
        // best = -1 means no mask has been scored yet. The strict < keeps the earliest mask when
        // scores tie.
        int best = -1, lowest = 0;
        TByteMatrix mask7(s, s);
        for (int mask = 0; mask < 8; ++mask) {
            TByteMatrix m(s, s);
            TMatrixUtil().BuildSymbol(stream, l, v, mask, m);
            const int penalty = TEncoder::MaskPenalty(m);
            if (best < 0 || penalty < lowest) {
                best = mask;
                lowest = penalty;
            }
            if (mask == 7)
                mask7 = m;
        }
        TByteMatrix scratch(s, s);
        EXPECT_EQ(TEncoder::PickMaskPattern(stream, l, v, scratch), best) << v;
        EXPECT_TRUE(std::equal(scratch.GetRows().begin(), scratch.GetRows().end(), mask7.GetRows().begin())) << v;
    }
}

} // namespace
