// The item in a window showing equirectangular media as a sphere (compared
// with ffmpeg's flat view), the headset's two eye views without a head
// tracking runtime, and lens profiles carried in the stream end to end.
#include "../render/RenderTestUtil.h"
#include "PlayerHost.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtMath>
#include <cmath>

namespace {

constexpr int kW = 1200, kH = 700;

// A source "eq" on `profile`; `extra` goes before the sources.
SourcePtr loadViewSource(const QString &url, const char *profile, const QByteArray &extra = QByteArray())
{
    return zdtest::player::loadSingleSphereSource(url, "eq", profile, extra);
}

double psnrAgainstFlat(const QImage &ours, const QString &media, double yaw, double pitch, double hFov, double vFov)
{
    return zdtest::player::psnrAgainstFlatView(ours, media, QStringLiteral("e"), yaw, pitch, hFov, vFov, QSize(kW, kH));
}

} // namespace

// The view's phi is the picture's column (ffmpeg's yaw is phi - pi), its
// theta the row from the top (pitch 90 degrees - theta); the view's field
// of view is 90 degrees divided by the window's aspect, vertically.
TEST(PlayerViews, EquirectangularMediaShownAsASphere)
{
    const double vFov = 90.0 / (double(kW) / kH);
    const double hFov = qRadiansToDegrees(2.0 * std::atan(std::tan(qDegreesToRadians(vFov / 2)) * kW / kH));
    for (const char *name : {"equirect.mp4", "equirect.jpg"}) {
        const QString media = zdtest::mediaPath(name);
        SourcePtr source = loadViewSource(media, "sphere");
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        host.play(source.get(), true);
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000)) << name;
        EXPECT_EQ(host.drawer()->viewType(), VIEW_SINGLE_SPHERE);
        for (const double yaw : {0.0, 50.0}) {
            const double pitch = yaw > 0 ? 15.0 : 0.0;
            host.drawer()->setPhiTheta(float(M_PI + qDegreesToRadians(yaw)),
                                       float(M_PI / 2 - qDegreesToRadians(pitch)));
            ASSERT_TRUE(host.settle());
            const double db = psnrAgainstFlat(host.grab(), media, yaw, pitch, hFov, vFov);
            qInfo() << name << "sphere view yaw" << yaw << "pitch" << pitch << "PSNR against ffmpeg v360 flat:" << db
                    << "dB";
            RecordProperty(QStringLiteral("psnr_db_%1_yaw%2").arg(name).arg(yaw).toStdString(),
                           QString::number(db, 'f', 2).toStdString());
            EXPECT_GE(db, 30.0) << name << " yaw " << yaw;
        }
    }
}

// No head tracking runtime on this system: the view is still drawn for both
// eyes through the lens-warp pass.
TEST(PlayerViews, HeadsetDrawsTwoWarpedEyeViewsWithoutRuntime)
{
    SourcePtr source = loadViewSource(zdtest::mediaPath("equirect.jpg"), "sphere",
                                      "<oculus enabled=\"true\" distorted=\"false\" offset=\"0.064\"/>");
    ASSERT_TRUE(Config::instance()->isOculusEnabled());
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get(), true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000));
    // A paused view draws only when asked: the eyes are in the next frame.
    ASSERT_TRUE(host.settle());
    const QImage shot = host.grab();
    Config::instance()->loadFromString("<config/>");
    // Each half shows an eye picture in its middle and nothing where the
    // barrel warp leaves the picture (the corners of the halves).
    auto lit = [&](int x, int y) { return qGray(shot.pixel(x, y)) > 8; };
    EXPECT_TRUE(lit(kW / 4, kH / 2));
    EXPECT_TRUE(lit(3 * kW / 4, kH / 2));
    for (const QPoint p : {QPoint(3, 3), QPoint(kW / 2 - 3, 3), QPoint(kW / 2 + 3, kH - 3), QPoint(kW - 3, kH - 3)})
        EXPECT_FALSE(lit(p.x(), p.y())) << p.x() << "," << p.y();
    // The two eyes see the same scene from cameras a little apart.
    int same = 0, total = 0;
    for (int y = kH / 3; y < 2 * kH / 3; y += 7)
        for (int x = kW / 8; x < 3 * kW / 8; x += 7, ++total)
            same += std::abs(qGray(shot.pixel(x, y)) - qGray(shot.pixel(x + kW / 2, y))) < 40;
    EXPECT_GT(same, total * 3 / 4);
}

