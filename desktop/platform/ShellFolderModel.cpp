/*
 * Keeps one folder's entries as list rows in a strict view order and merges each new reading into
 * them in place. Update runs three steps in a fixed order. RemoveGone drops rows whose path is
 * absent. UpdateChanged copies fresh data over rows whose size, time or kind differ. InsertNew
 * slots the remaining new paths between existing rows. Less is the single ordering used for
 * sorting, for checking order and for merging. Thumbnail keys of pictures that went or changed are
 * collected on the way and returned, and thumbnails come through the lookup given at construction.
 */
#include "platform/ShellFolderModel.h"

#include "MiscFuncUnit.h"
#include "platform/ShellList.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

// Names come from the phone and from other programs: a tooltip shows them
// literally, never as markup (Qt guesses rich text from the first tag).
QString PlainToolTip(const QString& Text) {
  // The fixed paragraph tag makes the text rich, so the escaped name shows verbatim while pre
  // white-space keeps its spaces.
  return QStringLiteral("<p style='white-space:pre'>") +
         Text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>")) + QStringLiteral("</p>");
}

}  // namespace

QString ShellEntry::ThumbnailKey() const {
  // Path, size and time joined by '|', so a rewrite that changes size or time yields a new key.
  return Path + u'|' + QString::number(Size) + u'|' + QString::number(Modified);
}

bool ShellEntry::SameContents(const ShellEntry& Other) const {
  return Size == Other.Size && Modified == Other.Modified && IsDir == Other.IsDir &&
         IsPicture == Other.IsPicture;
}

ShellFolderModel::ShellFolderModel(ThumbnailLookup Lookup, QObject* parent)
    : QAbstractListModel(parent), FLookup(std::move(Lookup)) {
  // Numeric mode orders "img2" before "img10", and names differing only in case compare equal
  // here.
  FCollator.setNumericMode(true);
  FCollator.setCaseSensitivity(Qt::CaseInsensitive);
}

int ShellFolderModel::rowCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : int(FEntries.size());
}

QVariant ShellFolderModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || Index.row() >= rowCount()) return {};
  const ShellEntry& entry = Entry(Index.row());
  switch (Role) {
    case Qt::DisplayRole:
      return entry.Name;
    case Qt::DecorationRole: {
      // A decoded thumbnail wins over the type icon; a null pixmap (not decoded yet, or
      // undecodable) falls back to it.
      if (entry.IsPicture) {
        const QPixmap thumbnail = FLookup(entry);
        if (!thumbnail.isNull()) return QIcon(thumbnail);
      }
      // The type icon is fetched once per entry and cached in the mutable field.
      if (entry.TypeIcon.isNull()) entry.TypeIcon = FIcons.icon(QFileInfo(entry.Path));
      return entry.TypeIcon;
    }
    case Qt::ToolTipRole:
      return PlainToolTip(entry.IsDir ? entry.Name : entry.Name + u'\n' + FormatFileSize(entry.Size));
    case PathRole:
      return entry.Path;
  }
  return {};
}

int ShellFolderModel::RowOf(const QString& Path, int From) const {
  const int rows = rowCount();
  From = std::clamp(From, 0, rows);
  for (int step = 0; step < rows; ++step) {
    // The search wraps around: with 5 rows and From 3 it checks rows 3, 4, 0, 1, 2. With no rows
    // the loop never runs, so there is no modulo by zero.
    const int row = (From + step) % rows;
    if (Entry(row).Path == Path) return row;
  }
  return -1;
}

// A strict total order: ties on the column fall back to the name as the
// shell shows it, then to the exact name, so merging new rows in is exact.
bool ShellFolderModel::Less(const ShellEntry& A, const ShellEntry& B) const {
  // Checked before the swap below, so folders stay first in descending order too.
  if (A.IsDir != B.IsDir) return A.IsDir;  // folders stay on top
  const ShellEntry& a = FDescending ? B : A;
  const ShellEntry& b = FDescending ? A : B;
  switch (FColumn) {
    case TJamShellList::ColSize:
      if (a.Size != b.Size) return a.Size < b.Size;
      break;
    case TJamShellList::ColType: {
      const int order = FCollator.compare(a.Suffix, b.Suffix);
      if (order != 0) return order < 0;
      break;
    }
    case TJamShellList::ColModified:
      if (a.Modified != b.Modified) return a.Modified < b.Modified;
      break;
  }
  const int byName = FCollator.compare(a.Name, b.Name);
  if (byName != 0) return byName < 0;
  // Collator ties such as "a.jpg" and "A.jpg" are split by the exact code-unit compare, so no two
  // distinct names are ever equal.
  return a.Name < b.Name;
}

void ShellFolderModel::Sort(std::vector<ShellEntry>& Entries) const {
  std::sort(Entries.begin(), Entries.end(),
            [this](const ShellEntry& a, const ShellEntry& b) { return Less(a, b); });
}

void ShellFolderModel::SetOrder(int Column, bool Descending) {
  FColumn = Column;
  FDescending = Descending;
  Resort();
}

