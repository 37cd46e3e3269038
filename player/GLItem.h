#pragma once

#include "core/Source.h"
#include "render/Oculus.h"

#include <QDateTime>
#include <QOpenGLDebugMessage>
#include <QPointer>
#include <QQuaternion>
#include <QQuickItem>
#include <QRect>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AudioPlayer;
class GLDrawer;
class GLItemCapture;
class MemoryStream;
struct MemorySourceCallbacks;
class QQuickWindow;
class RenderLink;
class Viewport;

// What the player item tells beyond its fixed interface. It stands beside
// the item, whose own meta-object keeps only the item's fixed members; it
// lives and signals on the item's (GUI) thread, as long as the item.
class GLItemNews : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // Every event record the drawers post, as (type, value), in posting order.
    void eventPosted(int type, int value);
    // A screenshot or snapshot file is complete (ok) or will not come.
    void shotFinished(QString path, bool ok);
    // The item has just asked its window for a pass (a picture is due or
    // the view changed). What moves with the pictures, moved now, is drawn
    // in that same pass.
    void passAsked();
};

// The Qt Quick item that shows the 360-degree view. It owns its drawers and
// their viewports; it lives on the GUI thread, but draws on the scene
// graph's render thread, before Qt Quick draws the rest of the scene.
//
// The render thread reaches the item only through its RenderLink, an object
// of that thread connected to the window: the link takes the requests over
// while the GUI thread is blocked for synchronisation, draws before the
// scene, and lets go of the item (releaseResources, destruction, a new
// window) under a lock the GUI thread waits for, so no frame is ever in the
// item while it goes. The strategies the drawers made on the render thread
// are deleted there, by a render job or when the scene graph is invalidated;
// on a render loop that draws on the GUI thread, at once.
class GLItem : public QQuickItem {
    Q_OBJECT
    // The QML interface is declared in the order of the item's meta-object:
    // pages and the camera player item address its members by that order,
    // so members are only ever added after the last one of their kind.
    Q_PROPERTY(bool m_paused READ isPaused NOTIFY pausedUpdated)
    Q_PROPERTY(int bitrate READ bitrate WRITE setBitrate NOTIFY bitrateUpdated)
    Q_PROPERTY(int initialized READ isInitialized WRITE setInitialized)
    Q_PROPERTY(bool autoReconnect MEMBER autoReconnect)
    Q_PROPERTY(bool soundEnabled READ soundOn WRITE setSoundEnabled NOTIFY soundEnabledUpdated)
    Q_PROPERTY(bool isSeeking READ seeking WRITE writeSeeking)
    // Picture-in-picture does not exist on this platform: the three read
    // as nothing and never change.
    Q_PROPERTY(QRect innerPictureRect READ innerPictureRect NOTIFY innerPictureRectChanged)
    Q_PROPERTY(bool pipActive READ pipActive NOTIFY pipActiveChanged)
    Q_PROPERTY(bool pipSwitched READ pipSwitched NOTIFY pipSwitchedChanged)
    // ---- Added after the interface's properties ----
    Q_PROPERTY(GLItemNews *news READ news CONSTANT)
public:
    explicit GLItem(QQuickItem *parent = nullptr);
    ~GLItem() override;

    // Registers the item as QML type "GLItem" of "ZuvevoruZida" 1.0.
    static void registerQmlType();
    // Any thread: a drawer has work, or a pass has been drawn; the repaint
    // check looks again as soon as the GUI thread is free.
    void wakeRepaintCheck();

