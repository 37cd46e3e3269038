// The frame loop: once per scene-graph pass the drawer carries out what was
// asked of it, decides whether a frame set is due, takes it from the
// pipeline and draws. Render thread throughout.
#include "core/Config.h"
#include "media/events/EventQueue.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "player/StartupTrims.h"
#include "render/CylinderRenderController.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/FramebufferRenderController.h"
#include "render/PlainRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/ProfileDetector.h"
#include "render/RenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/UnwrapBuilders.h"
#include "render/Viewport.h"

#include <QDateTime>
#include <QDebug>
#include <QThreadPool>
#include <cmath>
#include <utility>

namespace {

constexpr int kPacingTable[11] = {81, 81, 66, 66, 50, 50, 50, 32, 32, 32, 16};
constexpr int kMaxReconnects = 5;
constexpr int kReconnectDelayMs = 100;
constexpr double kLateSkipMs = 2500.0;
constexpr int kMaxLateSkips = 10;
// A set shown this far behind the play clock is late: more than a few frame
// intervals of any usual rate, less than anyone watching would call in time.
constexpr double kLateShownMs = 100.0;
// Decoding this far behind the clock with no set left in the queue skips to
// the next key picture: leaving out the pictures no other refers to has not
// been enough. One skip at a time: the next is asked for once the key
// picture it went to is decoded, or a set shows the view caught up.
constexpr double kSkipToKeyMs = 250.0;
// Until the view has played this much since its clock started (an open, a
// seek), an empty queue is decoding starting up, not decoding too slow.
constexpr double kLeaveOutAfterMs = 500.0;
// A set that would be shown more than kLateShownMs behind is dropped
// instead, unless the view has shown nothing for this long: then a late
// picture is better than a still one. Half a second is past what a skip to
// a key picture, asked for at kSkipToKeyMs, takes to bring the view back to
// the clock, and about where a stutter starts to read as a stop.
constexpr qint64 kLongestFreezeMs = 500;
// A set past a gap in the pictures decoded waits for its own time when it
// comes early, at most this long: a gap longer than any key-picture
// interval is the clip's own, not a skip's.
constexpr double kLongestEarlyWaitMs = kLateSkipMs;
// Building an opened view costs its first seconds far more than any later
// ones: a large clip's first textures and programs took two cores about a
// second a set, the start-up trim a second after the first picture more,
// and decoding came up to its pace only after that. Past this the view is
// playing, however far behind it is.
constexpr qint64 kStartUpMs = 5000;
// A view that stays behind its clock still aligns its seam: a step at
// least this often.
constexpr qint64 kLongestSeamHoldMs = 1000;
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

int GLDrawer::pacingGap(int level, int depth)
{
    // A queue kept short for large pictures paces like a long one equally full.
    return kPacingTable[qBound(0, depth > 0 ? level * 10 / depth : level, 10)];
}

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
    if (m_itemViewPending && encodingToFile()) {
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

void GLDrawer::skipSetsFarBehind(FramePass &pass)
{
    for (int skipped = 0; skipped < kMaxLateSkips && pass.lateness >= kLateSkipMs && m_frameSkipping != 0
         && m_synchronizer->hasCurrentPts() && m_synchronizer->frameQueueLevel() > 2;) {
        if (pass.status == PlaybackPipeline::SetReady) {
            m_synchronizer->releaseFrames();
            m_mediaTime += double(pass.interval) * 1000.0;
            pass.lateness = double(m_playClock.elapsed()) - m_mediaTime;
            ++skipped;
            qDebug() << "Skip frames " << skipped;
            countDroppedSet();
        } else if (pass.status == PlaybackPipeline::EndOfStream || pass.status == PlaybackPipeline::StreamError) {
            // Reported once: the end (a file then plays again) or the failure
            // is handled by the loop, not asked past.
            break;
        } else {
            ++skipped;
        }
        pass.status = m_synchronizer->getFrames(pass.frames, &pass.interval);
    }
}

void GLDrawer::countDroppedSet()
{
    ++m_framesDropped;
    if (m_item)
        m_item->frameSkipped();
}

double GLDrawer::FramePass::gapMs() const
{
    // A set after pictures decoding left out is due that much later than
    // its predecessor's interval says.
    return status == PlaybackPipeline::SetReady && usualMs > 0.0 ? std::max(0.0, double(interval) * 1000.0 - usualMs)
                                                                 : 0.0;
}

void GLDrawer::dropLateSets(FramePass &pass)
{
    pass.usualMs = usualIntervalMs();
    pass.ownLateness = pass.lateness - pass.gapMs();
    // A set that arrives meanwhile is taken in this pass, like those the
    // clock has passed: no pass of its own. Taken here, it has not met the
    // catch-up, which judges the sets queued behind it.
    while (pass.status == PlaybackPipeline::SetReady && dropLateSet(pass)) {
        pass.status = m_synchronizer->getFrames(pass.frames, &pass.interval);
        pass.lateness = double(m_playClock.elapsed()) - m_mediaTime;
        catchUpWithClock(pass.status, pass.frames, pass.interval, pass.lateness);
        pass.ownLateness = pass.lateness - pass.gapMs();
    }
}

bool GLDrawer::dropLateSet(const FramePass &pass)
{
    // Decoding or drawing that cannot keep up: a set this far behind the
    // clock goes, counted as dropped, and the view waits for a later one
    // rather than show each later than the last. The lens profile still
    // measures it, so that its result does not depend on how busy the
    // machine was. A clock restarted before decoding delivered (a seek, a
    // resume) counts the start-up as lateness: shown as it comes, for a
    // while, as leaving out waits too. An open starts the clock with its
    // second set, once decoding delivers. Sets queued behind it are the
    // catch-up's and the late skips' to judge: this does not drain a queue.
    // Not behind a set past a gap, though (a key picture after a skip): the
    // catch-up, judging by twice the set's own interval, takes that for
    // twice the gap and lets the set through late, its successor due long
    // since. Past a picture left out, or more, the set goes by this rule.
    const bool queueJudged = m_synchronizer->frameQueueLevel() > 0 && pass.gapMs() <= pass.usualMs / 2.0;
    // The view stands still from when the last set was drawn, not from the
    // start of the pass that took it: its upload and drawing showed nothing
    // new yet, and a slow one would pass for a stand-still.
    const qint64 stillMs = pass.now - std::max(m_lastFrameTime, m_lastSetDrawn);
    if (pass.ownLateness <= kLateShownMs || queueJudged || stillMs >= kLongestFreezeMs || m_frameSkipping == 0
        || encodingToFile() || viewEncoding() || m_snapshotRequested || m_stepOneFrame || m_framesSinceOpen < 2
        || !m_playClock.isValid() || (m_clockBeforeSets && m_mediaTime < kLeaveOutAfterMs)
        || (m_item && (m_item->isPaused() || m_item->seeking())))
        return false;
    feedProfileDetector(pass.frames);
    m_synchronizer->releaseFrames();
    m_mediaTime += double(pass.interval) * 1000.0;
    countDroppedSet();
    return true;
}

bool GLDrawer::waitsForOwnTime(const FramePass &pass)
{
    // Once decoding has had to leave pictures out, a set may come past a
    // gap (a key picture after a skip above all) and be due well after the
    // one before: shown at once, it would run ahead of the sound until the
    // clock caught up. It waits, undrawn and uncounted, for its own time.
    // (Which set follows the gap is not known here: decoding leaves
    // pictures out ahead of the sets still queued.) A set at most one
    // interval early, past one picture left out, is shown as it comes: that
    // is within a display's own jitter and well inside what the sound
    // tolerates, while each wait costs the window a pass that draws nothing.
    if (pass.status != PlaybackPipeline::SetReady || m_leftOutCounted <= 0
        || pass.ownLateness >= -std::max(1.0, pass.usualMs) || -pass.ownLateness > kLongestEarlyWaitMs
        || m_frameSkipping == 0 || encodingToFile() || m_snapshotRequested || m_stepOneFrame)
        return false;
    m_earlyFrames = pass.frames;
    m_earlyInterval = pass.interval;
    m_earlyDue = pass.now + qint64(std::ceil(-pass.ownLateness));
    m_plannedPassDue = m_earlyDue;
    return true;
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

void GLDrawer::startClockAgainAtStartUp(FramePass &pass)
{
    // The clock starts with the second set, once decoding delivers; a view
    // still being built may then stand still again, which says nothing about
    // keeping to the clip's pace. A set shown late meanwhile (after a stand-
    // still, or with sets queued behind it) starts the clock again, the sound
    // following the pictures, rather than run behind a clock that started
    // too soon.
    if (m_startUpUntil <= 0 || m_framesSinceOpen < 2)
        return;
    if (pass.now >= m_startUpUntil || encodingToFile() || m_clockBeforeSets || !m_playClock.isValid()) {
        m_startUpUntil = 0;
    } else if (pass.ownLateness > kLateShownMs) {
        m_playClock.restart();
        m_mediaTime = 0.0;
        pass.lateness = pass.ownLateness = 0.0;
        ++m_clockRestartsAtStartUp;
    }
}

void GLDrawer::countLateness(double ownLateness)
{
    if (encodingToFile() || !m_playClock.isValid())
        return;
    m_lastLatenessMs = ownLateness;
    // The two sets before the clock starts wait only for the open.
    if (ownLateness > kLateShownMs && m_framesSinceOpen >= 2)
        ++m_framesLate;
}

void GLDrawer::countFrameRate(qint64 now)
{
    if (m_fpsWindowStart == 0) {
        m_fpsWindowStart = now;
        m_fpsWindowCount = 1;
    } else if (now - m_fpsWindowStart <= 2000) {
        ++m_fpsWindowCount;
    } else {
        m_fps = float(1000.0 * m_fpsWindowCount / double(now - m_fpsWindowStart));
        m_fpsWindowStart = now;
        m_fpsWindowCount = 1;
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
    if (m_itemViewPending && encodingToFile()) {
        m_setHeld = true;
        m_heldFrames = pass.frames;
        m_heldInterval = pass.interval;
        scheduleNextPass(pass.now, pass.pacing, pass.lateness);
        return;
    }
    showTakenSet(pass.frames, pass.interval, pass.now, pass.pacing, pass.lateness);
}

void GLDrawer::catchUpWithClock(PlaybackPipeline::FrameStatus &status, QVector<AVFrame *> &frames, float &interval,
                                double &lateness)
{
    // A pass that came late (the window drew nothing for a while, a render
    // slower than the clip) finds sets queued whose time has passed. Shown
    // one a pass they would come in a burst, each later than the clock, and
    // a render that cannot keep up would fall further behind with every set:
    // the view goes on with the set due now, those before it dropped.
    if (m_frameSkipping == 0 || encodingToFile() || m_snapshotRequested || m_stepOneFrame || m_framesSinceOpen < 2
        || !m_playClock.isValid() || (m_item && m_item->isPaused()))
        return;
    double skippedMs = 0.0;
    const int skipped = m_synchronizer->skipToSetDue(status, frames, interval, lateness, skippedMs);
    m_mediaTime += skippedMs;
    lateness = double(m_playClock.elapsed()) - m_mediaTime;
    for (int i = 0; i < skipped; ++i)
        countDroppedSet();
}

double GLDrawer::usualIntervalMs() const
{
    // The streams' stated rates, judged as the pipeline judges them: a rate
    // outside 2..99 is taken for 20. A copy joined from pieces may state a
    // rate several times its own (120 for a 30 fps clip), and its intervals
    // would all read as pictures left out.
    const QVector<VideoStreamInfo> streams = m_synchronizer->frameInfo();
    if (streams.isEmpty())
        return 0.0;
    float fps = 0.0f;
    for (const VideoStreamInfo &v : streams)
        fps = std::max(fps, v.fps);
    if (!(fps >= 2.0f && fps <= 99.0f))
        fps = 20.0f;
    return 1000.0 / double(fps);
}

void GLDrawer::keepDecodingUp(PlaybackPipeline::FrameStatus status, double lateness, double usualMs)
{
    // Sets already queued are the frame loop's to drop (catchUpWithClock);
    // an empty queue behind the clock is decoding that cannot keep up, and
    // every picture it decodes comes later than the one before. Pictures no
    // other refers to cost nothing to leave out; further behind, decoding
    // goes on at the next key picture. Both end once the queue fills again.
    const int64_t leftOut = m_synchronizer->setsLeftOut();
    if (m_leftOutOf != m_synchronizer.get() || leftOut < m_leftOutCounted) {
        m_leftOutOf = m_synchronizer.get();
        m_leftOutCounted = 0;
        m_leaveOut = VideoStream::Leave::Nothing;
        m_keySkipAsked = false;
        m_keySkipsEnded = 0;
    }
    if (const int64_t ended = m_synchronizer->keySkipsEnded(); ended != m_keySkipsEnded) {
        m_keySkipsEnded = ended;
        m_keySkipAsked = false;
    }
    for (; m_leftOutCounted < leftOut; ++m_leftOutCounted)
        countDroppedSet();
    VideoStream::Leave leave = m_leaveOut;
    const int queued = m_synchronizer->frameQueueLevel();
    if (m_frameSkipping == 0 || viewEncoding() || m_snapshotRequested || m_stepOneFrame || m_framesSinceOpen < 2
        || !m_playClock.isValid() || (m_item && m_item->isPaused()) || usualMs <= 0.0 || m_mediaTime < kLeaveOutAfterMs
        || (m_profileDetector && m_profileDetector->active)) {
        // Every picture is decoded for a view being written or broadcast,
        // for a view that is not playing, while decoding starts, and while
        // the lens profile is measured from the pictures: left out, they
        // would make the detector wait for later ones, and its result
        // would depend on how busy the machine was.
        leave = VideoStream::Leave::Nothing;
        m_keySkipAsked = false;
    } else if (status == PlaybackPipeline::SetReady || status == PlaybackPipeline::NotReady) {
        if (status == PlaybackPipeline::SetReady && lateness < kSkipToKeyMs / 2)
            m_keySkipAsked = false;
        if (queued == 0 && lateness > kSkipToKeyMs && !m_keySkipAsked) {
            m_synchronizer->skipToKeyPictures();
            m_keySkipAsked = true;
        }
        if (queued == 0 && lateness > 2.0 * usualMs)
            leave = VideoStream::Leave::NonReference;
        else if (status == PlaybackPipeline::SetReady && queued >= 2 && lateness < usualMs)
            leave = VideoStream::Leave::Nothing;
    }
    if (leave != m_leaveOut) {
        m_leaveOut = leave;
        m_synchronizer->setLeaveOut(leave);
    }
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

void GLDrawer::planPassAfterSet()
{
    // Planned from when the clock is read, not from when the pass began:
    // drawing the set took a while, and a pass planned that much early
    // finds the next set not yet due and draws nothing.
    const qint64 planned = QDateTime::currentMSecsSinceEpoch();
    const int queued = m_synchronizer->frameQueueLevel();
    scheduleNextPass(planned, pacingGap(queued, m_synchronizer->frameQueueDepth()),
                     double(m_playClock.elapsed()) - m_mediaTime);
    // Nothing decoded yet for that pass: it would find no set and draw the
    // window for nothing. It comes when the next set is decoded, at its
    // time. (A set decoded since the level was read refuses the wake.)
    if (playsByClock() && queued == 0 && armSetWake(m_plannedPassDue)) {
        m_plannedPassDue = std::max(m_plannedPassDue, planned + kSetWakePollMs);
        publishPassPlan();
    }
}

quint64 GLDrawer::spendSetWake()
{
    const quint64 generation = m_setWakeArmed.load() + 1;
    m_setWakeArmed.store(generation);
    m_setWakeDue.store(0);
    return generation;
}

bool GLDrawer::armSetWake(qint64 due)
{
    const quint64 generation = spendSetWake();
    return m_synchronizer->wakeOnNextSet([wake = m_passWake, generation, due] {
        std::lock_guard<std::mutex> lock(wake->mutex);
        if (wake->drawer)
            wake->drawer->setDecoded(generation, due);
    });
}

void GLDrawer::setDecoded(quint64 generation, qint64 due)
{
    // Decoding thread. A wake armed by an earlier pass is spent: the pass
    // since has looked at the queue itself.
    if (m_setWakeArmed.load() != generation)
        return;
    m_setWakeDue.store(due);
    bringPassForward(due);
    if (m_item)
        m_item->wakeRepaintCheck();
}

void GLDrawer::bringPassForward(qint64 due)
{
    qint64 planned = m_nextPassDue.load();
    while (due < planned && !m_nextPassDue.compare_exchange_weak(planned, due)) {}
}

void GLDrawer::publishPassPlan()
{
    m_nextPassDue.store(m_plannedPassDue);
    // A set decoded while this pass was still planning woke it already.
    if (const qint64 due = m_setWakeDue.load(); due > 0)
        bringPassForward(due);
}

bool GLDrawer::holdsSeamStep(double lateness, qint64 now) const
{
    // A two-lens view aligns its seam on the sets it shows: stripes drawn
    // on this thread, read back and analysed, 26-43 ms a set of two cores
    // on its first twenty sets after an open. Taken on a set
    // already behind its time, that puts the view further behind and the
    // sets queued after it are dropped; the step waits for a set on time
    // instead. The sets that only build the view, a paused view and a view
    // written to a file (which keeps no clock) take every step.
    // Cheap checks first: most sets are on time, and the clip's interval is
    // read from the pipeline's stream list.
    if (lateness <= 0.0 || now - m_lastSeamStep >= kLongestSeamHoldMs || !playsByClock())
        return false;
    const double usualMs = usualIntervalMs();
    return usualMs > 0.0 && lateness > usualMs;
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

bool GLDrawer::playsByClock() const
{
    return m_framesSinceOpen > 2 && !encodingToFile() && !m_stepOneFrame && m_playClock.isValid()
        && !(m_item && m_item->isPaused());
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

void GLDrawer::scheduleNextPass(qint64 now, int pacingMs, double latenessMs)
{
    // Nothing to take before both the pacing gap has passed and the play
    // clock has caught up with the media time; the view itself only changes
    // through requests, which ask for a pass at once.
    const qint64 from = m_lastSetDue > 0 ? m_lastSetDue : m_lastFrameTime;
    const qint64 byGap = from + pacingMs + 1;
    const qint64 byClock = now + qint64(std::ceil(std::max(0.0, -latenessMs)));
    m_plannedPassDue = std::max(byGap, byClock);
    publishPassPlan();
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

void GLDrawer::reportStreamTime(float interval)
{
    if (m_item && m_item->trackStreamTime() && m_synchronizer)
        m_item->advanceStreamClock(interval, m_synchronizer->hasCurrentPts() ? m_synchronizer->currentPts() : -1);
}
