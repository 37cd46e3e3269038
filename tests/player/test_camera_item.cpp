// The camera player item: its configuration texts, orientations, stored and
// remembered view states, stitch-quality presets, the theta factor, sound
// and skip counting.
#include "PlayerHost.h"
#include "cloudapi/SettingsManager.h"
#include "core/Config.h"
#include "media/encoder/EditorSettings.h"
#include "player/CameraConfigTexts.h"
#include "player/PlaybackPipeline.h"
#include "player/StartupTrims.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/SemispheresRenderController.h"
#include "render/SphereVertexBuffer.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>

namespace cp = zd::cameraplayer;
using zdtest::player::firstUrl;
using zdtest::player::PlayerHost;

namespace {

constexpr double kPi = 3.14159265358979323846;

QStringList storedStateKeys()
{
    QSettings raw(SettingsManager::kOrganization, SettingsManager::kApplication);
    raw.beginGroup(SettingsManager::kSourceStateGroup);
    return raw.childKeys();
}

SourceState makeState(const QString &name, float phi, float theta, float scale)
{
    SourceState s;
    s.name = name;
    s.phi = phi;
    s.theta = theta;
    s.scale = scale;
    return s;
}

// Opens `url` as the player page does after setUrl, and waits until the
// drawer has set its view up for it (videoShow) and drawn a few frames.
bool openCamera(PlayerHost &host, const QString &url)
{
    GLItem_ZD *item = host.cameraItem();
    const int shown = host.videoShows;
    item->setUrl(url);
    item->restartRender();
    item->onVideoShow(true);
    return zdtest::waitFor([&] { return host.videoShows > shown; }, 15000) && host.waitFrames(3, 10000);
}

// The dual-fisheye clip on a profile of its own lenses, drawn by the
// two-lens strategy (a camera's own profile arrives in its stream).
bool openTwoLensClip(PlayerHost &host)
{
    const SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath(QStringLiteral("dfisheye.mp4")));
    host.play(source.get());
    bool drawn = false;
    return zdtest::waitFor(
        [&] {
            host.drawer()->requestRenderSide([&] { drawn = host.drawer()->twoLensStrategy(); });
            host.settle();
            return drawn;
        },
        15000);
}

struct View {
    float phi, theta, zoom;
};

// The view once every request made so far has been drawn.
View settledView(PlayerHost &host)
{
    EXPECT_TRUE(host.settle());
    const GLDrawer::Published p = host.drawer()->published();
    return {p.phi, p.theta, p.zoom};
}

} // namespace

// ---------------------------------------------------------------------------
// Configuration texts

TEST(CameraConfigTexts, CameraTextHasTheFixedFormWithTheAddressEscaped)
{
    const QByteArray text = cp::cameraConfigText(QStringLiteral("rtsp://h/a&b"), QStringLiteral("auto"));
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_TRUE(text.startsWith("<config><oculus enabled=\"false\"/><sources>")) << text.constData();
    EXPECT_TRUE(text.contains("<source name=\"Zelvo Desk\" sync=\"true\" orientation=\"auto\" profile=\"_e\" "
                              "stream=\"true\"><url>rtsp://h/a&amp;b</url></source></sources></config>"))
        << text.constData();
}

