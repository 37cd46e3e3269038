#pragma once

#include "media/AudioStream.h"
#include "media/encoder/OutputState.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"

#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/rational.h>
struct AVFrame;
struct SwsContext;
}

class AudioStream;
class BaseStream;
class OutputSteps;
// A picture on its way to the encoder (see EncoderController::pictureOnItsWay).
struct PictureOnItsWay;

// Ties a conversion or a live stream of the played source to the video
// encoder ("encoder_controller"): the player item starts and ends the output
// here, the played input's decoders announce their streams (so its sound
// reaches the encoder), and the off-screen renderer submits every rendered
// view, which is converted to the encoder's pixel format (and, when asked,
// padded up to 30 frames per second) before it is encoded.
//
// A picture submitted is encoded before submitFrame returns, so the caller
// may draw the next one into the same memory. A picture handed over
// (handOverFrame) is encoded on the controller's own thread while the caller
// makes the next: on two cores the re-projection and x264 then fill each
// other's idle moments instead of taking turns.
class EncoderController : public QObject, public IAudioSteamListener {
    Q_OBJECT
public:
    static EncoderController *instance();
    ~EncoderController() override;

    // GUI thread (the player item).
    void startEncode(QString path);
    // Returns at once: the output ends on the output steps' thread (see
    // afterOutputEnd for what follows its close).
    void finalizeEncoder(bool stopped);
    void setPaused(bool paused);
    // The player item's encoding-requested flag: set when a conversion or a
    // live stream is started, cleared when it stops.
    void setEncodingRequested(bool on) { m_encodingRequested = on; }
    bool encodingRequested() const { return m_encodingRequested; }

    // Global pool (the renderers): converts and passes on one rendered frame.
    void submitFrame(AVFrame *frame, float scale);
    // Global pool (the unwrap): the picture's memory is the encoder's from
    // now on (the caller keeps its frame but never writes into it again).
    // Returns once the picture is queued; waits while two are queued.
    void handOverFrame(AVFrame *frame);

    void onReadAudioFinished() override;
    // The pixel format frames are converted to for an encoder type: NV12 for
    // the Quick Sync types, YUV420P for every other.
    static int targetPixelFormat(int encoderType);

    // GUI thread: the played input ended while a live output runs; the
    // pictures handed over so far, and those the encoder holds back, are
    // sent (see VideoEncoder::sendHeldPictures).
    void sendHeldPictures();

    QString outputPath() const;
    // The file a "file:///" address of startEncode names; any other text as it is.
    static QString localOutputPath(QString path);
    bool isStreamOpened() const;
    BaseStream *videoStream() const { return m_videoStream; }
    BaseStream *audioStream() const { return m_audioStream; }
    // The render thread, before unwrapping a picture at `pts` that follows
    // one `interval` earlier: whether the output's steady time line would
    // show it. A faster input has pictures that fall between two slots;
    // unwrapping them only to leave them out costs as much as a kept one.
    // Says yes whenever it cannot tell (no clock yet, no interval).
    bool wantsPicture(int64_t pts, int64_t interval);

