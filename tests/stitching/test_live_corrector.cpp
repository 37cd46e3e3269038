// The live seam corrector behind the two-lens strategy, on a GL context:
// stripe read-backs, scheduling, mesh layout, colour-only mode, presets,
// and the seam quality on ffmpeg-made two-lens fixtures whose ground truth
// is the equirectangular picture they were projected from.
#include "../render/RenderTestUtil.h"
#include "../render/SteppedDrawer.h"
#include "player/GLItem.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/SemispheresRenderController.h"
#include "render/SphereVertexBuffer.h"
#include "render/Viewport.h"
#include "stitching/LiveStitchCorrector.h"
#include "stitching/StripeRenderController.h"
#include "support/TestSupport.h"
#include "testing/media/DualFisheyeSource.h"

#include <QDebug>
#include <QImage>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr int kFw = 1920, kFh = 960;
constexpr int kOw = 2048, kOh = 1024;
constexpr double kPi = 3.14159265358979323846;

using zdtest::render::FramePtr;

FramePtr yuvFrame(const uint8_t *bytes, int w, int h)
{
    FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
    for (int p = 0; p < 3; ++p) {
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        const uint8_t *plane = bytes + (p == 0 ? 0 : w * h + (p - 1) * (w / 2) * (h / 2));
        for (int y = 0; y < ph; ++y)
            std::memcpy(f->data[p] + y * f->linesize[p], plane + y * pw, size_t(pw));
    }
    return f;
}

// Frames of an ffmpeg filter graph over the noisy test picture, as raw 4:2:0.
QByteArray ffmpegFrames(const QString &graph, int frames, int w, int h)
{
    QByteArray out, err;
    const QStringList args{"-hide_banner",
                           "-loglevel",
                           "error",
                           "-nostdin",
                           "-f",
                           "lavfi",
                           "-i",
                           QStringLiteral("testsrc2=size=1920x960:rate=30"),
                           "-filter_complex",
                           graph,
                           "-frames:v",
                           QString::number(frames),
                           "-f",
                           "rawvideo",
                           "-pix_fmt",
                           "yuv420p",
                           "-"};
    const int rc = zdtest::runTool("ffmpeg", args, &out, &err);
    EXPECT_EQ(rc, 0) << err.toStdString();
    EXPECT_EQ(out.size(), qint64(frames) * w * h * 3 / 2);
    return out;
}

const char *kNoise = "noise=alls=60:allf=t";

// Lens axes vertical (pitch 90): the seam runs along the test picture's
// equator, away from its poles, where the picture degenerates into streaks.
constexpr int kFixturePitch = 90;

QString fisheye(int fov, int pitch)
{
    return QStringLiteral("v360=input=e:output=dfisheye:w=1920:h=960:h_fov=%1:v_fov=%1:pitch=%2").arg(fov).arg(pitch);
}

// The two-lens fixture: lens 0 is the left circle, lens 1 the right one,
// both profiled as 190 degrees wide; either may be projected with another
// field of view, and lens 1 turned about an axis across its optical axis.
QString fixtureGraph(int lens0Fov, int lens1Fov, int lens1Turn)
{
    if (lens0Fov == 190 && lens1Fov == 190 && lens1Turn == 0)
        return QStringLiteral("[0:v]%1,%2,format=yuv420p").arg(kNoise, fisheye(190, kFixturePitch));
    return QStringLiteral("[0:v]%1,split[a][b];[a]%2,crop=960:960:0:0[l];[b]%3,crop=960:960:960:0[r];"
                          "[l][r]hstack,format=yuv420p")
        .arg(kNoise, fisheye(lens0Fov, kFixturePitch), fisheye(lens1Fov, kFixturePitch + lens1Turn));
}

double psnrRows(const QImage &a, const QImage &b, int rowFrom, int rowTo)
{
    double sum = 0;
    long n = 0;
    for (int y = rowFrom; y < rowTo; ++y) {
        const uchar *pa = a.constScanLine(y), *pb = b.constScanLine(y);
        for (int x = 0; x < a.width() * 3; ++x) {
            const double d = double(pa[x]) - double(pb[x]);
            sum += d * d;
            ++n;
        }
    }
    return sum > 0 ? 10.0 * std::log10(255.0 * 255.0 * double(n) / sum) : 99.0;
}

QImage toRgb(const QByteArray &yuv, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    const auto *Y = reinterpret_cast<const uint8_t *>(yuv.constData());
    const uint8_t *U = Y + w * h, *V = U + (w / 2) * (h / 2);
    auto q = [](double x) { return uchar(std::lround(std::min(1.0, std::max(0.0, x)) * 255.0)); };
    for (int y = 0; y < h; ++y) {
        uchar *row = img.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const double yy = Y[y * w + x] / 255.0, u = U[(y / 2) * (w / 2) + x / 2] / 255.0 - 128.0 / 255.0,
                         v = V[(y / 2) * (w / 2) + x / 2] / 255.0 - 128.0 / 255.0;
            row[3 * x] = q(yy + 1.402 * v);
            row[3 * x + 1] = q(yy - 0.344 * u - 0.714 * v);
            row[3 * x + 2] = q(yy + 1.772 * u);
        }
    }
    return img;
}

