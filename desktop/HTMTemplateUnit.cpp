#include "HTMTemplateUnit.h"

QString FileRowTemplate;

namespace {

const char* const kCrLf = "\r\n";

// The button's script keeps "@" where apostrophes go, so the piece reads
// without escaping; the apostrophes are put in when the template is built.
const char* const kOpenScript = "window.open(@##FILEURL##@, @_blank@, @@);";

const char* const kRowLines[] = {
    "",
    R"(<table width="80%" border="0" cellspacing="0" cellpadding="5" bgcolor="#EEEEEE" )"
    R"(style="border-radius:6px;; box-shadow: 3px 3px 3px #999;">)",
    R"(<tr><td colspan="2" bgcolor="#1D96B2" )"
    R"(style="color:#FFFFFF; font-size: 14px; text-align:left; padding-bottom:4px;">)"
    R"(&nbsp;&nbsp;##FILEEXT##</td></tr>)",
    R"(<tr><td colspan="2" )"
    R"(style="color:#000000; font-size: 14px; text-align:left; padding-bottom:4px;">)"
    R"(&nbsp;&nbsp;##FILENAME##</td></tr>)",
    R"(<tr><td width="35%" )"
    R"(style="color:#000000; font-size: 12px; text-align:left; padding-bottom:4px;">)"
    R"(&nbsp;&nbsp;Size: ##FILESIZE##</td>)"
    R"(<td style="color:#000000; font-size: 12px; text-align:left; padding-bottom:4px;">)"
    R"(&nbsp;&nbsp;Date: ##FILEDATE##</td></tr>)",
    nullptr,  // the button row, assembled with its script
    "</table><br><br>",
};

QString ButtonRow()
{
    const QString script = QString::fromLatin1(kOpenScript).replace(QLatin1Char('@'), QLatin1Char('\''));
    return QStringLiteral(R"(<tr><td colspan="2" align="center"><button class="cbutton" onclick=")") +
           script + QStringLiteral(R"(">Open</button><br><br></td></tr>)");
}

// Built when the program loads and released when it ends, like the rest of
// the program's start-up data.
struct TemplateLifetime {
    TemplateLifetime() { BuildFileRowTemplate(); }
    ~TemplateLifetime() { ReleaseFileRowTemplate(); }
} templateLifetime;

}  // namespace

void BuildFileRowTemplate()
{
    QString text;
    for (const char* line : kRowLines) {
        text += line ? QString::fromLatin1(line) : ButtonRow();
        text += QLatin1String(kCrLf);
    }
    FileRowTemplate = text;
}

void ReleaseFileRowTemplate()
{
    FileRowTemplate.clear();
}
