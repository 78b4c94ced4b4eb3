#include "SettingsUnit.h"

#include "MiscFuncUnit.h"

#include <QFile>
#include <QStandardPaths>

QString RandomSessionID;

namespace {

constexpr char SessionIdKey[] = "RandomSessionID";
constexpr qsizetype ShortestSessionId = 20;

// The value of Key as it stands in the store's file, for keys of the section
// [General] (or of no section); the last one wins, as in QSettings.
QString LineText(const QString& FileName, const QString& Key) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
  bool general = true;
  QString text;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      general = line == QStringLiteral("[General]");
      continue;
    }
    const qsizetype equals = line.indexOf(u'=');
    if (general && equals > 0 && line.left(equals).trimmed() == Key)
      text = line.mid(equals + 1).trimmed();
  }
  return text;
}

// A stored text, or empty when the value is of another kind (byte array,
// typed variant). QSettings reads a text with an unquoted comma as a list;
// such a text is taken as it stands in the file.
QString StoredText(const QSettings& Store, const char* Key) {
  const QVariant stored = Store.value(Key);
  switch (stored.typeId()) {
    case QMetaType::QString:
      return stored.toString();
    case QMetaType::QStringList:
      return LineText(Store.fileName(), QString::fromLatin1(Key));
    default:
      return QString();
  }
}

QString TextSetting(const char* Key, const QString& Default) {
  const QString value = StoredText(*OpenUserSettings(), Key).trimmed();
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
  RandomSessionID = StoredText(*store, SessionIdKey);
  if (RandomSessionID.size() >= ShortestSessionId) return;

  RandomSessionID = MakeGUIDId();
  store->setValue(SessionIdKey, RandomSessionID);
  store->sync();  // a failed write only means a new id at the next start
}

QString UpdateHost() { return TextSetting("UpdateHost", DefaultUpdateHost); }

QString SiteHost() { return TextSetting("SiteHost", DefaultSiteHost); }

QString ExtraCABundle() { return TextSetting("ExtraCABundle", QString()); }
