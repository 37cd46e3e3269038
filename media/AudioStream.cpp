/*
 * Turns the decoded frames of one audio stream into 16-bit PCM of a fixed rate and channel count,
 * handed out in whatever sizes the puller asks for. Decoding fills the base class's frame ring; a
 * read takes a frame from it, compares its time with the playback clock, drops it, stretches it or
 * converts it as it is, and leaves the result in the output buffer. Later reads copy from that
 * buffer until it is used up, and then the next frame is taken. The resampler is set up again when
 * a frame's layout, format or rate differs from what it was made for. The read position, the
 * resampler, the drift average and the tempo graph carry no lock, so one thread at a time may
 * pull.
 */
#include "media/AudioStream.h"

#include "media/FilterLibrary.h"
#include "media/MediaTime.h"

#include <QDebug>
#include <QThread>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

AudioStream::AudioStream(AVFormatContext *input, int streamIndex, int sourceNumber)
    : BaseStream(input, streamIndex, 500, 20, sourceNumber, 0)
{
    // Has to come before decodeAgainForListener, which does nothing while the codec is not open.
    // Starting from 0 allows two attempts at opening.
    openCodec(0);
    // The sound still to be played (the whole packet ring and frame ring of
    // it) is kept for a listener that comes while it is played.
    decodeAgainForListener(kListenerPackets, kListenerBytes);
    // m_stream is null when the index lies outside the input. The zeros then lead to the defaults
    // below, so the format is complete even without a stream.
    AVCodecParameters *par = m_stream ? m_stream->codecpar : nullptr;
    int inChannels = par ? par->ch_layout.nb_channels : 0;
    m_sampleRate = par ? par->sample_rate : 0;
    qDebug("[AudioStream %d] open channels=%d sample_rate=%d", streamIndex, inChannels, m_sampleRate);
    if (m_sampleRate <= 0) {
        m_sampleRate = 44100;
        qDebug("[AudioStream %d] Wrong sample_rate=0, use default value %d", streamIndex, m_sampleRate);
    }
    if (inChannels <= 0) {
        inChannels = 1;
        qDebug("[AudioStream %d] Wrong channels=0, use default value %d", streamIndex, inChannels);
    }
    // Output: mono for one channel, else stereo (more channels are mixed down).
    m_channels = inChannels == 1 ? 1 : 2;

    // The codec's layout is taken when it agrees with the channel count and has a known order;
    // otherwise the default layout for that count stands in. A failed setup is not final:
    // resamplerFits tries again with the first frame.
    if (m_codecContext && m_codecOpened) {
        AVChannelLayout inLayout{}; // the copy below first releases what it holds
        if (m_codecContext->ch_layout.nb_channels == inChannels
            && m_codecContext->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_copy(&inLayout, &m_codecContext->ch_layout);
        else
            av_channel_layout_default(&inLayout, inChannels);
        if (!configureResampler(inLayout, m_codecContext->sample_fmt, m_sampleRate))
            qDebug("SWR_INIT ERROR");
        av_channel_layout_uninit(&inLayout);
    }
    // Two bytes per sample and channel: 4096 stereo samples take 16384 bytes. Conversions must not
    // be given more room than kOutputSamples.
    m_outputBuffer.reset(static_cast<uint8_t *>(av_malloc(size_t(kOutputSamples) * m_channels * 2)));

    m_audioFormat.setSampleRate(m_sampleRate);
    m_audioFormat.setChannelCount(m_channels);
    m_audioFormat.setSampleSize(16);
    m_audioFormat.setCodec(QStringLiteral("audio/pcm"));
    m_audioFormat.setByteOrder(QAudioFormat::LittleEndian);
    m_audioFormat.setSampleType(QAudioFormat::SignedInt);
}

AudioStream::~AudioStream()
{
    qDebug("~AudioStream %d", m_streamIndex);
    // The worker has to be finished before the members go. stop() comes first because it keeps the
    // slices from queueing themselves again, which lets the wait end.
    stop();
    waitForWorker();
    // A plain C struct, unlike the smart pointers beside it, so its contents are released by hand.
    av_channel_layout_uninit(&m_inLayout);
}

// Forgets the old setup before making the new one, so a failure leaves no resampler and the next
// frame brings another attempt. The output side stays at m_sampleRate and m_channels, which keeps
// the announced format true when the input changes. inLayout must not be m_inLayout itself, as
// that is cleared before inLayout is read.
bool AudioStream::configureResampler(AVChannelLayout &inLayout, int inFormat, int inRate)
{
    m_resampler.reset();
    av_channel_layout_uninit(&m_inLayout);
    m_inFormat = AV_SAMPLE_FMT_NONE;
    m_inRate = 0;
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, m_channels);
    SwrContext *resampler = nullptr;
    const bool allocated = swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_S16, m_sampleRate, &inLayout,
                                               AVSampleFormat(inFormat), inRate, 0, nullptr)
        >= 0;
    m_resampler.reset(resampler);
    const bool ok =
        allocated && swr_init(m_resampler.get()) >= 0 && av_channel_layout_copy(&m_inLayout, &inLayout) >= 0;
    av_channel_layout_uninit(&outLayout);
    if (!ok) {
        m_resampler.reset();
        return false;
    }
    m_inFormat = inFormat;
    m_inRate = inRate;
    return true;
}