// Every value stays data: special characters, entity look-alikes and
// attempts to close the element come back exactly, as the one address.
TEST(CameraConfigTexts, HostileValuesComeBackUnchangedInAllFourTexts)
{
    const QStringList values = {
        QStringLiteral("rtsp://h/a&b?x=1&y=2"),
        QStringLiteral("/tmp/x<y>.mp4"),
        QStringLiteral("/tmp/say \"hi\" 'there'.mp4"),
        QStringLiteral("/tmp/a]]>b.mp4"),
        QStringLiteral("/tmp/a&amp;b.mp4"),
        QStringLiteral("x</url><url quality=\"1\">evil</url><url>"),
        QStringLiteral("/tmp/\u00fcber \u20ac.mp4"),
        QStringLiteral("/tmp/tab\tnew\nline.mp4"),
    };
    struct Kind {
        const char *name;
        std::function<QByteArray(const QString &)> text;
    };
    const Kind kinds[] = {
        {"camera", [](const QString &v) { return cp::cameraConfigText(v, QStringLiteral("brenn_desk")); }},
        {"live", [](const QString &v) { return cp::liveOutputConfigText(v); }},
        {"conversion", [](const QString &v) { return cp::conversionConfigText(v, QStringLiteral("auto")); }},
        {"demo", [](const QString &v) { return cp::demoConfigText(v); }},
    };
    Config *config = Config::instance();
    for (const Kind &k : kinds) {
        for (const QString &v : values) {
            config->loadFromString(k.text(v).constData());
            ASSERT_EQ(config->state(), Config::STATE_OK) << k.name << " " << v.toStdString();
            ASSERT_EQ(config->sourcesCount(), 1) << k.name << " " << v.toStdString();
            const SourcePtr s = config->sourceAt(0);
            EXPECT_EQ(s->name, QStringLiteral("Zelvo Desk"));
            EXPECT_EQ(s->urls.size(), 1) << k.name << " " << v.toStdString();
            EXPECT_EQ(s->urls.value(0).size(), 1) << k.name << " " << v.toStdString();
            EXPECT_EQ(firstUrl(s), v) << k.name;
        }
        // XML cannot carry a control character or a lone surrogate: rather
        // than the address without it (another file), no source at all.
        const QString unwritable[] = {
            QStringLiteral("/tmp/a\x01</url>b.mp4"),
            QStringLiteral("/tmp/a") + QChar(0) + QStringLiteral("b.mp4"),
            QStringLiteral("/tmp/a") + QChar(0xD800) + QStringLiteral("b.mp4"),
            QStringLiteral("/tmp/a") + QChar(0xFFFF) + QStringLiteral("b.mp4"),
        };
        for (const QString &v : unwritable) {
            config->loadFromString(k.text(QStringLiteral("/tmp/ok.mp4")).constData());
            ASSERT_EQ(config->sourcesCount(), 1);
            config->loadFromString(k.text(v).constData());
            EXPECT_EQ(config->sourcesCount(), 0) << k.name << " " << firstUrl(config->sourceAt(0)).toStdString();
        }
        // A character outside the basic plane is a valid pair.
        const QString emoji = QStringLiteral("/tmp/\U0001F600.mp4");
        config->loadFromString(k.text(emoji).constData());
        EXPECT_EQ(firstUrl(config->sourceAt(0)), emoji) << k.name;
    }
}

TEST(CameraConfigTexts, EachTextCarriesItsOwnSettings)
{
    Config *config = Config::instance();
    const QString file = QStringLiteral("/tmp/in.mp4");

    config->loadFromString(cp::conversionConfigText(file, QStringLiteral("brenn_desk")).constData());
    SourcePtr s = config->sourceAt(0);
    ASSERT_FALSE(s->isPlaceholder());
    EXPECT_EQ(s->profileNames.value(0), QStringLiteral("_e"));
    EXPECT_EQ(s->orientationIndex(), 6); // brenn_desk
    EXPECT_EQ(s->dynamicSettings.max_sector_matches, 50);
    EXPECT_EQ(s->dynamicSettings.stitch_interval, 200);
    EXPECT_EQ(s->dynamicSettings.process_scheme, QStringLiteral("1"));
    EXPECT_TRUE(s->isDynamicStitchEnabled());
    EXPECT_TRUE(s->isColorCorrectionEnabled());

    config->loadFromString(cp::demoConfigText(file).constData());
    s = config->sourceAt(0);
    ASSERT_FALSE(s->isPlaceholder());
    EXPECT_EQ(s->up, QVector3D(0, 0, 1));
    EXPECT_EQ(s->profileNames.value(0), QStringLiteral("SingleSphere"));
    const ProfilePtr p = config->getProfile(QStringLiteral("SingleSphere"));
    ASSERT_TRUE(p);
    EXPECT_EQ(s->currentProfile(), p);

    config->loadFromString(cp::liveOutputConfigText(file).constData());
    s = config->sourceAt(0);
    EXPECT_FALSE(s->noSync);
    EXPECT_EQ(s->orientationIndex(), 12); // auto
}

