// The seam a two-lens view settles on while it plays by its clock, against
// the seam the live corrector reaches on the same pictures reading each
// set's stripes back at once. The recording is one misaligned two-lens
// picture (lens 1 projected 194 degrees wide on a 190-degree profile, with
// noise) repeated losslessly, so every set the player shows is the same
// picture and both ways analyse the same stripes, whichever sets the player
// drops or holds: any difference in the settled seam is the order's. A
// residual measured on stripes drawn before the last correction and added
// on top of it would keep moving the played seam away from the other.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "bench/support/SeamPsnr.h"
#include "render/BaseDrawer.h"
#include "render/SemispheresRenderController.h"
#include "render/SphereVertexBuffer.h"
#include "render/Viewport.h"
#include "stitching/LiveStitchCorrector.h"
#include "testing/media/DualFisheyeSource.h"
#include "testing/rtmp/NginxRtmpPeer.h"

#include <QElapsedTimer>
#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

using zdtest::player::PlayerHost;

constexpr int kFw = 1920, kFh = 960;

// One noisy test picture seen by two 190-degree lenses, lens 1 projected
// 194 degrees wide, lens axes vertical so the seam runs along the picture's
// equator.
QString fixtureGraph(const QString &after = QString())
{
    auto fisheye = [](int fov) {
        return QStringLiteral("v360=input=e:output=dfisheye:w=1920:h=960:h_fov=%1:v_fov=%1:pitch=90").arg(fov);
    };
    return QStringLiteral("[0:v]trim=end_frame=1,noise=alls=60,split[a][b];[a]%1,crop=960:960:0:0[l];"
                          "[b]%2,crop=960:960:960:0[r];[l][r]hstack,format=yuv420p,loop=loop=-1:size=1%3")
        .arg(fisheye(190), fisheye(194), after);
}

