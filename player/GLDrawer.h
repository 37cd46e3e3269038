#pragma once

#include "media/FrameData.h"
#include "media/Synchronizer.h"
#include "player/PlaybackPipeline.h"
#include "render/BaseDrawer.h"
#include "render/TextureController.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QImage>
#include <QPointF>
#include <QQuaternion>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QVector3D>
#include <QVector>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
struct AVFrame;
}

class GLItem;
class PlaybackPipeline;
class ProfileDetector;
class RenderController;
class SemispheresRenderController;
class Viewport;

// The player and renderer behind one view of the player item: opens a
// source through the media pipeline, paces its frame sets, hands them to one
// render strategy and keeps the view state (angles, zoom, up vector).
//
// Threads: the object belongs to the GUI thread, which creates and deletes
// it; everything it opens, paces and draws lives on the scene graph's render
// thread. The two meet at one point: calls from the GUI thread are recorded
// (request) and carried out by synchronize(), which the item runs while the
// GUI thread is blocked for the scene graph's synchronisation; the same call
// publishes what the GUI thread may read back (published()). While no render
// thread draws the drawer (no window), requests run at once.
//
// The code is split by concern: GLDrawer.cpp (construction, hand-over),
// GLDrawerOpening.cpp (opening a source and switching quality),
// GLDrawerFrameLoop.cpp (frame loop, drawing), GLDrawerPacing.cpp (keeping
// to the play clock, planning passes), GLDrawerSourceLife.cpp (a source's
// view set up, end, failure and reconnection), GLDrawerCamera.cpp (view
// state) and GLDrawerMetadata.cpp (lens profiles and stream metadata).
class GLDrawer : public BaseDrawer, public ExtendedFrameDataListener {
    Q_OBJECT
public:
    GLDrawer(GLItem *item, int reserved = 0, int viewType = 0);
    ~GLDrawer() override;

    QQuickItem *item() const override;
    qreal itemHeight() const override;

    // ==== Off-screen read-backs (GLDrawerUnwrap.cpp; render thread) ====
    bool viewEncoding() const override;
    bool encodingToFile() const override;
    bool frameEncodingPending() const override;
    bool passOnScreen() const override { return !m_feeding; }
    bool viewOutputInTransition() const override;
    // The two-lens strategy for the unwrap settings: on screen, or one of
    // the off-screen unwrap strategies by the settings' class.
    std::unique_ptr<RenderController> createPanoController(const UnwrapSettings &unwrap, int unwrapRenderType);
    // The sectors strategy of a four-sensor rig (unwrapped inside an
    // off-screen strategy when unwrapping is on); the plain strategy for a
    // rig profile with fewer than four sensor records.
    std::unique_ptr<RenderController> createSectorsController(const UnwrapSettings &unwrap, int unwrapRenderType);

    // What the GUI thread may read of the render side, as of the last
    // synchronisation (or at once while no render thread draws).
    struct Published {
        SourcePtr source;
        int viewType = 0;
        float phi = 0.0f;
        float theta = 0.0f;
        float zoom = 1.0f;
        float shiftX = 0.0f;
        float shiftY = 0.0f;
        QVector3D up;
        float duration = 0.0f;
        QVector<VideoStreamInfo> frameInfo;
        bool connected = false;
        int mainPartCount = -1; // -1 without a main strategy
        bool mainViewHidden = false;
        bool previewShown = false;
        bool pipelineOpen = false;
        double queueBitrate = 0.0;
        float position = -1.0f;
        // ---- camera player item ----
        int audioStreams = 0; // of the open source
    };
    Published published() const;

    // The render objects a drawer hands back when its item leaves the
    // render thread: deleted later on that thread, with its context current.
    struct RenderResources {
        std::unique_ptr<RenderController> mainController;
        std::unique_ptr<RenderController> secondaryController;
        ~RenderResources();
    };

    // ---- Hand-over (item) ----
    // Render thread, GUI thread blocked: carries out the recorded requests
    // and publishes the render side.
    void synchronize();
    // GUI thread, render thread kept out by the item: from now on requests
    // wait for synchronize() (linked) or run at once (not linked).
    void setLinked(bool linked);
    // GUI thread, render thread kept out by the item: takes the strategies
    // away for deletion on the render thread and closes the pipelines; a
    // source that was open is opened again at `position` when the drawer is
    // drawn next.
    std::unique_ptr<RenderResources> takeRenderResources(float position);

