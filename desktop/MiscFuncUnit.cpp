#include "MiscFuncUnit.h"

#include "platform/FileAttributes.h"
#include "platform/KnownFolders.h"
#include "platform/ShellRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <tuple>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class EntryKind { None, File, Folder };

// lstat, so that a dangling link still counts as a taken name.
EntryKind KindOf(const QString& Path) {
  struct stat info {};
  const QByteArray native = QFile::encodeName(Path);
  if (native.isEmpty() || ::lstat(native.constData(), &info) != 0) return EntryKind::None;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(info.st_mode) && QFileInfo(Path).isDir()) return EntryKind::Folder;
  return EntryKind::File;
}

bool FileExists(const QString& Path) { return KindOf(Path) == EntryKind::File; }

QString WithTrailingSeparator(const QString& Folder) {
  if (Folder.isEmpty() || Folder.endsWith('/')) return Folder;
  return Folder + '/';
}

// Lines as a text reader sees them: a line ends at CR LF, a lone CR or a lone
// LF; a final line without an end still counts, an empty text has no lines.
QList<QByteArray> SplitLines(const QByteArray& Text) {
  QList<QByteArray> lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c != '\r' && c != '\n') continue;
    lines.append(Text.mid(start, i - start));
    if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < Text.size()) lines.append(Text.mid(start));
  return lines;
}

// Every line end (CR LF, lone CR, lone LF) as CR LF.
QByteArray WithCrLfLineEnds(const QByteArray& Text) {
  QByteArray result;
  result.reserve(Text.size());
  for (qsizetype i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c != '\r' && c != '\n') {
      result += c;
      continue;
    }
    result += "\r\n";
    if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
  }
  return result;
}

[[noreturn]] void Fail(const QString& Message) {
  throw std::runtime_error(Message.toStdString());
}

}  // namespace

void ShellOpen(const QString& Path) { ShellRun::OpenDefault(Path); }

void EnsureFolder(const QString& Folder) {
  if (Folder.isEmpty() || QFileInfo(Folder).isDir()) return;
  QDir().mkpath(Folder);
}

bool CopyFileReplaceMark(const QString& Source, const QString& Target,
                         const QString& Mark, const QString& Value) {
  if (Mark.isEmpty()) {
    FileAttributes::CopyFileReplacing(Source, Target);
    return true;
  }
  if (!FileExists(Source)) return false;

  QFile in(Source);
  if (!in.open(QIODevice::ReadOnly))
    Fail(QString("Cannot open file \"%1\". %2").arg(Source, in.errorString()));
  const QByteArray original = in.readAll();
  if (in.error() != QFileDevice::NoError)
    Fail(QString("Cannot read file \"%1\". %2").arg(Source, in.errorString()));

  const QList<QByteArray> lines = SplitLines(original);
  QByteArray text = lines.join("\r\n");
  text.replace(Mark.toUtf8(), Value.toUtf8());

  QSaveFile out(Target);
  if (!out.open(QIODevice::WriteOnly))
    Fail(QString("Cannot create file \"%1\". %2").arg(Target, out.errorString()));
  // Every line ends in CR LF, trailing empty ones too; line breaks inside the
  // value become CR LF as well. Splitting the joined text again would drop
  // the empty last line.
  if (!lines.isEmpty()) out.write(WithCrLfLineEnds(text) + "\r\n");
  if (!out.commit())
    Fail(QString("Cannot write file \"%1\". %2").arg(Target, out.errorString()));
  return true;
}

QString IPToHex(const QString& Address) {
  const QStringList parts = Address.split('.');
  if (parts.size() < 4)
    Fail(QString("\"%1\" is not an IPv4 address").arg(Address));
  QString result;
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    const int value = parts[i].toInt(&ok);
    // Negative parts show as their 32-bit two's complement.
    result += QString::number(ok ? quint32(value) : 0u, 16).toUpper().rightJustified(2, '0');
  }
  return result;
}

QString GetTempFolder() { return WithTrailingSeparator(KnownFolders::Temporary()); }

QString UniqueTempFileName() {
  QString candidate;
  do {
    candidate = GetTempFolder() + RandomLetters() + ".dat";
  } while (KindOf(candidate) != EntryKind::None);
  return candidate;
}

qint64 GetFileSize64(const QString& FileName) {
  struct stat info {};
  const QByteArray native = QFile::encodeName(FileName);
  if (native.isEmpty() || ::stat(native.constData(), &info) != 0) return -1;
  return S_ISDIR(info.st_mode) ? 0 : qint64(info.st_size);
}

