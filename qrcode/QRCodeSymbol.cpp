/*
 * Encodes a UTF-16 text into a boolean module grid at level L and surrounds it with a quiet zone.
 * Each setter that changes its value re-encodes through Regenerate, so RowCount, ColumnCount and
 * IsDark follow the last values set.
 */
#include "QRCodeSymbol.h"

void EncodeToModules(std::u16string_view text, int32_t option, T2DBooleanArray& modules)
{
    TErrorCorrectionLevel level;
    level.FormatBits = 1; // L
    TEncoder encoder;
    TQRCode code;
    encoder.Encode(text, option, level, code);
    const TByteMatrix* matrix = code.FinalMatrix();
    if (matrix == nullptr)
        return;
    const int32_t w = matrix->Width();
    const int32_t h = matrix->Height();
    T2DBooleanArray result(h, std::vector<bool>(w));
    for (int32_t i = 0; i < h; ++i)
        for (int32_t j = 0; j < w; ++j)
            result[i][j] = matrix->Cell(i, j) == 1;
    modules = std::move(result);
}

void TQRCodeSymbol::SetText(std::u16string_view text)
{
    // A fresh symbol given an empty text returns here without encoding, so RowCount stays 0.
    if (text == FText)
        return;
    FText = text;
    Regenerate();
}

void TQRCodeSymbol::SetOption(uint8_t option)
{
    if (option == FOption)
        return;
    FOption = option;
    Regenerate();
}

void TQRCodeSymbol::SetQuietZoneWidth(int32_t width)
{
    if (width == FQuietZoneWidth || width < 0 || width > MaxQuietZoneWidth)
        return;
    FQuietZoneWidth = width;
    Regenerate();
}

void TQRCodeSymbol::Regenerate()
{
    T2DBooleanArray modules;
    EncodeToModules(FText, FOption, modules);
    ++FEncodeCount;
    FModules = std::move(modules);
    // A text that fits no version leaves the fresh local array empty. The counts then come out as
    // just the two quiet zones (8 for width 4), and IsDark is false everywhere.
    FRowCount = static_cast<int32_t>(FModules.size()) + 2 * FQuietZoneWidth;
    FColumnCount = FRowCount;
}

bool TQRCodeSymbol::IsDark(int32_t row, int32_t column) const
{
    // Example: a 21-module symbol with width 4 has 29 rows. Rows 4 to 24 map to module rows 0 to
    // 20, and rows 0–3 and 25–28 are light.
    const int32_t r = row - FQuietZoneWidth;
    const int32_t c = column - FQuietZoneWidth;
    if (r < 0 || c < 0 || r >= FRowCount - 2 * FQuietZoneWidth || c >= FColumnCount - 2 * FQuietZoneWidth)
        return false;
    return FModules[c][r];
}
