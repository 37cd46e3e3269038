#pragma once

#include "player/GLDrawer.h"
#include "player/PlaybackPipeline.h"
#include "render/ProfileDetector.h"
#include "render/RenderController.h"

#include <QDateTime>
#include <QThread>
#include <QVector>
#include <functional>

extern "C" {
#include <libavutil/frame.h>
}

// A media pipeline whose every answer the test decides.
class ScriptedPipeline : public PlaybackPipeline {
public:
    ScriptedPipeline()
        : m_frame(av_frame_alloc())
    {}
    ~ScriptedPipeline() override { av_frame_free(&m_frame); }

    OpenState openState() override { return open; }
    FrameStatus getFrames(QVector<AVFrame *> &frames, float *iv) override
    {
        ++gets;
        level = std::max(0, level - levelDropPerGet);
        const FrameStatus status = statuses.isEmpty() ? SetReady : statuses.takeFirst();
        frames.clear();
        if (status == SetReady)
            frames.append(m_frame);
        if (iv)
            *iv = status == SetReady && !intervals.isEmpty() ? intervals.takeFirst() : interval;
        return status;
    }
    // The media pipeline's catch-up, where the test asks for it.
    int skipToSetDue(FrameStatus &status, QVector<AVFrame *> &frames, float &iv, double &lateMs,
                     double &skippedMs) override
    {
        if (catchesUp)
            return PlaybackPipeline::skipToSetDue(status, frames, iv, lateMs, skippedMs);
        skippedMs = 0.0;
        return 0;
    }
    // Handing a set back ends its draw: a slow draw is a slow hand-back.
    void releaseFrames() override
    {
        ++releases;
        if (releaseDelayMs > 0)
            QThread::msleep(releaseDelayMs);
    }
    int frameQueueLevel() const override { return level; }
    int packetQueueLevel() const override { return 0; }
    bool hasCurrentPts() const override { return true; }
    int64_t currentPts() const override { return 0; }
    float position() const override { return 1.0f; }
    float duration() const override { return live ? -1.0f : 10.0f; }
    // Like the media pipeline, a seek while another runs is ignored.
    void seek(float s) override
    {
        if (!pending)
            seeks.append(s);
    }
    bool seekPending() const override { return pending; }
    int speed() const override { return speedValue; }
    QVector<VideoStreamInfo> frameInfo() const override { return QVector<VideoStreamInfo>(streams, {fps, 1920, 960}); }
    void setLeaveOut(VideoStream::Leave l) override { leaveOut = l; }
    bool wakeOnNextSet(std::function<void()> w) override
    {
        if (!wakeable)
            return false;
        wake = std::move(w);
        return true;
    }

    OpenState open = Opened;
    int streams = 1;
    float fps = 30.0f;
    VideoStream::Leave leaveOut = VideoStream::Leave::Nothing;
    int level = 0;
    int levelDropPerGet = 0;
    unsigned long releaseDelayMs = 0;
    QVector<FrameStatus> statuses;
    float interval = 1.0f / 30.0f;
    // The intervals of the next sets handed out, before `interval` again.
    QVector<float> intervals;
    bool catchesUp = false;
    int speedValue = 1;
    bool live = false;
    bool pending = false;
    // Tells of the next set decoded: the wake the drawer armed.
    bool wakeable = false;
    std::function<void()> wake;
    int gets = 0;
    int releases = 0;
    QVector<float> seeks;

private:
    AVFrame *m_frame;
};

