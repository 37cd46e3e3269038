// The frame loop: once per scene-graph pass the drawer carries out what was
// asked of it, decides whether a frame set is due, takes it from the
// pipeline and draws. Render thread throughout. How the loop keeps to the
// play clock is in GLDrawerPacing.cpp; a source's life once open (its view
// set up, its end, failure and reconnection) in GLDrawerSourceLife.cpp.
#include "core/Config.h"
#include "media/events/EventQueue.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "player/StartupTrims.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/FramebufferRenderController.h"
#include "render/PlainRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/RenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/UnwrapBuilders.h"
#include "render/Viewport.h"

#include <QDateTime>
#include <QDebug>
#include <QThreadPool>
#include <utility>

namespace {

constexpr int kMaxReconnects = 5;
constexpr qint64 kFramesLostMs = 5000;
constexpr int kStatisticsPasses = 50;
// The first second of a source builds the renderer's programs for what its
// view shows: the picture, the scene graph's own items over it, the
// preview. Pages given back before that fault in again.
constexpr qint64 kSettledAfterFirstPictureMs = 1000;
// A seam still warming up then draws and reads back its stripes and
// analyses them on nearly every set (20-30 ms a set on two cores): pages
// given back meanwhile fault in on those passes, which then miss the next
// set's time. The trim waits for the warm-up's end, up to this long.
constexpr qint64 kLongestTrimHoldMs = 5000;

// Program-wide statistics of the frame loop; the render thread alone
// touches them.
struct LoopStatistics {
    long frameQueue = 0;
    long packetQueue = 0;
    long lateness = 0;
    int passes = 0;
};
LoopStatistics g_stats;

} // namespace

bool GLDrawer::render()
{
    // Opening, reconnecting and waiting for the item ask for passes until a
    // step below plans otherwise; the plan is published when the pass ends,
    // or as soon as the frame loop knows it.
    m_plannedPassDue = 0;
    // This pass looks at the queue itself: a wake armed before is spent.
    spendSetWake();
    struct PublishPlan {
        GLDrawer *d;
        ~PublishPlan()
        {
            d->publishPassPlan();
            if (!d->m_feeding)
                d->m_windowOutputPreviewOnly.store(d->showsOutputPreviewOnly());
        }
    } publishPlan{this};
    if (!m_enabled) {
        m_plannedPassDue = kNoPassDue;
        return false;
    }
    if (m_reconnectCount > kMaxReconnects) {
        m_plannedPassDue = kNoPassDue;
        if (!m_failureReported)
            giveUpSource();
        return false;
    }
    if (m_item && !m_item->videoShown()) {
        m_plannedPassDue = kNoPassDue;
        return false;
    }
    if (m_requestPending) {
        selectVideo(false);
        if (m_item && !m_item->videoShown())
            return false;
    }
    if ((!m_connected || m_openPending) && m_synchronizer && m_synchronizer->openState() == PlaybackPipeline::Opened) {
        setupView();
        m_openPending = false;
        m_reconnectCount = 0;
        reportOfSource(&GLItem::videoShow);
    }
    if (m_reconnectDue && (!m_item || m_item->videoShown())) {
        selectVideo(true);
        m_reconnectDue = false;
        m_reconnectArmed = false;
    }
    if (m_synchronizer && m_synchronizer->openState() == PlaybackPipeline::OpenFailedState) {
        if (m_isFileSource && filesPresent(m_source.get())) {
            // Not a video or damaged: another try reads the same bytes. The
            // page hears of it once, and loading ends. A file not there yet
            // (a photo still being written) is tried again like an address.
            reportOfSource(&GLItem::openInputError);
            m_reconnectCount = kMaxReconnects + 1;
            m_plannedPassDue = kNoPassDue;
            giveUpSource();
            return false;
        }
        if (!m_reconnectArmed)
            scheduleReconnect();
        reportOfSource(&GLItem::openInputError);
    }
    completeQualitySwitch();
    showPreloadedPictures();
    if (!m_connected) {
        // The output's own recording opening (encodingToFile() holds only
        // once it has opened).
        if (m_item && m_item->viewEncoding() && !m_item->liveOutput())
            m_plannedPassDue = QDateTime::currentMSecsSinceEpoch() + kFirstSetPollMs;
        return false;
    }
    if (!m_mainController || (m_item && !m_item->isInitialized()))
        return true;

    const qint64 shownBefore = m_framesShown.load();
    updateFrame();

    if (m_synchronizer) {
        const UnwrapSettings unwrap = Config::instance()->unwrapSettings();
        const QVector<VideoStreamInfo> info = m_synchronizer->frameInfo();
        if (unwrap.enabled) {
            m_frameSize = QSizeF(unwrap.width, unwrap.height);
            updateFrameZoomRatios();
        } else if (!info.isEmpty()) {
            m_frameSize = QSizeF(info.first().width, info.first().height);
            if (info.first().height > 0)
                m_frameAspect = float(info.first().width) / float(info.first().height);
            updateFrameZoomRatios();
        }
    }
    if (!Config::instance()->isOculusEnabled() && !m_viewports.isEmpty() && m_viewports.first())
        m_viewports.first()->apply();
    if (m_viewType == 0)
        drawPlain(0);
    else
        drawView(0);
    // Seen from here on: the late-set rule counts a stand-still from now.
    if (m_framesShown.load() != shownBefore)
        m_lastSetDrawn = QDateTime::currentMSecsSinceEpoch();
    if (m_firstPictureClock.isValid() && m_firstPictureClock.elapsed() >= kSettledAfterFirstPictureMs
        && (m_firstPictureClock.elapsed() >= kLongestTrimHoldMs || !seamWarmingUp())) {
        m_firstPictureClock.invalidate();
        // Walking the mappings takes 9-25 ms, a frame's time: not on the
        // thread that draws the pictures.
        QThreadPool::globalInstance()->start([] { trimAfterStartup(StartupTrimPoint::FirstPicturesDrawn); });
    }
    return true;
}

