// The player item's playback control: configuration addresses, the time
// slider, pause and seek (bounded, one frame while paused), replay after the
// end, and the stream clock.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "core/Paths.h"
#include "core/ViewMath.h"
#include "media/AudioPlayer.h"
#include "media/events/EventQueue.h"
#include "support/LogCapture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <limits>
#include <memory>
#include <thread>

namespace {

// An item without a window (its drawer's requests run at once) playing a
// scripted pipeline of 10 s.
class ItemPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        item = std::make_unique<GLItem>();
        item->setInitialized(1);
        drawer = item->drawer();
        pipeline = new ScriptedPipeline;
        GLDrawerTestAccess::attach(drawer, pipeline);
        GLDrawerTestAccess::publish(drawer);
        connect();
    }
    void TearDown() override
    {
        if (item)
            delete GLDrawerTestAccess::detach(drawer);
    }
    void connect()
    {
        QObject::connect(item->news(), &GLItemNews::eventPosted, item.get(), [this](int t, int v) {
            events.append({t, v});
        });
    }

    std::unique_ptr<GLItem> item;
    GLDrawer *drawer = nullptr;
    ScriptedPipeline *pipeline = nullptr;
    QVector<std::pair<int, int>> events;
};

QByteArray configWith(const QByteArray &sources)
{
    return "<config><sources>" + sources
        + "</sources><profiles><profile name=\"p\"><camera type=\"pano\"/>"
          "</profile></profiles></config>";
}

} // namespace

