#include "player/GLItem.h"

#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "lensdetect/LensProfileDetector.h"
#include "media/encoder/EncoderController.h"
#include "player/GLDrawer.h"
#include "player/GLItemCapture.h"
#include "player/RenderLink.h"
#include "render/GLFunctions.h"
#include "render/RenderController.h"
#include "render/Viewport.h"
#include "stitching/LiveStitchCorrector.h"

#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QThread>
#include <QtQml>
#include <algorithm>
#include <cmath>

namespace {

// How often the window of a file output is drawn (GLItem::kFileOutputWindowMs).
std::atomic<int> g_fileOutputWindowMs{GLItem::kFileOutputWindowMs};

// GUI thread: every player item, for repaints asked of their windows.
std::vector<GLItem *> &playerItems()
{
    static std::vector<GLItem *> items;
    return items;
}

} // namespace

GLItem::GLItem(QQuickItem *parent)
    : GLItem(parent, std::make_unique<GLItemNews>())
{}

GLItem::GLItem(QQuickItem *parent, std::unique_ptr<GLItemNews> news)
    : QQuickItem(parent)
    , m_news(std::move(news))
    , m_capture(std::make_unique<GLItemCapture>(this))
{
    m_viewports.push_back(std::make_unique<Viewport>());
    Viewport *viewport = m_viewports.back().get();
    viewport->setRect(0, 0, 0, 0);
    m_drawers.push_back(std::make_unique<GLDrawer>(this, 0, 0));
    GLDrawer *drawer = m_drawers.back().get();
    viewport->setDrawer(drawer);

    connect(this, &QQuickItem::windowChanged, this, &GLItem::handleWindowChanged);
    connect(&m_progressTimer, &QTimer::timeout, this, &GLItem::handleTimerTimeout);
    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_repaintTimer, &QTimer::timeout, this, &GLItem::requestRepaint);
    // The encoder starts a requested conversion or live stream once the played input shows.
    connect(this, &GLItem::videoStarted, EncoderController::instance(), &EncoderController::onStreamOpened);
    connect(&m_oculus, &Oculus::orientationUpdated, this, &GLItem::oculusOrientationUpdated);
    // The page hears when the first screen turns, whichever way.
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        QScreen *first = screens.first();
        first->setOrientationUpdateMask(Qt::PortraitOrientation | Qt::LandscapeOrientation
                                        | Qt::InvertedPortraitOrientation | Qt::InvertedLandscapeOrientation);
        connect(first, &QScreen::orientationChanged, this, &GLItem::screenOrientationChanged);
    }
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &GLItem::stateChanged);
    drawer->setEnabled(true);
    playerItems().push_back(this);
    Lib360Utils::instance()->setRepaintRoute(&GLItem::routeWindowRepaint);
}

GLItem::~GLItem()
{
    // The base class still announces its window going away; this part of
    // the object must not hear it.
    disconnect(this, &QQuickItem::windowChanged, this, &GLItem::handleWindowChanged);
    std::vector<GLItem *> &items = playerItems();
    items.erase(std::remove(items.begin(), items.end(), this), items.end());
    detachRenderLink();
    m_repaintTimer.stop();
    m_progressTimer.stop();
    // ---- capture: pictures being written finish first ----
    waitForCaptureWrites();
    m_drawers.clear();
    m_viewports.clear();
}

void GLItem::registerQmlType()
{
    // Two-lens sources whose profile asks for it play with live seam correction.
    installLiveStitching();
    // Sources on the auto-detect profile, or without the profile their
    // stream should bring, get their lens circles found in the picture.
    zd::lensdetect::installLensDetection();
    qmlRegisterType<GLItem>("ZuvevoruZida", 1, 0, "GLItem");
}

GLDrawer *GLItem::drawer(int index) const
{
    return index >= 0 && index < int(m_drawers.size()) ? m_drawers[size_t(index)].get() : nullptr;
}

Viewport *GLItem::viewport(int index) const
{
    return index >= 0 && index < int(m_viewports.size()) ? m_viewports[size_t(index)].get() : nullptr;
}

void GLItem::setPaused(bool paused)
{
    const bool resumed = m_paused.exchange(paused) && !paused;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        // The time spent paused is no lateness.
        if (resumed)
            d->restartFrameClock();
        d->wantNextPass();
    }
}