// The first picture of `file` as the decoder gives it (raw 4:2:0).
bool firstPicture(const QString &file, QByteArray *picture)
{
    QByteArray err;
    if (zdtest::runFfmpeg({"-i", file, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"}, picture, &err)
            != 0
        || picture->size() != kFw * kFh * 3 / 2) {
        ADD_FAILURE() << err.toStdString();
        return false;
    }
    return true;
}

// The picture as a lossless 30 fps H.264 recording of `seconds`, and as the
// decoder gives it (raw 4:2:0).
bool makeRecording(const QString &file, QByteArray *picture, int seconds, const QString &graph = fixtureGraph())
{
    QByteArray out, err;
    const QString source = QStringLiteral("testsrc2=size=1920x960:rate=30");
    if (zdtest::runFfmpeg({"-f",
                           "lavfi",
                           "-i",
                           source,
                           "-filter_complex",
                           graph,
                           "-t",
                           QString::number(seconds),
                           "-r",
                           "30",
                           "-c:v",
                           "libx264",
                           "-qp",
                           "0",
                           "-preset",
                           "ultrafast",
                           "-bf",
                           "0",
                           "-g",
                           "30",
                           "-pix_fmt",
                           "yuv420p",
                           file},
                          &out, &err, 240000)
        != 0) {
        ADD_FAILURE() << err.toStdString();
        return false;
    }
    return firstPicture(file, picture);
}

struct SettledSeam {
    std::vector<float> shiftX, shiftY; // per sector, high-stripe pixels
    // The texture coordinate corrections the lens meshes draw with, u and v
    // of every vertex of lens 0, then of lens 1.
    std::vector<float> meshCorrections;
};

SettledSeam seamOf(const LiveStitchCorrector &c, SemispheresRenderController &strategy)
{
    SettledSeam s;
    for (const StitchSector &sector : c.sectors) {
        s.shiftX.push_back(sector.smoothShiftX);
        s.shiftY.push_back(sector.smoothShiftY);
    }
    for (int lens = 0; lens < 2; ++lens)
        if (auto *mesh = dynamic_cast<SphereVertexBuffer *>(strategy.vertexBuffer(lens)))
            for (const Vertex &v : mesh->vertices) {
                s.meshCorrections.push_back(v.texCoordCorr[0]);
                s.meshCorrections.push_back(v.texCoordCorr[1]);
            }
    return s;
}

// The corrector's seam on `sets` uploads of the picture with each set's
// stripes read back at once, as a conversion analyses them.
// PSNR of `seam` and of the profile's seam alone, measured on the high
// stripes the reference read back last.
struct SeamScore {
    const SettledSeam *seam = nullptr;
    double psnr = 0.0;
    double uncorrected = 0.0;
};

// With `profile`, the reference takes the played source's lens profile.
SettledSeam seamReadBack(const QByteArray &picture, const Source &played, int sets, ProfilePtr profile = ProfilePtr(),
                         SeamScore *score = nullptr)
{
    QSurfaceFormat fmt;
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QOffscreenSurface surface;
    surface.setFormat(fmt);
    surface.create();
    QOpenGLContext context;
    context.setFormat(fmt);
    if (!context.create() || !context.makeCurrent(&surface)) {
        ADD_FAILURE() << "no OpenGL context";
        return {};
    }
    SettledSeam seam;
    {
        const SourcePtr source = zdtest::dualFisheyeSource(kFw, kFh);
        source->dynamicSettings = played.dynamicSettings;
        source->lens_fov = played.lens_fov;
        if (profile)
            source->profile = profile;
        BaseDrawer drawer;
        drawer.m_source = source;
        Viewport viewport;
        viewport.setRect(0, 0, 1200, 700);
        viewport.setDrawer(&drawer);
        AVFrame *frame = av_frame_alloc();
        frame->width = kFw;
        frame->height = kFh;
        frame->format = AV_PIX_FMT_YUV420P;
        av_frame_get_buffer(frame, 32);
        const auto *bytes = reinterpret_cast<const uint8_t *>(picture.constData());
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? kFw / 2 : kFw, ph = p ? kFh / 2 : kFh;
            const uint8_t *plane = bytes + (p == 0 ? 0 : kFw * kFh + (p - 1) * (kFw / 2) * (kFh / 2));
            for (int y = 0; y < ph; ++y)
                std::memcpy(frame->data[p] + y * frame->linesize[p], plane + y * pw, size_t(pw));
        }
        SemispheresRenderController strategy(&drawer, false, false);
        strategy.setViewport(&viewport);
        for (int i = 0; i < sets; ++i)
            strategy.setFrames(-1, {frame}, false);
        if (auto *c = dynamic_cast<LiveStitchCorrector *>(strategy.corrector())) {
            seam = seamOf(*c, strategy);
            cv::Mat m0, m1;
            if (score && score->seam && c->readHighStripes(m0, m1)) {
                const std::vector<float> along(seam.shiftX.size(), 0.0f);
                const std::vector<float> across(seam.shiftX.size(), c->profileSeamShiftX);
                score->psnr = zd::bench::seamPsnr(m0, m1, score->seam->shiftX, score->seam->shiftY);
                score->uncorrected = zd::bench::seamPsnr(m0, m1, across, along);
            }
        } else
            ADD_FAILURE() << "the strategy made no live corrector";
        av_frame_free(&frame);
    }
    context.doneCurrent();
    return seam;
}

double largestDifference(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

QString listOf(const std::vector<float> &v)
{
    QStringList out;
    for (float x : v)
        out << QString::number(double(x), 'f', 2);
    return out.join(' ');
}

// Whether a picture's 64x64 block at (x, y) is one flat colour (standard
// deviation of its luma below 2), or null when the set holds no picture in
// memory.
std::optional<bool> flatBlock(const AVFrame *f, int x, int y)
{
    if (!f || !f->data[0] || f->width < x + 64 || f->height < y + 64)
        return std::nullopt;
    const cv::Mat luma(f->height, f->width, CV_8UC1, f->data[0], size_t(f->linesize[0]));
    cv::Scalar mean, sd;
    cv::meanStdDev(luma(cv::Rect(x, y, 64, 64)), mean, sd);
    return sd[0] < 2.0;
}

// Stripes of a flat white set are white; the textured picture's are not.
bool flatStripe(const cv::Mat &stripe)
{
    cv::Scalar mean, sd;
    cv::meanStdDev(stripe, mean, sd);
    return mean[0] > 180.0 && sd[0] < 12.0;
}

// The live corrector, counting the steps taken while the view played by
// its clock, and on analysis steps whether the grey stripes it analysed
// were of the set uploaded with the step: a flat set gives flat stripes,
// a textured one textured stripes (render thread).
std::atomic<int> g_clockSteps{0};
std::atomic<int> g_analysedOnClock{0};
std::atomic<int> g_analysedOtherSet{0};

class CountingCorrector : public LiveStitchCorrector {
public:
    using LiveStitchCorrector::LiveStitchCorrector;
    void processFrame(const QVector<AVFrame *> &frames) override
    {
        const bool onClock = m_drawer && GLDrawerTestAccess::playsByClock(m_drawer);
        if (onClock)
            ++g_clockSteps;
        // Lens 0's picture inside the overlap band, where its stripes look.
        const std::optional<bool> flatSet = flatBlock(frames.value(0), 16, kFh / 2 - 32);
        LiveStitchCorrector::processFrame(frames);
        if (!onClock || lastFrameKind != StitchFrameKind::Analysis || !flatSet || highStripe0.empty())
            return;
        ++g_analysedOnClock;
        if (flatStripe(highStripe0) != *flatSet || flatStripe(highStripe1) != *flatSet)
            ++g_analysedOtherSet;
    }
    GLDrawer *m_drawer = nullptr;
};

// Plugs the counting corrector in for every two-lens view, its counts at 0.
void installCountingCorrector()
{
    g_clockSteps = 0;
    g_analysedOnClock = 0;
    g_analysedOtherSet = 0;
    DynamicStitchCorrector2::setFactory([](RenderController *owner, BaseDrawer *drawer, DynamicStitchSettings *settings,
                                           CorrectionParams *params) -> DynamicStitchCorrector2 * {
        auto *twoLens = dynamic_cast<SemispheresRenderController *>(owner);
        if (!twoLens)
            return nullptr;
        auto *c = new CountingCorrector(twoLens, drawer, settings, params);
        c->m_drawer = dynamic_cast<GLDrawer *>(drawer);
        return c;
    });
}

} // namespace

// Each test's own folder; the corrector a test plugs in goes with it.
class PlayedSeam : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override { DynamicStitchCorrector2::setFactory(nullptr); }
    QTemporaryDir dir;
};

