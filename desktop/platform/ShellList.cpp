#include "platform/ShellList.h"

#include "MiscFuncUnit.h"
#include "platform/FileAttributes.h"
#include "platform/PictureDecode.h"
#include "platform/ShellRun.h"

#include <QCollator>
#include <QDateTime>
#include <QDir>
#include <QFileSystemWatcher>
#include <QImageReader>
#include <QPainter>
#include <QRunnable>

#include <algorithm>

namespace {

constexpr int PathRole = Qt::UserRole + 1;
constexpr int ThumbnailRole = Qt::UserRole + 2;
// Change notifications come in bursts (an upload creates, grows and renames);
// one refill after the burst is enough.
constexpr int RefreshDelayMs = 120;
constexpr int GridWidth = 132;
constexpr int GridHeight = TJamShellList::IconSide + 48;

QString ThumbnailKey(const QFileInfo& Info) {
  return Info.absoluteFilePath() + '|' + QString::number(Info.size()) + '|' +
         QString::number(Info.lastModified().toMSecsSinceEpoch());
}

bool IsPicture(const QFileInfo& Info) {
  static const QList<QByteArray> formats = QImageReader::supportedImageFormats();
  return Info.isFile() && formats.contains(Info.suffix().toLower().toLatin1());
}

// Decoded scaled down, centred on a square canvas so every icon has one size.
QImage DecodeThumbnail(const QString& FilePath) {
  QImage picture = DecodePictureFitting(FilePath, {TJamShellList::IconSide, TJamShellList::IconSide});
  if (picture.isNull()) return picture;
  picture = picture.scaled(TJamShellList::IconSide, TJamShellList::IconSide,
                           Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage canvas(TJamShellList::IconSide, TJamShellList::IconSide, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.drawImage((canvas.width() - picture.width()) / 2,
                    (canvas.height() - picture.height()) / 2, picture);
  return canvas;
}

}  // namespace

TJamShellList::TJamShellList(QWidget* parent)
    : QListView(parent),
      FWatcher(new QFileSystemWatcher(this)),
      FStopping(std::make_shared<std::atomic<bool>>(false)) {
  setModel(&FModel);
  setViewMode(QListView::IconMode);
  setIconSize(QSize(IconSide, IconSide));
  setGridSize(QSize(GridWidth, GridHeight));
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setWordWrap(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideRight);

  FPool.setMaxThreadCount(2);
  FRefreshDelay.setSingleShot(true);
  FRefreshDelay.setInterval(RefreshDelayMs);
  connect(&FRefreshDelay, &QTimer::timeout, this, &TJamShellList::Fill);
  connect(FWatcher, &QFileSystemWatcher::directoryChanged, this, &TJamShellList::FolderChanged);
  // Like the shell's own views: a double-click opens the entry.
  connect(this, &QAbstractItemView::activated, this, [](const QModelIndex& Index) {
    ShellRun::OpenDefault(Index.data(PathRole).toString());
  });
}

TJamShellList::~TJamShellList() {
  // Stop discipline: no worker may outlive the view it reports to.
  FStopping->store(true);
  FPool.clear();
  FPool.waitForDone();
  setModel(nullptr);
}

void TJamShellList::SetPath(const QString& Folder) {
  const QStringList watched = FWatcher->directories();
  if (!watched.isEmpty()) FWatcher->removePaths(watched);
  FPath = Folder;
  Fill();
}

void TJamShellList::SetShowFolders(bool On) {
  FShowFolders = On;
  Fill();
}

void TJamShellList::SortColumn(int Column) {
  if (Column < ColName || Column > ColModified) return;
  if (Column == FSortColumn) {
    FDescending = !FDescending;
  } else {
    FSortColumn = Column;
    FDescending = false;
  }
  Fill();
}

void TJamShellList::Refresh() { Fill(); }

void TJamShellList::FolderChanged() { FRefreshDelay.start(); }

QStringList TJamShellList::FileNames() const {
  QStringList names;
  for (int row = 0; row < FModel.rowCount(); ++row) names << FModel.item(row)->text();
  return names;
}

bool TJamShellList::HasThumbnail(const QString& Name) const {
  const QList<QStandardItem*> found = FModel.findItems(Name, Qt::MatchExactly);
  return !found.isEmpty() && found.first()->data(ThumbnailRole).toBool();
}

void TJamShellList::SortEntries(QList<QFileInfo>& Entries) const {
  QCollator collator;
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  const auto byName = [&](const QFileInfo& a, const QFileInfo& b) {
    return collator.compare(a.fileName(), b.fileName()) < 0;
  };
  const auto less = [&](const QFileInfo& a, const QFileInfo& b) {
    switch (FSortColumn) {
      case ColSize:
        if (a.size() != b.size()) return a.size() < b.size();
        break;
      case ColType: {
        const int order = collator.compare(a.suffix(), b.suffix());
        if (order != 0) return order < 0;
        break;
      }
      case ColModified:
        if (a.lastModified() != b.lastModified()) return a.lastModified() < b.lastModified();
        break;
    }
    return byName(a, b);
  };
  std::stable_sort(Entries.begin(), Entries.end(), [&](const QFileInfo& a, const QFileInfo& b) {
    if (a.isDir() != b.isDir()) return a.isDir();  // folders stay on top
    return FDescending ? less(b, a) : less(a, b);
  });
}

void TJamShellList::Fill() {
  FRefreshDelay.stop();
  QSet<QString> selected;
  for (const QModelIndex& index : selectionModel()->selectedIndexes())
    selected.insert(index.data(PathRole).toString());
  FModel.clear();
  QHash<QString, QIcon> cached;
  cached.swap(FThumbnails);

  if (!FPath.isEmpty()) {
    // A folder that was removed and made again needs watching anew.
    if (QFileInfo(FPath).isDir() && !FWatcher->directories().contains(FPath))
      FWatcher->addPath(FPath);

    QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::System;
    if (FShowFolders) filters |= QDir::Dirs | QDir::NoDotAndDotDot;
    QList<QFileInfo> entries = QDir(FPath).entryInfoList(filters, QDir::Unsorted);
    entries.removeIf([](const QFileInfo& info) {
      return FileAttributes::IsHidden(info.absoluteFilePath());
    });
    SortEntries(entries);

    // The cache keeps the pictures shown now and nothing else: the entry of a
    // file that went, changed or lies in another folder would never be used.
    for (const QFileInfo& info : entries) {
      if (!IsPicture(info)) continue;
      const QString key = ThumbnailKey(info);
      if (const auto kept = cached.constFind(key); kept != cached.constEnd())
        FThumbnails.insert(key, *kept);
    }

    for (const QFileInfo& info : entries) {
      auto* item = new QStandardItem(FIcons.icon(info), info.fileName());
      item->setData(info.absoluteFilePath(), PathRole);
      item->setData(false, ThumbnailRole);
      item->setToolTip(info.isDir() ? info.fileName()
                                    : info.fileName() + '\n' + FormatFileSize(info.size()));
      FModel.appendRow(item);
      if (IsPicture(info)) ShowThumbnail(ThumbnailKey(info), item);
      if (selected.contains(info.absoluteFilePath()))
        selectionModel()->select(item->index(), QItemSelectionModel::Select);
    }
  }
  emit Refreshed();
}

void TJamShellList::ShowThumbnail(const QString& Key, QStandardItem* Item) {
  const auto cached = FThumbnails.constFind(Key);
  if (cached == FThumbnails.constEnd()) {
    RequestThumbnail(Key, Item->data(PathRole).toString());
    return;
  }
  if (cached->isNull()) return;  // not decodable: keeps its type icon
  Item->setIcon(*cached);
  Item->setData(true, ThumbnailRole);
}

void TJamShellList::RequestThumbnail(const QString& Key, const QString& FilePath) {
  if (FPending.contains(Key)) return;
  FPending.insert(Key);
  std::shared_ptr<std::atomic<bool>> stopping = FStopping;
  FPool.start([this, stopping, Key, FilePath] {
    if (stopping->load()) return;
    const QImage image = DecodeThumbnail(FilePath);
    if (stopping->load()) return;
    // Queued to the view's thread; the destructor waits for this worker first.
    QMetaObject::invokeMethod(this, [this, Key, image] { AcceptThumbnail(Key, image); },
                              Qt::QueuedConnection);
  });
}

void TJamShellList::AcceptThumbnail(const QString& Key, const QImage& Image) {
  FPending.remove(Key);
  const QString path = Key.section('|', 0, -3);
  for (int row = 0; row < FModel.rowCount(); ++row) {
    QStandardItem* item = FModel.item(row);
    if (item->data(PathRole).toString() != path) continue;
    // Only when the file is still the one that was decoded.
    if (ThumbnailKey(QFileInfo(path)) != Key) return;
    FThumbnails.insert(Key, Image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(Image)));
    ShowThumbnail(Key, item);
    if (item->data(ThumbnailRole).toBool()) emit ThumbnailReady(item->text());
    return;
  }
}