namespace {

// The longest file name the folder's file system takes, in bytes.
qsizetype NameMax(const QString& Folder) {
  const QByteArray native = QFile::encodeName(Folder.isEmpty() ? QStringLiteral(".") : Folder);
  const long max = ::pathconf(native.constData(), _PC_NAME_MAX);
  return max > 0 ? qsizetype(max) : NAME_MAX;
}

// Name with "(n)" before its extension, the stem shortened at a character
// boundary so that the whole stays within MaxBytes of the encoded name: a name
// that fills the limit still gets its number. An extension that leaves no room
// for the number counts as stem.
QString NumberedName(const QString& Name, quint64 N, qsizetype MaxBytes) {
  const QByteArray name = QFile::encodeName(Name);
  const QByteArray number = '(' + QByteArray::number(N) + ')';
  qsizetype dot = name.lastIndexOf('.');
  if (dot < 0 || name.size() - dot + number.size() > MaxBytes) dot = name.size();
  QByteArray stem = name.left(dot);
  const QByteArray extension = name.mid(dot);
  const qsizetype room = std::max<qsizetype>(0, MaxBytes - extension.size() - number.size());
  if (stem.size() > room) {
    // Back to the first byte of a UTF-8 character (encodeName gives UTF-8).
    qsizetype cut = room;
    while (cut > 0 && (quint8(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.truncate(cut);
  }
  return QFile::decodeName(stem + number + extension);
}

}  // namespace

QString UniqueFileName(const QString& Path) {
  // "?" is refused in Windows names; here only a phone's file name is cleaned,
  // the folder is the user's and may well hold one.
  const qsizetype slash = Path.lastIndexOf('/');
  const QString folder = Path.left(slash + 1);
  const QString name = Path.mid(slash + 1).replace('?', '_');
  QString candidate = folder + name;
  if (!FileExists(candidate)) return candidate;

  const qsizetype maxBytes = NameMax(folder);
  for (quint64 n = 1;; ++n) {
    candidate = folder + NumberedName(name, n, maxBytes);
    if (!FileExists(candidate)) return candidate;
  }
}

namespace {

// The name without the engine's "(n)" before the extension, and n (0 when
// there is none).
struct EngineNumbering {
  QString Stem;
  quint64 Number = 0;
};

EngineNumbering NumberingOf(const QString& Name) {
  const qsizetype dot = Name.lastIndexOf('.');
  const qsizetype end = dot < 0 ? Name.size() : dot;
  const qsizetype open = end > 0 ? Name.lastIndexOf('(', end - 1) : -1;
  if (open < 0 || Name[end - 1] != ')') return {Name, 0};
  const QString digits = Name.mid(open + 1, end - open - 2);
  bool number = !digits.isEmpty() && !digits.startsWith('0') &&
                std::all_of(digits.begin(), digits.end(),
                            [](QChar c) { return c >= '0' && c <= '9'; });
  const quint64 n = number ? digits.toULongLong(&number) : 0;
  if (!number) return {Name, 0};
  return {Name.left(open) + Name.mid(end), n};
}

}  // namespace

void SortByArrival(QList<UploadEntry>& Entries) {
  struct Keyed {
    UploadEntry Entry;
    EngineNumbering Numbering;
  };
  QList<Keyed> keyed;
  keyed.reserve(Entries.size());
  for (const UploadEntry& entry : Entries) keyed.append({entry, NumberingOf(entry.Name)});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.Entry.WrittenNs, a.Numbering.Stem, a.Numbering.Number, a.Entry.Name) <
           std::tie(b.Entry.WrittenNs, b.Numbering.Stem, b.Numbering.Number, b.Entry.Name);
  });
  for (qsizetype i = 0; i < keyed.size(); ++i) Entries[i] = keyed[i].Entry;
}

bool IsFileInUse(const QString& FileName) {
  return FileAttributes::TryExclusiveOpen(FileName) == FileAttributes::ExclusiveOpen::Refused;
}

void DeleteFileIfExists(const QString& FileName) {
  if (!FileExists(FileName)) return;
  // A read-only file is protected from deletion, as the user marked it so.
  const std::uint32_t word = FileAttributes::GetFileAttributesWord(FileName);
  if (word != FileAttributes::Invalid && (word & FileAttributes::ReadOnly)) return;
  QFile::remove(FileName);
}

QString RandomLetters() {
  // Reseeded at every call; the clock alone could repeat within one tick.
  std::random_device entropy;
  const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  std::seed_seq seed{std::uint32_t(ticks), std::uint32_t(ticks >> 32), entropy()};
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> letter(0, 25);
  QString result;
  for (int i = 0; i < 6; ++i) result += QChar('a' + letter(generator));
  return result;
}

QString ShortDisplayName(const QString& FileName) {
  const qsizetype dot = FileName.lastIndexOf('.');
  QString base = dot < 0 ? FileName : FileName.left(dot);
  const QString extension = dot < 0 ? QString() : FileName.mid(dot);
  // Count characters, not UTF-16 units, so a cut never splits one.
  const QList<uint> codePoints = base.toUcs4();
  if (codePoints.size() > 20)
    base = QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), 16) + "...";
  return base + extension;
}

QString FormatFileSize(qint64 Size) {
  // 1024^(e+1) for e up to 5 fits in 64 bits; 1024^7 is beyond any qint64.
  int e = 0;
  while (e < 6 && Size > (qint64(1) << (10 * (e + 1)))) ++e;

  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  QString number = locale.toString(double(Size) / double(qint64(1) << (10 * e)), 'f', 2);
  // "###0.##": no trailing zeros in the decimals, no lone separator.
  const QString point = locale.decimalPoint();
  if (number.contains(point)) {
    while (number.endsWith(locale.zeroDigit())) number.chop(locale.zeroDigit().size());
    if (number.endsWith(point)) number.chop(point.size());
  }
  if (number == "-" + locale.zeroDigit()) number = locale.zeroDigit();
  return number + ' ' + SizeUnitNames[size_t(e)];
}

QString GetMyDocumentsFolder() { return WithTrailingSeparator(KnownFolders::MyDocuments()); }

QString GetAppDataFolder() { return WithTrailingSeparator(KnownFolders::ApplicationData()); }

QString MakeGUIDId() {
  const QUuid id = QUuid::createUuid();
  if (id.isNull()) return QString();
  QString text = id.toString(QUuid::WithoutBraces).toUpper();
  text.remove('-');
  return text.size() > 20 ? text : QString();
}
