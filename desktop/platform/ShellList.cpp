#include "platform/ShellList.h"

#include "platform/FileAttributes.h"
#include "platform/ShellRun.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QImageReader>
#include <QStyledItemDelegate>

#include <sys/stat.h>

namespace {

// Change notifications come in bursts (an upload creates, grows and renames);
// one reading after the burst is enough.
constexpr int RefreshDelayMs = 120;
constexpr int GridWidth = 132;
constexpr int GridHeight = TJamShellList::IconSide + 48;

bool IsPicture(const QString& Suffix) {
  static const QList<QByteArray> formats = QImageReader::supportedImageFormats();
  return formats.contains(Suffix.toLower().toLatin1());
}

// What follows the last dot of Name, as the type column sorts it.
QString SuffixOf(const QString& Name) {
  const qsizetype dot = Name.lastIndexOf(u'.');
  return dot < 0 ? QString() : Name.mid(dot + 1);
}

// Every entry takes one grid cell, so laying out a folder of tens of thousands
// of files asks nothing of the rows themselves (no icon, no text measure).
class GridCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {GridWidth - 4, GridHeight - 4};
  }
};

}  // namespace

TJamShellList::TJamShellList(QWidget* parent)
    : QListView(parent),
      FThumbnails(IconSide, ThumbnailBudget),
      FModel([this](const ShellEntry& Entry) {
        const QPixmap* thumbnail = FThumbnails.Find(Entry.ThumbnailKey());
        return thumbnail ? *thumbnail : QPixmap();
      }),
      FWatcher(new QFileSystemWatcher(this)) {
  setModel(&FModel);
  setItemDelegate(new GridCellDelegate(this));
  setViewMode(QListView::IconMode);
  setIconSize(QSize(IconSide, IconSide));
  setGridSize(QSize(GridWidth, GridHeight));
  setUniformItemSizes(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setWordWrap(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideRight);

  FRefreshDelay.setSingleShot(true);
  FRefreshDelay.setInterval(RefreshDelayMs);
  connect(&FRefreshDelay, &QTimer::timeout, this, &TJamShellList::Refresh);
  // Once the layout has settled after a scroll, a resize or new rows.
  FVisibleCheck.setSingleShot(true);
  FVisibleCheck.setInterval(0);
  connect(&FVisibleCheck, &QTimer::timeout, this, &TJamShellList::RequestVisibleThumbnails);
  connect(&FThumbnails, &ThumbnailLoader::Ready, this, &TJamShellList::AcceptThumbnail);
  connect(FWatcher, &QFileSystemWatcher::directoryChanged, this, &TJamShellList::FolderChanged);
  // Like the shell's own views: a double-click opens the entry.
  connect(this, &QAbstractItemView::activated, this, [](const QModelIndex& Index) {
    ShellRun::OpenDefault(Index.data(ShellFolderModel::PathRole).toString());
  });
}

TJamShellList::~TJamShellList() { setModel(nullptr); }

void TJamShellList::SetPath(const QString& Folder) {
  if (Folder == FPath) {
    Refresh();
    return;
  }
  const QStringList watched = FWatcher->directories();
  if (!watched.isEmpty()) FWatcher->removePaths(watched);
  FPath = Folder;
  // The thumbnails of the folder left would never be shown again.
  FThumbnails.Clear();
  WatchFolder();
  FModel.Reset(ReadFolder());
  Changed();
}

void TJamShellList::SetShowFolders(bool On) {
  FShowFolders = On;
  Refresh();
}

void TJamShellList::SortColumn(int Column) {
  if (Column < ColName || Column > ColModified) return;
  if (Column == FSortColumn) {
    FDescending = !FDescending;
  } else {
    FSortColumn = Column;
    FDescending = false;
  }
  FModel.SetOrder(FSortColumn, FDescending);
  Changed();
}

void TJamShellList::Refresh() {
  FRefreshDelay.stop();
  WatchFolder();
  FThumbnails.Forget(FModel.Update(ReadFolder()));
  Changed();
}

void TJamShellList::RewatchFolder() {
  if (FPath.isEmpty() || FWatcher->directories().contains(FPath) || !QFileInfo(FPath).isDir()) return;
  Refresh();
}

void TJamShellList::FolderChanged() { FRefreshDelay.start(); }

void TJamShellList::Changed() {
  FVisibleCheck.start();
  emit Refreshed();
}

// A folder that was removed and made again needs watching anew.
void TJamShellList::WatchFolder() {
  if (!FPath.isEmpty() && QFileInfo(FPath).isDir() && !FWatcher->directories().contains(FPath))
    FWatcher->addPath(FPath);
}

std::vector<ShellEntry> TJamShellList::ReadFolder() const {
  std::vector<ShellEntry> entries;
  if (FPath.isEmpty()) return entries;
  QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::System;
  if (FShowFolders) filters |= QDir::Dirs | QDir::NoDotAndDotDot;
  // One stat and one attribute read per entry: a receive folder can hold
  // tens of thousands of photos, and it is read again at every arrival.
  const QString folder = QDir(FPath).absolutePath() + u'/';
  for (QDirIterator it(folder, filters); it.hasNext();) {
    it.next();
    const QString path = folder + it.fileName();
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // A link to nothing is listed as the link itself; an entry gone meanwhile is not.
    if (::stat(native.constData(), &info) != 0 && ::lstat(native.constData(), &info) != 0) continue;
    if (FileAttributes::IsHidden(path)) continue;
    ShellEntry entry;
    entry.Name = it.fileName();
    entry.Path = path;
    entry.Suffix = SuffixOf(entry.Name);
    entry.Size = S_ISLNK(info.st_mode) ? 0 : info.st_size;
    entry.Modified = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    entry.IsDir = S_ISDIR(info.st_mode);
    entry.IsPicture = S_ISREG(info.st_mode) && IsPicture(entry.Suffix);
    entries.push_back(std::move(entry));
  }
  return entries;
}

QStringList TJamShellList::FileNames() const {
  QStringList names;
  for (int row = 0; row < FModel.rowCount(); ++row) names << FModel.Entry(row).Name;
  return names;
}

bool TJamShellList::HasThumbnail(const QString& Name) const {
  for (int row = 0; row < FModel.rowCount(); ++row) {
    const ShellEntry& entry = FModel.Entry(row);
    if (entry.Name != Name) continue;
    const QPixmap* thumbnail = entry.IsPicture ? FThumbnails.Find(entry.ThumbnailKey()) : nullptr;
    return thumbnail && !thumbnail->isNull();
  }
  return false;
}

void TJamShellList::resizeEvent(QResizeEvent* Event) {
  QListView::resizeEvent(Event);
  FVisibleCheck.start();
}

void TJamShellList::showEvent(QShowEvent* Event) {
  QListView::showEvent(Event);
  FVisibleCheck.start();
}

void TJamShellList::scrollContentsBy(int Dx, int Dy) {
  QListView::scrollContentsBy(Dx, Dy);
  FVisibleCheck.start();
}

// Asks for the thumbnails of the rows in view, top to bottom; rows that
// scrolled away before their turn are not decoded. A view that is not shown
// asks for nothing.
void TJamShellList::RequestVisibleThumbnails() {
  QList<ThumbnailLoader::Wish> wishes;
  FFirstVisibleRow = 0;
  const int rows = FModel.rowCount();
  if (isVisible() && rows > 0) {
    const QRect area = viewport()->rect();
    // The rows are laid out line by line, so their rectangles only move down:
    // search for the first one that reaches into the view.
    int low = 0;
    int high = rows;
    while (low < high) {
      const int middle = low + (high - low) / 2;
      if (visualRect(FModel.index(middle)).bottom() < area.top())
        low = middle + 1;
      else
        high = middle;
    }
    FFirstVisibleRow = low;
    for (int row = low; row < rows && visualRect(FModel.index(row)).top() <= area.bottom(); ++row) {
      const ShellEntry& entry = FModel.Entry(row);
      if (!entry.IsPicture) continue;
      // Shown now, so the last to leave the cache.
      if (!FThumbnails.Find(entry.ThumbnailKey())) wishes.append({entry.ThumbnailKey(), entry.Path});
    }
  }
  FThumbnails.Want(wishes);
}

void TJamShellList::AcceptThumbnail(const QString& Key) {
  const int row = FModel.RowOf(Key.section(u'|', 0, -3), FFirstVisibleRow);
  if (row < 0 || FModel.Entry(row).ThumbnailKey() != Key) return;
  FModel.ThumbnailChanged(row);
  const QPixmap* thumbnail = FThumbnails.Find(Key);
  if (thumbnail && !thumbnail->isNull()) emit ThumbnailReady(FModel.Entry(row).Name);
}