bool GLDrawer::showsOutputPreviewOnly() const
{
    return m_mainController && m_mainIsOutputPreview && !(m_previewShown && m_secondaryController && m_previewViewport);
}

bool GLDrawer::mayFeed()
{
    if (showsOutputPreviewOnly())
        return true;
    // Changed since the last frame of the window: the GUI thread would
    // otherwise go on choosing feeds that find nothing to do.
    m_windowOutputPreviewOnly.store(false);
    return false;
}

bool GLDrawer::feed()
{
    if (!mayFeed())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_handOver);
        if (!m_requests.empty())
            return false;
        // The pass wanted is this one: what the GUI thread changed without
        // a request it reads itself.
        m_passWanted.store(false);
    }
    const qint64 shown = m_framesShown.load();
    m_feeding = true;
    render();
    m_feeding = false;
    if (m_framesShown.load() != shown) {
        m_framesFed.fetch_add(m_framesShown.load() - shown);
    } else {
        const qint64 retry = QDateTime::currentMSecsSinceEpoch() + kFeedRetryMs;
        if (m_nextPassDue.load() < retry)
            m_nextPassDue.store(retry);
    }
    return true;
}

void GLDrawer::updateFrame()
{
    if (m_justEnabled && m_connected) {
        m_justEnabled = false;
        m_resetItemInitialized = false;
    }
    if (m_setHeld && m_synchronizer) {
        showHeldSet();
        return;
    }
    FramePass pass;
    if (!followSeeksAndPause(pass) || !m_synchronizer || !setDue(pass))
        return;
    takeSet(pass);
    catchUpWithClock(pass.status, pass.frames, pass.interval, pass.lateness);
    dropLateSets(pass);
    keepDecodingUp(pass.status, pass.ownLateness, pass.usualMs);
    if (waitsForOwnTime(pass))
        return;
    if (pass.status != PlaybackPipeline::SetReady) {
        handleMissingSet(pass.status);
        return;
    }
    ++m_framesShown;
    startClockAgainAtStartUp(pass);
    countLateness(pass.ownLateness);
    ++m_framesSinceOpen;
    presentSet(pass);
}

void GLDrawer::showHeldSet()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int pacing = pacingGap(m_synchronizer->frameQueueLevel(), m_synchronizer->frameQueueDepth());
    const double lateness = double(m_playClock.isValid() ? m_playClock.elapsed() : 0) - m_mediaTime;
    if (m_itemViewPending && viewEncoding()) {
        // The item's requests wake a pass as they come.
        scheduleNextPass(now, pacing, lateness);
        return;
    }
    m_setHeld = false;
    const QVector<AVFrame *> held = std::exchange(m_heldFrames, {});
    showTakenSet(held, m_heldInterval, now, pacing, lateness);
}