void GLItem::setSeeking(bool on)
{
    // Before the flag: a pass that sees the new seek must not take the
    // target for one already reached.
    if (on)
        for (const std::unique_ptr<GLDrawer> &d : m_drawers)
            if (d)
                d->forgetSliderSeek();
    m_isSeeking = on;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
}

void GLItem::setDefaultProfile(QString profile)
{
    m_defaultProfile = profile;
    // Without a window no synchronisation hands it over: the render side
    // is this thread.
    if (!window())
        m_renderDefaultProfile = profile;
}

// ---------------------------------------------------------------------------
// Render-thread hookup

void GLItem::handleWindowChanged(QQuickWindow *win)
{
    setFlag(ItemHasContents, true);
    if (!win)
        return;
    attachRenderLink(win);
    win->setClearBeforeRendering(false);
    qDebug() << "mWindow: " << win;
    connect(win, &QWindow::xChanged, this, &GLItem::onScreenChanged, Qt::UniqueConnection);
    connect(win, &QWindow::yChanged, this, &GLItem::onScreenChanged, Qt::UniqueConnection);
    requestRepaint();
}

void GLItem::attachRenderLink(QQuickWindow *win)
{
    if (m_link && m_linkWindow == win)
        return;
    detachRenderLink();
    // Each window is asked afresh whether it draws with OpenGL.
    m_glUnavailable = false;
    m_link = std::make_unique<RenderLink>(this);
    m_linkWindow = win;
    RenderLink *link = m_link.get();
    connect(win, &QQuickWindow::beforeSynchronizing, link, &RenderLink::synchronize, Qt::DirectConnection);
    connect(win, &QQuickWindow::beforeRendering, link, &RenderLink::render, Qt::DirectConnection);
    connect(win, &QQuickWindow::frameSwapped, link, &RenderLink::swapped, Qt::DirectConnection);
    connect(win, &QQuickWindow::sceneGraphInvalidated, link, &RenderLink::invalidate, Qt::DirectConnection);
    connect(win, &QQuickWindow::sceneGraphAboutToStop, link, &RenderLink::aboutToStop, Qt::DirectConnection);
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->setLinked(true);
}

void GLItem::detachRenderLink()
{
    if (!m_link)
        return;
    m_link->detach(float(m_currentTime.load()));
    std::unique_ptr<RenderLink> link = std::move(m_link);
    QQuickWindow *win = m_linkWindow.data();
    m_linkWindow = nullptr;
    if (!win) {
        // No window, no render thread that could still hold the link.
        link.reset();
        return;
    }
    // A window that draws on this thread (the basic render loop) may be
    // going away, with no render job to run any more and its context shared
    // with other windows: the strategies go now, with that context current.
    if (link->releaseNow(win))
        return;
    RenderLink::deleteOnRenderThread(std::move(link), win);
}

bool GLItem::playedThroughReportApplies() const
{
    if (!m_viewEncoding || m_outputSourcePending) {
        qDebug() << "[GLItem]: A played-through report of an earlier view is dropped"
                 << (m_viewEncoding ? "(its output's source is not open yet)" : "(no output runs)");
        return false;
    }
    return true;
}

void GLItem::decoderVideoFinished()
{
    if (playedThroughReportApplies())
        emit videoFinished();
}

void GLItem::decoderStreamsOutOfStep()
{
    if (playedThroughReportApplies())
        onOutputStreamsOutOfStep();
}

void GLItem::postSourceOpened()
{
    // Pictures from now on are the opened source's: an output waiting for
    // its source takes them from the first on.
    m_outputAwaitsSource = false;
    QMetaObject::invokeMethod(
        this, [this] { m_outputSourcePending = false; }, Qt::QueuedConnection);
}

void GLItem::onGuiThread(std::function<void()> op)
{
    // Queued with the item as the call's context: a call still on its way
    // when the item goes is dropped with it. (A signal emitted on the render
    // thread reached the page's handlers through a relay object of the QML
    // engine, which was never freed when the item went first.)
    if (QThread::currentThread() != thread() || RenderLink::inFrame())
        QMetaObject::invokeMethod(this, std::move(op), Qt::QueuedConnection);
    else
        op();
}