    // Any thread but the output steps' own: waits until every step posted
    // so far has run (an output's open, the pictures held meanwhile, an
    // output's end). The window never calls it while an output ends.
    void waitForOutputSteps();
    // Pictures held while an output opens, at most (and at most
    // kMostHeldBytes of them). Past that a live output leaves the newest
    // out, counted and said once, and its time line shows the last one kept
    // until pictures come again; a file loses none: the thread handing one
    // in waits until the open has taken the held ones.
    static constexpr int kMostHeldPictures = 90;
    static constexpr size_t kMostHeldBytes = size_t(256) << 20;
    // The pictures held now while an output opens.
    int heldPictures();
    // waitForOutputSteps of the controller, when one exists (the encoder
    // goes at exit, perhaps while a live output's end still runs).
    static void waitForOutputStepsOfAny();
    // What the output ended last did, read on the output steps' thread as
    // soon as it has closed (the writer is the next output's once that opens).
    struct EndedOutput {
        bool openTried = false; // its destination was opened, or its open begun
        bool written = false;   // opened, never failed, and packets reached it
    };
    // Any thread: `then` runs on the output steps' thread once the steps
    // posted so far (the end finalizeEncoder posted among them) have run.
    void afterOutputEnd(std::function<void(const EndedOutput &)> then);
    // The thread that schedules a picture for the encoder on another (a
    // pool task that submits or hands it over) holds this until that task
    // is over: an output's end waits for the pictures on their way by their
    // count, not for whatever else the pool runs. The ticket names the
    // output current when it was taken: given with the picture, a picture
    // whose output has ended or been replaced meanwhile is not encoded and
    // opens nothing.
    using PictureTicket = std::shared_ptr<const PictureOnItsWay>;
    PictureTicket pictureOnItsWay();
    // Whether no output step waits or runs.
    bool stepsIdle();
    // submitFrame and handOverFrame for a picture made for the output
    // `ticket` names (see pictureOnItsWay).
    void submitFrame(AVFrame *frame, float scale, const PictureTicket &ticket);
    void handOverFrame(AVFrame *frame, const PictureTicket &ticket);
    // GUI thread. Right after startEncode: the number of the output it
    // started. While the news of an output is told (EditorSettings'
    // encodingError and openOutputError, through newsGateFor): the number
    // of that output; 0 at any other time. A page compares the two, so
    // that an output's news reaches only the page that started it.
    unsigned outputNumber();
    unsigned outputTold() const { return m_outputTold; }
    // Whether the encoder has the streams announced (videoStream and
    // audioStream, each when announced; none announced: no): it takes them
    // a moment after they are announced, or behind an output still ending.
    bool streamsTaken() const;

signals:
    void streamNetworkError();
    void encodingFinished();

public slots:
    void onStreamInited(BaseStream *stream);
    void onStreamOpened();
    void onErrorInternetConnection();
    void onEncoderFinished();
    // The played input's decoder is about to delete the stream (its thread).
    void onStreamClosing(BaseStream *stream);

private:
    EncoderController();
    // `ticket`: the output the picture was made for (none: the current one).
    void submit(AVFrame *frame, float scale, bool handedOver, const PictureTicket &ticket);
    // m_mutex held: converts the picture to the output's size and format and
    // passes it on. `owned`: nobody writes into the picture's memory again.
    // `output`: the one it was made for; the encoder takes it for no other.
    void encodeLocked(AVFrame *frame, int width, int height, bool owned, const std::shared_ptr<OutputState> &output);
    void passOn(AVFrame *frame, bool owned, const std::shared_ptr<OutputState> &output);
    void fillFrameRate(AVFrame *frame, int rate, bool owned, const std::shared_ptr<OutputState> &output);
    bool holdPicture(AVFrame *frame, bool owned);
    // The encoder thread: encodes the handed-over pictures in order.
    void encodeQueued();
    // False, the picture freed, when no thread can be made to encode it.
    bool enqueue(AVFrame *frame, std::shared_ptr<OutputState> output);
    // m_openMutex held: the output a picture given with `ticket` is made for.
    std::shared_ptr<OutputState> outputOf(const PictureTicket &ticket) const;
    // m_openMutex held: whether `output` is the current output and has not ended.
    bool isCurrent(const std::shared_ptr<OutputState> &output) const;
    // The current output (null before the first start).
    std::shared_ptr<OutputState> currentOutput() const;
    // Waits until every handed-over picture is encoded.
    void waitForQueue();
    // Drops the pictures not yet encoded and waits for the one being encoded.
    void discardQueue();
    // m_openMutex held: the current output is to open at its first picture.
    void openOutputLocked();
    // A decoding thread announced pictures, or sound: the sound to take now
    // (see soundAnnounced), or null.
    AudioStream *picturesAnnounced();
    AudioStream *soundAnnounced(AudioStream *audio);

    // ---- GUI thread (decoding-pool threads read them)
    std::atomic<bool> m_encodingRequested{false};
    mutable std::mutex m_pathMutex;
    QString m_outputPath;
    std::atomic<BaseStream *> m_videoStream{nullptr};
    std::atomic<BaseStream *> m_audioStream{nullptr};

    // ---- m_mutex: frame submission and the frames it keeps (also taken by
    // startEncode, which frees them, so no submission still uses them)
    std::mutex m_mutex;
    VideoFramePool m_scaledFrames;
    AVFrame *m_lastFrame = nullptr;
    SwsContext *m_swsContext = nullptr;
    // The steady output time line: slot n falls at origin + n / rate.
    int m_slotRate = 0;
    int64_t m_slotOrigin = 0;
    int64_t m_nextSlot = 0;
    // m_mutex held: the time line (re)starts at the held picture, or ends.
    void publishSlots(bool started, AVRational tb = AVRational{0, 1});
    int slotRate() const;

    // ---- m_openMutex: starting and ending the encoder of an output. The
    // view's announcement (GUI thread) and its first rendered frame (a pool
    // thread) race to start it; whichever comes first does, once. Taken after
    // m_mutex, never before it.
    mutable std::mutex m_openMutex;

    // ---- m_announceMutex: which input's streams were announced last (the
    // decoders' reader threads announce them)
    std::mutex m_announceMutex;
    std::thread::id m_picturesAnnouncer;          // announced pictures, no sound since
    AudioStream *m_soundBeforePictures = nullptr; // sound not taken, its pictures may follow
    std::thread::id m_soundBeforePicturesBy;

