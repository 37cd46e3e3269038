// A four-sensor rig ("pano_reactor") played by the item in a window: four
// 120-degree fisheye views of one known equirectangular picture, one video
// stream per sensor, made by ffmpeg's v360 filter at test time. The picture
// is the ground truth: the shown view is compared with ffmpeg's flat view of
// it, the seams of a rig with one sensor brightened are measured with the
// seam balancer on and off, and the view is unwrapped, snapshotted and
// grabbed while it plays.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "media/encoder/EncoderController.h"
#include "render/FramebufferRenderController.h"
#include "render/PlainRenderController.h"
#include "stitching/SectorsRenderController.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtMath>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {

using zdtest::player::PlayerHost;

constexpr int kW = 1200, kH = 700;

// ffmpeg's yaw of sensor k; the rig's sector k is centred 45 degrees past
// its start, so the sensors look at the sectors' middles.
double sensorYaw(int k)
{
    return k == 3 ? -90.0 : 90.0 * k;
}

// Four sensors of `side` x `side` pixels looking at the ground truth; with
// `brightened` >= 0 that sensor's luma is 20 % higher. `frames` frames at
// 30 per second. `muted` tones the picture down first (no colour near
// saturation, so a brightening is not clipped).
QString makeRigClip(const QString &folder, const QString &name, int side, int frames, int brightened = -1,
                    bool muted = false)
{
    // The picture's full-range samples stay as they are (the player shows
    // 4:2:0 frames as full range).
    QString graph = QStringLiteral("[0:v]format=yuvj444p%1,split=4[i0][i1][i2][i3]")
                        .arg(muted ? ",lutyuv=y=val*0.5+40:u=128+(val-128)*0.4:v=128+(val-128)*0.4" : "");
    for (int k = 0; k < 4; ++k) {
        graph += QStringLiteral(";[i%1]v360=input=e:output=fisheye:h_fov=120:v_fov=120:yaw=%2:w=%3:h=%3:interp=linear")
                     .arg(k)
                     .arg(sensorYaw(k))
                     .arg(side);
        if (k == brightened)
            graph += QStringLiteral(",lutyuv=y=clip(val*1.2\\,0\\,255)");
        graph += QStringLiteral(",format=yuvj420p[o%1]").arg(k);
    }
    const QString out = folder + QLatin1Char('/') + name;
    QStringList args{"-loop",           "1",  "-framerate", "30", "-i", zdtest::mediaPath("equirect.jpg"),
                     "-filter_complex", graph};
    for (int k = 0; k < 4; ++k)
        args << "-map" << QStringLiteral("[o%1]").arg(k);
    args << "-frames:v" << QString::number(frames) << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-g"
         << "30" << out;
    // Every frame decodes the 4096x2048 picture again: a quarter of a
    // minute on two cores, more than the usual minute on a loaded machine.
    return zdtest::runFfmpeg(args, nullptr, nullptr, 240000) == 0 ? out : QString();
}

// A configuration with one source on a rig profile of `sensors` sensor
// records; the first sensor's s1 0 with s2 set switches the balancer off.
SourcePtr loadRigSource(const QString &url, int sensors = 4, bool balancing = true)
{
    QByteArray doc = "<config><sources><source name=\"rig\" uid=\"5\" profile=\"rig\"><url>"
        + url.toHtmlEscaped().toUtf8()
        + "</url></source></sources><profiles><profile name=\"rig\">"
          "<camera type=\"pano_reactor\" phi=\"0\" theta=\"90\"/>";
    for (int k = 0; k < sensors; ++k) {
        const QByteArray colour = k == 0 && !balancing ? "s1=\"0\" s2=\"0.5\"" : "s1=\"1\" s2=\"0\"";
        doc += "<cyl_sensor><geometry cx=\"0.5\" cy=\"0.5\" rad_x=\"0.75\" rad_y=\"0.75\" phi=\"0\" "
               "shift_phi=\"0\" shift_theta=\"0\"/><color r=\"1\" g=\"1\" b=\"1\" "
            + colour + "/></cyl_sensor>";
    }
    doc += "</profile></profiles></config>";
    Config *c = Config::instance();
    c->loadFromString(doc.constData());
    EXPECT_EQ(c->state(), Config::STATE_OK);
    return c->sourceAt(0);
}

