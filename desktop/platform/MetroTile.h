// Stand-in for the tile button of the window (TAdvMetroTile): a flat face with
// a border, an optional picture and a caption, coloured per state (normal,
// hover, down, disabled).
//
// A check-style tile (SetCheckStyle(true)) is a checkable button: it flips its
// own Down state when it is released, before its clicked() handlers run. A
// plain tile is Down only while it is pressed.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

struct TTileColours {
  QColor Face;
  QColor Border;  // invalid = the palette's highlight colour
  QColor Text;
};

struct TTileAppearance {
  TTileColours Normal;
  TTileColours Hover;
  TTileColours Down;
  TTileColours Disabled;
};

class TAdvMetroTile : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(bool Down READ Down WRITE SetDown)
  Q_PROPERTY(int Tag READ Tag WRITE SetTag)

 public:
  enum class TileState { Normal, Hover, Down, Disabled };

  explicit TAdvMetroTile(QWidget* parent = nullptr);

  // Look A: the top tiles and "Close". White face, black text; blue when
  // hovered or down.
  static TTileAppearance LookA();
  // Look B: "Open", "Change" and the send tile. Blue face, white text;
  // HoverFace is #00BCF2 for "Open"/"Change" and #0093E0 for the send tile.
  static TTileAppearance LookB(QColor HoverFace = QColor(0x00, 0xBC, 0xF2));

  void SetAppearance(const TTileAppearance& Appearance);
  const TTileAppearance& Appearance() const { return FAppearance; }

  void SetCheckStyle(bool On);
  bool CheckStyle() const { return isCheckable(); }

  // Check style: the checked state. Otherwise: pressed right now.
  bool Down() const;
  void SetDown(bool Value);

  int Tag() const { return FTag; }
  void SetTag(int Value) { FTag = Value; }

  void SetPicture(const QPixmap& Picture);
  const QPixmap& Picture() const { return FPicture; }

  // The state the tile is drawn in now, and its colours (border resolved).
  TileState State() const;
  TTileColours CurrentColours() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QFont FittingFont(int Width) const;

  TTileAppearance FAppearance;
  QPixmap FPicture;
  int FTag = 0;
  bool FHovered = false;
};
