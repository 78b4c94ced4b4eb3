#include "Encoder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

constexpr int32_t N1 = 3;  // runs of five or more
constexpr int32_t N2 = 3;  // 2 x 2 blocks
constexpr int32_t N3 = 40; // finder-like 1:1:3:1:1 with four light modules
constexpr int32_t N4 = 10; // per 5 % away from half dark

} // namespace

int32_t TEncoder::PickMaskPattern(const TBitArray& dataBits, const TErrorCorrectionLevel& ecLevel, int32_t version,
                                  TByteMatrix& matrix)
{
    int32_t best = -1;
    int32_t lowest = INT32_MAX;
    for (int32_t mask = 0; mask < 8; ++mask) {
        TMatrixUtil layout;
        layout.BuildSymbol(dataBits, ecLevel, version, mask, matrix);
        const int32_t penalty = MaskPenalty(matrix);
        if (penalty < lowest) { // ties keep the lower mask
            lowest = penalty;
            best = mask;
        }
    }
    return best;
}

int32_t TEncoder::MaskPenalty(const TByteMatrix& matrix)
{
    return RunPenalty(matrix) + BlockPenalty(matrix) + FinderLikePenalty(matrix) + BalancePenalty(matrix);
}

int32_t TEncoder::RunPenalty(const TByteMatrix& matrix)
{
    return LineRunPenalty(matrix, true) + LineRunPenalty(matrix, false);
}

// The rules below are written without branches on cell values: masked data
// is noise, and every guess on it would be a mispredicted branch.

// Lines are scanned with guard cells around them instead of edge tests: a
// guard of 2 differs from every cell, a guard of 1 (dark) is never light.
namespace {

constexpr uint8_t NoCell = 2;
constexpr uint8_t Dark = 1;

} // namespace

// Rule 1: a run of n >= 5 equal cells scores N1 + (n - 5), that is 1 for each
// of its n - 4 windows of five equal cells plus 2 at the window that starts it.
int32_t TEncoder::LineRunPenalty(const TByteMatrix& matrix, bool horizontal)
{
    const int32_t w = matrix.Width();
    const int32_t h = matrix.Height();
    int32_t windows = 0; // windows of five equal cells
    int32_t starts = 0;  // such windows whose cell before differs (or is a guard)
    if (horizontal) {
        std::vector<uint8_t> line(w + 1, NoCell); // line[0] guards the row's start
        for (int32_t y = 0; y < h; ++y) {
            std::copy_n(matrix.Row(y), w, line.begin() + 1);
            const uint8_t* r = line.data() + 1;
            for (int32_t x = 0; x + 4 < w; ++x) {
                const int32_t all5 = (r[x] == r[x + 1]) & (r[x] == r[x + 2]) & (r[x] == r[x + 3]) & (r[x] == r[x + 4]);
                windows += all5;
                starts += all5 & (r[x - 1] != r[x]);
            }
        }
    } else {
        // Columns, walked row by row so the scan stays in memory order.
        const std::vector<uint8_t> guard(w, NoCell);
        for (int32_t y = 0; y + 4 < h; ++y) {
            const uint8_t* before = y > 0 ? matrix.Row(y - 1) : guard.data();
            const uint8_t* r0 = matrix.Row(y);
            const uint8_t* r1 = matrix.Row(y + 1);
            const uint8_t* r2 = matrix.Row(y + 2);
            const uint8_t* r3 = matrix.Row(y + 3);
            const uint8_t* r4 = matrix.Row(y + 4);
            for (int32_t x = 0; x < w; ++x) {
                const int32_t all5 = (r0[x] == r1[x]) & (r0[x] == r2[x]) & (r0[x] == r3[x]) & (r0[x] == r4[x]);
                windows += all5;
                starts += all5 & (before[x] != r0[x]);
            }
        }
    }
    return windows + (N1 - 1) * starts;
}

int32_t TEncoder::BlockPenalty(const TByteMatrix& matrix)
{
    int32_t blocks = 0;
    for (int32_t y = 0; y + 1 < matrix.Height(); ++y) {
        const uint8_t* top = matrix.Row(y);
        const uint8_t* bottom = matrix.Row(y + 1);
        for (int32_t x = 0; x + 1 < matrix.Width(); ++x)
            blocks += ((top[x] ^ top[x + 1]) | (top[x] ^ bottom[x]) | (top[x] ^ bottom[x + 1])) == 0;
    }
    return blocks * N2;
}

namespace {

// Cells are 0 or 1 after a layout. Dark, light, dark, dark, dark, light, dark.
inline int32_t FinderLike(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3, uint8_t c4, uint8_t c5, uint8_t c6)
{
    return c0 & (c1 ^ 1) & c2 & c3 & c4 & (c5 ^ 1) & c6 & 1;
}

inline int32_t FourLight(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return ((a | b | c | d) & 1) ^ 1;
}

} // namespace

// Rule 3. The light side counts only where its four cells lie inside the
// symbol (guards are dark); light on both sides scores once.
int32_t TEncoder::FinderLikePenalty(const TByteMatrix& matrix)
{
    const int32_t w = matrix.Width();
    const int32_t h = matrix.Height();
    int32_t hits = 0;
    std::vector<uint8_t> line(w + 8, Dark);
    for (int32_t y = 0; y < h; ++y) {
        std::copy_n(matrix.Row(y), w, line.begin() + 4);
        const uint8_t* r = line.data() + 4;
        for (int32_t x = 0; x + 6 < w; ++x) {
            const int32_t sides = FourLight(r[x - 4], r[x - 3], r[x - 2], r[x - 1])
                | FourLight(r[x + 7], r[x + 8], r[x + 9], r[x + 10]);
            hits += FinderLike(r[x], r[x + 1], r[x + 2], r[x + 3], r[x + 4], r[x + 5], r[x + 6]) & sides;
        }
    }
    // Down the columns, walked row by row so the scan stays in memory order.
    const std::vector<uint8_t> guard(w, Dark);
    auto rowOrGuard = [&](int32_t y) { return y >= 0 && y < h ? matrix.Row(y) : guard.data(); };
    for (int32_t y = 0; y + 6 < h; ++y) {
        const uint8_t* r[15];
        for (int32_t k = 0; k < 15; ++k)
            r[k] = rowOrGuard(y - 4 + k);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t sides = FourLight(r[0][x], r[1][x], r[2][x], r[3][x])
                | FourLight(r[11][x], r[12][x], r[13][x], r[14][x]);
            hits += FinderLike(r[4][x], r[5][x], r[6][x], r[7][x], r[8][x], r[9][x], r[10][x]) & sides;
        }
    }
    return hits * N3;
}

int32_t TEncoder::BalancePenalty(const TByteMatrix& matrix)
{
    int32_t dark = 0;
    for (uint8_t cell : matrix.GetRows())
        dark += cell == 1;
    const int32_t total = matrix.Width() * matrix.Height();
    if (total == 0)
        return 0;
    // Whole 5 % steps away from half dark: |20 dark - 10 total| div total.
    const int32_t k = std::abs(20 * dark - 10 * total) / total;
    return N4 * k;
}
