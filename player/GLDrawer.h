#pragma once

#include "media/FrameData.h"
#include "media/Synchronizer.h"
#include "render/BaseDrawer.h"
#include "render/TextureController.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QVector>
#include <QVector3D>
#include <atomic>

extern "C" {
struct AVFrame;
}

class GLItem;
class PlaybackPipeline;
class ProfileDetector;
class RenderController;
class Viewport;

// The player and renderer behind one view of the player item: opens a
// source through the media pipeline, paces its frame sets, hands them to one
// render strategy and keeps the view state (angles, zoom, up vector).
//
// The object lives on the GUI thread; opening, pacing and drawing run on
// the render thread. Requests cross as plain data written before an atomic
// flag; the render thread tests the flag at its next frame.
class GLDrawer : public BaseDrawer, public ExtendedFrameDataListener {
    Q_OBJECT
public:
    GLDrawer(GLItem *item, int reserved = 0, int viewType = 0);
    ~GLDrawer() override;

    QQuickItem *item() const override;
    qreal itemHeight() const override;

    // ---- Source selection (GUI thread) ----
    void switchQualityTo(int quality);
    void setQualityStep(int step) { m_qualityStep = step; }
    void applyProfileView();
    void setEnabled(bool on);
    bool isEnabled() const { return m_enabled; }
    void setNoAudioSync(bool on);
    void viewAngles(float &phi, float &theta) const
    {
        phi = m_phi;
        theta = m_theta;
    }

    // ---- Frame loop (render thread) ----
    bool render();
    void renderStopped();
    // Deletes the strategies while the GL context is still current (the
    // scene graph is going away).
    void releaseRenderResources();
    bool isReleased() const { return m_released.load(); }
    // Epoch milliseconds from which the next frame pass has work to do
    // (a frame set falls due); 0 while the drawer wants every pass.
    qint64 nextPassDue() const { return m_nextPassDue.load(); }
    void wantNextPass() { m_nextPassDue.store(0); }

    // ---- Steering from the item (GUI thread) ----
    void advanceProgress(int ms);
    void replay();
    void restartFrameClock();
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
    QVector<VideoStreamInfo> frameInfo() const;

    // ---- Camera control ----
    void updateCamera() override;
    void refreshCamera() override;
    void applyViewport() override;
    float zoom() const { return m_zoom; }
    void setZoom(float z);
    void setPhiTheta(float phi, float theta);
    void normalizeViewAngles(bool update);
    void limitToViewCone();
    void rotateBy(float dx, float dy);
    void applyGyroAngles(float yaw, float pitch, float roll);
    void setUpVector(float x, float y, float z);
    void animateUpTo(const QVector3D &target);
    void clickUnwarpPreview(float xRel);
    void setUnwarpPreview(bool show, int x, int y, int w, int h, float parentHeight);
    void viewShift(float &x, float &y) const;
    void setViewShift(float x, float y);
    void updateFrameZoomRatios();
    void stepUpVectorAnimation();
    void updateUnwrapRotation();
    void setVideoShown(bool shown);
    float duration() const;
    bool mainViewHidden() const { return m_mainViewHidden; }
    bool previewShown() const { return m_previewShown; }

    // ---- Introspection for the item and tests ----
    RenderController *mainController() const { return m_mainController; }
    PlaybackPipeline *pipeline() const { return m_synchronizer; }
    bool isConnected() const { return m_connected; }
    int reconnectCount() const { return m_reconnectCount; }
    int frameSkipping() const { return m_frameSkipping; }
    void setFrameSkipping(int allowed) { m_frameSkipping = allowed; }
    float measuredFps() const { return m_fps; }
    // Frame sets shown and dropped (speed or lateness) since construction.
    qint64 framesShown() const { return m_framesShown; }
    qint64 framesDropped() const { return m_framesDropped; }

    void onExtendedFrameData(ExtendedFrameData *data) override;

    // The pacing table: minimum gap in ms between two frame sets, by the
    // pipeline's frame-queue level 0..10.
    static int pacingGap(int queueLevel);

signals:
    void runSource(Source *src, int quality, bool livePart);
    void videoConnected();

public slots:
    void selectVideo_async(Source *source, int quality, bool livePart, float startTime);
    void selectVideo_async(Source *source, int quality, bool livePart) { selectVideo_async(source, quality, livePart, 0.0f); }
    void onConfigUpdatedFromNetwork();
    void onSeekFinished();
    void onProfileDetected(Source *pSource, bool updateView = true, bool updateUp = true,
                           bool profileFromCamera = false);

protected:
    friend class GLDrawerTestAccess;

