// A four-sensor rig ("pano_reactor") played by the item in a window: four
// 120-degree fisheye views of one known equirectangular picture, one video
// stream per sensor, made by ffmpeg's v360 filter at test time. The picture
// is the ground truth: the shown view is compared with ffmpeg's flat view of
// it, the seams of a rig with one sensor brightened are measured with the
// seam balancer on and off, and the view is unwrapped, snapshotted and
// grabbed while it plays.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "core/FreeSpace.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "render/FramebufferRenderController.h"
#include "render/PlainRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "stitching/SectorsRenderController.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtMath>
#include <algorithm>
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
        } else if (auto *planes = dynamic_cast<FramebufferRenderController_YUV *>(c)) {
            // The unwrap class a GL 3 context gives.
            info.outputWidth = planes->outputWidth();
            info.outputHeight = planes->outputHeight();
            info.kind =
                dynamic_cast<SectorsRenderController *>(planes->inner()) ? "unwrapped sectors" : "unwrapped other";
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

// A recording of the rig as the camera writes it: the four sensors side by
// side in one 4:2:0 stream (sensor k in the k-th quarter, seen by the
// sectors through their centres), `frames` pictures at `fps` with a tone,
// the rig's lens profile carried in every picture's SEI records with the
// camera's clock and an upright accelerometer reading.
QString makeRigRecording(const QString &folder, int side, int frames, int fps)
{
    QString graph = QStringLiteral("[0:v]format=yuvj444p,split=4[i0][i1][i2][i3]");
    for (int k = 0; k < 4; ++k)
        graph += QStringLiteral(";[i%1]v360=input=e:output=fisheye:h_fov=120:v_fov=120:yaw=%2:w=%3:h=%3:"
                                "interp=linear[o%1]")
                     .arg(k)
                     .arg(sensorYaw(k))
                     .arg(side);
    graph += QStringLiteral(";[o0][o1][o2][o3]hstack=inputs=4,format=yuvj420p[v]");
    const QString plain = folder + QStringLiteral("/rig.plain.h264");
    const QString withSei = folder + QStringLiteral("/rig.sei.h264");
    const QString profileFile = folder + QStringLiteral("/rig.profile.xml");
    const QString out = folder + QStringLiteral("/rig.ts");
    const QString rate = QString::number(fps);
    if (zdtest::runFfmpeg({"-loop",
                           "1",
                           "-framerate",
                           rate,
                           "-i",
                           zdtest::mediaPath("equirect.jpg"),
                           "-filter_complex",
                           graph,
                           "-map",
                           "[v]",
                           "-frames:v",
                           QString::number(frames),
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-bf",
                           "0",
                           "-g",
                           rate,
                           "-bsf:v",
                           "h264_mp4toannexb",
                           "-f",
                           "h264",
                           plain},
                          nullptr, nullptr, 240000)
        != 0)
        return QString();
    QString profile = QStringLiteral("<profile name=\"camera\"><camera type=\"pano_reactor\" phi=\"0\" theta=\"90\"/>");
    for (int k = 0; k < 4; ++k)
        profile += QStringLiteral("<cyl_sensor><geometry cx=\"%1\" cy=\"0.5\" rad_x=\"0.1875\" rad_y=\"0.75\" "
                                  "phi=\"0\" shift_phi=\"0\" shift_theta=\"0\"/><color r=\"1\" g=\"1\" b=\"1\" "
                                  "s1=\"1\" s2=\"0\"/></cyl_sensor>")
                       .arg(0.125 + 0.25 * k);
    profile += QStringLiteral("</profile>");
    QFile f(profileFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(profile.toUtf8()) < 0)
        return QString();
    f.close();
    if (zdtest::runTool(QStringLiteral(ZD_SEI_WRITER),
                        {plain, withSei, "--profile-number", "3", "--profile-file", profileFile, "--ts-step",
                         QString::number(1000000 / fps), "--ts-base", "1000000", "--accel", "0,0,-9.81"})
        != 0)
        return QString();
    const QString seconds = QString::number(double(frames) / fps);
    if (zdtest::runFfmpeg(
            {"-framerate", rate,     "-f",   "h264", "-i", withSei, "-f",   "lavfi", "-i",   "sine=f=440:r=48000",
             "-map",       "0:v",    "-map", "1:a",  "-t", seconds, "-c:v", "copy",  "-c:a", "aac",
             "-f",         "mpegts", out})
        != 0)
        return QString();
    return out;
}

// A rig's recording as four streams, one per sensor, `fps` pictures a
// second: moving content, toned down, that turns white for two pictures
// from each picture of `flashes` on, in every stream at once. Stream k has
// `frames[k]` pictures; the first alone carries the camera's records (the
// rig's lens profile, its clock at 1 s while the file puts its first
// picture 1.4 s into its time line, an upright accelerometer), and a tone
// goes beside them.
QString makeFlashingRigRecording(const QString &folder, const QString &name, int side, const std::vector<int> &frames,
                                 int fps, const std::vector<int> &flashes)
{
    QString when;
    for (const int f : flashes)
        when += QStringLiteral("%1between(n\\,%2\\,%3)").arg(when.isEmpty() ? "" : "+").arg(f).arg(f + 1);
    const QString rate = QString::number(fps);
    QString profile = QStringLiteral("<profile name=\"camera\"><camera type=\"pano_reactor\" phi=\"0\" theta=\"90\"/>");
    for (int k = 0; k < 4; ++k)
        profile += QStringLiteral("<cyl_sensor><geometry cx=\"0.5\" cy=\"0.5\" rad_x=\"0.75\" rad_y=\"0.75\" phi=\"0\" "
                                  "shift_phi=\"0\" shift_theta=\"0\"/><color r=\"1\" g=\"1\" b=\"1\" s1=\"1\" "
                                  "s2=\"0\"/></cyl_sensor>");
    profile += QStringLiteral("</profile>");
    const QString profileFile = folder + QLatin1Char('/') + name + QStringLiteral(".profile.xml");
    QFile f(profileFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(profile.toUtf8()) < 0)
        return QString();
    f.close();
    QStringList mux;
    for (int k = 0; k < 4; ++k) {
        const QString plain = QStringLiteral("%1/%2.%3.h264").arg(folder, name).arg(k);
        const QString graph = QStringLiteral("format=yuv420p,lutyuv=y=val*0.5+20,"
                                             "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='%1'")
                                  .arg(when);
        if (zdtest::runFfmpeg({"-f", "lavfi", "-i", QStringLiteral("testsrc2=s=%1x%1:r=%2").arg(side).arg(fps), "-vf",
                               graph, "-frames:v", QString::number(frames[size_t(k)]), "-c:v", "libx264", "-preset",
                               "ultrafast", "-bf", "0", "-g", rate, "-f", "h264", plain})
            != 0)
            return QString();
        QString input = plain;
        if (k == 0) {
            input = plain + QStringLiteral(".sei");
            if (zdtest::runTool(QStringLiteral(ZD_SEI_WRITER),
                                {plain, input, "--profile-number", "3", "--profile-file", profileFile, "--ts-step",
                                 QString::number(1000000 / fps), "--ts-base", "1000000", "--accel", "0,0,-9.81"})
                != 0)
                return QString();
        }
        mux << "-framerate" << rate << "-f"
            << "h264"
            << "-i" << input;
    }
    mux << "-f"
        << "lavfi"
        << "-i"
        << "sine=f=440:r=48000";
    for (int k = 0; k < 5; ++k)
        mux << "-map" << QStringLiteral("%1:%2").arg(k).arg(k < 4 ? "v" : "a");
    const int longest = *std::max_element(frames.begin(), frames.end());
    const QString out = folder + QLatin1Char('/') + name;
    mux << "-t" << QString::number(double(longest) / fps) << "-c:v"
        << "copy"
        << "-c:a"
        << "aac"
        << "-f"
        << "mpegts" << out;
    return zdtest::runFfmpeg(mux) == 0 ? out : QString();
}

// Where a movie's pictures turn white, band by band: the picture numbers
// at which each quarter of the picture's width (its middle half of height)
// becomes bright after a picture that was not; and how many pictures it
// has.
struct BandFlashes {
    std::vector<std::vector<int>> onsets{4};
    int pictures = 0;
};
BandFlashes bandFlashes(const QString &movie)
{
    constexpr int w = 64, h = 36;
    QByteArray raw;
    QByteArray err;
    BandFlashes b;
    if (zdtest::runTool(QStringLiteral("ffmpeg"),
                        {"-v", "error", "-nostdin", "-i", movie, "-map", "0:v:0", "-vf",
                         QStringLiteral("scale=%1:%2,format=gray").arg(w).arg(h), "-f", "rawvideo", "-"},
                        &raw, &err)
        != 0) {
        ADD_FAILURE() << err.toStdString();
        return b;
    }
    b.pictures = int(raw.size() / (w * h));
    bool lit[4] = {false, false, false, false};
    for (int i = 0; i < b.pictures; ++i) {
        const auto *p = reinterpret_cast<const uchar *>(raw.constData()) + i * w * h;
        for (int band = 0; band < 4; ++band) {
            double sum = 0;
            int n = 0;
            for (int y = h / 4; y < h * 3 / 4; ++y)
                for (int x = band * w / 4 + w / 16; x < (band + 1) * w / 4 - w / 16; ++x, ++n)
                    sum += p[y * w + x];
            const bool bright = sum / n > 200.0;
            if (bright && !lit[band])
                b.onsets[size_t(band)].push_back(i);
            lit[band] = bright;
        }
    }
    return b;
}

// The settings a conversion writes go under `dir`, the converted movie is
// encoded with libx264, and the disk never fills (until the object goes).
struct ConversionSettings {
    explicit ConversionSettings(const QTemporaryDir &dir)
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath("settings"));
        EditorSettings::instance()->setConvertingType(EditorSettings::LIBX264_CODEC);
        zd::storage::setFreeSpaceProbe([](const QString &) { return qint64(1) << 40; });
    }
    ~ConversionSettings() { zd::storage::setFreeSpaceProbe(nullptr); }
};

