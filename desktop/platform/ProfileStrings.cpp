/*
 * Parses the INI file once into sections and entries, kept in file order; ReadString then searches
 * these lists.
 */
#include "platform/ProfileStrings.h"

#include <QFile>

namespace {

QString Unquoted(const QString& value)
{
    // For example, 'abc' gives abc, while "abc' or a single quote stay as they are.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

}  // namespace

TProfileFile::TProfileFile(const QString& FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly)) return;
    int section = -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        QString line = QString::fromUtf8(raw);
        // This drops a UTF-8 byte order mark at the start of the first line.
        if (line.startsWith(QChar(0xFEFF))) line.remove(0, 1);
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';')) continue;
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            // A header without ']' takes the rest of the line as its name; an empty name still
            // counts as a section.
            FSections.append(line.mid(1, close < 0 ? -1 : close - 1).trimmed());
            section = int(FSections.size()) - 1;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // Lines before the first section, and lines without '=', are skipped.
        if (section < 0 || equals < 0) continue;
        FEntries.append({section, line.left(equals).trimmed(),
                         Unquoted(line.mid(equals + 1).trimmed()).left(MaxValueLength)});
    }
}

QString TProfileFile::ReadString(const QString& Section, const QString& Key, const QString& Default) const
{
    // Only the first section of that name is read, as the profile functions do.
    int section = -1;
    // The first match stops the loop; when no section matches, -1 matches no entry and Default is
    // returned.
    for (int i = 0; i < FSections.size() && section < 0; ++i)
        if (FSections[i].compare(Section, Qt::CaseInsensitive) == 0) section = i;
    for (const Entry& entry : FEntries)
        if (entry.section == section && entry.key.compare(Key, Qt::CaseInsensitive) == 0) return entry.value;
    return Default;
}
