#pragma once

#include "core/Source.h"
#include "render/Oculus.h"

#include <QPointer>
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
class QQuickWindow;
class RenderLink;
class Viewport;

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
    Q_PROPERTY(bool m_paused READ isPaused NOTIFY pausedUpdated)
    Q_PROPERTY(int initialized READ isInitialized WRITE setInitialized)
    Q_PROPERTY(bool autoReconnect MEMBER autoReconnect)
    Q_PROPERTY(bool isSeeking READ seeking WRITE setSeeking)
public:
    explicit GLItem(QQuickItem *parent = nullptr);
    ~GLItem() override;

    // Registers the item as QML type "GLItem" of "ZuvevoruZida" 1.0.
    static void registerQmlType();

    // ---- Render state (QML) ----
    Q_INVOKABLE void initialize();
    Q_INVOKABLE void startRender(bool updateView = true);
    Q_INVOKABLE void restartRender(bool updateView = true);
    Q_INVOKABLE virtual void stopRender();
    Q_INVOKABLE bool isRenderStopped() const { return m_renderStopped; }
    Q_INVOKABLE void renderInMyContext();
    // Also asks for a pass: an idle view draws nothing by itself.
    Q_INVOKABLE void notifyAboutRenderStep();
    Q_INVOKABLE void onVideoShow(bool shown);
    Q_INVOKABLE double getFrameRate() const { return m_fps.load(); }

    // ---- Drag and wheel (the page's mouse area forwards item coordinates) ----
    Q_INVOKABLE virtual void onPressed(double x, double y);
    Q_INVOKABLE virtual void mouseAt(double x, double y);
    Q_INVOKABLE void onWheel(QPointF delta, double x, double y, bool zoomToPoint = false);
    Q_INVOKABLE void setPhiTheta(double phi, double theta);
    int drawerAt(double x, double y) const;

    bool isPaused() const { return m_paused; }
    void setPaused(bool paused);
    int isInitialized() const { return m_initialized ? 1 : 0; }
    void setInitialized(int on) { m_initialized = on != 0; }
    bool seeking() const { return m_isSeeking; }
    void setSeeking(bool on);

    // ---- What the drawers read and write ----
    GLDrawer *drawer(int index = 0) const;
    int drawerCount() const { return int(m_drawers.size()); }
    Viewport *viewport(int index = 0) const;
    bool videoShown() const { return m_videoShown; }
    bool soundOn() const { return soundEnabled; }
    double currentTime() const { return m_currentTime; }
    void setCurrentTime(double t) { m_currentTime = t; }
    bool viewEncoding() const { return m_viewEncoding; }
    bool liveOutput() const { return m_liveOutput; }
    bool trackStreamTime() const { return m_trackStreamTime; }
    bool configReloading() const { return m_configReloading; }
    void setAudioPlayer(AudioPlayer *player) { m_audioPlayer = player; }
    AudioPlayer *audioPlayer() const { return m_audioPlayer; }
    QString defaultProfile() const { return m_defaultProfile; }
    void setDefaultProfile(const QString &text);
    // The default profile as of the last synchronisation (render thread).
    QString defaultProfileForRender() const { return m_renderDefaultProfile; }
    bool gyroOff() const { return m_gyroOff; }
    qreal pixelRatio() const { return m_pixelRatio; }
    // The item's height as of the last synchronisation (render thread).
    qreal syncedHeight() const { return m_syncedHeight; }
    int maxTextureSize() const { return m_maxTextureSize; }
    bool isSourceOpened() const { return m_sourceOpened; }
    void setSourceOpened(bool on) { m_sourceOpened = on; }

    // Render side: emits one of the item's signals to the page. Inside a
    // frame on the item's own thread (the basic render loop) the page's
    // handlers run once the frame is over, as they do on the threaded loop:
    // a handler may take the item out of its window or delete it, which the
    // frame must not be inside.
    template<typename... Args, typename... Values> void report(void (GLItem::*signal)(Args...), Values... values)
    {
        deliver([this, signal, values...] { (this->*signal)(values...); });
    }

    // Virtual hooks of the player item.
    virtual void renderFrame();
    virtual void onSourceSelected(const Source &) {}
    virtual void frameSkipped() {}
    virtual void setFrameSkipping(bool allowed);
    virtual void onDrawerProfileApplied() {}

    // ==== Capture: screenshots, source snapshots, view recording, 360
    // metadata (GLItemCapture.cpp) ====
    // GUI thread. A view screenshot (true) or a source snapshot (false);
    // shotSaved announces the path at once, shotFinished tells when the file
    // is complete (or that none will come).
    Q_INVOKABLE void takeShot(bool isScreenshot = true, QString shot_path = QString(), bool isThumbnail = false);
    // The first drawer writes its next frame set as the source's preview
    // pictures.
    Q_INVOKABLE void cacheSnapshot();
    virtual bool takeSourceSnapshot(std::string path);
    virtual void startViewRecording(QString path);
    virtual void stopViewRecording();
    // Marks the MP4 file at `path` as spherical; the answer is the path of
    // the marked file (the same path), empty when nothing was marked.
    virtual QString write360Metadata(QString path);
    void requestViewScreenshot(QString path);
    // "<gallery>/Screenshot_<source name>_<local time>.jpg".
    QString defaultScreenshotPath() const;
    // Render thread: each read-back picture of a view recording.
    virtual void encodeVideoPacket(uchar *rgb, int width, int height);
    // Render thread, each frame after the drawers drew: serves a pending
    // view screenshot.
    void takeViewScreenshot();
    // Waits for the picture files still being written (teardown, tests).
    void waitForCaptureWrites();
    // GUI thread: waits (running the event loop) until the shot or snapshot
    // at `path` is complete, at most `timeoutMs`. False when it failed, did
    // not come in time, or cannot come now: a source snapshot asked for
    // while the view is unwrapped is answered false at once (it is written
    // once unwrapping ends).
    bool waitForShot(const QString &path, int timeoutMs);
    // ==== end of capture ====

