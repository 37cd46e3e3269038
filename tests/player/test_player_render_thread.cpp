// The player item against the scene graph's render thread: the item and its
// window going away while playing, a Loader unloading it, re-parenting, a
// quality switch and a seek while frames are drawn, and passes only when
// there is something to draw. CTest runs these on the threaded render loop
// (the program's) and on the basic one.
#include "../render/RenderTestUtil.h"
#include "PlayerHost.h"
#include "media/BaseStream.h"
#include "player/PlaybackPipeline.h"
#include "support/ThreadSlot.h"

#include <QElapsedTimer>
#include <QFile>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <mutex>
#include <vector>

using zdtest::player::PageTimer;

namespace {

// What the player page does to start a source on an item.
void startPlaying(GLItem *item, Source *source)
{
    item->setPaused(false);
    item->onVideoShow(true);
    item->startRender();
    item->drawer()->selectVideo_async(source, 0, false);
}

bool waitForShownSets(GLItem *item, qint64 more, int timeoutMs = 15000)
{
    const qint64 target = item->drawer()->framesShown() + more;
    return zdtest::waitFor([&] { return item->drawer()->framesShown() >= target; }, timeoutMs);
}

// The 3 s test clip `copies` times over, joined by ffmpeg's concat demuxer
// (its time stamps run on across the joins); empty when ffmpeg failed.
QString joinedClip(const QTemporaryDir &dir, int copies)
{
    const QString list = dir.filePath("list.txt"), clip = dir.filePath("long.mp4");
    QFile f(list);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    for (int i = 0; i < copies; ++i)
        f.write("file '" + zdtest::mediaPath("dfisheye.mp4").toUtf8() + "'\n");
    f.close();
    QByteArray out, err;
    if (zdtest::runTool("ffmpeg",
                        {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list,
                         "-c", "copy", clip},
                        &out, &err)
        != 0) {
        ADD_FAILURE() << err.toStdString();
        return QString();
    }
    return clip;
}

bool leakedGlObjects(const zdtest::render::LogCapture &log)
{
    return log.contains("not deleted");
}

} // namespace

// Destroying the view, deleting the item, or closing the window and then
// destroying it, each while a frame set is being drawn: the render thread is
// never left inside the item, and every GL object is deleted with its
// context current.
TEST(PlayerRenderThread, TeardownWhilePlaying)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    enum class Way { DestroyView, DeleteItem, CloseThenDestroy };
    const Way ways[] = {Way::DestroyView, Way::DeleteItem, Way::CloseThenDestroy};
    for (int round = 0; round < 6; ++round) {
        const Way way = ways[round % 3];
        zdtest::render::LogCapture log;
        {
            zdtest::player::PlayerHost host;
            ASSERT_TRUE(host.ok()) << host.errors().toStdString();
            host.play(source.get());
            ASSERT_TRUE(waitForShownSets(host.item(), 3)) << "round " << round;
            if (way == Way::DeleteItem) {
                delete host.item();
                // The window goes on; its next frame deletes what the item's
                // drawers made there.
                ASSERT_TRUE(host.waitFrames(1)) << "round " << round;
            } else if (way == Way::CloseThenDestroy) {
                host.view()->close();
                QCoreApplication::processEvents();
            }
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(leakedGlObjects(log)) << "round " << round << ": " << log.messages().join('\n').toStdString();
    }
}

