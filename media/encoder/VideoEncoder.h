#pragma once

#include "media/PacketListener.h"
#include "media/encoder/AudioEncoder.h"
#include "media/encoder/OutputNews.h"
#include "media/encoder/OutputState.h"
#include "media/encoder/PictureTimeLine.h"
#include "media/encoder/SoundTimeLine.h"
#include "media/encoder/StreamerWorker.h"

#include <QObject>
#include <QString>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/rational.h>
struct AVCodecContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
}

class AudioStream;
class BaseStream;

// What the encoder detection found on this machine.
struct EncoderProbeResult {
    bool libx264 = false;
    bool h264Qsv = false;
    bool native4k = false;
    bool native2k = false;
    bool unused = false;
    bool hevcQsv = false;
};

// The program's one encoder: rendered views (YUV420P or NV12) become H.264,
// the played input's sound becomes AAC, both on one time line, and every
// packet goes to the packet writer (a file, or a live-ingest address).
//
// Time: the frames carry timestamps in the input video stream's time base
// (or the one given with setInputTimeBase). The video encoder works in that
// time base, and audio works in 1/sample-rate; each stream is declared to the
// muxer in its own time base, so nothing is ever stamped in one unit and
// declared in another.
class VideoEncoder : public QObject, public IPacketListener {
    Q_OBJECT
public:
    static VideoEncoder *instance();
    ~VideoEncoder() override;

    void detectEncoders();
    EncoderProbeResult probeEncoders();
    bool tryOpenEncoder(const QString &name, int pixelFormat);
    const EncoderProbeResult &probeResult() const { return probe; }

    bool startEncode(QString path, bool audioDisabled);
    bool startEncode(QString format, AVIOContext *io, bool audioDisabled);
    void initialize(int width, int height);
    void putFrame(AVFrame *frame);
    bool encodeVideoFrame(AVFrame *frame);
    void setAudioStream(AudioStream *stream);
    void encodeAudioFrame(AVFrame *frame) override;
    void putPacket(AVPacket *packet) override;
    void finalize(bool flush);
    // Lets go of the input's streams (they may be about to be deleted); the
    // audio stream stops calling the encoder.
    void forgetInputStreams();
    // The input is about to delete `stream`: lets go of it even while an
    // output runs (the output goes on with what it has).
    void forgetInputStream(BaseStream *stream);
    // The picture size the running output was opened with; false when none runs.
    bool outputSize(int *width, int *height);

    // The encoder type now in use (streaming or converting, by `streaming`).
    int activeType() const;
    bool isStarted() const { return m_running.load() != Running::Idle; }
    bool isActive() const { return m_running.load() == Running::Active; }
    bool hasInputAudio() const { return inputAudioContext.load() != nullptr; }
    StreamerWorker &writer() { return streamer; }
    // The time base of the frames' timestamps when they are not in the
    // input video stream's own (for example the renderer's microsecond
    // clock); while set it wins over the stream's. {0,0} clears it.
    void setInputTimeBase(AVRational timeBase);
    // The time base of the frames handed to putFrame while an output runs
    // (fixed when it opens). The hardware library's packets are counted in
    // another unit, so this is not the output stream's time base.
    AVRational frameTimeBase() const;
    // The frame rate a file output is written at (its pictures resampled to
    // it by the controller); 0 keeps every picture at its own time. Cleared
    // when an output ends.
    void setOutputFrameRate(int fps) { m_outputFrameRate = fps > 0 ? fps : 0; }
    int outputFrameRate() const { return m_outputFrameRate; }
    // Bitrate requests sent to the hardware library by the queue reports.
    int bitrateRaises() const { return m_raises; }
    int bitrateLowerings() const { return m_lowerings; }
    // The pictures the running (or the last) output took into its encoder,
    // and the time of the last of them after the first on the output's time
    // line, in seconds. Cleared when an output starts.
    int picturesTaken() const { return m_picturesTaken; }
    // Live outputs whose rest in the picture encoder was cut at its bound
    // (see kLiveRestMs), since the program started.
    int restsCut() const { return m_restsCut; }
    // Any thread: a next output waits for the one ending; the ending live
    // output's rest is cut liveRestMs() from now. Cleared when an output starts.
    void cutRest();
    // How long a stopped live output's rest may still go on once a next
    // output waits (kLiveRestMs unless set; a test sets a bound its rest
    // surely outlasts, whatever the machine's speed).
    void setLiveRestMs(int ms) { m_liveRestMs = std::max(ms, 0); }
    int liveRestMs() const { return m_liveRestMs; }
    double lastPictureSeconds() const;
    // The running output's input ended (a file broadcast live played
    // through): the pictures the encoder still holds back, and what the
    // muxer keeps for interleaving, go to the destination now instead of
    // waiting for the output's end. The output goes on; a later picture
    // starts the encoder afresh.
    void sendHeldPictures();
    // Any thread, without waiting: the running output ends, and so does an
    // open under way (or the next, until an output starts), as the stop
    // that follows would end it, without reporting that the output could
    // not be opened.
    void abortOpening();
    // Takes the audio stream `pick` names, asked where a stream about to be
    // deleted waits for the encoder (forgetInputStream): a stream it names
    // is alive until the encoder listens to it. `pick` may return null.
    void setAudioStreamIf(const std::function<AudioStream *()> &pick);
    // startEncode for an output of the kind `live` says, whatever
    // `streaming` says by then: the output's encoder choice, its silent
    // sound and how its end sends the rest are those of its own kind until
    // it has ended (a next output of the other kind may be set up meanwhile).
    // `output` is the state its controller keeps of it (whether it has
    // ended, where its news goes); without one the encoder makes its own,
    // whose news is told at once.
    bool startEncodeAs(QString path, bool live, bool audioDisabled, std::shared_ptr<OutputState> output = nullptr);

