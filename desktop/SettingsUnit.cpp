#include "SettingsUnit.h"

#include "MiscFuncUnit.h"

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
  // Named explicitly, so the store stays the same whatever names the
  // application object carries.
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     "Velmora", "Velmora");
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
