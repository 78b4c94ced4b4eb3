// The rows of a file view: one folder's entries in view order. A new reading
// of the folder is merged in place (rows that went are removed, new ones
// inserted where the order puts them, changed ones updated), so the view keeps
// its scroll position, selection and current entry while files come and go.
#pragma once

#include <QAbstractListModel>
#include <QCollator>
#include <QFileIconProvider>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <functional>
#include <vector>

struct ShellEntry {
  QString Name;
  QString Path;  // absolute
  QString Suffix;  // the type column: what follows the last dot
  qint64 Size = 0;
  qint64 Modified = 0;  // ms since the epoch
  bool IsDir = false;
  bool IsPicture = false;
  mutable QIcon TypeIcon;  // looked up when first shown

  // Names the file's contents: a changed file gets a new key.
  QString ThumbnailKey() const;
  bool SameContents(const ShellEntry& Other) const;
};

class ShellFolderModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int PathRole = Qt::UserRole + 1;
  // The thumbnail of a picture entry; null when there is none (yet).
  using ThumbnailLookup = std::function<QPixmap(const ShellEntry&)>;

  explicit ShellFolderModel(ThumbnailLookup Lookup, QObject* parent = nullptr);

  int rowCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;

  const ShellEntry& Entry(int Row) const { return FEntries[size_t(Row)]; }
  // The row showing Path, -1 when none; the search starts at row From.
  int RowOf(const QString& Path, int From = 0) const;

  // Sort order: a column of TJamShellList::Column, folders always first.
  void SetOrder(int Column, bool Descending);
  // Shows Entries in place of everything (another folder).
  void Reset(std::vector<ShellEntry> Entries);
  // Merges a new reading of the same folder. Returns the thumbnail keys of
  // pictures that went or changed.
  QStringList Update(std::vector<ShellEntry> Entries);
  // The thumbnail of Row has arrived.
  void ThumbnailChanged(int Row);

 private:
  bool Less(const ShellEntry& A, const ShellEntry& B) const;
  void Sort(std::vector<ShellEntry>& Entries) const;
  void RemoveGone(const std::vector<ShellEntry>& Fresh, QStringList& GoneKeys);
  void UpdateChanged(const std::vector<ShellEntry>& Fresh, QStringList& GoneKeys);
  void InsertNew(std::vector<ShellEntry> Fresh);
  void Resort();

  std::vector<ShellEntry> FEntries;
  int FColumn = 0;
  bool FDescending = false;
  QCollator FCollator;
  QFileIconProvider FIcons;
  ThumbnailLookup FLookup;
};