    // initialize in its two halves. prepareOutput sets the encoders and the
    // output's streams up (it waits on no peer) and makes the encoder
    // take pictures; their packets wait in the writer while openDestination
    // opens the destination, which holds none of the encoder's locks, so a
    // picture, the input's sound and a closing decoder never wait on a peer.
    // False when no output was prepared (none started, or no encoder).
    bool prepareOutput(int width, int height);
    // An open that fails ends the output: nothing more is encoded, and
    // what waited in the writer goes.
    void openDestination();
    // The output started last (null before the first start).
    std::shared_ptr<OutputState> output() const;
    // putFrame for a picture made for `output`: it is encoded only into
    // that output, while it runs and has not ended (a picture of a stopped
    // output still on its way never goes into the one started after it).
    // Null: the running output's, as putFrame.
    void putFrame(AVFrame *frame, const std::shared_ptr<OutputState> &output);
    // Tests: `hook` runs as each picture goes into its encoder, with the
    // encoder's lock held as the encode holds it (a test holds an encode
    // there); an empty one removes it.
    static void setPictureEncodeHookForTesting(std::function<void()> hook);
    // Whether the encoder listens to `stream` for the output's sound.
    bool listensTo(const AudioStream *stream) const { return stream && audioStream.load() == stream; }

    // ---- written by others (see the controller and the player item)
    std::atomic<bool> paused{false};
    std::atomic<bool> streaming{false};
    std::atomic<BaseStream *> videoStream{nullptr};

signals:
    void encoderFinished();
    void audioFinished();

private:
    VideoEncoder();

