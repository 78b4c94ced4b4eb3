// The update check: once per run, shortly after start, the update service is
// asked about news. Its INI reply may switch both QR codes to the secure
// server, show a message and close the window. Every failure is silent.
#include "MainUnit.h"

#include "MiscFuncUnit.h"
#include "SettingsUnit.h"
#include "SyncFileLoadUnit.h"
#include "TempFileUnit.h"
#include "platform/ProfileStrings.h"

#include <QTimer>
#include <QUrl>

#include <exception>
#include <memory>

namespace {

constexpr int32_t kReplyOK = 200;
constexpr qsizetype kShortTextLength = 255;
constexpr char kProductName[] = "VELMORA";

// The reply's rules change the case of ASCII letters only.
QString AsciiUpper(QString Text)
{
    for (QChar& c : Text)
        if (c >= u'a' && c <= u'z') c = QChar(c.unicode() - 'a' + 'A');
    return Text;
}

QString AsciiLower(QString Text)
{
    for (QChar& c : Text)
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() - 'A' + 'a');
    return Text;
}

QString ReadTrimmed(const TProfileFile& Reply, const char* Section, const char* Key, const char* Default)
{
    return TrimBlanksAndControls(
        Reply.ReadString(QLatin1String(Section), QLatin1String(Key), QLatin1String(Default)));
}

// Releases what the check holds on every way out: the reply file and the
// window's reference to the download.
class CheckResources {
public:
    CheckResources(TFileDL*& Reference, const QString& ReplyFile) : FReference(Reference), FReplyFile(ReplyFile) {}
    ~CheckResources()
    {
        if (!FReplyFile.isEmpty()) DeleteFileIfExists(FReplyFile);
        FReference = nullptr;
    }
    CheckResources(const CheckResources&) = delete;
    CheckResources& operator=(const CheckResources&) = delete;
    void SetReplyFile(const QString& ReplyFile) { FReplyFile = ReplyFile; }

private:
    TFileDL*& FReference;
    QString FReplyFile;
};

}  // namespace

void TMainForm::CheckUpdateTMTimer()
{
    CheckUpdateTM->stop();  // once per run
    CheckForUpdate();
}

void TMainForm::CheckForUpdate()
{
    FSecureTemplate.clear();
    {
        const auto download = std::make_unique<TFileDL>();
        FDownload = download.get();
        CheckResources resources(FDownload, QString());

        // The id comes from the settings store: encoded, so no stored text can
        // add keys to the query (ids as the program makes them are unchanged).
        const QString query = QStringLiteral("https://") + UpdateHost() + QStringLiteral("/checkupdate/") +
                              QStringLiteral("?i=") + AsciiLower(AddressListHex()) +
                              QStringLiteral("&v=") + VersionDigits +
                              QStringLiteral("&sessionid=") +
                              QString::fromLatin1(QUrl::toPercentEncoding(AsciiLower(RandomSessionID))) +
                              QStringLiteral("&b=") + QLatin1String(AppBuild) +
                              QStringLiteral("&u=") + FPageCode;
        // Made here, empty and ours alone, so the download never writes
        // through a name that someone else took in the shared folder.
        const QString replyFile = CreateUniqueTempFile();
        resources.SetReplyFile(replyFile);

        if (!replyFile.isEmpty() && download->Download(query, replyFile) == kReplyOK) {
            const TProfileFile reply(replyFile);
            const QString secureServer = ReadTrimmed(reply, "Main", "secureserver", "");
            const QString secureQuery = ReadTrimmed(reply, "Main", "u", "");
            const QString status = ReadTrimmed(reply, "Main", "status", "0");
            FUpdateUI = ReadTrimmed(reply, "Main", "ui", "");
            if (status == QLatin1String("1"))
                FSecureTemplate = (secureServer + u'?' + secureQuery).left(kShortTextLength);

            if (AsciiUpper(ReadTrimmed(reply, "Version", "software", "")) == QLatin1String(kProductName)) {
                const QString newVersion = ReadTrimmed(reply, "Version", "newversion", "no");
                const QString message = ReadTrimmed(reply, "Version", "versionmsg", "");
                const QString feature = ReadTrimmed(reply, "Version", "feature", "nono");
                if (newVersion == QLatin1String("yes") && !message.isEmpty()) {
                    ShowMessage(message);
                    if (feature == QLatin1String("yes")) close();
                }
            }
        }
    }
    if (!FSecureTemplate.isEmpty()) {
        FAddressMode = 2;
        BuildQRAddresses(QString(), 2);
    }
}

QString TMainForm::AddressListHex()
{
    QString text;
    for (int slot = 0; slot < FIPCount && slot < int(FIPSlots.size()); ++slot) {
        try {
            text += IPToHex(FIPSlots[slot]) + u'-';
        } catch (const std::exception&) {
            // Not a dotted address (an empty slot, say): nothing to send for it.
        }
    }
    if (text.endsWith(u'-')) text.chop(1);
    return text;
}
