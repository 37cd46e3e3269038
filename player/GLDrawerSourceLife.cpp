// A source's life once its pipeline has opened: the view set up for it,
// its end and replay, its failure and the reconnection, and the drawer's
// stop. Render thread throughout.
#include "core/Config.h"
#include "media/events/EventQueue.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/CylinderRenderController.h"
#include "render/RenderController.h"
#include "render/Viewport.h"

#include <QDateTime>
#include <algorithm>

namespace {

constexpr int kReconnectDelayMs = 100;
// Building an opened view costs its first seconds far more than any later
// ones: a large clip's first textures and programs took two cores about a
// second a set, the start-up trim a second after the first picture more,
// and decoding came up to its pace only after that. Past this the view is
// playing, however far behind it is.
constexpr qint64 kStartUpMs = 5000;

} // namespace

void GLDrawer::setupView()
{
    m_stillImageFlags = QByteArray(2, '\0');
    if (!m_synchronizer)
        return;
    if (m_item)
        m_item->setAudioPlayer(m_synchronizer->audioPlayer());
    post(EventQueue::VideoOpened, 0);
    const int streams = m_synchronizer->frameInfo().size();
    const bool headset = Config::instance()->isOculusEnabled() && wrapsInHeadset(m_viewType);
    const auto *parted = dynamic_cast<const CylinderRenderController *>(viewController());
    const bool isSphere = dynamic_cast<const SphereRenderController *>(parted) != nullptr;
    const bool partsDiffer = (m_viewType == VIEW_CYLINDER || m_viewType == VIEW_SINGLE_SPHERE)
        && (!parted || isSphere != (m_viewType == VIEW_SINGLE_SPHERE) || parted->parts != std::max(1, streams));
    if (!m_mainController) {
        createRenderController(false, true);
    } else if (partsDiffer || headset != isOculusController()) {
        // One part per video stream for the cylinder and the sphere.
        if (m_viewType == VIEW_CYLINDER || m_viewType == VIEW_SINGLE_SPHERE) {
            // The preview samples the replaced strategy's textures.
            m_secondaryController.reset();
            m_mainController.reset();
            std::unique_ptr<RenderController> view;
            if (m_viewType == VIEW_CYLINDER)
                view = std::make_unique<CylinderRenderController>(this, std::max(1, streams));
            else
                view = std::make_unique<SphereRenderController>(this, std::max(1, streams));
            m_mainController = headset ? createOculusController(std::move(view), 0) : std::move(view);
            m_mainIsOutputPreview = false;
            m_mainController->useLinesize = Config::instance()->useLinesize;
            leaveHeadsetView();
        } else {
            createRenderController(false, true);
        }
    } else if (viewController()->partCount() != 2 && m_viewType == VIEW_PANO) {
        createRenderController(false, true);
    } else if (m_viewType == 0 && viewController()->partCount() != 0) {
        createRenderController(false, true);
    }
    m_fps = 0.0f;
    m_fpsWindowStart = 0;
    m_fpsWindowCount = 0;
    m_frameSetCapacity = streams;
    m_connected = true;
    m_playClock.start();
    m_mediaTime = 0.0;
    m_clockBeforeSets = false;
    m_framesSinceOpen = 0;
    m_lastFrameTime = QDateTime::currentMSecsSinceEpoch();
    m_startUpUntil = m_lastFrameTime + kStartUpMs;
    m_lastSeamStep = m_lastFrameTime;
    m_lastSetDue = 0;
    updateFrameZoomRatios();
    if (m_item) {
        m_item->postSourceOpened();
        m_item->report(&GLItem::loadingWindowShow, 0);
        if (!m_synchronizer->isLive())
            m_item->report(&GLItem::sliderShow, true);
    }
    for (Viewport *v : qAsConst(m_viewports))
        if (v)
            v->camera.zoom = 1.0f;
    m_zoom = 1.0f;
    if (!m_viewports.isEmpty()) {
        setViewShift(0.0f, 0.0f);
        updateCamera();
    }
    m_gyroFollow = true;
    // The wall-clock date of the stream starts with its first view.
    if (m_item && m_item->trackStreamTime() && !m_item->isSourceOpened()) {
        m_item->resetStreamClock(m_source ? -m_source->clockOffset : 0);
        m_item->setSourceOpened(true);
    }
    // The GUI thread reads the new source's duration once the item is to be
    // initialised again: publish before clearing the flag.
    publish();
    if (m_resetItemInitialized) {
        if (m_item)
            m_item->setInitialized(0);
        m_resetItemInitialized = false;
    }
    emit videoConnected();
}

void GLDrawer::giveUpSource()
{
    post(EventQueue::PlaybackState, EventQueue::PlaybackGaveUp);
    // Only the page still waiting for this source hears that it failed.
    if (m_item)
        m_item->reportOfSource(this, m_sourceSelection, &GLItem::loadingWindowShow, 2);
    if (!(m_pendingSource && m_pendingSource->supportRecords))
        renderStopped();
    m_failureReported = true;
}

void GLDrawer::scheduleReconnect()
{
    if (m_item)
        m_item->report(&GLItem::loadingWindowShow, 3);
    m_reconnectCountdown = kReconnectDelayMs;
    m_openPending = true;
    m_reconnectCount = m_reconnectCount + 1;
    m_reconnectArmed = true;
}

void GLDrawer::onEndOfStream()
{
    if (EventQueue::instance()->lastPlaybackState != EventQueue::PlaybackEnded)
        post(EventQueue::PlaybackState, EventQueue::PlaybackEnded);
    if (!m_isImageSource)
        replay();
}

void GLDrawer::replay()
{
    if (m_synchronizer && !m_synchronizer->isLive()) {
        // An output that has just ended may still be taking the file's
        // sound (the view stops encoded first, the encoder finishes after,
        // well after the output stopped being requested): played again, the
        // sound would go into it once more from its start, behind its end,
        // and the muxer would refuse it. A feed runs while the GUI thread
        // may be ending the output, so it never plays the file again either.
        if (m_item && m_item->viewEncoding()) {
            GLItem *item = m_item;
            if (m_synchronizer->endedOutOfStep())
                QMetaObject::invokeMethod(
                    item, [item] { item->decoderStreamsOutOfStep(); }, Qt::QueuedConnection);
            else
                QMetaObject::invokeMethod(item, "decoderVideoFinished", Qt::QueuedConnection);
        } else if (!m_feeding && !frameEncodingPending() && !(m_item && m_item->outputEnding()))
            m_synchronizer->seek(0.0f);
        return;
    }
    if (!m_reconnectArmed)
        scheduleReconnect();
}

void GLDrawer::renderStopped()
{
    if (m_released.load())
        return;
    m_mainController.reset();
    m_secondaryController.reset();
    m_connected = false;
    if (m_synchronizer)
        clearDecoders();
    m_released.store(true);
    m_plannedPassDue = kNoPassDue;
    m_nextPassDue.store(kNoPassDue);
}

void GLDrawer::releaseRenderResources()
{
    m_mainController.reset();
    m_secondaryController.reset();
    // A new scene graph sets the view up again, strategy included.
    m_openPending = true;
}