// What the render thread holds, asked for between two frames.
struct StrategyInfo {
    QString kind;
    int outputWidth = 0;
    int outputHeight = 0;
};

StrategyInfo describeOnRenderThread(PlayerHost &host)
{
    std::mutex lock;
    StrategyInfo info;
    std::atomic<bool> done{false};
    GLDrawerTestAccess::onRenderThread(host.drawer(), [&] {
        std::lock_guard<std::mutex> g(lock);
        RenderController *c = host.drawer()->mainController();
        if (auto *fb = dynamic_cast<FramebufferRenderController *>(c)) {
            info.outputWidth = fb->outputWidth();
            info.outputHeight = fb->outputHeight();
            info.kind = dynamic_cast<SectorsRenderController *>(fb->inner()) ? "unwrapped sectors" : "unwrapped other";
        } else if (dynamic_cast<SectorsRenderController *>(c)) {
            info.kind = "sectors";
        } else if (dynamic_cast<PlainRenderController *>(c)) {
            info.kind = "plain";
        } else {
            info.kind = c ? "other" : "none";
        }
        done = true;
    });
    host.item()->update();
    EXPECT_TRUE(zdtest::waitFor([&] { return done.load(); }, 10000));
    std::lock_guard<std::mutex> g(lock);
    return info;
}

// Share of pixels in the middle of a picture that are not black.
double litShare(const QImage &image)
{
    int lit = 0, all = 0;
    for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 4)
        for (int x = image.width() / 4; x < image.width() * 3 / 4; x += 4, ++all)
            lit += qGray(image.pixel(x, y)) > 8;
    return all ? double(lit) / all : 0.0;
}

QString identify(const QString &path)
{
    QByteArray out;
    if (zdtest::runTool(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%w %h %m"), path}, &out)
        != 0)
        return QString();
    return QString::fromUtf8(out).trimmed();
}

// Mean luma of a window of a picture.
double meanLuma(const QImage &image, int x0, int x1, int y0, int y1)
{
    double sum = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++n)
            sum += qGray(image.pixel((x + image.width()) % image.width(), y));
    return n ? sum / double(n) : 0.0;
}

// An unwrapped snapshot of the first frame set of `clip` (4096 x 2048).
QImage unwrappedSnapshot(const QString &clip, const QString &file, bool balancing)
{
    SourcePtr source = loadRigSource(clip, 4, balancing);
    PlayerHost host;
    if (!host.ok())
        return QImage();
    bool finished = false, ok = false;
    QObject::connect(host.item(), &GLItem::shotFinished, host.item(), [&](const QString &, bool good) {
        finished = true;
        ok = good;
    });
    host.play(source.get(), true);
    if (!zdtest::waitFor([&] { return host.firstPaints == 1; }, 30000))
        return QImage();
    host.item()->takeShot(false, file);
    if (!zdtest::waitFor([&] { return finished; }, 60000) || !ok)
        return QImage();
    return QImage(file);
}

} // namespace