TEST(ItemConfiguration, AddressesOfTheFirstSourcesLowestQuality)
{
    GLItem item;
    struct Case {
        QByteArray sources;
        QString expected;
    };
    const Case cases[] = {
        {"<source name=\"a\" uid=\"1\" profile=\"p\"><url quality=\"1\">hi</url><url>u1</url><url>u2</url>"
         "<url>u3</url></source><source name=\"b\" uid=\"2\" profile=\"p\"><url>other</url></source>",
         "u1|u2|u3"},
        {"<source name=\"a\" uid=\"1\" profile=\"p\"><url>only</url></source>", "only"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(item.getUrlsFromConfig(QString::fromUtf8(configWith(c.sources))), c.expected)
            << c.sources.toStdString();
    EXPECT_EQ(item.getUrlsFromConfig("<config><broken"), "");
}

TEST(ItemConfiguration, RunConfigPlaysTheCachedCopies)
{
    GLItem item;
    item.setStartRelPos(1.5f);
    item.runConfig(QString::fromUtf8(
        configWith("<source name=\"a\" uid=\"1\" profile=\"p\"><url>http://h/x/clip.mp4</url><url>http://h/y.ts</url>"
                   "<url quality=\"1\">http://h/hi.mp4</url></source>")));
    const SourcePtr first = Config::instance()->sourceAt(0);
    ASSERT_TRUE(first);
    const QList<StreamUrl> low = first->urls.value(0);
    ASSERT_EQ(low.size(), 2);
    EXPECT_EQ(low[0].url,
              cacheDirPath() + "filecache/"
                  + QCryptographicHash::hash("http://h/x/clip.mp4", QCryptographicHash::Md5).toHex() + ".mp4");
    EXPECT_TRUE(low[1].url.endsWith(".ts"));
    EXPECT_EQ(first->urls.value(1).value(0).url, "http://h/hi.mp4") << "only the lowest quality is cached";
    EXPECT_EQ(item.drawer()->startPosition(), 1.5f);
    EXPECT_TRUE(item.isRenderStopped()) << "the caller starts rendering";
    EXPECT_TRUE(item.videoShown());
}

TEST_F(ItemPlayback, SliderSeeksOnlyBeyondHalfASecond)
{
    // No duration known yet: the slider names no place.
    item->setCurrentTime(4.4);
    item->changeSliderValue(500);
    EXPECT_FALSE(item->seeking());
    EXPECT_NEAR(item->currentTime(), 4.4, 1e-6);

    item->setInitialized(0);
    item->initialize(); // takes the 10 s duration
    struct Case {
        double current, expected;
        bool seeking;
    };
    for (const Case &c : {Case{4.4, 5.0, true}, Case{4.6, 4.6, false}, Case{5.6, 5.0, true}}) {
        item->setSeeking(false);
        item->setCurrentTime(c.current);
        item->changeSliderValue(500);
        EXPECT_NEAR(item->currentTime(), c.expected, 1e-6) << c.current;
        EXPECT_EQ(item->seeking(), c.seeking) << c.current;
    }
    item->setSeeking(false);
    // No number, or one no float holds: a target the pipeline refuses would
    // leave the item seeking for ever.
    for (double broken : {std::nan(""), 1e300, -1e300, HUGE_VAL}) {
        item->changeSliderValue(broken);
        EXPECT_FALSE(item->seeking()) << broken;
        EXPECT_NEAR(item->getVideoProgress(), 0.5, 1e-6) << broken;
    }
}

TEST_F(ItemPlayback, SliderStormEndsAtTheLastTarget)
{
    item->setInitialized(0);
    item->initialize();
    item->setCurrentTime(0.0);
    item->changeSliderValue(500);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(pipeline->seeks, QVector<float>{5.0f});
    // The slider moves on while the pipeline still seeks to 5 s: the frames
    // meanwhile ask nothing it would take.
    pipeline->pending = true;
    item->changeSliderValue(800);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(pipeline->seeks, QVector<float>{5.0f});
    pipeline->pending = false;
    drawer->onSeekFinished();
    EXPECT_TRUE(item->seeking()) << "the 8 s target was never asked for";
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(pipeline->seeks, (QVector<float>{5.0f, 8.0f}));
    drawer->onSeekFinished();
    EXPECT_FALSE(item->seeking());
    EXPECT_NEAR(item->getCurrentVideoTime(), 8.0, 1e-6);
}

TEST_F(ItemPlayback, PauseTwicePostsTwoRecords)
{
    QSignalSpy hits(item.get(), &GLItem::pauseHit);
    QSignalSpy updates(item.get(), &GLItem::pausedUpdated);
    item->hitPause(true);
    item->hitPause(true);
    EXPECT_EQ(events, (QVector<std::pair<int, int>>{{2, 3}, {2, 3}}));
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(updates.size(), 2);
    EXPECT_TRUE(hits.at(1).at(0).toBool());
    item->hitPause(); // toggles
    EXPECT_FALSE(item->isPaused());
    EXPECT_EQ(events.size(), 2) << "a resume posts nothing";
    EXPECT_FALSE(hits.last().at(0).toBool());
}

TEST_F(ItemPlayback, PlayReplaysOnlyAfterTheEnd)
{
    EventQueue::instance()->post(new Callback(2, 2));
    item->play();
    EXPECT_TRUE(pipeline->seeks.isEmpty()) << "playing, not at the end: nothing";

    item->hitPause(true);
    EventQueue::instance()->post(new Callback(2, 4));
    item->play();
    EXPECT_EQ(pipeline->seeks, QVector<float>{0.0f});
    EXPECT_FALSE(item->isPaused());

    // A live source is reconnected instead.
    pipeline->live = true;
    EventQueue::instance()->post(new Callback(2, 4));
    item->play();
    EXPECT_EQ(pipeline->seeks.size(), 1);
    EXPECT_TRUE(GLDrawerTestAccess::reconnectArmed(drawer));
    EventQueue::instance()->post(new Callback(2, 2));
}

TEST_F(ItemPlayback, SeekWithoutSourceFails)
{
    GLItem bare;
    QVector<std::pair<int, int>> posted;
    QObject::connect(bare.news(), &GLItemNews::eventPosted, &bare, [&](int t, int v) { posted.append({t, v}); });
    EXPECT_FALSE(bare.seek(3));
    EXPECT_EQ(posted, (QVector<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(bare.getCurrentTime(), -1.0f);
    EXPECT_EQ(bare.getDuration(), -1.0f);
    EXPECT_TRUE(bare.drawerFrameInfo().isEmpty());
}

TEST_F(ItemPlayback, SeekWhilePlayingDoesNotWait)
{
    QElapsedTimer t;
    t.start();
    item->setSeekWaitLimitMs(60000);
    EXPECT_TRUE(item->seek(3));
    EXPECT_LT(t.elapsed(), 30000);
    EXPECT_EQ(pipeline->seeks, QVector<float>{3.0f});
    EXPECT_FALSE(item->isPaused());
}

TEST_F(ItemPlayback, PausedSeekShowsOneSetAndStaysPaused)
{
    item->hitPause(true);
    events.clear();
    const qint64 shown = drawer->framesShown();
    // The pipeline reports the seek done a little later, on its own.
    QTimer::singleShot(50, drawer, [this] { drawer->onSeekFinished(); });
    item->setSeekWaitLimitMs(60000);
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(item->seek(3));
    EXPECT_LT(t.elapsed(), 30000) << "the wait ends with the seek";
    EXPECT_TRUE(item->isPaused());
    EXPECT_EQ(pipeline->seeks, QVector<float>{3.0f});
    EXPECT_EQ(events, (QVector<std::pair<int, int>>{{2, 3}}));
    for (int i = 0; i < 3; ++i) {
        GLDrawerTestAccess::setTiming(drawer, 1000, 0);
        GLDrawerTestAccess::updateFrame(drawer);
    }
    EXPECT_EQ(drawer->framesShown(), shown + 1);
}

TEST_F(ItemPlayback, SeekAskedDuringAnotherSeekIsNotLost)
{
    // Playing: the pipeline still runs an earlier seek (a replay's, say).
    pipeline->pending = true;
    EXPECT_TRUE(item->seek(3));
    EXPECT_TRUE(item->seek(4)); // the latest target wins
    EXPECT_TRUE(pipeline->seeks.isEmpty());
    pipeline->pending = false;
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(pipeline->seeks, QVector<float>{4.0f});

    // Paused: the view takes the set that ends the running seek, plans the
    // pass that asks for the new target, and shows one set from there.
    item->hitPause(true);
    pipeline->pending = true;
    item->setSeekWaitLimitMs(50);
    EXPECT_TRUE(item->seek(6));
    const qint64 shown = drawer->framesShown();
    GLDrawerTestAccess::setTiming(drawer, 1000, 0);
    GLDrawerTestAccess::updateFrame(drawer);
    EXPECT_EQ(drawer->framesShown(), shown + 1);
    EXPECT_NE(GLDrawerTestAccess::plannedPass(drawer), GLDrawer::kNoPassDue);
    pipeline->pending = false;
    for (int i = 0; i < 3; ++i) {
        GLDrawerTestAccess::setTiming(drawer, 1000, 0);
        GLDrawerTestAccess::updateFrame(drawer);
    }
    EXPECT_EQ(pipeline->seeks, (QVector<float>{4.0f, 6.0f}));
    EXPECT_EQ(drawer->framesShown(), shown + 2);
    EXPECT_TRUE(item->isPaused());
}

TEST_F(ItemPlayback, PausedSeekAndThePageMeanwhile)
{
    // The page runs during the wait: a resume asked for then stands.
    item->hitPause(true);
    item->setSeekWaitLimitMs(60000);
    QTimer::singleShot(20, item.get(), [this] { item->hitPause(false); });
    QTimer::singleShot(60, drawer, [this] { drawer->onSeekFinished(); });
    EXPECT_TRUE(item->seek(3));
    EXPECT_FALSE(item->isPaused());

    // The page goes away during the wait: the call returns, with no use of
    // the item.
    item->hitPause(true);
    GLItem *gone = item.get();
    QTimer::singleShot(20, [this] { item.reset(); });
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(gone->seek(4));
    EXPECT_LT(t.elapsed(), 30000);
    EXPECT_FALSE(item);
    pipeline = nullptr;
}

TEST_F(ItemPlayback, PausedSeekWaitIsBounded)
{
    item->hitPause(true);
    // The pipeline never reports the seek done.
    item->setSeekWaitLimitMs(200);
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(item->seek(2));
    EXPECT_GE(t.elapsed(), 150);
    EXPECT_TRUE(item->isPaused());
    // A broken position seeks nowhere.
    EXPECT_FALSE(item->seek(std::nanf("")));
    EXPECT_EQ(pipeline->seeks, QVector<float>{2.0f});
}

TEST_F(ItemPlayback, PositionDurationAndFrameInfo)
{
    EXPECT_FLOAT_EQ(item->getCurrentTime(), 1.0f);
    EXPECT_FLOAT_EQ(item->getDuration(), 10.0f);
    pipeline->streams = 2;
    GLDrawerTestAccess::publish(drawer);
    const QVector<GLItem::FrameInfoRecord> info = item->drawerFrameInfo();
    static_assert(sizeof(GLItem::FrameInfoRecord) == 12, "one 12-byte record per stream");
    ASSERT_EQ(info.size(), 2);
    EXPECT_EQ(info[1].width, 1920);
    EXPECT_EQ(info[1].height, 960);
    EXPECT_FLOAT_EQ(info[1].fps, 30.0f);
}

TEST(ItemStreamClock, AdvancesByPtsAndReportsOncePerSecond)
{
    GLItem item;
    QSignalSpy progress(&item, &GLItem::onProgress);
    item.resetStreamClock(-10);
    const QDateTime start = item.streamTime();
    EXPECT_NEAR(double(start.msecsTo(QDateTime::currentDateTime())), 10000.0, 2000.0);
    struct Step {
        qint64 pts;
        qint64 expectedMs; // total advance since the reset
    };
    const Step steps[] = {
        {1000000, 0},  // the first pts only sets the reference
        {1040000, 40}, // 40 ms later
        {-1, 40},      // no pts: nothing
        {500000, 73},  // back in time: one frame interval (1/30 s, truncated)
        {540000, 113},
        {60540000, 60113},                               // a minute forwards is time gone by
        {121000000, 60146},                              // more is one frame interval
        {std::numeric_limits<qint64>::max(), 60179},     // as is a hostile jump beyond 2^63
        {std::numeric_limits<qint64>::min() + 1, 60212}, // and one back across the whole range
        {std::numeric_limits<qint64>::min() + 40001, 60252},
    };
    for (const Step &s : steps) {
        item.advanceStreamClock(1.0f / 30.0f, s.pts);
        EXPECT_EQ(start.msecsTo(item.streamTime()), s.expectedMs) << s.pts;
    }
    EXPECT_EQ(progress.size(), 1) << "at most one report a second";
    item.resetStreamClock(0);
    item.advanceStreamClock(0.04f, 2000000);
    item.advanceStreamClock(0.04f, 2040000);
    EXPECT_EQ(progress.size(), 1);
}

// The real clip in a window, paused: a seek shows exactly one set from the
// new place and the view stays paused.
TEST(PlayerPlayback, PausedSeekShowsExactlyOneNewFrame)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() >= 3; }, 15000));
    host.item()->hitPause(true);
    ASSERT_TRUE(host.settle());
    const qint64 before = host.drawer()->framesShown();

    host.item()->setSeekWaitLimitMs(20000);
    QSignalSpy finished(host.item(), &GLItem::seekFinished);
    EXPECT_TRUE(host.item()->seek(2.0f));
    EXPECT_TRUE(host.item()->isPaused());
    EXPECT_EQ(finished.size(), 1) << "the wait ended with the seek, not the limit";
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > before; }, 10000));
    // More passes, no more frames.
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.drawer()->framesShown(), before + 1);
    EXPECT_NEAR(host.item()->getCurrentTime(), 2.0, 0.5);

    // Playing again goes on from there.
    host.item()->play();
    EXPECT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > before + 3; }, 10000));
}

