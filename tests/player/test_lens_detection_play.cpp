// A camera recording kept as MP4 carries no lens profile the player can
// read: its lenses are found in the picture, it reports playing, and it
// looks as it does with the camera's own profile.
#include "PlayerHost.h"
#include "core/ZDTypes.h"
#include "testing/lens/LensFixtures.h"
#include "testing/lens/MatGuard.h"
#include "testing/media/DualFisheyeSource.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtMath>
#include <cmath>

namespace {

constexpr int kW = 1200, kH = 700;

QString recordingAsMp4(const QTemporaryDir &dir)
{
    const QString ts = QString(ZD_BINARY_DIR) + "/testing/demo-media/security.ts";
    const QString mp4 = dir.filePath("2026_01_01 recording.mp4");
    QByteArray out, err;
    const int rc = zdtest::runTool("ffmpeg", {"-hide_banner", "-nostdin", "-y", "-i", ts, "-t", "8", "-c", "copy", mp4},
                                   &out, &err);
    EXPECT_EQ(rc, 0) << err.toStdString();
    return mp4;
}

// PSNR of the first frame's view in two directions clear of the seam,
// against ffmpeg's v360 of that frame, with the source on `profile`. The
// seam corrector and the colour matching are off: what they settle on
// depends on when their analyses finish, and the view is to show the
// profile alone.
QVector<double> viewPsnr(const QString &clip, const Profile &profile)
{
    Config *c = Config::instance();
    c->loadFromString(zdtest::dualFisheyeConfig(clip, R"(dynamic_stitch="false" color="false")").constData());
    Profile p = profile;
    c->insertProfile(p);
    const SourcePtr source = c->sourceAt(0);
    source->setCurrentProfileName(p.name);
    zdtest::player::PlayerHost host;
    EXPECT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get(), true);
    EXPECT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 15000));
    const double vFov = 90.0 / (double(kW) / kH);
    const double hFov = qRadiansToDegrees(2.0 * std::atan(std::tan(qDegreesToRadians(vFov / 2)) * kW / kH));
    QVector<double> out;
    for (const double dPhi : {0.35, M_PI + 0.3}) {
        const double dTheta = 0.2;
        host.drawer()->setPhiTheta(float(M_PI / 2 + dPhi), float(M_PI / 2 - dTheta));
        EXPECT_TRUE(host.settle());
        const double yaw = std::remainder(qRadiansToDegrees(dPhi), 360.0);
        out.append(zdtest::player::psnrAgainstFlatView(host.grab(), clip,
                                                       QStringLiteral("dfisheye:ih_fov=190:iv_fov=190"), yaw,
                                                       qRadiansToDegrees(dTheta), hFov, vFov, QSize(kW, kH)));
    }
    return out;
}

// Plays `clip` on the camera item as a recording of a camera standing on a
// table, its lens profile detected from the picture.
void openAsTableRecording(GLItem_ZD *item, const QString &clip)
{
    item->setOrientation(ZDTypes::TABLE);
    item->setUrl(clip, true);
    item->restartRender();
    item->onVideoShow(true);
}

} // namespace