    // ==== Invokable from QML, in meta-object order (GUI thread). Render
    // state in GLItem.cpp, playback in GLItemPlayback.cpp, gestures in
    // GLItemGestures.cpp, shots in GLItemCapture.cpp ====
    Q_INVOKABLE virtual void play();
    Q_INVOKABLE virtual void reopen(float pos = 0);
    Q_INVOKABLE virtual void onPressed(double mouseX, double mouseY);
    Q_INVOKABLE virtual void setViewport(double x, double y, double width, double height);
    Q_INVOKABLE virtual void mouseAt(double x, double y);
    Q_INVOKABLE virtual void cameraAutoMove(double x, double y);
    // Not invokable (the camera player item's own is); declared here for
    // its place among the virtual operations, before stopRender.
    virtual void applyDrawerParameters(bool applyAngles, bool applyUp = true);
    Q_INVOKABLE void startRender(bool updateView = true);
    Q_INVOKABLE void restartRender(bool updateView = true);
    Q_INVOKABLE void switchGyro(bool state) { m_gyroOff = state; }
    Q_INVOKABLE bool isGyroOff() const { return m_gyroOff; }
    Q_INVOKABLE float getCurrentVideoTime() const { return float(m_currentTime.load()); }
    Q_INVOKABLE void changeSliderValue(double value);
    Q_INVOKABLE double getVideoProgress() const;
    Q_INVOKABLE void hitPause();
    Q_INVOKABLE void hitPause(bool pauseState);
    Q_INVOKABLE bool isPaused() const { return m_paused; }
    // Only x, y and z are used.
    Q_INVOKABLE void onGyro(double x, double y, double z, double x2 = 0, double y2 = 0, double z2 = 0);
    Q_INVOKABLE virtual void stopRender();
    Q_INVOKABLE void setUpVector(int key_index);
    Q_INVOKABLE float getCurrentTime();
    Q_INVOKABLE float getDuration() const;
    Q_INVOKABLE virtual void mouseMove(double x, double y)
    {
        Q_UNUSED(x)
        Q_UNUSED(y)
    }
    Q_INVOKABLE void onWheel(QPointF delta, double x, double y, bool zoomToPoint = false);
    Q_INVOKABLE void onRelease(double x, double y);
    Q_INVOKABLE void onPinch(double scale, double x, double y);
    Q_INVOKABLE void pinchStart(double x, double y);
    Q_INVOKABLE virtual void actionTouchesMove(float dx, float dy)
    {
        Q_UNUSED(dx)
        Q_UNUSED(dy)
    }
    Q_INVOKABLE void setPhiTheta(double phi, double theta);
    Q_INVOKABLE void onVideoShow(bool show);
    // The first drawer writes its next frame set as the source's preview
    // pictures.
    Q_INVOKABLE void cacheSnapshot();
    Q_INVOKABLE void updateQuality(int to = 0);
    Q_INVOKABLE void changeQualityTo(int to);
    Q_INVOKABLE bool isRenderStopped() const { return m_renderStopped; }
    Q_INVOKABLE int getVideoType() const;
    Q_INVOKABLE void switchCorrections() {}
    Q_INVOKABLE float getFrameRate() const { return m_fps.load(); }
    Q_INVOKABLE float getDrawerFPS() const;
    Q_INVOKABLE void initialize();
    // While paused, waits for the first frame from the new place, or for
    // seekWaitLimitMs() at most, and shows it: the view stays paused.
    Q_INVOKABLE bool seek(float pos);
    // A view screenshot (true) or a source snapshot (false); shotSaved
    // announces the path at once, shotFinished tells when the file is
    // complete (or that none will come).
    Q_INVOKABLE void takeShot(bool isScreenshot = true, QString shot_path = QString(), bool isThumbnail = false);
    Q_INVOKABLE double VideoStreamsQueueSize() const;
    // The lens profile text the drawer falls back on for a stream that
    // brings none of its own; empty switches that off.
    Q_INVOKABLE void setDefaultProfile(QString profile);
    // Also asks for a pass: an idle view draws nothing by itself.
    Q_INVOKABLE void notifyAboutRenderStep();
    Q_INVOKABLE void setViewportRotation(int value) { Q_UNUSED(value) }
    Q_INVOKABLE QString getUrlsFromConfig(QString configContent);
    Q_INVOKABLE void runConfig(QString configContent);
    Q_INVOKABLE bool getMaxTextureError() const { return false; }
    Q_INVOKABLE void setStartRelPos(float newPos) { m_startRelPos = newPos; }
    Q_INVOKABLE float getStartRelPos() const { return m_startRelPos; }
    Q_INVOKABLE void setGrayscaleRender(bool val);
    Q_INVOKABLE void setUnwarpPreview(bool val, int x = 0, int y = 0, int w = 0, int h = 0, int parentHeight = 0);
    Q_INVOKABLE void clickUnwarpPreview(float x_rel, float y_rel = 0.5f);
    Q_INVOKABLE void updateConfigFromFile(QString filename, QString currentUrl = QString());
    Q_INVOKABLE void renderInMyContext();
    // ==== end of the invokable interface ====

