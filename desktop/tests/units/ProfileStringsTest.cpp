/*
 * Tests TProfileFile, which reads one INI file and answers ReadString(section, key, default)
 * lookups. One file packs the edge cases, each checked by a lookup. A second file checks how long
 * values are cut, and a missing file checks the fallback.
 */
#include "platform/ProfileStrings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(ProfileFile, ReadsLikeTheProfileFunctions)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("reply.ini");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF"  // a byte-order mark before the first section
               "orphan=before any section\r\n"
               "[Main]\r\n"
               "; a comment=not a key\r\n"
               "Status = 1 \r\n"
               "status=2\r\n"
               "quoted=\"  spaced  \"\r\n"
               "single='x'\r\n"
               "half=\"open\r\n"
               "empty=\r\n"
               "eq=a=b\r\n"
               "no equals sign\r\n"
               "[ other ]\n"
               "key=value\n"
               "[MAIN]\n"
               "late=ignored, a repeated section is not read\n"
               "long=" + QByteArray(3000, 'v') + "\n");
    file.close();

    // Traced from the file: names match in any case and section names are trimmed, so [ other ]
    // answers Other. Of Status and status the first wins. Values are trimmed, so "Status = 1 "
    // gives 1, and a line is split at its first =. Lines before any section, comment lines and
    // lines without = give no key.
    const TProfileFile ini(path);
    const struct {
        const char* section;
        const char* key;
        QString expected;
    } cases[] = {
        {"main", "STATUS", "1"},             // first key of that name, any case
        {"Main", "quoted", "  spaced  "},    // one pair of quotes removed, inside kept
        {"Main", "single", "x"},
        {"Main", "half", "\"open"},
        {"Main", "empty", ""},
        {"Main", "eq", "a=b"},
        {"Main", "; a comment", "default"},
        {"Main", "no equals sign", "default"},
        {"Main", "orphan", "default"},
        {"Other", "key", "value"},
        {"Main", "late", "default"},
        {"Main", "long", "default"},
        {"Missing", "key", "default"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << c.section << "/" << c.key;

    // A value is cut to what the profile functions hand back.
    QFile longFile(dir.filePath("long.ini"));
    ASSERT_TRUE(longFile.open(QIODevice::WriteOnly));
    longFile.write("[Version]\nversionmsg=" + QByteArray(3000, 'v') + "\n");
    longFile.close();
    // 3000 characters are stored and 2047 come back.
    EXPECT_EQ(TProfileFile(longFile.fileName()).ReadString("version", "VersionMsg", ""), QString(2047, u'v'));

    // A file that does not exist reads as empty, so every lookup gives its default.
    EXPECT_EQ(TProfileFile(dir.filePath("missing.ini")).ReadString("Main", "status", "0"), QStringLiteral("0"));
}

}  // namespace
