#pragma once

#include "media/AudioStream.h"
#include "media/FrameData.h"
#include "media/MediaTime.h"
#include "media/ThreadedVideoDecoder.h"

#include <QObject>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class AudioPlayer;
class VideoStream;
struct Source;

struct VideoStreamInfo {
    float fps = 0;
    int width = 0;
    int height = 0;
};

// Turns the decoders of one source (one per stream address) into frame sets:
// one frame of every video stream, all within one presentation-time window.
// The time of the last set handed out is the clock the sound aligns to.
// Driven from the render thread; position, duration and seeks may come from
// the GUI thread.
class Synchronizer : public QObject, public IPlaybackClock {
    Q_OBJECT
public:
    enum class Initial { Source, Other };

    // One decoder per address, numbered in order, each starting at startTime
    // seconds. `initial` picks the starting values of the source-record form
    // (reference -1) or of the other forms (reference unset).
    Synchronizer(const QStringList &addresses, bool soundOn, float startTime, QObject *parent = nullptr,
                 Initial initial = Initial::Other,
                 const DecoderOptions &options = ThreadedVideoDecoder::defaultOptions());
    // The addresses of the source's selected quality, each resolved.
    Synchronizer(Source *source, bool soundOn, float startTime, QObject *parent = nullptr,
                 const DecoderOptions &options = ThreadedVideoDecoder::defaultOptions());
    // Selects `quality` on the source first (a quality switch).
    Synchronizer(Source *source, int quality, bool soundOn, float startTime, QObject *parent = nullptr,
                 const DecoderOptions &options = ThreadedVideoDecoder::defaultOptions());
    ~Synchronizer() override;

    // How far apart (µs) the ends of a recording's video streams may lie for
    // the sets to still follow each to the end of the span they share.
    static constexpr int64_t kEndSpreadUs = 250000;

    // The half-width of the matching window for a frame rate (µs); rates
    // outside 2..99 fall back to 20 fps and 26 ms (*usedFps gets the rate used).
    static int64_t windowForFps(float fps, float *usedFps = nullptr);

    ThreadedVideoDecoder::OpenState openState();
    zd::media::Status getFrames(QVector<AVFrame *> &frames, float *interval);
    void releaseFrames();
    int64_t currentPts() const override { return m_currentPts.load(); }
    int64_t soundClockPts() const override;
    int frameQueueLevel() const;
    // The frames the level can reach: the smallest video stream queue.
    int frameQueueDepth() const;
    int packetQueueLevel() const;
    void seek(float seconds);
    void setNoAudioSync(bool on);

    float position() const;
    float duration() const { return m_durationSeconds.load(); }
    bool isLive() const { return m_durationSeconds.load() < 0; }
    double bitrate() const;
    float fps() const { return m_fps; }
    int64_t latestStreamStart() const { return m_latestStreamStart; }
    int64_t ptsDelta() const { return m_ptsDelta; }
    bool isSeeking() const { return m_seeking.load(); }
    int decoderCount() const { return int(m_decoders.size()); }
    ThreadedVideoDecoder *decoderAt(int i) const
    {
        return i >= 0 && i < int(m_decoders.size()) ? m_decoders[size_t(i)].get() : nullptr;
    }
    // The sound of the source (made once it is open), or null.
    AudioPlayer *audioPlayer() const { return m_audioPlayer.get(); }
    const QVector<IAudioStream *> &audioStreams() const { return m_audioStreams; }

    // After the end of input was answered: another stream still had
    // pictures more than kEndSpreadUs past the last set, so the sets could
    // not follow every stream to its end (a stream that ran out early, or
    // whose time line left the others'). Cleared by a seek.
    bool endedOutOfStep() const { return m_endedOutOfStep; }

    // Decoding behind the play clock: what every video stream leaves out
    // from now on, and once, every picture up to its next key picture.
    void setLeaveOut(VideoStream::Leave leave);
    void skipToKeyPictures();
    // Sets lost to what decoding left out since the source opened: the most
    // pictures any one video stream left out.
    int64_t setsLeftOut() const;
    // Skips to a key picture every video stream has ended with that picture
    // decoded.
    int64_t keySkipsEnded() const;
    // No set is queued (getFrames found none, or took the last): `wake`
    // runs once, on a decoding thread, when a video stream with no frame
    // waiting queues one (or ends, or fails). False, with nothing armed,
    // where every stream has one already, a stream cannot be armed or
    // there is no video stream: the caller asks again as before.
    bool wakeOnNextSet(std::function<void()> wake);

    // Written directly by the player view.
    QVector<ExtendedFrameDataListener *> listeners;
    QVector<VideoStreamInfo> streamInfo;
    std::atomic<bool> noStreamMatching{false};
    std::atomic<int> speed{1};

signals:
    void seekFinished();
    void videoOpened();

private:
    void createDecoders(const QStringList &addresses, const DecoderOptions &options);
    static QStringList sourceAddresses(Source *source);
    void pollOpenState();
    void setupStreams();
    zd::media::Status retainFrames();
    bool firstPicturesDecoded() const;
    // What the streams other than `ended` still hold past the last set.
    enum class Tail { InStep, Beyond, Undecided };
    Tail judgeTails(int ended);
    bool seekRunning();
    void issueSeek();
    void deliverFrameData(AVFrame *frame);
    void forgetSetWake();

    // ---- fixed at construction (the owner's thread)
    std::vector<std::unique_ptr<ThreadedVideoDecoder>> m_decoders;
    const float m_startTime = 0;
    const bool m_soundOn = true;

    // ---- the driving thread (openState, getFrames, releaseFrames: the render thread)
    QVector<VideoStream *> m_videoStreams;
    QVector<IAudioStream *> m_audioStreams;
    QVector<AVFrame *> m_retained;
    int64_t m_previousPts = -1;
    int64_t m_earliestStreamEnd = INT64_MAX;
    int64_t m_ptsDelta = 26000;
    float m_fps = 1.0f;
    zd::media::Status m_lastCode = zd::media::Ready;
    bool m_endJudged = false;
    bool m_endedOutOfStep = false;
    // Made while opening; read by the GUI thread once the source is open.
    std::unique_ptr<AudioPlayer> m_audioPlayer;

    // ---- shared with the GUI thread and the audio thread, lock-free
    std::atomic<int64_t> m_startPts{zd::media::PTS_UNSET};
    std::atomic<int64_t> m_currentPts{-1};
    // How far the pictures' camera clock lies from the sound's (the file's),
    // once a picture has shown it; 0 while the two are one.
    std::atomic<int64_t> m_soundShift{0};
    std::atomic<bool> m_haveSoundShift{false};
    std::atomic<int64_t> m_latestStreamStart{-1};
    std::atomic<float> m_seekTarget{zd::media::TIME_NONE};
    std::atomic<bool> m_seeking{false};     // a seek was asked for and has not been seen to finish
    std::atomic<bool> m_seekIssued{false};  // every decoder has been given it
    std::atomic<bool> m_seekWaiting{false}; // asked for, not yet given to the decoders (the input opens)
    std::atomic<float> m_askedSeconds{0.0f};
    std::atomic<float> m_durationSeconds{-1.0f};
    std::atomic<ThreadedVideoDecoder::OpenState> m_openStatus{ThreadedVideoDecoder::OpenPending};
    std::atomic<bool> m_noAudioSync{false};
};
