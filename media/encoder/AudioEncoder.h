#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/rational.h>
struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
}

// The sound path of an output: decoded frames of the played input, of any
// sample format, rate or channel layout, become AAC packets of the encoder's
// frame size, on a sample clock that follows the input's timestamps (a jump
// restarts it). Frames arriving before the output opens are kept, the
// newest only.
//
// Not locked: the owning encoder's output lock guards every call.
class AudioEncoder {
public:
    // Where the packets go, and who hears that the encoder refused a frame.
    struct Sink {
        std::function<void(AVPacket *)> packet;
        std::function<void()> failed;
    };

    explicit AudioEncoder(Sink sink);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder &) = delete;
    AudioEncoder &operator=(const AudioEncoder &) = delete;

    // The time base of the input frames' timestamps.
    void setInputTimeBase(AVRational timeBase) { m_inputTb = timeBase; }
    // Moves the input's sound by `us` microseconds onto the pictures' clock
    // (the frames encoded from now on).
    void setClockShift(int64_t us) { m_shiftUs = us; }
    // Sets up AAC after the input's sound (its rate, bitrate and channels).
    void open(const AVCodecContext *input);
    // The AAC context; it may be there unopened (the codec refused it). Null
    // when no output is set up.
    AVCodecContext *context() const { return m_context.get(); }

    // Keeps a copy of a decoded frame for encodeQueued().
    void queue(const AVFrame *frame);
    void clearQueue() { m_frames.clear(); }
    // Converts and encodes every queued frame.
    void encodeQueued();
    // The rest of the sound, padded to a whole frame, then the encoder's delay.
    void drain();
    // Ends the output's encoder; queued frames stay.
    void close();

private:
    struct CodecContextFree {
        void operator()(AVCodecContext *c) const;
    };
    struct FrameFree {
        void operator()(AVFrame *f) const;
    };
    using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

    bool encodeChunk(AVFrame *chunk);
    FramePtr newChunk() const;
    void receivePackets();

    const Sink m_sink;
    AVRational m_inputTb{1, 44100};
    int64_t m_shiftUs = 0;
    std::unique_ptr<AVCodecContext, CodecContextFree> m_context;
    std::deque<FramePtr> m_frames;
    SwrContext *m_resampler = nullptr;
    // What m_resampler was set up to take.
    int m_resamplerInFormat = -1;
    int m_resamplerInRate = 0;
    AVChannelLayout m_resamplerInLayout{};
    AVAudioFifo *m_fifo = nullptr;
    int64_t m_fifoPts = INT64_MIN; // timestamp of the oldest sample in m_fifo (1/sample rate)
    int m_refusedTimes = 0;        // frames left out for a time out of range, since open
};
