#pragma once

#include "media/BaseStream.h"

#include <QAudioFormat>
#include <atomic>
#include <memory>

struct SwrContext;
struct AVFilterGraph;
struct AVFilterContext;

// The time the sound is aligned to: the synchronizer's current frame-set time.
class IPlaybackClock {
public:
    virtual ~IPlaybackClock() = default;
    virtual int64_t currentPts() const = 0;
    // The same moment on the sound's own time line (the file's), where the
    // pictures carry another clock.
    virtual int64_t soundClockPts() const { return currentPts(); }
};

// Told when a pulled stream has run dry after its end of input.
class IAudioSteamListener {
public:
    virtual ~IAudioSteamListener() = default;
    virtual void onReadAudioFinished() = 0;
};

// Pull side of an audio stream: signed 16-bit PCM at the stream's own rate.
class IAudioStream {
public:
    virtual ~IAudioStream() = default;
    // Bytes copied, 0 when nothing is ready this time, -1 at the end of input
    // or after a read failure.
    virtual qint64 read(char *dst, qint64 maxBytes) = 0;
    virtual qint64 readSamples(char *dst, qint64 maxBytes, qint64 clockPts) = 0;
    virtual QAudioFormat audioFormat() const = 0;
    virtual int64_t lastPts() const = 0;
    virtual bool isEnded() const = 0;
    virtual void setNoAudioSync(bool on) = 0;
};

// Decodes one audio stream and, while it is pulled, keeps the sound in step
// with the playback clock: late sound is dropped, early sound slowed down.
class AudioStream : public BaseStream, public IAudioStream {
public:
    static constexpr int kOutputSamples = 4096;
    static constexpr int64_t kMaxDrift = 150000; // µs
    static constexpr double kSlowTempo = 0.65;
    // A listener of a played stream (a live output's encoder) gets its sound
    // decoded for it as it is read; at most this much waits for it (over
    // ten seconds of 48 kHz AAC, as much as the packet and frame rings hold).
    static constexpr int kListenerPackets = 520;
    static constexpr int64_t kListenerBytes = 8ll * 1024 * 1024;

    AudioStream(AVFormatContext *input, int streamIndex, int sourceNumber);
    ~AudioStream() override;

    qint64 read(char *dst, qint64 maxBytes) override;
    qint64 readSamples(char *dst, qint64 maxBytes, qint64 clockPts) override;
    QAudioFormat audioFormat() const override { return m_audioFormat; }
    int64_t lastPts() const override { return m_lastPts.load(); }
    bool isEnded() const override { return BaseStream::isEnded(); }
    void setNoAudioSync(bool on) override { m_noAudioSync = on; }

    void setClock(IPlaybackClock *clock) { m_clock = clock; }
    void setFinishedListener(IAudioSteamListener *listener) { m_finishedListener = listener; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    int64_t averageDrift() const { return m_averageDrift; }

private:
    bool configureResampler(AVChannelLayout &inLayout, int inFormat, int inRate);
    // Whether the resampler takes this frame as it is, after setting it up
    // again for the frame's layout, format and rate when those changed.
    bool resamplerFits(const AVFrame *frame);
    bool buildTempoGraph();
    // Runs the frame through the tempo filter into the output buffer; answers
    // the samples converted (0 while the filter holds them), -1 on failure.
    int slowDown(AVFrame *frame);

    // ---- the pulling thread (the audio player's, or the encoder's); set up by the constructor
    int m_readPos = 0;
    int m_available = 0;
    // The listener hears of the end once, not on every read that follows it.
    bool m_endTold = false;
    struct SwrFree {
        void operator()(SwrContext *c) const;
    };
    struct AvFree {
        void operator()(uint8_t *p) const;
    };
    struct GraphFree {
        void operator()(AVFilterGraph *g) const;
    };
    std::unique_ptr<SwrContext, SwrFree> m_resampler;
    AVChannelLayout m_inLayout{}; // what the resampler was set up to read
    int m_inFormat = -1;
    int m_inRate = 0;
    std::unique_ptr<uint8_t, AvFree> m_outputBuffer;
    int64_t m_averageDrift = 0;
    int m_frameCounter = 0;
    std::unique_ptr<AVFilterGraph, GraphFree> m_filterGraph;
    // The graph's own, valid while it lives.
    AVFilterContext *m_sourceFilter = nullptr;
    AVFilterContext *m_tempoFilter = nullptr;
    AVFilterContext *m_sinkFilter = nullptr;

    // ---- fixed after construction
    int m_sampleRate = 0;
    int m_channels = 0;
    QAudioFormat m_audioFormat;

    // ---- shared, lock-free
    std::atomic<int64_t> m_lastPts{-1};
    std::atomic<IAudioSteamListener *> m_finishedListener{nullptr};
    std::atomic<IPlaybackClock *> m_clock{nullptr};
    std::atomic<bool> m_noAudioSync{false};

    // ---- the pulling thread: the tempo graph is built at the first pull
    bool m_tempoGraphTried = false;
};