class LiveCorrector : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
        installLiveStitching();
        source = zdtest::dualFisheyeSource(kFw, kFh);
        source->dynamicSettings.sourceDynamicStitch = 1;
        source->dynamicSettings.sourceColor = 0;
        source->dynamicSettings.stitchVisible = false;
        drawer.m_source = source;
        viewport.setRect(0, 0, kOw, kOh);
        viewport.setDrawer(&drawer);
        QMatrix4x4 turn;
        turn.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
        viewport.camera.mvp = turn.inverted();
    }
    void TearDown() override
    {
        DynamicStitchCorrector2::setFactory(nullptr);
        zdtest::GLContextTest::TearDown();
    }
    static FramePtr flatFrame(int w, int h, uint8_t left, uint8_t right, uint8_t u = 128, uint8_t v = 128)
    {
        FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f->data[0][y * f->linesize[0] + x] = uint8_t((x < w / 2 ? left : right) + ((x * 7 + y * 13) % 23));
        memset(f->data[1], u, size_t(f->linesize[1] * h / 2));
        memset(f->data[2], v, size_t(f->linesize[2] * h / 2));
        return f;
    }
    LiveStitchCorrector *correctorOf(SemispheresRenderController &s)
    {
        return dynamic_cast<LiveStitchCorrector *>(s.corrector());
    }

    zdtest::render::SteppedDrawer drawer;
    Viewport viewport;
    SourcePtr source;
};

} // namespace

TEST_F(LiveCorrector, StripesReadBackTheBandOfEachLens)
{
    FramePtr f = flatFrame(kFw, kFh, 60, 160);
    for (float fov : {-1.0f, 190.0f}) {
        source->lens_fov = fov;
        zdtest::render::LogCapture log;
        SemispheresRenderController s(&drawer, false, false);
        s.setFrames(-1, {f.get()}, false);
        EXPECT_TRUE(log.messages().filter("shown unstitched").isEmpty());
        LiveStitchCorrector *c = correctorOf(s);
        ASSERT_NE(c, nullptr);
        EXPECT_NEAR(c->bandStart * 180.0 / kPi, fov < 0 ? 78.0 : 83.0, 1e-4);
        EXPECT_NEAR(c->bandEnd * 180.0 / kPi, fov < 0 ? 98.0 : 93.0, 1e-4);
        ASSERT_NE(c->stripeHigh0->lumaBuffer(), nullptr);
        ASSERT_NE(c->stripeLow1->rgbBuffer(), nullptr);
        EXPECT_EQ(c->highStripe0.cols, 128);
        EXPECT_EQ(c->highStripe0.rows, 2048);
        EXPECT_EQ(c->lowStripe1.cols, 32);
        EXPECT_EQ(c->lowStripe1.rows, 512);
        // Each stripe shows its own lens: the dark left and the bright right circle.
        const cv::Scalar m0 = cv::mean(c->lowStripe0), m1 = cv::mean(c->lowStripe1);
        EXPECT_NEAR(m0[0], 60 + 11, 12);
        EXPECT_NEAR(m1[0], 160 + 11, 12);
        const uint8_t *bgr = c->stripeLow1->rgbBuffer();
        EXPECT_NEAR(bgr[0], bgr[2], 3); // grey picture: blue equals red
        // The four stripes drew both lenses, each with its own camera and
        // lens border, with two programs: the grey ones sampling the luma
        // plane alone, the colour ones all three.
        EXPECT_EQ(c->stripePrograms->builtCount(), 2);
        ASSERT_NE(c->stripeHigh0->program(), nullptr);
        ASSERT_NE(c->stripeLow0->program(), nullptr);
        EXPECT_NE(c->stripeHigh0->program(), c->stripeLow0->program());
        EXPECT_EQ(c->stripeHigh1->program(), c->stripeHigh0->program());
        EXPECT_EQ(c->stripeLow1->program(), c->stripeLow0->program());
    }
}

// The fallback for stripes too large for one shared target: each stripe
// draws into targets of its own, made at its first draw, and reads back the
// picture the shared target gave (to a grey level: the shared one draws
// lens 1 at another row offset).
TEST_F(LiveCorrector, StripesOnTheirOwnTargetsReadBackWhatTheSharedOneGave)
{
    FramePtr f = flatFrame(kFw, kFh, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    LiveStitchCorrector *c = correctorOf(s);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->highPair, nullptr);
    cv::Mat shared0, shared1, own0, own1;
    ASSERT_TRUE(c->readHighStripes(shared0, shared1));
    shared0 = shared0.clone();
    shared1 = shared1.clone();

    c->stripeHigh0->setSharedTarget(nullptr, 0);
    c->stripeHigh1->setSharedTarget(nullptr, 0);
    c->highPair.reset();
    for (StripePasses passes : {StripePasses::LumaOnly, StripePasses::Both}) {
        c->stripeHigh0->setPasses(passes);
        c->stripeHigh1->setPasses(passes);
        ASSERT_TRUE(c->readHighStripes(own0, own1));
        ASSERT_EQ(own0.size(), shared0.size());
        EXPECT_LE(cv::norm(own0, shared0, cv::NORM_INF), 1.0);
        EXPECT_LE(cv::norm(own1, shared1, cv::NORM_INF), 1.0);
        EXPECT_EQ(c->stripeHigh0->rgbBuffer() != nullptr, passes == StripePasses::Both);
    }
}