bool GLDrawer::followSeeksAndPause(FramePass &pass)
{
    issueDeferredSeek();
    pass.seeking = m_item && m_item->seeking();
    // A pipeline ignores a seek while one is pending: only a seek it takes
    // counts as the slider's. A target it has reached already is not asked
    // for again while the item has yet to hear that the seek finished.
    if (pass.seeking && m_synchronizer && !m_synchronizer->seekPending()) {
        const double target = m_item->currentTime();
        if (target != m_sliderSeekIssued.load()) {
            m_sliderSeekIssued.store(target);
            m_synchronizer->seek(float(target));
        }
    }
    if (!(m_item && m_item->isPaused() && !m_snapshotRequested && !m_stepOneFrame))
        return true;
    // Nothing changes until a request, a resume or a seek asks for a pass.
    if (!(pass.seeking && m_synchronizer && m_synchronizer->seekPending())) {
        m_plannedPassDue = kNoPassDue;
        // The queue fills while paused: with every picture, or the resume
        // would start with the gaps of the pictures left out.
        if (m_synchronizer && m_leaveOut != VideoStream::Leave::Nothing) {
            m_leaveOut = VideoStream::Leave::Nothing;
            m_synchronizer->setLeaveOut(m_leaveOut);
        }
        return false;
    }
    // A slider seek runs (paused meanwhile, or a resume's). The pipeline
    // tells that a seek is done only when asked for a set: without one the
    // item would stay seeking and the paused view draw at full rate for
    // ever. Like a seek asked for while paused, it ends with one set from
    // the new place.
    stepToNewPlace();
    return true;
}

bool GLDrawer::setDue(FramePass &pass)
{
    pass.now = QDateTime::currentMSecsSinceEpoch();
    const qint64 gap = pass.now - (m_lastSetDue > 0 ? m_lastSetDue : m_lastFrameTime);
    pass.lateness = double(m_playClock.isValid() ? m_playClock.elapsed() : 0) - m_mediaTime;
    pass.pacing = pacingGap(m_synchronizer->frameQueueLevel(), m_synchronizer->frameQueueDepth());
    // A set waiting for its own time is shown then; a seek hands it back.
    const bool earlyHeld = m_earlyDue > 0;
    if (earlyHeld && (pass.seeking || m_synchronizer->seekPending())) {
        forgetEarlySet();
        m_synchronizer->releaseFrames();
    } else if (earlyHeld && pass.now < m_earlyDue && !m_snapshotRequested && !m_stepOneFrame) {
        m_plannedPassDue = m_earlyDue;
        return false;
    }
    const bool due =
        (gap > pass.pacing && pass.lateness >= 0.0) || m_snapshotRequested || encodingToFile() || m_earlyDue > 0;
    if (!due)
        scheduleNextPass(pass.now, pass.pacing, pass.lateness);
    return due;
}

void GLDrawer::takeSet(FramePass &pass)
{
    pass.frames.reserve(m_frameSetCapacity);
    for (int n = m_earlyDue > 0 ? 1 : m_synchronizer->speed(); n > 1; --n) {
        if (m_synchronizer->getFrames(pass.frames, &pass.interval) != PlaybackPipeline::SetReady)
            break;
        m_synchronizer->releaseFrames();
        m_mediaTime += double(pass.interval) * 1000.0;
        pass.lateness = double(m_playClock.elapsed()) - m_mediaTime;
        countDroppedSet();
    }
    if (m_earlyDue > 0) {
        pass.status = PlaybackPipeline::SetReady;
        pass.frames = m_earlyFrames;
        pass.interval = m_earlyInterval;
        forgetEarlySet();
    } else {
        pass.status = m_synchronizer->getFrames(pass.frames, &pass.interval);
    }
    logStatistics(pass.lateness);
    skipSetsFarBehind(pass);
}

void GLDrawer::logStatistics(double lateness)
{
    g_stats.frameQueue += m_synchronizer->frameQueueLevel();
    g_stats.packetQueue += m_synchronizer->packetQueueLevel();
    g_stats.lateness = long(double(g_stats.lateness) + lateness);
    if (++g_stats.passes < kStatisticsPasses)
        return;
    qDebug() << "FQS" << double(g_stats.frameQueue) / kStatisticsPasses;
    qDebug() << "PQS" << double(g_stats.packetQueue) / kStatisticsPasses;
    qDebug() << "timerDelta: " << double(g_stats.lateness) / kStatisticsPasses;
    qDebug() << "FPS: " << m_fps;
    g_stats = LoopStatistics();
}