    // ---- Virtual operations that are not invokable ----
    // The item's virtual operations keep one fixed order, into which the
    // invokable ones and the slots fall: these three come between the
    // invokable methods and the slots, the others after the slots, and
    // later additions after all of them. Their code stays with its group
    // (capture, playback, gestures).
    virtual bool takeSourceSnapshot(std::string path);
    // In-memory inputs for a drawer's source; false (list untouched) when
    // the item has none.
    virtual bool memoryInputs(QList<MemorySourceCallbacks> &list) const;
    // With the drawer's own flags: whether it took the profile's view and
    // up vector (an up vector animating to the camera's reading is kept).
    // True when the item gives a view of its own afterwards, its requests
    // ending with GLDrawer::itemViewApplied(): a conversion writes no
    // picture drawn before then.
    virtual bool onDrawerProfileApplied(bool updateView, bool updateUp)
    {
        Q_UNUSED(updateView)
        Q_UNUSED(updateUp)
        return false;
    }

    GLItemNews *news() const { return m_news.get(); }

    // ---- Property readers and writers ----
    int bitrate() const { return m_bitrate; }
    int isInitialized() const { return m_initialized ? 1 : 0; }
    void setInitialized(int on) { m_initialized = on != 0; }
    bool soundOn() const { return soundEnabled; }
    void setSoundEnabled(bool on);
    bool seeking() const { return m_isSeeking; }
    // Wakes the drawers even for the value they have: a slider target moved
    // on while seeking is taken at the next pass.
    void setSeeking(bool on);
    // The property writer: an unchanged value changes nothing.
    void writeSeeking(bool on)
    {
        if (on != m_isSeeking)
            setSeeking(on);
    }
    QRect innerPictureRect() const { return QRect(); }
    bool pipActive() const { return false; }
    bool pipSwitched() const { return false; }

    // ---- Render state ----
    int drawerAt(double x, double y) const;
    // While the view goes to a file, the frame sets due in between are fed
    // to the encoder without a frame of the window, which is drawn about
    // this often: its view changes only with a new preview picture, and a
    // software renderer would spend on drawing the window for every
    // converted picture a good part of what the encoder needs. Tests
    // lengthen it.
    static constexpr int kFileOutputWindowMs = 200;
    static void setFileOutputWindowInterval(int ms);

    // ==== Playback control and configuration (GLItemPlayback.cpp; GUI
    // thread unless said otherwise) ====
    // One record per video stream of the first drawer's open source.
    struct FrameInfoRecord {
        float fps;
        int width; // cut down to a multiple of 8
        int height;
    };
    // The loader behind runConfig; the camera player item loads without the
    // cached copies.
    void runConfigInternal(const QString &content, bool useCache);
    void setTrackStreamTime(bool on) { m_trackStreamTime = on; }
    // The stream clock (render thread; any thread may read it).
    void resetStreamClock(int seconds);
    void advanceStreamClock(float frameInterval, qint64 pts);
    QDateTime streamTime() const;
    int seekWaitLimitMs() const { return m_seekWaitLimitMs; }
    void setSeekWaitLimitMs(int ms) { m_seekWaitLimitMs = ms; }

    // ==== Gestures and view control (GLItemGestures.cpp; GUI thread) ====
    // The area the page gave (setViewport), in framebuffer pixels, y from
    // the bottom; empty until then (the first viewport then follows the
    // item).
    QRect viewRect() const;
    void setGrid(int rows, int cols);
    int currentDrawer() const { return m_currentDrawer; }
    void setRememberViewState(bool on) { m_rememberViewState = on; }
    // The last relative gyroscope reading (yaw, folded pitch).
    QPointF gyroReference() const { return QPointF(m_gyroRefYaw, m_gyroRefPitch); }
    bool inertiaActive() const;
    // Render thread, once per frame before the drawers draw.
    void inertiaStep();

    void setPaused(bool paused);