    // ---- Source selection (GUI thread) ----
    void switchQualityTo(int quality);
    void setQualityStep(int step)
    {
        m_qualityStep = step;
        wantNextPass();
    }
    void setEnabled(bool on);
    bool isEnabled() const { return m_enabled; }
    void setNoAudioSync(bool on);
    SourcePtr currentSource() const { return published().source; }
    int viewType() const { return published().viewType; }

    // ---- Frame loop (render thread) ----
    bool render();
    // A pass of the frame loop outside the window's frames: the due frame
    // set goes to the strategy, which hands it on to the encoder and draws
    // nothing on screen. False (nothing done) while requests wait for the
    // next synchronisation.
    bool feed();
    // A feed that found no set ready plans the next one this much later:
    // without a frame of the window in between, the passes would follow
    // each other as fast as the two threads can hand them over.
    static constexpr int kFeedRetryMs = 4;
    // How often a file output looks for its recording's first set while the
    // recording opens (its probe and the decoder's first pictures: up to a
    // second for 5760x2880). Asked for at once, each look would be a pass
    // of the window, back to back, each drawing it again with nothing new
    // (about 9 ms of the software renderer at 1200x700): over a hundred of
    // them before the first picture, the two cores' time the opening needs.
    // Looked for every 20 ms, a 5760x2880 recording still cost some 65
    // passes, half a core while it opened; a first picture up to a tenth
    // of a second later is nothing in a conversion.
    static constexpr int kFirstSetPollMs = 100;
    // A playing view whose decoding is behind waits for the pipeline to
    // tell it of the next set; it looks this often regardless, for what
    // comes without a wake.
    static constexpr int kSetWakePollMs = 100;
    void renderStopped();
    // Deletes the strategies while the GL context is still current (the
    // scene graph is going away).
    void releaseRenderResources();
    bool isReleased() const { return m_released.load(); }
    // Epoch milliseconds from which the next frame pass has work to do
    // (a frame set falls due); 0 while the drawer wants a pass now,
    // kNoPassDue while nothing will change until a request comes.
    static constexpr qint64 kNoPassDue = std::numeric_limits<qint64>::max();
    qint64 nextPassDue() const { return m_passWanted.load() ? 0 : m_nextPassDue.load(); }
    // Any thread: requests wait for the next synchronisation.
    bool requestsWaiting() const
    {
        std::lock_guard<std::mutex> lock(m_handOver);
        return !m_requests.empty();
    }
    // Render thread: all the window shows of this drawer is the preview
    // picture of a file output (the planes strategy of render type 1, no
    // preview strip), which a feed may leave as it is. A view recording's
    // window shows every picture it records, and is drawn for each.
    bool showsOutputPreviewOnly() const;
    // Render thread: showsOutputPreviewOnly(); where it no longer holds, the
    // GUI thread learns so at once and asks for frames of the window again.
    bool mayFeed();
    // Any thread: the same, as the last frame of the window found it.
    bool windowShowsOutputPreviewOnly() const { return m_windowOutputPreviewOnly.load(); }
    // Any thread: the item's repaint check looks again at once.
    void wantNextPass();

    // ---- Steering from the item (GUI thread) ----
    void advanceProgress(int ms);
    void restartFrameClock();
    // The slider asks for a seek again: its target is taken even where an
    // earlier seek led.
    void forgetSliderSeek() { m_sliderSeekIssued.store(std::numeric_limits<double>::quiet_NaN()); }
    void requestFrameUpdate()
    {
        m_stepOneFrame = true;
        wantNextPass();
    }
    void requestSnapshot()
    {
        m_snapshotRequested = true;
        wantNextPass();
    }
    QVector<VideoStreamInfo> frameInfo() const { return published().frameInfo; }
    float duration() const { return published().duration; }
    void setVideoShown(bool shown);

    // ---- Camera control (GUI thread; read back through published()) ----
    void setZoom(float z);
    void setPhiTheta(float phi, float theta);
    void rotateBy(float dx, float dy);
    void applyGyroAngles(float yaw, float pitch, float roll);
    void setUpVector(float x, float y, float z);
    // A stored up vector (the last view of a camera that orients itself):
    // it stands in only until the camera's own reading of the source shown
    // came, and never replaces that reading.
    void setStoredUpVector(float x, float y, float z);
    void clickUnwarpPreview(float xRel);
    void setUnwarpPreview(bool show, int x, int y, int w, int h, float parentHeight);
    float zoom() const { return published().zoom; }
    void viewAngles(float &phi, float &theta) const;
    void viewShift(float &x, float &y) const;
    QVector3D upVector() const { return published().up; }
    bool mainViewHidden() const { return published().mainViewHidden; }
    bool previewShown() const { return published().previewShown; }