// The camera's item converting a recording, with what it tells.
struct RigConversion {
    explicit RigConversion(const QTemporaryDir &dir)
        : settings(dir)
    {}
    // Starts the conversion and waits for its end (played through, or an
    // error); false when pictures stopped coming before.
    bool run(const QString &clip, const QString &out)
    {
        item->startConvertingVideo(clip, out, false, true);
        qint64 shown = -1;
        while (!zdtest::waitFor([&] { return finished.count() > 0 || errors.count() > 0; }, 60000)) {
            if (host.drawer()->framesShown() == shown)
                return false;
            shown = host.drawer()->framesShown();
        }
        return true;
    }
    std::string firstError() const
    {
        return errors.isEmpty() ? std::string() : errors.first().first().toString().toStdString();
    }
    // Ends the conversion as played through; it closes behind the stop,
    // and says how it ended once it has.
    void finish()
    {
        item->stopConverting(true);
        settle();
    }
    // The outputs ended so far have closed, and what follows is done.
    static void settle()
    {
        EncoderController::instance()->waitForOutputSteps();
        QCoreApplication::processEvents();
    }

    ConversionSettings settings;
    PlayerHost host{QByteArray(), true};
    GLItem_ZD *item = host.cameraItem();
    QSignalSpy errors{item, &GLItem_ZD::encodingError};
    QSignalSpy completed{item, &GLItem_ZD::encodingCompited};
    QSignalSpy finished{item, &GLItem::videoFinished};
};

