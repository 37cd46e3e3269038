#include "player/GLItem.h"

#include "core/Config.h"
#include "player/GLDrawer.h"
#include "render/GLFunctions.h"
#include "render/Viewport.h"

#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QtQml>
#include <cmath>

GLItem::GLItem(QQuickItem *parent) : QQuickItem(parent)
{
    auto *viewport = new Viewport;
    viewport->setRect(0, 0, 0, 0);
    m_viewports.append(viewport);
    auto *drawer = new GLDrawer(this, 0, 0);
    m_drawers.append(drawer);
    viewport->setDrawer(drawer);

    connect(this, &QQuickItem::windowChanged, this, &GLItem::handleWindowChanged);
    connect(&m_progressTimer, &QTimer::timeout, this, &GLItem::handleTimerTimeout);
    m_repaintTimer.setInterval(10);
    m_repaintTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_repaintTimer, &QTimer::timeout, this, &GLItem::requestRepaint);
    drawer->setEnabled(true);
}

GLItem::~GLItem()
{
    // The base class still announces its window going away; this part of
    // the object must not hear it, nor the render thread's signals.
    disconnect(this, &QQuickItem::windowChanged, this, &GLItem::handleWindowChanged);
    if (QQuickWindow *win = window())
        win->disconnect(this);
    m_repaintTimer.stop();
    m_progressTimer.stop();
    qDeleteAll(m_drawers);
    m_drawers.clear();
    qDeleteAll(m_viewports);
    m_viewports.clear();
}

void GLItem::registerQmlType()
{
    qmlRegisterType<GLItem>("ZuvevoruZida", 1, 0, "GLItem");
}

void GLItem::handleWindowChanged(QQuickWindow *win)
{
    setFlag(ItemHasContents, true);
    if (!win)
        return;
    connect(win, &QQuickWindow::beforeRendering, this, &GLItem::paint, Qt::DirectConnection);
    connect(win, &QQuickWindow::sceneGraphAboutToStop, this, &GLItem::sceneGraphStop, Qt::DirectConnection);
    connect(win, &QQuickWindow::sceneGraphInvalidated, this, &GLItem::releaseGLResources, Qt::DirectConnection);
    connect(win, &QQuickWindow::beforeSynchronizing, this, &GLItem::sync, Qt::DirectConnection);
    win->setClearBeforeRendering(false);
    qDebug() << "mWindow: " << win;
    m_repaintTimer.start();
}

bool GLItem::openGLReady()
{
    if (m_glUnavailable)
        return false;
    QQuickWindow *win = window();
    QSGRendererInterface *ri = win ? win->rendererInterface() : nullptr;
    // Another scene-graph backend (software, Vulkan...) has no GL context
    // to draw into: the item stays inactive instead of crashing.
    if (!ri || ri->graphicsApi() != QSGRendererInterface::OpenGL || !QOpenGLContext::currentContext()) {
        m_glUnavailable = true;
        qWarning("GLItem: the scene graph does not render with OpenGL; the 360 view is disabled");
        return false;
    }
    return true;
}

void GLItem::paint()
{
    m_sceneGraphActive = true;
    if (!openGLReady())
        return;
    if (QQuickWindow *win = window())
        m_pixelRatio = win->effectiveDevicePixelRatio();
    QQuickWindow *win = window();
    win->resetOpenGLState();
    renderFrame();
    win->resetOpenGLState();
}

void GLItem::sync()
{
    QQuickWindow *win = window();
    if (!win)
        return;
    const qreal r = win->effectiveDevicePixelRatio();
    const QRectF area = mapRectToScene(boundingRect());
    m_syncedRect = QRect(qRound(area.x() * r), qRound((win->height() - area.bottom()) * r), qRound(area.width() * r),
                         qRound(area.height() * r));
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
        emit glVersionDetected(major);
        UnwrapSettings unwrap = Config::instance()->unwrapSettings();
        unwrap.class_ = major < 3 ? 1 : 2;
        Config::instance()->setUnwrapSettings(unwrap);
        setFrameSkipping(true);
        zd::setMaxTextureSize(size);
        m_glInfoRead = true;
    }
    if (m_drawers.isEmpty())
        m_currentTime = 0.0;

    // The first viewport follows the item's area.
    Viewport *v = m_viewports.value(0);
    if (v && !m_syncedRect.isEmpty()
        && (v->x != m_syncedRect.x() || v->y != m_syncedRect.y() || v->width != m_syncedRect.width()
            || v->height != m_syncedRect.height())) {
        v->setRect(m_syncedRect.x(), m_syncedRect.y(), m_syncedRect.width(), m_syncedRect.height());
        if (GLDrawer *d = m_drawers.value(0))
            d->refreshCamera();
    }

    f->glDisable(GL_DEPTH_TEST);
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    f->glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

    // An exponential average over about 40 frames.
    static qint64 previous = 0;
    static double average = 0.0;
    if (m_frameClock.isValid()) {
        const qint64 t = m_frameClock.elapsed();
        const double interval = double(qint64(t - previous));
        previous = t;
        average = interval * 2.0 / 41.0 + average * 39.0 / 41.0;
        if (average > 0.0)
            m_fps = float(1000.0 / average);
    }

    for (GLDrawer *d : qAsConst(m_drawers)) {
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
    for (GLDrawer *d : qAsConst(m_drawers))
        if (d)
            d->setFrameSkipping(allowed ? 1 : 0);
}

