// Keeping the frame loop to the play clock: sets shown late dropped, sets
// come early held for their own time, decoding told to leave pictures out
// when it falls behind, and the next pass planned for when a set is due.
// Render thread, but for the decoding thread's wake (setDecoded).
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/ProfileDetector.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

constexpr int kPacingTable[11] = {81, 81, 66, 66, 50, 50, 50, 32, 32, 32, 16};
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
// A view that stays behind its clock still aligns its seam: a step at
// least this often.
constexpr qint64 kLongestSeamHoldMs = 1000;

} // namespace

int GLDrawer::pacingGap(int level, int depth)
{
    // A queue kept short for large pictures paces like a long one equally full.
    return kPacingTable[qBound(0, depth > 0 ? level * 10 / depth : level, 10)];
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

bool GLDrawer::playsByClock() const
{
    return m_framesSinceOpen > 2 && !encodingToFile() && !m_stepOneFrame && m_playClock.isValid()
        && !(m_item && m_item->isPaused());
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