    // ---- Camera (render thread) ----
    void updateCamera() override;
    void refreshCamera() override;
    // The first viewport's camera from the view state, asking for no pass.
    void computeCamera();
    void applyViewport() override;
    void applyProfileView();
    void normalizeViewAngles(bool update);
    void limitToViewCone();
    void animateUpTo(const QVector3D &target);
    void setViewShift(float x, float y);
    void updateFrameZoomRatios();
    void stepUpVectorAnimation();
    void updateUnwrapRotation();
    // The view's up vector, not the source's stored one: a camera that
    // orients itself by its accelerometer is unwrapped standing as shown.
    QMatrix4x4 unwrapRotation() const override;

    // ==== Playback control and view requests of the item
    // (GLDrawerControl.cpp; GUI thread, carried out at the next
    // synchronisation) ====
    // The published view has an open source (its pipeline opened).
    bool hasOpenSource() const { return published().pipelineOpen; }
    void seekTo(float seconds);
    // Seeks and, once the pipeline reports the seek done, shows the first
    // set from the new place although the item is paused; nothing from
    // before the seek is shown meanwhile.
    void seekAndStep(float seconds);
    // Plays a file from its start again, or reconnects a live source.
    void requestReplay();
    // Selects a source the caller shares (a record the configuration does
    // not hold, such as its default source, stays alive with the request).
    void selectSource(const SourcePtr &source, int quality, bool livePart, float startTime);
    // Where the next source the drawer runs (runSource) starts, in seconds.
    void setStartPosition(float seconds) { m_startPosition = seconds; }
    float startPosition() const { return m_startPosition; }
    void setHeadOrientation(const QQuaternion &q);
    void setGrayscale(bool on);
    void requestViewShift(float x, float y);
    // The item's view, asked for after a profile's (onDrawerProfileApplied
    // answered true), has been requested in full.
    void itemViewApplied();
    // Zooms to `zoom` keeping the view direction under `pointer` (item
    // coordinates) where it was.
    void zoomAtPoint(float zoom, QPointF pointer);
    // Passes the view on to linked drawers: none are linked in this program.
    void propagateView() {}
    // Render side: (phi, theta) of the view direction through a point of
    // the item (item coordinates); false outside a usable camera.
    bool pointToAngles(QPointF point, double &phi, double &theta) const;
    // Render side: the layout's rectangle for this drawer's first viewport.
    void placeViewport(int x, int y, int width, int height);
    // Render side: seeks now, or once the seek the pipeline is running
    // finishes (it would ignore this one); `step` shows one set from the new
    // place although paused.
    void takeSeek(float seconds, bool step);
    // Render side, each pass: issues a seek kept by takeSeek once it can.
    void issueDeferredSeek();
    // Render side: a paused view takes sets until it has shown one from the
    // place a seek leads to.
    void stepToNewPlace();

    // ---- Introspection (render thread, or tests without one) ----
    RenderController *mainController() const { return m_mainController.get(); }
    // The two-lens strategy that draws the view, behind an off-screen
    // (unwrap) or headset wrapper; null when the view draws another kind.
    SemispheresRenderController *twoLensStrategy() const;
    PlaybackPipeline *pipeline() const { return m_synchronizer.get(); }
    bool isConnected() const { return published().connected; }
    int reconnectCount() const { return m_reconnectCount; }
    int frameSkipping() const { return m_frameSkipping; }
    void setFrameSkipping(int allowed) { m_frameSkipping = allowed; }
    float measuredFps() const { return m_fps; }
    // Frame sets shown and dropped (speed or lateness) since construction.
    qint64 framesShown() const { return m_framesShown; }
    qint64 framesDropped() const { return m_framesDropped; }
    // Of those shown, the sets shown more than 100 ms behind the play
    // clock: a pipeline short of decoded sets falls behind real time without
    // dropping any (the late skip needs a queue to skip from), and this says
    // so. Never counted while the view goes to a file, which keeps no clock.
    qint64 framesLate() const { return m_framesLate; }
    // How far behind the play clock the last shown set was, in ms (negative:
    // early).
    double lastLatenessMs() const { return m_lastLatenessMs; }
    // Of those shown, the sets that went on by a feed, between the window's
    // frames.
    qint64 framesFed() const { return m_framesFed; }
    // Of those shown, the sets that started the play clock again because
    // the view was still starting when they came late; never counted late.
    qint64 clockRestartsAtStartUp() const { return m_clockRestartsAtStartUp; }

