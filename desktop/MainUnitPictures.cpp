// The window's pictures, drawn with QPainter at start: flat shapes in the
// window's blues and white, so they stay sharp at their exact sizes.
#include "MainUnit.h"

#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// These are fixed colours shared by the pictures; Blue equals the layout's TopColour.
const QColor DeepBlue{0x00, 0x5A, 0xA8};
const QColor Blue{0x00, 0x78, 0xD7};
const QColor Sky{0x00, 0xBC, 0xF2};
const QColor Leaf{0x4C, 0xD9, 0x8A};

// The pixmap starts fully transparent, so the page colour behind the label shows through. Banner
// does not use it, since its gradient covers every pixel.
QPixmap Blank(QSize Size)
{
    QPixmap picture(Size);
    picture.fill(Qt::transparent);
    return picture;
}

// It uses the same preference list as UiFamily but queries the font database on each call, twice
// per Banner.
QString PictureFamily()
{
    const QStringList installed = QFontDatabase::families();
    for (const char* wanted : {"Segoe UI", "Open Sans", "DejaVu Sans"})
        if (installed.contains(QString::fromLatin1(wanted)))
            return QString::fromLatin1(wanted);
    return QStringLiteral("Sans Serif");
}

// A phone outline with a screen; Screen receives the screen's rectangle.
void DrawPhone(QPainter& p, const QRectF& Body, const QColor& Frame, const QColor& Screen,
               QRectF* ScreenRect = nullptr)
{
    // The corner radius is 16% of the width. The screen is inset 8% at the sides, 10% of the
    // height at the top and 12% at the bottom, and the button dot has a radius of 9% of the width.
    // For the banner's 13 x 25 phone: r = 2.08, side insets 1.04, top 2.5, bottom 3.
    const qreal r = Body.width() * 0.16;
    p.setPen(Qt::NoPen);
    p.setBrush(Frame);
    p.drawRoundedRect(Body, r, r);
    const qreal side = Body.width() * 0.08;
    const QRectF screen = Body.adjusted(side, Body.height() * 0.1, -side, -Body.height() * 0.12);
    p.setBrush(Screen);
    p.drawRoundedRect(screen, r * 0.35, r * 0.35);
    p.setBrush(Screen);
    const qreal dot = Body.width() * 0.09;
    p.drawEllipse(QPointF(Body.center().x(), Body.bottom() - Body.height() * 0.06), dot, dot);
    if (ScreenRect)
        *ScreenRect = screen;
}

// A small QR-like pattern of squares (decoration only).
void DrawCodePattern(QPainter& p, const QRectF& Area, const QColor& Ink)
{
    // Each '1' draws a square 92% of a cell, leaving thin gaps. The cell size comes from the width
    // alone, so Area should be square: 56 px gives 8 px cells and 7.36 px squares.
    const int cells = 7;
    const qreal cell = Area.width() / cells;
    static const char* rows[cells] = {"1110111", "1010100", "1110111", "0001010",
                                      "1110101", "1011010", "1110111"};
    p.setPen(Qt::NoPen);
    p.setBrush(Ink);
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x)
            if (rows[y][x] == '1')
                p.drawRect(QRectF(Area.left() + x * cell, Area.top() + y * cell, cell * 0.92, cell * 0.92));
}

void DrawArrow(QPainter& p, QPointF From, QPointF To, const QColor& Colour, qreal Width)
{
    QPen pen(Colour, Width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawLine(From, To);
    // The direction is a unit vector. The head's two strokes reach back 3 × Width and sideways 0.8
    // of that; Width 2 gives 6 px back and 4.8 px aside.
    const QPointF direction = (To - From) / std::hypot(To.x() - From.x(), To.y() - From.y());
    const QPointF normal(-direction.y(), direction.x());
    const qreal head = Width * 3;
    p.drawLine(To, To - direction * head + normal * head * 0.8);
    p.drawLine(To, To - direction * head - normal * head * 0.8);
}

}  // namespace