// ---------------------------------------------------------------------------
// The item in a window

class CameraItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdtest::player::useTemporarySettings();
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        item = host.cameraItem();
        ASSERT_NE(item, nullptr);
    }
    PlayerHost host{QByteArray(), true};
    GLItem_ZD *item = nullptr;
};

TEST_F(CameraItemTest, SetUrlWritesTheOrientationKeyAndTheEscapedAddress)
{
    const QString url = QStringLiteral("/nonexistent/cam&1.mp4");
    struct Case {
        int orientation;
        bool useOrientation;
        int expectedIndex;
    };
    const Case cases[] = {
        {ZDTypes::WALL_LENS_SIDES, true, 9},   // brenn_wall_v1
        {ZDTypes::CEILING, true, 5},           // brenn_ceiling
        {ZDTypes::WALL_LENS_UP_DOWN, true, 7}, // brenn_wall_h1
        {ZDTypes::TABLE, true, 6},             // brenn_desk
        {9, true, 12},                         // out of range: auto
        {0, true, 12},
        {ZDTypes::WALL_LENS_SIDES, false, 12}, // not asked for: auto
    };
    for (const Case &c : cases) {
        item->setOrientation(static_cast<ZDTypes::ZDOrientation>(c.orientation));
        item->setUrl(url, c.useOrientation);
        const SourcePtr s = Config::instance()->sourceAt(0);
        ASSERT_FALSE(s->isPlaceholder()) << c.orientation;
        EXPECT_EQ(s->orientationIndex(), c.expectedIndex) << c.orientation << " " << c.useOrientation;
        EXPECT_EQ(firstUrl(s), url);
        EXPECT_EQ(s->profileNames.value(0), QStringLiteral("_e"));
        EXPECT_EQ(host.drawer()->requestedSource(), s);
    }
}

TEST_F(CameraItemTest, DemoAddressWithAmpersandPlays)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("demo a&b <1>.mp4"));
    ASSERT_TRUE(QFile::copy(zdtest::mediaPath(QStringLiteral("equirect.mp4")), path));
    LogCapture log;
    item->playDemo(path);
    item->restartRender();
    item->onVideoShow(true);
    EXPECT_EQ(firstUrl(Config::instance()->sourceAt(0)), path);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->hasOpenSource() && host.firstPaints > 0; }, 15000));
    EXPECT_TRUE(log.contains(QStringLiteral("Vector: 0 0 1"))) << log.lines().join('\n').toStdString();
    EXPECT_EQ(host.openErrors, 0);
    // A clip without sound.
    EXPECT_FALSE(item->hasAudioChannel());
}

