#include "player/CaptureFiles.h"

#include "media/frames/FrameUtils.h"
#include "media/metadata/SphericalMetadata.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace capture {

bool writeJpeg(const QImage &image, const QString &path, int quality)
{
    if (image.isNull() || path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    // Encoded in memory first: a buffered save file can report success for
    // a file whose last flush a full disk cut short, and a caller may then
    // delete the original a picture was converted from. Written unbuffered,
    // every byte is counted before the rename.
    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpg");
        writer.setQuality(quality);
        if (!writer.write(image))
            return false;
    }
    // QSaveFile writes "<name>.XXXXXX" beside the target and renames it over
    // the target on commit; the temporary name does not end in ".jpg".
    QSaveFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (file.write(encoded) != encoded.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QImage frameToImage(const AVFrame *frame)
{
    if (!frame || frame->width < 4 || frame->height < 1 || frame->format < 0)
        return QImage();
    const int width = frame->width & ~3;
    const int height = frame->height;
    SwsContext *sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                                     AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return QImage();
    // The scaler's packed-RGB writers run past the end of a row in wide
    // steps: they write into a frame with room for them, and the rows are
    // copied from there.
    AVFrame *rgb = allocScalerFrame(width, height, AV_PIX_FMT_RGB24);
    QImage image;
    if (rgb) {
        if (sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize) == height) {
            image = QImage(width, height, QImage::Format_RGB888);
            for (int y = 0; y < height; ++y)
                std::memcpy(image.scanLine(y), rgb->data[0] + y * rgb->linesize[0], size_t(width) * 3);
        }
        av_frame_free(&rgb);
    }
    sws_freeContext(sws);
    return image;
}

QString sphericalCopyPath(const QString &path)
{
    QString base = path;
    if (base.endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive))
        base.chop(4);
    return base + QStringLiteral(".360.mp4");
}

namespace {

// A name beside `path` that names nothing yet (not even a dangling link):
// the marked copy must never be written over, or on failure removed from,
// a file of the user's that happens to carry the copy's name.
QString freeCopyPath(const QString &path)
{
    const QString preferred = sphericalCopyPath(path);
    auto taken = [](const QString &name) {
        struct stat st {};
        return ::lstat(QFile::encodeName(name).constData(), &st) == 0;
    };
    if (!taken(preferred))
        return preferred;
    QString base = preferred;
    base.chop(4); // ".mp4"
    for (int i = 1; i < 1000; ++i) {
        const QString candidate = base + QLatin1Char('-') + QString::number(i) + QStringLiteral(".mp4");
        if (!taken(candidate))
            return candidate;
    }
    return QString();
}

// Whether a video stream of the MP4 file reads as spherical, whichever
// version of the metadata says so. Only the MP4 reader is tried: a file
// that is something else (a playlist naming other addresses among them)
// is not opened as that.
bool carriesSphericalMetadata(const QByteArray &path)
{
    AVFormatContext *context = nullptr;
    if (avformat_open_input(&context, path.constData(), av_find_input_format("mov"), nullptr) < 0)
        return false;
    bool spherical = false;
    for (unsigned i = 0; i < context->nb_streams && !spherical; ++i) {
        const AVStream *stream = context->streams[i];
        spherical = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
            && av_stream_get_side_data(stream, AV_PKT_DATA_SPHERICAL, nullptr);
    }
    avformat_close_input(&context);
    return spherical;
}

} // namespace

SphericalMark markSpherical(const QString &path)
{
    // A link is followed: the movie it names is marked, and the link keeps
    // naming it (a rename over the link would have replaced the link).
    const QFileInfo given(path);
    const QString target = given.isSymLink() ? given.canonicalFilePath() : given.absoluteFilePath();
    if (target.isEmpty())
        return SphericalMark::Failed;
    const QByteArray in8 = QFile::encodeName(target);
    struct stat before {};
    if (::stat(in8.constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return SphericalMark::Failed;
    const QString out = freeCopyPath(target);
    if (out.isEmpty())
        return SphericalMark::Failed;
    const QByteArray out8 = QFile::encodeName(out);
    bool ok = set360Metadata(in8.toStdString(), out8.toStdString()) == 0;
    // The writer refuses a movie that has a metadata box of its kind already;
    // one that is spherical that way needs nothing more.
    if (!ok && carriesSphericalMetadata(in8)) {
        QFile::remove(out);
        return SphericalMark::AlreadySpherical;
    }
    // The copy is the whole movie plus the metadata box: anything shorter is
    // not to replace the recording. A movie that changed while it was copied
    // (still being written) keeps its own file: the copy would lose the rest.
    struct stat after {};
    if (ok) {
        const QFileInfo copy(out);
        ok = copy.isFile() && copy.size() > qint64(before.st_size) && ::stat(in8.constData(), &after) == 0
            && after.st_ino == before.st_ino && after.st_size == before.st_size
            && after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    }
    // rename() replaces the target in one step: the recording exists under
    // its name at every moment, either without or with the metadata.
    if (ok)
        ok = std::rename(out8.constData(), in8.constData()) == 0;
    if (!ok)
        QFile::remove(out);
    return ok ? SphericalMark::Marked : SphericalMark::Failed;
}

} // namespace capture