    // ---- What the drawers read and write ----
    GLDrawer *drawer(int index = 0) const;
    int drawerCount() const { return int(m_drawers.size()); }
    Viewport *viewport(int index = 0) const;
    bool videoShown() const { return m_videoShown; }
    double currentTime() const { return m_currentTime; }
    void setCurrentTime(double t) { m_currentTime = t; }
    bool viewEncoding() const { return m_viewEncoding; }
    // The view is encoded no more, but its output is still being finished:
    // its encoder may still take the played input's sound.
    bool outputEnding() const { return m_outputEnding; }
    bool liveOutput() const { return m_liveOutput; }
    bool trackStreamTime() const { return m_trackStreamTime; }
    bool configReloading() const { return m_configReloading; }
    // The render thread replaces the player before its pipeline goes: a
    // call the GUI thread is making on the old one finishes first.
    void setAudioPlayer(AudioPlayer *player)
    {
        std::lock_guard<std::mutex> lock(m_audioLock);
        m_audioPlayer = player;
    }
    AudioPlayer *audioPlayer() const { return m_audioPlayer; }
    QString defaultProfile() const { return m_defaultProfile; }
    // The default profile as of the last synchronisation (render thread).
    QString defaultProfileForRender() const { return m_renderDefaultProfile; }
    bool gyroOff() const { return m_gyroOff; }
    qreal pixelRatio() const { return m_pixelRatio; }
    // The item's height as of the last synchronisation (render thread).
    qreal syncedHeight() const { return m_syncedHeight; }
    int maxTextureSize() const { return m_maxTextureSize; }
    bool isSourceOpened() const { return m_sourceOpened; }
    void setSourceOpened(bool on) { m_sourceOpened = on; }
    // Render side: a drawer opened a source. Reaches the GUI thread queued,
    // behind whatever the drawer reported of the source before it.
    void postSourceOpened();
    // Whether the running output still waits for its own source to open.
    bool outputAwaitsSource() const { return m_outputAwaitsSource; }

    // Render side: emits one of the item's signals to the page, on the
    // item's thread. Inside a frame on that thread (the basic render loop)
    // the page's handlers run once the frame is over, as they do on the
    // threaded loop: a handler may take the item out of its window or
    // delete it, which the frame must not be inside. A report still on its
    // way when the item goes is dropped.
    template<typename... Args, typename... Values> void report(void (GLItem::*signal)(Args...), Values... values)
    {
        onGuiThread([this, signal, values...] { (this->*signal)(values...); });
    }
    template<typename... Args, typename... Values> void report(void (GLItemNews::*signal)(Args...), Values... values)
    {
        GLItemNews *news = m_news.get();
        onGuiThread([news, signal, values...] { (news->*signal)(values...); });
    }
    // Render side: like report(), for news of the source `drawer` shows as
    // its selection `selection`. The news is checked on the GUI thread, when
    // it arrives there: a page that has asked for another source since (it
    // opened the next file) is not told the last one's end or first picture.
    void reportOfSource(const GLDrawer *drawer, quint64 selection, void (GLItem::*signal)());
    void reportOfSource(const GLDrawer *drawer, quint64 selection, void (GLItem::*signal)(int), int value);

