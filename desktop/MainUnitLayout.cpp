// The main window's components: a fixed 1324 x 832 window in three bands (top
// panel with the banner and the three tiles of the tab bar, the frameless page
// control with its three sheets, the bottom panel with "Close" and the links),
// and the navigation between the sheets.
#include "MainUnit.h"

#include "SettingsUnit.h"
#include "platform/MetroTile.h"
#include "platform/ShellList.h"

#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

// The window never resizes, so every place below is in fixed pixels: the top band covers y 0–145,
// the page control y 167–740, and the bottom band y 763–832. The gaps between them show the client
// panel's WindowColour.
constexpr QSize WindowSize{1324, 832};
const QColor WindowColour{0x00, 0x8F, 0xDD};
const QColor TopColour{0x00, 0x78, 0xD7};
const QColor BottomColour{0x3E, 0x48, 0x53};

QString UiFamily()
{
    // The static lambda runs once, on the first call, and its result is kept for the program's
    // life. The names are tried in order and the first installed one wins; "Sans Serif" is a
    // generic name that Qt resolves itself.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char* wanted : {"Segoe UI", "Open Sans", "DejaVu Sans"})
            if (installed.contains(QString::fromLatin1(wanted)))
                return QString::fromLatin1(wanted);
        return QStringLiteral("Sans Serif");
    }();
    return family;
}

// Sizes are pixel sizes, which match the fixed pixel geometry of the widgets they are laid out in.
QFont UiFont(int PixelSize, bool Semibold = false)
{
    QFont font(UiFamily());
    font.setPixelSize(PixelSize);
    if (Semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

// The fill comes from the palette's Window role through autoFillBackground. A frame is drawn only
// when Bevel is not Plain.
QFrame* MakePanel(QWidget* Parent, const char* Name, const QColor& Colour,
                  QFrame::Shadow Bevel = QFrame::Plain)
{
    auto* panel = new QFrame(Parent);
    panel->setObjectName(QString::fromLatin1(Name));
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, Colour);
    panel->setPalette(palette);
    // Light, Dark and Mid get one colour, so a Sunken or Raised panel draws the same edge on all
    // four sides. The palette must be set again here because it was changed after the first
    // setPalette.
    if (Bevel != QFrame::Plain) {
        // A soft grey edge on every side instead of the classic dark-and-white bevel.
        const QColor edge(0xC5, 0xD0, 0xDB);
        palette.setColor(QPalette::Light, edge);
        palette.setColor(QPalette::Dark, edge);
        palette.setColor(QPalette::Mid, edge);
        panel->setPalette(palette);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(Bevel);
        panel->setLineWidth(1);
    }
    return panel;
}

// The label is placed at At and then sized to its caption by adjustSize. Its width therefore
// depends on the font actually resolved, which PlaceLinks relies on.
QLabel* MakeLabel(QWidget* Parent, const char* Name, const QString& Caption, QPoint At,
                  const QFont& Font, const QColor& Colour = Qt::black)
{
    auto* label = new QLabel(Caption, Parent);
    label->setObjectName(QString::fromLatin1(Name));
    label->setFont(Font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Colour);
    label->setPalette(palette);
    label->move(At);
    label->adjustSize();
    return label;
}

// The pixmap is shown at its own size, not scaled, so callers render each picture at the label's
// size.
QLabel* MakePicture(QWidget* Parent, const char* Name, const QRect& Place, const QPixmap& Picture)
{
    auto* image = new QLabel(Parent);
    image->setObjectName(QString::fromLatin1(Name));
    image->setGeometry(Place);
    image->setPixmap(Picture);
    return image;
}

TAdvMetroTile* MakeTile(QWidget* Parent, const char* Name, const QString& Caption,
                        const QRect& Place, const TTileAppearance& Look, const QFont& Font)
{
    auto* tile = new TAdvMetroTile(Parent);
    tile->setObjectName(QString::fromLatin1(Name));
    tile->setText(Caption);
    tile->setGeometry(Place);
    tile->SetAppearance(Look);
    tile->setFont(Font);
    tile->setCursor(Qt::PointingHandCursor);
    return tile;
}

// A click: the left button released over the widget that it was pressed on.
bool IsLeftClickOn(QObject* Watched, QEvent* Event)
{
    // The static_cast is only valid because eventFilter checks for MouseButtonRelease before
    // calling this. A release outside the widget's rectangle, after dragging off it, is not a
    // click.
    const auto* mouse = static_cast<QMouseEvent*>(Event);
    const auto* widget = qobject_cast<QWidget*>(Watched);
    return mouse->button() == Qt::LeftButton && widget &&
           widget->rect().contains(mouse->position().toPoint());
}

// A sheet of the page control filled by one panel.
QFrame* FillSheet(QWidget* Sheet, QFrame* Panel)
{
    // Zero margins let the panel cover the whole sheet, edge to edge.
    auto* layout = new QVBoxLayout(Sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Panel);
    return Panel;
}

}  // namespace

