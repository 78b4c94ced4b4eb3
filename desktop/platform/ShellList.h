// Stand-in for the file view of the window (TJamShellList): the files of one
// folder as large icons, thumbnails for pictures, kept up to date from the file
// system's change notifications.
//
// Hidden entries (FileAttributes::IsHidden) are never shown. Activating an
// entry (double-click, Enter) opens it with its default program. Thumbnails are
// decoded on worker threads for the rows in view only and handed to the view
// on the main thread. A change of the folder is merged into the rows shown, so
// scroll position and selection stay where the user left them.
#pragma once

#include "platform/ShellFolderModel.h"
#include "platform/ThumbnailLoader.h"

#include <QListView>
#include <QString>
#include <QTimer>

#include <vector>

class QFileSystemWatcher;

class TJamShellList : public QListView {
  Q_OBJECT

 public:
  // Sort columns, as in the shell's details view.
  enum Column { ColName = 0, ColSize = 1, ColType = 2, ColModified = 3 };

  explicit TJamShellList(QWidget* parent = nullptr);
  ~TJamShellList() override;

  // The folder shown; an empty text shows nothing. Setting it fills the view
  // at once and starts watching the folder; setting the folder shown again
  // reads it again in place.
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
  // Once the folder shown has been removed and made again, nothing tells the
  // view: this watches it anew and shows what it holds.
  void RewatchFolder();

  // The names shown, in view order.
  QStringList FileNames() const;
  // True when the entry Name shows a thumbnail rather than a type icon.
  bool HasThumbnail(const QString& Name) const;

  // The thumbnail cache: only pictures of the folder shown, at most
  // ThumbnailBudget bytes; the least recently shown go first.
  qsizetype CachedThumbnails() const { return FThumbnails.CachedCount(); }
  qint64 CachedThumbnailBytes() const { return FThumbnails.CachedBytes(); }
  void SetThumbnailBudget(qint64 Bytes) { FThumbnails.SetBudget(Bytes); }
  // Pictures decoded so far, and whether decodes are waiting or running.
  int ThumbnailDecodes() const { return FThumbnails.Decodes(); }
  bool ThumbnailsBusy() const { return FVisibleCheck.isActive() || FThumbnails.Busy(); }

  static constexpr int IconSide = 96;
  // The window has two views: together they keep at most 64 MiB of thumbnails.
  static constexpr qint64 ThumbnailBudget = qint64(32) << 20;

 signals:
  // After every reading of the folder and every new sort order.
  void Refreshed();
  // When a thumbnail has arrived and is shown.
  void ThumbnailReady(const QString& Name);

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  void scrollContentsBy(int Dx, int Dy) override;

 private slots:
  void FolderChanged();
  void AcceptThumbnail(const QString& Key);
  void RequestVisibleThumbnails();

 private:
  std::vector<ShellEntry> ReadFolder() const;
  void WatchFolder();
  void Changed();

  QString FPath;
  bool FShowFolders = false;
  int FSortColumn = ColName;
  bool FDescending = false;
  ThumbnailLoader FThumbnails;
  ShellFolderModel FModel;
  QFileSystemWatcher* FWatcher = nullptr;
  QTimer FRefreshDelay;
  QTimer FVisibleCheck;
  int FFirstVisibleRow = 0;  // where the search for an arrived thumbnail starts
};
