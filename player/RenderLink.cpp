#include "player/RenderLink.h"

#include "player/GLItem.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QRunnable>
#include <QThread>

namespace {

// Set while this thread runs a frame of some render link.
thread_local bool t_inLinkFrame = false;

struct LinkFrame {
    LinkFrame()
        : m_outer(t_inLinkFrame)
    {
        t_inLinkFrame = true;
    }
    ~LinkFrame() { t_inLinkFrame = m_outer; }
    const bool m_outer;
};

// Deletes a link on the render thread at the window's next synchronisation.
class LinkDisposal : public QRunnable {
public:
    explicit LinkDisposal(std::unique_ptr<RenderLink> link)
        : m_link(std::move(link))
    {}
    void run() override { m_link.reset(); }

private:
    std::unique_ptr<RenderLink> m_link;
};

} // namespace

// One feed of a link on the render thread, between the window's frames.
class FeedJob : public QRunnable {
public:
    explicit FeedJob(std::shared_ptr<RenderLink::Gate> gate)
        : m_gate(std::move(gate))
    {}
    void run() override
    {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        if (m_gate->link)
            m_gate->link->feed();
    }

private:
    const std::shared_ptr<RenderLink::Gate> m_gate;
};

RenderLink::RenderLink(GLItem *item)
    : m_gate(std::make_shared<Gate>())
    , m_item(item)
{
    m_gate->link = this;
}

RenderLink::~RenderLink()
{
    {
        std::lock_guard<std::mutex> lock(m_gate->lock);
        m_gate->link = nullptr;
    }
    releaseRetired();
}

bool RenderLink::inFrame()
{
    return t_inLinkFrame;
}

void RenderLink::synchronize()
{
    std::lock_guard<std::mutex> lock(m_frame);
    LinkFrame frame;
    if (m_item)
        m_item->syncFromRender();
}

void RenderLink::render()
{
    std::lock_guard<std::mutex> lock(m_frame);
    LinkFrame frame;
    enterPass();
    if (!m_item)
        return;
    m_item->paint();
    if (m_drawThread == m_item->thread())
        m_item->m_drawnUnshown = true;
    // The pass has published when its drawers next have work.
    m_item->wakeRepaintCheck();
}

void RenderLink::feed()
{
    std::lock_guard<std::mutex> lock(m_frame);
    LinkFrame frame;
    enterPass();
    if (!m_item)
        return;
    m_item->feedPictures();
    m_item->wakeRepaintCheck();
}

bool RenderLink::postFeed(QQuickWindow *win)
{
    // A window that is not exposed drops the job unrun. One that has not
    // drawn yet has no context: the job is dropped too, and the pass is
    // asked for again.
    if (!win || !win->isExposed())
        return false;
    win->scheduleRenderJob(new FeedJob(m_gate), QQuickWindow::NoStage);
    return true;
}

void RenderLink::swapped()
{
    std::lock_guard<std::mutex> lock(m_frame);
    if (m_item)
        m_item->m_drawnUnshown = false;
}

void RenderLink::invalidate()
{
    std::lock_guard<std::mutex> lock(m_frame);
    LinkFrame frame;
    releaseRetired();
    if (m_item)
        m_item->releaseGLResources();
}

void RenderLink::aboutToStop()
{
    std::lock_guard<std::mutex> lock(m_frame);
    LinkFrame frame;
    if (m_item)
        m_item->sceneGraphStop();
}

void RenderLink::detach(float position)
{
    std::lock_guard<std::mutex> lock(m_frame);
    if (!m_item)
        return;
    for (const std::unique_ptr<GLDrawer> &d : m_item->m_drawers) {
        if (!d)
            continue;
        m_retired.push_back(d->takeRenderResources(position));
        d->setLinked(false);
    }
    m_item = nullptr;
}

bool RenderLink::releaseNow(QQuickWindow *win)
{
    std::lock_guard<std::mutex> lock(m_frame);
    if (m_drawThread != QThread::currentThread())
        return false;
    QOpenGLContext *ctx = m_context.data();
    if (m_retired.empty() || !ctx)
        return true;
    QOpenGLContext *previous = QOpenGLContext::currentContext();
    QSurface *previousSurface = previous ? previous->surface() : nullptr;
    QOffscreenSurface offscreen;
    QSurface *surface = win;
    if (!win->handle()) {
        offscreen.setFormat(ctx->format());
        offscreen.create();
        surface = &offscreen;
    }
    if (previous == ctx || ctx->makeCurrent(surface)) {
        m_retired.clear();
        if (previous && previous != ctx && previousSurface)
            previous->makeCurrent(previousSurface);
        else if (!previous)
            ctx->doneCurrent();
    }
    return true;
}

void RenderLink::deleteOnRenderThread(std::unique_ptr<RenderLink> link, QQuickWindow *win)
{
    win->scheduleRenderJob(new LinkDisposal(std::move(link)), QQuickWindow::BeforeSynchronizingStage);
    win->update();
}

void RenderLink::enterPass()
{
    m_drawThread = QThread::currentThread();
    m_context = QOpenGLContext::currentContext();
    releaseRetired();
}

void RenderLink::releaseRetired()
{
    // Without a current context (the window went first) the GL objects
    // went with the context; the wrappers only forget them.
    m_retired.clear();
}
