// The drawer's frame loop against a scripted pipeline: pacing by queue
// level, speed drops, late-frame skipping, statistics and end of stream.
#include "../render/RenderTestUtil.h"
#include "ScriptedPipeline.h"
#include "media/events/EventQueue.h"
#include "player/GLItem.h"
#include "render/RenderController.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <memory>
#include <utility>

namespace {

class CountingItem : public GLItem {
public:
    void frameSkipped() override { ++skipped; }
    int skipped = 0;
};

class DrawerLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        item = std::make_unique<CountingItem>();
        item->setInitialized(1);
        drawer = item->drawer();
        pipeline = new ScriptedPipeline;
        GLDrawerTestAccess::attach(drawer, pipeline);
    }
    void TearDown() override
    {
        // A test that ends early leaves its factory behind, capturing its
        // locals: no later test may build with it.
        PlaybackPipeline::setFactory(nullptr);
        if (item)
            delete GLDrawerTestAccess::detach(drawer);
    }

    std::unique_ptr<CountingItem> item;
    GLDrawer *drawer = nullptr;
    ScriptedPipeline *pipeline = nullptr;
};

} // namespace

TEST_F(DrawerLoop, FrameSetsArePacedByQueueLevel)
{
    struct Case {
        int level;
        qint64 sinceLastMs;
        double lateMs;
        bool taken;
    };
    const Case cases[] = {
        {0, 70, 0, false},      {0, 95, 0, true}, // empty queue: 81 ms apart
        {1, 95, 0, true},       {3, 60, 0, false}, {3, 75, 0, true},   {5, 45, 0, false}, {5, 60, 0, true},
        {8, 25, 0, false},      {8, 40, 0, true},  {10, 10, 0, false}, {10, 25, 0, true}, // full queue: 16 ms apart
        {10, 500, -200, false},                                                           // ahead of the clock: wait
    };
    for (const Case &c : cases) {
        // A set held back is held back only for the few ms left of its gap
        // (or of its lead on the clock): a pass that a busy machine delays
        // longer than that checks another case, and is run again.
        const qint64 margin = c.sinceLastMs < GLDrawer::pacingGap(c.level)
            ? GLDrawer::pacingGap(c.level) - c.sinceLastMs
            : qint64(-c.lateMs);
        bool checked = false;
        for (int attempt = 0; attempt < 100 && !checked; ++attempt) {
            pipeline->level = c.level;
            pipeline->gets = 0;
            QElapsedTimer pass;
            pass.start();
            GLDrawerTestAccess::setTiming(drawer, c.sinceLastMs, c.lateMs);
            GLDrawerTestAccess::updateFrame(drawer);
            if (!c.taken && pass.elapsed() >= margin)
                continue;
            checked = true;
            EXPECT_EQ(pipeline->gets > 0, c.taken) << "level " << c.level << " after " << c.sinceLastMs << " ms";
        }
        EXPECT_TRUE(checked) << "no pass ran within " << margin << " ms";
    }
    EXPECT_EQ(GLDrawer::pacingGap(-3), 81);
    EXPECT_EQ(GLDrawer::pacingGap(42), 16);
    // A queue kept short for large pictures paces by how full it is.
    EXPECT_EQ(GLDrawer::pacingGap(4, 4), 16);
    EXPECT_EQ(GLDrawer::pacingGap(2, 4), 50);
    EXPECT_EQ(GLDrawer::pacingGap(0, 3), 81);
}

