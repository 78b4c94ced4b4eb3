#include "SettingsUnit.h"

#include "MiscFuncUnit.h"

#include <QStandardPaths>

QString RandomSessionID;

namespace {

constexpr char SessionIdKey[] = "RandomSessionID";
constexpr qsizetype ShortestSessionId = 20;

QString TextSetting(const char* Key, const QString& Default) {
  const QString value = OpenUserSettings()->value(Key).toString().trimmed();
  return value.isEmpty() ? Default : value;
}

}  // namespace

std::unique_ptr<QSettings> OpenUserSettings() {
  // The file that QSettings would pick for organisation and application
  // "Velmora", but looked up at every open: QSettings itself fixes the config
  // folder once per process, and the application object's names do not matter.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return std::make_unique<QSettings>(folder + "/Velmora/Velmora.conf", QSettings::IniFormat);
}

void LoadRandomSessionID() {
  const std::unique_ptr<QSettings> store = OpenUserSettings();
  const QVariant stored = store->value(SessionIdKey);
  // Only a plain text counts; lists, byte arrays and other kinds are empty.
  RandomSessionID = stored.typeId() == QMetaType::QString ? stored.toString() : QString();
  if (RandomSessionID.size() >= ShortestSessionId) return;

  RandomSessionID = MakeGUIDId();
  store->setValue(SessionIdKey, RandomSessionID);
  store->sync();  // a failed write only means a new id at the next start
}

QString UpdateHost() { return TextSetting("UpdateHost", DefaultUpdateHost); }

QString SiteHost() { return TextSetting("SiteHost", DefaultSiteHost); }

QString ExtraCABundle() { return TextSetting("ExtraCABundle", QString()); }
