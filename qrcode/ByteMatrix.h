// The module grid of a symbol and its layout: function patterns, format and
// version information, and the masked data bits, as ISO/IEC 18004 places them.
#pragma once

#include "BitArray.h"
#include "Version.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

// Cells indexed by (x = column, y = row): 255 empty, 0 light, 1 dark.
class TByteMatrix {
public:
    static constexpr uint8_t Empty = 255;

    // Every cell 0.
    TByteMatrix(int32_t width, int32_t height)
        : FCells(static_cast<size_t>(width) * height, 0), FWidth(width), FHeight(height) {}

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    // Coordinates inside the matrix. -1 for an empty cell, else 0 or 1.
    int32_t Cell(int32_t x, int32_t y) const
    {
        const uint8_t v = FCells[Index(x, y)];
        return v == Empty ? -1 : v;
    }
    void PutBit(int32_t x, int32_t y, bool bit) { FCells[Index(x, y)] = bit ? 1 : 0; }
    void PutValue(int32_t x, int32_t y, int32_t value) { FCells[Index(x, y)] = static_cast<uint8_t>(value); }
    void Fill(uint8_t value) { std::fill(FCells.begin(), FCells.end(), value); }
    // All cells, row after row, for read-only scans.
    std::span<const uint8_t> GetRows() const { return FCells; }
    const uint8_t* Row(int32_t y) const { return FCells.data() + static_cast<size_t>(y) * FWidth; }

private:
    size_t Index(int32_t x, int32_t y) const { return static_cast<size_t>(y) * FWidth + x; }

    std::vector<uint8_t> FCells;
    int32_t FWidth;
    int32_t FHeight;
};

class TMaskUtil {
public:
    // True when data mask MaskPattern (0 to 7) inverts the module at column X, row Y.
    static bool MaskApplies(int32_t maskPattern, int32_t x, int32_t y)
    {
        switch (maskPattern) {
        case 0: return (x + y) % 2 == 0;
        case 1: return y % 2 == 0;
        case 2: return x % 3 == 0;
        case 3: return (x + y) % 3 == 0;
        case 4: return (x / 3 + y / 2) % 2 == 0;
        case 5: return (x * y) % 2 + (x * y) % 3 == 0;
        case 6: return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
        case 7: return ((x * y) % 3 + (x + y) % 2) % 2 == 0;
        default: return false;
        }
    }
};

// Lays out one symbol. A conflict (a pattern over a filled cell, a word of the
// wrong length, stream bits left over) sets ErrorFlag and the layout goes on.
class TMatrixUtil {
public:
    bool ErrorFlag = false;

    // Version 1 to 40, MaskPattern 0 to 7, Matrix s x s with s = 17 + 4 x Version.
    // Whatever Matrix held before is discarded.
    void BuildSymbol(const TBitArray& dataBits, const TErrorCorrectionLevel& ecLevel, int32_t version,
                     int32_t maskPattern, TByteMatrix& matrix);

    static void EmptyMatrix(TByteMatrix& matrix) { matrix.Fill(TByteMatrix::Empty); }
    void PlaceFunctionPatterns(int32_t version, TByteMatrix& matrix);
    void PlaceFinders(TByteMatrix& matrix);
    void PlaceFinderPattern(int32_t x, int32_t y, TByteMatrix& matrix);
    void PlaceRowSeparator(int32_t x, int32_t y, TByteMatrix& matrix);
    void PlaceColumnSeparator(int32_t x, int32_t y, TByteMatrix& matrix);
    void PlaceDarkModule(TByteMatrix& matrix);
    void PlaceAlignmentPatterns(int32_t version, TByteMatrix& matrix);
    void PlaceAlignmentPattern(int32_t x, int32_t y, TByteMatrix& matrix);
    void PlaceTimingPatterns(TByteMatrix& matrix);
    void PlaceFormatInfo(const TErrorCorrectionLevel& ecLevel, int32_t maskPattern, TByteMatrix& matrix);
    void FormatInfoBits(const TErrorCorrectionLevel& ecLevel, int32_t maskPattern, TBitArray& bits);
    void PlaceVersionInfo(int32_t version, TByteMatrix& matrix);
    void VersionInfoBits(int32_t version, TBitArray& bits);
    void PlaceDataBits(const TBitArray& dataBits, int32_t maskPattern, TByteMatrix& matrix);

    // Check bits of Value for the generator, a remainder over GF(2).
    static int32_t BCHRemainder(int32_t value, int32_t generator);
    static int32_t BitLength(uint32_t value);
    static bool IsUnset(int32_t cellValue) { return cellValue == -1; }

private:
    // Writes a constant pattern row by row; stops at the first filled cell.
    void PlacePattern(int32_t x, int32_t y, int32_t width, int32_t height, const uint8_t* pattern,
                      TByteMatrix& matrix);
};
