/*
 * Makes a still from the first picture a video file yields, and stores or recognises such stills
 * as marked JPEGs. videoThumbnail() opens the file, picks one video stream and alternates between
 * asking the decoder for a picture and feeding it packets; scaled() then shrinks the result. Size,
 * packet and stop checks bound the work, and failures come back as a null image. The FFmpeg
 * objects sit in owning pointers, so an early return releases them.
 */
#include "media/preview/VideoThumbnail.h"

#include "media/preview/FrameImage.h"

#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace zd::media {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// Writing and recognising share this pair: changing either text makes thumbnails already on disk
// unrecognised.
const QString kMarkKey = QStringLiteral("Description");
const QString kMark = QStringLiteral("first picture of the video");

int stopRequested(void *flag)
{
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

// Checks the size again because a decoded picture can differ from what the stream declared. A
// 1920x1080 picture in a 400x800 box becomes 400x225.
QImage scaled(const AVFrame *f, const QSize &box)
{
    if (f->width <= 0 || f->height <= 0 || f->width > kThumbnailMaxSourceSide || f->height > kThumbnailMaxSourceSide)
        return {};
    const QSize size = fittedThumbnailSize(QSize(f->width, f->height), box);
    SwsContext *scaler = sws_getContext(f->width, f->height, AVPixelFormat(f->format), size.width(), size.height(),
                                        AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
    if (!scaler)
        return {};
    const QImage picture = scaledFrameImage(scaler, f, size.width(), size.height());
    sws_freeContext(scaler);
    return picture;
}

} // namespace

QImage videoThumbnail(const QString &path, const QSize &box, const std::atomic<bool> *stop)
{
    if (box.isEmpty() || box.width() > kThumbnailMaxBoxSide || box.height() > kThumbnailMaxBoxSide)
        return {};
    // Allocated by hand so that the stop callback is in place before the open, which can already
    // block.
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        return {};
    if (stop) {
        raw->interrupt_callback.callback = stopRequested;
        raw->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(stop);
    }
    // A failed open frees the context.
    if (avformat_open_input(&raw, path.toUtf8().constData(), nullptr, nullptr) != 0)
        return {};
    // Ownership starts only after a successful open, since a failed one has already freed the
    // context.
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return {};
    const AVCodec *codec = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec)
        return {};
    // A stream that says its pictures are too large is not decoded at all.
    const AVCodecParameters *parameters = format->streams[stream]->codecpar;
    if (parameters->width > kThumbnailMaxSourceSide || parameters->height > kThumbnailMaxSourceSide)
        return {};
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0
        || avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return {};
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!frame || !packet)
        return {};

    // A decoder that holds pictures back (reordering) hands them over once
    // the input ends: a clip of a single picture still has one.
    bool draining = false;
    // Only packets of the chosen stream count towards the limit; audio packets in between do not.
    for (int packets = 0; packets < kThumbnailMaxPackets;) {
        if (stop && stop->load())
            return {};
        const int got = avcodec_receive_frame(decoder.get(), frame.get());
        if (got == 0)
            return scaled(frame.get(), box);
        // EAGAIN means the decoder wants more input. Once draining there is none to give, so any
        // answer but a picture ends the search.
        if (got != AVERROR(EAGAIN) || draining)
            return {};
        if (av_read_frame(format.get(), packet.get()) < 0) {
            draining = true;
            // A null packet tells the decoder that the input is over, and the next rounds collect
            // what it held back.
            avcodec_send_packet(decoder.get(), nullptr);
            continue;
        }
        if (packet->stream_index == stream) {
            ++packets;
            // A broken packet is skipped: a later one may still decode.
            avcodec_send_packet(decoder.get(), packet.get());
        }
        av_packet_unref(packet.get());
    }
    return {};
}

bool writeVideoThumbnail(const QImage &picture, const QString &path)
{
    QSaveFile out(path);
    QImageWriter writer(&out, "jpg");
    writer.setQuality(80);
    writer.setText(kMarkKey, kMark);
    // The order matters: the writer needs the open device, and commit() puts the file in place
    // only after a complete write. A failure before it leaves an existing file untouched.
    return out.open(QIODevice::WriteOnly) && writer.write(picture) && out.commit();
}

bool isVideoThumbnail(const QString &path)
{
    QImageReader reader(path, "jpg");
    // A missing or unreadable file has no such text, so it counts as not ours.
    return reader.text(kMarkKey) == kMark;
}

} // namespace zd::media