void GLDrawer::countDroppedSet()
{
    ++m_framesDropped;
    if (m_item)
        m_item->frameSkipped();
}

void GLDrawer::handleMissingSet(PlaybackPipeline::FrameStatus status)
{
    if (status == PlaybackPipeline::EndOfStream) {
        reportOfSource(&GLItem::streamEOF);
        onEndOfStream();
        // A picture that has been shown stays as it is until the view
        // changes or a snapshot is asked for; a file plays again.
        if (m_isImageSource && !m_snapshotRequested)
            m_plannedPassDue = kNoPassDue;
        return;
    }
    if (status == PlaybackPipeline::StreamError && !m_reconnectArmed)
        scheduleReconnect();
    const bool framesLost =
        m_lastFrameTime > 0 && QDateTime::currentMSecsSinceEpoch() - m_lastFrameTime > kFramesLostMs;
    if (framesLost && m_item)
        reportOfSource(&GLItem::framesLost);
    // A file output takes each set as soon as it is decoded, yet not by
    // asking at once: a pass that finds none still draws the window.
    if (status == PlaybackPipeline::NotReady && encodingToFile()) {
        m_plannedPassDue =
            QDateTime::currentMSecsSinceEpoch() + (m_framesSinceOpen == 0 ? kFirstSetPollMs : kFeedRetryMs);
    } else if (status == PlaybackPipeline::NotReady && !framesLost && armSetWake(QDateTime::currentMSecsSinceEpoch())) {
        // Decoding behind (or starting): asked again at once, every pass
        // would draw the window anew, each of them processor time taken
        // from the decoding it waits for (a 7680x3840 clip on two cores
        // drew 1.2-1.45 passes a set). The next set decoded wakes the pass
        // instead. A source whose pictures count as lost is asked at every
        // pass again: the page tells a frozen source by how many reports of
        // it come in a few seconds.
        m_plannedPassDue = QDateTime::currentMSecsSinceEpoch() + kSetWakePollMs;
    }
}

void GLDrawer::presentSet(const FramePass &pass)
{
    countFrameRate(pass.now);
    const int step = m_qualityStep;
    if (step == -1 || step == 1)
        switchQualityStep(step);
    if (m_item && !m_item->seeking())
        m_item->setCurrentTime(m_synchronizer->position());
    if (m_firstFramePending) {
        m_firstFramePending = false;
        reportOfSource(&GLItem::firstPainted);
        if (!m_firstPictureClock.isValid() && (!m_item || !m_item->viewEncoding() || m_item->liveOutput()))
            m_firstPictureClock.start();
        // A detector made here measures this set already: the next pass
        // comes only after this one, which builds the view, the slowest of
        // all.
        if (!m_streamProfileApplied && !checkDefaultProfile())
            detectMissingStreamProfile();
    }
    feedProfileDetector(pass.frames);
    // Served whatever the unwrap: the snapshot draws through a target of
    // its own, and a request held back would keep every pass due (a paused
    // view playing on) with its caller never told.
    if (m_snapshotRequested) {
        m_snapshotRequested = false;
        serveSnapshot(pass.frames);
        reportOfSource(&GLItem::videoShow);
    }
    if (EventQueue::instance()->lastPlaybackState != EventQueue::PlaybackShowing)
        post(EventQueue::PlaybackState, EventQueue::PlaybackShowing);
    if (m_itemViewPending && viewEncoding()) {
        m_setHeld = true;
        m_heldFrames = pass.frames;
        m_heldInterval = pass.interval;
        scheduleNextPass(pass.now, pass.pacing, pass.lateness);
        return;
    }
    showTakenSet(pass.frames, pass.interval, pass.now, pass.pacing, pass.lateness);
}