signals:
    void loadingWindowShow(int what);
    void sliderShow(bool show);
    void gyroButtonShow(bool show);
    void videoStarted();
    // A lens profile carried in the stream was applied.
    void profileDetected();
    void videoShow();
    void videoFinished();
    void pausedUpdated();
    void streamEOF();
    void framesLost();
    void openInputError();
    void seekFinished();
    void firstPainted();
    void renderStepPerformed();
    void glVersionDetected(int version);
    // Every event record the drawers post, as (type, value), in posting order.
    void eventPosted(int type, int value);
    // ---- capture ----
    void shotSaved(QString path);
    // A screenshot or snapshot file is complete (ok) or will not come.
    void shotFinished(QString path, bool ok);

public slots:
    void showLoadingWindow(int what) { emit loadingWindowShow(what); }
    void showSlider(bool show) { emit sliderShow(show); }
    void showGyroButton(bool show) { emit gyroButtonShow(show); }
    void decoderVideoFinished() { emit videoFinished(); }
    void onSnapshotCached(Source *) {}

protected:
    // The item leaves its window: the render thread lets go of it.
    void releaseResources() override;

protected slots:
    // Render thread, through the link: the frame before the scene.
    virtual void paint();

private slots:
    void handleWindowChanged(QQuickWindow *win);
    void handleTimerTimeout();
    void requestRepaint();

private:
    friend class RenderLink;

    // Render thread, GUI thread blocked (through the link).
    void sync();
    void sceneGraphStop() { m_sceneGraphActive = false; }
    // Render thread, context current: the scene graph goes away.
    void releaseGLResources();
    bool openGLReady();
    // GUI thread: connects a new link to `win` / lets the render thread go.
    void attachRenderLink(QQuickWindow *win);
    void detachRenderLink();
    void deliver(std::function<void()> emitIt);

    // ==== GUI thread ====
    bool m_trackStreamTime = false;
    bool m_configReloading = false;
    // Read by the render thread every frame.
    std::atomic<bool> m_viewEncoding{false};
    std::atomic<bool> m_liveOutput{false};
    bool autoReconnect = true;
    bool soundEnabled = false;
    bool m_gyroOff = false;
    double m_duration = 0.0;
    double m_tickPeriod = 1.0;
    QTimer m_progressTimer;
    // The scene graph draws only when asked; the item asks whenever a drawer
    // has work, checking at most 10 ms apart (the player page's cadence).
    QTimer m_repaintTimer;
    QString m_defaultProfile;
    QPointF m_lastPointer;
    Oculus m_oculus;
    // The link of the current window; handed to a render job when the item
    // lets the render thread go.
    std::unique_ptr<RenderLink> m_link;
    QPointer<QQuickWindow> m_linkWindow;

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
    // Epoch ms at which initialize() started the frame clock (0: not yet).
    std::atomic<qint64> m_frameClockStart{0};
    std::atomic<float> m_fps{0.0f};
    std::atomic<bool> m_renderStepNotify{false};
    // Epoch ms of the update() not yet answered by a synchronisation (0:
    // none). Asking again before then would make the render loop draw one
    // more frame after the one asked for.
    std::atomic<qint64> m_passRequestedAt{0};
    // Set by a frame drawn on the GUI thread (the basic render loop), cleared
    // when a frame is swapped. That loop also draws for an update request
    // nobody marked (one left over after an expose already drew), and does
    // not swap such a frame: what it drew, maybe the pass asked for, is
    // never shown unless a pass is asked for again.
    std::atomic<bool> m_drawnUnshown{false};

    // ==== Capture state (its own locks and threads, GLItemCapture.cpp) ====
    friend class GLItemCapture;
    std::unique_ptr<GLItemCapture> m_capture;
};
