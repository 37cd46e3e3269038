// The drawer object: construction, destruction and the hand-over between
// the GUI thread and the render thread.
#include "player/GLDrawer.h"

#include "core/Config.h"
#include "media/events/Callback.h"
#include "media/events/EventQueue.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/ProfileDetector.h"
#include "render/RenderController.h"
#include "render/Viewport.h"

#include <QDateTime>

GLDrawer::GLDrawer(GLItem *item, int, int viewType)
    : BaseDrawer(viewType)
    , m_item(item)
    , m_passWake(std::make_shared<PassWake>())
{
    m_passWake->drawer = this;
    applyProfileView();
    if (m_source)
        m_up = m_source->up;
    normalizeViewAngles(true);
    if (m_item)
        m_item->setSourceOpened(false);
    publish();
    // Every reload replaces the source records; the view follows its source.
    connect(Config::instance(), &Config::configUpdated, this, &GLDrawer::onConfigUpdatedFromNetwork);
    // A source run by the item starts where the item last asked.
    connect(this, &GLDrawer::runSource, this, [this](Source *src, int quality, bool livePart) {
        selectVideo_async(src, quality, livePart, m_startPosition);
    });
}

GLDrawer::~GLDrawer()
{
    {
        std::lock_guard<std::mutex> lock(m_passWake->mutex);
        m_passWake->drawer = nullptr;
    }
    // A drawer that a render thread drew has handed its strategies to that
    // thread already (takeRenderResources); what is left here was made on
    // this thread, or holds no GL objects.
    // Snapshot files being written are finished; a preload is waited for.
    waitForSnapshotWrites();
    m_preload.waitForFinished();
    clearDecoders();
    m_mainController.reset();
    m_secondaryController.reset();
    m_previewViewport.reset();
    m_profileDetector.reset();
    m_detectionController.reset();
}

GLDrawer::RenderResources::~RenderResources() = default;

QQuickItem *GLDrawer::item() const
{
    return m_item;
}

qreal GLDrawer::itemHeight() const
{
    return m_item ? m_item->syncedHeight() : 0.0;
}

float GLDrawer::pixelRatio() const
{
    return m_item ? float(m_item->pixelRatio()) : 1.0f;
}

void GLDrawer::post(int type, int value)
{
    EventQueue::instance()->post(new Callback(type, value));
    if (m_item)
        m_item->report(&GLItemNews::eventPosted, type, value);
}

void GLDrawer::reportOfSource(void (GLItem::*signal)())
{
    if (m_item)
        m_item->reportOfSource(this, m_sourceSelection, signal);
}

// ---------------------------------------------------------------------------
// Hand-over

void GLDrawer::request(std::function<void()> op)
{
    {
        std::lock_guard<std::mutex> lock(m_handOver);
        if (m_linked) {
            m_requests.push_back(std::move(op));
            op = nullptr;
        }
    }
    if (op) {
        // No render thread draws this drawer: the GUI thread is the render
        // side for now.
        op();
        publish();
    }
    wantNextPass();
}

void GLDrawer::wantNextPass()
{
    m_passWanted.store(true);
    if (m_item)
        m_item->wakeRepaintCheck();
}

void GLDrawer::synchronize()
{
    std::vector<std::function<void()>> ops;
    bool wanted = false;
    {
        std::lock_guard<std::mutex> lock(m_handOver);
        ops.swap(m_requests);
        wanted = m_passWanted.exchange(false);
    }
    // This pass is under way: until it has planned the next one, the GUI
    // thread must not take the plan that brought it here for a new one. A
    // synchronisation is not always followed by a frame, though (the
    // threaded loop skips drawing when nothing in the scene changed, a
    // window goes away): a pass that has not come within 100 ms is asked
    // for again. A plan not yet due stands.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (wanted || m_nextPassDue.load() <= now)
        m_nextPassDue.store(now + 100);
    for (const std::function<void()> &op : ops)
        op();
    publish();
}

