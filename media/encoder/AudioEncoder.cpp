#include "media/encoder/AudioEncoder.h"

#include <QDebug>
#include <QString>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// Decoded sound kept while no output takes it: the newest only.
constexpr size_t kMaxQueuedFrames = 2000;

// Sound times beyond this many samples either side of zero (about 760
// years at 48 kHz) come from a broken or hostile input: the arithmetic on
// them below (the shift, the sample clock, its distance to the next frame)
// would leave the 64-bit range.
constexpr int64_t kMostSoundTime = int64_t(1) << 60;

bool hasSoundTime(int64_t t)
{
    return t >= -kMostSoundTime && t <= kMostSoundTime;
}

// The frame's time on the encoder's sample clock, moved by the clock
// shift; AV_NOPTS_VALUE when it has none, or one no clock can hold.
int64_t soundTime(int64_t pts, AVRational inputTb, int64_t shiftUs, AVRational tb, bool *refused)
{
    *refused = false;
    if (pts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    const int64_t own = av_rescale_q(pts, inputTb, tb);
    const int64_t shift = av_rescale_q(shiftUs, {1, 1000000}, tb);
    int64_t moved = 0;
    if (own == AV_NOPTS_VALUE || !hasSoundTime(own) || !hasSoundTime(shift)
        || __builtin_add_overflow(own, shift, &moved) || !hasSoundTime(moved)) {
        *refused = true;
        return AV_NOPTS_VALUE;
    }
    return moved;
}

QString errorText(int code)
{
    char text[64] = "";
    av_strerror(code, text, 50);
    return QString::fromLocal8Bit(text);
}

} // namespace

void AudioEncoder::CodecContextFree::operator()(AVCodecContext *c) const
{
    avcodec_free_context(&c);
}

void AudioEncoder::FrameFree::operator()(AVFrame *f) const
{
    av_frame_free(&f);
}

AudioEncoder::AudioEncoder(Sink sink)
    : m_sink(std::move(sink))
{}

AudioEncoder::~AudioEncoder()
{
    close();
}

void AudioEncoder::open(const AVCodecContext *in)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!in || !codec)
        return;
    m_context.reset(avcodec_alloc_context3(codec));
    AVCodecContext *c = m_context.get();
    if (!c)
        return;
    c->sample_rate = in->sample_rate > 0 ? in->sample_rate : 44100;
    c->bit_rate = in->bit_rate > 0 ? in->bit_rate : 128000;
    if (in->ch_layout.nb_channels > 0 && av_channel_layout_copy(&c->ch_layout, &in->ch_layout) == 0) {
        if (c->ch_layout.order != AV_CHANNEL_ORDER_NATIVE) {
            const int n = c->ch_layout.nb_channels;
            av_channel_layout_uninit(&c->ch_layout);
            av_channel_layout_default(&c->ch_layout, n);
        }
    } else {
        av_channel_layout_default(&c->ch_layout, 2);
    }
    // A decoder's context has no time base of its own: AAC counts samples.
    c->time_base = AVRational{1, c->sample_rate};
    c->profile = FF_PROFILE_AAC_LOW;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        qDebug() << "could not open audio codec";
        return;
    }
    // Decoded sound of any format becomes the encoder's frames of frame_size samples.
    m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, c->ch_layout.nb_channels, c->frame_size * 4);
    m_fifoPts = INT64_MIN;
}

void AudioEncoder::queue(const AVFrame *frame)
{
    FramePtr clone(av_frame_clone(frame));
    if (!clone)
        return;
    clone->pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    m_frames.push_back(std::move(clone));
    if (m_frames.size() > kMaxQueuedFrames)
        m_frames.pop_front(); // never set up: keep the newest sound only
}

AudioEncoder::FramePtr AudioEncoder::newChunk() const
{
    const AVCodecContext *c = m_context.get();
    FramePtr chunk(av_frame_alloc());
    if (!chunk)
        return nullptr;
    chunk->nb_samples = c->frame_size;
    chunk->format = c->sample_fmt;
    chunk->sample_rate = c->sample_rate;
    av_channel_layout_copy(&chunk->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(chunk.get(), 0) < 0)
        return nullptr;
    return chunk;
}