// The rig plays through on screen, its snapshot is one 4096x2048
// equirectangular picture, and unwrapped to 3840x1920 it is read back while
// it plays.
TEST(PlayerSectors, RigPlaysIsSnapshottedUnwrappedAndGrabbed)
{
    QTemporaryDir dir;
    const QString clip = makeRigClip(dir.path(), "rig.mp4", 512, 40);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = loadRigSource(clip);
    {
        PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        bool snapshotOk = false;
        QObject::connect(host.item(), &GLItem::shotFinished, host.item(),
                         [&](const QString &, bool ok) { snapshotOk = ok; });
        host.play(source.get(), false);
        // The end of the clip: all 40 frame sets were taken.
        ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 4) >= 0; }, 60000));
        EXPECT_EQ(host.drawer()->viewType(), VIEW_REACTOR);
        EXPECT_EQ(describeOnRenderThread(host).kind, QString("sectors"));
        const QImage shown = host.grab();
        EXPECT_GT(litShare(shown), 0.95) << "the sphere fills the view";

        const QString file = dir.filePath("snapshot.jpg");
        host.item()->takeShot(false, file);
        ASSERT_TRUE(zdtest::waitFor([&] { return snapshotOk; }, 60000));
        EXPECT_EQ(identify(file), QStringLiteral("4096 2048 JPEG"));
        const QImage snapshot(file);
        // Around the equator every azimuth is covered, both ends included
        // (the first and last sector drawn a second time, shifted).
        for (const int x : {2, 1024, 2048, 3072, 4093})
            EXPECT_GT(qGray(snapshot.pixel(x, 1024)) + qGray(snapshot.pixel(x, 900)), 16) << "column " << x;
    }

    UnwrapSettings saved = Config::instance()->unwrapSettings();
    UnwrapSettings u = saved;
    u.enabled = true;
    u.class_ = 1;
    u.render_type = 1;
    u.width = 3840;
    u.height = 1920;
    Config::instance()->setUnwrapSettings(u);
    {
        PlayerHost host;
        ASSERT_TRUE(host.ok());
        host.play(source.get(), false);
        ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 4) >= 0; }, 120000));
        const StrategyInfo info = describeOnRenderThread(host);
        EXPECT_EQ(info.kind, QString("unwrapped sectors"));
        EXPECT_EQ(info.outputWidth, 3840);
        EXPECT_EQ(info.outputHeight, 1920);
        // The picture read back from the playing strategy.
        const QString file = dir.filePath("unwrapped.jpg");
        std::atomic<bool> asked{false};
        GLDrawerTestAccess::onRenderThread(host.drawer(), [&] {
            if (auto *fb = dynamic_cast<FramebufferRenderController *>(host.drawer()->mainController()))
                fb->requestSave(file, false);
            asked = true;
        });
        host.item()->update();
        ASSERT_TRUE(zdtest::waitFor([&] { return asked.load() && QFileInfo::exists(file); }, 30000));
        EXPECT_EQ(identify(file), QStringLiteral("3840 1920 JPEG"));
        EXPECT_GT(litShare(QImage(file)), 0.6);
        EXPECT_GT(litShare(host.grab()), 0.3) << "the unwrapped picture is shown";
    }
    Config::instance()->setUnwrapSettings(saved);
}

// A four-sector recording gives the encoder no picture: converting one is
// refused before anything starts, with the reason, when the framing view of
// the same recording shows its sectors; no movie is begun and the recording
// stays.
TEST(PlayerSectors, ConversionOfARigRecordingIsRefusedBeforeItStarts)
{
    QTemporaryDir dir;
    const QString clip = makeRigClip(dir.path(), "rig.mp4", 256, 10);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = loadRigSource(clip);
    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    item->setCurrentUrl(clip);
    host.play(source.get(), true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints > 0; }, 60000));
    ASSERT_EQ(host.drawer()->viewType(), VIEW_REACTOR);
    QSignalSpy errors(item, &GLItem_ZD::encodingError);
    QSignalSpy completed(item, &GLItem_ZD::encodingCompited);
    const QString out = dir.filePath("rig-360.mp4");
    item->startConvertingVideo(clip, out, true);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.first().first().toString().toStdString(),
              "Cannot convert video. Recordings of four-sector cameras cannot be converted.");
    EXPECT_FALSE(item->viewEncoding());
    EXPECT_FALSE(EncoderController::instance()->encodingRequested());
    item->stopConverting(false);
    EXPECT_EQ(completed.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(QFileInfo::exists(clip));
}