namespace MainPictures {

QPixmap Banner(QSize Size)
{
    QPixmap picture(Size);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, Size.width(), 0);
    sky.setColorAt(0, QColor(0x00, 0x6C, 0xC8));
    sky.setColorAt(1, QColor(0x00, 0x9A, 0xE6));
    p.fillRect(picture.rect(), sky);

    // Soft rings on the right, away from the tiles.
    p.setPen(Qt::NoPen);
    // Four concentric discs, with radii 190, 148, 106 and 64 and alpha 14 up to 26, stack up so
    // the centre is brightest. They are centred 150 px from the right edge.
    for (int i = 0; i < 4; ++i) {
        p.setBrush(QColor(255, 255, 255, 14 + i * 4));
        const qreal radius = 190 - i * 42;
        p.drawEllipse(QPointF(Size.width() - 150, Size.height() * 0.35), radius, radius);
    }

    // Logo: a phone and a monitor joined by two arrows.
    const QRectF logo(61, 16, 46, 46);
    p.setBrush(Qt::white);
    p.drawRoundedRect(logo, 11, 11);
    DrawPhone(p, QRectF(logo.left() + 8, logo.top() + 9, 13, 25), Blue, Qt::white);
    p.setBrush(Blue);
    p.drawRoundedRect(QRectF(logo.left() + 24, logo.top() + 12, 16, 12), 2, 2);
    p.drawRect(QRectF(logo.left() + 30, logo.top() + 24, 4, 5));
    p.drawRect(QRectF(logo.left() + 26, logo.top() + 29, 12, 2));
    DrawArrow(p, {logo.left() + 12, logo.top() + 39}, {logo.left() + 36, logo.top() + 39}, Sky, 2);