bool AudioStream::resamplerFits(const AVFrame *frame)
{
    // The resampler reads one plane per channel it was set up for: a stream
    // that changes its layout or format on the way (ADTS and TS inputs may)
    // would make it read planes the frame does not have.
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->format < 0 || frame->sample_rate <= 0)
        return false;
    // A layout without an order is replaced by the default for its channel count, as the
    // constructor does, so such frames compare equal instead of causing a new setup each time.
    AVChannelLayout layout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&layout, channels);
    else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0)
        return false;
    bool fits = m_resampler && frame->format == m_inFormat && frame->sample_rate == m_inRate
        && av_channel_layout_compare(&layout, &m_inLayout) == 0;
    if (!fits) {
        qDebug("[AudioStream %d] input changed: channels=%d sample_rate=%d", m_streamIndex, channels,
               frame->sample_rate);
        fits = configureResampler(layout, frame->format, frame->sample_rate);
    }
    av_channel_layout_uninit(&layout);
    return fits;
}

// Links source, atempo and sink into one graph. Without it early sound is still played, at normal
// speed, since readSamples tests m_filterGraph before slowing a frame.
bool AudioStream::buildTempoGraph()
{
    const zd::media::FilterLibrary *lib = zd::media::FilterLibrary::instance();
    if (!lib)
        return false;
    m_filterGraph.reset(lib->graphAlloc());
    if (!m_filterGraph)
        return false;
    const AVCodecContext *c = m_codecContext.get();
    char layout[128] = "";
    av_channel_layout_describe(&c->ch_layout, layout, sizeof layout);
    const AVRational tb = c->pkt_timebase.num ? c->pkt_timebase : AVRational{1, m_sampleRate};
    char args[512];
    std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", tb.num, tb.den,
                  m_sampleRate, av_get_sample_fmt_name(c->sample_fmt),
                  layout[0] ? layout : (m_channels == 1 ? "mono" : "stereo"));
    if (lib->createFilter(&m_sourceFilter, lib->filterByName("abuffer"), "in", args, nullptr, m_filterGraph.get())
        < 0) {
        qDebug("abuffer fail");
        qDebug("abuffersink fail");
        m_filterGraph.reset();
        return false;
    }
    if (lib->createFilter(&m_sinkFilter, lib->filterByName("abuffersink"), "out", nullptr, nullptr, m_filterGraph.get())
        < 0) {
        qDebug("abuffersink fail");
        m_filterGraph.reset();
        return false;
    }
    // The slowed frames go back into the same resampler: keep the format.
    const AVSampleFormat fmts[] = {c->sample_fmt, AV_SAMPLE_FMT_NONE};
    av_opt_set_int_list(m_sinkFilter, "sample_fmts", fmts, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    char tempo[64];
    // At 0.65 a frame of 1024 samples comes out as about 1575, which gives the clock time to catch
    // up.
    std::snprintf(tempo, sizeof tempo, "tempo=%f", kSlowTempo);
    if (lib->createFilter(&m_tempoFilter, lib->filterByName("atempo"), "atempo", tempo, nullptr, m_filterGraph.get())
            < 0
        || lib->link(m_sourceFilter, 0, m_tempoFilter, 0) < 0 || lib->link(m_tempoFilter, 0, m_sinkFilter, 0) < 0
        || lib->configure(m_filterGraph.get(), nullptr) < 0) {
        qDebug("atempo fail");
        m_filterGraph.reset();
        m_sourceFilter = m_tempoFilter = m_sinkFilter = nullptr;
        return false;
    }
    return true;
}