    void add_video_stream();
    // The AAC encoder after the input's sound.
    void add_audio_stream();
    bool open_video();
    void logOutputSettings() const;
    // Sets the running hardware library to `asked` bits per second as near
    // as its steps allow; returns the bit rate it encodes at.
    int64_t applyNativeBitrate(int64_t asked);
    void finalizeStream();
    // mutex held: the video encoder hands on the pictures it holds (when
    // `mayCut`, until a next output has waited kLiveRestMs: see cutRest),
    // and takes no more until restartPictureEncoder. False when the rest
    // was cut.
    bool drainVideoEncoder(bool mayCut);
    // How long a stopped live output's encoder may still hand on what it
    // holds once a next output waits (cutRest): a user who stops and starts
    // again waits about this long, with the encoder's close, for the next
    // broadcast to open.
    static constexpr int kLiveRestMs = 700;
    // Milliseconds on the steady clock.
    static int64_t steadyMs();
    bool restartPictureEncoder();
    int nativeFrameRate() const;
    // m_inputMutex held: waits for the rest of the input's sound to reach
    // the encoder (see finalize).
    void waitForSound();
    static constexpr int kSoundDrainMs = 5000;
    static constexpr int kLiveSoundMs = 1000;
    // A live output's end waits, at most kLiveSoundWaitMs, for the sound
    // of the last picture it took to be placed beside it (once its rest is
    // cut, of the last picture sent). Sound its source never read before it
    // stopped, or that comes later than that, is not the output's.
    void waitForLiveSound();
    static constexpr int kLiveSoundWaitMs = 1000;
    // How long a stopped live output goes on sending what it held to a
    // destination that takes nothing, and in all.
    static constexpr int kLiveStallMs = 2000;
    static constexpr int kLiveDrainMs = 5000;
    // Returns the audio stream to stop listening to, which the caller does
    // once `mutex` is released (the stream calls the encoder holding its own
    // lock, so the two are never taken in the other order) and while it
    // still holds m_inputMutex (the stream is alive until then).
    AudioStream *finalizeLocked(bool flush);
    void pullNativePackets();
    void releaseAudioPackets();
    void followPicturesClock();
    // mutex held: the sound frames handed in and queued so far, encoded
    // while an output runs.
    void encodeQueuedSound();
    // mutex held: the sound frames handed in move to the encoder's queue.
    void takeSoundIn();
    // Drops the sound frames handed in and queued (the input they came
    // from is no output's any more).
    void dropQueuedSound();
    void handOnVideoPacket(AVPacket *packet);
    // mutex held: one more picture went into the encoder, at `at`.
    void countPicture(int64_t at);
    void postEncoderError();
    AVRational inputVideoTimeBase() const;
    // The input video stream's frame rate as it declares it (none without one).
    std::optional<AVRational> inputFrameRate() const;
    int64_t toNativeClock(int64_t pts) const;
    // mutex held: places the picture on m_pictureLine and the sound after
    // it; false when the picture has no place there.
    bool placeOnOutputTimeLine(int64_t t, int64_t *at);
    // One picture of the output's frame rate, in the frames' time base.
    int64_t pictureInterval() const;
    // mutex held: the sound is told where the last picture went, and how
    // far its placing moved the pictures on (`shift`, frames' time base).
    void soundFollowsPictures(int64_t shift);
    // Tells the news through the running output's state.
    void tell(std::function<void()> news);
    // Makes `output` (or a state of its own, when null) the running one.
    std::shared_ptr<OutputState> beginOutput(std::shared_ptr<OutputState> output, bool live);
    // encodeVideoFrame for a picture of `output` (null: the running one's).
    bool encodeVideoFrameOf(AVFrame *frame, const std::shared_ptr<OutputState> &output);
    // mutex held: whether a picture's time keeps every sum on it, in the
    // frames' unit and in the sound's, inside 64 bits.
    bool pictureTimeIsBounded(int64_t t) const;

    // The folder the hardware library writes its working file into: its
    // own for each process (see there).
    static QString nativeDataFolder();

    struct CodecContextFree {
        void operator()(AVCodecContext *c) const;
    };
    using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

    // ---- m_inputMutex: taking or letting go of the input's audio stream,
    // held across the stream's listener change and taken before `mutex`. A
    // stream about to be deleted (forgetInputStream) waits on it, so a
    // finalize that took the stream out still finds it alive.
    std::mutex m_inputMutex;

    // ---- m_streamMutex (alone, or the innermost): videoStream and
    // inputAudioContext are looked into, and a closing stream is let go of
    // (forgetInputStream), under it. Never held across an encode, so a
    // decoder's close does not wait for one.
    mutable std::mutex m_streamMutex;

    // ---- mutex: the whole output (initialize, encoding, finalize)
    mutable std::mutex mutex;
    QString outputPath;
    CodecContextPtr videoContext;
    AVRational videoTb{1, 20};