// A player played, paused, played again and closed, the closed pipeline
// let go on a pool thread: no object is used from a thread it does not live
// on (a timer started so never runs), whatever the render loop.
TEST(PlayerPlayback, PauseResumeAndCloseUseEveryObjectOnItsOwnThread)
{
    LogCapture log;
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    {
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.play(source.get());
        ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() >= 3; }, 15000));
        host.item()->hitPause(true);
        ASSERT_TRUE(host.settle());
        const qint64 paused = host.drawer()->framesShown();
        host.item()->hitPause(false);
        ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > paused + 2; }, 15000));
        host.item()->stopRender();
        ASSERT_TRUE(host.settle());
    }
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    QCoreApplication::processEvents();
    QStringList crossings = log.matching(QStringLiteral("QObject::"))
        + log.matching(QStringLiteral("from another thread")) + log.matching(QStringLiteral("different thread"));
    crossings.removeDuplicates();
    EXPECT_TRUE(crossings.isEmpty()) << crossings.join('\n').toStdString();
}

// A click on the timeline, then on pause, before the seek has finished: the
// seek still ends (with one set from the new place), and the paused view
// then rests instead of drawing at full rate for as long as it stays paused.
TEST(PlayerPlayback, SliderSeekRunningAtAPauseEndsAndTheViewRests)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());
    GLItem *item = host.item();
    ASSERT_TRUE(
        zdtest::waitFor([&] { return host.drawer()->framesShown() >= 3 && item->getDuration() > 2.5f; }, 15000));

    item->changeSliderValue(2.0 / item->getDuration() * 1000.0);
    ASSERT_TRUE(item->seeking());
    item->hitPause(true);
    const qint64 atPause = host.drawer()->framesShown();
    ASSERT_TRUE(zdtest::waitFor([&] { return !item->seeking(); }, 15000)) << "the seek never ended while paused";
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > atPause; }, 10000))
        << "no picture from the new place";
    ASSERT_TRUE(host.settle());
    const qint64 shown = host.drawer()->framesShown();
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.drawer()->framesShown(), shown);
    EXPECT_EQ(host.drawer()->nextPassDue(), GLDrawer::kNoPassDue) << "a paused view asks for passes";
    EXPECT_TRUE(item->isPaused());
    EXPECT_NEAR(item->getCurrentTime(), 2.0, 0.5);
}