    // ==== Capture: screenshots, source snapshots, view recording, 360
    // metadata (GLItemCapture.cpp; its virtual operations are below) ====
    void requestViewScreenshot(QString path, bool thumbnail = false);
    // "<gallery>/Screenshot_<source name>_<local time>.jpg".
    QString defaultScreenshotPath() const;
    // Render thread, each frame after the drawers drew: serves a pending
    // view screenshot.
    void takeViewScreenshot();
    // Waits for the picture files still being written (teardown, tests).
    void waitForCaptureWrites();
    // GUI thread: waits (running the event loop) until the shot or snapshot
    // at `path` is complete, at most `timeoutMs`. False when it failed or
    // did not come in time.
    bool waitForShot(const QString &path, int timeoutMs);
    // ==== end of capture ====

signals:
    void loadingWindowShow(int what);
    void sliderShow(bool show);
    void gyroButtonShow(bool show);
    // The first screen turned.
    void orientationChanged(Qt::ScreenOrientation orientation);
    void bitrateUpdated(int br);
    void soundEnabledUpdated(bool val);
    void videoStarted();
    void videoShow();
    void onProgress(QDateTime time);
    void videoFinished();
    // Never emitted.
    void videoInterrupted();
    void configUpdatedFromNetwork();
    void startActiveRotation();
    void pausedUpdated();
    void streamEOF();
    void framesLost();
    void openInputError();
    void shotSaved(QString path);
    void pauseHit(bool bPaused);
    void seekFinished();
    // A lens profile carried in the stream was applied.
    void profileDetected();
    // Never emitted.
    void startClosingVideo();
    void firstPainted();
    void renderStepPerformed();
    // The picture-in-picture and streaming signals are never emitted.
    void innerPictureRectChanged(QRect rect);
    void pipActiveChanged(bool pipActive);
    void pipSwitchedChanged(bool pipSwitched);
    void streamingChanged(bool isGlStreaming);
    void glVersionDetected(int version);
    // Never emitted.
    void appInactive(bool appIsInactive);

public slots:
    void showLoadingWindow(int what) { emit loadingWindowShow(what); }
    void showSlider(bool show) { emit sliderShow(show); }
    void showGyroButton(bool show) { emit gyroButtonShow(show); }
    virtual void onSnapshotCached(Source *) {}
    void onMessageLogged(QOpenGLDebugMessage message);
    void setBitrate(int br);
    // A drawer played its file through while the view is encoded.
    void decoderVideoFinished();
    void onGyroAbsolute(double yaw, double pitch, double roll);
    void setNoAudioSync(bool value);

public:
    // A drawer played its file to the end of one video stream while another
    // had pictures left: the encoded view could not keep them in step. Not a
    // slot, so that the item's meta-object stays as it is; the drawer posts
    // it with a functor.
    void decoderStreamsOutOfStep();

protected slots:
    virtual void onConfigUpdatedFromNetwork(QByteArray data);
    virtual void onConfigUpdatedFromNetwork2();
    // Render thread, through the link: the frame before the scene.
    virtual void paint();

private slots:
    void screenOrientationChanged(Qt::ScreenOrientation orientation) { emit orientationChanged(orientation); }
    void handleWindowChanged(QQuickWindow *win);
    void sceneGraphStop() { m_sceneGraphActive = false; }
    void onScreenChanged();
    void handleTimerTimeout();
    void stateChanged(Qt::ApplicationState state) { Q_UNUSED(state) }
    // The link synchronises the item (syncFromRender) and lets it go; these
    // two are kept for the interface only.
    void sync() {}
    void cleanup() {}
    void oculusOrientationUpdated(QQuaternion);

public:
    // ---- Virtual operations after the slots, in their fixed order ----
    virtual void renderFrame();
    virtual void onSourceSelected(Source) {}
    // Not invokable: a member added to the interface would move the camera
    // player item's members.
    virtual void setDrawerZoom(int drawerIndex, double zoom);
    virtual void frameSkipped() {}
    virtual void setFrameSkipping(bool allowed);
    virtual QVector<FrameInfoRecord> drawerFrameInfo() const;
    // Render thread: each read-back picture of a view recording.
    virtual void encodeVideoPacket(uchar *rgb, int width, int height);
    virtual void startViewRecording(QString path);
    virtual void stopViewRecording();
    // Marks the MP4 file at `path` as spherical; the answer is the path of
    // the spherical file (the same path, also when it was spherical
    // already), empty when it could not be marked.
    virtual QString write360Metadata(QString path);
    // ---- Added after the fixed ones ----
    // The encoded view's file ended with its streams out of step (see
    // decoderStreamsOutOfStep): the output is over, as at the file's end.
    virtual void onOutputStreamsOutOfStep() { emit videoFinished(); }
    // GUI thread: a gesture of the user turned or zoomed a drawer's view.
    virtual void viewMovedByUser() {}
    // GUI thread: starts the encoder's output at `path` as this page's own.
    // News of an output (EditorSettings' encodingError, openOutputError)
    // is only for the page that started it: ownsOutputNews says whether
    // the news being told is, until forgetOwnOutput (the page has closed).
    void startOwnOutput(const QString &path);
    bool ownsOutputNews() const;
    void forgetOwnOutput() { m_ownOutput = 0; }
    // GUI thread: the encoder output this item started last (0: none yet),
    // kept when its page closes.
    unsigned lastStartedOutput() const { return m_lastStartedOutput; }

protected:
    // A subclass brings news of its own kind.
    GLItem(QQuickItem *parent, std::unique_ptr<GLItemNews> news);
    // The item leaves its window: the render thread lets go of it.
    void releaseResources() override;

private:
    friend class RenderLink;
    // The camera player item replaces stopRender and reads the output flags.
    friend class GLItem_ZD;