// An item unloaded by a Loader deletes its GL objects on the render thread;
// the window and a newly loaded item go on playing.
TEST(PlayerRenderThread, LoaderUnloadDeletesGlObjectsOnTheRenderThread)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    GLItem::registerQmlType();
    zdtest::QuickViewHost host("import QtQuick 2.15\nimport ZuvevoruZida 1.0\n"
                               "Item { Loader { objectName: \"loader\"; anchors.fill: parent\n"
                               "  sourceComponent: Component { GLItem { anchors.fill: parent } } } }\n");
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    QObject *loader = host.root()->findChild<QObject *>("loader");
    ASSERT_NE(loader, nullptr);
    int frames = 0;
    QObject::connect(host.view(), &QQuickWindow::frameSwapped, host.view(), [&] { ++frames; });

    for (int round = 0; round < 3; ++round) {
        QQmlProperty::write(loader, "active", true);
        QPointer<GLItem> item = qobject_cast<GLItem *>(QQmlProperty::read(loader, "item").value<QObject *>());
        ASSERT_TRUE(item) << "round " << round;
        PageTimer page(item);
        startPlaying(item, source.get());
        ASSERT_TRUE(waitForShownSets(item, 3)) << "round " << round;

        zdtest::render::LogCapture log;
        QQmlProperty::write(loader, "active", false);
        // The Loader deletes its item later.
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return item.isNull();
            },
            5000))
            << "round " << round;
        const int after = frames;
        ASSERT_TRUE(zdtest::waitFor([&] { return frames >= after + 1; }, 5000)) << "round " << round;
        EXPECT_FALSE(leakedGlObjects(log)) << "round " << round << ": " << log.messages().join('\n').toStdString();
    }
}

// An item taken out of its window and put back, into the same window or
// another one, plays on from where it was.
TEST(PlayerRenderThread, ReparentedItemPlaysOn)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    for (const bool otherWindow : {false, true}) {
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.play(source.get());
        ASSERT_TRUE(waitForShownSets(host.item(), 5));

        std::unique_ptr<QQuickWindow> second;
        QQuickItem *parent = host.view()->contentItem();
        if (otherWindow) {
            second = std::make_unique<QQuickWindow>();
            second->resize(800, 500);
            second->show();
            parent = second->contentItem();
        }
        zdtest::render::LogCapture log;
        host.item()->setParentItem(nullptr);
        // The window draws once more (nothing else changes in it); that
        // frame deletes what the item's drawers made there.
        ASSERT_TRUE(host.waitFrames(1)) << "the window draws on without the item";
        host.item()->setParentItem(parent);
        EXPECT_TRUE(waitForShownSets(host.item(), 10)) << "other window " << otherWindow;
        EXPECT_TRUE(host.drawer()->isConnected());
        EXPECT_FALSE(log.contains("does not render with OpenGL"));
        EXPECT_FALSE(leakedGlObjects(log)) << log.messages().join('\n').toStdString();
        if (otherWindow) {
            // Back home before the second window goes.
            host.item()->setParentItem(host.view()->contentItem());
            EXPECT_TRUE(waitForShownSets(host.item(), 3));
        }
    }
}

// A switch to another quality while frames are drawn: the new pipeline is
// made and taken over by the render side, the old one is closed, and
// playback goes on.
TEST(PlayerRenderThread, QualitySwitchWhileDrawing)
{
    const QByteArray second = "<url quality=\"1\">" + zdtest::mediaPath("dfisheye_faststart.mp4").toUtf8() + "</url>";
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    // The same source with a second quality.
    const QByteArray doc = "<config><sources><source name=\"q\" uid=\"9\"><url>"
        + zdtest::mediaPath("dfisheye.mp4").toUtf8() + "</url>" + second + "</source></sources></config>";
    Config::instance()->loadFromString(doc.constData());
    source = Config::instance()->sourceAt(0);
    ASSERT_TRUE(source->urls.contains(1));

    struct Counted : SynchronizerPipeline {
        Counted(Synchronizer *s, std::atomic<int> *gone)
            : SynchronizerPipeline(s)
            , m_gone(gone)
        {}
        ~Counted() override { ++*m_gone; }
        std::atomic<int> *m_gone;
    };
    std::atomic<int> gone{0};
    std::mutex madeLock;
    QVector<int> made;
    QVector<bool> madeTakenAtOnce;
    PlaybackPipeline::setFactory(
        [&](Source *s, int quality, bool sound, float start, bool takenAtOnce) -> PlaybackPipeline * {
            {
                std::lock_guard<std::mutex> lock(madeLock);
                made.append(quality);
                madeTakenAtOnce.append(takenAtOnce);
            }
            auto *sync = quality < 0 ? new Synchronizer(s, sound, start) : new Synchronizer(s, quality, sound, start);
            return new Counted(sync, &gone);
        });
    // Also when the test ends early: the pool may still build a pipeline
    // with what the factory captures.
    const auto noFactory = qScopeGuard([] {
        QThreadPool::globalInstance()->waitForDone();
        PlaybackPipeline::setFactory(nullptr);
    });
    {
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.play(source.get());
        ASSERT_TRUE(waitForShownSets(host.item(), 10));
        host.drawer()->switchQualityTo(1);
        // The old pipeline is closed once the new one took over.
        EXPECT_TRUE(zdtest::waitFor([&] { return gone.load() >= 1; }, 15000));
        EXPECT_TRUE(waitForShownSets(host.item(), 10));
        std::lock_guard<std::mutex> lock(madeLock);
        EXPECT_EQ(made, QVector<int>({-1, 1}));
        // A played view, switched or not, takes its sets at the play clock.
        EXPECT_EQ(madeTakenAtOnce, QVector<bool>({false, false}));
    }
}