// stopRender stores the view under the camera's name; the next open of the
// camera shows it again; a played recording stores nothing.
TEST_F(CameraItemTest, ViewStateIsStoredOnStopAndRestoredOnReopen)
{
    const QString clip = zdtest::mediaPath(QStringLiteral("dfisheye.mp4"));
    item->setCameraName(QStringLiteral("gallery/cams/front"));
    ASSERT_TRUE(openCamera(host, clip));
    EXPECT_TRUE(item->hasAudioChannel());
    // The clip brings no lens profile: the page's restore stands for it.
    item->applyDrawerParameters(true, true);
    host.drawer()->setPhiTheta(2.0f, 1.4f);
    host.drawer()->setZoom(1.1f);
    const View shown = settledView(host);

    item->stopRender();
    const SourceState stored = SettingsManager::instance()->getSourceState(QStringLiteral("front"));
    EXPECT_EQ(stored.name, QStringLiteral("front"));
    EXPECT_FLOAT_EQ(stored.phi, shown.phi);
    EXPECT_FLOAT_EQ(stored.theta, shown.theta);
    EXPECT_FLOAT_EQ(stored.scale, 1.1f);
    ASSERT_EQ(storedStateKeys().size(), 1);
    {
        QSettings raw(SettingsManager::kOrganization, SettingsManager::kApplication);
        const QVariantMap map =
            raw.value(QString::fromLatin1(SettingsManager::kSourceStateGroup) + '/' + storedStateKeys().first())
                .toMap();
        EXPECT_EQ(map.size(), 8);
        EXPECT_FLOAT_EQ(map.value(QStringLiteral("scale")).toFloat(), 1.1f);
    }

    // A second stop without a start in between stores nothing.
    SettingsManager::instance()->saveSourceState(makeState(QStringLiteral("front"), 1.0f, 1.2f, 1.25f));
    item->stopRender();
    EXPECT_FLOAT_EQ(SettingsManager::instance()->getSourceState(QStringLiteral("front")).phi, 1.0f);

    // Reopened, the page asks for the view of the camera: the stored one.
    ASSERT_TRUE(openCamera(host, clip));
    item->applyDrawerParameters(true, true);
    const View restored = settledView(host);
    EXPECT_NEAR(restored.phi, 1.0f, 1e-4);
    EXPECT_NEAR(restored.theta, 1.2f, 1e-4);
    EXPECT_NEAR(restored.zoom, 1.25f, 1e-4);

    // A played recording leaves the store alone.
    item->setCameraName(QStringLiteral("rec/2026_01_01.mp4"), true);
    item->stopRender();
    EXPECT_EQ(storedStateKeys().size(), 1);
    EXPECT_FLOAT_EQ(SettingsManager::instance()->getSourceState(QStringLiteral("front")).phi, 1.0f);
}

// A camera's lens profile arrives in its stream; once the drawer has
// applied it, the camera's stored view replaces the profile's own.
TEST_F(CameraItemTest, StoredViewFollowsTheLensProfileFromTheStream)
{
    SettingsManager::instance()->saveSourceState(makeState(QStringLiteral("porch"), 1.0f, 1.2f, 1.25f));
    item->setCameraName(QStringLiteral("cams/porch"));
    QSignalSpy detected(item, &GLItem::profileDetected);
    ASSERT_TRUE(openCamera(host, zdtest::mediaPath(QStringLiteral("sei/sei_profile.ts"))));
    ASSERT_TRUE(zdtest::waitFor([&] { return detected.size() == 1; }, 10000));
    // The profile itself looks at 120 degrees.
    EXPECT_TRUE(zdtest::waitFor(
        [&] {
            const View v = settledView(host);
            return std::abs(v.phi - 1.0f) < 1e-4 && std::abs(v.theta - 1.2f) < 1e-4 && std::abs(v.zoom - 1.25f) < 1e-4;
        },
        10000));
}

TEST_F(CameraItemTest, SpeedValueReachesTheOpenSource)
{
    ASSERT_TRUE(openCamera(host, zdtest::mediaPath(QStringLiteral("dfisheye.mp4"))));
    auto speed = [&] {
        int value = -1;
        host.drawer()->requestRenderSide([&] {
            if (auto *sync = dynamic_cast<SynchronizerPipeline *>(host.drawer()->pipeline()))
                value = sync->synchronizer()->speed.load();
        });
        EXPECT_TRUE(host.settle());
        return value;
    };
    item->setSpeedValue(3);
    EXPECT_EQ(speed(), 3);
    // No frame set per frame would show nothing: refused.
    item->setSpeedValue(0);
    item->setSpeedValue(-2);
    EXPECT_EQ(speed(), 3);
    item->setSpeedValue(1);
    EXPECT_EQ(speed(), 1);
}