    // Render-thread steps.
    void selectVideo(bool reconnect);
    void setupVideo();
    void openVideo();
    void clearDecoders();
    void disposePipeline(PlaybackPipeline *old);
    void switchQualityStep(int step);
    void beginQualitySwitch(int target);
    void updateFrame();
    void setupView();
    void drawPlain(int index);
    void drawView(int index);
    void scheduleReconnect();
    void scheduleNextPass(qint64 now, int pacingMs, double latenessMs);
    void onEndOfStream();
    void reportStreamTime();
    void createRenderController(bool keepMain, bool updateCamera);
    void feedProfileDetector(const QVector<AVFrame *> &frames);
    void checkDefaultProfile();
    void updatePreviewController();
    void releaseProfileDetector();
    void post(int type, int value);
    bool isImageSourceRecord(const Source *source) const;
    float pixelRatio() const;

    GLItem *m_item;
    // Source request from the GUI thread: data first, flag last. The
    // pointers are read and written atomically (std::atomic_load/store).
    std::atomic<bool> m_requestPending{false};
    SourcePtr m_pendingSource;
    // The same source re-read by a configuration reload, taken over by the
    // render thread between two frames.
    SourcePtr m_reloadedSource;
    std::atomic<bool> m_sourceReloadPending{false};
    SourcePtr m_lastRequestedSource;
    bool m_livePart = false;
    float m_startTime = 0.0f;
    int m_sourceId = -1;
    bool m_isImageSource = false;

    PlaybackPipeline *m_synchronizer = nullptr;
    PlaybackPipeline *m_nextSynchronizer = nullptr;
    float m_switchPosition = 0.0f;
    std::atomic<int> m_qualityStep{0};

    RenderController *m_mainController = nullptr;
    RenderController *m_secondaryController = nullptr;
    Viewport *m_previewViewport = nullptr;
    ProfileDetector *m_profileDetector = nullptr;

    bool m_connected = false;
    bool m_openPending = false;
    bool m_firstFramePending = false;
    bool m_streamProfileApplied = false;
    bool m_resetItemInitialized = true;
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_justEnabled{false};
    std::atomic<bool> m_released{true};
    std::atomic<bool> m_reconnectArmed{false};
    std::atomic<int> m_reconnectCountdown{-1};
    std::atomic<bool> m_reconnectDue{false};
    std::atomic<int> m_reconnectCount{0};
    bool m_failureReported = false;
    bool m_noAudioSync = false;
    std::atomic<bool> m_snapshotRequested{false};
    QString m_snapshotPath;
    int m_frameSkipping = -1;
    QByteArray m_stillImageFlags;
    int m_lastStreamProfileNumber = 0;

    // Frame loop.
    QElapsedTimer m_playClock;
    double m_mediaTime = 0.0;
    qint64 m_lastFrameTime = 0;
    int m_framesSinceOpen = 0;
    float m_fps = 0.0f;
    qint64 m_fpsWindowStart = 0;
    int m_fpsWindowCount = 0;
    int m_frameSetCapacity = 0;
    std::atomic<bool> m_stepOneFrame{false};
    std::atomic<qint64> m_nextPassDue{0};
    std::atomic<qint64> m_framesShown{0};
    std::atomic<qint64> m_framesDropped{0};

    // View state beyond BaseDrawer's.
    float m_thetaMin = -1.0f;
    float m_thetaMax = -1.0f;
    float m_aspect = 1.0f;
    float m_fieldOfView = 1.5707964f;
    QVector3D m_upTarget;
    bool m_upAnimating = false;
    bool m_gyroFollow = false;
    int m_previewRect[4] = {0, 0, 0, 0};
    bool m_previewShown = false;
    bool m_mainViewHidden = false;
    float m_previewParentHeight = 0.0f;
};

// The rotation handed to equirectangular unwrap strategies: the mount's up
// vector and the view's horizontal angle in degrees.
QMatrix4x4 unwrapRotationMatrix(const QVector3D &up, float phiDegrees);

// (phi, theta) of a direction in the drawer's convention; undefined on the
// z axis.
void directionToAngles(const QVector3D &w, double &phi, double &theta);