// A seek in the middle of steady playback of a clip far longer than the
// pipeline's rings: it finishes and playback goes on from the new position.
TEST(PlayerRenderThread, SeekDuringSteadyPlaybackOfALongClip)
{
    QTemporaryDir dir;
    const QString clip = joinedClip(dir, 5);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = zdtest::player::loadDualFisheyeSource(clip);
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    int seeksFinished = 0;
    QObject::connect(host.item(), &GLItem::seekFinished, [&] { ++seeksFinished; });
    host.play(source.get());
    ASSERT_TRUE(waitForShownSets(host.item(), 30));
    ASSERT_LT(host.item()->currentTime(), 6.0);

    host.item()->setCurrentTime(9.0);
    host.item()->setSeeking(true);
    ASSERT_TRUE(zdtest::waitFor([&] { return seeksFinished > 0; }, 20000)) << "the seek never finished";
    EXPECT_FALSE(host.item()->seeking());
    EXPECT_TRUE(waitForShownSets(host.item(), 15));
    EXPECT_GE(host.item()->currentTime(), 8.5);
}

// A render thread held up mid-play (300 ms, nine sets of the 30 fps clip):
// the view goes on at the set due now, the sets it missed dropped and
// counted, not shown one after the other behind the clock.
TEST(PlayerRenderThread, StalledRenderGoesOnAtTheSetDueNow)
{
    QTemporaryDir dir;
    const QString clip = joinedClip(dir, 4);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = zdtest::player::loadDualFisheyeSource(clip);
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLDrawer *drawer = host.drawer();
    // Render thread: the stall, then how late the first set after it was.
    std::atomic<bool> stallAsked{false}, stalled{false};
    std::atomic<qint64> shownAtStall{-1};
    std::atomic<double> firstAfterStallMs{-1.0};
    const zdtest::ThreadSlot stall(host.view(), &QQuickWindow::afterRendering, [&] {
        if (stallAsked.exchange(false)) {
            shownAtStall = drawer->framesShown();
            QThread::msleep(300);
            stalled = true;
        } else if (stalled && firstAfterStallMs.load() < 0 && drawer->framesShown() > shownAtStall) {
            firstAfterStallMs = drawer->lastLatenessMs();
        }
    });
    host.play(source.get());
    // The play clock runs from the second set.
    ASSERT_TRUE(waitForShownSets(host.item(), 10));

    // Without a stall a set is late only when the decoders fell behind (a
    // machine busy with other work): told, not judged; bench_player judges
    // it on quiet cores.
    const qint64 late0 = drawer->framesLate();
    ASSERT_TRUE(waitForShownSets(host.item(), 30));
    RecordProperty("late_without_stall", QString::number(drawer->framesLate() - late0).toStdString());

    const qint64 dropped0 = drawer->framesDropped(), late1 = drawer->framesLate();
    stallAsked = true;
    ASSERT_TRUE(zdtest::waitFor([&] { return firstAfterStallMs.load() >= 0; }, 15000));
    ASSERT_TRUE(waitForShownSets(host.item(), 20));
    RecordProperty("first_set_after_stall_behind_ms", QString::number(firstAfterStallMs.load(), 'f', 1).toStdString());
    RecordProperty("dropped_after_stall", QString::number(drawer->framesDropped() - dropped0).toStdString());
    RecordProperty("late_after_stall", QString::number(drawer->framesLate() - late1).toStdString());
    EXPECT_LT(firstAfterStallMs.load(), 100.0) << "the first set after the stall was not the one due then";
    // The queue holds ten sets of this size; the stall missed nine.
    EXPECT_GE(drawer->framesDropped() - dropped0, 5);
    EXPECT_LE(drawer->framesLate() - late1, 1) << "sets shown late after the stall";
}

