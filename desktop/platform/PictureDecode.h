// Pictures decoded at the size they are shown at (the open dialog's preview,
// the file views' thumbnails). The decoder gets the reduced size up front, so
// a photo of tens of megapixels is not decoded whole where the format allows
// less (JPEG decodes at a fraction of its size).
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

// The picture at Path, orientation applied, shrunk to fit Box (aspect kept);
// one smaller than Box keeps its size. Null when it cannot be decoded.
QImage DecodePictureFitting(const QString& Path, QSize Box);
