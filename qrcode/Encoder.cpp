/*
 * Turns UTF-16 text into the data codewords and module matrix of one QR symbol. Encode drives the
 * path: BuildDataCodewords picks a mode, filters the text to that mode and encodes it, fits a
 * version, and adds the header and padding. InterleaveBlocks then splits the result into blocks,
 * PickMaskPattern tries the masks on a throwaway matrix, and TMatrixUtil lays out the final one.
 * ModeTable, shared by ModeIndicatorOf and CountFieldWidth, supplies each mode's 4-bit indicator
 * and its count-field width for three version ranges. A mode, version or capacity that does not
 * fit either returns false, leaving the code unfilled, or sets ErrorFlag.
 */
#include "Encoder.h"

namespace {

struct ModeRow {
    int32_t indicator;
    int32_t countBits[3]; // versions 1-9, 10-26, 27-40
};

// Indexed by TQRMode, so the row order must follow that enum's order. Modes with zero widths carry
// no character count.
constexpr ModeRow ModeTable[10] = {
    {0, {0, 0, 0}},    // mdTerminator
    {1, {10, 12, 14}}, // mdNumeric
    {2, {9, 11, 13}},  // mdAlphanumeric
    {3, {0, 0, 0}},    // mdStructuredAppend
    {4, {8, 16, 16}},  // mdByte
    {7, {0, 0, 0}},    // mdECI
    {8, {8, 10, 12}},  // mdKanji
    {5, {0, 0, 0}},    // mdFNC1First
    {9, {0, 0, 0}},    // mdFNC1Second
    {13, {8, 10, 12}}, // mdHanzi
};

// The 45 characters of the alphanumeric table, by code 0 to 95.
constexpr int8_t AlnumTable[96] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    36, -1, -1, -1, 37, 38, -1, -1, -1, -1, 39, 40, -1, 41, 42, 43, //  !"#$%&'()*+,-./
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  44, -1, -1, -1, -1, -1, // 0-9 :
    -1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, // A-O
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, -1, -1, -1, -1, -1, // P-Z
};

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// UTF-8 of UTF-16 text; a surrogate without its partner becomes U+FFFD.
void AppendUtf8(std::u16string_view text, TByteArray& out)
{
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<uint8_t>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
        }
    }
}

} // namespace

int32_t ModeIndicatorOf(TQRMode mode)
{
    // Modes outside the table give indicator 0.
    return mode < 10 ? ModeTable[mode].indicator : 0;
}

int32_t CountFieldWidth(TQRMode mode, const TVersion& version)
{
    if (mode >= 10)
        return 0;
    const int32_t n = version.Number();
    // Example: version 10 falls in class 1, so byte mode gets a 16-bit count instead of the 8 bits
    // it gets at version 9.
    const int32_t versionClass = n <= 9 ? 0 : (n <= 26 ? 1 : 2);
    return ModeTable[mode].countBits[versionClass];
}

void TQRCode::AssignLevel(const TErrorCorrectionLevel& level)
{
    // The code keeps its own copy, so the layout below does not depend on the caller's level
    // object.
    auto copy = std::make_unique<TErrorCorrectionLevel>();
    copy->CopyFrom(level);
    FLevelCopy = std::move(copy);
}

void TEncoder::Encode(std::u16string_view text, int32_t option, const TErrorCorrectionLevel& level, TQRCode& code)
{
    TDataCodewords data;
    if (!BuildDataCodewords(text, option, level, data))
        return;
    // Only reached when a version fitted, so Version is set.
    const TVersion& version = *data.Version;
    const TECBlocks& blocks = version.BlocksForLevel(level);
    const int32_t totalBytes = version.CodewordCount();
    const int32_t dataBytes = totalBytes - blocks.TotalECCodewords();
    TBitArray interleaved;
    InterleaveBlocks(data.Bits, totalBytes, dataBytes, blocks.BlockCount(), interleaved);

    code.AssignLevel(level);
    code.DataMode = data.Mode;
    code.VersionNumber = version.Number();

    const int32_t side = version.SideLength();
    {
        // Scoped so the trial matrix used to score the masks is freed before the final one is
        // built.
        TByteMatrix trial(side, side);
        code.ChosenMask = PickMaskPattern(interleaved, level, version.Number(), trial);
    }
    auto finalMatrix = std::make_unique<TByteMatrix>(side, side);
    TMatrixUtil layout;
    // Uses the same version and mask that were just recorded in code, so the symbol matches what
    // code reports.
    layout.BuildSymbol(interleaved, *code.LevelCopy(), code.VersionNumber, code.ChosenMask, *finalMatrix);
    code.AdoptMatrix(std::move(finalMatrix));
}

