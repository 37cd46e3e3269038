// The camera player item against odd input and teardown: addresses XML
// cannot carry, credentials in addresses, a corrupt stored view, calls
// before any source, and the item deleted while its frames are drawn.
#include "PlayerHost.h"
#include "cloudapi/SettingsManager.h"
#include "core/Config.h"
#include "support/LogCapture.h"

#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <limits>

using zdtest::player::firstUrl;
using zdtest::player::PlayerHost;

namespace {

bool finite(const GLDrawer::Published &p)
{
    return std::isfinite(p.phi) && std::isfinite(p.theta) && std::isfinite(p.zoom) && std::isfinite(p.shiftX)
        && std::isfinite(p.shiftY) && std::isfinite(p.up.x()) && std::isfinite(p.up.y()) && std::isfinite(p.up.z());
}

} // namespace

// A file name may hold a control character; the configuration text cannot.
// Dropping it would play the neighbouring file: nothing is played instead.
TEST(CameraItemRobustness, AddressXmlCannotCarryPlaysNoOtherFile)
{
    QTemporaryDir dir;
    const QString neighbour = dir.filePath(QStringLiteral("ab.mp4"));
    ASSERT_TRUE(QFile::copy(zdtest::mediaPath(QStringLiteral("dfisheye.mp4")), neighbour));
    GLItem_ZD item;
    for (const QString &url : {dir.filePath(QStringLiteral("a\x01"
                                                           "b.mp4")),
                               dir.filePath(QStringLiteral("a\x1f"
                                                           "b.mp4"))}) {
        item.setUrl(neighbour);
        ASSERT_EQ(firstUrl(item.drawer()->requestedSource()), neighbour);
        item.setUrl(url);
        EXPECT_EQ(Config::instance()->sourcesCount(), 0);
        const SourcePtr requested = item.drawer()->requestedSource();
        ASSERT_TRUE(requested);
        EXPECT_TRUE(requested->isPlaceholder()) << firstUrl(requested).toStdString();
        item.playDemo(url);
        EXPECT_TRUE(item.drawer()->requestedSource()->isPlaceholder());
    }
}

// Nothing open yet, and the item going away with calls still coming: no
// crash, nothing stored, harmless answers.
TEST(CameraItemRobustness, CallsBeforeAnySourceAndAfterInitDestructor)
{
    zdtest::player::useTemporarySettings();
    QPointer<GLItem_ZD> item = new GLItem_ZD;
    item->setCameraName(QStringLiteral("never-opened"));
    item->applyDrawerParameters(true, true);
    item->rememberCurrentSourceState();
    item->applyDrawerParameters(false, false);
    item->setStitchQuality(7);
    item->setStitchQuality(-3);
    EXPECT_EQ(item->stitchQuality(), -3);
    item->updateStitchThetaFactor(0, 2.0f);
    item->updateStitchThetaFactor(-1, 2.0f);
    item->setSpeedValue(3);
    EXPECT_FALSE(item->hasAudioChannel());
    item->restartRender();
    item->stopRender();
    QSettings raw(SettingsManager::kOrganization, SettingsManager::kApplication);
    raw.beginGroup(SettingsManager::kSourceStateGroup);
    EXPECT_FALSE(raw.childKeys().contains(QStringLiteral("never-opened")));

    item->initDestructor();
    item->setUrl(zdtest::mediaPath(QStringLiteral("dfisheye.mp4")));
    item->applyDrawerParameters(true, true);
    item->stopRender();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(item.isNull());
}

class CameraItemRobustnessWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdtest::player::useTemporarySettings();
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        item = host.cameraItem();
        ASSERT_NE(item, nullptr);
    }
    bool open(const QString &url)
    {
        item->setUrl(url);
        item->restartRender();
        item->onVideoShow(true);
        return zdtest::waitFor([&] { return host.drawer()->hasOpenSource(); }, 15000) && host.waitFrames(2, 10000);
    }
    PlayerHost host{QByteArray(), true};
    GLItem_ZD *item = nullptr;
};

// The address of a camera with its login: neither the item nor what it
// drives writes the password into a log line.
TEST_F(CameraItemRobustnessWindow, CredentialedAddressNeverReachesTheLog)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    LogCapture log;
    item->setCameraName(QStringLiteral("rtsp://admin:s3cretpw@127.0.0.1/cam"));
    item->setUrl(QStringLiteral("rtsp://admin:s3cretpw@127.0.0.1:%1/live").arg(port), true);
    item->restartRender();
    item->onVideoShow(true);
    EXPECT_TRUE(zdtest::waitFor([&] { return host.openErrors > 0; }, 15000));
    item->playDemo(QStringLiteral("rtsp://viewer:s3cretpw@127.0.0.1:%1/demo").arg(port));
    item->restartRender();
    EXPECT_TRUE(zdtest::waitFor([&] { return host.openErrors > 1; }, 15000));
    item->stopRender();
    EXPECT_FALSE(log.containsText(QStringLiteral("s3cretpw"))) << log.lines().join('\n').toStdString();
}

