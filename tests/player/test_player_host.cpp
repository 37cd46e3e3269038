// The player item in a window, playing the dual-fisheye clip as a sphere.
#include "PlayerHost.h"
#include "media/events/EventQueue.h"
#include "render/RenderController.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtMath>
#include <cmath>

namespace {

constexpr int kW = 1200, kH = 700;

double psnrAgainstV360(const QImage &ours, double yaw, double pitch, double hFov, double vFov)
{
    return zdtest::player::psnrAgainstFlatView(ours, zdtest::mediaPath("dfisheye.mp4"),
                                               QStringLiteral("dfisheye:ih_fov=190:iv_fov=190"), yaw, pitch, hFov, vFov,
                                               QSize(kW, kH));
}

} // namespace

TEST(PlayerHost, PlaysTheDualFisheyeClipAndRestartsAtTheEnd)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());

    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2) >= 0; }, 15000));
    EXPECT_GE(host.glVersion, 3);
    EXPECT_EQ(Config::instance()->unwrapSettings().class_, 2);
    // Opening, view ready, playing: in this order.
    const int connecting = zdtest::player::indexOf(host.events, 2, 1);
    const int ready = zdtest::player::indexOf(host.events, 6, 0);
    const int playing = zdtest::player::indexOf(host.events, 2, 2);
    EXPECT_EQ(connecting, 0);
    EXPECT_GT(ready, connecting);
    EXPECT_GT(playing, ready);
    EXPECT_EQ(host.videoShows, 1);
    EXPECT_EQ(host.firstPaints, 1);
    EXPECT_EQ(host.drawer()->viewType(), 1);
    EXPECT_EQ(host.drawer()->published().mainPartCount, 2);

    ASSERT_TRUE(host.waitFrames(3));
    const QImage shot = host.grab();
    ASSERT_EQ(shot.size(), QSize(kW, kH));
    // The whole window is covered by the inside of the sphere: no black.
    int dark = 0;
    for (int y = 0; y < kH; y += 10)
        for (int x = 0; x < kW; x += 10)
            if (qGray(shot.pixel(x, y)) < 8)
                ++dark;
    EXPECT_LT(dark, (kW / 10) * (kH / 10) / 20);

    // The 3 s clip ends: end of stream once, then it plays again from 0.
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 4) >= 0; }, 15000));
    const int ended = zdtest::player::indexOf(host.events, 2, 4);
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2, ended) >= 0; }, 10000));
    // The playing event can come before the first set from 0 is shown on a
    // loaded machine: wait for the time to go back rather than read it once.
    EXPECT_TRUE(zdtest::waitFor([&] { return host.item()->currentTime() < 1.5; }, 10000))
        << "time after the restart: " << host.item()->currentTime();
    EXPECT_EQ(zdtest::player::indexOf(host.events, 2, 4, ended + 1), -1);
    EXPECT_EQ(host.drawer()->reconnectCount(), 0);
}

// The grabbed view, for fixed directions and the view's field of view,
// against ffmpeg's v360 flat projection of the same frame at the same size.
// ffmpeg's front lens is the right circle (our lens 1, seen at phi = pi/2,
// theta = pi/2); both directions stay clear of the seam.
TEST(PlayerHost, ViewMatchesFfmpegV360)
{
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get(), true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000));

    const double vFov = 90.0 / (double(kW) / kH);
    const double hFov = qRadiansToDegrees(2.0 * std::atan(std::tan(qDegreesToRadians(vFov / 2)) * kW / kH));
    struct View {
        double dPhi, dTheta; // from lens 1's axis, radians
    };
    for (const View v : {View{0.35, 0.2}, View{M_PI + 0.3, -0.15}}) {
        host.drawer()->setPhiTheta(float(M_PI / 2 + v.dPhi), float(M_PI / 2 - v.dTheta));
        ASSERT_TRUE(host.settle());
        const QImage ours = host.grab();
        ASSERT_EQ(ours.size(), QSize(kW, kH));
        const double yaw = std::remainder(qRadiansToDegrees(v.dPhi), 360.0); // ffmpeg takes -180..180
        const double db = psnrAgainstV360(ours, yaw, qRadiansToDegrees(v.dTheta), hFov, vFov);
        qInfo() << "PSNR against ffmpeg v360 at yaw" << yaw << "pitch" << qRadiansToDegrees(v.dTheta) << ":" << db
                << "dB";
        RecordProperty(QStringLiteral("psnr_db_yaw_%1").arg(int(yaw)).toStdString(),
                       QString::number(db, 'f', 2).toStdString());
        EXPECT_GE(db, 25.0);
    }
}

