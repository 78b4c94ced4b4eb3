/*
 * Widget tests for the metro tiles, the shell file list and picture decoding. Tile tests drive
 * clicks and enter and leave events, then read back Down, State, the colours and grabbed pixels.
 * Shell list tests lay out files in a TestFolder, point a TJamShellList at it and poll with
 * WaitUntil, since refreshes and thumbnails arrive asynchronously. Thumbnail tests read the list's
 * counters (decodes, cached count and bytes, busy flag) to check that only rows in view are
 * decoded and that the cache stays within its budget.
 */
#include "platform/FileAttributes.h"
#include "platform/MetroTile.h"
#include "platform/PictureDecode.h"
#include "platform/ShellList.h"
#include "TestFolder.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <functional>

namespace {

// Waits (processing events) until Done() holds, however long a busy machine
// makes it take; the test's time-out ends a wait that never ends.
template <typename Condition>
bool WaitUntil(Condition Done) {
  while (!Done()) QTest::qWait(10);
  // Only ever returns true; the bool lets callers wrap the wait in EXPECT_TRUE or ASSERT_TRUE, so
  // a failure names the waiting line.
  return true;
}

// Samples mid-width on row 2, near the top edge, so the caption's text does not colour the sample;
// e.g. a 100 by 40 tile is read at (50, 2).
QRgb CentrePixel(QWidget& Widget) {
  return Widget.grab().toImage().pixel(Widget.width() / 2, 2);
}

// Three check-style tiles that keep exactly the clicked one down, as the
// window's tab bar does.
struct TabBar {
  QWidget Window;
  // The tiles are parented to Window, which deletes them, so these raw pointers stay valid for the
  // TabBar's lifetime and are never freed here.
  TAdvMetroTile* Tiles[3];
  QList<int> Clicks;  // tags, in click order, and Down as seen by the handler
  QList<bool> DownInHandler;