// The grey stripes sample a 4:2:0 picture's luma plane alone: on a coloured
// picture (no channel clipped) they are the grey the colour stripes turn
// into.
TEST_F(LiveCorrector, GreyStripesAreTheLumaOfTheColourStripes)
{
    FramePtr f = flatFrame(kFw, kFh, 60, 160, 110, 150);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    LiveStitchCorrector *c = correctorOf(s);
    ASSERT_NE(c, nullptr);
    c->stripeHigh0->setSharedTarget(nullptr, 0);
    c->stripeHigh1->setSharedTarget(nullptr, 0);
    c->highPair.reset();
    cv::Mat grey0, grey1, fromColour0, fromColour1;
    for (StripeRenderController *stripe : {c->stripeHigh0.get(), c->stripeHigh1.get()})
        stripe->setPasses(StripePasses::LumaOnly);
    ASSERT_TRUE(c->readHighStripes(grey0, grey1));
    grey0 = grey0.clone();
    grey1 = grey1.clone();
    for (StripeRenderController *stripe : {c->stripeHigh0.get(), c->stripeHigh1.get()})
        stripe->setPasses(StripePasses::ColourOnly);
    ASSERT_TRUE(c->readHighStripes(fromColour0, fromColour1));
    EXPECT_LE(cv::norm(grey0, fromColour0, cv::NORM_INF), 2.0);
    EXPECT_LE(cv::norm(grey1, fromColour1, cv::NORM_INF), 2.0);
    // The colour is clear: its grey is not its red or its blue.
    const uint8_t *bgr = c->stripeHigh1->rgbBuffer();
    ASSERT_NE(bgr, nullptr);
    const StripeRenderController &stripe = *c->stripeHigh1;
    bgr += (size_t(stripe.stripeHeight() / 2) * size_t(stripe.stripeWidth()) + size_t(stripe.stripeWidth() / 2)) * 3;
    EXPECT_GT(std::abs(int(bgr[0]) - int(bgr[2])), 40);
}

