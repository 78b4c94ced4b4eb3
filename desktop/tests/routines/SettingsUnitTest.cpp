#include "SettingsUnit.h"
#include "TestFolder.h"

#include <QRegularExpression>

namespace {

// Each test gets its own settings folder.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSaved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(FFolder.Path()));
    RandomSessionID.clear();
  }
  void TearDown() override { qputenv("XDG_CONFIG_HOME", FSaved); }

  QString StoreFile() const { return FFolder.Path("Velmora/Velmora.conf"); }
  QVariant StoredId() const { return OpenUserSettings()->value("RandomSessionID"); }

  TestFolder FFolder;
  QByteArray FSaved;
};

const QRegularExpression Hex32("^[0-9A-F]{32}$");

TEST_F(SettingsTest, FirstStartStoresANewIdThatTheNextStartKeeps) {
  LoadRandomSessionID();
  const QString first = RandomSessionID;
  EXPECT_TRUE(Hex32.match(first).hasMatch()) << first.toStdString();
  EXPECT_TRUE(QFileInfo::exists(StoreFile()));
  EXPECT_EQ(StoredId().toString(), first);

  RandomSessionID.clear();
  LoadRandomSessionID();
  EXPECT_EQ(RandomSessionID, first);
}

TEST_F(SettingsTest, StoredValuesByLengthAndKind) {
  struct {
    const char* label;
    QVariant stored;
    bool kept;
  } cases[] = {
      {"19 characters", QString(19, 'a'), false},
      {"20 characters of any kind", QString("not hex at all, 20ch"), true},
      {"long", QString(40, 'z'), true},
      {"empty", QString(), false},
      {"a number", QVariant(123456789012345678LL), false},
      {"a byte array", QByteArray(32, 'A'), false},
  };
  for (const auto& c : cases) {
    OpenUserSettings()->setValue("RandomSessionID", c.stored);
    RandomSessionID.clear();
    LoadRandomSessionID();
    if (c.kept) {
      EXPECT_EQ(RandomSessionID, c.stored.toString()) << c.label;
    } else {
      EXPECT_TRUE(Hex32.match(RandomSessionID).hasMatch()) << c.label;
      const QVariant now = StoredId();
      EXPECT_EQ(now.typeId(), QMetaType::QString) << c.label;
      EXPECT_EQ(now.toString(), RandomSessionID) << c.label;
    }
  }
}

// QSettings splits an unquoted comma into a list; the text in the file counts.
TEST_F(SettingsTest, StoredTextWithCommasIsUsedAsItStands) {
  struct {
    const char* label;
    QByteArray file;
    QString id;  // empty: a new id replaces the stored one
  } cases[] = {
      {"unquoted comma", "[General]\nRandomSessionID=abcdefghij,klmnopqrstu\n",
       "abcdefghij,klmnopqrstu"},
      {"blanks around commas, no section", "RandomSessionID = 1234-5678, ABCD-EF01, 99\n",
       "1234-5678, ABCD-EF01, 99"},
      {"another section's key", "[General]\nRandomSessionID=a,b\n[Other]\nRandomSessionID=ccccccccccccccccccccccccc\n", ""},
      {"short", "[General]\nRandomSessionID=abc,def\n", ""},
  };
  for (const auto& c : cases) {
    FFolder.Write("Velmora/Velmora.conf", c.file);
    RandomSessionID.clear();
    LoadRandomSessionID();
    if (!c.id.isEmpty()) {
      EXPECT_EQ(RandomSessionID, c.id) << c.label;
      EXPECT_EQ(TestFolder::Read(StoreFile()), c.file) << c.label << ": rewritten";
    } else {
      EXPECT_TRUE(Hex32.match(RandomSessionID).hasMatch()) << c.label;
      EXPECT_EQ(StoredId().toString(), RandomSessionID) << c.label;
    }
  }

  // A list written by QSettings itself is a text in the file like any other.
  OpenUserSettings()->setValue("RandomSessionID", QStringList{QString(25, 'x'), QString(25, 'y')});
  LoadRandomSessionID();
  EXPECT_EQ(RandomSessionID, QString(25, 'x') + ", " + QString(25, 'y'));

  FFolder.Write("Velmora/Velmora.conf", "[General]\nExtraCABundle=/etc/velmora/ca,2024.pem\n");
  EXPECT_EQ(ExtraCABundle(), "/etc/velmora/ca,2024.pem");
}

TEST_F(SettingsTest, UnwritableStoreStillGivesAnIdForTheRun) {
  QDir().mkpath(FFolder.Path("Velmora"));
  QDir().mkpath(StoreFile());  // a folder where the file should be
  LoadRandomSessionID();
  EXPECT_TRUE(Hex32.match(RandomSessionID).hasMatch());
}

TEST_F(SettingsTest, HostsHaveDefaultsAndCanBeSet) {
  EXPECT_EQ(UpdateHost(), DefaultUpdateHost);
  EXPECT_EQ(SiteHost(), DefaultSiteHost);
  EXPECT_EQ(ExtraCABundle(), "");
  {
    auto store = OpenUserSettings();
    store->setValue("UpdateHost", "127.0.0.1:8443");
    store->setValue("SiteHost", " example.test ");
    store->setValue("ExtraCABundle", "/tmp/ca.pem");
  }
  EXPECT_EQ(UpdateHost(), "127.0.0.1:8443");
  EXPECT_EQ(SiteHost(), "example.test");
  EXPECT_EQ(ExtraCABundle(), "/tmp/ca.pem");
  OpenUserSettings()->setValue("SiteHost", "");
  EXPECT_EQ(SiteHost(), DefaultSiteHost);
}

}  // namespace