  TabBar() {
    for (int i = 0; i < 3; ++i) {
      Tiles[i] = new TAdvMetroTile(&Window);
      Tiles[i]->SetCheckStyle(true);
      Tiles[i]->SetTag(i + 1);
      // Tiles 180 wide placed 190 apart start at x = 10, 200 and 390, leaving 10-pixel gaps and
      // all fitting inside the 600-wide window.
      Tiles[i]->setGeometry(10 + i * 190, 10, 180, 50);
      // The handler first records Down as the tile's own flip left it, then forces down only the
      // tile whose tag matches the clicked one and all the others up.
      QObject::connect(Tiles[i], &QAbstractButton::clicked, [this, i] {
        DownInHandler << Tiles[i]->Down();
        Clicks << Tiles[i]->Tag();
        for (TAdvMetroTile* tile : Tiles) tile->SetDown(tile->Tag() == Tiles[i]->Tag());
      });
    }
    Window.resize(600, 80);
    Window.show();
  }
  QList<bool> DownStates() const {
    return {Tiles[0]->Down(), Tiles[1]->Down(), Tiles[2]->Down()};
  }
};

TEST(MetroTile, CheckStyleTilesFlipBeforeTheHandlerAndStayDownOnRepeat) {
  TabBar bar;
  // Starting state set directly, without a click, so neither Clicks nor DownInHandler records it.
  bar.Tiles[0]->SetDown(true);
  EXPECT_EQ(bar.DownStates(), (QList<bool>{true, false, false}));

  QTest::mouseClick(bar.Tiles[1], Qt::LeftButton);
  EXPECT_EQ(bar.DownStates(), (QList<bool>{false, true, false}));
  QTest::mouseClick(bar.Tiles[1], Qt::LeftButton);  // already down: flips up, then set down
  EXPECT_EQ(bar.DownStates(), (QList<bool>{false, true, false}));
  QTest::mouseClick(bar.Tiles[2], Qt::LeftButton);
  QTest::mouseClick(bar.Tiles[0], Qt::LeftButton);
  EXPECT_EQ(bar.DownStates(), (QList<bool>{true, false, false}));

  // The repeat click on tile 2 is recorded too: clicked fires even for a tile that is already
  // down.
  EXPECT_EQ(bar.Clicks, (QList<int>{2, 2, 3, 1}));
  // The own flip happens on release, before the handler runs.
  EXPECT_EQ(bar.DownInHandler, (QList<bool>{true, false, true, true}));
}

TEST(MetroTile, DisabledTileIgnoresClicks) {
  TabBar bar;
  // A disabled tile neither emits clicked nor changes Down when clicked.
  bar.Tiles[2]->setEnabled(false);
  QTest::mouseClick(bar.Tiles[2], Qt::LeftButton);
  EXPECT_TRUE(bar.Clicks.isEmpty());
  EXPECT_FALSE(bar.Tiles[2]->Down());
}

TEST(MetroTile, PlainTileIsDownOnlyWhilePressed) {
  QWidget window;
  TAdvMetroTile tile(&window);
  tile.setGeometry(0, 0, 120, 37);
  window.show();
  int clicks = 0;
  QObject::connect(&tile, &QAbstractButton::clicked, [&] { ++clicks; });
  // Without check style, Down follows the button: true between press and release, false after,
  // with one clicked emitted on release.
  QTest::mousePress(&tile, Qt::LeftButton);
  EXPECT_TRUE(tile.Down());
  QTest::mouseRelease(&tile, Qt::LeftButton);
  EXPECT_FALSE(tile.Down());
  EXPECT_EQ(clicks, 1);
}

TEST(MetroTile, LooksPaintTheirStateColours) {
  const QColor highlight = QPalette().color(QPalette::Highlight);
  // One row per look and state: the face, border and text colours expected from CurrentColours and
  // in the painted pixels.
  struct {
    const char* label;
    TTileAppearance look;
    TAdvMetroTile::TileState state;
    QColor face, border, text;
  } cases[] = {
      {"A normal", TAdvMetroTile::LookA(), TAdvMetroTile::TileState::Normal, Qt::white, highlight, Qt::black},
      {"A hover", TAdvMetroTile::LookA(), TAdvMetroTile::TileState::Hover, QColor(0x0093E0), QColor(0x00BCF2), Qt::white},
      {"A down", TAdvMetroTile::LookA(), TAdvMetroTile::TileState::Down, QColor(0x0093E0), Qt::white, Qt::white},
      {"A disabled", TAdvMetroTile::LookA(), TAdvMetroTile::TileState::Disabled, QColor(0xC0C0C0), QColor(0xC0C0C0), QColor(0x808080)},
      {"B normal", TAdvMetroTile::LookB(), TAdvMetroTile::TileState::Normal, QColor(0x0093E0), highlight, Qt::white},
      {"B hover", TAdvMetroTile::LookB(), TAdvMetroTile::TileState::Hover, QColor(0x00BCF2), QColor(0x00BCF2), Qt::white},
      {"B send hover", TAdvMetroTile::LookB(QColor(0x0093E0)), TAdvMetroTile::TileState::Hover, QColor(0x0093E0), QColor(0x00BCF2), Qt::white},
      {"B down", TAdvMetroTile::LookB(), TAdvMetroTile::TileState::Down, QColor(0x74A3B0), QColor(0x74A3B0), Qt::white},
  };
  for (const auto& c : cases) {
    QWidget window;
    TAdvMetroTile tile(&window);
    tile.SetAppearance(c.look);
    tile.setGeometry(0, 0, 180, 50);
    window.show();
    // Each state is reached as a user would reach it: hover by an enter event, down by check style
    // plus SetDown, disabled through setEnabled.
    switch (c.state) {
      case TAdvMetroTile::TileState::Hover: {
        // Local, scene and global positions all at (5, 5), inside the tile.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&tile, &enter);
        break;
      }
      case TAdvMetroTile::TileState::Down:
        tile.SetCheckStyle(true);
        tile.SetDown(true);
        break;
      case TAdvMetroTile::TileState::Disabled: tile.setEnabled(false); break;
      case TAdvMetroTile::TileState::Normal: break;
    }
    // ASSERT returns from the whole test, not just this case, since colour checks against the
    // wrong state would only mislead.
    ASSERT_EQ(tile.State(), c.state) << c.label;
    const TTileColours colours = tile.CurrentColours();
    EXPECT_EQ(colours.Face, c.face) << c.label;
    EXPECT_EQ(colours.Border, c.border) << c.label;
    EXPECT_EQ(colours.Text, c.text) << c.label;
    // Colours are checked twice: the values the tile reports and the pixels it actually paints.
    const QImage picture = tile.grab().toImage();
    EXPECT_EQ(QColor(picture.pixel(90, 3)), c.face) << c.label;     // face, clear of the caption
    EXPECT_EQ(QColor(picture.pixel(90, 0)), c.border) << c.label;   // top border row
  }
}

TEST(MetroTile, LeavingEndsTheHoverLook) {
  QWidget window;
  TAdvMetroTile tile(&window);
  tile.setGeometry(0, 0, 100, 40);
  window.show();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&tile, &enter);
  // These are look A's hover and normal faces in the table above, so a tile with no appearance set
  // paints like look A.
  EXPECT_EQ(QColor(CentrePixel(tile)), QColor(0x0093E0));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&tile, &leave);
  EXPECT_EQ(QColor(CentrePixel(tile)), QColor(Qt::white));
}

