#pragma once
// Stand-in for the Windows profile-string functions over an INI file:
// sections and keys are found without regard to case (the first of each
// wins), values are trimmed of blanks and lose one pair of enclosing quotes,
// and a value is cut to the 2,047 characters those functions hand back.

#include <QList>
#include <QString>

class TProfileFile {
public:
    // Reads the whole file now; a missing or unreadable file reads as empty.
    explicit TProfileFile(const QString& FileName);

    // The value of Key in Section, or Default when either is missing.
    QString ReadString(const QString& Section, const QString& Key, const QString& Default) const;

    static constexpr qsizetype MaxValueLength = 2047;

private:
    struct Entry {
        int section;  // index into FSections
        QString key;
        QString value;
    };
    QList<QString> FSections;  // in file order, repetitions included
    QList<Entry> FEntries;     // in file order
};