void GLItem::reportOfSource(const GLDrawer *drawer, quint64 selection, void (GLItem::*signal)())
{
    onGuiThread([this, drawer, selection, signal] {
        // Drawers live as long as the item.
        if (drawer->selections() == selection)
            (this->*signal)();
    });
}

void GLItem::reportOfSource(const GLDrawer *drawer, quint64 selection, void (GLItem::*signal)(int), int value)
{
    onGuiThread([this, drawer, selection, signal, value] {
        if (drawer->selections() == selection)
            (this->*signal)(value);
    });
}

void GLItem::onScreenChanged()
{
    // Moved to another place or screen: the main window draws afresh there.
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
    Lib360Utils::instance()->updateWin();
}

void GLItem::onMessageLogged(QOpenGLDebugMessage message)
{
    qDebug() << message;
}

void GLItem::releaseResources()
{
    detachRenderLink();
}

bool GLItem::openGLReady()
{
    if (m_glUnavailable)
        return false;
    QQuickWindow *win = window();
    QSGRendererInterface *ri = win ? win->rendererInterface() : nullptr;
    if (!ri)
        return false;
    // Another scene-graph backend (software, Vulkan...) has no GL context
    // to draw into: the item stays inactive instead of crashing.
    if (ri->graphicsApi() != QSGRendererInterface::OpenGL || !QOpenGLContext::currentContext()) {
        m_glUnavailable = true;
        qWarning("GLItem: the scene graph does not render with OpenGL; the 360 view is disabled");
        return false;
    }
    return true;
}

void GLItem::paint()
{
    m_sceneGraphActive = true;
    m_windowPassAt = QDateTime::currentMSecsSinceEpoch();
    if (!openGLReady())
        return;
    QQuickWindow *win = window();
    m_pixelRatio = win->effectiveDevicePixelRatio();
    win->resetOpenGLState();
    renderFrame();
    win->resetOpenGLState();
}

void GLItem::feedPictures()
{
    // The feed asked for has come, whatever it finds.
    m_passRequestedAt = 0;
    // What the GUI thread asked for since it chose the feed (a stop, a new
    // source or output) waits for the window's synchronisation; until it is
    // taken over, the drawers would go on with what they had, into another
    // output.
    if (!m_viewEncoding || m_liveOutput || m_renderStopped || !m_glInfoRead || !openGLReady())
        return;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (!d || d->requestsWaiting() || !d->mayFeed())
            return;
    QQuickWindow *win = window();
    win->resetOpenGLState();
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d && !d->feed())
            break;
    win->resetOpenGLState();
}

void GLItem::syncFromRender()
{
    m_passRequestedAt = 0;
    QQuickWindow *win = window();
    if (!win)
        return;
    const qreal r = win->effectiveDevicePixelRatio();
    const QRectF area = mapRectToScene(boundingRect());
    m_syncedRect = QRect(qRound(area.x() * r), qRound((win->height() - area.bottom()) * r), qRound(area.width() * r),
                         qRound(area.height() * r));
    m_syncedHeight = height();
    m_renderDefaultProfile = m_defaultProfile;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->synchronize();
    takeViewportLayout();
    std::vector<ViewRect> rects;
    for (const std::unique_ptr<Viewport> &v : m_viewports) {
        ViewRect vr;
        if (v) {
            vr.rect = QRect(v->x, v->y, v->width, v->height);
            auto *d = dynamic_cast<GLDrawer *>(v->drawer);
            vr.enabled = v->enabled && d && d->isEnabled();
        }
        rects.push_back(vr);
    }
    std::lock_guard<std::mutex> lock(m_viewRectsLock);
    m_viewRects = std::move(rects);
    m_viewRectsRatio = r;
}