// The 90x60-degree window of 480x320 pixels the movies are judged through.
const char kWindow[] = "output=flat:h_fov=90:v_fov=60:w=480:h=320:interp=linear";

// PSNR (dB) of picture `frame` of a movie seen through the window facing
// `yaw` / `pitch` (degrees, ffmpeg's: -180 to 180) against the first picture of
// `reference` through ffmpeg's `filter` (ending in the same window), both
// as RGB.
double movieViewPsnr(const QString &movie, int frame, double yaw, double pitch, const QString &reference,
                     const QString &filter)
{
    const QString graph = QStringLiteral("[0:v]select=eq(n\\,%1),setpts=N,v360=input=e:yaw=%2:pitch=%3:%4,"
                                         "format=rgb24[ours];[1:v]trim=end_frame=1,setpts=N,%5,"
                                         "scale=in_range=full:out_range=full,format=rgb24[ref];[ours][ref]psnr")
                              .arg(frame)
                              .arg(yaw)
                              .arg(pitch)
                              .arg(QLatin1String(kWindow))
                              .arg(filter);
    QByteArray err;
    if (zdtest::runTool(QStringLiteral("ffmpeg"),
                        {"-hide_banner", "-nostdin", "-i", movie, "-i", reference, "-filter_complex", graph,
                         "-frames:v", "1", "-an", "-f", "null", "-"},
                        nullptr, &err)
        != 0) {
        ADD_FAILURE() << err.toStdString();
        return 0.0;
    }
    const QRegularExpressionMatch m = QRegularExpression("PSNR .*average:([0-9.]+|inf)").match(QString(err));
    return !m.hasMatch() ? 0.0 : m.captured(1) == "inf" ? 99.0 : m.captured(1).toDouble();
}