void AudioEncoder::encodeQueued()
{
    AVCodecContext *c = m_context.get();
    if (!c || !avcodec_is_open(c) || !m_fifo) {
        if (!m_frames.empty())
            qDebug() << "NULL context";
        m_frames.clear();
        return;
    }
    while (!m_frames.empty()) {
        FramePtr frame = std::move(m_frames.front());
        m_frames.pop_front();
        // The input's sound may change format mid-output (another rate, a
        // channel more or less): the conversion is set up afresh for it.
        if (m_resampler
            && (frame->format != m_resamplerInFormat || frame->sample_rate != m_resamplerInRate
                || av_channel_layout_compare(&frame->ch_layout, &m_resamplerInLayout) != 0))
            swr_free(&m_resampler);
        if (!m_resampler) {
            av_channel_layout_uninit(&m_resamplerInLayout);
            if (av_channel_layout_copy(&m_resamplerInLayout, &frame->ch_layout) < 0
                || swr_alloc_set_opts2(&m_resampler, &c->ch_layout, c->sample_fmt, c->sample_rate, &frame->ch_layout,
                                       AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr)
                    < 0
                || swr_init(m_resampler) < 0) {
                qDebug() << "could not set up the audio conversion";
                swr_free(&m_resampler);
                m_frames.clear();
                return;
            }
            m_resamplerInFormat = frame->format;
            m_resamplerInRate = frame->sample_rate;
        }
        bool refused = false;
        const int64_t pts = soundTime(frame->pts, m_inputTb, m_shiftUs, c->time_base, &refused);
        if (refused) {
            if (m_refusedTimes++ == 0)
                qWarning() << "[AudioEncoder]: sound with a time no clock can hold is left out";
            continue;
        }
        const int capacity = swr_get_out_samples(m_resampler, frame->nb_samples);
        if (capacity <= 0)
            continue;
        uint8_t **converted = nullptr;
        if (av_samples_alloc_array_and_samples(&converted, nullptr, c->ch_layout.nb_channels, capacity, c->sample_fmt,
                                               0)
            < 0)
            continue;
        const int n = swr_convert(m_resampler, converted, capacity, const_cast<const uint8_t **>(frame->extended_data),
                                  frame->nb_samples);
        const int queued = av_audio_fifo_size(m_fifo);
        // The sample clock follows the input; a jump (a seek, a gap) restarts it.
        if (pts != AV_NOPTS_VALUE
            && (!hasSoundTime(m_fifoPts) || std::llabs(m_fifoPts + queued - pts) > c->sample_rate / 10)) {
            av_audio_fifo_drain(m_fifo, queued);
            m_fifoPts = pts;
        }
        if (n > 0)
            av_audio_fifo_write(m_fifo, reinterpret_cast<void **>(converted), n);
        av_freep(&converted[0]);
        av_freep(&converted);
        while (av_audio_fifo_size(m_fifo) >= c->frame_size) {
            FramePtr chunk = newChunk();
            if (!chunk)
                break;
            av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(chunk->data), c->frame_size);
            chunk->pts = m_fifoPts;
            // Sound without times stays without: its packets go on after the sound before them.
            if (hasSoundTime(m_fifoPts))
                m_fifoPts += c->frame_size;
            encodeChunk(chunk.get());
        }
    }
}

bool AudioEncoder::encodeChunk(AVFrame *chunk)
{
    const int rc = avcodec_send_frame(m_context.get(), chunk);
    if (rc < 0) {
        qDebug().noquote() << "Error avcodec_encode_audio2: " + errorText(rc);
        m_sink.failed();
        return false;
    }
    receivePackets();
    return true;
}

void AudioEncoder::receivePackets()
{
    for (;;) {
        AVPacket *packet = av_packet_alloc();
        if (avcodec_receive_packet(m_context.get(), packet) < 0) {
            av_packet_free(&packet);
            break;
        }
        m_sink.packet(packet);
    }
}

void AudioEncoder::drain()
{
    AVCodecContext *c = m_context.get();
    if (!c || !avcodec_is_open(c))
        return;
    if (m_fifo && av_audio_fifo_size(m_fifo) > 0) {
        if (FramePtr chunk = newChunk()) {
            av_samples_set_silence(chunk->data, 0, c->frame_size, c->ch_layout.nb_channels, c->sample_fmt);
            const int n = av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(chunk->data), c->frame_size);
            chunk->nb_samples = n;
            chunk->pts = m_fifoPts;
            encodeChunk(chunk.get());
        }
    }
    avcodec_send_frame(c, nullptr);
    receivePackets();
}

void AudioEncoder::close()
{
    m_context.reset();
    swr_free(&m_resampler);
    av_channel_layout_uninit(&m_resamplerInLayout);
    if (m_fifo) {
        av_audio_fifo_free(m_fifo);
        m_fifo = nullptr;
    }
    m_fifoPts = INT64_MIN;
    m_shiftUs = 0;
    m_refusedTimes = 0;
}