void GLItem::renderFrame()
{
    auto *f = zd::gl();
    if (!f)
        return;
    if (!m_glInfoRead) {
        GLint size = 0;
        GLint major = 0;
        f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        QOpenGLContext *ctx = QOpenGLContext::currentContext();
        major = ctx ? ctx->format().majorVersion() : 0;
        // The context's reported format can be the requested one; ask GL.
        GLint queried = 0;
        f->glGetIntegerv(0x821B /* GL_MAJOR_VERSION */, &queried);
        if (f->glGetError() == GL_NO_ERROR && queried > 0)
            major = queried;
        m_maxTextureSize = size;
        qDebug() << "opengl major version:" << major;
        report(&GLItem::glVersionDetected, int(major));
        UnwrapSettings unwrap = Config::instance()->unwrapSettings();
        unwrap.class_ = major < 3 ? 1 : 2;
        Config::instance()->setUnwrapSettings(unwrap);
        setFrameSkipping(true);
        zd::setMaxTextureSize(size);
        m_glInfoRead = true;
    }
    if (m_drawers.empty())
        m_currentTime = 0.0;

    // The first viewport follows the item's area until the page lays the
    // viewports out itself (setViewport).
    bool followItem;
    {
        std::lock_guard<std::mutex> lock(m_gestureLock);
        followItem = !m_layoutSet;
    }
    Viewport *v = viewport(0);
    if (followItem && v && !m_syncedRect.isEmpty()
        && (v->x != m_syncedRect.x() || v->y != m_syncedRect.y() || v->width != m_syncedRect.width()
            || v->height != m_syncedRect.height())) {
        v->setRect(m_syncedRect.x(), m_syncedRect.y(), m_syncedRect.width(), m_syncedRect.height());
        if (GLDrawer *d = drawer(0))
            d->refreshCamera();
    }

    f->glDisable(GL_DEPTH_TEST);
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

    // An exponential average over about 40 frames.
    const qint64 clockStart = m_frameClockStart.load();
    if (clockStart > 0) {
        const qint64 t = QDateTime::currentMSecsSinceEpoch() - clockStart;
        const double interval = double(qint64(t - m_previousFrameMs));
        m_previousFrameMs = t;
        m_averageFrameMs = interval * 2.0 / 41.0 + m_averageFrameMs * 39.0 / 41.0;
        if (m_averageFrameMs > 0.0)
            m_fps = float(1000.0 / m_averageFrameMs);
    }

    inertiaStep();
    // ---- capture: a pending view screenshot, before the drawers draw ----
    takeViewScreenshot();
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        if (m_renderStopped)
            d->renderStopped();
        else
            d->render();
    }
    if (m_renderStepNotify.exchange(false))
        emit renderStepPerformed();
    f->glFinish();
}

void GLItem::setFrameSkipping(bool allowed)
{
    // ---- capture: a view being recorded skips no frame set, whoever asks ----
    if (m_viewEncoding)
        allowed = false;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->setFrameSkipping(allowed ? 1 : 0);
}

void GLItem::releaseGLResources()
{
    // Render thread, context current: the strategies' programs, textures
    // and buffers go with it.
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->releaseRenderResources();
}

// ---------------------------------------------------------------------------
// Render state and progress (GUI thread)

void GLItem::initialize()
{
    if (m_initialized)
        return;
    m_duration = 0.0;
    m_tickPeriod = 0.04;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        m_duration = std::max(m_duration, double(d->duration()));
    }
    m_progressTimer.start(int(1000 * m_tickPeriod));
    m_frameClockStart = QDateTime::currentMSecsSinceEpoch();
    m_initialized = true;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
}

void GLItem::handleTimerTimeout()
{
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->advanceProgress(int(1000 * m_tickPeriod));
    if (!m_paused && !m_isSeeking && m_currentTime >= m_duration)
        m_currentTime = 0.0;
}

void GLItem::startRender(bool)
{
    m_renderStopped = false;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
    requestRepaint();
}

void GLItem::restartRender(bool updateView)
{
    stopRender();
    startRender(updateView);
}

void GLItem::stopRender()
{
    if (m_renderStopped)
        return;
    m_renderStopped = true;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        const GLDrawer::Published p = d->published();
        const SourcePtr source = p.source;
        if (!source || source->isPlaceholder())
            break;
        std::shared_ptr<SourceViewState> state = Config::instance()->sourceState(source->uid);
        SourceViewState s = state ? *state : SourceViewState{0, 0, 0, 0, 0, 1.0f, QVector3D()};
        s.id = source->uid;
        s.scale = p.zoom;
        s.phi = p.phi;
        s.theta = p.theta;
        s.x = p.shiftX;
        s.y = p.shiftY;
        s.up = p.up;
        Config::instance()->saveSourceState(s);
    }
    if (!m_videoShown) {
        m_videoShown = true;
        for (const std::unique_ptr<GLDrawer> &d : m_drawers)
            if (d)
                d->setVideoShown(true);
    }
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
    requestRepaint();
}