    void onExtendedFrameData(ExtendedFrameData *data) override;

    // The pacing table: minimum gap in ms between two frame sets, by how
    // full the pipeline's frame queue is (the level in tenths of its depth).
    static int pacingGap(int queueLevel, int queueDepth = 10);

signals:
    void runSource(Source *src, int quality, bool livePart);
    void videoConnected();

public slots:
    void selectVideo_async(Source *source, int quality, bool livePart, float startTime);
    void selectVideo_async(Source *source, int quality, bool livePart)
    {
        selectVideo_async(source, quality, livePart, 0.0f);
    }
    void onConfigUpdatedFromNetwork();
    void onSeekFinished();
    void onProfileDetected(Source *pSource, bool updateView = true, bool updateUp = true,
                           bool profileFromCamera = false);

protected:
    friend class GLDrawerTestAccess;

    // GUI thread: runs `op` on the render side at the next synchronisation
    // (at once while not linked) and asks for a pass.
    void request(std::function<void()> op);
    // Render side: copies what the GUI thread may read into m_published.
    void publish();

    // Opening (render thread).
    void selectVideo(bool reconnect);
    void setupVideo();
    void openVideo();
    void clearDecoders();
    void disposePipeline(std::unique_ptr<PlaybackPipeline> old);
    void switchQualityStep(int step);
    void beginQualitySwitch(int target);
    void completeQualitySwitch();
    void createRenderController(bool keepMain, bool updateCamera);
    // The headset wrapper (owning `inner`) of the 960 x 1080 eye views.
    std::unique_ptr<RenderController> createOculusController(std::unique_ptr<RenderController> inner, int colourMatrix);
    // The strategy that draws the view: the main controller, or the one the
    // headset wrapper draws twice.
    RenderController *viewController() const;
    bool isOculusController() const;
    // The eye passes leave their camera (half aspect, shifted sideways) in
    // the viewport and the view state; a view without the headset wrapper
    // draws from the single camera again.
    void leaveHeadsetView();
    static bool wrapsInHeadset(int viewType);
    bool isImageSourceRecord(const Source *source) const;
    // Every address of the source names a file on this computer.
    static bool isLocalFileRecord(const Source *source);
    // Every file the source names is there (read when its opening failed).
    static bool filesPresent(const Source *source);

    // Frame loop (render thread).
    void updateFrame();
    // Draws a set taken from the pipeline, hands it back and plans the next
    // pass.
    void showTakenSet(const QVector<AVFrame *> &frames, float interval, qint64 now, int pacing, double lateness);
    // Forgets a held set: its pipeline is going away.
    void dropHeldSet();
    // Drops the taken sets whose successor is due already and waits (the
    // pipeline hands them back), counting each: the view goes on at the set
    // due now.
    void catchUpWithClock(PlaybackPipeline::FrameStatus &status, QVector<AVFrame *> &frames, float &interval,
                          double &lateness);
    // Decoding that falls behind the play clock leaves pictures out until
    // it has caught up, and the sets so lost count as dropped. `lateness`:
    // how far the clock is past the taken set's own time (none taken: the
    // next one's); `usualMs`: the clip's frame interval (usualIntervalMs).
    void keepDecodingUp(PlaybackPipeline::FrameStatus status, double lateness, double usualMs);
    // The clip's frame interval (ms; 0 unknown).
    double usualIntervalMs() const;
    // Forgets the set waiting for its own time (not handed back).
    void forgetEarlySet();
    // Whether the set shown `lateness` ms behind the clock at `now` goes
    // without a step of the seam corrector (BaseDrawer::SeamStep::held).
    bool holdsSeamStep(double lateness, qint64 now) const;
    // The view shows its sets by the play clock: past the two that build
    // it, not written to a file, paused or stepped.
    bool playsByClock() const;
    // The two-lens view's seam corrector is still in its warm-up.
    bool seamWarmingUp() const;
    // Render thread: asks the pipeline to bring the next pass forward to
    // `due` once a set is decoded; false where it cannot.
    bool armSetWake(qint64 due);
    // Render thread: any wake armed before is spent; the count of the next.
    quint64 spendSetWake();
    // Decoding thread: the set the wake `generation` waited for is decoded.
    void setDecoded(quint64 generation, qint64 due);
    // Any thread: the next pass comes no later than `due`.
    void bringPassForward(qint64 due);
    // Render thread: m_plannedPassDue becomes the pass the item waits for.
    void publishPassPlan();
    void setupView();
    void drawPlain(int index);
    void drawView(int index);
    void scheduleReconnect();
    // Ends the attempts at the source: the page is told once that loading
    // failed, and nothing is tried again until the next request.
    void giveUpSource();
    void scheduleNextPass(qint64 now, int pacingMs, double latenessMs);
    void onEndOfStream();
    void replay();
    // Advances the item's stream clock by the set just shown.
    void reportStreamTime(float interval);
    void updatePreviewController();
    void post(int type, int value);
    // Tells the page news of the source shown (its end, its first picture,
    // its opening...), unless another source has been asked for by the time
    // the news arrives.
    void reportOfSource(void (GLItem::*signal)());
    float pixelRatio() const;