// A remembered view is applied once, and not by the equirectangular /
// ".jts" rule, which keeps it for later.
TEST_F(CameraItemTest, RememberedViewIsAppliedOnceAndJtsViewsKeepIt)
{
    item->setCameraName(QStringLiteral("side"));
    SettingsManager::instance()->saveSourceState(makeState(QStringLiteral("side"), 1.0f, 1.2f, 1.25f));
    ASSERT_TRUE(openCamera(host, zdtest::mediaPath(QStringLiteral("dfisheye.mp4"))));
    host.drawer()->setPhiTheta(2.5f, 1.4f);
    host.drawer()->setZoom(0.9f);
    const View before = settledView(host);
    item->rememberCurrentSourceState();
    host.drawer()->setPhiTheta(0.3f, 1.3f);
    settledView(host);

    item->setCurrentUrl(QStringLiteral("/x/clip.jts"));
    item->applyDrawerParameters(true, true);
    View v = settledView(host);
    EXPECT_NEAR(v.phi, kPi, 1e-4);
    EXPECT_NEAR(v.theta, kPi / 2, 1e-4);
    EXPECT_NEAR(v.zoom, 0.8f, 1e-4);

    item->setCurrentUrl(QStringLiteral("/x/clip.mp4"));
    item->applyDrawerParameters(true, true);
    v = settledView(host);
    EXPECT_NEAR(v.phi, before.phi, 1e-4);
    EXPECT_NEAR(v.theta, before.theta, 1e-4);
    EXPECT_NEAR(v.zoom, before.zoom, 1e-4);

    item->applyDrawerParameters(true, true);
    v = settledView(host);
    EXPECT_NEAR(v.phi, 1.0f, 1e-4);
    EXPECT_NEAR(v.zoom, 1.25f, 1e-4);
}

namespace {

// Records what the item hands the running stitcher (render thread).
struct StitcherRecord {
    std::mutex lock;
    int updates = 0;
    DynamicStitchSettings last;
};

class RecordingStitcher : public DynamicStitchCorrector2 {
public:
    explicit RecordingStitcher(StitcherRecord *record)
        : m_record(record)
    {}
    void syncWithSource(BaseDrawer *) override {}
    void processFrame(const QVector<AVFrame *> &) override {}
    void setStitchThetaFactor(float) override {}
    void applyVertexCorrections(Vertex *, int, int) override {}
    void updateStitchSettings(const DynamicStitchSettings &s) override
    {
        std::lock_guard<std::mutex> l(m_record->lock);
        ++m_record->updates;
        m_record->last = s;
    }

private:
    StitcherRecord *m_record;
};

} // namespace

TEST_F(CameraItemTest, StitchPresetsReachTheSourceAndTheRunningStitcher)
{
    static StitcherRecord record;
    DynamicStitchCorrector2::setFactory(
        [](RenderController *, BaseDrawer *, DynamicStitchSettings *, CorrectionParams *) -> DynamicStitchCorrector2 * {
            return new RecordingStitcher(&record);
        });
    ASSERT_TRUE(openTwoLensClip(host));
    // The strategy makes its stitcher with the first frame sets it stitches.
    bool running = false;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            host.drawer()->requestRenderSide([&] {
                auto *s = dynamic_cast<SemispheresRenderController *>(host.drawer()->mainController());
                running = s && s->corrector();
            });
            host.settle();
            return running;
        },
        15000));

    QSignalSpy changed(item, &GLItem_ZD::stitchQualityChanged);
    EXPECT_EQ(item->stitchQuality(), 1);
    item->setStitchQuality(1);
    EXPECT_EQ(changed.count(), 0);

    struct Case {
        int quality;
        int matches;
        const char *scheme;
        int interval;
        bool visible;
        bool on;
    };
    // Quality 0 keeps the values of the preset before it.
    const Case cases[] = {
        {2, 30, "1", 1000, true, true},
        {3, 50, "01", 0, false, true},
        {0, 50, "01", 0, false, false},
        {1, 20, "1", 10000, true, true},
    };
    for (const Case &c : cases) {
        const int updatesBefore = record.updates;
        const int emitted = changed.count();
        item->setStitchQuality(c.quality);
        item->setStitchQuality(c.quality);
        EXPECT_EQ(changed.count(), emitted + 1) << c.quality;
        EXPECT_EQ(changed.last().at(0).toInt(), c.quality);
        ASSERT_TRUE(host.settle());
        const SourcePtr s = Config::instance()->sourceAt(0);
        EXPECT_EQ(s->dynamicSettings.max_sector_matches, c.matches) << c.quality;
        EXPECT_EQ(s->dynamicSettings.process_scheme, QLatin1String(c.scheme)) << c.quality;
        EXPECT_EQ(s->dynamicSettings.sector_step, 1);
        EXPECT_EQ(s->dynamicSettings.stitch_interval, c.interval) << c.quality;
        EXPECT_EQ(s->dynamicSettings.stitchVisible, c.visible) << c.quality;
        EXPECT_EQ(s->isDynamicStitchEnabled(), c.on) << c.quality;
        std::lock_guard<std::mutex> l(record.lock);
        EXPECT_EQ(record.updates, updatesBefore + 1) << c.quality;
        EXPECT_EQ(record.last.max_sector_matches, c.matches);
        EXPECT_EQ(record.last.stitch_interval, c.interval);
        EXPECT_EQ(record.last.process_scheme, QLatin1String(c.scheme));
    }
    DynamicStitchCorrector2::setFactory(nullptr);
}