void GLItem::onVideoShow(bool shown)
{
    m_videoShown = shown;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->setVideoShown(shown);
}

void GLItem::notifyAboutRenderStep()
{
    m_renderStepNotify = true;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
}

void GLItem::renderInMyContext()
{
    if (m_sceneGraphActive)
        return;
    qDebug("void GLItem::renderInMyContext()");
    requestRepaint();
    m_sceneGraphActive = true;
}

void GLItem::requestRepaint()
{
    // Cleared before the drawers are read: whatever they publish from now
    // on wakes the check again.
    m_repaintWakePosted = false;
    QQuickWindow *win = window();
    if (!win || m_glUnavailable || !m_link) {
        m_repaintTimer.stop();
        return;
    }
    // A pass is asked for only when a drawer has work: a frame set falls
    // due, a request or view change came in, a seek runs, or a stopped view
    // still has to release its drawers. Paused or unchanged, nothing is
    // drawn and the check sleeps until a request wakes it.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A frame drawn but not swapped is drawn again; a page waiting for a
    // render step gets a frame even while the view is stopped.
    qint64 due = m_isSeeking || m_drawnUnshown || m_renderStepNotify ? 0 : GLDrawer::kNoPassDue;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        if (m_renderStopped && d->isReleased())
            continue;
        due = std::min(due, std::max<qint64>(d->nextPassDue(), 0));
    }
    qint64 next = due;
    if (due <= now) {
        // One update() per pass: the render loop answers it with one
        // synchronisation, and the pass wakes the check when it has drawn;
        // one lost (the window not shown) is asked for again.
        qint64 asked = m_passRequestedAt.load();
        if (asked == 0 || now - asked > 100) {
            asked = now;
            m_passRequestedAt = now;
            if (feedsOffWindow(now)) {
                // Queued, also where the feed would run at once (the basic
                // render loop): the check may be called half-way through a
                // change of the item.
                QMetaObject::invokeMethod(
                    this,
                    [this, now] {
                        QQuickWindow *w = window();
                        if (!w || !m_link || (feedsOffWindow(now) && m_link->postFeed(w)))
                            return;
                        // Asked for something meanwhile, or not exposed (the
                        // frame comes once it is).
                        w->update();
                        emit m_news->passAsked();
                    },
                    Qt::QueuedConnection);
            } else {
                win->update();
                emit m_news->passAsked();
            }
        }
        next = asked + 101;
    }
    if (next == GLDrawer::kNoPassDue) {
        m_repaintTimer.stop();
        return;
    }
    m_repaintTimer.start(int(qBound<qint64>(1, next - now, 1000)));
}

void GLItem::setFileOutputWindowInterval(int ms)
{
    g_fileOutputWindowMs.store(std::max(0, ms));
}

bool GLItem::feedsOffWindow(qint64 now) const
{
    if (!m_viewEncoding || m_liveOutput || m_renderStopped || m_isSeeking || m_drawnUnshown || m_renderStepNotify)
        return false;
    const qint64 drawn = m_windowPassAt.load();
    if (drawn <= 0 || now - drawn >= g_fileOutputWindowMs.load())
        return false;
    // A request waits for the window's synchronisation; a window that
    // shows more than an output's preview (a view being recorded, the
    // preview strip) is drawn for every frame set.
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (!d || d->requestsWaiting() || !d->windowShowsOutputPreviewOnly())
            return false;
    return true;
}

void GLItem::wakeRepaintCheck()
{
    if (m_repaintWakePosted.exchange(true))
        return;
    // Queued even on the GUI thread: a drawer may ask from inside a frame
    // or half-way through a change of the item.
    QMetaObject::invokeMethod(
        this, [this] { requestRepaint(); }, Qt::QueuedConnection);
}

bool GLItem::routeWindowRepaint(QQuickWindow *win)
{
    if (!win || QThread::currentThread() != win->thread())
        return false;
    bool taken = false;
    for (GLItem *item : playerItems()) {
        if (item->window() != win || !item->m_link || item->m_glUnavailable)
            continue;
        taken = true;
        item->requestRepaint();
    }
    return taken;
}