    // ---- The frame loop's steps (render thread; GLDrawerFrameLoop.cpp,
    // GLDrawerPacing.cpp) ----
    // One pass of the frame loop as its steps see it: the set taken and
    // where it stands against the play clock.
    struct FramePass {
        // Epoch ms when the pass began, and the pacing gap then.
        qint64 now = 0;
        int pacing = 0;
        bool seeking = false;
        PlaybackPipeline::FrameStatus status = PlaybackPipeline::NotReady;
        QVector<AVFrame *> frames;
        // Seconds from the taken set's predecessor to it.
        float interval = 0.0f;
        // How far the play clock is past the taken set's predecessor (none
        // taken: past the last set's), and past the taken set's own time.
        double lateness = 0.0;
        double ownLateness = 0.0;
        // The clip's frame interval (usualIntervalMs).
        double usualMs = 0.0;
        // How much later than its interval says the taken set is due: the
        // pictures left out before it (ms).
        double gapMs() const;
    };
    // A set held undrawn for a conversion goes on once the item's view
    // has come.
    void showHeldSet();
    // Seeks asked for and the pause: false while paused with nothing to
    // take.
    bool followSeeksAndPause(FramePass &pass);
    // Whether a set is due now; if not, plans the pass when one is.
    bool setDue(FramePass &pass);
    // Takes the due set: past those speed drops, and those too far behind
    // for a queue to catch up with.
    void takeSet(FramePass &pass);
    void logStatistics(double lateness);
    void skipSetsFarBehind(FramePass &pass);
    // A set dropped: counted, and the item told.
    void countDroppedSet();
    // The late-set rule: the sets that would be shown late go, until one
    // that is not, or the pipeline has none.
    void dropLateSets(FramePass &pass);
    // Drops the taken set, counted, when it would be shown late and the
    // view has shown one recently; true when it went.
    bool dropLateSet(const FramePass &pass);
    // A set past a gap that came early waits for its own time: true when
    // the pass ends there.
    bool waitsForOwnTime(const FramePass &pass);
    // No set taken: the end of the input, a failure, or decoding behind.
    void handleMissingSet(PlaybackPipeline::FrameStatus status);
    // The start-up clock: a set late while the view is still being built
    // starts the play clock again.
    void startClockAgainAtStartUp(FramePass &pass);
    void countLateness(double ownLateness);
    void countFrameRate(qint64 now);
    // Everything a shown set brings besides its drawing, then the drawing.
    void presentSet(const FramePass &pass);
    // The seam's step: the set goes to the view's strategy, whose seam
    // corrector steps on it as the frame loop decides.
    void uploadWithSeamStep(const QVector<AVFrame *> &frames, double lateness, qint64 now);
    // After a set shown: the pass for the next one.
    void planPassAfterSet();
    // The step the set being uploaded by uploadWithSeamStep takes.
    SeamStep seamStep() const override;

    // Camera (render thread).
    void turnBy(float dx, float dy);
    void turnTo(float phi, float theta);
    void zoomTo(float z);
    void turnByGyro(float yaw, float pitch, float roll);
    void placeUnwarpPreview(bool show, int x, int y, int w, int h, float parentHeight);