// A stored view with NaN and infinite numbers (a corrupt settings file)
// leaves the drawer's view finite.
TEST_F(CameraItemRobustnessWindow, CorruptStoredViewKeepsTheViewFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SourceState s;
    s.name = QStringLiteral("corrupt");
    s.phi = nan;
    s.theta = inf;
    s.scale = -inf;
    s.x = nan;
    s.y = inf;
    s.x_up = nan;
    s.y_up = inf;
    s.z_up = 1.0f;
    SettingsManager::instance()->saveSourceState(s);
    item->setCameraName(QStringLiteral("cams/corrupt"));
    ASSERT_TRUE(open(zdtest::mediaPath(QStringLiteral("dfisheye.mp4"))));
    item->applyDrawerParameters(true, true);
    ASSERT_TRUE(host.settle());
    EXPECT_TRUE(finite(host.drawer()->published()));
    // Stored again from the drawer: finite numbers replace the broken ones.
    item->stopRender();
    const SourceState back = SettingsManager::instance()->getSourceState(QStringLiteral("corrupt"));
    for (float v : {back.phi, back.theta, back.scale, back.x, back.y, back.x_up, back.y_up, back.z_up})
        EXPECT_TRUE(std::isfinite(v));
}

// The item deleted while its frames are drawn, skipping frame sets (speed
// 3) and restoring views: the render thread is out of it before it goes.
TEST_F(CameraItemRobustnessWindow, DeletedWhileSkippingFrames)
{
    for (int round = 0; round < 3; ++round) {
        PlayerHost h{QByteArray(), true};
        ASSERT_TRUE(h.ok());
        GLItem_ZD *it = h.cameraItem();
        it->setCameraName(QStringLiteral("teardown"));
        it->setUrl(zdtest::mediaPath(QStringLiteral("dfisheye.mp4")));
        it->restartRender();
        it->onVideoShow(true);
        ASSERT_TRUE(zdtest::waitFor([&] { return h.drawer()->hasOpenSource(); }, 15000)) << round;
        it->setSpeedValue(3);
        const qint64 dropped = h.drawer()->framesDropped();
        ASSERT_TRUE(zdtest::waitFor([&] { return h.drawer()->framesDropped() > dropped + 2; }, 15000)) << round;
        it->applyDrawerParameters(true, true);
        it->setStitchQuality(round + 2);
        delete it;
        EXPECT_TRUE(h.waitFrames(1)) << round;
    }
}

// New configurations loaded while frames are drawn from the previous ones,
// with stitch, theta and view requests in between: every source a drawer
// still holds stays alive, and the last address asked for plays.
TEST_F(CameraItemRobustnessWindow, ConfigurationReloadedWhileFramesAreDrawn)
{
    const QString clip = zdtest::mediaPath(QStringLiteral("dfisheye.mp4"));
    const QString pano = zdtest::mediaPath(QStringLiteral("equirect.mp4"));
    ASSERT_TRUE(open(clip));
    for (int round = 0; round < 24; ++round) {
        switch (round % 3) {
        case 0: item->setUrl(clip, round % 2 == 0); break;
        case 1: item->playDemo(pano); break;
        default: item->setUrl(QStringLiteral("/nonexistent/cam.mp4")); break;
        }
        item->restartRender();
        item->onVideoShow(true);
        item->setStitchQuality(round % 4);
        item->updateStitchThetaFactor(0, 0.5f + float(round % 3));
        item->applyDrawerParameters(true, round % 2 == 0);
        item->rememberCurrentSourceState();
        QTest::qWait(round % 4 * 15);
    }
    item->setUrl(clip);
    item->restartRender();
    item->onVideoShow(true);
    const SourcePtr last = Config::instance()->sourceAt(0);
    EXPECT_EQ(firstUrl(last), clip);
    EXPECT_TRUE(zdtest::waitFor(
        [&] { return host.drawer()->currentSource() == last && host.drawer()->hasOpenSource(); }, 15000));
    EXPECT_TRUE(host.waitFrames(3, 10000));
}