// Two requests before the next frame: only the second source is opened. A
// source mounted in orientation 0 is drawn flat, whatever its profile says.
TEST(PlayerHost, LastRequestWinsAndOrientationZeroIsFlat)
{
    const QString clip = zdtest::mediaPath("dfisheye.mp4");
    const QByteArray doc =
        "<config><sources><source name=\"first\" uid=\"1\" profile=\"dual\" orientation=\"brenn_wall_v1\">"
        "<url>"
        + zdtest::mediaPath("not_media.mp4").toUtf8()
        + "</url></source>"
          "<source name=\"flat\" uid=\"2\" profile=\"dual\" orientation=\"plain\"><url>"
        + clip.toUtf8()
        + "</url></source></sources><profiles><profile name=\"dual\"><camera type=\"pano\"/></profile></profiles>"
          "</config>";
    Config::instance()->loadFromString(doc.constData());
    ASSERT_EQ(Config::instance()->sourcesCount(), 2);
    const SourcePtr first = Config::instance()->sourceAt(0), flat = Config::instance()->sourceAt(1);
    ASSERT_EQ(flat->orientationIndex(), 0);

    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    QVector<bool> gyroButton;
    QObject::connect(host.item(), &GLItem::gyroButtonShow, [&](bool show) { gyroButton.append(show); });
    host.item()->onVideoShow(true);
    host.item()->startRender();
    host.drawer()->selectVideo_async(first.get(), 0, false);
    host.drawer()->selectVideo_async(flat.get(), 0, false);
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2) >= 0; }, 15000));
    EXPECT_EQ(host.events.count({2, 1}), 1);
    EXPECT_EQ(host.drawer()->currentSource(), flat);
    EXPECT_EQ(host.drawer()->viewType(), 0);
    EXPECT_EQ(gyroButton, QVector<bool>({false}));
    EXPECT_EQ(host.drawer()->published().mainPartCount, 0) << "the flat strategy";

    // The 2:1 frame fits the 1200x700 window between black bars.
    ASSERT_TRUE(host.waitFrames(3));
    const QImage shot = host.grab();
    EXPECT_LT(qGray(shot.pixel(600, 5)), 8);
    EXPECT_LT(qGray(shot.pixel(600, kH - 5)), 8);
    EXPECT_GT(qGray(shot.pixel(300, 350)), 8) << "the left lens circle";

    // A reload replaces the records: the view takes its source's new record
    // between two frames and keeps playing.
    Config::instance()->loadFromString(doc.constData());
    const SourcePtr reloaded = Config::instance()->sourceAt(1);
    ASSERT_NE(reloaded, flat);
    ASSERT_TRUE(host.waitFrames(2));
    EXPECT_EQ(host.drawer()->currentSource(), reloaded);
    EXPECT_TRUE(host.drawer()->isConnected());
}

TEST(PlayerHost, FastSourceSwitchingAndTeardownWhilePlaying)
{
    const QString clip = zdtest::mediaPath("dfisheye.mp4");
    const QByteArray doc = "<config><sources><source name=\"a\" uid=\"1\" profile=\"dual\"><url>" + clip.toUtf8()
        + "</url></source><source name=\"b\" uid=\"2\" profile=\"dual\" orientation=\"plain\"><url>" + clip.toUtf8()
        + "</url></source></sources><profiles><profile name=\"dual\"><camera type=\"pano\"/></profile></profiles>"
          "</config>";
    Config::instance()->loadFromString(doc.constData());
    ASSERT_EQ(Config::instance()->sourcesCount(), 2);
    const SourcePtr a = Config::instance()->sourceAt(0), b = Config::instance()->sourceAt(1);

    // Switched every frame and between frames, then the item goes while it
    // is playing.
    {
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.play(a.get());
        for (int i = 0; i < 12; ++i) {
            host.drawer()->selectVideo_async((i % 2 ? a : b).get(), 0, false);
            host.drawer()->selectVideo_async((i % 2 ? b : a).get(), 0, false);
            ASSERT_TRUE(host.waitFrames(1));
        }
        // The view stays connected across selections: wait for the last one.
        EXPECT_TRUE(zdtest::waitFor([&] { return host.drawer()->currentSource() == b && host.drawer()->isConnected(); },
                                    15000));
        EXPECT_EQ(host.drawer()->currentSource(), b);
    }
    // The window closes mid-play and the item is destroyed afterwards.
    {
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.play(b.get());
        ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->isConnected(); }, 15000));
        host.view()->close();
        host.view()->releaseResources();
        QCoreApplication::processEvents();
    }
}
