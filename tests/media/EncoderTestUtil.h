#pragma once

#include "media/frames/FrameUtils.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace zdtest::encoder {

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Picture = std::unique_ptr<AVFrame, FrameFree>;

// Paints the whole luma plane of a 4:2:0 picture one grey.
inline void paintLuma(AVFrame *picture, int luma)
{
    memset(picture->data[0], luma & 0xFF, size_t(picture->linesize[0]) * size_t(picture->height));
}

// A planar 4:2:0 picture of one grey (16 is black), its chroma neutral; the
// test draws into its luma alone, the chroma staying grey.
inline Picture greyPicture(int width, int height, int luma = 16)
{
    Picture picture(allocVideoFrame(width, height, AV_PIX_FMT_YUV420P));
    if (!picture)
        return picture;
    paintLuma(picture.get(), luma);
    const int chromaRows = (height + 1) / 2;
    memset(picture->data[1], 128, size_t(picture->linesize[1]) * size_t(chromaRows));
    memset(picture->data[2], 128, size_t(picture->linesize[2]) * size_t(chromaRows));
    return picture;
}

// ffprobe's JSON view of a file (streams, and packets when asked).
inline QJsonObject probe(const QString &file, const QStringList &extra = {})
{
    QByteArray out, err;
    QStringList args{"-v", "error", "-print_format", "json", "-show_streams", "-show_format"};
    args << extra << file;
    if (zdtest::runTool(QStringLiteral("ffprobe"), args, &out, &err) != 0) {
        ADD_FAILURE() << "ffprobe " << file.toStdString() << ": " << err.constData();
        return {};
    }
    return QJsonDocument::fromJson(out).object();
}

inline QJsonObject streamOfType(const QJsonObject &probed, const QString &type)
{
    for (const QJsonValue &s : probed.value("streams").toArray())
        if (s.toObject().value("codec_type").toString() == type)
            return s.toObject();
    return {};
}

// Packets of one stream type, in file order.
inline QJsonArray packetsOfType(const QString &file, const QString &selector)
{
    QByteArray out;
    const QStringList args{"-v",
                           "error",
                           "-print_format",
                           "json",
                           "-select_streams",
                           selector,
                           "-show_entries",
                           "packet=pts_time,dts_time,flags,duration_time",
                           "-show_packets",
                           file};
    QByteArray err;
    if (zdtest::runTool(QStringLiteral("ffprobe"), args, &out, &err) != 0) {
        ADD_FAILURE() << "ffprobe " << file.toStdString() << ": " << err.constData();
        return {};
    }
    return QJsonDocument::fromJson(out).object().value("packets").toArray();
}

// Errors ffmpeg reports while decoding the whole file (empty: clean).
inline QByteArray decodeErrors(const QString &file)
{
    QByteArray err;
    const int rc =
        zdtest::runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-i", file, "-f", "null", "-"}, nullptr, &err);
    if (rc != 0 && err.isEmpty())
        err = "ffmpeg failed";
    return err;
}

inline double durationOf(const QJsonObject &stream)
{
    return stream.value("duration").toString().toDouble();
}

// The 1280x720 parameter sets of the hardware library's table.
inline constexpr uint8_t kSps[] = {0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x1F, 0x95, 0xB0, 0x14, 0x01, 0x6E,
                                   0xC0, 0x44, 0,    0,    3,    0,    4,    0,    0,    3,    0,    0xA0, 0x36,
                                   0x82, 0x21, 0x1B, 0x80, 0,    0,    0,    1,    0x68, 0xCA, 0x8F, 0x20};

// One IDR unit of incompressible-looking bytes, which the FLV muxer keeps whole.
inline std::shared_ptr<AVPacket> keyFramePacket(int size, int64_t pts)
{
    AVPacket *p = av_packet_alloc();
    av_new_packet(p, size);
    memset(p->data, 0xAB, size_t(p->size));
    const uint8_t idr[5] = {0, 0, 0, 1, 0x65};
    memcpy(p->data, idr, sizeof idr);
    p->pts = p->dts = pts;
    p->flags |= AV_PKT_FLAG_KEY;
    return std::shared_ptr<AVPacket>(p, [](AVPacket *q) { av_packet_free(&q); });
}

// A second of 48 kHz stereo sound made at `clip` and opened as the player
// opens an input (its stream 0); null, and the test failed, when it could
// not be made.
using Input = std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)>;
inline Input openSoundClip(const QString &clip)
{
    Input none(nullptr, [](AVFormatContext *) {});
    if (zdtest::runTool(QStringLiteral("ffmpeg"),
                        {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=r=48000", "-t", "1", "-ac", "2", clip})
        != 0) {
        ADD_FAILURE() << "no sound clip";
        return none;
    }
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, clip.toLocal8Bit().constData(), nullptr, nullptr) != 0) {
        ADD_FAILURE() << "the sound clip does not open";
        return none;
    }
    Input opened(input, [](AVFormatContext *c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(input, nullptr) < 0) {
        ADD_FAILURE() << "the sound clip has no streams";
        return none;
    }
    return opened;
}

// 20 ms of silent 48 kHz stereo sound (960 samples), as a decoder gives
// it; null when no memory.
inline Picture silentChunk()
{
    Picture chunk(av_frame_alloc());
    if (!chunk)
        return chunk;
    chunk->format = AV_SAMPLE_FMT_FLTP;
    chunk->sample_rate = 48000;
    chunk->nb_samples = 960;
    av_channel_layout_default(&chunk->ch_layout, 2);
    if (av_frame_get_buffer(chunk.get(), 0) != 0)
        return Picture();
    for (int ch = 0; ch < 2; ++ch)
        memset(chunk->data[ch], 0, 960 * sizeof(float));
    return chunk;
}

// An ingest that takes connections and never says a word: they wait in
// its backlog, never accepted or read.
class SilentIngest {
public:
    SilentIngest()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_fd, 16) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentIngest()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentIngest(const SilentIngest &) = delete;
    SilentIngest &operator=(const SilentIngest &) = delete;
    bool ok() const { return m_port > 0; }
    QString url(const QString &key) const { return QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(m_port).arg(key); }
    // Whether a connection waits in the backlog (within `ms`).
    bool reached(int ms) const
    {
        pollfd waiting{m_fd, POLLIN, 0};
        return ::poll(&waiting, 1, ms) == 1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace zdtest::encoder