// Reaches the drawer's frame-loop state the way the render thread does.
class GLDrawerTestAccess {
public:
    static void attach(GLDrawer *d, PlaybackPipeline *p)
    {
        d->m_synchronizer.reset(p);
        d->m_connected = true;
        d->m_frameSetCapacity = 1;
        d->m_firstFramePending = false;
    }
    static PlaybackPipeline *detach(GLDrawer *d) { return d->m_synchronizer.release(); }
    static void updateFrame(GLDrawer *d) { d->updateFrame(); }
    static bool playsByClock(const GLDrawer *d) { return d->playsByClock(); }
    // Hands the render side's state to the GUI thread's view of it.
    static void publish(GLDrawer *d) { d->publish(); }
    // The last frame set was taken `ms` ago and the play clock is `late` ms
    // behind the media time taken so far.
    static void setTiming(GLDrawer *d, qint64 sinceLastMs, double lateMs)
    {
        d->m_lastFrameTime = QDateTime::currentMSecsSinceEpoch() - sinceLastMs;
        d->m_lastSetDue = 0;
        d->m_playClock.start();
        d->m_mediaTime = -lateMs;
    }
    static double mediaTime(GLDrawer *d) { return d->m_mediaTime; }
    // Decides, as a pass that found no set `lateMs` behind the clock a
    // second into playing, whether decoding leaves pictures out.
    static void judgeDecoding(GLDrawer *d, double lateMs)
    {
        d->m_leftOutOf = nullptr; // a new pipeline: nothing left out yet
        d->m_framesSinceOpen = 30;
        d->m_playClock.start();
        d->m_mediaTime = 1000.0;
        d->keepDecodingUp(PlaybackPipeline::NotReady, lateMs, d->usualIntervalMs());
    }
    // When the frame loop last planned its next pass (epoch ms).
    static qint64 plannedPass(GLDrawer *d) { return d->m_plannedPassDue; }
    static void setImageSource(GLDrawer *d, bool on) { d->m_isImageSource = on; }
    static bool reconnectArmed(GLDrawer *d) { return d->m_reconnectArmed; }
    static void setGyroFollow(GLDrawer *d, bool on) { d->m_gyroFollow = on; }
    static QVector3D up(GLDrawer *d) { return d->m_up; }
    // Lens profiles and stream metadata.
    static void setFramesSinceOpen(GLDrawer *d, int n) { d->m_framesSinceOpen = n; }
    // An opened view whose clock started with its second set, still being
    // built for `msLeft` more.
    static void startUp(GLDrawer *d, qint64 msLeft)
    {
        d->m_framesSinceOpen = 2;
        d->m_startUpUntil = QDateTime::currentMSecsSinceEpoch() + msLeft;
    }
    static bool upAnimating(GLDrawer *d) { return d->m_upAnimating; }
    static QVector3D upTarget(GLDrawer *d) { return d->m_upTarget; }
    static void setViewType(GLDrawer *d, int type) { d->m_viewType = type; }
    static void createRenderController(GLDrawer *d) { d->createRenderController(false, false); }
    static void setMainController(GLDrawer *d, RenderController *c) { d->m_mainController.reset(c); }
    static void setDetector(GLDrawer *d, ProfileDetector *p) { d->m_profileDetector.reset(p); }
    static bool hasDetector(GLDrawer *d) { return d->m_profileDetector != nullptr; }
    static void feedDetector(GLDrawer *d, const QVector<AVFrame *> &frames) { d->feedProfileDetector(frames); }
    static void checkDefaultProfile(GLDrawer *d) { d->checkDefaultProfile(); }
    static void setupView(GLDrawer *d) { d->setupView(); }
    static void showPreview(GLDrawer *d) { d->placeUnwarpPreview(true, 0, 0, 200, 100, 400); }
    static void updatePreview(GLDrawer *d) { d->updatePreviewController(); }
    static RenderController *preview(GLDrawer *d) { return d->m_secondaryController.get(); }
    // Runs `op` on the render thread between two frames.
    static void onRenderThread(GLDrawer *d, std::function<void()> op) { d->request(std::move(op)); }
    // ---- QML interface: where the next opening of a source starts ----
    static float startTime(GLDrawer *d) { return d->m_startTime; }
    // ---- Seam steps and the play clock ----
    static void setLastSeamStep(GLDrawer *d, qint64 msAgo)
    {
        d->m_lastSeamStep = QDateTime::currentMSecsSinceEpoch() - msAgo;
    }
    static qint64 playClockNs(GLDrawer *d) { return d->m_playClock.nsecsElapsed(); }
};
