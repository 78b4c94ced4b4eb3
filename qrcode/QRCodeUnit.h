// The QR encoder's face to the desktop program: TQRCodeBitmap renders a short
// text as a QR code picture. The encoder core (QRCodeSymbol.h and below) has
// no GUI dependency; only this class needs Qt.
#pragma once

#include "QRCodeSymbol.h"

#include <QImage>
#include <QString>

#include <string>

class TQRCodeBitmap {
public:
    // Texts longer than this keep their first MaxTextLength characters.
    static constexpr int MaxTextLength = 255;
    static constexpr int QuietZone = 4;

    TQRCodeBitmap() = default;

    // The text is the program's 8-bit text, UTF-8 here. It is cut to at most
    // 255 characters (code points), never inside a multi-byte character.
    void SetText(const std::string& utf8Text);
    void SetText(const QString& text);
    const std::string& Text() const { return FText; }

    // Redraws Bitmap from Text: one pixel per module, a light quiet zone of
    // four modules on every side, black on white, every pixel written. An
    // empty text gives a null (0 x 0) image.
    void Render();
    const QImage& Bitmap() const { return FBitmap; }

private:
    std::string FText;
    QImage FBitmap;
};
