#include "player/PanoramaXmp.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>
#include <exception>
#include <string>

// The library's 0.27 interface hands images out as std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace zd::player {

namespace {
// A snapshot is some megabytes; a file far beyond that is not one of ours
// (it is held in memory three times over while the metadata is added).
constexpr qint64 kMaxPhotoBytes = qint64(256) << 20;
} // namespace

QString writePanoramaXmp(const QString &path)
{
    // The library writes its result in place, through links and over the
    // original as it goes: it works on a copy in memory here, and the file
    // is swapped for the result only once that is complete.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return QStringLiteral("not a regular file: ") + path;
    if (info.size() > kMaxPhotoBytes)
        return QStringLiteral("file too large: ") + path;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return in.errorString();
    const QByteArray original = in.readAll();
    in.close();
    if (original.isEmpty())
        return QStringLiteral("empty file: ") + path;

    QByteArray result;
    try {
        Exiv2::XmpParser::initialize();
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
            reinterpret_cast<const Exiv2::byte *>(original.constData()), long(original.size()));
        if (!image.get())
            return QStringLiteral("cannot open the file");
        image->readMetadata();
        long width = image->pixelWidth();
        long height = image->pixelHeight();
        if (width <= 0 || height <= 0) {
            const QSize size = QImageReader(path).size();
            width = size.width();
            height = size.height();
        }
        const std::string w = std::to_string(width);
        const std::string h = std::to_string(height);
        Exiv2::XmpData &xmp = image->xmpData();
        xmp["Xmp.GPano.UseVevudizeViewer"] = "True";
        xmp["Xmp.GPano.ProjectionType"] = "equirectangular";
        xmp["Xmp.GPano.CroppedAreaImageWidthPixels"] = w;
        xmp["Xmp.GPano.CroppedAreaImageHeightPixels"] = h;
        xmp["Xmp.GPano.FullPanoWidthPixels"] = w;
        xmp["Xmp.GPano.FullPanoHeightPixels"] = h;
        xmp["Xmp.GPano.CroppedAreaLeftPixels"] = "0";
        xmp["Xmp.GPano.CroppedAreaTopPixels"] = "0";
        image->writeMetadata();
        Exiv2::BasicIo &io = image->io();
        const long size = io.size();
        if (size <= 0)
            return QStringLiteral("the library wrote nothing");
        if (io.open() != 0)
            return QStringLiteral("cannot read the library's result");
        const Exiv2::DataBuf written = io.read(size);
        io.close();
        if (written.size_ != size)
            return QStringLiteral("cannot read the library's result");
        result = QByteArray(reinterpret_cast<const char *>(written.pData_), int(written.size_));
    } catch (const Exiv2::AnyError &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }

    // A temporary file beside it, renamed over it on commit (keeping its
    // permissions); a full disk or a refused write leaves the photo as it was.
    // Unbuffered: a write cut short at the final flush is not reported by
    // commit, which would put the cut file in place of the photo.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return out.errorString();
    if (out.write(result) != result.size()) {
        const QString error = out.errorString();
        out.cancelWriting();
        return error;
    }
    if (!out.commit())
        return out.errorString();
    return QString();
}

} // namespace zd::player

#pragma GCC diagnostic pop