bool TEncoder::BuildDataCodewords(std::u16string_view text, int32_t option, const TErrorCorrectionLevel& level,
                                  TDataCodewords& data)
{
    TBitArray dataBits;
    TBitArray headerBits;
    const TQRMode mode = PickMode(text, option); // may rewrite this call's own option
    const std::u16string filtered = FilterForMode(text, mode, option);
    AddPayload(filtered, mode, dataBits, option);
    AddModeIndicator(mode, headerBits);

    // Two passes: the count field's width depends on the version it lands in.
    const int32_t headerAndData = headerBits.BitCount() + dataBits.BitCount();
    // The first pass sizes the count field as for version 1. The second pass uses the width of the
    // version chosen first. Example: byte data that first fits version 10 needs 16 count bits
    // rather than 8, and so it is refitted with 8 more bits.
    std::unique_ptr<TVersion> version = TVersion::VersionByNumber(1);
    version = TVersion::FitVersion(CountFieldWidth(mode, *version) + headerAndData, level);
    if (!version)
        return false;
    version = TVersion::FitVersion(CountFieldWidth(mode, *version) + headerAndData, level);
    if (!version)
        return false;

    TBitArray& finalBits = data.Bits;
    finalBits.AddArray(headerBits);
    // Byte mode counts the encoded bytes, including any BOM, while other modes count the filtered
    // characters.
    const int32_t count = mode == mdByte ? dataBits.ByteCount() : static_cast<int32_t>(filtered.size());
    AddCharCount(count, version->Number(), finalBits, mode);
    finalBits.AddArray(dataBits);
    // Data capacity is the total codewords minus the error-correction codewords for this level.
    const int32_t dataBytes = version->CodewordCount() - version->BlocksForLevel(level).TotalECCodewords();
    PadToCapacity(dataBytes, finalBits);

    data.Mode = mode;
    data.Option = option;
    data.Version = std::move(version);
    return true;
}

TQRMode TEncoder::PickMode(std::u16string_view text, int32_t& option)
{
    switch (option) {
    // Only auto mode inspects the text. An explicit byte option passes through unchanged.
    case eoAuto: break;
    case eoNumeric: return mdNumeric;
    case eoAlphanumeric: return mdAlphanumeric;
    default: return mdByte;
    }
    // Empty text leaves all three flags false and so ends in byte mode with eoUTF8WithBOM.
    bool allDigits = !text.empty();
    bool allAlnum = !text.empty();
    bool allLatin1 = !text.empty();
    for (char16_t c : text) {
        allDigits = allDigits && IsDigit(c);
        allAlnum = allAlnum && AlnumValue(c) >= 0;
        allLatin1 = allLatin1 && c < 256;
    }
    if (allDigits)
        return mdNumeric;
    if (allAlnum)
        return mdAlphanumeric;
    option = allLatin1 ? eoLatin1 : eoUTF8WithBOM;
    return mdByte;
}

std::u16string TEncoder::FilterForMode(std::u16string_view text, TQRMode mode, int32_t option)
{
    std::u16string kept;
    kept.reserve(text.size());
    for (char16_t c : text) {
        bool keep = false;
        if (mode == mdNumeric)
            keep = IsDigit(c);
        else if (mode == mdAlphanumeric)
            keep = AlnumValue(c) >= 0;
        else if (mode == mdByte)
            keep = (option == eoLatin1 && c < 256) || option == eoUTF8WithBOM || option == eoUTF8Plain;
        if (keep)
            kept.push_back(c);
    }
    return kept;
}

int32_t TEncoder::AlnumValue(int32_t code)
{
    // Only codes 0 to 95 are in the table. Lowercase letters, from 97, give -1.
    if (code < 0 || code >= 96)
        return -1;
    return AlnumTable[code];
}

void TEncoder::AddPayload(std::u16string_view text, TQRMode mode, TBitArray& bits, int32_t option)
{
    switch (mode) {
    case mdNumeric: AddNumericDigits(text, bits); break;
    case mdAlphanumeric: AddAlnumPairs(text, bits); break;
    case mdByte: AddByteData(text, bits, option); break;
    default: break;
    }
}