    // Metadata (render thread).
    void feedProfileDetector(const QVector<AVFrame *> &frames);
    // True when the item's default profile text was applied.
    bool checkDefaultProfile();
    void detectMissingStreamProfile();
    void releaseProfileDetector();
    void buildDefaultProfile();
    void applyEmbeddedProfile(Profile parsed);
    void applyStreamProfile(const ProfileData &record);
    void applyAccelerometer(const AccelerometerData &record);

public:
    // Rebuilds the lens meshes of part `lens` (-1 or out of range: every
    // part) after a profile change; render thread.
    void updateLensMeshes(int lens);
    // Stream profile texts larger than this are refused unread.
    static constexpr int kMaxStreamProfileBytes = 1024 * 1024;
    // Distinct stream profile numbers one source may bring; a camera has one
    // or two, and a stream that keeps inventing new ones is not followed.
    static constexpr int kMaxStreamProfileNumbers = 64;

protected:
    // ==== GUI thread ====
    // The owning item; never null while the drawer lives.
    GLItem *m_item;
    float m_startPosition = 0.0f;

    // ==== Hand-over, guarded by m_handOver ====
    mutable std::mutex m_handOver;
    bool m_linked = false;
    std::vector<std::function<void()>> m_requests;
    Published m_published;

    // ==== Any thread (atomics) ====
    std::atomic<int> m_qualityStep{0};
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_justEnabled{false};
    std::atomic<bool> m_released{true};
    std::atomic<bool> m_reconnectArmed{false};
    std::atomic<int> m_reconnectCountdown{-1};
    std::atomic<bool> m_reconnectDue{false};
    std::atomic<int> m_reconnectCount{0};
    std::atomic<bool> m_snapshotRequested{false};
    std::atomic<bool> m_stepOneFrame{false};
    std::atomic<int> m_frameSkipping{-1};
    // The render side publishes when it next has work once per pass (never a
    // value half-way through a pass); a request sets m_passWanted, which the
    // synchronisation that takes the requests over clears.
    std::atomic<qint64> m_nextPassDue{0};
    std::atomic<bool> m_passWanted{true};
    // The pipeline's wake for the next set decoded: the pass that armed it
    // (a count; any other wake is spent) and, once it came, when the pass
    // it brought forward is due (0: none came).
    std::atomic<quint64> m_setWakeArmed{0};
    std::atomic<qint64> m_setWakeDue{0};
    std::atomic<qint64> m_framesShown{0};
    std::atomic<qint64> m_framesFed{0};
    // Written by every frame of the window (see windowShowsOutputPreviewOnly)
    // and by a feed that finds it no longer so.
    std::atomic<bool> m_windowOutputPreviewOnly{false};
    std::atomic<qint64> m_framesDropped{0};
    std::atomic<qint64> m_framesLate{0};
    std::atomic<double> m_lastLatenessMs{0.0};
    std::atomic<qint64> m_clockRestartsAtStartUp{0};
    std::atomic<float> m_fps{0.0f};
    // ---- Slider seeks: the target the render side last handed to a
    // pipeline free to take it (NaN before any); the GUI thread reads it
    // when a seek finishes ----
    std::atomic<double> m_sliderSeekIssued{std::numeric_limits<double>::quiet_NaN()};

    // ==== Render thread: the latest seek asked while the pipeline ran
    // another (NaN: none) ====
    float m_deferredSeek = std::numeric_limits<float>::quiet_NaN();
    bool m_deferredStep = false;

    // ==== Render thread: source request and opening ====
    bool m_requestPending = false;
    SourcePtr m_pendingSource;
    // The selections (counted by m_selections) of the pending source and of
    // the one shown: news of a source is told only while no other has been
    // asked for since.
    quint64 m_pendingSelection = 0;
    quint64 m_sourceSelection = 0;
    SourcePtr m_lastRequestedSource;
    bool m_livePart = false;
    float m_startTime = 0.0f;
    int m_sourceId = -1;
    bool m_isImageSource = false;
    // A file fails its opening the same way at every try: it is not retried.
    bool m_isFileSource = false;
    bool m_failureReported = false;
    bool m_noAudioSync = false;
    int m_requestedQuality = -1;
    std::unique_ptr<PlaybackPipeline> m_synchronizer;
    std::unique_ptr<PlaybackPipeline> m_nextSynchronizer;
    float m_switchPosition = 0.0f;
    bool m_connected = false;
    bool m_openPending = false;
    bool m_firstFramePending = false;
    // Since a source's first set was taken, until the renderer's programs
    // for its view are built (invalid otherwise).
    QElapsedTimer m_firstPictureClock;
    bool m_streamProfileApplied = false;
    bool m_resetItemInitialized = true;

