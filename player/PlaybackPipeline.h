#pragma once

#include "media/Synchronizer.h"

#include <QObject>
#include <QVector>
#include <functional>
#include <memory>

class AudioPlayer;
class ExtendedFrameDataListener;
struct Source;

// What the drawer needs of the media pipeline of one open source. The
// production form wraps the Synchronizer; tests script one to drive pacing,
// skipping and failures frame by frame.
class PlaybackPipeline : public QObject {
    Q_OBJECT
public:
    // Where opening stands (the decoders' values).
    enum OpenState { OpenPending = 0, OpenFailedState = 1, Opened = 2 };
    // What getFrames() answers (the media pipeline's values): a set handed
    // out, nothing yet, the end of the input, the set before not given back,
    // a read failure.
    enum FrameStatus { SetReady = 0, NotReady = 1, EndOfStream = 2, SetStillLent = 3, StreamError = 4 };

    using QObject::QObject;
    ~PlaybackPipeline() override = default;

    virtual OpenState openState() = 0;
    virtual FrameStatus getFrames(QVector<AVFrame *> &frames, float *interval) = 0;
    virtual void releaseFrames() = 0;
    virtual int frameQueueLevel() const = 0;
    // The level of a full frame queue.
    virtual int frameQueueDepth() const { return 10; }
    virtual int packetQueueLevel() const = 0;
    // False while the pipeline has no presentation time yet.
    virtual bool hasCurrentPts() const = 0;
    virtual int64_t currentPts() const = 0;
    virtual float position() const = 0;
    // Seconds; below 0 for a live stream.
    virtual float duration() const = 0;
    virtual bool isLive() const { return duration() < 0; }
    virtual void seek(float seconds) = 0;
    // A seek was taken and has not finished: seek() ignores new ones.
    virtual bool seekPending() const { return false; }
    // Bits per second the input delivers (0 when unknown).
    virtual double bitrate() const { return 0.0; }
    // Sets shown per presented set (1 normal).
    virtual int speed() const { return 1; }
    virtual QVector<VideoStreamInfo> frameInfo() const = 0;
    virtual AudioPlayer *audioPlayer() const { return nullptr; }
    virtual void setNoAudioSync(bool) {}
    virtual void setStreamMatching(bool) {}
    virtual void addListener(ExtendedFrameDataListener *) {}
    // Catching up with the play clock: while the set after the one just
    // taken is due already (`lateMs`, how far the clock is past the taken
    // set's predecessor, reaches two of its intervals) and waits in the
    // queue, hands the taken set back and takes the next. `status`,
    // `frames`, `interval` and `lateMs` then describe the set held, the
    // media time given up lies in `skippedMs`; answers how many sets went.
    virtual int skipToSetDue(FrameStatus &status, QVector<AVFrame *> &frames, float &interval, double &lateMs,
                             double &skippedMs);
    // After EndOfStream: another video stream still had pictures past the
    // last set, so the sets did not follow every stream to its end.
    virtual bool endedOutOfStep() const { return false; }
    // Decoding that cannot keep up with the play clock: what it leaves out
    // from now on (see VideoStream::Leave), and once, every picture up to
    // the next key picture; the sets so lost since the pipeline opened; the
    // skips that have ended with their key picture decoded.
    virtual void setLeaveOut(VideoStream::Leave) {}
    virtual void skipToKeyPictures() {}
    virtual int64_t setsLeftOut() const { return 0; }
    virtual int64_t keySkipsEnded() const { return 0; }
    // Nothing is queued for the next getFrames (it answered NotReady, or
    // the set just taken was the last decoded): `wake` runs once, on any
    // thread, when decoding delivers what may complete a set (or ends, or
    // fails). False where the pipeline cannot tell that or a set is queued
    // already: the caller asks again as it would without.
    virtual bool wakeOnNextSet(std::function<void()>) { return false; }

    // Creates the pipeline of a source: (source, quality or -1 for the
    // selected one, sound on, start seconds, sets taken as fast as they are
    // drawn, as a conversion to a file takes them, not at the play clock:
    // DecoderOptions::takenAtOnce).
    using Factory = std::function<PlaybackPipeline *(Source *, int, bool, float, bool)>;
    static PlaybackPipeline *create(Source *source, int quality, bool soundOn, float startTime,
                                    bool takenAtOnce = false);
    // Replaces what create() makes (null restores the Synchronizer).
    static void setFactory(Factory factory);

signals:
    void seekFinished();
};

// The Synchronizer behind the drawer's interface.
class SynchronizerPipeline : public PlaybackPipeline {
    Q_OBJECT
public:
    explicit SynchronizerPipeline(Synchronizer *synchronizer);
    ~SynchronizerPipeline() override;

    OpenState openState() override { return static_cast<OpenState>(m_sync->openState()); }
    FrameStatus getFrames(QVector<AVFrame *> &frames, float *interval) override
    {
        return static_cast<FrameStatus>(m_sync->getFrames(frames, interval));
    }
    void releaseFrames() override { m_sync->releaseFrames(); }
    int frameQueueLevel() const override { return m_sync->frameQueueLevel(); }
    int frameQueueDepth() const override { return m_sync->frameQueueDepth(); }
    int packetQueueLevel() const override { return m_sync->packetQueueLevel(); }
    bool hasCurrentPts() const override;
    int64_t currentPts() const override { return m_sync->currentPts(); }
    float position() const override { return m_sync->position(); }
    float duration() const override { return m_sync->duration(); }
    bool isLive() const override { return m_sync->isLive(); }
    void seek(float seconds) override { m_sync->seek(seconds); }
    bool seekPending() const override { return m_sync->isSeeking(); }
    double bitrate() const override { return m_sync->bitrate(); }
    int speed() const override { return m_sync->speed.load(); }
    QVector<VideoStreamInfo> frameInfo() const override { return m_sync->streamInfo; }
    AudioPlayer *audioPlayer() const override { return m_sync->audioPlayer(); }
    void setNoAudioSync(bool on) override { m_sync->setNoAudioSync(on); }
    void setStreamMatching(bool on) override { m_sync->noStreamMatching = !on; }
    void addListener(ExtendedFrameDataListener *l) override { m_sync->listeners.append(l); }
    bool endedOutOfStep() const override { return m_sync->endedOutOfStep(); }
    void setLeaveOut(VideoStream::Leave leave) override { m_sync->setLeaveOut(leave); }
    void skipToKeyPictures() override { m_sync->skipToKeyPictures(); }
    int64_t setsLeftOut() const override { return m_sync->setsLeftOut(); }
    int64_t keySkipsEnded() const override { return m_sync->keySkipsEnded(); }
    bool wakeOnNextSet(std::function<void()> wake) override { return m_sync->wakeOnNextSet(std::move(wake)); }
    Synchronizer *synchronizer() const { return m_sync.get(); }

private:
    // Owned; fixed for the pipeline's life. The render thread calls it, the
    // media threads signal through it.
    std::unique_ptr<Synchronizer> m_sync;
};
