/*
 * Tests FileRowTemplate, a global QString that holds the HTML for one file row with the marks
 * ##FILEEXT##, ##FILENAME##, ##FILESIZE##, ##FILEDATE## and ##FILEURL##. The text is built when
 * the program loads. Here it is split on CR LF and checked line by line for its markup, where each
 * mark sits and how it is quoted. BuildFileRowTemplate rebuilds it and ReleaseFileRowTemplate
 * empties it.
 */
#include "HTMTemplateUnit.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// A text that starts and ends with CR LF splits into an empty first part and an empty last part,
// so the rows sit at indexes 1 to 6.
QStringList TemplateLines()
{
    return FileRowTemplate.split(QStringLiteral("\r\n"));
}

// Built when the program loads: the window can use it without any set-up call.
TEST(FileRowTemplate, IsReadyWithoutAnyCall)
{
    EXPECT_FALSE(FileRowTemplate.isEmpty());
}

TEST(FileRowTemplate, SevenLinesEachEndedByCrLf)
{
    EXPECT_TRUE(FileRowTemplate.startsWith(QStringLiteral("\r\n")));
    EXPECT_TRUE(FileRowTemplate.endsWith(QStringLiteral("</table><br><br>\r\n")));
    const QStringList lines = TemplateLines();
    ASSERT_EQ(lines.size(), 8);  // seven lines and the empty rest after the last CR LF
    EXPECT_TRUE(lines[0].isEmpty());
    EXPECT_TRUE(lines[7].isEmpty());
    // No bare CR or LF inside a line.
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QLatin1Char('\r')));
        EXPECT_FALSE(line.contains(QLatin1Char('\n')));
    }
}

TEST(FileRowTemplate, EachMarkExactlyOnceInItsRow)
{
    const QStringList lines = TemplateLines();
    ASSERT_EQ(lines.size(), 8);
    const struct {
        const char* mark;
        int line;
        const char* before;  // what the row shows in front of the mark
    } marks[] = {
        {"##FILEEXT##", 2, "&nbsp;&nbsp;"},
        {"##FILENAME##", 3, "&nbsp;&nbsp;"},
        {"##FILESIZE##", 4, "&nbsp;&nbsp;Size: "},
        {"##FILEDATE##", 4, "&nbsp;&nbsp;Date: "},
        {"##FILEURL##", 5, "window.open('"},
    };
    for (const auto& m : marks) {
        SCOPED_TRACE(m.mark);
        // Each mark occurs once in the whole text, and the line check ties it to its row and to
        // the text in front of it.
        EXPECT_EQ(FileRowTemplate.count(QLatin1String(m.mark)), 1);
        EXPECT_TRUE(lines[m.line].contains(QLatin1String(m.before) + QLatin1String(m.mark)));
    }
    // Five marks with two ## pairs each: a count of ten means there is no stray ## elsewhere that
    // a replace could hit.
    EXPECT_EQ(FileRowTemplate.count(QStringLiteral("##")), 10);
}

TEST(FileRowTemplate, TableAndCellAttributesInOrder)
{
    const QStringList lines = TemplateLines();
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[1], QStringLiteral(
        R"(<table width="80%" border="0" cellspacing="0" cellpadding="5" bgcolor="#EEEEEE" )"
        R"(style="border-radius:6px;; box-shadow: 3px 3px 3px #999;">)"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral(R"(<tr><td colspan="2" bgcolor="#1D96B2" style="color:#FFFFFF; font-size: 14px;)")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral(R"(<tr><td colspan="2" style="color:#000000; font-size: 14px;)")));
    // Size cell 35% wide, date cell without a width, both 12 px.
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral(R"(<tr><td width="35%" style="color:#000000; font-size: 12px;)")));
    EXPECT_EQ(lines[4].count(QStringLiteral("<td")), 2);
    EXPECT_EQ(lines[4].count(QStringLiteral("width=")), 1);
    EXPECT_EQ(lines[4].count(QStringLiteral("font-size: 12px;")), 2);
    EXPECT_EQ(lines[6], QStringLiteral("</table><br><br>"));
    // Rows 2 to 5 are each one complete table row, opened and closed on the same line.
    for (int i = 2; i <= 5; ++i) {
        EXPECT_TRUE(lines[i].startsWith(QStringLiteral("<tr><td"))) << i;
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("</td></tr>"))) << i;
    }
}

TEST(FileRowTemplate, OpenButtonScriptHasApostrophesNotAtSigns)
{
    EXPECT_FALSE(FileRowTemplate.contains(QLatin1Char('@')));
    // window.open('##FILEURL##', '_blank', '') has three quoted arguments with two apostrophes
    // each, which accounts for all six.
    EXPECT_EQ(FileRowTemplate.count(QLatin1Char('\'')), 6);
    EXPECT_EQ(TemplateLines().value(5),
              QStringLiteral(R"(<tr><td colspan="2" align="center"><button class="cbutton" )"
                             R"(onclick="window.open('##FILEURL##', '_blank', '');">Open</button>)"
                             R"(<br><br></td></tr>)"));
}

TEST(FileRowTemplate, ReleaseEmptiesAndBuildRestoresTheSameText)
{
    // A copy taken before the release, so the rebuilt text can be compared with what load time
    // produced.
    const QString built = FileRowTemplate;
    ReleaseFileRowTemplate();
    EXPECT_TRUE(FileRowTemplate.isEmpty());
    BuildFileRowTemplate();
    EXPECT_EQ(FileRowTemplate, built);
    BuildFileRowTemplate();  // a second build does not append
    EXPECT_EQ(FileRowTemplate, built);
}

}  // namespace
