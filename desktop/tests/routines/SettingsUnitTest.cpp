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
      {"a list", QStringList{QString(25, 'x'), QString(25, 'y')}, false},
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
