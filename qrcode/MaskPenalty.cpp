#include "Encoder.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr int32_t N1 = 3;  // runs of five or more
constexpr int32_t N2 = 3;  // 2 x 2 blocks
constexpr int32_t N3 = 40; // finder-like 1:1:3:1:1 with four light modules
constexpr int32_t N4 = 10; // per 5 % away from half dark

// Dark, light, dark, dark, dark, light, dark starting at cells[0], stepping by stride.
bool IsFinderLike(const uint8_t* cells, ptrdiff_t stride)
{
    return cells[0] == 1 && cells[stride] == 0 && cells[2 * stride] == 1 && cells[3 * stride] == 1
        && cells[4 * stride] == 1 && cells[5 * stride] == 0 && cells[6 * stride] == 1;
}

bool AllLight(const uint8_t* cells, ptrdiff_t stride)
{
    return cells[0] == 0 && cells[stride] == 0 && cells[2 * stride] == 0 && cells[3 * stride] == 0;
}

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

int32_t TEncoder::LineRunPenalty(const TByteMatrix& matrix, bool horizontal)
{
    const uint8_t* cells = matrix.GetRows().data();
    const int32_t w = matrix.Width();
    const int32_t lines = horizontal ? matrix.Height() : w;
    const int32_t length = horizontal ? w : matrix.Height();
    const ptrdiff_t lineStep = horizontal ? w : 1;
    const ptrdiff_t cellStep = horizontal ? 1 : w;
    int32_t penalty = 0;
    for (int32_t line = 0; line < lines; ++line) {
        const uint8_t* p = cells + line * lineStep;
        uint8_t previous = p[0];
        int32_t run = 1; // a run never carries over from the line before
        for (int32_t i = 1; i < length; ++i) {
            const uint8_t cell = p[i * cellStep];
            if (cell == previous) {
                ++run;
                if (run == 5)
                    penalty += N1;
                else if (run > 5)
                    ++penalty;
            } else {
                previous = cell;
                run = 1;
            }
        }
    }
    return penalty;
}

int32_t TEncoder::BlockPenalty(const TByteMatrix& matrix)
{
    int32_t penalty = 0;
    for (int32_t y = 0; y + 1 < matrix.Height(); ++y) {
        const uint8_t* top = matrix.Row(y);
        const uint8_t* bottom = matrix.Row(y + 1);
        for (int32_t x = 0; x + 1 < matrix.Width(); ++x) {
            const uint8_t v = top[x];
            if (v == top[x + 1] && v == bottom[x] && v == bottom[x + 1])
                penalty += N2;
        }
    }
    return penalty;
}

int32_t TEncoder::FinderLikePenalty(const TByteMatrix& matrix)
{
    const int32_t w = matrix.Width();
    const int32_t h = matrix.Height();
    int32_t penalty = 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = matrix.Row(y);
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* cell = row + x;
            // Only cells inside the symbol count as the light side.
            if (x + 6 < w && IsFinderLike(cell, 1)
                && ((x + 10 < w && AllLight(cell + 7, 1)) || (x >= 4 && AllLight(cell - 4, 1))))
                penalty += N3;
            if (y + 6 < h && IsFinderLike(cell, w)
                && ((y + 10 < h && AllLight(cell + 7 * w, w)) || (y >= 4 && AllLight(cell - 4 * w, w))))
                penalty += N3;
        }
    }
    return penalty;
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