// --- Paint box and page control -----------------------------------------------

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent)
{
    // With WA_OpaquePaintEvent Qt does not clear the background before painting, so OnPaint has to
    // paint every pixel of the box.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPaintBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // FCanvas points at a painter on the stack and is valid only during this call. Reset's
    // destructor clears it on normal return and also while an exception unwinds.
    FCanvas = &painter;
    // The pointer must not outlive the painter, also when OnPaint throws.
    struct Reset {
        QPainter*& Canvas;
        ~Reset() { Canvas = nullptr; }
    } reset{FCanvas};
    if (OnPaint)
        OnPaint();
}

TPageControl::TPageControl(QWidget* parent) : QTabWidget(parent)
{
    // Document mode draws no frame around the pages.
    setDocumentMode(true);
}

// The tab row goes as a whole; hiding single tabs would also hide their pages.
void TPageControl::SetTabsVisible(bool Visible)
{
    // Placing the page right away lets it grow into the freed tab row without waiting for the next
    // resize.
    tabBar()->setVisible(Visible);
    PlacePage();
}

QRect TPageControl::AdjustPageRect(const QRect& Rect) const
{
    // With the tab row shown, Rect passes through unchanged. With it hidden, the page gets Rect's
    // size at the origin, covering the control from its top-left corner.
    return tabBar()->isVisibleTo(this) ? Rect : QRect(QPoint(0, 0), Rect.size());
}

void TPageControl::resizeEvent(QResizeEvent* event)
{
    // The base class lays out tab bar and pages first; PlacePage then overrides the page geometry
    // when the tabs are hidden.
    QTabWidget::resizeEvent(event);
    PlacePage();
}

void TPageControl::showEvent(QShowEvent* event)
{
    QTabWidget::showEvent(event);
    PlacePage();
}

// After the tab widget's own layout, the page takes the whole control when the
// tabs are hidden, so no tab row and no frame margin remain.
void TPageControl::PlacePage()
{
    // When no page stack is found, or the tabs are visible, the base class's geometry stays as it
    // is.
    auto* pages = findChild<QStackedWidget*>();
    if (pages && !tabBar()->isVisibleTo(this))
        pages->setGeometry(AdjustPageRect(rect()));
}

// --- Layout -------------------------------------------------------------------