void GLItem::initialize()
{
    if (m_initialized)
        return;
    m_duration = 0.0;
    m_tickPeriod = 0.04;
    for (GLDrawer *d : qAsConst(m_drawers)) {
        if (!d)
            continue;
        m_duration = std::max(m_duration, double(d->duration()));
    }
    m_progressTimer.start(int(1000 * m_tickPeriod));
    m_frameClock.start();
    m_initialized = true;
}

void GLItem::handleTimerTimeout()
{
    for (GLDrawer *d : qAsConst(m_drawers))
        if (d)
            d->advanceProgress(int(1000 * m_tickPeriod));
    if (!m_paused && !m_isSeeking && m_currentTime >= m_duration)
        m_currentTime = 0.0;
}

void GLItem::startRender(bool)
{
    m_renderStopped = false;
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
    for (GLDrawer *d : qAsConst(m_drawers)) {
        if (!d)
            continue;
        const SourcePtr source = d->m_source;
        if (!source || source->isPlaceholder())
            break;
        std::shared_ptr<SourceViewState> state = Config::instance()->sourceState(source->uid);
        SourceViewState s = state ? *state : SourceViewState{0, 0, 0, 0, 0, 1.0f, QVector3D()};
        s.id = source->uid;
        s.scale = d->zoom();
        d->viewAngles(s.phi, s.theta);
        d->viewShift(s.x, s.y);
        s.up = d->m_up;
        Config::instance()->saveSourceState(s);
    }
    if (!m_videoShown) {
        m_videoShown = true;
        for (GLDrawer *d : qAsConst(m_drawers))
            if (d)
                d->setVideoShown(true);
    }
    requestRepaint();
}

void GLItem::onVideoShow(bool shown)
{
    m_videoShown = shown;
    for (GLDrawer *d : qAsConst(m_drawers))
        if (d)
            d->setVideoShown(shown);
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
    QQuickWindow *win = window();
    if (!win || m_glUnavailable)
        return;
    // A stopped view still needs one frame to release its drawers.
    bool idle = m_renderStopped;
    for (GLDrawer *d : qAsConst(m_drawers))
        if (d && !d->isReleased())
            idle = false;
    if (idle)
        return;
    if (m_renderStopped || m_paused || m_isSeeking) {
        win->update();
        return;
    }
    // While playing, passes are asked for when a drawer has work: a frame
    // set falls due, or a request or view change came in. The next check is
    // timed to the earliest due frame, never more than 10 ms away.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 due = now + 10;
    for (GLDrawer *d : qAsConst(m_drawers))
        if (d)
            due = std::min(due, std::max<qint64>(d->nextPassDue(), 0));
    if (due <= now)
        win->update();
    if (sender() == &m_repaintTimer)
        m_repaintTimer.start(int(qBound<qint64>(1, due - now, 10)));
}

void GLItem::releaseGLResources()
{
    // Render thread, context current: the strategies' programs, textures
    // and buffers go with it.
    for (GLDrawer *d : qAsConst(m_drawers))
        if (d)
            d->releaseRenderResources();
}

int GLItem::drawerAt(double x, double y) const
{
    int found = -1;
    for (Viewport *v : m_viewports) {
        auto *d = v ? dynamic_cast<GLDrawer *>(v->drawer) : nullptr;
        if (d && d->isEnabled() && v->contains(double(int(x)), double(int(y))))
            found = m_drawers.indexOf(d);
    }
    return found < 0 ? 0 : found;
}

void GLItem::onPressed(double x, double y)
{
    m_lastPointer = QPointF(x, y);
}

void GLItem::mouseAt(double x, double y)
{
    const float dx = float(m_lastPointer.x() - x);
    const float dy = float(m_lastPointer.y() - y);
    if (GLDrawer *d = m_drawers.value(drawerAt(x, y)))
        d->rotateBy(dx, dy);
    m_lastPointer = QPointF(x, y);
}

void GLItem::onWheel(QPointF delta, double x, double y, bool)
{
    GLDrawer *d = m_drawers.value(drawerAt(x, y));
    if (!d || !std::isfinite(delta.y()))
        return;
    const float z = float(delta.y()) / 1000.0f + 1.0f;
    d->setZoom(qBound(0.8f, z * d->zoom(), 2.0f));
}

void GLItem::setPhiTheta(double phi, double theta)
{
    if (GLDrawer *d = m_drawers.value(0))
        d->setPhiTheta(float(phi), float(theta));
}