namespace {

// A stitcher whose warm-up the test ends (render thread reads it).
std::atomic<bool> g_stitcherWarming{true};

class WarmingStitcher : public DynamicStitchCorrector2 {
public:
    void syncWithSource(BaseDrawer *) override {}
    void processFrame(const QVector<AVFrame *> &) override {}
    void setStitchThetaFactor(float) override {}
    void applyVertexCorrections(Vertex *, int, int) override {}
    bool warmingUp() const override { return g_stitcherWarming.load(); }
};

} // namespace

// Library pages given back while the seam warms up would fault in on its
// costliest passes: the trim after the first pictures waits for the
// warm-up's end, and at most five seconds after the first picture. The
// trim is made once a process: each case is a test of its own, which CTest
// runs alone.
void expectTrimAfterWarmUp(PlayerHost &host, bool warmUpEnds)
{
    if (startupTrimDone(StartupTrimPoint::FirstPicturesDrawn))
        GTEST_SKIP() << "this process trimmed already";
    g_stitcherWarming.store(true);
    DynamicStitchCorrector2::setFactory(
        [](RenderController *, BaseDrawer *, DynamicStitchSettings *, CorrectionParams *) -> DynamicStitchCorrector2 * {
            return new WarmingStitcher;
        });
    auto restore = qScopeGuard([] { DynamicStitchCorrector2::setFactory(nullptr); });
    ASSERT_TRUE(openTwoLensClip(host));
    ASSERT_TRUE(zdtest::waitFor([&] { return host.settle() && host.drawer()->framesShown() > 0; }, 15000));
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    // Well past the second after the first picture the view keeps its pages.
    ASSERT_TRUE(zdtest::waitFor(
        [&] { return host.settle() && host.drawer()->framesShown() > 45 && sinceFirst.elapsed() > 1500; }, 15000));
    EXPECT_FALSE(startupTrimDone(StartupTrimPoint::FirstPicturesDrawn));
    // Measured in sets shown, not in time, the trim's distance from the
    // warm-up's end holds on a machine that stalls the whole process: the
    // bound lies some eighty sets on, the warm-up's end a pass or two.
    const qint64 shownAtEnd = host.drawer()->framesShown();
    if (warmUpEnds)
        g_stitcherWarming.store(false);
    ASSERT_TRUE(
        zdtest::waitFor([&] { return host.settle() && startupTrimDone(StartupTrimPoint::FirstPicturesDrawn); }, 15000));
    if (warmUpEnds)
        EXPECT_LT(host.drawer()->framesShown() - shownAtEnd, 45)
            << "the trim waited for the bound, not for the warm-up's end";
    else
        EXPECT_GE(sinceFirst.elapsed(), 4000) << "the trim came before the bound";
}

TEST_F(CameraItemTest, TheTrimAfterTheFirstPicturesWaitsForTheSeamsWarmUp)
{
    expectTrimAfterWarmUp(host, true);
}