// Sorts the rows where they are, so selection and current entry follow them.
void ShellFolderModel::Resort() {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Persistent indexes are remembered by path, which is unique within a folder, and then moved to
  // each path's new row.
  const QModelIndexList before = persistentIndexList();
  QStringList paths;
  for (const QModelIndex& index : before) paths << Entry(index.row()).Path;
  Sort(FEntries);
  QHash<QString, int> rows;
  for (int row = 0; row < rowCount(); ++row) rows.insert(Entry(row).Path, row);
  QModelIndexList after;
  for (const QString& path : paths) after << index(rows.value(path), 0);
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ShellFolderModel::Reset(std::vector<ShellEntry> Entries) {
  // A reset drops the view's selection and persistent indexes, as expected for another folder.
  Sort(Entries);
  beginResetModel();
  FEntries = std::move(Entries);
  endResetModel();
}

QStringList ShellFolderModel::Update(std::vector<ShellEntry> Entries) {
  QStringList goneKeys;
  // RemoveGone must run first, so that every row left has a path in Entries; UpdateChanged relies
  // on this when it looks rows up.
  RemoveGone(Entries, goneKeys);
  UpdateChanged(Entries, goneKeys);
  InsertNew(std::move(Entries));
  return goneKeys;
}

void ShellFolderModel::RemoveGone(const std::vector<ShellEntry>& Fresh, QStringList& GoneKeys) {
  QSet<QString> present;
  present.reserve(qsizetype(Fresh.size()));
  for (const ShellEntry& entry : Fresh) present.insert(entry.Path);
  // From the bottom, a run of neighbouring rows at a time.
  for (int last = rowCount() - 1; last >= 0; --last) {
    if (present.contains(Entry(last).Path)) continue;
    // Extends the run upward over neighbouring gone rows. Rows 2 to 4 gone gives one removal of
    // rows 2 to 4, after which the scan resumes at row 1. Working from the bottom keeps the
    // indexes of rows above valid.
    int first = last;
    while (first > 0 && !present.contains(Entry(first - 1).Path)) --first;
    for (int row = first; row <= last; ++row)
      if (Entry(row).IsPicture) GoneKeys << Entry(row).ThumbnailKey();
    beginRemoveRows({}, first, last);
    FEntries.erase(FEntries.begin() + first, FEntries.begin() + last + 1);
    endRemoveRows();
    last = first;
  }
}

void ShellFolderModel::UpdateChanged(const std::vector<ShellEntry>& Fresh, QStringList& GoneKeys) {
  QHash<QString, const ShellEntry*> fresh;
  fresh.reserve(qsizetype(Fresh.size()));
  for (const ShellEntry& entry : Fresh) fresh.insert(entry.Path, &entry);
  bool changed = false;
  for (int row = 0; row < rowCount(); ++row) {
    ShellEntry& entry = FEntries[size_t(row)];
    // Never null here, because RemoveGone already removed every row missing from Fresh.
    const ShellEntry& now = *fresh.value(entry.Path);
    if (entry.SameContents(now)) continue;
    if (entry.IsPicture) GoneKeys << entry.ThumbnailKey();
    // The fresh entry carries an empty TypeIcon, so the icon is looked up again.
    entry = now;
    changed = true;
    emit dataChanged(index(row), index(row));
  }
  // A file that grew may belong elsewhere in an order by size or time.
  const auto less = [this](const ShellEntry& a, const ShellEntry& b) { return Less(a, b); };
  if (changed && !std::is_sorted(FEntries.begin(), FEntries.end(), less)) Resort();
}

void ShellFolderModel::InsertNew(std::vector<ShellEntry> Fresh) {
  QSet<QString> shown;
  shown.reserve(rowCount());
  for (const ShellEntry& entry : FEntries) shown.insert(entry.Path);
  // Only paths not yet shown remain; changed ones were handled by UpdateChanged.
  std::erase_if(Fresh, [&](const ShellEntry& entry) { return shown.contains(entry.Path); });
  Sort(Fresh);
  // Both lists are in view order: walk them together and insert each run of
  // new entries that falls between the same two rows at once.
  size_t row = 0;
  for (auto next = Fresh.begin(); next != Fresh.end();) {
    while (row < FEntries.size() && Less(FEntries[row], *next)) ++row;
    auto end = next + 1;
    while (end != Fresh.end() && (row == FEntries.size() || Less(*end, FEntries[row]))) ++end;
    const int count = int(end - next);
    beginInsertRows({}, int(row), int(row) + count - 1);
    FEntries.insert(FEntries.begin() + qsizetype(row), std::make_move_iterator(next),
                    std::make_move_iterator(end));
    endInsertRows();
    row += size_t(count);
    next = end;
  }
}

void ShellFolderModel::ThumbnailChanged(int Row) {
  // Only the icon changed, so only DecorationRole is reported.
  emit dataChanged(index(Row), index(Row), {Qt::DecorationRole});
}