// What ffprobe says of a movie's streams, one "codec_type=...|..." line each.
QString probeStreams(const QString &movie)
{
    QByteArray out;
    zdtest::runTool(QStringLiteral("ffprobe"),
                    {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,nb_frames", "-of",
                     "compact", movie},
                    &out);
    return QString::fromUtf8(out);
}

// An unwrapped snapshot of the first frame set of `clip` (4096 x 2048).
QImage unwrappedSnapshot(const QString &clip, const QString &file, bool balancing)
{
    SourcePtr source = loadRigSource(clip, 4, balancing);
    PlayerHost host;
    if (!host.ok())
        return QImage();
    bool finished = false, ok = false;
    QObject::connect(host.item()->news(), &GLItemNews::shotFinished, host.item(), [&](const QString &, bool good) {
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
// equirectangular picture, and unwrapped to 3840x1920 it is shown and
// snapshotted while it plays.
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
        QObject::connect(host.item()->news(), &GLItemNews::shotFinished, host.item(),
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
        // A snapshot while it plays unwrapped.
        const QString file = dir.filePath("unwrapped.jpg");
        bool answered = false, written = false;
        QObject::connect(host.item()->news(), &GLItemNews::shotFinished, host.item(), [&](const QString &, bool ok) {
            answered = true;
            written = ok;
        });
        host.item()->takeShot(false, file);
        ASSERT_TRUE(zdtest::waitFor([&] { return answered; }, 60000));
        EXPECT_TRUE(written);
        EXPECT_EQ(identify(file), QStringLiteral("4096 2048 JPEG"));
        EXPECT_GT(litShare(QImage(file)), 0.6);
        EXPECT_GT(litShare(host.grab()), 0.3) << "the unwrapped picture is shown";
    }
    Config::instance()->setUnwrapSettings(saved);
}

// A four-sector recording converts as a two-lens one does: the sectors
// laid flat are encoded at 3840x2160 with the sound, and the movie's
// pictures, seen through a window facing a sensor's axis, a seam and 30
// degrees up, match ffmpeg's view of the ground truth.
TEST(PlayerSectors, RigRecordingConvertsToA360Movie)
{
    QTemporaryDir dir;
    const int fps = 10;
    const QString clip = makeRigRecording(dir.path(), 512, 10, fps);
    ASSERT_FALSE(clip.isEmpty());
    RigConversion conversion(dir);
    ASSERT_TRUE(conversion.host.ok()) << conversion.host.errors().toStdString();
    const QString out = dir.filePath("rig-360.mp4");
    // To the clip's end for as long as pictures keep coming.
    ASSERT_TRUE(conversion.run(clip, out)) << "the conversion stopped drawing";
    ASSERT_EQ(conversion.errors.count(), 0) << conversion.firstError();
    EXPECT_EQ(conversion.host.drawer()->viewType(), VIEW_REACTOR);
    conversion.finish();
    ASSERT_EQ(conversion.errors.count(), 0) << conversion.firstError();
    ASSERT_EQ(conversion.completed.count(), 1);
    EXPECT_EQ(conversion.completed.first().first().toString(), out);
    const QString streams = probeStreams(out);
    EXPECT_TRUE(streams.contains("codec_name=h264|codec_type=video|width=3840|height=2160")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("codec_name=aac|codec_type=audio")) << streams.toStdString();
    EXPECT_TRUE(QFileInfo::exists(clip));

    // The sectors lie flat as in the unwrapped snapshot: the movie's middle
    // faces the ground truth's yaw 135, and yaw grows the same way in both.
    // Facing each sensor's axis, the movie shows what ffmpeg makes of that
    // sensor's quarter of the recording; facing a seam and 30 degrees up,
    // the ground truth as far as 512 pixels over 120 degrees can carry it
    // (ffmpeg's own round trip through one sensor gives 23.3 dB there).
    const double offset = 135.0;
    for (const int frame : {0, 9}) {
        for (int k = 0; k < 4; ++k) {
            const QString sensor = QStringLiteral("crop=512:512:%1:0,v360=input=fisheye:ih_fov=120:iv_fov=120:%2")
                                       .arg(512 * k)
                                       .arg(kWindow);
            const double db = movieViewPsnr(out, frame, std::remainder(sensorYaw(k) - offset, 360.0), 0, clip, sensor);
            qInfo() << "converted rig picture" << frame << "facing sensor" << k
                    << "PSNR against v360 of the recorded sensor:" << db << "dB";
            RecordProperty(QStringLiteral("psnr_db_sensor%1_%2").arg(k).arg(frame).toStdString(),
                           QString::number(db, 'f', 2).toStdString());
            EXPECT_GE(db, 28.0) << "sensor " << k << ", picture " << frame;
        }
        struct View {
            const char *name;
            double yaw, pitch;
        };
        for (const View v : {View{"seam", 45, 0}, View{"up30", 180, 30}}) {
            const QString truth =
                QStringLiteral("v360=input=e:yaw=%1:pitch=%2:%3").arg(v.yaw).arg(v.pitch).arg(kWindow);
            const double db = movieViewPsnr(out, frame, std::remainder(v.yaw - offset, 360.0), v.pitch,
                                            zdtest::mediaPath("equirect.jpg"), truth);
            qInfo() << "converted rig picture" << frame << "facing" << v.name
                    << "PSNR against v360 of the ground truth:" << db << "dB";
            RecordProperty(QStringLiteral("psnr_db_%1_%2").arg(v.name).arg(frame).toStdString(),
                           QString::number(db, 'f', 2).toStdString());
            EXPECT_GE(db, 21.0) << v.name << ", picture " << frame;
        }
    }
}

// A rig's recording of four streams, in which only the first carries the
// camera's clock, flashes white in all four at once: so does every band of
// its movie, at the recording's own moments, and the movie is as long as
// the recording, one picture for each of its pictures at the movie's rate.
TEST(PlayerSectors, FourStreamRigConvertsWithItsSectorsInStep)
{
    QTemporaryDir dir;
    const int fps = 20;
    const std::vector<int> flashes{4, 32, 56};
    const QString clip = makeFlashingRigRecording(dir.path(), "rig4.ts", 512, {60, 60, 60, 60}, fps, flashes);
    ASSERT_FALSE(clip.isEmpty());
    EditorSettings::instance()->setGenerateThirtyFps(false);
    RigConversion conversion(dir);
    ASSERT_TRUE(conversion.host.ok()) << conversion.host.errors().toStdString();
    ASSERT_TRUE(conversion.run(clip, dir.filePath("rig4-360.mp4"))) << "the conversion stopped drawing";
    ASSERT_EQ(conversion.errors.count(), 0) << conversion.firstError();
    EXPECT_EQ(conversion.host.drawer()->viewType(), VIEW_REACTOR);
    EXPECT_EQ(conversion.host.drawer()->frameInfo().size(), 4);
    conversion.finish();
    ASSERT_EQ(conversion.errors.count(), 0) << conversion.firstError();
    ASSERT_EQ(conversion.completed.count(), 1);

    const BandFlashes movie = bandFlashes(conversion.completed.first().first().toString());
    qInfo() << "movie pictures:" << movie.pictures;
    RecordProperty("movie_pictures", movie.pictures);
    for (int band = 0; band < 4; ++band) {
        QStringList seen;
        for (const int p : movie.onsets[size_t(band)])
            seen << QString::number(double(p) / fps, 'f', 2);
        qInfo().noquote() << "band" << band << "flashes at" << seen.join(", ") << "s of the movie";
        RecordProperty(QStringLiteral("flashes_band%1").arg(band).toStdString(), seen.join(" ").toStdString());
    }
    EXPECT_EQ(movie.pictures, 60) << "3 s at 20 pictures a second";
    for (int band = 0; band < 4; ++band) {
        const std::vector<int> &onsets = movie.onsets[size_t(band)];
        EXPECT_EQ(onsets.size(), flashes.size()) << "band " << band;
        for (size_t i = 0; i < std::min(flashes.size(), onsets.size()); ++i)
            EXPECT_EQ(onsets[i], flashes[i]) << "band " << band << ", flash " << i;
    }
}

// A rig's recording one stream of which ends further before the others
// than its encoders stop apart cannot be converted with its sectors in
// step: the conversion fails and says why, and leaves no movie.
TEST(PlayerSectors, RigRecordingWithAStreamCutShortFailsToConvert)
{
    const struct {
        std::vector<int> frames;
        int fps;
    } cases[] = {
        {{40, 40, 20, 40}, 20}, // a second short
        {{50, 40, 50, 50}, 25}, // ten pictures short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 pictures a second").arg(c.fps).toStdString());
        QTemporaryDir dir;
        const QString clip = makeFlashingRigRecording(dir.path(), "short.ts", 256, c.frames, c.fps, {4});
        ASSERT_FALSE(clip.isEmpty());
        RigConversion conversion(dir);
        ASSERT_TRUE(conversion.host.ok()) << conversion.host.errors().toStdString();
        const QString out = dir.filePath("short-360.mp4");
        ASSERT_TRUE(conversion.run(clip, out)) << "the conversion stopped drawing";
        if (conversion.errors.isEmpty())
            conversion.item->stopConverting(true);
        conversion.settle();
        ASSERT_EQ(conversion.errors.count(), 1);
        EXPECT_EQ(conversion.errors.first().first().toString(),
                  QStringLiteral("Cannot convert video. The recording's video streams could not be kept in step: one "
                                 "ends before the others."));
        EXPECT_EQ(conversion.completed.count(), 0);
        EXPECT_FALSE(QFileInfo::exists(out));
        EXPECT_FALSE(conversion.item->viewEncoding());
    }
}

// The encoders of a rig stop a few pictures apart: a recording at 25
// pictures a second whose second stream ends up to a quarter of a second
// (the parameter: pictures) before the others converts into a movie (at its
// own 20 a second) of the span all four share, each flash on one and the
// same picture in every band up to the last, at the recording's moment. One
// conversion a case: each takes minutes on a loaded machine.
class RigStreamsEndingApart : public ::testing::TestWithParam<int> {};

TEST_P(RigStreamsEndingApart, ConvertInStep)
{
    const int missing = GetParam();
    const int fps = 25;
    const int movieFps = 20;
    const int pictures = 50;
    const std::vector<int> flashes{4, 24, 38};
    EditorSettings::instance()->setGenerateThirtyFps(false);
    QTemporaryDir dir;
    const QString clip = makeFlashingRigRecording(dir.path(), "tail.ts", 256,
                                                  {pictures, pictures - missing, pictures, pictures}, fps, flashes);
    ASSERT_FALSE(clip.isEmpty());
    RigConversion conversion(dir);
    ASSERT_TRUE(conversion.host.ok()) << conversion.host.errors().toStdString();
    ASSERT_TRUE(conversion.run(clip, dir.filePath("tail-360.mp4"))) << "the conversion stopped drawing";
    ASSERT_EQ(conversion.errors.count(), 0) << conversion.firstError();
    conversion.finish();
    ASSERT_EQ(conversion.errors.count(), 0) << conversion.firstError();
    ASSERT_EQ(conversion.completed.count(), 1);
    const BandFlashes movie = bandFlashes(conversion.completed.first().first().toString());
    EXPECT_NEAR(movie.pictures, double(pictures - missing) * movieFps / fps, 1.0) << "the span the four streams share";
    ASSERT_EQ(movie.onsets[0].size(), flashes.size());
    for (size_t i = 0; i < flashes.size(); ++i)
        EXPECT_NEAR(movie.onsets[0][i], double(flashes[i]) * movieFps / fps, 1.0) << "flash " << i;
    for (int band = 1; band < 4; ++band)
        EXPECT_EQ(movie.onsets[size_t(band)], movie.onsets[0]) << "band " << band;
}

INSTANTIATE_TEST_SUITE_P(PlayerSectors, RigStreamsEndingApart, ::testing::Values(1, 2, 5),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "PicturesShort";
                         });

struct UnwrapCase {
    int unwrapClass, renderType;
};

// Snapshots of the rig playing paused, unwrapped by each case in turn: each
// is answered once, with the 4096x2048 picture.
void expectUnwrappedSnapshots(std::initializer_list<UnwrapCase> cases)
{
    QTemporaryDir dir;
    const QString clip = makeRigClip(dir.path(), "rig.mp4", 256, 10);
    ASSERT_FALSE(clip.isEmpty());
    SourcePtr source = loadRigSource(clip);
    const UnwrapSettings saved = Config::instance()->unwrapSettings();
    for (const UnwrapCase c : cases) {
        SCOPED_TRACE(QStringLiteral("class %1, render type %2").arg(c.unwrapClass).arg(c.renderType).toStdString());
        UnwrapSettings u = saved;
        u.enabled = true;
        u.class_ = c.unwrapClass;
        u.render_type = c.renderType;
        u.width = 1024;
        u.height = 512;
        Config::instance()->setUnwrapSettings(u);
        PlayerHost host;
        ASSERT_TRUE(host.ok());
        int answers = 0;
        bool ok = false;
        QObject::connect(host.item()->news(), &GLItemNews::shotFinished, host.item(), [&](const QString &, bool good) {
            ++answers;
            ok = good;
        });
        host.play(source.get(), true);
        ASSERT_TRUE(zdtest::waitFor([&] { return host.firstPaints == 1; }, 60000));
        const QString file = dir.filePath(QStringLiteral("rig-%1-%2.jpg").arg(c.unwrapClass).arg(c.renderType));
        host.item()->takeShot(false, file);
        ASSERT_TRUE(zdtest::waitFor([&] { return answers > 0; }, 60000)) << "the snapshot never reported";
        EXPECT_TRUE(ok);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(identify(file), QStringLiteral("4096 2048 JPEG"));
        EXPECT_GT(litShare(QImage(file)), 0.6);
    }
    Config::instance()->setUnwrapSettings(saved);
}

// A snapshot of the rig while its view is unwrapped, on every render type
// (the item takes the unwrap class its GL context allows: the planes
// strategy here).
TEST(PlayerSectors, SnapshotOfTheUnwrappedRigIsWrittenOnEveryRenderType)
{
    expectUnwrappedSnapshots({{1, 0}, {1, 1}, {1, 2}, {1, 3}});
}

// The same with the unwrap classes of a conversion and a live output.
TEST(PlayerSectors, SnapshotOfTheRigUnwrappedIntoPlanesIsWritten)
{
    expectUnwrappedSnapshots({{2, 1}, {3, 1}});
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
