#pragma once

#include "core/Source.h"
#include "render/Oculus.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QRect>
#include <QTimer>
#include <QVector>
#include <atomic>

class AudioPlayer;
class GLDrawer;
class QQuickWindow;
class Viewport;

// The Qt Quick item that shows the 360-degree view. It owns its drawers and
// their viewports; it lives on the GUI thread, but draws on the scene
// graph's render thread, before Qt Quick draws the rest of the scene, by a
// direct connection to the window's before-rendering signal. Invokables
// leave requests that the render thread carries out at its next frame.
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
    Q_INVOKABLE void notifyAboutRenderStep() { m_renderStepNotify = true; }
    Q_INVOKABLE void onVideoShow(bool shown);
    Q_INVOKABLE double getFrameRate() const { return m_fps; }

    // ---- Drag and wheel (the page's mouse area forwards item coordinates) ----
    Q_INVOKABLE virtual void onPressed(double x, double y);
    Q_INVOKABLE virtual void mouseAt(double x, double y);
    Q_INVOKABLE void onWheel(QPointF delta, double x, double y, bool zoomToPoint = false);
    Q_INVOKABLE void setPhiTheta(double phi, double theta);
    int drawerAt(double x, double y) const;

    bool isPaused() const { return m_paused; }
    void setPaused(bool paused) { m_paused = paused; }
    int isInitialized() const { return m_initialized ? 1 : 0; }
    void setInitialized(int on) { m_initialized = on != 0; }
    bool seeking() const { return m_isSeeking; }
    void setSeeking(bool on) { m_isSeeking = on; }

    // ---- What the drawers read and write ----
    GLDrawer *drawer(int index = 0) const { return m_drawers.value(index); }
    int drawerCount() const { return m_drawers.size(); }
    Viewport *viewport(int index = 0) const { return m_viewports.value(index); }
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
    void setDefaultProfile(const QString &text) { m_defaultProfile = text; }
    bool gyroOff() const { return m_gyroOff; }
    qreal pixelRatio() const { return m_pixelRatio; }
    int maxTextureSize() const { return m_maxTextureSize; }
    bool isSourceOpened() const { return m_sourceOpened; }
    void setSourceOpened(bool on) { m_sourceOpened = on; }

    // Virtual hooks of the player item.
    virtual void renderFrame();
    virtual void onSourceSelected(const Source &) {}
    virtual void frameSkipped() {}
    virtual void setFrameSkipping(bool allowed);
    virtual void onDrawerProfileApplied() {}

signals:
    void loadingWindowShow(int what);
    void sliderShow(bool show);
    void gyroButtonShow(bool show);
    void videoStarted();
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

public slots:
    void showLoadingWindow(int what) { emit loadingWindowShow(what); }
    void showSlider(bool show) { emit sliderShow(show); }
    void showGyroButton(bool show) { emit gyroButtonShow(show); }
    void decoderVideoFinished() { emit videoFinished(); }

protected slots:
    virtual void paint();

private slots:
    void handleWindowChanged(QQuickWindow *win);
    void sceneGraphStop() { m_sceneGraphActive = false; }
    void releaseGLResources();
    void sync();
    void handleTimerTimeout();
    void requestRepaint();

private:
    bool openGLReady();

    std::atomic<bool> m_sceneGraphActive{true};
    bool m_trackStreamTime = false;
    bool m_sourceOpened = false;
    bool m_configReloading = false;
    bool m_viewEncoding = false;
    bool m_liveOutput = false;
    bool autoReconnect = true;
    bool soundEnabled = false;
    bool m_gyroOff = false;
    QVector<GLDrawer *> m_drawers;
    QVector<Viewport *> m_viewports;
    std::atomic<bool> m_videoShown{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_isSeeking{false};
    std::atomic<double> m_currentTime{0.0};
    double m_duration = 0.0;
    std::atomic<bool> m_initialized{false};
    bool m_glInfoRead = false;
    bool m_glUnavailable = false;
    std::atomic<bool> m_renderStopped{true};
    int m_maxTextureSize = 0;
    AudioPlayer *m_audioPlayer = nullptr;
    QElapsedTimer m_frameClock;
    float m_fps = 0.0f;
    double m_tickPeriod = 1.0;
    QTimer m_progressTimer;
    // The scene graph draws only when asked; the item asks whenever a drawer
    // has work, checking at most 10 ms apart (the player page's cadence).
    QTimer m_repaintTimer;
    std::atomic<bool> m_renderStepNotify{false};
    QString m_defaultProfile;
    qreal m_pixelRatio = 1.0;
    QPointF m_lastPointer;
    // The item's area in framebuffer pixels (y from the bottom), taken while
    // the GUI thread is blocked for synchronisation.
    QRect m_syncedRect;
    Oculus m_oculus;
};
