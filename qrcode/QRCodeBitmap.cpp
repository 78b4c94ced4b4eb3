#include "QRCodeUnit.h"

#include <QColor>
#include <QStringDecoder>

namespace {

// The first MaxTextLength code points of a UTF-8 text; a character is never split.
std::string CutToCharacters(const std::string& text, int maxCharacters)
{
    int characters = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == maxCharacters)
                return text.substr(0, i);
            ++characters;
        }
        ++i;
    }
    return text;
}

} // namespace

void TQRCodeBitmap::SetText(const std::string& utf8Text)
{
    FText = CutToCharacters(utf8Text, MaxTextLength);
}

void TQRCodeBitmap::SetText(const QString& text)
{
    SetText(text.toStdString());
}

void TQRCodeBitmap::Render()
{
    TQRCodeSymbol symbol;
    // QString::fromStdString would drop a leading byte-order mark, which is a
    // character of the text like any other here.
    QStringDecoder fromUtf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString wide = fromUtf8(FText);
    symbol.SetText(std::u16string_view(reinterpret_cast<const char16_t*>(wide.utf16()), wide.size()));
    symbol.SetOption(eoAuto);
    symbol.SetQuietZoneWidth(QuietZone);

    if (symbol.RowCount() == 0) {
        FBitmap = QImage();
        return;
    }
    QImage image(symbol.ColumnCount(), symbol.RowCount(), QImage::Format_RGB32);
    const QRgb black = qRgb(0, 0, 0);
    const QRgb white = qRgb(255, 255, 255);
    for (int i = 0; i < symbol.RowCount(); ++i) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(i));
        for (int j = 0; j < symbol.ColumnCount(); ++j)
            line[j] = symbol.IsDark(i, j) ? black : white;
    }
    FBitmap = std::move(image);
}