// Decoding slower than the clip (every picture given to the decoder costs
// 80 ms more: at most twelve of the clip's thirty pictures a second): the
// view leaves pictures out of decoding and counts them as dropped, and the
// sets it shows stay near the clock instead of coming later and later. A
// set that comes too late is dropped rather than shown, unless the view
// has shown nothing for half a second; a key picture reached by a skip is
// shown at its own time, not as soon as it is decoded.
TEST(PlayerRenderThread, DecodingSlowerThanTheClipStaysNearTheClock)
{
    QTemporaryDir dir;
    const QString clip = joinedClip(dir, 4);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = zdtest::player::loadDualFisheyeSource(clip);
    struct SlowDecoding {
        SlowDecoding() { VideoStream::setDecodeDelayForTesting(80); }
        ~SlowDecoding() { VideoStream::setDecodeDelayForTesting(0); }
    } slow;
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLDrawer *drawer = host.drawer();
    // Render thread: how far behind each shown set was, from the first one.
    struct Shown {
        qint64 atMs;
        double behindMs;
    };
    std::mutex mutex;
    std::vector<Shown> shown;
    QElapsedTimer clock;
    qint64 counted = 0;
    const zdtest::ThreadSlot record(host.view(), &QQuickWindow::afterRendering, [&] {
        if (drawer->framesShown() <= counted)
            return;
        counted = drawer->framesShown();
        std::lock_guard<std::mutex> lock(mutex);
        if (!clock.isValid())
            clock.start();
        shown.push_back({clock.elapsed(), drawer->lastLatenessMs()});
    });
    host.play(source.get());
    // Eight seconds of the clip, each set shown or dropped.
    const auto played = [&] { return drawer->framesShown() + drawer->framesDropped(); };
    ASSERT_TRUE(zdtest::waitFor([&] { return played() >= 240; }, 60000)) << played() << " sets played";

    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_FALSE(shown.empty());
    const qint64 wallMs = shown.back().atMs;
    // The first seconds fill the queue and find how far decoding lags.
    double mostBehind = 0.0, lastSecondBehind = 0.0, mostAhead = 0.0;
    // Late sets shown without the view having stood still before them.
    int lateAfterMotion = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
        const Shown &s = shown[i];
        if (s.atMs >= 3000) {
            mostBehind = std::max(mostBehind, s.behindMs);
            mostAhead = std::max(mostAhead, -s.behindMs);
        }
        if (s.atMs >= wallMs - 1000)
            lastSecondBehind = std::max(lastSecondBehind, s.behindMs);
        // The pass that shows it may come a little before the one the
        // frame loop judged by: 400 of the half second.
        if (s.atMs >= 3000 && s.behindMs > 100.0 && s.atMs - shown[i - 1].atMs < 400)
            ++lateAfterMotion;
    }
    RecordProperty("wall_ms", QString::number(wallMs).toStdString());
    RecordProperty("shown", QString::number(drawer->framesShown()).toStdString());
    RecordProperty("dropped", QString::number(drawer->framesDropped()).toStdString());
    RecordProperty("late", QString::number(drawer->framesLate()).toStdString());
    RecordProperty("most_behind_after_3s_ms", QString::number(mostBehind, 'f', 1).toStdString());
    RecordProperty("most_behind_last_second_ms", QString::number(lastSecondBehind, 'f', 1).toStdString());
    RecordProperty("most_ahead_after_3s_ms", QString::number(mostAhead, 'f', 1).toStdString());
    RecordProperty("late_after_motion", QString::number(lateAfterMotion).toStdString());
    EXPECT_LT(mostBehind, 1500.0) << "sets shown later and later";
    EXPECT_EQ(lateAfterMotion, 0) << "late sets shown instead of dropped";
    // A set is taken once the clock reaches its predecessor's time; one
    // after a skip waits for its own.
    EXPECT_LT(mostAhead, 50.0) << "a set after left-out pictures shown before its time";
    EXPECT_LT(lastSecondBehind, 1500.0);
    // Twelve pictures a second cannot show thirty: the rest were dropped.
    EXPECT_GE(drawer->framesDropped(), 60);
    lock.unlock();

    // After a seek the queue is empty while decoding starts at the new
    // place: that is no decoding behind the clock, and the view shows the
    // place asked for, not the key picture a second after it.
    ASSERT_TRUE(host.item()->seek(7.0f));
    ASSERT_TRUE(zdtest::waitFor([&] { return !host.item()->seeking(); }, 15000));
    // The first set from there: later ones may be past a skip to a key
    // picture by right (a busy machine may ask for one within a few sets),
    // the sets too late in between dropped.
    ASSERT_TRUE(waitForShownSets(host.item(), 1));
    EXPECT_NEAR(host.item()->getCurrentTime(), 7.1, 0.4);
}