    // ==== Render thread: strategies ====
    std::unique_ptr<RenderController> m_mainController;
    std::unique_ptr<RenderController> m_secondaryController;
    std::unique_ptr<Viewport> m_previewViewport;
    // The main strategy was made as the planes strategy of render type 1,
    // whose view is only a preview of the picture it hands on.
    bool m_mainIsOutputPreview = false;
    QByteArray m_stillImageFlags;

    // ==== Render thread: frame loop and pacing ====
    QElapsedTimer m_playClock;
    double m_mediaTime = 0.0;
    qint64 m_lastFrameTime = 0;
    // Wall time the last set was due by the play clock: the pacing gap
    // counts from here, so a pass that comes a little late does not push
    // every later set back.
    qint64 m_lastSetDue = 0;
    int m_framesSinceOpen = 0;
    qint64 m_fpsWindowStart = 0;
    int m_fpsWindowCount = 0;
    int m_frameSetCapacity = 0;
    // When this pass wants the next one (published as m_nextPassDue).
    qint64 m_plannedPassDue = 0;
    // This pass is a feed (see feed()).
    bool m_feeding = false;
    // The item has said that a view of its own follows a profile's; its
    // last request clears this. An output (a conversion or a broadcast)
    // meanwhile keeps the set it has taken, undrawn and not handed back (no
    // picture lost, none written turned), rather than wait for the GUI
    // thread: a broadcast's first picture, drawn before the stored view
    // came, was turned half a turn from every later one.
    bool m_itemViewPending = false;
    bool m_setHeld = false;
    QVector<AVFrame *> m_heldFrames;
    float m_heldInterval = 0.0f;
    // What decoding leaves out for m_leftOutOf, and the sets it lost that
    // were counted as dropped.
    const PlaybackPipeline *m_leftOutOf = nullptr;
    VideoStream::Leave m_leaveOut = VideoStream::Leave::Nothing;
    // A skip to a key picture was asked for and has not ended: asked again,
    // decoding would skip the key picture it is heading for.
    bool m_keySkipAsked = false;
    int64_t m_keySkipsEnded = 0;
    int64_t m_leftOutCounted = 0;
    // A set taken before its time after a gap, lent by the pipeline until
    // this wall time (0: none waits).
    qint64 m_earlyDue = 0;
    QVector<AVFrame *> m_earlyFrames;
    float m_earlyInterval = 0.0f;
    // The play clock was restarted (a seek, a resume) before the sets from
    // there were decoded.
    bool m_clockBeforeSets = false;
    // Until this wall time (epoch ms) an opened view is still being built.
    qint64 m_startUpUntil = 0;
    // When the seam corrector last took a step, or the view opened (epoch
    // ms).
    qint64 m_lastSeamStep = 0;
    // The seam's step of the set being uploaded; none between uploads.
    SeamStep m_seamStep;
    // When the last set shown was drawn (epoch ms): the view has stood
    // still since.
    qint64 m_lastSetDrawn = 0;

    // ==== Render thread: metadata ====
    // A sectors strategy made for the four-sensor detection and never
    // drawn: its detection mapper is lent to the detector, which aligns
    // through it on its worker. Declared before the detector, so that it
    // goes after it.
    std::unique_ptr<RenderController> m_detectionController;
    std::unique_ptr<ProfileDetector> m_profileDetector;
    // Stream profile numbers looked at for m_streamProfileSource (applied or
    // refused): each is applied once, however the stream alternates them.
    QSet<int> m_streamProfileNumbers;
    const Source *m_streamProfileSource = nullptr;
    // The four-sensor records are prepared once per detection.
    bool m_defaultProfileBuilt = false;
    // Newest accelerometer values per axis (x, y, z), at most 5, oldest first.
    QVector<float> m_accelHistory[3];