void TMainForm::BuildLayout()
{
    setObjectName(QStringLiteral("MainForm"));
    // setCentralWidget must come before the bands are built, since BuildTopBand and
    // BuildBottomBand parent their panels on centralWidget().
    auto* client = MakePanel(this, "Client", WindowColour);
    setCentralWidget(client);
    // setFixedSize, together with flags that offer no maximize button, keeps the pixel layout
    // valid.
    setFixedSize(WindowSize);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint | Qt::WindowTitleHint);
    setFont(UiFont(16));

    BuildTopBand();
    MainPC = new TPageControl(client);
    MainPC->setObjectName(QStringLiteral("MainPC"));
    // The page control spans x 57–1266 and y 167–740.
    MainPC->setGeometry(57, 167, 1209, 573);
    // The order of addTab fixes the page indices that the navigation handlers use: 0 is Phone to
    // PC, 1 is PC to Phone, 2 is Welcome.
    BuildPhoneToPCSheet();
    BuildPCtoPhoneSheet();
    BuildWelcomeSheet();
    BuildBottomBand();
    BuildTimersAndDialog();
}

void TMainForm::BuildTopBand()
{
    PTop = MakePanel(centralWidget(), "PTop", TopColour);
    PTop->setGeometry(0, 0, WindowSize.width(), 145);
    // The banner is rendered at the panel's own size, 1324 x 145.
    Image2 = MakePicture(PTop, "Image2", PTop->rect(), MainPictures::Banner(PTop->size()));

    const TTileAppearance lookA = TAdvMetroTile::LookA();
    const QFont tileFont = UiFont(15, true);
    BWelcome = MakeTile(PTop, "BWelcome", QStringLiteral("Welcome"), {61, 79, 180, 50}, lookA, tileFont);
    BPhoneToPC = MakeTile(PTop, "BPhoneToPC", QStringLiteral("Phone to PC"), {256, 79, 180, 50}, lookA, tileFont);
    BPCtoPhone = MakeTile(PTop, "BPCtoPhone", QStringLiteral("PC to Phone"), {447, 79, 180, 50}, lookA, tileFont);
    // The tags 1, 2 and 3 go to Welcome, Phone to PC and PC to Phone in this list's order.
    // SyncNavTiles reads them back, so the order must match there.
    int tag = 1;
    for (TAdvMetroTile* tile : {BWelcome, BPhoneToPC, BPCtoPhone}) {
        tile->SetCheckStyle(true);
        tile->SetTag(tag++);
    }
    // Each click runs through RunGuarded, so an exception from a handler ends in a message instead
    // of leaving the slot.
    connect(BWelcome, &QAbstractButton::clicked, this, [this] { RunGuarded(&TMainForm::BWelcomeClick); });
    connect(BPhoneToPC, &QAbstractButton::clicked, this, [this] { RunGuarded(&TMainForm::BPhonetoPCClick); });
    connect(BPCtoPhone, &QAbstractButton::clicked, this, [this] { RunGuarded(&TMainForm::BPCtoPhoneClick); });
}

