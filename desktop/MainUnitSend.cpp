// PC to phone: the picked files are copied into the web folder's dfiles/ and
// listed, one row each, on the list page that the phone's download page shows.
#include "MainUnit.h"

#include "HTMTemplateUnit.h"
#include "MiscFuncUnit.h"
#include "platform/PictureDecode.h"
#include "platform/ShellList.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QSaveFile>
#include <QUrl>

#include <stdexcept>

namespace {

const QStringList OpenFilters = {
    QStringLiteral("All Files (*)"),
    QStringLiteral("Photos (*.jpg *.jpeg)"),
    QStringLiteral("Documents (*.doc *docx *.pdf)"),
};

constexpr QSize PreviewSize{220, 220};

// The dialog's picture preview: PNG, JPEG and GIF files are shown scaled.
void ShowPreview(QLabel* Preview, const QString& Path)
{
    const QByteArray format = QImageReader(Path).format();
    QImage picture;
    if (format == "png" || format == "jpeg" || format == "gif")
        picture = DecodePictureFitting(Path, PreviewSize);
    if (picture.isNull()) {
        Preview->setPixmap({});
        Preview->setText(QStringLiteral("No preview"));
        return;
    }
    Preview->setPixmap(QPixmap::fromImage(
        picture.scaled(PreviewSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

QString EscapeHtml(const QString& Text)
{
    return Text.toHtmlEscaped().replace(u'\'', QStringLiteral("&#39;"));
}

QString UpperAscii(QString Text)
{
    for (QChar& c : Text)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 'a' + 'A');
    return Text;
}

// The short date, a blank and the long time; the time is left out at midnight.
QString FileDateText(const QDateTime& Stamp)
{
    const QLocale locale;
    QString text = locale.toString(Stamp.date(), QLocale::ShortFormat);
    if (Stamp.time() != QTime(0, 0, 0)) {
        // The long format's time-zone name says nothing useful on the phone.
        QString format = locale.timeFormat(QLocale::LongFormat);
        format.remove(QLatin1Char('t')).replace(QStringLiteral("  "), QStringLiteral(" "));
        text += u' ' + locale.toString(Stamp.time(), format.trimmed());
    }
    return text;
}

// Fills every mark in one pass, so a value that happens to contain a mark (a
// file named "##FILEURL##.txt") is left as it is.
QString FillMarks(const QString& Template, const QList<std::pair<QString, QString>>& Values)
{
    QString result;
    qsizetype at = 0;
    while (at < Template.size()) {
        bool filled = false;
        for (const auto& [mark, value] : Values) {
            if (Template.mid(at, mark.size()) == mark) {
                result += value;
                at += mark.size();
                filled = true;
                break;
            }
        }
        if (!filled)
            result += Template[at++];
    }
    return result;
}

}  // namespace

QFileDialog* TMainForm::MakeOpenDialog()
{
    auto* dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("DOpen"));
    // Our own dialog: the platform's has no room for the preview.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters(OpenFilters);
    dialog->setSizeGripEnabled(true);
    FOpenFilter = OpenFilters.first();

    auto* preview = new QLabel(dialog);
    preview->setObjectName(QStringLiteral("Preview"));
    preview->setFixedSize(PreviewSize);
    preview->setAlignment(Qt::AlignCenter);
    preview->setFrameShape(QFrame::StyledPanel);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
        grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    connect(dialog, &QFileDialog::currentChanged, preview,
            [preview](const QString& path) { ShowPreview(preview, path); });
    return dialog;
}

void TMainForm::BDownloadFileSelectFilesClick()
{
    SendFilesToPhone();
}

void TMainForm::SendFilesToPhone()
{
    DOpen->selectNameFilter(FOpenFilter);
    if (DOpen->exec() != QDialog::Accepted)
        return;
    FOpenFilter = DOpen->selectedNameFilter();

    WB2->SetPath(FDFilesFolder);
    const QStringList picked = DOpen->selectedFiles();
    if (!picked.isEmpty())
        ClearSentFiles();

    QString rows;
    bool anyCopied = false;
    for (const QString& entry : picked) {
        const QString source = TrimBlanksAndControls(entry);
        if (source.isEmpty() || !QFileInfo(source).isFile())
            continue;
        const QString target = UniqueFileName(FDFilesFolder + QFileInfo(source).fileName());
        QFile::copy(source, target);  // fails rather than overwrite
        FSentFiles->append(target);
        rows += MakeFileRow(source, target) + QStringLiteral("\r\n");
        anyCopied = true;
    }
    if (anyCopied) {
        // Written beside it and renamed over it, so a phone that polls the
        // list never reads half of it.
        QSaveFile page(FDPageFolder + QStringLiteral("filelist-") + FPageCode + QStringLiteral(".html"));
        const QByteArray bytes = rows.toUtf8();
        if (!page.open(QIODevice::WriteOnly) || page.write(bytes) != bytes.size() || !page.commit())
            throw std::runtime_error("Cannot write the file list " + page.fileName().toStdString() +
                                     ": " + page.errorString().toStdString());
    }
    LDownloadNote->setText(DownloadNote(int(picked.size())));
}

QString TMainForm::DownloadNote(int Count)
{
    const bool several = Count > 1;
    return QStringLiteral("%1 %2 transferred to your phone.\r\nRefresh your phone browser if %3 not appear")
        .arg(Count)
        .arg(several ? QStringLiteral("files were") : QStringLiteral("file was"),
             several ? QStringLiteral("files do") : QStringLiteral("file does"));
}

void TMainForm::ClearSentFiles()
{
    for (const QString& copy : *FSentFiles)
        DeleteFileIfExists(copy);
    DeleteFileIfExists(FDPageFolder + QStringLiteral("filelist-") + FPageCode + QStringLiteral(".html"));
    FSentFiles->clear();
}

QString TMainForm::MakeFileRow(const QString& SourcePath, const QString& CopyPath) const
{
    const QFileInfo source(SourcePath);
    const QString name = source.fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot >= 0 ? UpperAscii(name.mid(dot + 1)) : QString();
    const QDateTime written = source.lastModified();
    // The address is percent-encoded UTF-8, the form under which the engine
    // finds the copy; it holds no quote, so it is safe in the script and the
    // attribute as it is.
    const QString address = QStringLiteral("dfiles/") +
                            QString::fromLatin1(QUrl::toPercentEncoding(QFileInfo(CopyPath).fileName()));
    return FillMarks(FileRowTemplate,
                     {{QStringLiteral("##FILEEXT##"), EscapeHtml(extension)},
                      {QStringLiteral("##FILESIZE##"), EscapeHtml(FormatFileSize(GetFileSize64(SourcePath)))},
                      {QStringLiteral("##FILENAME##"), EscapeHtml(ShortDisplayName(name))},
                      {QStringLiteral("##FILEDATE##"),
                       EscapeHtml(FileDateText(written.isValid() ? written : QDateTime::currentDateTime()))},
                      {QStringLiteral("##FILEURL##"), address}});
}
