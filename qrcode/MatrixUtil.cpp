/*
 * Lays out a QR symbol in a byte matrix in fixed stages. The matrix is cleared, then the finders
 * and separators, dark module, alignment and timing patterns are placed, then the format and
 * version words, and last the data stream under one mask. PlacePattern refuses a filled cell and
 * sets ErrorFlag, and the data walk fills exactly the cells still unset, so each stage relies on
 * the earlier ones having claimed their cells. The format and version words are BCH-coded with
 * BCHRemainder before placement. The data walk is a template per mask, picked from a table of
 * eight.
 */
#include "ByteMatrix.h"

#include <bit>

namespace {

// Row by row, 1 dark and 0 light: a dark 7 x 7 ring, a light ring inside it and a dark 3 x 3 core.
constexpr uint8_t FinderPattern[7 * 7] = {
    1, 1, 1, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 1,
    1, 0, 1, 1, 1, 0, 1,
    1, 0, 1, 1, 1, 0, 1,
    1, 0, 1, 1, 1, 0, 1,
    1, 0, 0, 0, 0, 0, 1,
    1, 1, 1, 1, 1, 1, 1,
};

constexpr uint8_t AlignmentPattern[5 * 5] = {
    1, 1, 1, 1, 1,
    1, 0, 0, 0, 1,
    1, 0, 1, 0, 1,
    1, 0, 0, 0, 1,
    1, 1, 1, 1, 1,
};

// Light strips between each finder and the rest: the row strip is eight long, so it also takes the
// corner cell that the seven-tall column strip leaves.
constexpr uint8_t RowSeparator[8] = {0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t ColumnSeparator[7] = {0, 0, 0, 0, 0, 0, 0};

// The first copy of the format word, bit 0 first: down column 8, then along row 8.
constexpr int32_t FormatPositions[15][2] = {
    {8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 7}, {8, 8},
    {7, 8}, {5, 8}, {4, 8}, {3, 8}, {2, 8}, {1, 8}, {0, 8},
};

constexpr int32_t FormatGenerator = 0x537;   // x^10 + x^8 + x^5 + x^4 + x^2 + x + 1
// XORed over all 15 bits of the format word after the BCH step.
constexpr int32_t FormatMask = 0x5412;
constexpr int32_t VersionGenerator = 0x1F25; // x^12 + x^11 + x^10 + x^9 + x^8 + x^5 + x^2 + 1

} // namespace

void TMatrixUtil::BuildSymbol(const TBitArray& dataBits, const TErrorCorrectionLevel& ecLevel, int32_t version,
                              int32_t maskPattern, TByteMatrix& matrix)
{
    // Order matters: each writer tests or passes over what earlier ones filled.
    EmptyMatrix(matrix);
    // Function patterns go in before format info, and the data bits come last because their walk
    // fills only cells no earlier step claimed.
    PlaceFunctionPatterns(version, matrix);
    PlaceFormatInfo(ecLevel, maskPattern, matrix);
    PlaceVersionInfo(version, matrix);
    PlaceDataBits(dataBits, maskPattern, matrix);
}

void TMatrixUtil::PlaceFunctionPatterns(int32_t version, TByteMatrix& matrix)
{
    // Finders come first so the alignment loop finds the centres inside them already filled, and
    // timing comes last so it steps over alignment cells on row and column 6.
    PlaceFinders(matrix);
    PlaceDarkModule(matrix);
    PlaceAlignmentPatterns(version, matrix);
    PlaceTimingPatterns(matrix);
}

// The pattern is row-major with its top-left at (x, y); at the first filled cell it sets ErrorFlag
// and stops, keeping the cells written before it.
void TMatrixUtil::PlacePattern(int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* pattern,
                               TByteMatrix& matrix)
{
    for (int32_t dy = 0; dy < height; ++dy)
        for (int32_t dx = 0; dx < width; ++dx) {
            if (!IsUnset(matrix.Cell(x + dx, y + dy))) {
                ErrorFlag = true;
                return;
            }
            matrix.PutValue(x + dx, y + dy, pattern[dy * width + dx]);
        }
}

void TMatrixUtil::PlaceFinderPattern(int32_t x, int32_t y, TByteMatrix& matrix)
{
    PlacePattern(x, y, 7, 7, FinderPattern, matrix);
}

void TMatrixUtil::PlaceRowSeparator(int32_t x, int32_t y, TByteMatrix& matrix)
{
    PlacePattern(x, y, 8, 1, RowSeparator, matrix);
}

void TMatrixUtil::PlaceColumnSeparator(int32_t x, int32_t y, TByteMatrix& matrix)
{
    PlacePattern(x, y, 1, 7, ColumnSeparator, matrix);
}

void TMatrixUtil::PlaceAlignmentPattern(int32_t x, int32_t y, TByteMatrix& matrix)
{
    PlacePattern(x, y, 5, 5, AlignmentPattern, matrix);
}

void TMatrixUtil::PlaceFinders(TByteMatrix& matrix)
{
    // Width serves as the side; in a 21-wide symbol the finders start at 0 and 14.
    const int32_t s = matrix.Width();
    PlaceFinderPattern(0, 0, matrix);
    PlaceFinderPattern(s - 7, 0, matrix);
    PlaceFinderPattern(0, s - 7, matrix);
    // The row separators take the corners (7, 7), (s - 8, 7) and (7, s - 8).
    PlaceRowSeparator(0, 7, matrix);
    PlaceRowSeparator(s - 8, 7, matrix);
    PlaceRowSeparator(0, s - 8, matrix);
    PlaceColumnSeparator(7, 0, matrix);
    PlaceColumnSeparator(s - 8, 0, matrix);
    PlaceColumnSeparator(7, s - 7, matrix);
}

void TMatrixUtil::PlaceDarkModule(TByteMatrix& matrix)
{
    // The dark module sits in column 8, eight rows up from the bottom, at (8, 13) in a 21-wide
    // symbol; only a light value already there is a clash, and an unset or dark cell is set dark.
    const int32_t y = matrix.Height() - 8;
    if (matrix.Cell(8, y) == 0) {
        ErrorFlag = true;
        return;
    }
    matrix.PutValue(8, y, 1);
}

void TMatrixUtil::PlaceAlignmentPatterns(int32_t version, TByteMatrix& matrix)
{
    // Version 1 has no alignment patterns.
    if (version < 2)
        return;
    // Each version's row lists up to seven centre coordinates, with -1 in unused slots; every pair
    // of listed values is a centre, and the pattern starts two cells up and left of it.
    const int32_t* centres = AlignmentCentreTable[version - 1];
    // The three centres that fall inside finder patterns are already filled.
    for (int32_t i = 0; i < 7; ++i)
        for (int32_t j = 0; j < 7; ++j) {
            const int32_t cy = centres[i];
            const int32_t cx = centres[j];
            if (cx == -1 || cy == -1)
                continue;
            if (IsUnset(matrix.Cell(cx, cy)))
                PlaceAlignmentPattern(cx - 2, cy - 2, matrix);
        }
}

void TMatrixUtil::PlaceTimingPatterns(TByteMatrix& matrix)
{
    const int32_t s = matrix.Width();
    // Alignment patterns already on row or column 6 agree with this sequence.
    for (int32_t i = 8; i < s - 8; ++i) {
        // Even positions are dark: i = 8 gives 1 and i = 9 gives 0.
        const int32_t bit = (i + 1) % 2;
        if (IsUnset(matrix.Cell(i, 6)))
            matrix.PutValue(i, 6, bit);
        if (IsUnset(matrix.Cell(6, i)))
            matrix.PutValue(6, i, bit);
    }
}

int32_t TMatrixUtil::BitLength(uint32_t value)
{
    // The position of the highest set bit plus one: 0x537 gives 11, and 0 gives 0.
    return 32 - std::countl_zero(value);
}

int32_t TMatrixUtil::BCHRemainder(int32_t value, int32_t generator)
{
    const int32_t n = BitLength(static_cast<uint32_t>(generator));
    // The value is shifted up by the generator's degree, then the generator, aligned to the top
    // set bit, is XORed off until fewer bits remain than the generator has; value 1 with 0x537
    // gives 0x400 ^ 0x537 = 0x137, the 10 check bits.
    uint32_t v = static_cast<uint32_t>(value) << (n - 1);
    while (BitLength(v) >= n)
        v ^= static_cast<uint32_t>(generator) << (BitLength(v) - n);
    return static_cast<int32_t>(v);
}

void TMatrixUtil::FormatInfoBits(const TErrorCorrectionLevel& ecLevel, int32_t maskPattern, TBitArray& bits)
{
    // Five data bits, the level's format bits above the three-bit mask number; Bits is expected
    // empty, so that the word comes to exactly 15 bits.
    const int32_t d = (ecLevel.FormatBits << 3) | maskPattern;
    bits.AddBits(d, 5);
    bits.AddBits(BCHRemainder(d, FormatGenerator), 10);
    TBitArray mask;
    mask.AddBits(FormatMask, 15);
    bits.XorWith(mask);
    if (bits.BitCount() != 15)
        ErrorFlag = true;
}

void TMatrixUtil::PlaceFormatInfo(const TErrorCorrectionLevel& ecLevel, int32_t maskPattern, TByteMatrix& matrix)
{
    TBitArray word;
    FormatInfoBits(ecLevel, maskPattern, word);
    const int32_t s = matrix.Width();
    // The second copy runs along row 8 from the right edge for bits 0 to 7, then down column 8 for
    // bits 8 to 14 to the bottom row; in a 21-wide symbol that is x = 20 to 13, then y = 14 to 20,
    // just below the dark module.
    for (int32_t k = 0; k < 15 && k < word.BitCount(); ++k) {
        const bool bit = word.BitAt(word.BitCount() - 1 - k); // bit k from the least significant
        matrix.PutBit(FormatPositions[k][0], FormatPositions[k][1], bit);
        if (k < 8)
            matrix.PutBit(s - 1 - k, 8, bit);
        else
            matrix.PutBit(8, s - 15 + k, bit);
    }
}

void TMatrixUtil::VersionInfoBits(int32_t version, TBitArray& bits)
{
    // Six version bits, then their 12 BCH check bits.
    bits.AddBits(version, 6);
    bits.AddBits(BCHRemainder(version, VersionGenerator), 12);
    if (bits.BitCount() != 18)
        ErrorFlag = true;
}

void TMatrixUtil::PlaceVersionInfo(int32_t version, TByteMatrix& matrix)
{
    if (version < 7)
        return;
    TBitArray word;
    VersionInfoBits(version, word);
    if (word.BitCount() != 18)
        return;
    const int32_t s = matrix.Width();
    // Bit 3i + j, counted from the least significant, goes to column i, row s - 11 + j in the
    // lower-left block and to its transpose in the upper-right block; bit 0 lands at (0, s - 11)
    // and at (s - 11, 0).
    for (int32_t i = 0; i < 6; ++i)
        for (int32_t j = 0; j < 3; ++j) {
            const bool bit = word.BitAt(17 - (3 * i + j));
            matrix.PutBit(i, s - 11 + j, bit);
            matrix.PutBit(s - 11 + j, i, bit);
        }
}

namespace {

// The placement walk with the mask fixed at compile time, so the mask
// condition folds into the loop instead of a switch per module.
template <int32_t Mask>
int32_t PlaceMaskedBits(const TBitArray& dataBits, TByteMatrix& matrix)
{
    const int32_t s = matrix.Width();
    const int32_t bitCount = dataBits.BitCount();
    int32_t index = 0;
    // The walk starts at the bottom-right and moves up first; at each edge it turns and moves two
    // columns left.
    int32_t direction = -1;
    int32_t x = s - 1;
    int32_t y = s - 1;
    // In a 21-wide symbol the pairs' right columns are 20, 18 and so on down to 8, then 5, 3 and
    // 1; the pair at x = 1 covers columns 1 and 0 and ends the loop.
    while (x > 0) {
        if (x == 6) // the pairs left of the vertical timing column shift by one
            x = 5;
        while (y >= 0 && y < s) {
            // Within a pair the right cell comes first; cells already filled take no stream bit.
            for (int32_t cx = x; cx >= x - 1; --cx) {
                if (!TMatrixUtil::IsUnset(matrix.Cell(cx, y)))
                    continue;
                bool bit = false; // remainder bits are 0 before masking
                if (index < bitCount)
                    bit = dataBits.BitAt(index++);
                // Masked positions are inverted, remainder bits included.
                if (TMaskUtil::MaskApplies(Mask, cx, y))
                    bit = !bit;
                matrix.PutBit(cx, y, bit);
            }
            y += direction;
        }
        direction = -direction;
        // The y step has run one past the edge; stepping back puts it on the edge row for the next
        // pair.
        y += direction;
        x -= 2;
    }
    // The count of stream bits consumed, which the caller checks.
    return index;
}

} // namespace

void TMatrixUtil::PlaceDataBits(const TBitArray& dataBits, int32_t maskPattern, TByteMatrix& matrix)
{
    using Placer = int32_t (*)(const TBitArray&, TByteMatrix&);
    // One instantiation per mask, indexed by the mask number.
    static constexpr Placer placers[8] = {PlaceMaskedBits<0>, PlaceMaskedBits<1>, PlaceMaskedBits<2>,
                                          PlaceMaskedBits<3>, PlaceMaskedBits<4>, PlaceMaskedBits<5>,
                                          PlaceMaskedBits<6>, PlaceMaskedBits<7>};
    // The range check comes before the table is indexed.
    if (maskPattern < 0 || maskPattern > 7) {
        ErrorFlag = true;
        return;
    }
    // Stream bits that found no empty cell are left over.
    if (placers[maskPattern](dataBits, matrix) != dataBits.BitCount())
        ErrorFlag = true;
}