void TEncoder::AddNumericDigits(std::u16string_view text, TBitArray& bits)
{
    // Groups of three digits in 10 bits; a last pair in 7, a last digit in 4.
    const size_t n = text.size();
    // n / 3 * 10 + 7 bits is the most this can add. Example: "12345" becomes 123 in 10 bits and 45
    // in 7, which is 17 bits.
    bits.Reserve(bits.BitCount() + static_cast<int32_t>(n / 3 * 10 + 7));
    size_t i = 0;
    for (; i + 2 < n; i += 3)
        bits.AddBits((text[i] - u'0') * 100 + (text[i + 1] - u'0') * 10 + (text[i + 2] - u'0'), 10);
    if (n - i == 2)
        bits.AddBits((text[i] - u'0') * 10 + (text[i + 1] - u'0'), 7);
    else if (n - i == 1)
        bits.AddBits(text[i] - u'0', 4);
}

void TEncoder::AddAlnumPairs(std::u16string_view text, TBitArray& bits)
{
    // Pairs as 45 * a + b in 11 bits; a last single character in 6.
    const size_t n = text.size();
    // Example: "AB" is 45 x 10 + 11 = 461 in 11 bits. A character outside the table stops the
    // encoding and sets ErrorFlag, keeping the bits written so far.
    for (size_t i = 0; i < n; i += 2) {
        const int32_t a = AlnumValue(text[i]);
        if (a < 0) {
            ErrorFlag = true;
            return;
        }
        if (i + 1 == n) {
            bits.AddBits(a, 6);
            return;
        }
        const int32_t b = AlnumValue(text[i + 1]);
        if (b < 0) {
            ErrorFlag = true;
            return;
        }
        bits.AddBits(45 * a + b, 11);
    }
}

void TEncoder::AddByteData(std::u16string_view text, TBitArray& bits, int32_t option)
{
    TByteArray bytes;
    // At most 3 BOM bytes plus 3 bytes per UTF-16 unit; a surrogate pair yields 4 bytes for its 2
    // units.
    bytes.reserve(3 + 3 * text.size());
    if (option == eoLatin1) {
        for (char16_t c : text)
            bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    } else if (option == eoUTF8WithBOM || option == eoUTF8Plain) {
        if (option == eoUTF8WithBOM)
            bytes.insert(bytes.end(), {0xEF, 0xBB, 0xBF});
        AppendUtf8(text, bytes);
    }
    bits.Reserve(bits.BitCount() + 8 * static_cast<int32_t>(bytes.size()));
    for (uint8_t b : bytes)
        bits.AddBits(b, 8);
}

void TEncoder::AddModeIndicator(TQRMode mode, TBitArray& bits)
{
    bits.AddBits(ModeIndicatorOf(mode), 4);
}

void TEncoder::AddCharCount(int32_t count, int32_t versionNumber, TBitArray& bits, TQRMode mode)
{
    const std::unique_ptr<TVersion> version = TVersion::VersionByNumber(versionNumber);
    // An unknown version gives width 0, so any count above zero sets ErrorFlag.
    const int32_t width = version ? CountFieldWidth(mode, *version) : 0;
    // Example: byte mode at version 1 has 8 count bits, so at most 255 bytes.
    if (count < 0 || count > (1 << width) - 1) {
        ErrorFlag = true;
        return;
    }
    bits.AddBits(count, width);
}

void TEncoder::PadToCapacity(int32_t dataBytes, TBitArray& bits)
{
    const int32_t capacity = 8 * dataBytes;
    if (bits.BitCount() > capacity) {
        ErrorFlag = true;
        return;
    }
    bits.Reserve(capacity);
    // Up to four zero terminator bits, fewer when capacity is closer. Then zeros to a byte
    // boundary.
    for (int32_t i = 0; i < 4 && bits.BitCount() < capacity; ++i)
        bits.AddBit(false); // terminator
    while (bits.BitCount() % 8 != 0)
        bits.AddBit(false);
    const int32_t padCount = dataBytes - bits.ByteCount();
    // Fills the remaining bytes with alternating pad bytes, starting with 0xEC. Example: 6 bytes
    // used of 19 leaves 13 pads, the last being 0xEC.
    for (int32_t i = 0; i < padCount; ++i)
        bits.AddBits(i % 2 == 0 ? 0xEC : 0x11, 8);
    // Catches alignment overshooting the capacity. That happens only when the bits end short of a
    // byte boundary that lies past the capacity.
    if (bits.BitCount() != capacity)
        ErrorFlag = true;
}