namespace {

QStringList g_log;
void keepLog(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_log << text;
}

} // namespace

TEST(ItemConfiguration, FileReloadReplacesTheAddressAndLogsNoCredentials)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("player.xml");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(configWith("<source name=\"a\" uid=\"1\" profile=\"p\"><url>rtsp://old/a</url><url>rtsp://old/b</url>"
                           "</source>"));
    }
    GLItem item;
    GLDrawer *drawer = item.drawer();
    struct Case {
        bool drawerHasSource;
        QString currentUrl;
        QString expected;
    };
    const Case cases[] = {
        {true, "rtsp://admin:secret@10.0.0.1/live", "rtsp://admin:secret@10.0.0.1/live"},
        {true, "", "rtsp://old/a"},
        {false, "rtsp://admin:secret@10.0.0.1/live", "rtsp://old/a"},
        {true, "https://cdn.example/v/secret/x.mp4?token=secret", "https://cdn.example/v/secret/x.mp4?token=secret"},
    };
    for (const Case &c : cases) {
        SourcePtr own = std::make_shared<Source>();
        own->uid = c.drawerHasSource ? 4 : -1;
        drawer->m_source = own;
        GLDrawerTestAccess::publish(drawer);
        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(keepLog);
        item.updateConfigFromFile(path, c.currentUrl);
        qInstallMessageHandler(previous);
        const SourcePtr first = Config::instance()->sourceAt(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->urls.value(0).value(0).url, c.expected) << c.currentUrl.toStdString();
        EXPECT_EQ(first->urls.value(0).value(1).url, "rtsp://old/b");
        EXPECT_FALSE(item.configReloading());
        const QString log = g_log.join('\n');
        EXPECT_TRUE(log.contains("updateConfigFromFile")) << log.toStdString();
        EXPECT_FALSE(log.contains("secret")) << log.toStdString();
    }
    drawer->m_source = Source::placeholder();
}