// Played by its clock (the real frame loop), the view settles on the seam
// that reading each set's stripes back at once reaches on the same picture.
TEST_F(PlayedSeam, SettlesOnTheSeamOfStripesReadBackAtOnce)
{
    const QString recording = dir.filePath(QStringLiteral("still.mp4"));
    QByteArray picture;
    ASSERT_TRUE(makeRecording(recording, &picture, 20));

    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    // After the host: registering the item plugs the plain corrector in.
    installCountingCorrector();
    const SourcePtr source = zdtest::player::loadDualFisheyeSource(recording);
    ASSERT_TRUE(source);
    // Every sector is aligned on every analysis: the seam does not depend on
    // what the view shows.
    source->dynamicSettings.stitchVisible = false;
    host.play(source.get());

    // Settled: the warm-up is over, and the first cycle after it has ended
    // (its pause is ten seconds).
    SettledSeam playedSeam;
    bool settled = false;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            host.drawer()->requestRenderSide([&] {
                SemispheresRenderController *s = host.drawer()->twoLensStrategy();
                auto *c = s ? dynamic_cast<LiveStitchCorrector *>(s->corrector()) : nullptr;
                if (c && !c->isWarmingUp() && c->schemePosition > c->process_scheme.size()) {
                    playedSeam = seamOf(*c, *s);
                    settled = true;
                }
            });
            host.settle();
            return settled;
        },
        30000));
    host.item()->stopRender();
    EXPECT_GT(g_clockSteps.load(), Stitcher::kWarmUpFrames / 2) << "the view did not play by its clock";

    // The reference reads back at once (the factory plugs the plain corrector in).
    installLiveStitching();
    // The warm-up, the first cycle's analysis and the idle step after it.
    const SettledSeam atOnce = seamReadBack(picture, *source, Stitcher::kWarmUpFrames + 2);
    qInfo().noquote() << "sector shifts played:" << listOf(playedSeam.shiftX);
    qInfo().noquote() << "sector shifts at once:" << listOf(atOnce.shiftX);
    // Both analyse the same stripes: the same seam, to rounding.
    EXPECT_LT(largestDifference(playedSeam.shiftX, atOnce.shiftX), 0.01);
    EXPECT_LT(largestDifference(playedSeam.shiftY, atOnce.shiftY), 0.01);
    EXPECT_LT(largestDifference(playedSeam.meshCorrections, atOnce.meshCorrections), 1e-4)
        << "the played view draws another correction than the one it settled on";
}