// Frame passes come when there is something to draw: about one per shown
// set while playing, none while paused and unchanged, one per request.
TEST(PlayerRenderThread, PassesOnlyWhenThereIsSomethingToDraw)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());
    ASSERT_TRUE(waitForShownSets(host.item(), 5));

    const int frames0 = host.frames();
    const qint64 shown0 = host.drawer()->framesShown();
    ASSERT_TRUE(waitForShownSets(host.item(), 40));
    const int passes = host.frames() - frames0;
    const qint64 shown = host.drawer()->framesShown() - shown0;
    RecordProperty("passes_per_shown_set", QString::number(double(passes) / double(shown), 'f', 2).toStdString());
    // Sets dropped because playback fell behind the clock (a loaded machine)
    // are taken in the pass of a shown one, so they leave the ratio as it is.
    RecordProperty("frames_dropped", QString::number(host.drawer()->framesDropped()).toStdString());
    EXPECT_LE(passes, shown + shown / 5 + 2) << passes << " passes for " << shown << " shown sets";

    host.item()->setPaused(true);
    ASSERT_TRUE(host.settle());
    const qint64 pausedAt = host.drawer()->framesShown();
    const int pausedFrames = host.frames();
    QTest::qWait(500);
    // The window itself may draw a few times for its own reasons (an expose,
    // an update request left over); a paused view that redrew would have
    // asked for dozens of frames by now.
    EXPECT_LE(host.frames(), pausedFrames + 3) << "a paused view draws nothing";
    EXPECT_EQ(host.drawer()->framesShown(), pausedAt);

    // One step while paused shows exactly one set (once the pipeline has
    // one ready), and no more after it.
    host.drawer()->requestFrameUpdate();
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > pausedAt; }, 15000));
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.drawer()->framesShown(), pausedAt + 1);
}

// The basic render loop also draws for an update request it did not mark
// itself (one left over after an expose already drew, as right after a
// resize), and swaps nothing then: a step of a paused view drawn in such a
// frame is drawn again and shown, and the view rests after it.
TEST(PlayerRenderThread, PausedStepDrawnInAnUnmarkedFrameIsShown)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get(), true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000));
    ASSERT_TRUE(host.settle());

    for (int step = 1; step <= 3; ++step) {
        const int before = host.frames();
        bool stepped = false;
        const QMetaObject::Connection c =
            QObject::connect(host.item(), &GLItem::renderStepPerformed, host.item(), [&] { stepped = true; });
        host.item()->notifyAboutRenderStep();
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(host.view(), &request);
        ASSERT_TRUE(zdtest::waitFor([&] { return stepped && host.frames() > before; }, 15000)) << "step " << step;
        QObject::disconnect(c);
        ASSERT_TRUE(host.settle());
    }
    const int pausedFrames = host.frames();
    QTest::qWait(500);
    // A few frames of the window's own at most; redrawing would be dozens.
    EXPECT_LE(host.frames(), pausedFrames + 3) << "a paused view draws nothing";
}