void GLDrawer::publish()
{
    Published p;
    p.source = m_source;
    p.viewType = m_viewType;
    p.phi = m_phi;
    p.theta = m_theta;
    p.zoom = m_zoom;
    if (m_viewType == 0 && !m_viewports.isEmpty() && m_viewports.first()) {
        p.shiftX = m_viewports.first()->camera.panX;
        p.shiftY = m_viewports.first()->camera.panY;
    }
    p.up = m_up;
    p.duration = m_synchronizer ? m_synchronizer->duration() : 0.0f;
    p.frameInfo = m_synchronizer ? m_synchronizer->frameInfo() : QVector<VideoStreamInfo>();
    p.connected = m_connected;
    p.mainPartCount = m_mainController ? m_mainController->partCount() : -1;
    p.mainViewHidden = m_mainViewHidden;
    p.previewShown = m_previewShown;
    p.pipelineOpen = m_synchronizer && m_synchronizer->openState() == PlaybackPipeline::Opened;
    p.queueBitrate = m_synchronizer ? m_synchronizer->bitrate() : 0.0;
    p.position = m_synchronizer ? m_synchronizer->position() : -1.0f;
    if (p.pipelineOpen)
        if (const auto *sync = dynamic_cast<const SynchronizerPipeline *>(m_synchronizer.get()))
            p.audioStreams = sync->synchronizer()->audioStreams().size();
    std::lock_guard<std::mutex> lock(m_handOver);
    m_published = std::move(p);
}

GLDrawer::Published GLDrawer::published() const
{
    std::lock_guard<std::mutex> lock(m_handOver);
    return m_published;
}

void GLDrawer::setLinked(bool linked)
{
    std::vector<std::function<void()>> ops;
    {
        std::lock_guard<std::mutex> lock(m_handOver);
        m_linked = linked;
        if (!linked)
            ops.swap(m_requests);
    }
    // Requests nobody took over yet are carried out as the render thread
    // would have.
    for (const std::function<void()> &op : ops)
        op();
    if (!ops.empty())
        publish();
}

std::unique_ptr<GLDrawer::RenderResources> GLDrawer::takeRenderResources(float position)
{
    auto taken = std::make_unique<RenderResources>();
    taken->mainController = std::move(m_mainController);
    taken->secondaryController = std::move(m_secondaryController);
    const bool hadSource = m_connected || m_synchronizer || m_requestPending;
    clearDecoders();
    m_connected = false;
    m_openPending = false;
    if (hadSource && !m_requestPending && m_source && !m_source->isPlaceholder()) {
        // The view comes back where it was as soon as a window draws it.
        m_pendingSource = m_source;
        m_startTime = position > 0.0f ? position : 0.0f;
        m_requestPending = true;
    }
    m_released.store(!hadSource);
    publish();
    return taken;
}

// ---------------------------------------------------------------------------
// Steering from the GUI thread

void GLDrawer::setEnabled(bool on)
{
    m_justEnabled = on && !m_enabled;
    m_enabled = on;
    wantNextPass();
}

void GLDrawer::setNoAudioSync(bool on)
{
    request([this, on] {
        m_noAudioSync = on;
        if (m_synchronizer)
            m_synchronizer->setNoAudioSync(on);
    });
}

void GLDrawer::restartFrameClock()
{
    request([this] {
        m_playClock.restart();
        m_mediaTime = 0.0;
        m_lastSetDue = 0;
        m_clockBeforeSets = true;
    });
}

void GLDrawer::setVideoShown(bool shown)
{
    if (shown)
        m_released.store(false);
    request([this, shown] {
        if (!shown)
            m_gyroFollow = false;
    });
}

void GLDrawer::advanceProgress(int ms)
{
    if (!m_reconnectArmed)
        return;
    if (m_reconnectCountdown > 0) {
        m_reconnectCountdown -= ms;
    } else {
        m_reconnectDue = true;
        wantNextPass();
    }
}

void GLDrawer::onSeekFinished()
{
    // GUI thread, queued from the pipeline's seekFinished. A seek that
    // finishes before the slider's latest target was taken (the slider
    // moved on while it ran, or another seek ran) leaves the item seeking,
    // so that the next frame asks for that target.
    if (m_item && !(m_item->seeking() && m_sliderSeekIssued.load() != m_item->currentTime()))
        m_item->setSeeking(false);
    restartFrameClock();
    if (m_item)
        emit m_item->seekFinished();
}