    // GUI thread: whether a drawer's played-through report is of the
    // output that runs now.
    bool playedThroughReportApplies() const;
    // Render thread, GUI thread blocked (through the link).
    void syncFromRender();
    // Render thread, through the link, context current and outside the
    // window's frames: the drawers take their due frame sets and hand them
    // to the encoder without drawing the window.
    void feedPictures();
    // GUI thread: whether the pass now due may be such a feed. Only while
    // the view goes to a file, whose pictures nobody watches one by one,
    // and only with nothing for the window to show or take over.
    bool feedsOffWindow(qint64 now) const;
    // Asks the window for a pass when a drawer has work, and times the next
    // look (the repaint timer); sleeps while nothing is due.
    void requestRepaint();
    // GUI thread: a repaint asked of `win` from outside goes to the players
    // drawing in it; false when none does.
    static bool routeWindowRepaint(QQuickWindow *win);
    // Render thread, context current: the scene graph goes away.
    void releaseGLResources();
    bool openGLReady();
    // GUI thread: connects a new link to `win` / lets the render thread go.
    void attachRenderLink(QQuickWindow *win);
    void detachRenderLink();
    // Runs `op` on the GUI thread: at once when called there outside a frame,
    // else queued behind what the render side reported before.
    void onGuiThread(std::function<void()> op);
    // Gestures: the drawer a point of the item addresses, the gyroscope, the
    // grid of viewports.
    void applyGyro(double yaw, double pitch, double roll);
    void layoutViewports(int x, int y, int width, int height);
    // Render thread, GUI thread blocked: applies a pending layout.
    void takeViewportLayout();

    // ==== GUI thread ====
    // Read by the render thread too.
    std::atomic<bool> m_trackStreamTime{false};
    std::atomic<bool> m_configReloading{false};
    std::atomic<bool> m_viewEncoding{false};
    // Raised before the view stops being encoded, lowered once its output
    // has been finished.
    std::atomic<bool> m_outputEnding{false};
    std::atomic<bool> m_liveOutput{false};
    // The encoder output this page started (EncoderController's number; 0:
    // none since the page opened).
    unsigned m_ownOutput = 0;
    unsigned m_lastStartedOutput = 0;
    // A view output started and no source has opened for it yet: a
    // played-through report still queued from the source before (a drawer
    // reports its end at every pass until it is stopped) is not this output's.
    bool m_outputSourcePending = false;
    // Set (GUI thread) when an output starts that plays a source of its
    // own, cleared by the render side once that source opens: until then
    // the pictures drawn are the source before's (a paused framing view,
    // say), and none of them may open the output or take its first place.
    std::atomic<bool> m_outputAwaitsSource{false};
    bool autoReconnect = true;
    // Read by the render thread when it opens a source.
    std::atomic<bool> soundEnabled{false};
    bool m_gyroOff = false;
    double m_duration = 0.0;
    double m_tickPeriod = 1.0;
    QTimer m_progressTimer;
    // The scene graph draws only when asked; the item asks whenever a drawer
    // has work. The check runs when the next planned pass falls due, when a
    // request comes in and after each pass, and not at all while nothing
    // is planned (paused, no source, no page).
    QTimer m_repaintTimer;
    QString m_defaultProfile;
    QPointF m_lastPointer;
    Oculus m_oculus;
    // The link of the current window; handed to a render job when the item
    // lets the render thread go.
    std::unique_ptr<RenderLink> m_link;
    QPointer<QQuickWindow> m_linkWindow;

    // ==== GUI thread: playback control and configuration ====
    float m_startRelPos = 0.0f;
    float m_lastPosition = 0.0f;
    int m_bitrate = 0;
    int m_seekWaitLimitMs = 5000;
    // Never set in this program.
    QList<MemoryStream *> m_memoryInputs;

    // ==== GUI thread: gestures and view control ====
    int m_currentDrawer = 0;
    bool m_rememberViewState = true;
    float m_gyroRefYaw = 0.0f;
    float m_gyroRefPitch = 0.0f;
    QRect m_viewRect;
    float m_viewportSpacing = 0.0f;
    int m_gridRows = 1;
    int m_gridCols = 1;
    // Pinch reference per drawer (0 after a pinch start).
    std::vector<double> m_pinchScale;