    // ---- m_timeBaseMutex (alone, or inside `mutex`): the render thread's
    // picture choice and the window's start and end read and set the
    // frames' clock while an output opens or finishes under `mutex`.
    mutable std::mutex m_timeBaseMutex;
    AVRational m_overrideTb{0, 0};
    AVRational m_inputTb{1, 20}; // the frames' time base, fixed when the output opens (under `mutex` too)
    std::deque<std::shared_ptr<AVPacket>> audioPackets;
    // The sound: the input's decoded frames, queued until the output takes
    // them, and their AAC encoder.
    AudioEncoder m_audio;
    int width = 0;
    int height = 0;
    int64_t lastVideoPts = -1;
    int64_t lastVideoDts = -1;
    int64_t baseDts = 0;
    int64_t firstVideoPts = -1;
    bool m_haveFirstVideo = false;
    PictureTimeLine m_pictureLine;
    // The sound was moved onto the clock the input's pictures carry.
    bool m_soundOnPicturesClock = false;
    // Where the sound's packets go on the output's time line (they enter
    // audioPackets placed there).
    SoundTimeLine m_soundLine;
    int pendingNativeFrames = 0;
    bool m_nativeOpen = false;
    std::vector<uint8_t> m_planeBuffer;
    bool m_flushing = false;              // finalize is writing out what the encoders still hold
    bool m_pictureEncoderDrained = false; // the video encoder handed on all it held

    // ---- read without the lock by putFrame/putPacket and the controller
    // Where the encoder is with the output it runs: none; started (its
    // encoders not set up yet); active (its pictures and sound are encoded);
    // failed (its destination did not open: it takes nothing, and is still
    // to be finalized). Whether a picture is its output's is that output's
    // state's answer (see putFrame).
    enum class Running { Idle, Started, Active, Failed };
    std::atomic<Running> m_running{Running::Idle};
    std::atomic<int> m_outputFrameRate{0};
    std::atomic<AudioStream *> audioStream{nullptr};
    std::atomic<AVCodecContext *> inputAudioContext{nullptr};
    std::atomic<int> m_raises{0};
    std::atomic<int> m_lowerings{0};
    std::atomic<int> m_picturesTaken{0};
    std::atomic<int> m_restsCut{0};
    // When a stopped live output's rest is cut (steady ms; 0: not asked).
    std::atomic<int64_t> m_restDeadlineMs{0};
    std::atomic<int> m_liveRestMs{kLiveRestMs};
    std::atomic<int64_t> m_firstPictureAt{0};
    std::atomic<int64_t> m_lastPictureAt{0};
    // The running output's kind (set when it starts) and its encoder type
    // (set when it opens, -1 once it has ended): `streaming` is the next
    // output's by the time a previous one ends on the controller's thread.
    std::atomic<bool> m_live{false};
    std::atomic<int> m_outputType{-1};

    // ---- m_outputMutex: the output started last (an open that returns to
    // another, or to one that has ended, belongs to an output that has gone)
    mutable std::mutex m_outputMutex;
    std::shared_ptr<OutputState> m_output;

    // ---- m_soundInMutex (alone, or inside `mutex`): the input's sound
    // frames as its stream hands them in, until the holder of `mutex` takes
    // them. A picture's encode holds `mutex` for a while (at 4K, hundreds
    // of milliseconds): the stream does not wait for it, so its sound never
    // falls behind the pictures, and a stream that stops hands in what it
    // read before at once.
    struct FrameFree {
        void operator()(AVFrame *f) const;
    };
    std::mutex m_soundInMutex;
    std::condition_variable m_soundInChanged; // a frame came in, or a rest is to be cut
    std::deque<std::unique_ptr<AVFrame, FrameFree>> m_soundIn;
    uint64_t m_soundInCount = 0; // frames handed in since the program started
    // Past this many waiting frames (seconds of sound) the stream waits for
    // `mutex` after all: the sound of a file decoded ahead is held back
    // there, as before, instead of growing here.
    static constexpr size_t kMostSoundIn = 512;

    // ---- m_nativeMutex: every call into the hardware library
    std::mutex m_nativeMutex;

    // ---- GUI thread (detection)
    EncoderProbeResult probe;

    // ---- the writer (its own locking)
    StreamerWorker streamer;
};

// Writes every encoder and decoder the media library knows to standard output.
void dumpCodecList();
