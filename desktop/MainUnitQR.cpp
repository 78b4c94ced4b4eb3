// The two QR addresses of the run and their drawing into the paint boxes.
#include "MainUnit.h"

#include "QRCodeUnit.h"

#include <QPainter>
#include <QTimer>

namespace {

// Replaces only the first case-sensitive match of Pattern; with no match, Text comes back
// unchanged.
QString ReplaceFirst(QString Text, const QString& Pattern, const QString& Value)
{
    const qsizetype at = Text.indexOf(Pattern);  // case-sensitive
    if (at >= 0)
        Text.replace(at, Pattern.size(), Value);
    return Text;
}

QString SecureAddress(const QString& Template, const QString& UpDown)
{
    QString address = ReplaceFirst(Template, QStringLiteral("#updown#"), UpDown);
    address = ReplaceFirst(address, QStringLiteral("https://"), QStringLiteral("http://"));
    return ReplaceFirst(address, QStringLiteral("#version#"), VersionDigits.left(1));
}

}  // namespace

void TMainForm::BuildQRAddresses(const QString& Address, int Mode)
{
    // The secure branch returns before WritePages, the file-check timer start and the FScanning
    // reset, which only the local branch performs.
    if (Mode == 2) {
        const QString secureTemplate = FSecureTemplate;
        FQRURL1 = SecureAddress(secureTemplate, QStringLiteral("u"));
        DrawQRCode(FQRURL1, 1);
        FQRURL2 = SecureAddress(secureTemplate, QStringLiteral("d"));
        DrawQRCode(FQRURL2, 2);
        return;
    }
    const QString root = QStringLiteral("http://") + Address + u':' + EnginePort + u'/';
    FQRURL1 = root + QStringLiteral("u/") + FPageCode + QStringLiteral(".html");
    DrawQRCode(FQRURL1, 1);
    FQRURL2 = root + QStringLiteral("d/") + FPageCode + QStringLiteral(".html");
    DrawQRCode(FQRURL2, 2);
    WritePages();
    FileCheckTimer->start();
    FScanning = false;
}

QRect TMainForm::QRDrawRect(QSize Box, QSize Picture)
{
    if (Picture.width() <= 0 || Picture.height() <= 0)
        return {};
    // Scales by the box's narrower side and keeps the aspect: a 200x300 box with a 50x50 picture
    // gives scale 4, a 200x200 rect at the top-left.
    const double scale = Box.height() > Box.width()
                             ? double(Box.width()) / Picture.width()
                             : double(Box.height()) / Picture.height();
    return {0, 0, int(Picture.width() * scale), int(Picture.height() * scale)};
}

void TMainForm::DrawQRCode(const QString& Text, int Box)
{
    // Text beyond MaxTextLength is cut before encoding; any Box other than 2 draws into the first
    // box.
    FQRBitmap->SetText(Text.left(TQRCodeBitmap::MaxTextLength));
    FQRBitmap->Render();
    TPaintBox* box = Box == 2 ? QRPaintBox2 : QRPaintBox1;
    QPainter* canvas = box->Canvas();
    if (!canvas) {
        // Outside a paint event the box draws itself at its next paint.
        box->update();
        return;
    }
    canvas->fillRect(box->rect(), Qt::white);
    const QImage& picture = FQRBitmap->Bitmap();
    const QRect target = QRDrawRect(box->size(), picture.size());
    if (target.isEmpty())
        return;
    // Whole pixels: each module becomes a sharp block.
    canvas->setRenderHint(QPainter::SmoothPixmapTransform, false);
    canvas->drawImage(target, picture);
}

// Each paint redraws from the stored address, so the code survives repaints.
void TMainForm::QRPaintBox1Paint()
{
    DrawQRCode(FQRURL1, 1);
}

void TMainForm::QRPaintBox2Paint()
{
    DrawQRCode(FQRURL2, 2);
}