void TMainForm::BuildPhoneToPCSheet()
{
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    MainPC->addTab(TabSheet1, QStringLiteral("Phone to PC"));
    PanelPhoneToPC = FillSheet(TabSheet1, MakePanel(TabSheet1, "PanelPhoneToPC", Qt::white, QFrame::Sunken));

    PanelQR1 = MakePanel(PanelPhoneToPC, "PanelQR1", Qt::white, QFrame::Sunken);
    PanelQR1->setGeometry(17, 25, 385, 385);
    QRPaintBox1 = new TPaintBox(PanelQR1);
    QRPaintBox1->setObjectName(QStringLiteral("QRPaintBox1"));
    QRPaintBox1->setGeometry(16, 16, 350, 350);
    // During QRPaintBox1Paint the paint box's FCanvas holds the active painter.
    QRPaintBox1->OnPaint = [this] { RunGuarded(&TMainForm::QRPaintBox1Paint); };

    const QFont text = UiFont(16);
    Image3 = MakePicture(PanelPhoneToPC, "Image3", {17, 424, 80, 109}, MainPictures::PhoneStep({80, 109}));
    Label4 = MakeLabel(PanelPhoneToPC, "Label4", QStringLiteral("Step 1 - Scan the QR code on your phone "), {110, 444}, text);
    Label6 = MakeLabel(PanelPhoneToPC, "Label6", QStringLiteral("using Camera or QR Code Scanner App"), {110, 471}, text);
    Image5 = MakePicture(PanelPhoneToPC, "Image5", {425, 33, 50, 48}, MainPictures::FilesStep({50, 48}));
    Label7 = MakeLabel(PanelPhoneToPC, "Label7",
                       QStringLiteral("Step 2 - Select files to transfer on your phone. "
                                      "Transferred files will appear below instantly"),
                       {493, 43}, text);
    // Fonts wider than the one the layout was drawn for need a second line,
    // which must stay above the file view.
    Label7->setWordWrap(true);
    Label7->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The fixed geometry after adjustSize gives 697 x 53 px, from y 43 down to 96, where the file
    // view WB begins.
    Label7->setGeometry(493, 43, 1190 - 493, 96 - 43);

    WB = new TJamShellList(PanelPhoneToPC);
    WB->setObjectName(QStringLiteral("WB"));
    WB->setGeometry(425, 96, 752, 314);
    // The received-files view hides folders; WB2 on the other sheet shows them.
    WB->SetShowFolders(false);

    Panel2 = MakePanel(PanelPhoneToPC, "Panel2", QColor(0xF3, 0xF6, 0xF9), QFrame::Sunken);
    Panel2->setGeometry(425, 432, 751, 81);
    Label5 = MakeLabel(Panel2, "Label5", QStringLiteral("Velmora File Receiving Folder: "), {16, 12}, text);
    EPath = new QLineEdit(Panel2);
    EPath->setObjectName(QStringLiteral("EPath"));
    EPath->setGeometry(16, 44, 593, 27);
    EPath->setFrame(false);
    EPath->setReadOnly(true);
    // Read-only and disabled, the field only shows the path and cannot take focus. The style sheet
    // sets the text colour for every state, the disabled one included.
    EPath->setEnabled(false);
    EPath->setFont(UiFont(14));
    EPath->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: #33414E; }"));

    const QFont small = UiFont(14, true);
    BOpenFolder = MakeTile(Panel2, "BOpenFolder", QStringLiteral("Open"), {588, 41, 72, 30},
                           TAdvMetroTile::LookB(), small);
    BBrowse = MakeTile(Panel2, "BBrowse", QStringLiteral("Change"), {666, 41, 72, 30},
                       TAdvMetroTile::LookB(), small);
    connect(BOpenFolder, &QAbstractButton::clicked, this, [this] { RunGuarded(&TMainForm::BOpenFolderClick); });
    connect(BBrowse, &QAbstractButton::clicked, this, [this] { RunGuarded(&TMainForm::BBrowseClick); });
}