    // ==== Guarded by m_gestureLock: the drag inertia (GUI thread adds,
    // render thread steps) and the viewport layout the render thread takes
    // over at synchronisation ====
    struct DragVelocity {
        bool active = false;
        float averageX = 0.0f;
        float averageY = 0.0f;
        int capacity = 5;
        std::vector<float> historyX;
        std::vector<float> historyY;
        void add(float dx, float dy);
    };
    struct ViewportRect {
        int x, y, width, height;
    };
    mutable std::mutex m_gestureLock;
    DragVelocity m_dragVelocity;
    std::vector<ViewportRect> m_pendingLayout;
    bool m_layoutPending = false;
    bool m_layoutSet = false;

    // ==== Guarded by m_clockLock: the stream clock (render thread writes) ====
    mutable std::mutex m_clockLock;
    qint64 m_clockLastPts = -1;
    qint64 m_clockLastEmit = 0;
    QDateTime m_streamTime;

    // ==== Owned; the GUI thread adds and removes, the render thread uses
    // them only inside a frame of the link ====
    std::vector<std::unique_ptr<GLDrawer>> m_drawers;
    std::vector<std::unique_ptr<Viewport>> m_viewports;

    // ==== Render thread (written at synchronisation or inside a frame) ====
    bool m_sourceOpened = false;
    bool m_glInfoRead = false;
    int m_maxTextureSize = 0;
    qreal m_pixelRatio = 1.0;
    qreal m_syncedHeight = 0.0;
    QString m_renderDefaultProfile;
    // The item's area in framebuffer pixels (y from the bottom), taken while
    // the GUI thread is blocked for synchronisation.
    QRect m_syncedRect;
    qint64 m_previousFrameMs = 0;
    double m_averageFrameMs = 0.0;

    // ==== Guarded by m_viewRectsLock: viewport areas for hit tests ====
    struct ViewRect {
        QRect rect; // framebuffer pixels, y from the bottom
        bool enabled = false;
    };
    mutable std::mutex m_viewRectsLock;
    std::vector<ViewRect> m_viewRects;
    qreal m_viewRectsRatio = 1.0;

    // ==== Any thread (atomics) ====
    std::atomic<bool> m_sceneGraphActive{true};
    std::atomic<bool> m_glUnavailable{false};
    std::atomic<bool> m_videoShown{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_isSeeking{false};
    std::atomic<double> m_currentTime{0.0};
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_renderStopped{true};
    std::atomic<AudioPlayer *> m_audioPlayer{nullptr};
    // ---- m_audioLock: held by whoever calls the audio player or replaces
    // it (its pipeline is deleted on another thread right after) ----
    std::mutex m_audioLock;
    // Epoch ms at which initialize() started the frame clock (0: not yet).
    std::atomic<qint64> m_frameClockStart{0};
    std::atomic<float> m_fps{0.0f};
    std::atomic<bool> m_renderStepNotify{false};
    // Epoch ms of the update() or feed not yet answered by a
    // synchronisation or the feed itself (0: none). Asking again before
    // then would make the render loop draw one more frame after the one
    // asked for.
    std::atomic<qint64> m_passRequestedAt{0};
    // Epoch ms of the last frame the item drew in its window (0: none).
    std::atomic<qint64> m_windowPassAt{0};
    // A wake of the repaint check is on its way to the GUI thread.
    std::atomic<bool> m_repaintWakePosted{false};
    // Set by a frame drawn on the GUI thread (the basic render loop), cleared
    // when a frame is swapped. That loop also draws for an update request
    // nobody marked (one left over after an expose already drew), and does
    // not swap such a frame: what it drew, maybe the pass asked for, is
    // never shown unless a pass is asked for again.
    std::atomic<bool> m_drawnUnshown{false};

    // ==== Owned, GUI thread; made before the capture state, which listens
    // to it ====
    std::unique_ptr<GLItemNews> m_news;

    // ==== Capture state (its own locks and threads, GLItemCapture.cpp) ====
    friend class GLItemCapture;
    std::unique_ptr<GLItemCapture> m_capture;
};