// Encodes a solid red image of the given size as PNG bytes in memory, for files that must decode
// as real pictures.
QByteArray PngBytes(int Width, int Height) {
  QImage image(Width, Height, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class ShellListTest : public ::testing::Test {
 protected:
  // The list is shown at a fixed size in every test, so the layout and the rows in view come out
  // the same from run to run.
  void SetUp() override {
    FList.resize(752, 314);
    FList.show();
  }
  // Declared before FList, so FList is destroyed first and no list outlives the scratch folder it
  // shows.
  TestFolder FFolder;
  TJamShellList FList;
};

TEST_F(ShellListTest, ShowsTheFolderFilesButNotHiddenOnesOrSubFolders) {
  FFolder.Write("b.txt", "bb");
  FFolder.Write("a.txt", "a");
  // A dot file and a file hidden by attribute both stay out of the list.
  FFolder.Write(".secret", "x");
  const QString guard = FFolder.Write("index.html", "guard");
  FileAttributes::SetFileAttributesWord(guard, FileAttributes::Hidden);
  QDir().mkpath(FFolder.Path("sub"));
  // A dangling symbolic link is still listed as a file.
  QFile::link(FFolder.Path("gone.txt"), FFolder.Path("c.lnk"));  // a link to nothing

  EXPECT_TRUE(FList.FileNames().isEmpty());  // nothing before a folder is set
  FList.SetPath(FFolder.Path());
  // Files come in ascending name order; sub appears only once folders are shown, and then ahead of
  // the files.
  EXPECT_EQ(FList.FileNames(), (QStringList{"a.txt", "b.txt", "c.lnk"}));
  FList.SetShowFolders(true);
  EXPECT_EQ(FList.FileNames(), (QStringList{"sub", "a.txt", "b.txt", "c.lnk"}));
  // An empty path empties the list again.
  FList.SetPath("");
  EXPECT_TRUE(FList.FileNames().isEmpty());
}

TEST_F(ShellListTest, RefreshesWhenFilesAppearAndGo) {
  FList.SetPath(FFolder.Path());
  EXPECT_TRUE(FList.FileNames().isEmpty());
  // No Refresh call here: the list notices the new file on its own, so the test polls.
  FFolder.Write("arrived.mp4", "x");
  EXPECT_TRUE(WaitUntil([&] { return FList.FileNames() == QStringList{"arrived.mp4"}; }));
  // A file moved in whole, as the receive workflow does.
  TestFolder elsewhere;
  // Renamed in from another scratch folder, so the file appears complete in one step rather than
  // being written in place.
  QFile::rename(elsewhere.Write("moved.jpg", "x"), FFolder.Path("moved.jpg"));
  EXPECT_TRUE(WaitUntil([&] { return FList.FileNames().contains("moved.jpg"); }));
  QFile::remove(FFolder.Path("arrived.mp4"));
  EXPECT_TRUE(WaitUntil([&] { return FList.FileNames() == QStringList{"moved.jpg"}; }));
}

TEST_F(ShellListTest, FollowsAFolderThatIsRemovedAndMadeAgain) {
  QDir().mkpath(FFolder.Path("day"));
  FList.SetPath(FFolder.Path("day"));
  // Once the watched folder vanishes the list empties; after it is made again one explicit Refresh
  // is called, and later files then show up without another call.
  QDir(FFolder.Path("day")).removeRecursively();
  EXPECT_TRUE(WaitUntil([&] { return FList.FileNames().isEmpty(); }));
  QDir().mkpath(FFolder.Path("day"));
  FList.Refresh();
  FFolder.Write("day/new.txt", "x");
  EXPECT_TRUE(WaitUntil([&] { return FList.FileNames() == QStringList{"new.txt"}; }));
}

TEST_F(ShellListTest, SortsByColumnAndReversesOnRepeat) {
  FFolder.Write("c.txt", "1");
  FFolder.Write("a.zip", "333");
  FFolder.Write("b.jpg", "22");
  FList.SetPath(FFolder.Path());
  EXPECT_EQ(FList.FileNames(), (QStringList{"a.zip", "b.jpg", "c.txt"}));

  // Calling SortColumn again on the current column flips the direction. E.g. by type, the suffixes
  // jpg < txt < zip give b.jpg, c.txt, a.zip ascending, and repeating reverses that. By size, 1 <
  // 2 < 3 bytes gives c, b, a.
  struct {
    int column;
    QStringList expected;
    bool descending;
  } steps[] = {
      {TJamShellList::ColType, {"b.jpg", "c.txt", "a.zip"}, false},
      {TJamShellList::ColType, {"a.zip", "c.txt", "b.jpg"}, true},
      {TJamShellList::ColType, {"b.jpg", "c.txt", "a.zip"}, false},
      {TJamShellList::ColSize, {"c.txt", "b.jpg", "a.zip"}, false},  // a new column starts ascending
      {TJamShellList::ColSize, {"a.zip", "b.jpg", "c.txt"}, true},
      {TJamShellList::ColName, {"a.zip", "b.jpg", "c.txt"}, false},
  };
  for (const auto& s : steps) {
    FList.SortColumn(s.column);
    EXPECT_EQ(FList.FileNames(), s.expected) << s.column;
    EXPECT_EQ(FList.SortedDescending(), s.descending) << s.column;
  }
  // The order holds across refreshes.
  FList.SortColumn(TJamShellList::ColSize);
  // The last step sorted by name, so ColSize is a new column and sorts ascending; d.txt's 4 bytes
  // then put it after a.zip's 3.
  FFolder.Write("d.txt", "4444");
  EXPECT_TRUE(WaitUntil([&] { return FList.FileNames().size() == 4; }));
  EXPECT_EQ(FList.FileNames(), (QStringList{"c.txt", "b.jpg", "a.zip", "d.txt"}));
}

TEST_F(ShellListTest, ThumbnailsArriveLaterFromTheWorkers) {
  FFolder.Write("photo.png", PngBytes(640, 480));
  FFolder.Write("broken.png", "not a picture");
  FFolder.Write("notes.txt", "x");
  // Created before SetPath, so a signal emitted during the first fill is still caught.
  QSignalSpy ready(&FList, &TJamShellList::ThumbnailReady);
  FList.SetPath(FFolder.Path());
  // Filled at once, but the picture is decoded elsewhere and shown later.
  EXPECT_EQ(FList.FileNames().size(), 3);
  EXPECT_FALSE(FList.HasThumbnail("photo.png"));
  EXPECT_TRUE(WaitUntil([&] { return FList.HasThumbnail("photo.png"); }));
  // Only photo.png emits ThumbnailReady: broken.png does not decode and notes.txt is not a
  // picture.
  ASSERT_EQ(ready.size(), 1);
  EXPECT_EQ(ready[0][0].toString(), "photo.png");
  // The extra wait gives the workers time, so the checks below would catch a late thumbnail for
  // the other two files.
  QTest::qWait(100);
  EXPECT_FALSE(FList.HasThumbnail("broken.png"));
  EXPECT_FALSE(FList.HasThumbnail("notes.txt"));

  // A refill reuses the decoded picture at once.
  FList.Refresh();
  EXPECT_TRUE(FList.HasThumbnail("photo.png"));
  // A changed picture is decoded again.
  QTest::qWait(20);
  // The new content differs from the first photo in both its dimensions and its byte size.
  FFolder.Write("photo.png", PngBytes(32, 32) + QByteArray(100, '\0'));
  FList.Refresh();
  // Straight after the refresh the old thumbnail is already gone, before the new decode finishes.
  EXPECT_FALSE(FList.HasThumbnail("photo.png"));
  EXPECT_TRUE(WaitUntil([&] { return FList.HasThumbnail("photo.png"); }));
}

TEST_F(ShellListTest, ThumbnailCacheKeepsOnlyThePicturesShown) {
  // Other folders, and pictures that changed or went, leave nothing behind.
  for (int day = 0; day < 8; ++day) {
    TestFolder folder;
    folder.Write("a.png", PngBytes(40 + day, 30));
    folder.Write("b.png", PngBytes(30, 40 + day));
    FList.SetPath(folder.Path());
    ASSERT_TRUE(WaitUntil([&] { return FList.HasThumbnail("a.png") && FList.HasThumbnail("b.png"); }));
  }
  // Eight folders each had two thumbnails, yet only the current folder's two remain.
  EXPECT_EQ(FList.CachedThumbnails(), 2);

  FList.SetPath(FFolder.Path());
  for (int round = 0; round < 6; ++round) {
    FFolder.Write("photo.png", PngBytes(20 + round, 20));
    FList.Refresh();
    ASSERT_TRUE(WaitUntil([&] { return FList.HasThumbnail("photo.png"); })) << round;
  }
  // Six versions of photo.png leave a single entry, not one per version.
  EXPECT_EQ(FList.CachedThumbnails(), 1);
  QFile::remove(FFolder.Path("photo.png"));
  FList.Refresh();
  // With the picture removed, one refresh empties the cache at once, without waiting.
  EXPECT_EQ(FList.CachedThumbnails(), 0);
}

// Rows whose rectangles reach into the view's viewport.
QStringList RowsInView(TJamShellList& List) {
  QStringList names;
  for (int row = 0; row < List.model()->rowCount(); ++row) {
    const QModelIndex index = List.model()->index(row, 0);
    // Rows only partly visible count too, because intersects accepts any overlap.
    if (List.visualRect(index).intersects(List.viewport()->rect())) names << index.data().toString();
  }
  return names;
}

// Zero-padded to three digits, e.g. 7 gives p007.png, so the name order matches the number order.
QString PictureName(int Number) { return QString::asprintf("p%03d.png", Number); }

TEST_F(ShellListTest, DecodesOnlyThePicturesInView) {
  const QByteArray png = PngBytes(64, 48);
  for (int i = 0; i < 150; ++i) FFolder.Write(PictureName(i), png);
  FList.SetPath(FFolder.Path());
  // Waits for the workers to finish, so the decode count is final before it is compared.
  ASSERT_TRUE(WaitUntil([&] { return !FList.ThumbnailsBusy(); }));
  const QStringList top = RowsInView(FList);
  // 150 rows cannot all fit in a 314-high view, so the first page shows some, but fewer than 30.
  ASSERT_TRUE(top.size() > 0 && top.size() < 30) << top.size();
  // Every row in view was decoded exactly once, and no other row was.
  EXPECT_EQ(FList.ThumbnailDecodes(), top.size());
  for (const QString& name : top) EXPECT_TRUE(FList.HasThumbnail(name)) << name.toStdString();
  EXPECT_FALSE(FList.HasThumbnail(PictureName(149)));

  // Scrolled to the end page by page without a pause: the rows passed on the
  // way are never decoded.
  QScrollBar* bar = FList.verticalScrollBar();
  for (int value = 0; value < bar->maximum(); value += bar->pageStep()) bar->setValue(value);
  // The final step reaches a maximum that need not be a multiple of the page step.
  bar->setValue(bar->maximum());
  ASSERT_TRUE(WaitUntil([&] { return !FList.ThumbnailsBusy(); }));
  const QStringList bottom = RowsInView(FList);
  EXPECT_TRUE(FList.HasThumbnail(PictureName(149)));
  // Decodes grew only by the rows on the last page; p075, in the middle, was scrolled past and
  // never decoded.
  EXPECT_EQ(FList.ThumbnailDecodes(), top.size() + bottom.size());
  EXPECT_FALSE(FList.HasThumbnail(PictureName(75)));

  // A view that is not shown decodes nothing.
  TestFolder other;
  for (int i = 0; i < 20; ++i) other.Write(PictureName(i), png);
  FList.hide();
  FList.SetPath(other.Path());
  QTest::qWait(50);
  EXPECT_EQ(FList.ThumbnailDecodes(), top.size() + bottom.size());
  // Switching folder drops the old thumbnails, and the hidden view decodes none of the new
  // pictures.
  EXPECT_EQ(FList.CachedThumbnails(), 0);
}

TEST_F(ShellListTest, ThumbnailCacheStaysWithinItsBytes) {
  const QByteArray png = PngBytes(64, 48);
  for (int i = 0; i < 150; ++i) FFolder.Write(PictureName(i), png);
  // A thumbnail counts as an IconSide by IconSide image at 4 bytes a pixel, so the budget holds 40
  // of them.
  const qint64 thumbnail = qint64(TJamShellList::IconSide) * TJamShellList::IconSide * 4;
  const qint64 budget = 40 * thumbnail;  // about three screens
  FList.SetThumbnailBudget(budget);
  FList.SetPath(FFolder.Path());
  QScrollBar* bar = FList.verticalScrollBar();
  // Moves one page at a time, clamping the last step to the maximum, and checks the cached bytes
  // after each page settles; the loop ends once the maximum has been shown.
  for (int value = 0;; value += bar->pageStep()) {
    bar->setValue(std::min(value, bar->maximum()));
    ASSERT_TRUE(WaitUntil([&] { return !FList.ThumbnailsBusy(); })) << value;
    EXPECT_LE(FList.CachedThumbnailBytes(), budget) << value;
    if (value >= bar->maximum()) break;
  }
  // All 150 pictures were decoded once on the way down; none was decoded twice.
  EXPECT_EQ(FList.ThumbnailDecodes(), 150);
  // At most 40 thumbnails fit the budget.
  EXPECT_LT(FList.CachedThumbnails(), 41);
  // The least recently shown went first; the rows in view stay.
  for (const QString& name : RowsInView(FList)) EXPECT_TRUE(FList.HasThumbnail(name)) << name.toStdString();
  EXPECT_FALSE(FList.HasThumbnail(PictureName(0)));
  // Scrolled back, they are decoded again.
  bar->setValue(0);
  // Pictures evicted from the cache are decoded again once they return into view.
  EXPECT_TRUE(WaitUntil([&] { return FList.HasThumbnail(PictureName(0)); }));
}

// A file arriving or leaving while the user looks further down the folder
// leaves the view where it was, with the same file selected and current.
TEST_F(ShellListTest, ScrollPositionAndSelectionStayWhenFilesComeAndGo) {
  for (int i = 0; i < 80; ++i) FFolder.Write(QString::asprintf("f%02d.txt", i), "x");
  FList.SetPath(FFolder.Path());
  // Forces the layout now, so the scroll bar has its range before it is moved.
  FList.doItemsLayout();
  QScrollBar* bar = FList.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 2);
  const QStringList inView = RowsInView(FList);
  ASSERT_FALSE(inView.isEmpty());
  const QString chosen = inView[inView.size() / 2];
  // FileNames is in the same order as the model rows, so its index gives the row to click.
  const QModelIndex chosenIndex = FList.model()->index(int(FList.FileNames().indexOf(chosen)), 0);
  // The click both selects the row and makes it current, which the checks below expect to survive
  // every change.
  QTest::mouseClick(FList.viewport(), Qt::LeftButton, {}, FList.visualRect(chosenIndex).center());
  const int position = bar->value();

  const auto selected = [&] {
    QStringList names;
    for (const QModelIndex& index : FList.selectionModel()->selectedIndexes()) names << index.data().toString();
    return names;
  };
  ASSERT_EQ(selected(), QStringList{chosen});
  struct {
    const char* change;
    std::function<void()> make;
    bool notified = true;  // a file's own growth does not change its folder
  } const cases[] = {
      {"one arrives above the view", [&] { FFolder.Write("a-first.txt", "x"); }},
      {"one arrives below the view", [&] { FFolder.Write("z-last.txt", "x"); }},
      {"one above the view leaves", [&] { QFile::remove(FFolder.Path("f00.txt")); }},
      {"one below the view leaves", [&] { QFile::remove(FFolder.Path("f79.txt")); }},
      {"the selected one grows", [&] { FFolder.Write(chosen, "grown"); }, false},
      {"several arrive at once", [&] {
         for (int i = 0; i < 5; ++i) FFolder.Write(QString::asprintf("e%02d.txt", i), "x");
       }},
  };
  int files = 80;
  for (const auto& c : cases) {
    // A new spy for each case, so only a refresh caused by this change counts.
    QSignalSpy refreshed(&FList, &TJamShellList::Refreshed);
    c.make();
    // Changes to the folder's entries are waited for through Refreshed; growth in place does not
    // notify, so Refresh is called directly.
    if (c.notified)
      ASSERT_TRUE(WaitUntil([&] { return !refreshed.isEmpty(); })) << c.change;
    else
      FList.Refresh();
    // The expected count is read from disk, so the wait matches whatever the change left behind.
    files = int(QDir(FFolder.Path()).entryList(QDir::Files).size());
    ASSERT_TRUE(WaitUntil([&] { return FList.FileNames().size() == files; })) << c.change;
    // The scroll value stays exactly the same, even when rows are added or removed above the view.
    EXPECT_EQ(bar->value(), position) << c.change;
    EXPECT_EQ(selected(), QStringList{chosen}) << c.change;
    EXPECT_EQ(FList.currentIndex().data().toString().toStdString(), chosen.toStdString()) << c.change;
  }
  QStringList names = FList.FileNames();
  // After every change the merged rows are still in name order, as a fresh read would give.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << names.join(' ').toStdString();
}

// File names come from the phone; a tooltip shows them as they are, as the
// message boxes do, never as markup.
TEST_F(ShellListTest, ToolTipsShowNamesLiterally) {
  struct {
    QString name;
    QString shown;
  } const cases[] = {
      {"<b>x.jpg", "<b>x.jpg\n2 Bytes"},
      {"a&amp;b <i>.txt", "a&amp;b <i>.txt\n2 Bytes"},
      {"two  spaces.txt", "two  spaces.txt\n2 Bytes"},
      {"plain.txt", "plain.txt\n2 Bytes"},
  };
  for (const auto& c : cases) FFolder.Write(c.name, "xy");
  FList.SetPath(FFolder.Path());
  FList.doItemsLayout();
  for (const auto& c : cases) {
    const int row = int(FList.FileNames().indexOf(c.name));
    ASSERT_GE(row, 0) << c.name.toStdString();
    const QPoint at = FList.visualRect(FList.model()->index(row, 0)).center();
    // A tooltip help event at the row's centre, as the viewport gets when the pointer rests there.
    QHelpEvent help(QEvent::ToolTip, at, FList.viewport()->mapToGlobal(at));
    QApplication::sendEvent(FList.viewport(), &help);
    QLabel* tip = nullptr;
    // Qt's tooltip is a top-level label named qtooltip_label; the visible one is the tip just
    // raised.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == "qtooltip_label" && widget->isVisible()) tip = qobject_cast<QLabel*>(widget);
    ASSERT_NE(tip, nullptr) << c.name.toStdString();
    // What the label shows: its text as markup when it takes it for markup.
    QTextDocument shown;
    // Follows how QLabel decides: rich text when set so, or AutoText whose text mightBeRichText
    // judges to be markup. Rendering through QTextDocument gives the text the user would actually
    // read.
    const bool markup = tip->textFormat() == Qt::RichText ||
                        (tip->textFormat() == Qt::AutoText && Qt::mightBeRichText(tip->text()));
    if (markup)
      shown.setHtml(tip->text());
    else
      shown.setPlainText(tip->text());
    // E.g. "<b>x.jpg" taken as markup would lose its tag and read "x.jpg"; the expected text keeps
    // it, then the size line.
    EXPECT_EQ(shown.toPlainText().toStdString(), c.shown.toStdString());
    // The tip is hidden before the next case, so the search above cannot pick up the previous
    // label.
    QToolTip::hideText();
  }
}

// A large photo is decoded at the size it is shown at: under an allocation
// limit that the whole picture would break, it still decodes.
TEST(PictureDecode, LargePhotoIsDecodedAtTheReducedSize) {
  TestFolder folder;
  QImage photo(4000, 3000, QImage::Format_RGB32);
  photo.fill(Qt::darkGreen);
  const QString large = folder.Path("large.jpg");
  ASSERT_TRUE(photo.save(large, "JPEG", 50));
  const QString small = folder.Write("small.png", PngBytes(64, 48));
  const QString broken = folder.Write("broken.jpg", "not a picture");

  const int savedLimit = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(16);  // MB; the whole photo needs 46
  // Expected sizes keep the aspect ratio inside the box: 4000x3000 scaled by 220/4000 gives
  // 220x165, and by 96/4000 gives 96x72. The 64x48 picture already fits and is not enlarged.
  struct {
    QString path;
    QSize box, decoded;
  } const cases[] = {
      {large, {220, 220}, {220, 165}},
      {large, {96, 96}, {96, 72}},
      {small, {220, 220}, {64, 48}},
      {broken, {220, 220}, {0, 0}},  // a null picture
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodePictureFitting(c.path, c.box).size(), c.decoded)
        << c.path.toStdString() << " in " << c.box.width();
  // Only EXPECTs run after the limit is lowered, and they do not return early, so the limit is
  // always restored.
  QImageReader::setAllocationLimit(savedLimit);
}

// Catches what would go to the default program.
class OpenCatcher : public QObject {
  Q_OBJECT
 public:
  QStringList Opened;
 public slots:
  // Keeps the local file path, so the test compares plain paths rather than URLs.
  void Open(const QUrl& Url) { Opened << Url.toLocalFile(); }
};

TEST_F(ShellListTest, DoubleClickOpensTheFileWithItsDefaultProgram) {
  FFolder.Write("a.txt", "x");
  FFolder.Write("b.txt", "x");
  FList.SetPath(FFolder.Path());
  OpenCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "Open");
  FList.doItemsLayout();
  const QPoint second = FList.visualRect(FList.model()->index(1, 0)).center();
  QTest::mouseClick(FList.viewport(), Qt::LeftButton, {}, second);
  EXPECT_TRUE(catcher.Opened.isEmpty());  // a single click only selects
  QTest::mouseDClick(FList.viewport(), Qt::LeftButton, {}, second);
  // Removed before the check, so a failure leaves no handler installed for later tests.
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.Opened, QStringList{FFolder.Path("b.txt")});
}

TEST(ShellListLifetime, DestroyedWhileThumbnailsAreBeingMade) {
  TestFolder folder;
  // Thirty large pictures keep the workers busy, so the list is destroyed while decoding is still
  // under way.
  for (int i = 0; i < 30; ++i) folder.Write(QString("p%1.png").arg(i), PngBytes(1200, 900));
  for (int round = 0; round < 3; ++round) {
    auto list = std::make_unique<TJamShellList>();
    list->resize(752, 314);
    list->show();
    list->SetPath(folder.Path());
    // Waits 0, 5 and then 10 ms across the rounds, so destruction lands at different points of the
    // decoding.
    QTest::qWait(round * 5);
    list.reset();  // must neither hang nor touch the freed view
    // Processes events after destruction, so anything still queued for the list is handled inside
    // the test.
    QTest::qWait(20);
  }
}

}  // namespace

#include "WidgetsTest.moc"