TEST_F(CameraItemTest, TheTrimAfterTheFirstPicturesWaitsAtMostFiveSeconds)
{
    expectTrimAfterWarmUp(host, false);
}

TEST_F(CameraItemTest, ThetaFactorIsOneAtTheCalibrationDistance)
{
    ASSERT_TRUE(openTwoLensClip(host));
    // The configuration leaves both distances unset (-1): lens 0.05, calibration 1.
    ASSERT_EQ(Config::instance()->calib_dist.load(), -1.0f);
    ASSERT_EQ(Config::instance()->lens_dist.load(), -1.0f);
    auto factorOfLens0 = [&] {
        float factor = -1.0f;
        host.drawer()->requestRenderSide([&] {
            if (auto *s = dynamic_cast<SemispheresRenderController *>(host.drawer()->mainController()))
                factor = static_cast<SphereVertexBuffer *>(s->vertexBuffer(0))->thetaFactor;
        });
        EXPECT_TRUE(host.settle());
        return factor;
    };
    const double far = std::atan(2.0 / 0.05) / std::atan(2.0 * 2.0 / 0.05);
    item->updateStitchThetaFactor(0, 2.0f);
    EXPECT_NEAR(factorOfLens0(), far, 1e-6);
    item->updateStitchThetaFactor(0, 1.0f);
    EXPECT_FLOAT_EQ(factorOfLens0(), 1.0f);
    // No distance, no factor: the meshes keep theirs. Nor does a distance
    // so near 0 that the factor leaves the float range.
    for (float d : {0.0f, -1.0f, std::nanf(""), 1e-41f, 1e-44f})
        item->updateStitchThetaFactor(0, d);
    item->updateStitchThetaFactor(5, 2.0f);
    EXPECT_FLOAT_EQ(factorOfLens0(), 1.0f);
}

// The headset view draws the two-lens strategy inside its wrapper: the
// presets and the theta factor reach it there as well.
TEST_F(CameraItemTest, TheHeadsetViewsTwoLensStrategyTakesPresetsAndTheThetaFactor)
{
    static StitcherRecord record;
    DynamicStitchCorrector2::setFactory(
        [](RenderController *, BaseDrawer *, DynamicStitchSettings *, CorrectionParams *) -> DynamicStitchCorrector2 * {
            return new RecordingStitcher(&record);
        });
    // Loading the configuration switches the headset off.
    const SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath(QStringLiteral("dfisheye.mp4")));
    Config::instance()->setOculusEnabled(true);
    const auto restore = qScopeGuard([] {
        Config::instance()->setOculusEnabled(false);
        DynamicStitchCorrector2::setFactory(nullptr);
    });
    host.play(source.get());
    bool wrapped = false, running = false;
    float factor = -1.0f;
    const auto look = [&] {
        host.drawer()->requestRenderSide([&] {
            SemispheresRenderController *s = host.drawer()->twoLensStrategy();
            wrapped = s && s != host.drawer()->mainController();
            running = s && s->corrector();
            factor = s ? static_cast<SphereVertexBuffer *>(s->vertexBuffer(0))->thetaFactor : -1.0f;
        });
        return host.settle();
    };
    ASSERT_TRUE(zdtest::waitFor([&] { return look() && running; }, 15000));
    EXPECT_TRUE(wrapped);

    const int updatesBefore = [&] {
        std::lock_guard<std::mutex> l(record.lock);
        return record.updates;
    }();
    item->setStitchQuality(item->stitchQuality() == 2 ? 3 : 2);
    ASSERT_TRUE(host.settle());
    {
        std::lock_guard<std::mutex> l(record.lock);
        EXPECT_EQ(record.updates, updatesBefore + 1);
    }
    item->updateStitchThetaFactor(0, 2.0f);
    ASSERT_TRUE(look());
    EXPECT_NEAR(factor, std::atan(2.0 / 0.05) / std::atan(2.0 * 2.0 / 0.05), 1e-6);
}

// ---------------------------------------------------------------------------
// The item without a window

