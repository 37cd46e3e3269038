/*
 * Opens a media file with FFmpeg, sets up decoders for its video streams and turns packets of the
 * first one into pictures on the caller's thread. open() fills the stream table that info(), fps()
 * and readNextFrame() look things up in, and close() empties it. The interrupt flag has to be set
 * before open(), which hands its address to the format context. One packet and one frame are
 * reused for all reads, so a picture lasts until the next read or close().
 */
#include "media/preview/PreviewFrameDecoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

PreviewFrameDecoder::PreviewFrameDecoder()
    : m_packet(av_packet_alloc())
{}

PreviewFrameDecoder::~PreviewFrameDecoder()
{
    close();
    av_packet_free(&m_packet);
}

void PreviewFrameDecoder::init(Callback callback, void *userData)
{
    // Drops a file that is still open, so init() belongs before open(), not after it.
    close();
    m_ended = false;
    m_callback = callback;
    m_userData = userData;
}

const PreviewFrameDecoder::StreamInfo *PreviewFrameDecoder::info(int streamIndex) const
{
    const auto it = m_streamInfo.find(streamIndex);
    return it == m_streamInfo.end() ? nullptr : &it->second;
}

bool PreviewFrameDecoder::open(const std::string &path)
{
    close();
    m_ended = false;
    m_formatContext = avformat_alloc_context();
    if (!m_formatContext)
        return false;
    // FFmpeg polls this callback while it blocks and gives up on a nonzero answer. It is installed
    // before the open because the open itself can block.
    if (m_interrupt) {
        m_formatContext->interrupt_callback.callback = [](void *flag) -> int {
            return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
        };
        m_formatContext->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(m_interrupt);
    }
    // A failed open frees the context.
    if (avformat_open_input(&m_formatContext, path.c_str(), nullptr, nullptr) != 0) {
        m_formatContext = nullptr;
        return false;
    }
    if (avformat_find_stream_info(m_formatContext, nullptr) < 0) {
        close();
        return false;
    }
    av_dump_format(m_formatContext, 0, path.c_str(), 0);
    for (unsigned i = 0; i < m_formatContext->nb_streams; ++i) {
        AVStream *stream = m_formatContext->streams[i];
        AVCodecParameters *par = stream->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        // Noted before a decoder is found, so an index may have no entry in m_streamInfo; fps()
        // and readNextFrame() check for that.
        m_videoStreamIndexes.push_back(int(i));
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        if (!codec) {
            std::fprintf(stderr, "Unsupported codec!\n");
            break;
        }
        // The camera's streams declare a profile the decoder refuses; they
        // decode as Baseline.
        if (par->extradata && par->extradata_size > 5 && std::memcmp(par->extradata, "\0\0\0\x01\x67\x44", 6) == 0)
            par->extradata[5] = 0x42;
        StreamInfo info;
        info.decoder = codec;
        info.codecContext = avcodec_alloc_context3(codec);
        // The parameters are copied here, so the profile byte has to be changed before this point.
        if (!info.codecContext || avcodec_parameters_to_context(info.codecContext, par) < 0
            || avcodec_open2(info.codecContext, codec, &m_options) < 0) {
            avcodec_free_context(&info.codecContext);
            break;
        }
        info.timeBase = float(stream->time_base.num) / float(stream->time_base.den);
        const float streamSeconds = stream->duration == AV_NOPTS_VALUE ? 0.0f : float(stream->duration) * info.timeBase;
        // The container counts in microseconds. Its unknown value is hugely negative, so the
        // stream's own length wins then.
        info.duration = std::max(streamSeconds, float(m_formatContext->duration) / 1000000.0f);
        info.fps = stream->r_frame_rate.den ? float(stream->r_frame_rate.num) / float(stream->r_frame_rate.den) : NAN;
        // Without a usable declared rate the average serves: 250 frames over 10 s give 25.
        if (std::isnan(info.fps) || info.fps <= 0)
            info.fps = info.duration > 0 ? float(stream->nb_frames) / info.duration : 0;
        m_streamInfo[int(i)] = info;
    }
    m_frame = av_frame_alloc();
    return m_frame != nullptr;
}

float PreviewFrameDecoder::fps() const
{
    if (m_videoStreamIndexes.empty())
        return 0;
    const StreamInfo *i = info(m_videoStreamIndexes.front());
    return i ? i->fps : 0;
}

bool PreviewFrameDecoder::readNextFrame()
{
    if (!m_formatContext || m_videoStreamIndexes.empty() || m_ended)
        return false;
    const int video = m_videoStreamIndexes.front();
    const StreamInfo *stream = info(video);
    if (!stream || !stream->codecContext)
        return false;
    // A decoder may need several packets before its first picture, so the loop feeds it until one
    // comes out or reading fails. A raised interrupt flag ends it like the end of the input.
    for (;;) {
        if (av_read_frame(m_formatContext, m_packet) < 0) {
            m_ended = true;
            return false;
        }
        if (m_packet->stream_index != video) {
            av_packet_unref(m_packet);
            continue;
        }
        if (avcodec_send_packet(stream->codecContext, m_packet) < 0)
            std::printf("Error while decoding a frame.\n");
        av_packet_unref(m_packet);
        if (avcodec_receive_frame(stream->codecContext, m_frame) == 0) {
            ++m_frameCount;
            if (m_callback)
                m_callback(m_frame, this, m_userData);
            return true;
        }
    }
}

// May be called repeatedly. The packet, the callback and the interrupt flag survive for the next
// open().
void PreviewFrameDecoder::close()
{
    av_frame_free(&m_frame);
    for (auto &entry : m_streamInfo)
        avcodec_free_context(&entry.second.codecContext);
    m_streamInfo.clear();
    m_videoStreamIndexes.clear();
    if (m_formatContext)
        avformat_close_input(&m_formatContext);
    av_dict_free(&m_options);
    m_frameCount = 0;
}