    QFont title(PictureFamily());
    title.setPixelSize(30);
    title.setWeight(QFont::Bold);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(120, 12, 400, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Velmora"));
    QFont tagline(PictureFamily());
    tagline.setPixelSize(14);
    p.setFont(tagline);
    p.setPen(QColor(255, 255, 255, 215));
    p.drawText(QRectF(121, 47, 600, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Phone and PC file transfer over your Wi-Fi"));
    return picture;
}

QPixmap Welcome(QSize Size)
{
    QPixmap picture = Blank(Size);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = Size.width();
    const qreal h = Size.height();

    // Backdrop disc.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 28));
    p.drawEllipse(QPointF(w * 0.53, h * 0.52), h * 0.48, h * 0.48);

    // Laptop.
    const QRectF lid(w * 0.40, h * 0.2, w * 0.5, h * 0.52);
    p.setBrush(Qt::white);
    p.drawRoundedRect(lid, 12, 12);
    const QRectF display = lid.adjusted(12, 12, -12, -14);
    p.setBrush(QColor(0xE8, 0xF5, 0xFD));
    p.drawRoundedRect(display, 4, 4);
    QPainterPath base;
    base.moveTo(lid.left() - 30, lid.bottom() + 6);
    base.lineTo(lid.right() + 30, lid.bottom() + 6);
    base.lineTo(lid.right() + 12, lid.bottom() + 26);
    base.lineTo(lid.left() - 12, lid.bottom() + 26);
    base.closeSubpath();
    p.setBrush(QColor(0xD6, 0xE9, 0xF7));
    p.drawPath(base);
    p.setBrush(QColor(0xB9, 0xD6, 0xEC));
    p.drawRoundedRect(QRectF(lid.center().x() - 34, lid.bottom() + 6, 68, 6), 3, 3);

    // Files on the laptop's screen.
    const QColor fileColours[] = {Sky, Leaf, QColor(0xFF, 0xB9, 0x00), QColor(0xF2, 0x5C, 0x54)};
    for (int i = 0; i < 4; ++i) {
        // Four equal slots share the display's width less 44 px, and each file is 16 px narrower
        // than its slot. A 259 px display gives 53.75 px slots and 37.75 px files.
        const QRectF file(display.left() + 22 + i * (display.width() - 44) / 4, display.top() + 34,
                          (display.width() - 44) / 4 - 16, 58);
        p.setBrush(Qt::white);
        p.drawRoundedRect(file, 6, 6);
        p.setBrush(fileColours[i]);
        p.drawRoundedRect(QRectF(file.left(), file.top(), file.width(), 20), 6, 6);
        // This rectangle covers the header's lower rounded corners, so the coloured top meets the
        // white body with a straight edge.
        p.drawRect(QRectF(file.left(), file.top() + 10, file.width(), 10));
        p.setBrush(QColor(0xCF, 0xE3, 0xF1));
        p.drawRoundedRect(QRectF(file.left() + 8, file.top() + 32, file.width() - 16, 6), 3, 3);
        p.drawRoundedRect(QRectF(file.left() + 8, file.top() + 44, file.width() - 28, 6), 3, 3);
    }
    // The pattern is a 56 px square set in the display's bottom-right corner.
    DrawCodePattern(p, QRectF(display.right() - 70, display.bottom() - 68, 56, 56), DeepBlue);

    // Phone, in front on the left.
    const QRectF phone(w * 0.12, h * 0.3, w * 0.17, h * 0.6);
    p.setBrush(QColor(0, 0, 0, 40));
    // A translucent copy of the body, offset by (6, 8), is drawn first so it appears as a shadow
    // behind the phone.
    p.drawRoundedRect(phone.translated(6, 8), 16, 16);
    QRectF screen;
    DrawPhone(p, phone, QColor(0x1F, 0x2A, 0x36), QColor(0xF4, 0xFA, 0xFF), &screen);
    p.setBrush(Sky);
    p.drawRoundedRect(QRectF(screen.left() + 8, screen.top() + 10, screen.width() - 16, 34), 5, 5);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(QColor(0xCF, 0xE3, 0xF1));
        p.drawRoundedRect(QRectF(screen.left() + 8, screen.top() + 56 + i * 26, screen.width() - 16, 18), 4, 4);
    }
    p.setBrush(Leaf);
    p.drawRoundedRect(QRectF(screen.left() + 8, screen.bottom() - 34, screen.width() - 16, 24), 5, 5);

    // Between the devices: to the PC above, to the phone below.
    DrawArrow(p, {w * 0.31, h * 0.40}, {w * 0.385, h * 0.40}, Qt::white, 5);
    DrawArrow(p, {w * 0.385, h * 0.52}, {w * 0.31, h * 0.52}, Qt::white, 5);
    return picture;
}

QPixmap PhoneStep(QSize Size)
{
    QPixmap picture = Blank(Size);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF screen;
    DrawPhone(p, QRectF(10, 2, Size.width() - 20, Size.height() - 4), Blue, Qt::white, &screen);
    // The pattern's side is the screen's smaller dimension less 12. At 80 x 109 the body is 60 x
    // 105, the screen 50.4 x 81.9, so the side is 38.4.
    const qreal side = std::min(screen.width(), screen.height()) - 12;
    DrawCodePattern(p, QRectF(screen.center().x() - side / 2, screen.center().y() - side / 2, side, side),
                    QColor(0x1F, 0x2A, 0x36));
    return picture;
}

QPixmap FilesStep(QSize Size)
{
    QPixmap picture = Blank(Size);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xCF, 0xE8, 0xF8));
    // Two cards offset by 6 px, a light one behind and a blue one in front, with a white arrow
    // pointing down the front card's centre.
    p.drawRoundedRect(QRectF(4, 10, Size.width() - 14, Size.height() - 14), 5, 5);
    p.setBrush(Blue);
    p.drawRoundedRect(QRectF(10, 4, Size.width() - 14, Size.height() - 14), 5, 5);
    DrawArrow(p, {Size.width() / 2.0 + 3, 13}, {Size.width() / 2.0 + 3, Size.height() - 18.0}, Qt::white, 3.5);
    return picture;
}

}  // namespace MainPictures
