// TEncoder turns one text into one QR Code model 2 symbol: mode choice, data
// bits, version choice, padding, error correction and interleaving, mask
// choice and the final layout, kept in a TQRCode.
#pragma once

#include "BitArray.h"
#include "ByteMatrix.h"
#include "Version.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

enum TQRMode : uint8_t {
    mdTerminator = 0,
    mdNumeric = 1,
    mdAlphanumeric = 2,
    mdStructuredAppend = 3,
    mdByte = 4,
    mdECI = 5,
    mdKanji = 6,
    mdFNC1First = 7,
    mdFNC1Second = 8,
    mdHanzi = 9,
};

// Encoding option; eoAuto picks the mode and, for byte mode, Latin-1 or UTF-8 with BOM.
enum TQREncodingOption : int32_t {
    eoAuto = 0,
    eoNumeric = 1,
    eoAlphanumeric = 2,
    eoLatin1 = 3,
    eoUTF8WithBOM = 4,
    eoUTF8Plain = 5,
};

int32_t ModeIndicatorOf(TQRMode mode);
// Count field width by version class: 1-9, 10-26, 27-40.
int32_t CountFieldWidth(TQRMode mode, const TVersion& version);

// The outcome of one encode: what was chosen, and the final matrix it owns.
class TQRCode {
public:
    TQRMode DataMode = mdTerminator;
    int32_t VersionNumber = -1;
    int32_t ChosenMask = -1;

    const TErrorCorrectionLevel* LevelCopy() const { return FLevelCopy.get(); }
    const TByteMatrix* FinalMatrix() const { return FFinalMatrix.get(); }
    // Keeps its own copy of Level, replacing any earlier copy.
    void AssignLevel(const TErrorCorrectionLevel& level);
    void AdoptMatrix(std::unique_ptr<TByteMatrix> matrix) { FFinalMatrix = std::move(matrix); }

private:
    std::unique_ptr<TErrorCorrectionLevel> FLevelCopy;
    std::unique_ptr<TByteMatrix> FFinalMatrix;
};

// One block of codewords: data then EC.
class TBlockPair {
public:
    TBlockPair(TByteArray dataPart, TByteArray ecPart) : FDataPart(std::move(dataPart)), FECPart(std::move(ecPart)) {}
    const TByteArray& DataPart() const { return FDataPart; }
    const TByteArray& ECPart() const { return FECPart; }

private:
    TByteArray FDataPart;
    TByteArray FECPart;
};

// The data side of one encode: the padded data codewords and what was chosen.
struct TDataCodewords {
    TQRMode Mode = mdTerminator;
    int32_t Option = eoAuto; // after the mode choice's rewrite
    std::unique_ptr<TVersion> Version;
    TBitArray Bits;
};

// Texts are UTF-16 code units. Inconsistencies set ErrorFlag (nothing reads
// it) and the encode goes on; a text that no version holds leaves Code
// without a matrix.
class TEncoder {
public:
    bool ErrorFlag = false;

    void Encode(std::u16string_view text, int32_t option, const TErrorCorrectionLevel& level, TQRCode& code);

    // Data side, in pipeline order. False when no version holds the text.
    bool BuildDataCodewords(std::u16string_view text, int32_t option, const TErrorCorrectionLevel& level,
                            TDataCodewords& data);
    static TQRMode PickMode(std::u16string_view text, int32_t& option);
    static std::u16string FilterForMode(std::u16string_view text, TQRMode mode, int32_t option);
    static int32_t AlnumValue(int32_t code);
    void AddPayload(std::u16string_view text, TQRMode mode, TBitArray& bits, int32_t option);
    static void AddNumericDigits(std::u16string_view text, TBitArray& bits);
    void AddAlnumPairs(std::u16string_view text, TBitArray& bits);
    static void AddByteData(std::u16string_view text, TBitArray& bits, int32_t option);
    static void AddModeIndicator(TQRMode mode, TBitArray& bits);
    void AddCharCount(int32_t count, int32_t versionNumber, TBitArray& bits, TQRMode mode);
    void PadToCapacity(int32_t dataBytes, TBitArray& bits);

    // Error correction and interleaving (total codewords T, data D, blocks B).
    void InterleaveBlocks(const TBitArray& bits, int32_t totalBytes, int32_t dataBytes, int32_t blockCount,
                          TBitArray& result);
    void BlockSizes(int32_t totalBytes, int32_t dataBytes, int32_t blockCount, int32_t blockIndex,
                    int32_t& dataInBlock, int32_t& ecInBlock);
    // Scratch: memory for the block's field to start its arena in.
    static TByteArray MakeECBytes(const TByteArray& dataBytes, int32_t ecCount, std::span<std::byte> scratch = {});

    // Mask choice and the four penalty rules.
    static int32_t PickMaskPattern(const TBitArray& dataBits, const TErrorCorrectionLevel& ecLevel, int32_t version,
                                   TByteMatrix& matrix);
    static int32_t MaskPenalty(const TByteMatrix& matrix);
    static int32_t RunPenalty(const TByteMatrix& matrix);
    static int32_t LineRunPenalty(const TByteMatrix& matrix, bool horizontal);
    static int32_t BlockPenalty(const TByteMatrix& matrix);
    static int32_t FinderLikePenalty(const TByteMatrix& matrix);
    static int32_t BalancePenalty(const TByteMatrix& matrix);
};