// A rig profile with three sensor records is refused for the sectors view
// with a log line and shown flat; nothing reads a fourth record.
TEST(PlayerSectors, ShortSensorListIsShownFlat)
{
    QTemporaryDir dir;
    const QString clip = makeRigClip(dir.path(), "rig3.mp4", 256, 12);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = loadRigSource(clip, 3);
    LogCapture log;
    PlayerHost host;
    ASSERT_TRUE(host.ok());
    host.play(source.get(), false);
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 4) >= 0; }, 60000));
    EXPECT_EQ(describeOnRenderThread(host).kind, QString("plain"));
    EXPECT_TRUE(log.containsText("has 3 cyl_sensor records, the sectors view needs 4"));
    EXPECT_GT(litShare(host.grab()), 0.2);
}

// The shown view against ffmpeg's flat view of the ground truth at the same
// view: facing a sensor's axis, facing a seam, and 45 degrees up (where the
// top of the view lies beyond the sensors' 60-degree vertical reach). The
// view's phi is ffmpeg's yaw minus 45 degrees (sector k spans 90k to
// 90k + 90 degrees of phi), its theta 90 degrees minus the pitch.
TEST(PlayerSectors, ViewMatchesTheGroundTruth)
{
    QTemporaryDir dir;
    const QString clip = makeRigClip(dir.path(), "rig2048.mp4", 2048, 2);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = loadRigSource(clip);
    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get(), true);
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 60000));
    const double vFov = 90.0 / (double(kW) / kH);
    const double hFov = qRadiansToDegrees(2.0 * std::atan(std::tan(qDegreesToRadians(vFov / 2)) * kW / kH));
    struct View {
        const char *name;
        double yaw, pitch, minimum;
    };
    for (const View v : {View{"sensor", 0, 0, 30}, View{"seam", 45, 0, 27}, View{"pitch45", 0, 45, 20}}) {
        host.drawer()->setPhiTheta(float(qDegreesToRadians(v.yaw - 45.0)), float(qDegreesToRadians(90.0 - v.pitch)));
        ASSERT_TRUE(host.settle());
        const double db = zdtest::player::psnrAgainstFlatView(host.grab(), zdtest::mediaPath("equirect.jpg"), "e",
                                                              v.yaw, v.pitch, hFov, vFov, QSize(kW, kH));
        qInfo() << "sectors view facing" << v.name << "PSNR against ffmpeg v360 flat of the ground truth:" << db
                << "dB";
        RecordProperty(std::string("psnr_db_") + v.name, QString::number(db, 'f', 2).toStdString());
        EXPECT_GE(db, v.minimum) << v.name;
    }
}

