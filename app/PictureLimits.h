#pragma once

// Reading downloaded pictures with a bound on their size: a small file may
// declare an enormous picture (a few hundred kilobytes of compressed PNG can
// unpack to gigabytes), and decoding it would take that much memory. The
// size a picture declares is checked before any of it is decoded.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>

// Larger than any picture of the camera or its previews (an 11K x 5.5K
// panorama is about 60 million pixels), far below what hurts.
constexpr qint64 kMaxPicturePixels = 100LL * 1000 * 1000;

// The largest picture file a cache downloads: far above any preview, and
// a peer that never stops sending is cut off there instead of filling the
// memory.
constexpr qint64 kMaxPictureBytes = 64LL * 1024 * 1024;

inline bool pictureSizeAcceptable(const QSize &size)
{
    return size.isValid() && qint64(size.width()) * size.height() <= kMaxPicturePixels;
}

// Decodes the picture `reader` reads; a null picture when it is none or
// declares more than kMaxPicturePixels (an unknown size is decoded, and
// checked afterwards).
inline QImage readBoundedPicture(QImageReader &reader)
{
    const QSize declared = reader.size();
    if (declared.isValid() && !pictureSizeAcceptable(declared))
        return QImage();
    const QImage image = reader.read();
    if (image.isNull() || !pictureSizeAcceptable(image.size()))
        return QImage();
    return image;
}

inline QImage readBoundedPicture(const QString &path)
{
    QImageReader reader(path);
    return readBoundedPicture(reader);
}

inline QImage readBoundedPicture(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readBoundedPicture(reader);
}