TEST(CameraItem, SkipCountTurnsTheEncoderWarningOnAtTwentySixOnce)
{
    GLItem_ZD item;
    EditorSettings *settings = EditorSettings::instance();
    settings->setSkipFrameCountTooBig(false);
    QSignalSpy changed(settings, &EditorSettings::skipFrameCountTooBigChanged);
    auto tick = [&](int skipped) {
        for (int i = 0; i < skipped; ++i)
            static_cast<GLItem &>(item).frameSkipped();
        ASSERT_TRUE(QMetaObject::invokeMethod(&item, "onSkipTimerTriggered", Qt::DirectConnection));
    };
    struct Step {
        int skipped;
        bool tooMany;
        int emitted;
    };
    const Step steps[] = {{25, false, 0}, {26, true, 1}, {40, true, 1}, {25, false, 2}, {0, false, 2}};
    for (const Step &s : steps) {
        LogCapture log;
        tick(s.skipped);
        EXPECT_TRUE(log.contains(QStringLiteral("[GLItem_ZD]: Skipped frames count: %1").arg(s.skipped)))
            << log.lines().join('\n').toStdString();
        EXPECT_EQ(settings->skipFrameCountTooBig(), s.tooMany) << s.skipped;
        EXPECT_EQ(changed.count(), s.emitted) << s.skipped;
    }
}

TEST(CameraItem, SoundFilesAndNamesWithoutASource)
{
    zdtest::player::useTemporarySettings();
    GLItem_ZD item;
    QSignalSpy sound(&item, &GLItem_ZD::soundChanged);
    item.setSound(item.sound());
    EXPECT_EQ(sound.count(), 0);
    item.setSound(!item.sound());
    item.setSound(item.sound());
    EXPECT_EQ(sound.count(), 1);
    EXPECT_EQ(item.soundOn(), sound.first().at(0).toBool());

    // Nothing open: harmless answers.
    EXPECT_FALSE(item.hasAudioChannel());
    item.setSpeedValue(2);
    EXPECT_GE(item.getCurrentDuration(), 0.0f);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("old.mp4"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    LogCapture log;
    EXPECT_TRUE(item.removeFile(file));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(item.removeFile(file));
    EXPECT_TRUE(log.contains("[GLItem_ZD]: File " + file + " successfully removed"));
    EXPECT_TRUE(log.contains("[GLItem_ZD]: Can't remove file " + file));
}

// A drawer that applies a profile while its up vector animates to the
// camera's reading keeps that up vector: the camera's stored view does not
// replace what the drawer itself kept.
TEST_F(CameraItemTest, ProfileAppliedDuringAnUpAnimationKeepsTheUpVector)
{
    SourceState stored = makeState(QStringLiteral("porch"), 1.0f, 1.2f, 1.25f);
    stored.x_up = 0.0f;
    stored.y_up = 1.0f;
    stored.z_up = 0.0f;
    SettingsManager::instance()->saveSourceState(stored);
    item->setCameraName(QStringLiteral("porch"));
    ASSERT_TRUE(openCamera(host, zdtest::mediaPath(QStringLiteral("dfisheye.mp4"))));
    GLDrawer *d = host.drawer();
    const auto applyProfile = [&](bool updateUp) {
        d->setUpVector(1.0f, 0.0f, 0.0f);
        ASSERT_TRUE(host.settle());
        ASSERT_EQ(d->upVector(), QVector3D(1.0f, 0.0f, 0.0f));
        d->requestRenderSide([d, updateUp] { d->onProfileDetected(d->currentSource().get(), false, updateUp, true); });
        ASSERT_TRUE(host.settle());
        // The item's answer is queued behind the frame, and its requests
        // are drawn at the next one.
        QCoreApplication::processEvents();
        ASSERT_TRUE(host.settle());
    };
    applyProfile(false);
    EXPECT_EQ(d->upVector(), QVector3D(1.0f, 0.0f, 0.0f));
    // The same profile taken whole brings the stored up vector of the
    // camera (its mount is "auto").
    applyProfile(true);
    EXPECT_EQ(d->upVector(), QVector3D(0.0f, 1.0f, 0.0f));
}