    // ---- m_queueMutex: the handed-over pictures and the encoder thread.
    // Never waited on while m_mutex is held (the thread takes m_mutex).
    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    struct QueuedPicture {
        AVFrame *frame;
        std::shared_ptr<OutputState> output; // the output it was made for
    };
    std::deque<QueuedPicture> m_queue;
    bool m_queueEncoding = false; // the thread is encoding one it took out
    bool m_queueQuit = false;
    std::thread m_queueThread; // started with the first picture handed over

    // ---- m_choiceMutex: the time line as the render thread's choice sees it
    // (published by fillFrameRate with its clock: m_mutex and the encoder's
    // own lock are held while x264 encodes, and the choice waits for neither)
    // and the last picture it chose.
    std::mutex m_choiceMutex;
    bool m_choiceSlots = false;
    int m_choiceRate = 0;
    int64_t m_choiceOrigin = 0;
    AVRational m_choiceTb{0, 1};
    int64_t m_chosenPts = 0;
    int64_t m_firstChosenPts = 0; // where fillFrameRate will start the time line
    bool m_chosen = false;

    // ---- an output's steps that wait on its destination or on the encoder
    // (the open, the pictures held meanwhile, the end), run in order on
    // their own thread, for a file as for a live output: neither the
    // window's thread nor the render thread waits for a peer or for the
    // encoder's held pictures.
    // False when no thread could be made for the step (it waits in its
    // place for one: see OutputSteps::post).
    bool postStep(std::function<void()> step);
    // m_openMutex held: `output` cannot run for want of a thread; it ends
    // and tells its page with openOutputError.
    void failWithoutThread(const std::shared_ptr<OutputState> &output);
    // The output steps' thread: starts the encoder of `output` and sets it
    // up. A destination connected while the input loaded is opened next,
    // and the pictures held meanwhile then go out as each is encoded;
    // otherwise the held pictures are encoded first and the destination
    // opened after them (the pictures coming meanwhile are encoded, their
    // packets wait for it).
    void openOutput(const std::shared_ptr<OutputState> &output, int width, int height);
    // The output steps' thread: the held pictures of `output` go to the
    // encoder (when `prepared`, or nowhere), and its pictures from now on
    // go there without being held.
    void encodeHeldPictures(const std::shared_ptr<OutputState> &output, bool prepared);
    // m_openMutex held: keeps a copy of the picture until the open is over.
    void holdWhileOpening(AVFrame *frame, bool owned);
    // m_openMutex held: lets go of the held pictures.
    void dropHeldPictures();
    // The output steps' thread: ends the output finalizeEncoder ended the
    // way it asked; the encoder ends it as the kind it started as.
    void endOutput(bool stopped, const std::shared_ptr<OutputState> &output);
    // m_openMutex held: whether the submitting thread waits for room among
    // the held pictures (a file loses none) instead of leaving one out.
    bool mustWaitForRoom(const AVFrame *frame) const;
    // The output steps' thread: gives the encoder the streams the input
    // announced while an ended output still had it.
    void attachAnnouncedStreams(const std::shared_ptr<OutputState> &output);
    void attachAudioStream(AudioStream *audio, bool live);
    // How the news of `output` is told: on the window's thread, and only
    // while its news counts (started last, and not stopped).
    OutputNewsGate newsGateFor(const std::weak_ptr<OutputState> &output);
    // Waits, at most `ms`, until no picture is on its way to the encoder.
    bool waitForPicturesOnTheirWay(int ms);

    // ---- the output steps' thread: what the output ended last did
    EndedOutput m_ended;

    // ---- its own locking
    std::unique_ptr<OutputSteps> m_steps;

    // ---- m_flightMutex: pictures on their way to the encoder (submissions
    // under way, and the tickets of pool tasks that will make one)
    std::mutex m_flightMutex;
    std::condition_variable m_flightChanged;
    int m_inFlight = 0;

    // ---- m_openMutex as well: the current output (the one started last;
    // its phase says how far it is, and a step or a picture of an earlier
    // one does nothing). Its phase changes under this lock, so that a wait
    // on m_openChanged sees it.
    std::shared_ptr<OutputState> m_output;
    unsigned m_lastOutputId = 0;
    std::condition_variable m_openChanged; // the open ended, a held picture went, or the output changed

    // ---- m_openMutex: the pictures held while the current output opens
    // (see holdWhileOpening), their bytes, and how many were left out
    std::deque<AVFrame *> m_held;
    size_t m_heldBytes = 0;
    int m_heldDropped = 0;

    // ---- GUI thread: the output whose news is being told now (0: none)
    unsigned m_outputTold = 0;
};
