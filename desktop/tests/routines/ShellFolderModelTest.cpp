#include "platform/ShellFolderModel.h"
#include "platform/ShellList.h"

#include <QPersistentModelIndex>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

QPixmap NoThumbnail(const ShellEntry&) { return {}; }

QStringList Names(const ShellFolderModel& Model) {
  QStringList names;
  for (int row = 0; row < Model.rowCount(); ++row) names << Model.Entry(row).Name;
  return names;
}

// A folder that changes at random: files come, go and change; many share a
// size, a time or a type, so the order often falls back to the name.
class RandomFolder {
 public:
  explicit RandomFolder(unsigned Seed) : FRandom(Seed) {
    for (int i = 0; i < 60; ++i) Add();
  }

  void Change() {
    for (int i = Pick(6); i > 0 && !FEntries.empty(); --i)
      FEntries.erase(std::next(FEntries.begin(), Pick(int(FEntries.size()))));
    for (int i = Pick(6); i > 0; --i) Add();
    for (int i = Pick(3); i > 0 && !FEntries.empty(); --i) {
      ShellEntry& entry = std::next(FEntries.begin(), Pick(int(FEntries.size())))->second;
      entry.Size = Pick(4);
      entry.Modified = Pick(4);
    }
  }

  std::vector<ShellEntry> Entries() const {
    std::vector<ShellEntry> entries;
    for (const auto& [path, entry] : FEntries) entries.push_back(entry);
    std::shuffle(entries.begin(), entries.end(), std::mt19937(FEntries.size()));
    return entries;
  }

  bool Has(const QString& Path) const { return FEntries.count(Path) != 0; }

 private:
  int Pick(int Below) { return std::uniform_int_distribution<int>(0, Below - 1)(FRandom); }

  void Add() {
    static const char* const suffixes[] = {"jpg", "png", "txt", ""};
    ShellEntry entry;
    entry.Suffix = suffixes[Pick(4)];
    entry.Name = QString("F%1").arg(FNext++) + (entry.Suffix.isEmpty() ? "" : "." + entry.Suffix);
    if (Pick(2)) entry.Name = entry.Name.toLower();  // names equal but for case
    entry.Path = "/folder/" + entry.Name;
    entry.Size = Pick(4);
    entry.Modified = Pick(4);
    entry.IsDir = Pick(10) == 0;
    FEntries[entry.Path] = entry;
  }

  std::mt19937 FRandom;
  std::map<QString, ShellEntry> FEntries;
  int FNext = 0;
};

// Rows merged in place after each change of the folder stand as a fresh
// reading would order them, and an entry that stays keeps its index (which
// carries the view's selection and current entry).
TEST(ShellFolderModel, MergedChangesMatchAFreshReadingAndKeepIndexes) {
  for (int column = TJamShellList::ColName; column <= TJamShellList::ColModified; ++column) {
    for (const bool descending : {false, true}) {
      RandomFolder folder(unsigned(column * 2 + descending));
      ShellFolderModel model(NoThumbnail);
      model.SetOrder(column, descending);
      model.Reset(folder.Entries());
      for (int round = 0; round < 40; ++round) {
        const int trackedRow = round % model.rowCount();
        const QPersistentModelIndex tracked(model.index(trackedRow));
        const QString trackedPath = model.Entry(trackedRow).Path;

        folder.Change();
        model.Update(folder.Entries());

        ShellFolderModel fresh(NoThumbnail);
        fresh.SetOrder(column, descending);
        fresh.Reset(folder.Entries());
        ASSERT_EQ(Names(model).join(' ').toStdString(), Names(fresh).join(' ').toStdString())
            << "column " << column << " descending " << descending
            << " round " << round;
        if (folder.Has(trackedPath)) {
          ASSERT_TRUE(tracked.isValid()) << round;
          EXPECT_EQ(model.Entry(tracked.row()).Path, trackedPath) << round;
        } else {
          EXPECT_FALSE(tracked.isValid()) << round;
        }
      }
    }
  }
}

}  // namespace
