/*
 * Sets the decoder's output size from the header before reading.
 */
#include "platform/PictureDecode.h"

#include <QImageReader>

QImage DecodePictureFitting(const QString& Path, QSize Box)
{
    QImageReader reader(Path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && (full.width() > Box.width() || full.height() > Box.height()))
        reader.setScaledSize(full.scaled(Box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    return reader.read();
}