void TMainForm::BuildPCtoPhoneSheet()
{
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    MainPC->addTab(TabSheet2, QStringLiteral("PC to Phone"));
    PanelPCtoPhone = FillSheet(TabSheet2, MakePanel(TabSheet2, "PanelPCtoPhone", Qt::white));

    const QFont text = UiFont(16);
    Image4 = MakePicture(PanelPCtoPhone, "Image4", {17, 24, 80, 109}, MainPictures::PhoneStep({80, 109}));
    Label2 = MakeLabel(PanelPCtoPhone, "Label2", QStringLiteral("Step 1 - Scan the QR code on your phone "), {120, 48}, text);
    Label3 = MakeLabel(PanelPCtoPhone, "Label3", QStringLiteral("using Camera or QR Code Scanner App"), {120, 75}, text);

    // The tile spans x 560–1025 and holds the whole step-2 text on one line.
    BDownloadFileSelectFiles =
        MakeTile(PanelPCtoPhone, "BDownloadFileSelectFiles",
                 QStringLiteral("Step 2 - Click Here to Select Files to Transfer to Phone"),
                 {560, 48, 465, 50}, TAdvMetroTile::LookB(QColor(0x00, 0x93, 0xE0)), UiFont(15, true));
    connect(BDownloadFileSelectFiles, &QAbstractButton::clicked, this,
            [this] { RunGuarded(&TMainForm::BDownloadFileSelectFilesClick); });

    LDownloadNote = new QLabel(PanelPCtoPhone);
    LDownloadNote->setObjectName(QStringLiteral("LDownloadNote"));
    // No text is set here; the label is centred in its 681 x 59 box.
    LDownloadNote->setGeometry(456, 128, 681, 59);
    LDownloadNote->setAlignment(Qt::AlignCenter);
    LDownloadNote->setFont(UiFont(15));
    LDownloadNote->setStyleSheet(QStringLiteral("QLabel { color: #1D6FA5; }"));

    WB2 = new TJamShellList(PanelPCtoPhone);
    WB2->setObjectName(QStringLiteral("WB2"));
    WB2->setGeometry(425, 193, 752, 331);
    WB2->SetShowFolders(true);

    PanelQR2 = MakePanel(PanelPCtoPhone, "PanelQR2", Qt::white, QFrame::Sunken);
    PanelQR2->setGeometry(17, 139, 385, 385);
    QRPaintBox2 = new TPaintBox(PanelQR2);
    QRPaintBox2->setObjectName(QStringLiteral("QRPaintBox2"));
    QRPaintBox2->setGeometry(16, 16, 350, 350);
    QRPaintBox2->OnPaint = [this] { RunGuarded(&TMainForm::QRPaintBox2Paint); };
}

void TMainForm::BuildWelcomeSheet()
{
    TabSheet3 = new QWidget;
    TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
    MainPC->addTab(TabSheet3, QStringLiteral("Welcome"));
    PWelcome = FillSheet(TabSheet3, MakePanel(TabSheet3, "PWelcome", WindowColour));
    PWelcomeTop = MakePanel(PWelcome, "PWelcomeTop", Qt::white);
    // A one-pixel white line runs across the top of the welcome page, the full 1209 px width of
    // the page control.
    PWelcomeTop->setGeometry(0, 0, 1209, 1);

    Image1 = MakePicture(PWelcome, "Image1", {298, 31, 566, 384}, MainPictures::Welcome({566, 384}));
    Label8 = MakeLabel(PWelcome, "Label8", QStringLiteral("Velmora"), {532, 421}, UiFont(37, true), Qt::white);
    Label1 = MakeLabel(PWelcome, "Label1",
                       QStringLiteral("Send photos, videos and files between your phone and this PC over Wi-Fi"),
                       {282, 477}, UiFont(19, true), Qt::white);
    // Label8 is watched for double-clicks, which eventFilter handles.
    Label8->installEventFilter(this);
}

void TMainForm::BuildBottomBand()
{
    PBottom = MakePanel(centralWidget(), "PBottom", BottomColour);
    // The band sits at y 832 - 69 = 763 and reaches the window's bottom edge.
    PBottom->setGeometry(0, WindowSize.height() - 69, WindowSize.width(), 69);

    BClose = MakeTile(PBottom, "BClose", QStringLiteral("Close"), {61, 20, 120, 37},
                      TAdvMetroTile::LookA(), UiFont(16, true));
    connect(BClose, &QAbstractButton::clicked, this, [this] { RunGuarded(&TMainForm::bCloseClick); });

    QFont link = UiFont(13);
    link.setUnderline(true);
    LSupport = MakeLabel(PBottom, "LSupport", QStringLiteral("Technical Support"), {1077, 41}, link, Qt::white);
    LWebsite = MakeLabel(PBottom, "LWebsite", SiteHost(), {1200, 41}, link, Qt::white);
    for (QLabel* label : {LSupport, LWebsite}) {
        label->setCursor(Qt::PointingHandCursor);
        // QLabel emits no click signal, so eventFilter turns left-button releases on these labels
        // into clicks.
        label->installEventFilter(this);
    }
}