TEST_F(LiveCorrector, SchedulingFollowsSchemeIntervalAndPresets)
{
    FramePtr f = flatFrame(256, 128, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    ASSERT_NE(correctorOf(s), nullptr);
    struct Case {
        QString scheme;
        int interval;
        bool once;
        const char *expected; // after warm-up: A analysis, S skip, I idle
    };
    const Case cases[] = {
        {"01001", 10000, false, "SASSAIIIII"},
        {"01", 0, false, "SASASA"},
        {"1", 10000, true, "AIIII"},
    };
    for (const Case &k : cases) {
        DynamicStitchSettings settings = source->dynamicSettings;
        settings.process_scheme = k.scheme;
        settings.stitch_interval = k.interval;
        settings.stitchOnce = k.once;
        LiveStitchCorrector c(&s, &drawer, &settings, &source->correctionParams);
        qint64 now = 0;
        c.clock = [&now] { return now; };
        c.syncWithSource(&drawer);
        for (int i = 1; i < 20; ++i) {
            c.processFrame();
            ASSERT_EQ(c.lastFrameKind, StitchFrameKind::Analysis) << i;
        }
        QString kinds;
        for (int i = 0; i < int(strlen(k.expected)); ++i) {
            c.processFrame();
            kinds += c.lastFrameKind == StitchFrameKind::Analysis ? 'A'
                : c.lastFrameKind == StitchFrameKind::Skip        ? 'S'
                                                                  : 'I';
        }
        EXPECT_EQ(kinds, QString(k.expected)) << k.scheme.toStdString();
        if (k.interval > 0 && !k.once) {
            now += 9999;
            c.processFrame();
            EXPECT_EQ(c.lastFrameKind, StitchFrameKind::Idle);
            now += 1;
            c.processFrame();
            EXPECT_EQ(c.lastFrameKind, StitchFrameKind::Skip); // position 0 again
            c.processFrame();
            EXPECT_EQ(c.lastFrameKind, StitchFrameKind::Analysis);
        }
        if (k.once) {
            // Idle frames leave the vertices as they are.
            Vertex v[400] = {};
            v[300].texCoordCorr[0] = 7.0f;
            c.applyVertexCorrections(v, 400, 1);
            EXPECT_EQ(v[300].texCoordCorr[0], 7.0f);
        }
    }

    // Presets replacing the scheme of a paused corrector: it never idles
    // for good (paused "01001" -> preset 3 "01"/0 -> preset 1 "1"/10000).
    DynamicStitchSettings settings = source->dynamicSettings;
    settings.process_scheme = "01001";
    LiveStitchCorrector c(&s, &drawer, &settings, &source->correctionParams);
    c.clock = [] { return qint64(0); };
    c.syncWithSource(&drawer);
    for (int i = 0; i < 30; ++i)
        c.processFrame();
    ASSERT_EQ(c.lastFrameKind, StitchFrameKind::Idle);
    struct Preset {
        const char *scheme;
        int interval;
    };
    for (const Preset &p : {Preset{"01", 0}, Preset{"1", 10000}, Preset{"01001", 1000}, Preset{"1", 1000}}) {
        DynamicStitchSettings q = settings;
        q.process_scheme = p.scheme;
        q.stitch_interval = p.interval;
        c.updateStitchSettings(q);
        bool analysed = false;
        for (int i = 0; i < 3 + int(strlen(p.scheme)) && !analysed; ++i) {
            c.processFrame();
            analysed = c.lastFrameKind == StitchFrameKind::Analysis;
        }
        EXPECT_TRUE(analysed) << p.scheme;
        for (int i = 0; i < 10; ++i)
            c.processFrame(); // into the pause of the new scheme, if it has one
    }
}

// An analysis frame's corrections reach the meshes on that frame; the idle
// frames after it keep the vertices as they are.
TEST_F(LiveCorrector, AnAnalysisFramesCorrectionsReachTheMeshesOnThatFrame)
{
    FramePtr f = flatFrame(512, 256, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    auto *sphere = static_cast<SphereVertexBuffer *>(s.vertexBuffer(1));
    ASSERT_NE(sphere, nullptr);
    {
        DynamicStitchSettings settings = source->dynamicSettings;
        settings.process_scheme = "1";
        settings.stitch_interval = 10000;
        LiveStitchCorrector c(&s, &drawer, &settings, &source->correctionParams);
        c.clock = [] { return qint64(0); };
        c.syncWithSource(&drawer);
        for (int i = 1; i < 20; ++i)
            c.processFrame();
        QString kinds, writes;
        for (int i = 0; i < 3; ++i) {
            c.processFrame();
            kinds += c.lastFrameKind == StitchFrameKind::Analysis ? 'A' : 'I';
            std::vector<Vertex> copy = sphere->vertices;
            const size_t probe = size_t(c.firstCorrectedVertex()) + 400;
            ASSERT_LT(probe, copy.size());
            copy[probe].texCoordCorr[0] = 7.0f;
            c.applyVertexCorrections(copy.data(), int(copy.size()), 1);
            writes += copy[probe].texCoordCorr[0] != 7.0f ? 'W' : '-';
        }
        EXPECT_EQ(kinds, QStringLiteral("AII"));
        EXPECT_EQ(writes, QStringLiteral("W--"));
        EXPECT_EQ(c.skippedAnalyses, 0);
    }
}

// A conversion to a file runs faster or slower than the video plays, while
// the seam moves with the video's content: there the pause between analyses
// is measured on the pictures' times, elsewhere on the wall clock. Frames
// whose corrections are not applied (idle) draw no stripes, colour ones
// included: with alignment on, colours reach the meshes only with it.
TEST_F(LiveCorrector, AConversionPausesOnThePicturesTimesAndIdleFramesDrawNothing)
{
    class FileDrawer : public BaseDrawer {
    public:
        bool encodingToFile() const override { return toFile; }
        bool toFile = false;
    };
    FileDrawer converting;
    converting.m_source = source;
    source->dynamicSettings.sourceColor = 1;
    FramePtr f = flatFrame(512, 256, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    DynamicStitchSettings settings = source->dynamicSettings;
    settings.process_scheme = "1";
    settings.stitch_interval = 200;
    struct Case {
        bool toFile;
        std::vector<int64_t> stepsUs; // between pictures, cycled; negative: back to the start
        const char *expected;
    };
    const Case cases[] = {
        // 30 pictures a second: an analysis every 200 ms of video.
        {true, {33333}, "AIIIIIIAIIIIIIA"},
        // A picture stream of 10 a second (a slow conversion keeps its times).
        {true, {100000}, "AIIAIIAIIA"},
        // Times that go back (a seek) end the pause.
        {true, {33333, 33333, -1}, "AIIAIIAII"},
        // Live viewing keeps the wall clock, which stands still here.
        {false, {33333}, "AIIIIIIIIIIIIII"},
    };
    for (const Case &k : cases) {
        converting.toFile = k.toFile;
        LiveStitchCorrector c(&s, &converting, &settings, &source->correctionParams);
        c.clock = [] { return qint64(0); };
        c.syncWithSource(&drawer);
        ASSERT_TRUE(c.stitchingEnabled && c.colorCorrectionEnabled);
        FramePtr picture = flatFrame(64, 32, 0, 0);
        const int64_t start = 5000000;
        picture->pts = start;
        size_t step = 0;
        auto next = [&] {
            c.processFrame(QVector<AVFrame *>{picture.get()});
            const int64_t d = k.stepsUs[step++ % k.stepsUs.size()];
            picture->pts = d < 0 ? start : picture->pts + d;
        };
        for (int i = 1; i < Stitcher::kWarmUpFrames; ++i)
            next();
        step = 0;
        std::string kinds;
        const int high = c.highReadBacks, low = c.lowReadBacks;
        for (size_t i = 0; i < strlen(k.expected); ++i) {
            next();
            kinds += c.lastFrameKind == StitchFrameKind::Analysis ? 'A' : 'I';
        }
        EXPECT_EQ(kinds, k.expected) << k.toFile << " " << k.stepsUs.front();
        const int analyses = int(std::count(kinds.begin(), kinds.end(), 'A'));
        EXPECT_EQ(c.highReadBacks - high, 2 * analyses);
        EXPECT_EQ(c.lowReadBacks - low, 2 * analyses);
    }
}

TEST_F(LiveCorrector, SectorStepMeshLayoutAndFailedReadBack)
{
    FramePtr f = flatFrame(512, 256, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    DynamicStitchSettings settings = source->dynamicSettings;
    settings.sector_step = 3;
    settings.stitch_interval = 0;
    LiveStitchCorrector c(&s, &drawer, &settings, &source->correctionParams);
    c.syncWithSource(&drawer);
    for (int i = 0; i < 19; ++i)
        c.processFrame();
    std::set<int> covered;
    for (int frame = 0; frame < 3; ++frame) {
        c.processFrame();
        ASSERT_EQ(c.lastFrameKind, StitchFrameKind::Analysis);
        int count = 0;
        for (int i = 0; i < 36; ++i)
            if (c.sectors[size_t(i)].processed) {
                covered.insert(i);
                ++count;
            }
        EXPECT_EQ(count, 12);
    }
    EXPECT_EQ(covered.size(), 36u);

    // Normal detail: 280 fading grid vertices then 9 band rows of 139.
    EXPECT_EQ(c.firstCorrectedVertex(), 280);
    for (int lens = 0; lens < 2; ++lens) {
        ASSERT_EQ(c.vertexShifts[lens].size(), 1531u);
        const VertexShift &atZero = c.vertexShifts[lens][280]; // first band vertex: azimuth 0
        EXPECT_EQ(atZero.phi, 0.0f);
        EXPECT_EQ(atZero.sectorIndex, lens == 0 ? 35 : 0);
        EXPECT_TRUE(c.vertexShifts[lens][0].fade);
        EXPECT_FALSE(c.vertexShifts[lens][280].fade);
        for (const VertexShift &v : c.vertexShifts[lens])
            ASSERT_TRUE(std::isfinite(v.uvCorrection.x()) && std::isfinite(v.uvCorrection.y()));
    }
    // The row of the grid farthest from the seam gets no correction.
    EXPECT_EQ(c.vertexShifts[1][5].uvCorrection, QVector2D(0, 0));
    auto *sphere = static_cast<SphereVertexBuffer *>(s.vertexBuffer(1));
    std::vector<Vertex> copy = sphere->vertices;
    copy[279].texCoordCorr[0] = 5.0f;
    c.applyVertexCorrections(copy.data(), int(copy.size()), 1);
    EXPECT_EQ(copy[279].texCoordCorr[0], 5.0f);
    EXPECT_EQ(copy[280 + 400].texCoordCorr[0], c.vertexShifts[1][400].uvCorrection.x());
    // A mesh of another size is not written with this one's list.
    std::vector<Vertex> other(700);
    c.applyVertexCorrections(other.data(), int(other.size()), 1);
    EXPECT_EQ(other[300].texCoordCorr[0], 0.0f);

    // Stripes without a view to draw in read nothing back: the analysis of
    // that frame is skipped and nothing breaks.
    zdtest::render::SteppedDrawer bare;
    bare.m_source = source;
    LiveStitchCorrector blind(&s, &bare, &settings, &source->correctionParams);
    blind.syncWithSource(&drawer);
    blind.processFrame();
    EXPECT_EQ(blind.lastFrameKind, StitchFrameKind::Analysis);
    EXPECT_GE(blind.skippedAnalyses, 1);
    EXPECT_TRUE(blind.vertexShifts[0].empty());
}

TEST_F(LiveCorrector, TheProgramsRegistrationPlugsTheCorrectorIn)
{
    DynamicStitchCorrector2::setFactory(nullptr);
    GLItem::registerQmlType();
    zdtest::render::LogCapture log;
    FramePtr f = flatFrame(512, 256, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    EXPECT_NE(correctorOf(s), nullptr);
    EXPECT_TRUE(log.messages().filter("unstitched").isEmpty());
}

TEST_F(LiveCorrector, StaticSectorsKeepTheirConfiguredSeam)
{
    // Sector 5 at the calibration distance: no latitude correction; sector
    // 9 at another distance: the angle that distance gives.
    source->dynamicSettings.static_stitch = QList<StaticSectorShift>();
    for (int i = 0; i < 36; ++i)
        source->dynamicSettings.static_stitch.append(StaticSectorShift());
    source->dynamicSettings.static_stitch[5].free = false;
    source->dynamicSettings.static_stitch[5].value = source->calibDist();
    source->dynamicSettings.static_stitch[9].free = false;
    source->dynamicSettings.static_stitch[9].value = 2.0f;
    FramePtr f = flatFrame(512, 256, 60, 160);
    SemispheresRenderController s(&drawer, false, false);
    s.setFrames(-1, {f.get()}, false);
    LiveStitchCorrector *c = correctorOf(s);
    ASSERT_NE(c, nullptr);
    const float expected9 =
        float((1.0 - zoomRatioFromDistances(source->calibDist(), 2.0f, source->lensDist())) * kPi / 2.0);
    EXPECT_FLOAT_EQ(c->static_stitch[9].derived, expected9);
    int seen5 = 0, seen9 = 0;
    for (int lens = 0; lens < 2; ++lens)
        for (size_t i = 280; i < c->vertexShifts[lens].size(); ++i) {
            const VertexShift &v = c->vertexShifts[lens][i];
            if (v.sectorIndex == 5) {
                EXPECT_EQ(v.dTheta, 0.0f);
                ++seen5;
            } else if (v.sectorIndex == 9) {
                EXPECT_FLOAT_EQ(v.dTheta, -expected9);
                ++seen9;
            }
        }
    EXPECT_GT(seen5, 0);
    EXPECT_GT(seen9, 0);
    // Static sectors are not measured.
    EXPECT_EQ(c->sectors[5].distance, 1e10f);
}

TEST_F(LiveCorrector, ColourOnlyMatchesTheLensesWithoutAlignment)
{
    source->dynamicSettings.sourceDynamicStitch = 0;
    source->dynamicSettings.sourceColor = 1;
    source->correctionParams.type = 0;
    source->correctionParams.threshold = 0.0f;
    FramePtr f = flatFrame(kFw, kFh, 80, 130); // lens 1 brighter
    {
        SemispheresRenderController s(&drawer, false, false);
        for (int i = 0; i < 25; ++i)
            s.setFrames(-1, {f.get()}, false);
        LiveStitchCorrector *c = correctorOf(s);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->highReadBacks, 0);
        EXPECT_EQ(c->lowReadBacks, 50);
        auto *lens0 = static_cast<SphereVertexBuffer *>(s.vertexBuffer(0));
        auto *lens1 = static_cast<SphereVertexBuffer *>(s.vertexBuffer(1));
        const Vertex &v0 = lens0->vertices[size_t(c->firstCorrectedVertex() + 280 + 139 * 4)];
        const Vertex &v1 = lens1->vertices[size_t(c->firstCorrectedVertex() + 280 + 139 * 4)];
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_GT(v0.correction_coef[ch], 1.02f);
            EXPECT_LT(v1.correction_coef[ch], 0.98f);
            EXPECT_EQ(v0.texCoordCorr[0], 0.0f);
        }
    }
}

// Seam error: mean absolute luma difference between the lenses' high
// stripes across the band, lens 1 displaced by the shift the display
// applies (sx, sy per sector), as the corrector's read-back sees them.
double seamError(LiveStitchCorrector &c, bool corrected)
{
    cv::Mat m0, m1;
    if (!c.readHighStripes(m0, m1))
        return -1;
    const uint8_t *a = m0.ptr<uint8_t>(), *b = m1.ptr<uint8_t>();
    const int W = c.stripeWidth, H = c.stripeHeight, n = c.sectorsCount;
    // With no correction the lenses meet where the band geometry puts them.
    const float nominal = -2.0f * c.bandMargin * float(kPi / 180.0) * float(W) / (c.bandEnd - c.bandStart);
    double sum = 0;
    long count = 0;
    for (int y = 0; y < H; ++y) {
        const StitchSector &s = c.sectors[size_t(std::min(n - 1, y * n / H))];
        const float sx = corrected ? s.smoothShiftX : nominal, sy = corrected ? s.smoothShiftY : 0.0f;
        const int yb = ((y - int(std::lround(sy))) % H + H) % H;
        for (int x = 8; x < W - 8; ++x) {
            const int xb = x - int(std::lround(sx));
            if (xb < 0 || xb >= W)
                continue;
            sum += std::abs(int(a[y * W + x]) - int(b[yb * W + xb]));
            ++count;
        }
    }
    return count ? sum / double(count) : -1;
}

TEST_F(LiveCorrector, SeamQualityOnMisalignedFixtures)
{
    constexpr int kFrames = 22;
    source->lens_fov = 190.0f;
    struct Fixture {
        const char *name;
        int lens0Fov, lens1Fov, lens1Turn;
        double maxErrorRatio; // corrected / uncorrected seam error
        bool psnrRises;
        int firstFrame = 0; // of the clip, the first one played
    };
    // The corrector moves both lenses half-way towards each other: with the
    // error on one lens the seam closes but the picture moves off the truth
    // by half of it; with opposite errors on both it moves onto the truth.
    // An aligned source must come out as it went in, whichever frames the
    // corrector happens to analyse. The turned lens bends
    // the seam within each sector and reaches the edge of the column gate
    // at its extremes, which a shift per sector cannot follow fully.
    const Fixture fixtures[] = {{"aligned", 190, 190, 0, 1.05, false},
                                {"aligned_from_frame_1", 190, 190, 0, 1.05, false, 1},
                                {"lens1_fov194", 190, 194, 0, 0.5, false},
                                {"lens1_turned3", 190, 190, 3, 0.7, false},
                                {"both_fov194", 194, 194, 0, 0.5, true}};
    // Ground truth of the frame the view shows in the flat lay-out of the
    // strategy (the lay-out is the fixture's lenses turned by another quarter
    // turn): the last one with one texture set, the one before it with a ring
    // of two.
    QImage truths[2];
    for (int behind = 0; behind < 2; ++behind) {
        const QByteArray truthYuv = ffmpegFrames(
            QStringLiteral("[0:v]%1,trim=start_frame=%2,v360=input=e:output=e:w=%3:h=%4:pitch=%5:interp=linear,"
                           "format=yuv420p")
                .arg(kNoise)
                .arg(kFrames - 1 - behind)
                .arg(kOw)
                .arg(kOh)
                .arg(kFixturePitch * 2),
            1, kOw, kOh);
        ASSERT_FALSE(truthYuv.isEmpty());
        truths[behind] = toRgb(truthYuv, kOw, kOh);
    }
    // Rows of the view that look at the seam: 80..100 degrees.
    const int rowFrom = kOh * 80 / 180, rowTo = kOh * 100 / 180;

    // Each fixture with one texture set (a processor renderer: the view and
    // the corrector take each picture as it is uploaded), then with a ring of
    // two (a graphics card: both one picture behind).
    const int fixtureCount = int(std::size(fixtures));
    for (int run = 0; run < 2 * fixtureCount; ++run) {
        const Fixture &fx = fixtures[run % fixtureCount];
        const int mode = run / fixtureCount;
        const int sets = mode == 1 ? 2 : 1;
        const char *modeNames[] = {"one texture set", "ring of two texture sets"};
        SCOPED_TRACE(modeNames[mode]);
        const QByteArray raw = ffmpegFrames(fixtureGraph(fx.lens0Fov, fx.lens1Fov, fx.lens1Turn), kFrames, kFw, kFh);
        ASSERT_FALSE(raw.isEmpty());
        SemispheresRenderController s(&drawer, true, false);
        s.textureSets = sets;
        s.setViewport(&viewport);
        const qint64 frameBytes = qint64(kFw) * kFh * 3 / 2;
        for (int i = fx.firstFrame; i < kFrames; ++i) {
            FramePtr f = yuvFrame(reinterpret_cast<const uint8_t *>(raw.constData()) + i * frameBytes, kFw, kFh);
            s.setFrames(-1, {f.get()}, false);
        }
        LiveStitchCorrector *c = correctorOf(s);
        ASSERT_NE(c, nullptr);
        const double before = seamError(*c, false), after = seamError(*c, true);
        double meanShift = 0;
        for (const StitchSector &sec : c->sectors)
            meanShift += double(sec.smoothShiftX) / double(c->sectors.size());

        zdtest::render::Target target(kOw, kOh);
        auto render = [&] {
            target.clear(0, 0, 0, 1);
            zd::gl()->glViewport(0, 0, kOw, kOh);
            s.render();
            return psnrRows(target.image().convertToFormat(QImage::Format_RGB888), truths[sets - 1], rowFrom, rowTo);
        };
        const double psnrCorrected = render();
        for (int lens = 0; lens < 2; ++lens)
            for (Vertex &v : static_cast<SphereVertexBuffer *>(s.vertexBuffer(lens))->vertices)
                v.texCoordCorr[0] = v.texCoordCorr[1] = 0.0f;
        const double psnrUncorrected = render();
        qInfo().noquote() << fx.name << modeNames[mode] << ": seam error uncorrected" << before << "corrected" << after
                          << "| seam-view PSNR uncorrected" << psnrUncorrected << "dB corrected" << psnrCorrected
                          << "dB | mean smoothShiftX" << meanShift;
        const char *keySuffixes[] = {"", "_ring"};
        const std::string key = std::string(fx.name) + keySuffixes[mode];
        RecordProperty(key + "_seam_error",
                       QStringLiteral("%1 -> %2").arg(before, 0, 'f', 2).arg(after, 0, 'f', 2).toStdString());
        RecordProperty(
            key + "_psnr",
            QStringLiteral("%1 -> %2").arg(psnrUncorrected, 0, 'f', 2).arg(psnrCorrected, 0, 'f', 2).toStdString());
        ASSERT_GT(before, 0.0);
        ASSERT_GT(after, 0.0);
        EXPECT_GT(std::fabs(meanShift), 0.0);
        EXPECT_LT(after, fx.maxErrorRatio * before) << fx.name;
        if (fx.psnrRises) {
            EXPECT_GT(psnrCorrected, psnrUncorrected) << fx.name;
        }
        if (fx.maxErrorRatio > 1.0) { // nothing to correct: the view stays as true as it was
            EXPECT_GT(psnrCorrected, psnrUncorrected - 0.2) << fx.name;
        }
    }
}

namespace {

// Mean colour (R, G, B) of rows [rowFrom, rowTo) of an RGB888 picture.
std::array<double, 3> meanColour(const QImage &img, int rowFrom, int rowTo)
{
    std::array<double, 3> sum{0, 0, 0};
    long n = 0;
    for (int y = rowFrom; y < rowTo; ++y) {
        const uchar *p = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x, ++n)
            for (int c = 0; c < 3; ++c)
                sum[size_t(c)] += p[3 * x + c];
    }
    for (double &s : sum)
        s /= double(std::max(1L, n));
    return sum;
}

} // namespace

// Colour correction on the two-lens fixture with stitching on, its view
// against the picture the fixture was projected from (ffmpeg's v360): lenses
// that match keep their colours (gains at 1 within the noise, the view as
// true as without correction), and a lens with a colour cast of its own is
// brought towards the other, which lowers the colour step at the seam.
TEST_F(LiveCorrector, ColourCorrectionKeepsMatchedLensesAndLowersAColourStep)
{
    constexpr int kFrames = 22;
    source->lens_fov = 190.0f;
    source->dynamicSettings.sourceColor = 1;
    struct Fixture {
        const char *name;
        QString lens1Filter; // applied to lens 1 alone; empty: none
    };
    const Fixture fixtures[] = {
        {"matched", QString()},
        {"lens1_warm", QStringLiteral("colorchannelmixer=rr=1.12:gg=1.0:bb=0.88")},
        {"lens1_darker", QStringLiteral("eq=brightness=-0.08")},
    };
    const QByteArray truthYuv = ffmpegFrames(
        QStringLiteral("[0:v]%1,trim=start_frame=%2,v360=input=e:output=e:w=%3:h=%4:pitch=%5:interp=linear,"
                       "format=yuv420p")
            .arg(kNoise)
            .arg(kFrames - 1)
            .arg(kOw)
            .arg(kOh)
            .arg(kFixturePitch * 2),
        1, kOw, kOh);
    ASSERT_FALSE(truthYuv.isEmpty());
    const QImage truth = toRgb(truthYuv, kOw, kOh);
    // The seam runs along the middle row of the view; the steps are measured
    // on the bands just beside it, the PSNR over 80..100 degrees.
    const int mid = kOh / 2, rowFrom = kOh * 80 / 180, rowTo = kOh * 100 / 180;
    auto colourStep = [&](const QImage &img) {
        const auto above = meanColour(img, mid - 24, mid - 4), below = meanColour(img, mid + 4, mid + 24);
        const auto tAbove = meanColour(truth, mid - 24, mid - 4), tBelow = meanColour(truth, mid + 4, mid + 24);
        double step = 0;
        for (size_t c = 0; c < 3; ++c)
            step += std::fabs((above[c] - below[c]) - (tAbove[c] - tBelow[c]));
        return step;
    };

    for (const Fixture &fx : fixtures) {
        QString graph = QStringLiteral("[0:v]%1,%2,format=yuv420p").arg(kNoise, fisheye(190, kFixturePitch));
        if (!fx.lens1Filter.isEmpty())
            graph = QStringLiteral("[0:v]%1,%2,split[a][b];[a]crop=960:960:0:0[l];[b]crop=960:960:960:0,%3[r];"
                                   "[l][r]hstack,format=yuv420p")
                        .arg(kNoise, fisheye(190, kFixturePitch), fx.lens1Filter);
        const QByteArray raw = ffmpegFrames(graph, kFrames, kFw, kFh);
        ASSERT_FALSE(raw.isEmpty());
        SemispheresRenderController s(&drawer, true, false);
        s.setViewport(&viewport);
        const qint64 frameBytes = qint64(kFw) * kFh * 3 / 2;
        for (int i = 0; i < kFrames; ++i) {
            FramePtr f = yuvFrame(reinterpret_cast<const uint8_t *>(raw.constData()) + i * frameBytes, kFw, kFh);
            s.setFrames(-1, {f.get()}, false);
            if (i == kFrames - 1)
                s.setFrames(-1, {f.get()}, false);
        }
        LiveStitchCorrector *c = correctorOf(s);
        ASSERT_NE(c, nullptr);
        double gainDeviation = 0, offsetDeviation = 0;
        for (int l = 0; l < 2; ++l)
            for (const SectorColor &sc : c->smoothColors[l])
                for (int ch = 0; ch < 3; ++ch) {
                    gainDeviation = std::max(gainDeviation, std::fabs(sc.gain[ch] - 1.0));
                    offsetDeviation = std::max(offsetDeviation, std::fabs(sc.offset[ch]));
                }

        zdtest::render::Target target(kOw, kOh);
        auto render = [&] {
            target.clear(0, 0, 0, 1);
            zd::gl()->glViewport(0, 0, kOw, kOh);
            s.render();
            return target.image().convertToFormat(QImage::Format_RGB888);
        };
        const QImage corrected = render();
        for (int lens = 0; lens < 2; ++lens)
            for (Vertex &v : static_cast<SphereVertexBuffer *>(s.vertexBuffer(lens))->vertices)
                for (int ch = 0; ch < 3; ++ch) {
                    v.correction_coef[ch] = 1.0f;
                    v.correction_shift[ch] = 0.0f;
                }
        const QImage uncorrected = render();
        const double psnrOn = psnrRows(corrected, truth, rowFrom, rowTo);
        const double psnrOff = psnrRows(uncorrected, truth, rowFrom, rowTo);
        const double stepOn = colourStep(corrected), stepOff = colourStep(uncorrected);
        const std::string key = fx.name;
        qInfo().noquote() << key.c_str() << "| largest gain deviation" << gainDeviation << "offset" << offsetDeviation
                          << "| seam-view PSNR colour off" << psnrOff << "dB on" << psnrOn << "dB | colour step off"
                          << stepOff << "on" << stepOn;
        RecordProperty(key + "_colour_psnr",
                       QStringLiteral("%1 -> %2").arg(psnrOff, 0, 'f', 2).arg(psnrOn, 0, 'f', 2).toStdString());
        RecordProperty(key + "_colour_step",
                       QStringLiteral("%1 -> %2").arg(stepOff, 0, 'f', 2).arg(stepOn, 0, 'f', 2).toStdString());
        if (fx.lens1Filter.isEmpty()) {
            EXPECT_LT(gainDeviation, 0.03) << fx.name;
            EXPECT_LT(offsetDeviation, 0.02) << fx.name;
            EXPECT_GT(psnrOn, psnrOff - 0.1) << fx.name;
        } else {
            EXPECT_LT(stepOn, 0.6 * stepOff) << fx.name;
            EXPECT_GT(psnrOn, psnrOff) << fx.name;
        }
    }
}