TEST(ItemConfiguration, NetworkConfigurationReachesEveryDrawer)
{
    QTemporaryDir dir;
    Config::instance()->setConfigFilePath(dir.filePath("config.xml"));
    GLItem item;
    QSignalSpy updated(&item, &GLItem::configUpdatedFromNetwork);
    const QByteArray doc = configWith("<source name=\"n\" uid=\"9\" profile=\"p\"><url>net.mp4</url></source>");
    ASSERT_TRUE(QMetaObject::invokeMethod(&item, "onConfigUpdatedFromNetwork", Q_ARG(QByteArray, doc)));
    EXPECT_EQ(updated.size(), 1);
    EXPECT_EQ(Config::instance()->sourceAt(0)->urls.value(0).value(0).url, "net.mp4");
    EXPECT_FALSE(item.configReloading());
    ASSERT_TRUE(QMetaObject::invokeMethod(&item, "onConfigUpdatedFromNetwork2"));
    EXPECT_EQ(updated.size(), 1) << "the second form announces nothing";

    // A broken or empty download is not installed, and not announced as
    // applied.
    for (const QByteArray &bad : {QByteArray("<config><sources><source"), QByteArray()}) {
        ASSERT_TRUE(QMetaObject::invokeMethod(&item, "onConfigUpdatedFromNetwork", Q_ARG(QByteArray, bad)));
        EXPECT_EQ(Config::instance()->sourceAt(0)->urls.value(0).value(0).url, "net.mp4");
        EXPECT_FALSE(item.configReloading());
    }
    EXPECT_EQ(updated.size(), 1);
    Config::instance()->setConfigFilePath(QString());
}