TEST(LensDetectionPlay, RecordingWithoutItsProfileIsDetectedAndPlays)
{
    zdtest::player::useTemporarySettings();
    QTemporaryDir dir;
    const QString clip = recordingAsMp4(dir);
    Profile detected;
    {
        zdtest::player::PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        QSignalSpy started(item, &GLItem::videoStarted);
        openAsTableRecording(item, clip);
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints > 0; }, 15000));
        QElapsedTimer clock;
        clock.start();
        // A detector that stalls never reports. How far the clip has got by
        // then is the machine's speed, not the detector's: the sets it
        // measures are counted where it runs synchronously; the time is only
        // recorded.
        ASSERT_TRUE(zdtest::waitFor([&] { return started.size() > 0; }, 30000)) << "never reported playing";
        const qint64 ms = clock.elapsed();
        const double at = item->currentTime();
        qInfo("reported playing %lld ms after the first picture, at %.2f s of the clip", ms, at);
        RecordProperty("playing_after_ms", int(ms));
        const SourcePtr source = host.drawer()->currentSource();
        ASSERT_TRUE(source);
        const ProfilePtr p = source->currentProfile();
        EXPECT_TRUE(p->name.startsWith("_a720")) << p->name.toStdString();
        detected = *p;
    }
    // The clip's own profile: the camera's geometry, which its TS form carries.
    Config::instance()->loadFromString(zdtest::dualFisheyeConfig(clip).constData());
    const Profile own = *Config::instance()->getProfile("dual");
    // The lenses where the camera's profile has them, to a quarter pixel.
    for (int i = 0; i < 2; ++i) {
        const Semisphere &d = detected.lenses[i];
        const Semisphere &o = own.lenses[i];
        qInfo("lens %d: centre (%.3f, %.3f) radius %.3f px, the camera's (%.3f, %.3f) %.3f px", i, d.cx, d.cy, d.radius,
              o.rel_cx * 1920.0, o.rel_cy * 960.0, o.rad_x * 1920.0);
        EXPECT_NEAR(d.cx, o.rel_cx * 1920.0, 0.25) << i;
        EXPECT_NEAR(d.cy, o.rel_cy * 960.0, 0.25) << i;
        EXPECT_NEAR(d.radius, o.rad_x * 1920.0, 0.25) << i;
    }
    const QVector<double> withOwn = viewPsnr(clip, own);
    const QVector<double> withDetected = viewPsnr(clip, detected);
    ASSERT_EQ(withOwn.size(), withDetected.size());
    for (int i = 0; i < withOwn.size(); ++i) {
        qInfo("view %d: %.2f dB with the camera's profile, %.2f dB with the detected one", i, withOwn[i],
              withDetected[i]);
        RecordProperty(QString("psnr_own_%1").arg(i).toStdString(), QString::number(withOwn[i], 'f', 2).toStdString());
        RecordProperty(QString("psnr_detected_%1").arg(i).toStdString(),
                       QString::number(withDetected[i], 'f', 2).toStdString());
        // These views are that sensitive to the lens circle: a radius 0.1 px
        // (0.02 %) larger than the camera's, as measured, costs them 0.8 and
        // 1.2 dB against the reference.
        EXPECT_GE(withDetected[i], withOwn[i] - 1.5) << i;
    }
}

// A dual-fisheye MP4 of 3000x1500 (rows no multiple of the scaler's vector
// width) without a lens profile: its lenses are measured in pictures that
// keep to their memory (every OpenCV picture of the process ends in a
// guard), and it plays.
TEST(LensDetectionPlay, RecordingOfOddRowsIsDetectedInsideItsMemory)
{
    zdtest::player::useTemporarySettings();
    QTemporaryDir dir;
    const QString clip = dir.filePath("dual 3000x1500.mp4");
    const QString fixtures = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(fixtures);
    const QString picture = zdtest::lens::makeLensPair(fixtures, 3000, 1500, 705);
    ASSERT_FALSE(picture.isEmpty());
    QByteArray out, err;
    ASSERT_EQ(zdtest::runTool(
                  "ffmpeg", {"-hide_banner", "-nostdin", "-y",      "-f",        "rawvideo",
                             "-pix_fmt",     "yuv420p",  "-s",      "3000x1500", "-r",
                             "25",           "-i",       picture,   "-vf",       "loop=loop=299:size=1,setpts=N/25/TB",
                             "-c:v",         "libx264",  "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p",      clip},
                  &out, &err),
              0)
        << err.toStdString();
    zdtest::lens::MatGuard guard;
    {
        zdtest::player::PlayerHost host(QByteArray(), true);
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        GLItem_ZD *item = host.cameraItem();
        QSignalSpy started(item, &GLItem::videoStarted);
        openAsTableRecording(item, clip);
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints > 0; }, 15000));
        ASSERT_TRUE(zdtest::waitFor([&] { return started.size() > 0; }, 60000)) << "never reported playing";
        const SourcePtr source = host.drawer()->currentSource();
        ASSERT_TRUE(source);
        EXPECT_TRUE(source->currentProfile()->name.startsWith("_a720")) << source->currentProfile()->name.toStdString();
        EXPECT_TRUE(host.waitFrames(10, 15000)) << "plays on after the detection";
    }
    EXPECT_EQ(zdtest::lens::MatGuard::broken(), 0)
        << "written up to " << zdtest::lens::MatGuard::worstOverrun() << " bytes past a picture";
}
