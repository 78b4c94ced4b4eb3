/*
 * Draws a flat button in one of four colour sets, chosen by State: disabled first, then pressed or
 * checked, then hover, else normal. Hover is tracked through the enter and leave events. Each
 * setter stores its value and calls update(), so the next paint uses it. paintEvent fills the
 * border colour and then an inset face, centres the picture and caption as one group, and shrinks
 * the caption font until it fits the width that is left.
 */
#include "platform/MetroTile.h"

#include <QEnterEvent>
#include <QPainter>

namespace {

const QColor White(0xFF, 0xFF, 0xFF);
const QColor Black(0x00, 0x00, 0x00);
const QColor Silver(0xC0, 0xC0, 0xC0);
const QColor Grey(0x80, 0x80, 0x80);
const QColor TileBlue(0x00, 0x93, 0xE0);
const QColor LightBlue(0x00, 0xBC, 0xF2);
const QColor DownGrey(0x74, 0xA3, 0xB0);

constexpr int BorderWidth = 1;
constexpr int PictureGap = 8;
constexpr int MinimumPixelSize = 9;

}  // namespace

TAdvMetroTile::TAdvMetroTile(QWidget* parent)
    : QAbstractButton(parent), FAppearance(LookA()) {
  // WA_Hover makes the widget receive the enter and leave events that drive FHovered.
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

TTileAppearance TAdvMetroTile::LookA() {
  // The normal border is an invalid colour, so CurrentColours swaps in the palette's highlight.
  return {{White, QColor(), Black},
          {TileBlue, LightBlue, White},
          {TileBlue, White, White},
          {Silver, Silver, Grey}};
}

TTileAppearance TAdvMetroTile::LookB(QColor HoverFace) {
  return {{TileBlue, QColor(), White},
          {HoverFace, LightBlue, White},
          {DownGrey, DownGrey, White},
          {Silver, Silver, Grey}};
}

void TAdvMetroTile::SetAppearance(const TTileAppearance& Appearance) {
  FAppearance = Appearance;
  update();
}

void TAdvMetroTile::SetCheckStyle(bool On) {
  setCheckable(On);
  update();
}

bool TAdvMetroTile::Down() const { return isCheckable() ? isChecked() : isDown(); }

void TAdvMetroTile::SetDown(bool Value) {
  // A check-style tile keeps its state as the checked flag; a plain tile can only be held down for
  // the moment.
  if (isCheckable())
    setChecked(Value);
  else
    setDown(Value);
  update();
}

void TAdvMetroTile::SetPicture(const QPixmap& Picture) {
  FPicture = Picture;
  update();
}

TAdvMetroTile::TileState TAdvMetroTile::State() const {
  if (!isEnabled()) return TileState::Disabled;
  // isDown() covers a check-style tile that is pressed but not yet checked, so it shows Down while
  // the mouse is held.
  if (isDown() || Down()) return TileState::Down;
  if (FHovered) return TileState::Hover;
  return TileState::Normal;
}

TTileColours TAdvMetroTile::CurrentColours() const {
  TTileColours colours;
  switch (State()) {
    case TileState::Normal: colours = FAppearance.Normal; break;
    case TileState::Hover: colours = FAppearance.Hover; break;
    case TileState::Down: colours = FAppearance.Down; break;
    case TileState::Disabled: colours = FAppearance.Disabled; break;
  }
  if (!colours.Border.isValid()) colours.Border = palette().color(QPalette::Highlight);
  return colours;
}

QSize TAdvMetroTile::sizeHint() const {
  const QSize caption = fontMetrics().size(Qt::TextSingleLine, text());
  const int pictureWidth = FPicture.isNull() ? 0 : FPicture.width() + PictureGap;
  // For example, a 60x15 caption with a 32x32 picture gives 60+40+24 = 124 by max(15,32)+16 = 48.
  return {caption.width() + pictureWidth + 24, qMax(caption.height(), FPicture.height()) + 16};
}

// Where the wanted face is missing, its stand-in may be wider: the caption is
// made smaller rather than cut.
QFont TAdvMetroTile::FittingFont(int Width) const {
  QFont fitting = font();
  // A font sized in points reports pixelSize -1 and is returned unchanged.
  if (fitting.pixelSize() <= 0) return fitting;
  // The font shrinks one pixel at a time and stops at 9 px, even if the caption is still too wide.
  while (fitting.pixelSize() > MinimumPixelSize &&
         QFontMetrics(fitting).horizontalAdvance(text()) > Width)
    fitting.setPixelSize(fitting.pixelSize() - 1);
  return fitting;
}

void TAdvMetroTile::paintEvent(QPaintEvent*) {
  const TTileColours colours = CurrentColours();
  QPainter painter(this);
  // The whole rectangle is filled with the border colour, and the face then covers all but a 1 px
  // rim.
  painter.fillRect(rect(), colours.Border);
  painter.fillRect(rect().adjusted(BorderWidth, BorderWidth, -BorderWidth, -BorderWidth),
                   colours.Face);

  QRect content = rect().adjusted(6, 2, -6, -2);
  if (!FPicture.isNull()) {
    // Picture and caption form one centred group.
    const int textWidth = text().isEmpty() ? 0 : fontMetrics().horizontalAdvance(text()) + PictureGap;
    // For example, in a content area 200 wide, a 32 px picture and 80 px of text give a group of
    // 32+80+8 = 120, placed from left+40.
    const int groupWidth = qMin(content.width(), FPicture.width() + textWidth);
    const int left = content.left() + (content.width() - groupWidth) / 2;
    const QPoint at(left, content.top() + (content.height() - FPicture.height()) / 2);
    painter.drawPixmap(at, FPicture);
    // The caption then gets only the space to the right of the picture inside the group.
    content.setLeft(left + FPicture.width() + PictureGap);
    content.setWidth(groupWidth - FPicture.width() - PictureGap);
  }
  painter.setPen(colours.Text);
  painter.setFont(FittingFont(content.width()));
  painter.drawText(content, Qt::AlignCenter | Qt::TextSingleLine, text());
}

void TAdvMetroTile::enterEvent(QEnterEvent* event) {
  FHovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void TAdvMetroTile::leaveEvent(QEvent* event) {
  FHovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}