TEST(ItemSound, SoundAndBitratePropertiesAnnounceTheirValues)
{
    GLItem item;
    QSignalSpy sound(&item, &GLItem::soundEnabledUpdated);
    QSignalSpy bitrate(&item, &GLItem::bitrateUpdated);
    EXPECT_TRUE(item.setProperty("soundEnabled", true));
    EXPECT_TRUE(item.setProperty("bitrate", 2500));
    ASSERT_EQ(sound.size(), 1);
    EXPECT_TRUE(sound.at(0).at(0).toBool());
    EXPECT_TRUE(item.soundOn());
    ASSERT_EQ(bitrate.size(), 1);
    EXPECT_EQ(item.property("bitrate").toInt(), 2500);
    EXPECT_EQ(item.getVideoType(), 0);
    EXPECT_DOUBLE_EQ(item.VideoStreamsQueueSize(), 0.0);
}

TEST(PlayerPlayback, SecondSeekWhileTheFirstRunsWins)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() >= 3; }, 15000));
    // Both reach the render side together: the pipeline is still seeking to
    // 0.3 s when it is asked for 2 s.
    EXPECT_TRUE(host.item()->seek(0.3f));
    EXPECT_TRUE(host.item()->seek(2.0f));
    const qint64 before = host.drawer()->framesShown();
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > before + 5; }, 15000));
    EXPECT_NEAR(host.item()->getCurrentTime(), 2.2, 0.5);
}

namespace {

// The sound of a pipeline whose pause takes a while. What it reports lives
// outside it: the pipeline may be deleted while it pauses.
std::atomic<bool> g_audioGone{false};
std::atomic<bool> g_pausedWhileGone{false};
QSemaphore g_pauseEntered;

class SlowAudio : public AudioPlayer {
public:
    SlowAudio()
        : AudioPlayer(s_noStreams)
    {}
    ~SlowAudio() override { g_audioGone = true; }
    void stop() override {}
    void pause() override
    {
        g_pauseEntered.release();
        QThread::msleep(100);
        g_pausedWhileGone = g_audioGone.load();
    }
    void resume() override {}
    void setVolume(double) override {}

private:
    static inline const QVector<IAudioStream *> s_noStreams;
};

} // namespace

TEST(ItemSound, PauseFinishesBeforeThePipelineGoes)
{
    GLItem item;
    auto *audio = new SlowAudio;
    item.setAudioPlayer(audio);
    // The render thread switches the source meanwhile: it lets go of the
    // old pipeline's sound, and the pipeline is deleted at once elsewhere.
    std::thread renderSide([&] {
        g_pauseEntered.acquire();
        item.setAudioPlayer(nullptr);
        delete audio;
    });
    item.hitPause(true);
    renderSide.join();
    EXPECT_TRUE(g_audioGone);
    EXPECT_FALSE(g_pausedWhileGone) << "the pause ran on a deleted player";
}
