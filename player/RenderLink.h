#pragma once

// The render thread's side of one GLItem in one window. It is connected
// directly to the window's scene-graph signals, so it runs on the render
// thread; it is deleted there too, by a render job, or after the window's
// render loop has let go of the window (an unrun job is deleted then).

#include "player/GLDrawer.h"

#include <QObject>
#include <QPointer>
#include <memory>
#include <mutex>
#include <vector>

class GLItem;
class QOpenGLContext;
class QQuickWindow;
class QThread;

class RenderLink : public QObject {
public:
    explicit RenderLink(GLItem *item);
    ~RenderLink() override;

    // True while this thread runs a frame of some link.
    static bool inFrame();

    // Render thread, GUI thread blocked.
    void synchronize();
    // Render thread, before the scene is drawn.
    void render();
    // Render thread, context current, outside any frame of the window: the
    // drawers take and hand on their pictures without drawing the window.
    void feed();
    // Render thread, after the frame went to the screen.
    void swapped();
    // Render thread, context current: the scene graph goes away.
    void invalidate();
    void aboutToStop();

    // GUI thread: waits for a frame in progress, then the render thread
    // never reaches the item again; the drawers' strategies stay here until
    // this link is deleted on the render thread.
    void detach(float position);

    // GUI thread, after detach(): when the window draws on this thread (the
    // basic render loop; no frame is under way), deletes the strategies now
    // with the context they were drawn in current and answers true.
    bool releaseNow(QQuickWindow *win);

    // GUI thread, after detach(): the render thread deletes the link at the
    // window's next synchronisation. The link stays connected until then (the
    // scene graph may be invalidated before the job runs: it then releases
    // the strategies with the context current).
    static void deleteOnRenderThread(std::unique_ptr<RenderLink> link, QQuickWindow *win);

    // GUI thread: asks the render thread of `win` for one feed() of this
    // link (the basic render loop runs it at once). False when the window
    // is not exposed.
    bool postFeed(QQuickWindow *win);

private:
    void releaseRetired();
    // m_frame held, at the start of a window frame or a feed: the thread
    // and context later deletions go to, and the retired strategies freed.
    void enterPass();

    // What a feed job holds of its link: the link may go before a job
    // posted for it runs (or is dropped unrun).
    struct Gate {
        std::mutex lock;
        // ---- Guarded by lock; cleared by the link's destructor ----
        RenderLink *link = nullptr;
    };
    friend class FeedJob;
    // Made with the link, never replaced.
    const std::shared_ptr<Gate> m_gate;

    std::mutex m_frame;
    // ==== Guarded by m_frame ====
    GLItem *m_item;
    std::vector<std::unique_ptr<GLDrawer::RenderResources>> m_retired;
    // The thread and context of the last frame.
    QThread *m_drawThread = nullptr;
    QPointer<QOpenGLContext> m_context;
};