int AudioStream::slowDown(AVFrame *frame)
{
    // The slowed sound comes out longer than it went in: convert everything the
    // filter has ready, so nothing piles up inside it.
    const zd::media::FilterLibrary *lib = zd::media::FilterLibrary::instance();
    // The reference is kept because the frame belongs to the ring: the caller still converts it
    // after a failure, or releases it.
    if (!lib || lib->addFrame(m_sourceFilter, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
        return -1;
    AVFrame *out = av_frame_alloc();
    int total = 0;
    while (total < kOutputSamples && lib->takeFrame(m_sinkFilter, out) >= 0) {
        if (!resamplerFits(out)) {
            av_frame_unref(out);
            continue;
        }
        // Appends behind what is already converted: after 1000 stereo samples writing goes on at
        // byte 4000. The room passed on shrinks by the same 1000, and input that does not fit
        // stays buffered in the resampler.
        uint8_t *dst = m_outputBuffer.get() + size_t(total) * m_channels * 2;
        const int n = swr_convert(m_resampler.get(), &dst, kOutputSamples - total,
                                  const_cast<const uint8_t **>(out->extended_data), out->nb_samples);
        if (n > 0)
            total += n;
        av_frame_unref(out);
    }
    av_frame_free(&out);
    return total;
}

// Without a clock the time passed is -1, which readSamples counts as no drift.
qint64 AudioStream::read(char *dst, qint64 maxBytes)
{
    IPlaybackClock *clock = m_clock.load();
    return readSamples(dst, maxBytes, clock ? clock->soundClockPts() : -1);
}

// Answers with at most the rest of one converted frame, so a caller may get fewer bytes than it
// asked for and has to call again.
qint64 AudioStream::readSamples(char *dst, qint64 maxBytes, qint64 clockPts)
{
    // The tempo graph (and the filter library with the twenty-odd it
    // needs) only serves sound that comes through here: sound decoded for a
    // file output alone goes straight to the encoder, while the muted
    // player still asks, and a conversion would pay for loading it.
    if (!m_tempoGraphTried && !decodesForListenerAlone()) {
        m_tempoGraphTried = true;
        if (m_codecContext && m_codecOpened)
            buildTempoGraph();
    }
    if (clockPts == zd::media::PTS_NOT_STARTED) {
        QThread::msleep(100);
        return 0;
    }
    if (maxBytes <= 0)
        return 0;
    for (;;) {
        // Leftovers go out first and without a look at the clock; alignment is decided once per
        // frame, when it is taken.
        if (m_readPos < m_available) {
            const qint64 n = std::min<qint64>(maxBytes, m_available - m_readPos);
            std::memcpy(dst, m_outputBuffer.get() + m_readPos, size_t(n));
            m_readPos += int(n);
            return n;
        }
        AVFrame *frame = nullptr;
        const int code = takeFrame(&frame, false);
        if (code != zd::media::Ready) {
            // Rearmed while the stream is not at its end, so the listener is told again when the
            // end is reached after a seek.
            if (!BaseStream::isEnded()) {
                m_endTold = false;
            } else if (!m_endTold) {
                m_endTold = true;
                if (IAudioSteamListener *l = m_finishedListener.load())
                    l->onReadAudioFinished();
            }
            // The frame was asked for without blocking, so this pause keeps a polling caller from
            // spinning.
            QThread::msleep(10);
            return code == zd::media::NotReady ? 0 : -1;
        }
        m_lastPts = frame->pts;
        if (!m_noAudioSync) {
            // Microseconds; positive means the sound is ahead of the clock, negative that it is
            // late.
            const int64_t diff = clockPts < 0 ? 0 : frame->pts - clockPts;
            ++m_frameCounter;
            // Gentle catching up: while the sound lags by more than 15 ms on average, one frame in
            // 50 is dropped, well before the hard limit below applies.
            if (m_frameCounter % 50 == 0 && m_averageDrift < -15000) {
                releaseFrame();
                continue;
            }
            // A moving average, so one stray time changes little: from 0, a single difference of
            // 200000 gives 20000. If the difference stays there, the average passes kMaxDrift at
            // the 14th frame.
            m_averageDrift = int64_t(0.1 * double(diff) + 0.9 * double(m_averageDrift));
            // Both must be over the limit. The average falls slowly, and alone it would go on
            // dropping or slowing frames that are already back in step.
            if (std::llabs(m_averageDrift) > kMaxDrift && std::llabs(diff) > kMaxDrift) {
                if (diff <= 0) {
                    releaseFrame(); // late: drop it
                    continue;
                }
                if (m_filterGraph && m_resampler && m_outputBuffer) {
                    const int slowed = slowDown(frame);
                    // A negative answer falls through to the plain conversion, so the frame is
                    // played unslowed rather than lost.
                    if (slowed >= 0) {
                        releaseFrame();
                        m_available = slowed * m_channels * 2;
                        m_readPos = 0;
                        continue; // the filter may hold it all for now
                    }
                }
            }
        }
        int samples = 0;
        if (m_outputBuffer && resamplerFits(frame)) {
            uint8_t *out = m_outputBuffer.get();
            samples = swr_convert(m_resampler.get(), &out, kOutputSamples,
                                  const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
        }
        // Not before the conversion, which reads the frame's planes; releasing gives the slot back
        // and queues more decoding.
        releaseFrame();
        // From samples to bytes: 1024 stereo samples make 4096. Nothing converted means the loop
        // moves on to the next frame, not that the read ends.
        m_available = samples > 0 ? samples * m_channels * 2 : 0;
        m_readPos = 0;
        if (m_available == 0)
            continue;
    }
}

void AudioStream::SwrFree::operator()(SwrContext *c) const
{
    // swr_free wants the pointer's address and nulls what it finds there, here the local copy.
    swr_free(&c);
}
void AudioStream::AvFree::operator()(uint8_t *p) const
{
    av_free(p);
}
void AudioStream::GraphFree::operator()(AVFilterGraph *g) const
{
    // A graph was made by the loaded library.
    if (const zd::media::FilterLibrary *lib = zd::media::FilterLibrary::instance())
        lib->graphFree(&g);
}
