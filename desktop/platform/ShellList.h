// Stand-in for the file view of the window (TJamShellList): the files of one
// folder as large icons, thumbnails for pictures, kept up to date from the file
// system's change notifications.
//
// Hidden entries (FileAttributes::IsHidden) are never shown. Activating an
// entry (double-click, Enter) opens it with its default program. Thumbnails are
// decoded on a worker pool and handed to the view on the main thread.
#pragma once

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QListView>
#include <QStandardItemModel>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <QSet>

#include <atomic>
#include <memory>

class QFileSystemWatcher;

class TJamShellList : public QListView {
  Q_OBJECT

 public:
  // Sort columns, as in the shell's details view.
  enum Column { ColName = 0, ColSize = 1, ColType = 2, ColModified = 3 };

  explicit TJamShellList(QWidget* parent = nullptr);
  ~TJamShellList() override;

  // The folder shown; an empty text shows nothing. Setting it fills the view
  // at once and starts watching the folder.
  void SetPath(const QString& Folder);
  QString Path() const { return FPath; }

  // Sub-folders are listed only when on (default off).
  void SetShowFolders(bool On);
  bool ShowFolders() const { return FShowFolders; }

  // Sorts by Column (ColName .. ColModified); asking for the column that is
  // already the sort column reverses the order.
  void SortColumn(int Column);
  int SortedColumn() const { return FSortColumn; }
  bool SortedDescending() const { return FDescending; }

  // Reads the folder again now.
  void Refresh();

  // The names shown, in view order.
  QStringList FileNames() const;
  // True when the entry Name shows a thumbnail rather than a type icon.
  bool HasThumbnail(const QString& Name) const;
  // Decoded thumbnails kept; at most one per picture shown.
  qsizetype CachedThumbnails() const { return FThumbnails.size(); }

  static constexpr int IconSide = 96;

 signals:
  // After every refill of the view.
  void Refreshed();
  // When a thumbnail has arrived and is shown.
  void ThumbnailReady(const QString& Name);

 private slots:
  void FolderChanged();
  void AcceptThumbnail(const QString& Key, const QImage& Image);

 private:
  void Fill();
  void ShowThumbnail(const QString& Key, QStandardItem* Item);
  void RequestThumbnail(const QString& Key, const QString& FilePath);
  void SortEntries(QList<QFileInfo>& Entries) const;

  QString FPath;
  bool FShowFolders = false;
  int FSortColumn = ColName;
  bool FDescending = false;
  QStandardItemModel FModel;
  QFileSystemWatcher* FWatcher = nullptr;
  QTimer FRefreshDelay;
  QThreadPool FPool;
  std::shared_ptr<std::atomic<bool>> FStopping;
  QHash<QString, QIcon> FThumbnails;  // key: path, size and modification time; pictures shown only
  QSet<QString> FPending;
  QFileIconProvider FIcons;
};