// A set taken late by the play clock does not push the next one back: the
// pacing gap counts from when the set was due, so a 30 fps clip keeps its
// 33 ms rhythm even when every pass comes a few ms late.
TEST_F(DrawerLoop, LatePassesDoNotPushLaterSetsBack)
{
    pipeline->level = 8; // a 32 ms gap
    struct Case {
        double lateMs;
        qint64 atMostAfterMs; // counting from the take, a push-back would plan 33 ms
    };
    for (const Case c : {Case{0.0, 45}, Case{12.0, 28}, Case{20.0, 25}}) {
        GLDrawerTestAccess::setTiming(drawer, 60, c.lateMs);
        pipeline->gets = 0;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        GLDrawerTestAccess::updateFrame(drawer);
        ASSERT_EQ(pipeline->gets, 1) << c.lateMs;
        EXPECT_LE(GLDrawerTestAccess::plannedPass(drawer) - before, c.atMostAfterMs) << "late " << c.lateMs;
    }

    // A draw that takes a while does not move the next pass earlier: it
    // is planned for when the next set falls due, or it would find the set
    // not yet due and draw nothing.
    pipeline->level = 10; // a 16 ms gap
    pipeline->releaseDelayMs = 30;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    GLDrawerTestAccess::setTiming(drawer, 60, 0.0);
    GLDrawerTestAccess::updateFrame(drawer);
    pipeline->releaseDelayMs = 0;
    EXPECT_GE(GLDrawerTestAccess::plannedPass(drawer) - start, 33) << "the next set falls due 33 ms after this one";

    // Paused, nothing is planned until something asks for a pass.
    item->setPaused(true);
    GLDrawerTestAccess::setTiming(drawer, 60, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(GLDrawerTestAccess::plannedPass(drawer), GLDrawer::kNoPassDue);
    item->setPaused(false);
}

TEST_F(DrawerLoop, SpeedDropsAllButOneSetPerStep)
{
    pipeline->speedValue = 3;
    pipeline->level = 10;
    GLDrawerTestAccess::setTiming(drawer, 100, 0);
    const double before = GLDrawerTestAccess::mediaTime(drawer);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(pipeline->gets, 3);
    EXPECT_EQ(pipeline->releases, 3);
    EXPECT_EQ(item->skipped, 2);
    EXPECT_NEAR(GLDrawerTestAccess::mediaTime(drawer) - before, 3 * 1000.0 / 30.0, 1e-3);
}

TEST_F(DrawerLoop, LateSetsAreDroppedWithinBounds)
{
    struct Case {
        double lateMs;
        int level;
        int levelDropPerGet;
        int skipping;
        int expectedDrops;
    };
    const Case cases[] = {
        {3000, 8, 0, 1, 10},  // never more than 10 per pass
        {2550, 8, 0, 1, 2},   // until less than 2500 ms late
        {3000, 5, 1, 1, 2},   // never below a queue level of 3
        {3000, 8, 0, -1, 10}, // undecided counts as allowed
        {3000, 8, 0, 0, 0},   // skipping off
        {2400, 8, 0, 1, 0},   // not late enough
    };
    for (const Case &c : cases) {
        zdtest::render::LogCapture log;
        item->skipped = 0;
        pipeline->gets = pipeline->releases = 0;
        pipeline->level = c.level;
        pipeline->levelDropPerGet = c.levelDropPerGet;
        drawer->setFrameSkipping(c.skipping);
        GLDrawerTestAccess::setTiming(drawer, 100, c.lateMs);
        GLDrawerTestAccess::updateFrame(drawer);
        EXPECT_EQ(item->skipped, c.expectedDrops) << "late " << c.lateMs << " level " << c.level;
        EXPECT_EQ(pipeline->releases, c.expectedDrops + 1);
        for (int i = 1; i <= c.expectedDrops; ++i)
            EXPECT_TRUE(log.contains(QStringLiteral("Skip frames  %1").arg(i))) << i;
        EXPECT_FALSE(log.contains(QStringLiteral("Skip frames  %1").arg(c.expectedDrops + 1)));
    }
}

// A view still being built after its open may stand still again after its
// clock started: a set then shown late starts the clock again rather than
// run behind a clock that started too soon, and is not late. A set late by
// less than a stand-still is dropped, as while playing; once the start-up
// is over a stand-still shows its set late. The sets before the clock
// starts are never late.
TEST_F(DrawerLoop, SetsLateWhileTheViewStartsStartTheClockAgain)
{
    drawer->setFrameSkipping(1);
    struct Pass {
        qint64 startUpLeftMs;
        qint64 sinceShownMs;
        double lateMs;
        qint64 shown, dropped, late, restarts;
    };
    const Pass passes[] = {
        {4000, 600, 450.0, 1, 0, 0, 1}, // stood still: the clock starts again
        {4000, 120, 200.0, 0, 1, 0, 0}, // late, the last shown a moment ago: dropped
        {4000, 100, 10.0, 1, 0, 0, 0},  // on time
        {-1, 900, 800.0, 1, 0, 1, 0},   // over: late
        {-1, 100, 10.0, 1, 0, 0, 0},
    };
    for (const Pass &p : passes) {
        GLDrawerTestAccess::startUp(drawer, p.startUpLeftMs);
        const qint64 shown = drawer->framesShown(), dropped = drawer->framesDropped(), late = drawer->framesLate(),
                     restarts = drawer->clockRestartsAtStartUp();
        GLDrawerTestAccess::setTiming(drawer, p.sinceShownMs, p.lateMs);
        pipeline->statuses = {PlaybackPipeline::SetReady, PlaybackPipeline::NotReady};
        GLDrawerTestAccess::updateFrame(drawer);
        const std::string c = std::to_string(p.startUpLeftMs) + " ms left, " + std::to_string(p.sinceShownMs)
            + " ms still, " + std::to_string(int(p.lateMs)) + " ms late";
        EXPECT_EQ(drawer->framesShown() - shown, p.shown) << c;
        EXPECT_EQ(drawer->framesDropped() - dropped, p.dropped) << c;
        EXPECT_EQ(drawer->framesLate() - late, p.late) << c;
        EXPECT_EQ(drawer->clockRestartsAtStartUp() - restarts, p.restarts) << c;
        if (p.restarts > 0) {
            // The set shown is the clock's first: the next is due an
            // interval on.
            EXPECT_NEAR(GLDrawerTestAccess::mediaTime(drawer), 1000.0 / 30.0, 1e-3) << c;
            EXPECT_LT(drawer->lastLatenessMs(), 1.0) << c;
        }
    }

    // The first set and the one that starts the clock are behind a clock
    // that ran from the open: the open took its time, they are not late.
    for (int sinceOpen : {0, 1}) {
        GLDrawerTestAccess::setFramesSinceOpen(drawer, sinceOpen);
        const qint64 shown = drawer->framesShown(), late = drawer->framesLate();
        GLDrawerTestAccess::setTiming(drawer, 1300, 1300.0);
        pipeline->statuses = {PlaybackPipeline::SetReady};
        GLDrawerTestAccess::updateFrame(drawer);
        EXPECT_EQ(drawer->framesShown() - shown, 1) << sinceOpen;
        EXPECT_EQ(drawer->framesLate() - late, 0) << sinceOpen;
    }
}

// A set past a gap in the pictures (a key picture after a skip) is due
// the gap later than its predecessor; the catch-up, which judges by twice
// the set's own interval, lets it through late with sets queued behind it.
// Late by the rule, it goes like any late set, and the sets after it are
// caught up with the clock, unless the view has stood still: then it is
// shown late. On time, it is shown.
TEST_F(DrawerLoop, LateSetsPastAGapGoWithSetsQueuedBehindThem)
{
    drawer->setFrameSkipping(1);
    pipeline->catchesUp = true;
    struct Pass {
        double lateMs; // behind the gap set's predecessor: 300 ms of it is the gap
        qint64 sinceShownMs;
        bool dropped;
        bool shownLate;
    };
    const Pass passes[] = {
        {450.0, 100, true, false}, // 183 ms behind its own time
        {450.0, 600, false, true}, // the view stood still
        {280.0, 100, false, false},
    };
    for (const Pass &p : passes) {
        GLDrawerTestAccess::setFramesSinceOpen(drawer, 30);
        pipeline->level = 5;
        pipeline->intervals = {0.3f};
        const qint64 shown = drawer->framesShown(), dropped = drawer->framesDropped(), late = drawer->framesLate();
        GLDrawerTestAccess::setTiming(drawer, p.sinceShownMs, p.lateMs);
        GLDrawerTestAccess::updateFrame(drawer);
        const std::string c =
            std::to_string(int(p.lateMs)) + " ms late, " + std::to_string(p.sinceShownMs) + " ms since a set was shown";
        EXPECT_EQ(drawer->framesShown() - shown, 1) << c;
        EXPECT_EQ(drawer->framesDropped() > dropped, p.dropped) << c;
        EXPECT_EQ(drawer->framesLate() - late, p.shownLate ? 1 : 0) << c;
        if (!p.shownLate) {
            EXPECT_LE(drawer->lastLatenessMs(), 100.0) << c;
        }
    }
}

namespace {

// Notes, for every set it is handed, whether the seam step was held, and
// when the upload ended; it takes `uploadMs` over
// each, as a view being built does.
class UploadLog : public RenderController {
public:
    explicit UploadLog(BaseDrawer *d)
        : m_drawer(d)
    {}
    void setFrames(int, QVector<AVFrame *>, bool) override
    {
        if (uploadMs > 0)
            QThread::msleep(uploadMs);
        held.append(m_drawer->seamStep().held);
        uploaded.start();
    }
    QVector<bool> held;
    QElapsedTimer uploaded;
    unsigned long uploadMs = 0;

protected:
    void buildIndices(MeshRenderer *, SharedVertexBuffer *) override {}
    void draw() override {}
    void createVertexBuffers() override {}
    void createShaders() override {}
    void createExtras() override {}
    void uploadImage(int, AVFrame *, bool) override {}
    void uploadFrame(int, const DecodedFrame &, bool) override {}

private:
    BaseDrawer *m_drawer;
};

} // namespace

// A set shown behind its time goes without a step of the seam corrector,
// which would put the view further behind: the step waits for a set on
// time, at most a second. The sets that build the view take every step.
// Nothing stays set after the upload.
TEST_F(DrawerLoop, SetsBehindTheirTimeHoldTheSeamStepBack)
{
    auto *log = new UploadLog(drawer);
    GLDrawerTestAccess::setMainController(drawer, log);
    drawer->setFrameSkipping(1);
    struct Pass {
        int framesSinceOpen;
        double lateMs;
        qint64 lastStepAgoMs;
        bool held;
    };
    const Pass passes[] = {
        {30, 10.0, 100, false},                          // on time
        {30, 30.0, 100, false},                          // within an interval
        {30, 50.0, 100, true},                           // behind
        {30, 50.0, 900, true},  {30, 50.0, 1000, false}, // a step at least once a second
        {0, 50.0, 100, false},  {1, 50.0, 100, false},   // the sets that build the view
        {2, 50.0, 100, true},
    };
    for (const Pass &p : passes) {
        GLDrawerTestAccess::setFramesSinceOpen(drawer, p.framesSinceOpen);
        GLDrawerTestAccess::setLastSeamStep(drawer, p.lastStepAgoMs);
        GLDrawerTestAccess::setTiming(drawer, 100, p.lateMs);
        log->held.clear();
        pipeline->statuses = {PlaybackPipeline::SetReady, PlaybackPipeline::NotReady};
        GLDrawerTestAccess::updateFrame(drawer);
        const std::string c = std::to_string(p.framesSinceOpen) + " since open, " + std::to_string(int(p.lateMs))
            + " ms late, step " + std::to_string(p.lastStepAgoMs) + " ms ago";
        ASSERT_EQ(log->held.size(), 1) << c;
        EXPECT_EQ(log->held.first(), p.held) << c;
        const BaseDrawer *base = drawer;
        EXPECT_FALSE(base->seamStep().held) << c;
    }
}

// The play clock starts once the second set is uploaded: the upload of the
// sets that build the view does not count against the sets after them.
TEST_F(DrawerLoop, ClockStartsOnceTheSecondSetIsUploaded)
{
    auto *log = new UploadLog(drawer);
    GLDrawerTestAccess::setMainController(drawer, log);
    log->uploadMs = 30;
    GLDrawerTestAccess::setFramesSinceOpen(drawer, 1);
    GLDrawerTestAccess::setTiming(drawer, 100, 0.0);
    pipeline->statuses = {PlaybackPipeline::SetReady};
    GLDrawerTestAccess::updateFrame(drawer);
    ASSERT_EQ(log->held.size(), 1);
    EXPECT_LE(GLDrawerTestAccess::playClockNs(drawer), log->uploaded.nsecsElapsed())
        << "the clock ran while the second set was uploaded";
}

// Decoding that falls two intervals behind with nothing queued leaves out
// the pictures no other refers to. The interval is the clip's stated rate,
// judged as the pipeline judges it: a joined copy stating 120 for a 30 fps
// clip is not behind at 40 ms.
TEST_F(DrawerLoop, LeavingPicturesOutWaitsForTwoIntervals)
{
    struct Case {
        float fps;
        double lateMs;
        bool leaveOut;
    };
    const Case cases[] = {
        {30.0f, 40.0, false},  {30.0f, 70.0, true},   {120.0f, 40.0, false},
        {120.0f, 90.0, false}, {120.0f, 110.0, true}, // taken for 20
        {0.0f, 90.0, false},   {0.0f, 110.0, true},   // no rate stated
        {99.0f, 45.0, true},   {1.0f, 90.0, false},
    };
    drawer->setFrameSkipping(1);
    for (const Case &c : cases) {
        pipeline->fps = c.fps;
        pipeline->level = 0;
        pipeline->leaveOut = VideoStream::Leave::Nothing;
        GLDrawerTestAccess::judgeDecoding(drawer, c.lateMs);
        EXPECT_EQ(pipeline->leaveOut == VideoStream::Leave::NonReference, c.leaveOut)
            << c.fps << " fps, " << c.lateMs << " ms behind";
    }

    // Paused, the queue fills with every picture: a resume starts with no
    // gaps to show early.
    pipeline->fps = 30.0f;
    GLDrawerTestAccess::judgeDecoding(drawer, 70.0);
    ASSERT_EQ(pipeline->leaveOut, VideoStream::Leave::NonReference);
    item->setPaused(true);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(pipeline->leaveOut, VideoStream::Leave::Nothing);
    item->setPaused(false);
}

// The end of the input met while late sets are dropped is handled, not
// asked past (the pipeline reports it once): the file plays again.
TEST_F(DrawerLoop, EndOfStreamMetWhileDroppingLateSetsIsHandled)
{
    int eofs = 0;
    QObject::connect(item.get(), &GLItem::streamEOF, [&] { ++eofs; });
    pipeline->level = 8;
    pipeline->statuses = {PlaybackPipeline::SetReady, PlaybackPipeline::SetReady, PlaybackPipeline::EndOfStream};
    for (int i = 0; i < 10; ++i)
        pipeline->statuses.append(PlaybackPipeline::NotReady);
    GLDrawerTestAccess::setTiming(drawer, 100, 3000);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(item->skipped, 2);
    EXPECT_EQ(eofs, 1);
    EXPECT_EQ(pipeline->seeks, QVector<float>({0.0f}));
}

TEST_F(DrawerLoop, StatisticsAreLoggedEveryFiftyPasses)
{
    zdtest::render::LogCapture log;
    pipeline->level = 10;
    for (int i = 0; i < 50; ++i) {
        GLDrawerTestAccess::setTiming(drawer, 100, 0);
        GLDrawerTestAccess::updateFrame(drawer);
    }
    for (const char *tag : {"FQS", "PQS", "timerDelta: ", "FPS: "})
        EXPECT_TRUE(log.contains(QString::fromLatin1(tag))) << tag;
}

TEST_F(DrawerLoop, EndOfStreamLoopsFilesAndReconnectsLiveStreams)
{
    int eofs = 0;
    QObject::connect(item.get(), &GLItem::streamEOF, [&] { ++eofs; });
    QVector<std::pair<int, int>> events;
    QObject::connect(item->news(), &GLItemNews::eventPosted, [&](int t, int v) { events.append({t, v}); });
    EventQueue::instance()->post(new Callback(2, 2));

    // A file: state 4 once, then it plays again from 0.
    pipeline->statuses = {PlaybackPipeline::EndOfStream, PlaybackPipeline::EndOfStream};
    for (int i = 0; i < 2; ++i) {
        GLDrawerTestAccess::setTiming(drawer, 100, 0);
        GLDrawerTestAccess::updateFrame(drawer);
    }
    EXPECT_EQ(eofs, 2);
    EXPECT_EQ(events.count({2, 4}), 1);
    EXPECT_EQ(pipeline->seeks, QVector<float>({0.0f, 0.0f}));
    EXPECT_FALSE(GLDrawerTestAccess::reconnectArmed(drawer));

    // A still image neither loops nor reconnects.
    pipeline->seeks.clear();
    GLDrawerTestAccess::setImageSource(drawer, true);
    pipeline->statuses = {PlaybackPipeline::EndOfStream};
    GLDrawerTestAccess::setTiming(drawer, 100, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_TRUE(pipeline->seeks.isEmpty());
    GLDrawerTestAccess::setImageSource(drawer, false);

    // A live stream that ends is reopened.
    pipeline->live = true;
    pipeline->statuses = {PlaybackPipeline::EndOfStream};
    GLDrawerTestAccess::setTiming(drawer, 100, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_TRUE(pipeline->seeks.isEmpty());
    EXPECT_TRUE(GLDrawerTestAccess::reconnectArmed(drawer));
    EXPECT_EQ(drawer->reconnectCount(), 1);
}

TEST_F(DrawerLoop, NoFramesForFiveSecondsReportsFramesLost)
{
    int lost = 0;
    QObject::connect(item.get(), &GLItem::framesLost, [&] { ++lost; });
    pipeline->statuses = {PlaybackPipeline::NotReady, PlaybackPipeline::NotReady};
    GLDrawerTestAccess::setTiming(drawer, 4000, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(lost, 0);
    GLDrawerTestAccess::setTiming(drawer, 5100, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(lost, 1);
}

// A playing view whose decoding is behind waits for the pipeline's wake:
// asked for again at once, every pass would draw the window anew. A
// pipeline that cannot wake is asked again at once, as before.
TEST_F(DrawerLoop, APassFindingNoSetWaitsForTheDecodersWake)
{
    pipeline->statuses = {PlaybackPipeline::NotReady};
    GLDrawerTestAccess::setFramesSinceOpen(drawer, 30);
    GLDrawerTestAccess::setTiming(drawer, 200, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(GLDrawerTestAccess::plannedPass(drawer), 0) << "no wake to wait for";

    pipeline->wakeable = true;
    pipeline->statuses = {PlaybackPipeline::NotReady};
    GLDrawerTestAccess::setTiming(drawer, 200, 0);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    GLDrawerTestAccess::updateFrame(drawer);
    ASSERT_TRUE(pipeline->wake);
    EXPECT_GE(GLDrawerTestAccess::plannedPass(drawer), before + GLDrawer::kSetWakePollMs)
        << "a look at the pipeline once in a while, for what comes without a wake";
    drawer->synchronize(); // the pass under way takes the wish that brought it
    ASSERT_GT(drawer->nextPassDue(), QDateTime::currentMSecsSinceEpoch());
    pipeline->wake();
    EXPECT_LE(drawer->nextPassDue(), QDateTime::currentMSecsSinceEpoch()) << "the set decoded asks for a pass at once";

    // A set shown with nothing decoded behind it: the pass for the next
    // one waits for it, and then comes at its time, not at once.
    pipeline->wake = nullptr;
    pipeline->level = 0;
    pipeline->statuses = {PlaybackPipeline::SetReady};
    GLDrawerTestAccess::setTiming(drawer, 200, 0);
    const qint64 shown = QDateTime::currentMSecsSinceEpoch();
    GLDrawerTestAccess::updateFrame(drawer);
    ASSERT_TRUE(pipeline->wake) << "no wake armed for the next set";
    EXPECT_GE(GLDrawerTestAccess::plannedPass(drawer), shown + GLDrawer::kSetWakePollMs);
    pipeline->wake();
    EXPECT_LT(drawer->nextPassDue(), GLDrawerTestAccess::plannedPass(drawer)) << "the wake did not bring it forward";
    EXPECT_GE(drawer->nextPassDue(), shown + 33) << "the next set is due an interval after this one";

    // Pictures lost: the page counts the reports of every pass.
    const std::function<void()> wake = std::exchange(pipeline->wake, nullptr);
    pipeline->statuses = {PlaybackPipeline::NotReady};
    GLDrawerTestAccess::setTiming(drawer, 5100, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_FALSE(pipeline->wake);

    // Pipelines are deleted on the pool: their decoding may wake a drawer
    // that is gone.
    delete GLDrawerTestAccess::detach(drawer);
    item.reset();
    wake();
}

TEST_F(DrawerLoop, QualitySwitchHandsTheItemTheNewAudioPlayer)
{
    // The item must never keep the audio player of the pipeline the switch
    // deletes.
    struct AudioPipeline : ScriptedPipeline {
        AudioPlayer *audioPlayer() const override { return player; }
        AudioPlayer *player = nullptr;
    };
    alignas(8) static char oldPlayer[8], newPlayer[8];
    auto source = std::make_shared<Source>();
    source->urls[0] = {StreamUrl()};
    source->urls[1] = {StreamUrl()};
    drawer->m_source = source;
    item->setAudioPlayer(reinterpret_cast<AudioPlayer *>(oldPlayer));
    PlaybackPipeline::setFactory([](Source *, int, bool, float, bool) {
        auto *p = new AudioPipeline;
        p->player = reinterpret_cast<AudioPlayer *>(newPlayer);
        return p;
    });
    item->onVideoShow(true);
    // Asked for on the GUI thread, built and completed by the render side.
    drawer->switchQualityTo(1);
    drawer->render();
    PlaybackPipeline::setFactory(nullptr);
    PlaybackPipeline *now = GLDrawerTestAccess::detach(drawer);
    EXPECT_NE(now, pipeline) << "the switch took place";
    GLDrawerTestAccess::attach(drawer, now);
    EXPECT_EQ(item->audioPlayer(), reinterpret_cast<AudioPlayer *>(newPlayer));
}

TEST_F(DrawerLoop, PendingQualitySwitchDiesWithItsSource)
{
    // A quality switch still opening when another source is selected must
    // not take over from the new source's pipeline once it opens.
    struct GatedPipeline : ScriptedPipeline {
        explicit GatedPipeline(const bool *g)
            : gate(g)
        {}
        OpenState openState() override { return *gate ? Opened : OpenPending; }
        const bool *gate;
    };
    static bool opened;
    opened = false;
    QVector<PlaybackPipeline *> made;
    PlaybackPipeline::setFactory([&made](Source *, int, bool, float, bool) {
        made.append(new GatedPipeline(&opened));
        return made.last();
    });
    auto first = std::make_shared<Source>();
    first->urls[0] = {StreamUrl()};
    first->urls[1] = {StreamUrl()};
    auto second = std::make_shared<Source>();
    second->urls[0] = {StreamUrl()};
    drawer->m_source = first;
    item->onVideoShow(true);
    drawer->switchQualityTo(1);
    drawer->render();
    ASSERT_EQ(made.size(), 1);
    drawer->selectVideo_async(second.get(), 0, false);
    drawer->render();
    ASSERT_EQ(made.size(), 2);
    opened = true;
    drawer->render();
    PlaybackPipeline::setFactory(nullptr);
    EXPECT_EQ(drawer->m_source, second);
    PlaybackPipeline *now = GLDrawerTestAccess::detach(drawer);
    EXPECT_EQ(now, made[1]);
    GLDrawerTestAccess::attach(drawer, now);
    QThreadPool::globalInstance()->waitForDone();
}

// While a render thread draws the drawer, calls from the GUI thread only
// record requests: nothing of the render side changes (or is read) until the
// synchronisation takes them over, in the order they were made; what the GUI
// thread reads back is what the last synchronisation published.
TEST_F(DrawerLoop, GuiCallsWaitForTheSynchronisationWhileLinked)
{
    auto source = std::make_shared<Source>();
    source->urls[0] = {StreamUrl()};
    source->urls[1] = {StreamUrl()};
    drawer->m_source = source;
    item->onVideoShow(true);
    int made = 0;
    PlaybackPipeline::setFactory([&made](Source *, int, bool, float, bool) {
        ++made;
        return new ScriptedPipeline;
    });
    drawer->setLinked(true);

    drawer->setPhiTheta(1.0f, 1.0f);
    drawer->setPhiTheta(2.0f, 1.5f);
    drawer->switchQualityTo(1);
    drawer->setZoom(1.5f);
    float phi = 0, theta = 0;
    drawer->viewAngles(phi, theta);
    EXPECT_NE(phi, 2.0f);
    EXPECT_FLOAT_EQ(drawer->m_phi, phi) << "the render side is untouched";
    EXPECT_FLOAT_EQ(drawer->m_zoom, 1.0f);
    EXPECT_NE(drawer->nextPassDue(), GLDrawer::kNoPassDue) << "a request asks for a pass";

    drawer->synchronize();
    drawer->viewAngles(phi, theta);
    EXPECT_FLOAT_EQ(phi, 2.0f) << "the last turn wins";
    EXPECT_FLOAT_EQ(theta, 1.5f);
    EXPECT_FLOAT_EQ(drawer->zoom(), 1.5f);
    EXPECT_EQ(made, 0) << "the switch is built by the frame loop, not the synchronisation";
    drawer->render();
    EXPECT_EQ(made, 1);

    // Requests left when the render thread lets go run as it would have.
    drawer->setPhiTheta(3.0f, 1.0f);
    drawer->setLinked(false);
    drawer->viewAngles(phi, theta);
    EXPECT_FLOAT_EQ(phi, 3.0f);
    PlaybackPipeline::setFactory(nullptr);
    QThreadPool::globalInstance()->waitForDone();
}