// Played by its clock with the real frame loop, each step analyses the
// stripes of the set it uploads, as a conversion does: the seam drawn with a
// set is the one measured on it. Every other picture of the recording is
// flat white, so stripes of any other set show.
TEST_F(PlayedSeam, EachStepAnalysesTheStripesOfTheSetItUploads)
{
    const QString recording = dir.filePath(QStringLiteral("alternate.mp4"));
    QByteArray picture;
    ASSERT_TRUE(makeRecording(recording, &picture, 20,
                              fixtureGraph(QStringLiteral(",drawbox=c=white:t=fill:enable='mod(n,2)'"))));

    PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    installCountingCorrector();
    const SourcePtr source = zdtest::player::loadDualFisheyeSource(recording);
    ASSERT_TRUE(source);
    // An analysis on every step past the warm-up.
    source->dynamicSettings.process_scheme = QStringLiteral("1");
    source->dynamicSettings.stitch_interval = 0;
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            host.settle();
            return g_analysedOnClock.load() >= 40;
        },
        60000))
        << g_clockSteps.load() << " steps by the clock, " << g_analysedOnClock.load() << " analysed";
    host.item()->stopRender();
    EXPECT_EQ(g_analysedOtherSet.load(), 0)
        << "of " << g_analysedOnClock.load() << " analyses by the clock analysed another set's stripes";
}

namespace {

// The picture with fresh noise in every set, as the camera writes it: a
// 30 fps H.264 stream carrying the lens profile and accelerometer readings
// in every picture. Each analysis sees other stripes, so a correction left
// from an earlier one shows. `picture` is the first set as decoded.
bool makeCameraStream(const QString &dir, QString *stream, QByteArray *picture, int seconds)
{
    const QString plain = dir + QStringLiteral("/plain.h264");
    QByteArray out, err;
    auto fisheye = [](int fov) {
        return QStringLiteral("v360=input=e:output=dfisheye:w=1920:h=960:h_fov=%1:v_fov=%1:pitch=90").arg(fov);
    };
    const QString graph =
        QStringLiteral("[0:v]trim=end_frame=1,loop=loop=-1:size=1,noise=alls=60:allf=t,split[a][b];"
                       "[a]%1,crop=960:960:0:0[l];[b]%2,crop=960:960:960:0[r];[l][r]hstack,format=yuv420p")
            .arg(fisheye(190), fisheye(194));
    if (zdtest::runFfmpeg({"-f",
                           "lavfi",
                           "-i",
                           QStringLiteral("testsrc2=size=1920x960:rate=30"),
                           "-filter_complex",
                           graph,
                           "-t",
                           QString::number(seconds),
                           "-r",
                           "30",
                           "-c:v",
                           "libx264",
                           "-crf",
                           "16",
                           "-preset",
                           "veryfast",
                           "-bf",
                           "0",
                           "-g",
                           "30",
                           "-pix_fmt",
                           "yuv420p",
                           "-bsf:v",
                           "h264_mp4toannexb",
                           "-f",
                           "h264",
                           plain},
                          &out, &err, 240000)
        != 0) {
        ADD_FAILURE() << err.toStdString();
        return false;
    }
    const double r90 = 480.0 * 90.0 / 95.0;
    const QString radii =
        QStringLiteral("rad_x=\"%1\" rad_y=\"%2\"").arg(r90 / 1920.0, 0, 'g', 8).arg(r90 / 960.0, 0, 'g', 8);
    const QString lens =
        QStringLiteral("<semisphere><geometry units=\"relative\" cx=\"%1\" cy=\"0.5\" %2/></semisphere>");
    const QString profile = dir + QStringLiteral("/profile.xml");
    QFile f(profile);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write((QStringLiteral("<profile name=\"camera\" scale=\"0.001\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>")
             + lens.arg(QStringLiteral("0.25"), radii) + lens.arg(QStringLiteral("0.75"), radii)
             + QStringLiteral("</profile>"))
                .toUtf8());
    f.close();
    *stream = dir + QStringLiteral("/camera.h264");
    if (zdtest::runTool(QStringLiteral(ZD_SEI_WRITER),
                        {plain, *stream, "--profile-number", "3", "--profile-file", profile, "--ts-step", "33333"})
        != 0) {
        ADD_FAILURE() << "no camera stream";
        return false;
    }
    return firstPicture(plain, picture);
}

} // namespace