// The headset view while the window shrinks to nothing and grows past the
// screen, then the headset mode turned off and the source opened again: the
// single view is drawn as before the headset was ever on.
TEST(PlayerViews, HeadsetViewThroughResizesAndBackToTheSingleView)
{
    const QString media = zdtest::mediaPath("equirect.jpg");
    SourcePtr source =
        loadViewSource(media, "sphere", "<oculus enabled=\"true\" distorted=\"true\" offset=\"0.064\"/>");
    ASSERT_TRUE(Config::instance()->isOculusEnabled());
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get(), true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000));
    // Past the screen, but not so far that the software renderer of a loaded
    // test machine takes longer than the wait to fill the two eye targets.
    for (const QSize size : {QSize(0, 0), QSize(1, 1), QSize(4000, 2500), QSize(kW, kH)}) {
        const int before = host.frames();
        const bool changes = host.view()->size() != size.expandedTo(QSize(1, 1));
        host.view()->resize(size);
        // A window of a new size draws it by itself; the settling below then
        // asks for a pass of its own.
        if (changes) {
            ASSERT_TRUE(zdtest::waitFor([&] { return host.frames() > before; }, 15000))
                << size.width() << "x" << size.height();
        }
        ASSERT_TRUE(host.settle(30000)) << size.width() << "x" << size.height();
    }
    // Drawing the two eyes asks for no further pass: a paused view rests.
    const int pausedFrames = host.frames();
    QTest::qWait(500);
    // A few frames of the window's own at most; redrawing would be dozens.
    EXPECT_LE(host.frames(), pausedFrames + 3) << "a paused headset view draws nothing";

    Config::instance()->setOculusEnabled(false);
    host.drawer()->selectVideo_async(source.get(), 0, false);
    host.drawer()->requestFrameUpdate();
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 2; }, 15000));
    host.drawer()->setPhiTheta(float(M_PI), float(M_PI / 2));
    ASSERT_TRUE(host.settle());
    const double vFov = 90.0 / (double(kW) / kH);
    const double hFov = qRadiansToDegrees(2.0 * std::atan(std::tan(qDegreesToRadians(vFov / 2)) * kW / kH));
    const double db = psnrAgainstFlat(host.grab(), media, 0.0, 0.0, hFov, vFov);
    EXPECT_GE(db, 30.0) << "the single view after the headset mode";
}

TEST(PlayerViews, LensProfileFromTheStreamChangesTheView)
{
    struct Case {
        const char *clip;
        bool applied;
    };
    for (const Case c : {Case{"sei/sei_profile.ts", true}, Case{"sei/sei_profile_nan.ts", false}}) {
        zdtest::render::LogCapture log;
        SourcePtr source = loadViewSource(zdtest::mediaPath(c.clip), "_e");
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        QSignalSpy detected(host.item(), &GLItem::profileDetected);
        host.play(source.get());
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000)) << c.clip;
        const qint64 shown = host.drawer()->framesShown();
        ASSERT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > shown + 10; }, 15000))
            << c.clip << ": playback goes on";
        if (c.applied) {
            EXPECT_TRUE(zdtest::waitFor([&] { return detected.size() == 1; }, 5000));
            EXPECT_TRUE(log.contains("apply profile from network"));
            EXPECT_EQ(host.drawer()->viewType(), VIEW_SINGLE_SPHERE) << "the stream's profile asks for a sphere";
            float phi = 0, theta = 0;
            host.drawer()->viewAngles(phi, theta);
            EXPECT_NEAR(phi, qDegreesToRadians(120.0), 1e-4);
            EXPECT_EQ(source->currentProfile()->name, "_e_01");
        } else {
            EXPECT_TRUE(log.contains("Profile 3 from network refused"));
            EXPECT_FALSE(log.contains("apply profile from network"));
            EXPECT_EQ(detected.size(), 0);
            EXPECT_EQ(host.drawer()->viewType(), 0);
            EXPECT_EQ(source->currentProfile()->name, "_e");
        }
        EXPECT_EQ(log.messages().filter("from network").size(), 1) << "once per profile number";
    }
}