void TMainForm::BuildTimersAndDialog()
{
    FileCheckTimer = new QTimer(this);
    FileCheckTimer->setObjectName(QStringLiteral("FileCheckTimer"));
    // The timer repeats every 1000 ms once started; it is not started here.
    FileCheckTimer->setInterval(1000);
    connect(FileCheckTimer, &QTimer::timeout, this, [this] { RunGuarded(&TMainForm::FileCheckTimerTimer); });

    CheckUpdateTM = new QTimer(this);
    CheckUpdateTM->setObjectName(QStringLiteral("CheckUpdateTM"));
    CheckUpdateTM->setInterval(3);
    // Being single-shot, CheckUpdateTMTimer runs once per start(), 3 ms after it; the timer is not
    // started here.
    CheckUpdateTM->setSingleShot(true);
    connect(CheckUpdateTM, &QTimer::timeout, this, [this] { RunGuarded(&TMainForm::CheckUpdateTMTimer); });

    DOpen = MakeOpenDialog();
}

// Fonts wider than the one the layout was drawn for could push "Technical
// Support" into the web site's link; it then moves left to keep a gap.
void TMainForm::PlaceLinks()
{
    // For example, LWebsite at x 1200 gives right = 1176. If LSupport at 1077 is 120 px wide, it
    // ends at 1197 > 1176 and moves to x 1056. The label only ever moves left.
    constexpr int gap = 24;
    const int right = LWebsite->x() - gap;
    if (LSupport->x() + LSupport->width() > right)
        LSupport->move(right - LSupport->width(), LSupport->y());
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    // Releases are acted on only for LWebsite and LSupport, and they are not consumed. Only a
    // double-click on Label8 is consumed, by returning true.
    if (event->type() == QEvent::MouseButtonRelease && IsLeftClickOn(watched, event)) {
        if (watched == LWebsite)
            RunGuarded(&TMainForm::LWebsiteClick);
        else if (watched == LSupport)
            RunGuarded(&TMainForm::LSupportClick);
    } else if (event->type() == QEvent::MouseButtonDblClick && watched == Label8) {
        RunGuarded(&TMainForm::Label8DblClick);
        return true;
    }
    // All other events go on to the base class's filter.
    return QMainWindow::eventFilter(watched, event);
}

// An error that escapes a handler is shown, and the program goes on. Caught
// here, before it could unwind through the toolkit's event delivery.
void TMainForm::RunGuarded(void (TMainForm::*Handler)())
{
    // Only exceptions derived from std::exception are caught; the message is what(), read as
    // UTF-8.
    try {
        (this->*Handler)();
    } catch (const std::exception& error) {
        ShowMessage(QString::fromUtf8(error.what()));
    }
}

// --- Navigation ---------------------------------------------------------------

void TMainForm::BWelcomeClick()
{
    // Index 2 is the Welcome sheet, the third one added.
    MainPC->setCurrentIndex(2);
    // sender() is the tile when this runs from its clicked connection. Called any other way it is
    // null, and SyncNavTiles then releases all three tiles.
    SyncNavTiles(sender());
}

void TMainForm::BPhonetoPCClick()
{
    MainPC->setCurrentIndex(0);
    SyncNavTiles(sender());
}

void TMainForm::BPCtoPhoneClick()
{
    MainPC->setCurrentIndex(1);
    SyncNavTiles(sender());
}

void TMainForm::SyncNavTiles(QObject* Sender)
{
    // For example, a click on BPhoneToPC gives tag 2, so only that tile stays down. A sender that
    // is not a tile gives 0 and leaves all three up.
    auto* tile = qobject_cast<TAdvMetroTile*>(Sender);
    const int tag = tile ? tile->Tag() : 0;
    BWelcome->SetDown(tag == 1);
    BPhoneToPC->SetDown(tag == 2);
    BPCtoPhone->SetDown(tag == 3);
}