// As a camera is broadcast: the camera item plays a camera stream carrying
// its lens profile and accelerometer readings, with colour correction and a
// stitch-quality preset on, and broadcasts its view at 1024x512. A lens
// mesh laid again (the stream's profile applied, the view encoded, the up
// direction moving) loses its corrections until a step writes them: the
// view must keep drawing the correction the corrector holds, and that
// correction must align the seam.
TEST_F(PlayedSeam, BroadcastCameraViewDrawsTheCorrectionItHolds)
{
    QString stream;
    QByteArray picture;
    ASSERT_TRUE(makeCameraStream(dir.path(), &stream, &picture, 16));
    zdtest::NginxRtmpPeer peer(dir.filePath(QStringLiteral("nginx")));
    ASSERT_TRUE(peer.ok()) << peer.log().toStdString();

    PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    installCountingCorrector();
    GLItem_ZD *item = host.cameraItem();
    item->setCurrentUrl(stream);
    // The preset writes the schedule and switches alignment on.
    item->setStitchQuality(0);
    item->setStitchQuality(1);
    item->startLiveStreamYoutube(peer.url(QStringLiteral("seam")), 1024, 512);

    // Sampled between passes from the end of the warm-up on: the band
    // vertices of both lens meshes against the corrector's own corrections.
    int samples = 0;
    QStringList stale;
    SettledSeam playedSeam;
    bool settled = false;
    SourcePtr played;
    QElapsedTimer sinceSettled;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            host.drawer()->requestRenderSide([&] {
                GLDrawer *d = host.drawer();
                if (!d->m_source)
                    return;
                d->m_source->dynamicSettings.sourceColor = 1;
                played = d->m_source;
                SemispheresRenderController *s = d->twoLensStrategy();
                auto *c = s ? dynamic_cast<LiveStitchCorrector *>(s->corrector()) : nullptr;
                if (!c || c->isWarmingUp() || !c->stitchingEnabled)
                    return;
                const int first = c->firstCorrectedVertex();
                bool same = true;
                for (int lens = 0; lens < 2 && same; ++lens) {
                    auto *mesh = dynamic_cast<SphereVertexBuffer *>(s->vertexBuffer(lens));
                    const std::vector<VertexShift> &shifts = c->vertexShifts[lens];
                    if (!mesh || shifts.empty() || first + int(shifts.size()) > mesh->vertexCount())
                        return;
                    for (size_t i = 0; i < shifts.size() && same; ++i) {
                        const Vertex &v = mesh->vertices[size_t(first) + i];
                        same = std::fabs(v.texCoordCorr[0] - shifts[i].uvCorrection.x()) < 1e-6f
                            && std::fabs(v.texCoordCorr[1] - shifts[i].uvCorrection.y()) < 1e-6f;
                    }
                }
                ++samples;
                if (!same && stale.size() < 10)
                    stale << QStringLiteral("position %1 kind %2").arg(c->schemePosition).arg(int(c->lastFrameKind));
                if (!settled && c->schemePosition > c->process_scheme.size()) {
                    playedSeam = seamOf(*c, *s);
                    settled = true;
                    sinceSettled.start();
                }
            });
            host.settle();
            // A few seconds of the pause after the first cycle.
            return settled && sinceSettled.elapsed() > 4000;
        },
        90000))
        << "settled " << settled << ", " << samples << " samples";
    item->stopConverting(false);
    host.item()->stopRender();
    EXPECT_GT(g_clockSteps.load(), Stitcher::kWarmUpFrames / 2) << "the view did not play by its clock";
    EXPECT_GT(samples, 5);
    EXPECT_TRUE(stale.isEmpty()) << "the view drew another correction than the corrector's: "
                                 << stale.join(", ").toStdString();

    // Scored on the stripes of the same picture: the played seam aligns the
    // lenses better than the profile alone.
    installLiveStitching();
    ASSERT_TRUE(played);
    SeamScore score;
    score.seam = &playedSeam;
    seamReadBack(picture, *played, Stitcher::kWarmUpFrames + 2, played->currentProfile(), &score);
    qInfo().noquote() << QStringLiteral("seam PSNR: played %1 dB, uncorrected %2 dB")
                             .arg(score.psnr, 0, 'f', 2)
                             .arg(score.uncorrected, 0, 'f', 2);
    EXPECT_GT(score.psnr, score.uncorrected + 3.0);
}