// One sensor 20 % brighter (on a toned-down picture): the mean luma step
// across the four seams of the unwrapped picture (two strips beside each
// seam line, as a ratio to the same strips of the rig without the
// brightening) with the seam balancer on is at most half of what it is
// with the balancer off.
TEST(PlayerSectors, BalancerHalvesTheStepsOfABrightenedSensor)
{
    QTemporaryDir dir;
    const QString plain = makeRigClip(dir.path(), "plain.mp4", 1024, 2, -1, true);
    const QString bright = makeRigClip(dir.path(), "bright.mp4", 1024, 2, 1, true);
    ASSERT_FALSE(plain.isEmpty() || bright.isEmpty());
    const QImage base = unwrappedSnapshot(plain, dir.filePath("base.jpg"), false);
    const QImage off = unwrappedSnapshot(bright, dir.filePath("off.jpg"), false);
    const QImage on = unwrappedSnapshot(bright, dir.filePath("on.jpg"), true);
    ASSERT_FALSE(base.isNull() || off.isNull() || on.isNull());
    ASSERT_EQ(on.size(), QSize(4096, 2048));
    // Seam s lies at x = s * 1024; the sectors blend over 64 pixels either
    // side of it.
    auto meanStep = [&](const QImage &picture) {
        double sum = 0;
        for (int s = 0; s < 4; ++s) {
            const int x = s * 1024, y0 = 1024 - 170, y1 = 1024 + 170;
            const double left = meanLuma(picture, x - 48, x - 16, y0, y1) / meanLuma(base, x - 48, x - 16, y0, y1);
            const double right = meanLuma(picture, x + 16, x + 48, y0, y1) / meanLuma(base, x + 16, x + 48, y0, y1);
            sum += std::fabs(left - right);
        }
        return sum / 4;
    };
    const double stepOff = meanStep(off), stepOn = meanStep(on);
    qInfo() << "mean luma step across the four seams, one sensor +20 %: balancer off" << stepOff << "on" << stepOn
            << "(" << 100.0 * (1.0 - stepOn / stepOff) << "% lower)";
    RecordProperty("seam_step_off", QString::number(stepOff, 'f', 4).toStdString());
    RecordProperty("seam_step_on", QString::number(stepOn, 'f', 4).toStdString());
    EXPECT_GT(stepOff, 0.05) << "the brightened sensor shows at its seams";
    EXPECT_LE(stepOn, 0.5 * stepOff);
}

// A rig recording on the detection profile: its four sensors are found and
// aligned through the detection strategy's mapper while the view plays,
// stored as "_aR" and applied; the view then shows the sectors.
TEST(PlayerSectors, RigWithoutAProfileIsAlignedStoredAndPlays)
{
    zdtest::player::useTemporarySettings();
    QTemporaryDir dir;
    // Long enough for the whole search at one slice per frame set.
    const QString clip = makeRigClip(dir.path(), QStringLiteral("detect.mkv"), 256, 450);
    ASSERT_FALSE(clip.isEmpty());
    QByteArray doc = "<config><sources><source name=\"rig\" uid=\"5\" profile=\"_a\"><url>"
        + clip.toHtmlEscaped().toUtf8() + "</url></source></sources></config>";
    Config *c = Config::instance();
    c->loadFromString(doc.constData());
    ASSERT_EQ(c->state(), Config::STATE_OK);
    const SourcePtr source = c->sourceAt(0);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->currentProfile()->name, "_a");
    PlayerHost host;
    ASSERT_TRUE(host.ok());
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 30000));
    QElapsedTimer clock;
    clock.start();
    const qint64 shownBefore = host.drawer()->framesShown();
    ASSERT_TRUE(zdtest::waitFor([&] { return source->currentProfile()->name.startsWith("_aR"); }, 180000))
        << source->currentProfile()->name.toStdString();
    const double seconds = double(clock.elapsed()) / 1000.0;
    const double fps = double(host.drawer()->framesShown() - shownBefore) / seconds;
    qInfo("rig aligned and stored after %.1f s, %.1f frames per second shown meanwhile", seconds, fps);
    RecordProperty("aligned_after_ms", int(clock.elapsed()));
    RecordProperty("fps_while_aligning", QString::number(fps, 'f', 1).toStdString());
    const ProfilePtr p = source->currentProfile();
    EXPECT_EQ(p->camera.type, VIEW_REACTOR);
    ASSERT_EQ(p->cylSensors.size(), 4);
    for (const CylSensor &s : p->cylSensors) {
        EXPECT_EQ(s.s1, 1.0f);
        EXPECT_TRUE(std::isfinite(s.cx) && std::isfinite(s.cy) && std::isfinite(s.phi));
    }
    EXPECT_TRUE(zdtest::waitFor([&] { return describeOnRenderThread(host).kind == "sectors"; }, 30000));
    const qint64 shown = host.drawer()->framesShown();
    EXPECT_TRUE(zdtest::waitFor([&] { return host.drawer()->framesShown() > shown + 5; }, 30000)) << "it plays on";
}