    // ==== Render thread: view state beyond BaseDrawer's ====
    float m_thetaMin = -1.0f;
    float m_thetaMax = -1.0f;
    float m_aspect = 1.0f;
    float m_fieldOfView = 1.5707964f;
    float m_frameAspect = 2.0f;
    QVector3D m_upTarget;
    bool m_upAnimating = false;
    // The up vector is the camera's own accelerometer reading of the source
    // shown (set from its first record on, cleared when a source opens).
    bool m_upFromReading = false;
    bool m_gyroFollow = false;
    int m_previewRect[4] = {0, 0, 0, 0};
    bool m_previewShown = false;
    bool m_mainViewHidden = false;
    float m_previewParentHeight = 0.0f;

    // ==== Snapshots and preview pictures (GLDrawerSnapshots.cpp) ====
public:
    // GUI thread: the file the next snapshot goes to; empty: the source's
    // preview pictures in the image cache.
    void setSnapshotPath(const QString &path);
    QString snapshotPath() const;
    // The source's preview files in the image cache that exist, in lens
    // order (at most five).
    static QStringList collectPreviewFiles(const Source &source);
    // The pictures of those files as RGB888 images (any thread).
    static QVector<QImage> loadPreviewPictures(const QStringList &files);
    // Render thread: writes frame i of the set to paths[i] (mode 0, the
    // frame's own picture) or the unwrapped set to paths[0] (mode 1).
    void takeSnapshot(const QVector<AVFrame *> &frames, const QStringList &paths, int mode);
    // Waits for the snapshot files still being written.
    void waitForSnapshotWrites() { m_snapshotWriters.waitForDone(); }
    // One read-back picture of an off-screen strategy for the item's
    // view recording.
    void encodeVideoPacket(const uchar *rgb, int width, int height) override;
    // Preview pictures handed to the view's strategy since construction.
    int previewPicturesShown() const { return m_previewPicturesShown.load(); }

protected:
    // Render thread: answers a pending snapshot request with this set.
    void serveSnapshot(const QVector<AVFrame *> &frames);
    void startPreviewPreload();
    // Render thread: a finished preload goes to the current strategy.
    void showPreloadedPictures();
    // Mode 1 of takeSnapshot: the set drawn unwrapped off screen.
    bool writeUnwrappedSnapshot(const QVector<AVFrame *> &frames, const QString &path);
    void finishSnapshot(const QString &path, bool ok);

    // ==== Guarded by m_snapshotLock ====
    mutable std::mutex m_snapshotLock;
    QString m_snapshotPath;
    // m_snapshotPath was set and no frame set has been written to it yet;
    // files asked for before it that no set reached yet either.
    bool m_snapshotUnserved = false;
    QStringList m_waitingSnapshotPaths;
    // Asked for, then cleared before a frame set reached them: never
    // written (not even with the next source's frames); their waiters are
    // told at the next set.
    QStringList m_cancelledSnapshotPaths;

    // ==== Render thread: the preload in flight (its job owns nothing of
    // the drawer; the pictures come back through the future) ====
    QFuture<QVector<QImage>> m_preload;
    bool m_preloadWaiting = false;
    QVector<QImage> m_previewPictures;

    // ==== Any thread ====
    std::atomic<int> m_previewPicturesShown{0};
    // Encodes and writes snapshot pictures off the render thread; waited
    // for by the destructor.
    QThreadPool m_snapshotWriters;
    // ==== Camera player item (GUI thread) ====
public:
    // The source last handed to selectSource; before any, the published one.
    SourcePtr requestedSource() const { return m_requestedSource ? m_requestedSource : published().source; }
    // How many sources have been asked for (selectSource calls).
    quint64 selections() const { return m_selections.load(); }
    // Runs `op` on the render side at the next synchronisation (at once
    // while not linked) and asks for a pass.
    void requestRenderSide(std::function<void()> op) { request(std::move(op)); }

protected:
    SourcePtr m_requestedSource;
    std::atomic<quint64> m_selections{0};

    // ==== Decoding threads, guarded by PassWake::mutex ====
    // The pipeline's road to the next pass. A pipeline is deleted on the
    // pool and its decoding may outlive the drawer: the destructor cuts the
    // road first.
    struct PassWake {
        std::mutex mutex;
        GLDrawer *drawer = nullptr;
    };
    std::shared_ptr<PassWake> m_passWake;
};

// The rotation handed to equirectangular unwrap strategies: the mount's up
// vector and the view's horizontal angle in degrees.
QMatrix4x4 unwrapRotationMatrix(const QVector3D &up, float phiDegrees);

// (phi, theta) of a direction in the drawer's convention; undefined on the
// z axis.
void directionToAngles(const QVector3D &w, double &phi, double &theta);
