// The encoder's plain face: EncodeToModules gives the modules of one symbol at
// level L; TQRCodeSymbol adds a quiet zone and re-encodes on every change.
#pragma once

#include "Encoder.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Indexed [x][y], true = dark; the symbol alone, without quiet zone.
using T2DBooleanArray = std::vector<std::vector<bool>>;

// One encode of Text (UTF-16) at level L. Modules is left as it was passed in
// when the text fits no version.
void EncodeToModules(std::u16string_view text, int32_t option, T2DBooleanArray& modules);

class TQRCodeSymbol {
public:
    static constexpr int32_t MaxQuietZoneWidth = 100;

    // Each setter stores its value and re-encodes, only when the value changes
    // (and, for the quiet zone, lies in 0 to 100).
    void SetText(std::u16string_view text);
    void SetOption(uint8_t option);
    void SetQuietZoneWidth(int32_t width);

    const std::u16string& Text() const { return FText; }
    uint8_t Option() const { return FOption; }
    int32_t QuietZoneWidth() const { return FQuietZoneWidth; }
    // Rows and columns including both quiet zones; 0 before the first encode.
    int32_t RowCount() const { return FRowCount; }
    int32_t ColumnCount() const { return FColumnCount; }
    const T2DBooleanArray& Modules() const { return FModules; }

    // How many encodes this symbol has run; a setter that changes nothing runs none.
    int32_t EncodeCount() const { return FEncodeCount; }

    // The module at Row (y) and Column (x) of the whole picture; false outside.
    bool IsDark(int32_t row, int32_t column) const;

private:
    void Regenerate();

    std::u16string FText;
    int32_t FRowCount = 0;
    int32_t FColumnCount = 0;
    uint8_t FOption = eoAuto;
    int32_t FQuietZoneWidth = 4;
    T2DBooleanArray FModules;
    int32_t FEncodeCount = 0;
};
