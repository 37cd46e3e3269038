#pragma once

#include "media/AudioStream.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <mutex>

extern "C" {
struct AVFrame;
struct SwsContext;
}

class BaseStream;

// Ties a conversion or a live stream of the played source to the video
// encoder ("encoder_controller"): the player item starts and ends the output
// here, the played input's decoders announce their streams (so its sound
// reaches the encoder), and the off-screen renderer submits every rendered
// view, which is converted to the encoder's pixel format (and, when asked,
// padded up to 30 frames per second) before it is encoded.
class EncoderController : public QObject, public IAudioSteamListener {
    Q_OBJECT
public:
    static EncoderController *instance();
    ~EncoderController() override;

    // GUI thread (the player item).
    void startEncode(QString path);
    void finalizeEncoder(bool stopped);
    void setPaused(bool paused);
    // The player item's encoding-requested flag: set when a conversion or a
    // live stream is started, cleared when it stops.
    void setEncodingRequested(bool on) { m_encodingRequested = on; }
    bool encodingRequested() const { return m_encodingRequested; }

    // Global pool (the renderers): converts and passes on one rendered frame.
    void submitFrame(AVFrame *frame, float scale);
    // The same, run on the global pool.
    QFuture<void> submitFrameAsync(AVFrame *frame, float scale);

    void onReadAudioFinished() override;
    // The pixel format frames are converted to for an encoder type: NV12 for
    // the Quick Sync types, YUV420P for every other.
    static int targetPixelFormat(int encoderType);

    QString outputPath() const;
    // The file a "file:///" address of startEncode names; any other text as it is.
    static QString localOutputPath(QString path);
    bool isStreamOpened() const { return m_streamOpened; }
    BaseStream *videoStream() const { return m_videoStream; }
    BaseStream *audioStream() const { return m_audioStream; }

signals:
    void streamNetworkError();
    void encodingFinished();

public slots:
    void onStreamInited(BaseStream *stream);
    // The played input's decoder is about to delete the stream (its thread).
    void onStreamClosing(BaseStream *stream);
    void onStreamOpened();
    void onErrorInternetConnection();
    void onEncoderFinished();

private:
    EncoderController();
    void passOn(AVFrame *frame);
    void fillFrameRate(AVFrame *frame, int rate);
    // m_openMutex held: starts the encoder of the requested output.
    void openOutputLocked();

    // ---- GUI thread (decoding-pool threads read them)
    std::atomic<bool> m_encodingRequested{false};
    std::atomic<bool> m_streamOpened{false};
    mutable std::mutex m_pathMutex;
    QString m_outputPath;
    std::atomic<BaseStream *> m_videoStream{nullptr};
    std::atomic<BaseStream *> m_audioStream{nullptr};

    // ---- m_mutex: frame submission and the frames it keeps (also taken by
    // startEncode, which frees them, so no submission still uses them)
    std::mutex m_mutex;
    AVFrame *m_scaledFrame = nullptr;
    AVFrame *m_lastFrame = nullptr;
    SwsContext *m_swsContext = nullptr;
    // The steady output time line: slot n falls at origin + n / rate.
    int m_slotRate = 0;
    int64_t m_slotOrigin = 0;
    int64_t m_nextSlot = 0;

    // ---- m_openMutex: starting and ending the encoder of an output. The
    // view's announcement (GUI thread) and its first rendered frame (a pool
    // thread) race to start it; whichever comes first does, once. Taken after
    // m_mutex, never before it.
    std::mutex m_openMutex;
    bool m_openPending = false; // started by startEncode, not yet opened nor ended
};