void GLDrawer::showTakenSet(const QVector<AVFrame *> &frames, float interval, qint64 now, int pacing, double lateness)
{
    // The first set is drawn like every other: an encoded view starts its
    // output with it (the encoder opens on the first frame it is handed).
    if (m_mainController)
        uploadWithSeamStep(frames, lateness, now);
    // The clock starts once the second set is uploaded: the first two build
    // the view (a two-lens view its seam's stripes, 70-240 ms for the second
    // on two cores at 5760x2880), and a clock started before that build
    // would find the sets after it late at once. A restart asked before it
    // (a seek, a resume) is taken up by this one.
    if (m_framesSinceOpen == 2) {
        m_playClock.restart();
        m_clockBeforeSets = false;
    }
    updatePreviewController();
    m_synchronizer->releaseFrames();
    m_lastFrameTime = now;
    // The set was due when the play clock reached its media time; a pass
    // that came up to one pacing gap late is counted from then.
    m_lastSetDue = now - qint64(std::min(std::max(0.0, lateness), double(pacing)));
    m_mediaTime += double(interval) * 1000.0;
    reportStreamTime(interval);
    stepUpVectorAnimation();
    m_stepOneFrame = false;
    if (m_upAnimating)
        return;
    // A seek still to be issued needs another pass, paused or not.
    if (m_item && m_item->isPaused() && !m_snapshotRequested && std::isnan(m_deferredSeek)) {
        m_plannedPassDue = kNoPassDue;
        return;
    }
    planPassAfterSet();
}

void GLDrawer::uploadWithSeamStep(const QVector<AVFrame *> &frames, double lateness, qint64 now)
{
    // The strategy asks for the step (seamStep()) while it uploads: it is
    // this set's, and no other upload's.
    m_seamStep = {holdsSeamStep(lateness, now)};
    m_mainController->setFrames(-1, frames, false);
    if (!m_seamStep.held)
        m_lastSeamStep = now;
    m_seamStep = SeamStep();
}

BaseDrawer::SeamStep GLDrawer::seamStep() const
{
    return m_seamStep;
}

SemispheresRenderController *GLDrawer::twoLensStrategy() const
{
    RenderController *c = viewController();
    if (auto *fb = dynamic_cast<FramebufferRenderController *>(c))
        c = fb->inner();
    else if (auto *yuv = dynamic_cast<FramebufferRenderController_YUV *>(c))
        c = yuv->inner();
    return dynamic_cast<SemispheresRenderController *>(c);
}

bool GLDrawer::seamWarmingUp() const
{
    const SemispheresRenderController *twoLens = twoLensStrategy();
    return twoLens && twoLens->corrector() && twoLens->corrector()->warmingUp();
}

void GLDrawer::dropHeldSet()
{
    m_setHeld = false;
    m_heldFrames.clear();
    forgetEarlySet();
}

void GLDrawer::forgetEarlySet()
{
    m_earlyDue = 0;
    m_earlyFrames.clear();
}

void GLDrawer::updatePreviewController()
{
    if (!m_previewShown) {
        m_secondaryController.reset();
        return;
    }
    if (m_secondaryController) {
        if (m_viewType != VIEW_PANO && m_viewType != VIEW_SINGLE_SPHERE)
            m_secondaryController.reset();
        return;
    }
    if (!m_mainController)
        return;
    std::unique_ptr<PlainRenderController> preview;
    if (m_viewType == VIEW_PANO) {
        // The two lenses unwrapped into a small equirectangular picture from
        // the main view's textures, without a seam corrector of its own.
        preview.reset(createUnwrapController<FramebufferRenderController>(0, 0, true, false));
    } else if (m_viewType == VIEW_SINGLE_SPHERE && m_frameSetCapacity == 1) {
        preview = std::make_unique<PlainRenderController>(this);
    }
    if (!preview)
        return;
    preview->shareTextures(viewController());
    preview->setViewport(m_previewViewport.get());
    preview->fullFrame = true;
    preview->requestMeshRebuild();
    m_secondaryController = std::move(preview);
    m_frameSize = QSizeF(512, 256);
}

void GLDrawer::drawPlain(int)
{
    if (!m_enabled)
        return;
    if (m_mainController)
        m_mainController->render();
}

void GLDrawer::drawView(int)
{
    if (!m_enabled || !m_mainController)
        return;
    // A view that changed since the last pass turns this pass's picture
    // already: a converted movie writes every picture once. Again after
    // drawing, for a strategy whose program its first pass made.
    updateUnwrapRotation();
    if (!m_mainViewHidden)
        m_mainController->render();
    if (m_previewShown && m_secondaryController && m_previewViewport && !m_feeding) {
        m_previewViewport->apply();
        if (m_viewType == VIEW_SINGLE_SPHERE)
            m_secondaryController->applyViewport();
        m_secondaryController->render();
    }
    updateUnwrapRotation();
}

void GLDrawer::reportStreamTime(float interval)
{
    if (m_item && m_item->trackStreamTime() && m_synchronizer)
        m_item->advanceStreamClock(interval, m_synchronizer->hasCurrentPts() ? m_synchronizer->currentPts() : -1);
}
