// The seam colour balancer's two-lens paths: the lens bands sampled along
// the rim of both fisheye circles and the per-stripe gains, on synthetic
// frames and on ffmpeg's dual-fisheye pictures of one scene with a known
// difference between the lenses.
#include "../render/RenderTestUtil.h"
#include "core/Source.h"
#include "stitching/SeamColorBalancer.h"
#include "testing/lens/LensFixtures.h"
#include "testing/media/DualFisheyeSource.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

using zdtest::render::FramePtr;

constexpr int kW = 1920;
constexpr int kH = 960;

// A planar 4:2:0 frame: luma `left` in the left half and `right` in the
// right half, chroma (u, v) per half likewise.
FramePtr halves(int w, int h, uint8_t left, uint8_t right, uint8_t uLeft = 128, uint8_t vLeft = 128,
                uint8_t uRight = 128, uint8_t vRight = 128)
{
    FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
    for (int r = 0; r < h; ++r) {
        std::memset(f->data[0] + r * f->linesize[0], left, size_t(w / 2));
        std::memset(f->data[0] + r * f->linesize[0] + w / 2, right, size_t(w - w / 2));
    }
    for (int r = 0; r < h / 2; ++r) {
        std::memset(f->data[1] + r * f->linesize[1], uLeft, size_t(w / 4));
        std::memset(f->data[1] + r * f->linesize[1] + w / 4, uRight, size_t(w / 2 - w / 4));
        std::memset(f->data[2] + r * f->linesize[2], vLeft, size_t(w / 4));
        std::memset(f->data[2] + r * f->linesize[2] + w / 4, vRight, size_t(w / 2 - w / 4));
    }
    return f;
}

FramePtr fixture(const char *name, int w = kW, int h = kH)
{
    const QString path = QString(ZD_TEST_MEDIA_DIR) + "/overlap/" + name + ".yuv";
    EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    return FramePtr(zdtest::lens::readYuvFrame(path, w, h));
}

// The rectangle (x, y, w, h) of `f` as a frame of its own (even x and y).
FramePtr crop(const AVFrame *f, int x, int y, int w, int h)
{
    FramePtr out = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
    for (int p = 0; p < 3; ++p) {
        const int d = p ? 2 : 1;
        for (int r = 0; r < h / d; ++r)
            std::memcpy(out->data[p] + r * out->linesize[p], f->data[p] + (y / d + r) * f->linesize[p] + x / d,
                        size_t(w / d));
    }
    return out;
}

// The dual-fisheye lenses, one picture of kW / 2 x kH per lens.
SourcePtr perLensSource()
{
    SourcePtr source = zdtest::dualFisheyeSource(kW / 2, kH);
    auto profile = std::make_shared<Profile>(*source->currentProfile());
    profile->lenses[0].rel_cx = profile->lenses[1].rel_cx = 0.5f;
    source->profile = profile;
    return source;
}

void run(SeamColorBalancer &b, const std::vector<AVFrame *> &frames)
{
    QVector<AVFrame *> list;
    for (AVFrame *f : frames)
        list.append(f);
    b.processFrames(list);
}

// The colour stripes of both lenses cell by cell, with each lens's stripe
// gains and offsets applied or not: per stripe and channel the mean of the
// cells both lenses sample, and the mean change the correction makes.
struct BandColours {
    double stripeDifference = 0.0; // mean |lens 0 - lens 1| of the stripe means
    double cellDifference = 0.0;   // mean |lens 0 - lens 1| of the cells
    double change = 0.0;           // mean |corrected - original| / mean original
};

BandColours bandColours(const SeamColorBalancer &b, bool corrected)
{
    const int n = b.stripeCount;
    const int hC = b.stripeRows / n;
    const int columns = b.stripeColumns;
    const std::vector<float> *gains[2][3] = {{&b.lens0.redGain, &b.lens0.greenGain, &b.lens0.blueGain},
                                             {&b.lens1.redGain, &b.lens1.greenGain, &b.lens1.blueGain}};
    const std::vector<float> *offsets[2][3] = {{&b.lens0.redOffset, &b.lens0.greenOffset, &b.lens0.blueOffset},
                                               {&b.lens1.redOffset, &b.lens1.greenOffset, &b.lens1.blueOffset}};
    BandColours out;
    double cells = 0.0, changed = 0.0, original = 0.0;
    int stripes = 0;
    for (int c = 0; c < 3; ++c) {
        const std::vector<uint8_t> *planes[2] = {&b.colourPlane(0, c), &b.colourPlane(1, c)};
        for (int s = 0; s < n; ++s) {
            double sum[2] = {0.0, 0.0};
            int count = 0;
            for (int q = s * hC; q < (s + 1) * hC; ++q) {
                for (int x = 0; x < columns; ++x) {
                    const size_t i = size_t(q * columns + x);
                    if (!(*planes[0])[i] || !(*planes[1])[i])
                        continue;
                    double v[2];
                    for (int l = 0; l < 2; ++l) {
                        const double raw = (*planes[l])[i];
                        v[l] = corrected ? raw * (*gains[l][c])[size_t(s)] + 255.0 * (*offsets[l][c])[size_t(s)] : raw;
                        sum[l] += v[l];
                        changed += std::fabs(v[l] - raw);
                        original += raw;
                    }
                    out.cellDifference += std::fabs(v[0] - v[1]);
                    cells += 1.0;
                    ++count;
                }
            }
            if (count) {
                out.stripeDifference += std::fabs(sum[0] - sum[1]) / count;
                ++stripes;
            }
        }
    }
    out.stripeDifference /= std::max(stripes, 1);
    out.cellDifference /= std::max(cells, 1.0);
    out.change = changed / std::max(original, 1.0);
    return out;
}

} // namespace

TEST(TwoLensBands, GeometryFollowsTheFrameLayout)
{
    struct Case {
        int w, h;
        bool disabled;
        int imageWidth, lumaBand, colourBand;
        float radialStep;
    };
    const Case cases[] = {
        {3840, 1920, false, 1920, 93, 80, 7.0f},
        {2160, 1080, false, 1080, 52, 45, 4.0f},
        {1920, 1920, true, 0, 0, 0, 7.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        SourcePtr source = zdtest::dualFisheyeSource(c.w, c.h);
        SeamColorBalancer b(source.get());
        FramePtr f = halves(c.w, c.h, 90, 90);
        run(b, {f.get()});
        EXPECT_TRUE(b.initialised);
        EXPECT_EQ(b.disabled, c.disabled);
        if (c.disabled) {
            // Every later call returns at once.
            run(b, {f.get()});
            EXPECT_TRUE(b.lens0.redGain.empty());
            continue;
        }
        EXPECT_EQ(b.imageWidth, c.imageWidth);
        EXPECT_EQ(b.imageHeight, c.h);
        EXPECT_EQ(b.lumaBandWidth, c.lumaBand);
        EXPECT_EQ(b.colourBandWidth, c.colourBand);
        EXPECT_EQ(b.lumaRadialStep, c.radialStep);
        EXPECT_EQ(b.lumaRows, 721);
        EXPECT_EQ(b.colourRows, 181);
        EXPECT_EQ(b.gridRows, 721);
        EXPECT_EQ(b.lens0.redGain.size(), 35u);
        EXPECT_EQ(b.lens1.lumaGain.size(), 35u);
    }
}

TEST(TwoLensBands, WaitsForACameraTypeAndKeepsItsFirstGeometry)
{
    SourcePtr source = zdtest::dualFisheyeSource(kW, kH);
    auto untyped = std::make_shared<Profile>(*source->currentProfile());
    untyped->camera.type = 0;
    auto typed = source->currentProfile();
    source->profile = untyped;
    SeamColorBalancer b(source.get());
    FramePtr f = halves(kW, kH, 90, 120);
    run(b, {f.get()});
    EXPECT_FALSE(b.initialised);
    EXPECT_TRUE(b.lens0.redGain.empty());

    source->profile = typed;
    run(b, {f.get()});
    ASSERT_TRUE(b.initialised);
    const std::vector<float> gains = b.lens1.lumaGain;
    ASSERT_EQ(gains.size(), 35u);

    // Another size is refused with one log line and leaves the geometry
    // and the last pass's lists as they were.
    zdtest::render::LogCapture log;
    FramePtr larger = halves(kW + 64, kH + 32, 10, 250);
    run(b, {larger.get()});
    run(b, {larger.get()});
    EXPECT_EQ(b.imageWidth, kW / 2);
    EXPECT_EQ(b.lens1.lumaGain, gains);
    EXPECT_EQ(log.messages().filter("not the 1920x960").size(), 1) << log.messages().join("\n").toStdString();
}

TEST(TwoLensBands, AbsoluteAndRelativeRecordsOfOneCircleSampleAlike)
{
    SourcePtr relative = zdtest::dualFisheyeSource(kW, kH);
    SourcePtr absolute = zdtest::dualFisheyeSource(kW, kH);
    auto profile = std::make_shared<Profile>(*absolute->currentProfile());
    for (int i = 0; i < 2; ++i) {
        Semisphere &l = profile->lenses[i];
        l.relative = false;
        l.cx = l.rel_cx * kW;
        l.cy = l.rel_cy * kH;
        l.radius = l.rad_x * kW;
    }
    absolute->profile = profile;
    SeamColorBalancer a(relative.get()), b(absolute.get());
    FramePtr f = halves(kW, kH, 80, 80);
    run(a, {f.get()});
    run(b, {f.get()});
    for (int lens = 0; lens < 2; ++lens) {
        EXPECT_EQ(a.lumaFramePositions[size_t(lens)], b.lumaFramePositions[size_t(lens)]);
        EXPECT_EQ(a.colourFramePositions[size_t(lens)], b.colourFramePositions[size_t(lens)]);
    }
    EXPECT_EQ(a.centre1, b.centre1);
    // Lens 1 of a side-by-side frame sits in the right half: its centre is
    // kept in frame pixels, its samples in the half's own.
    EXPECT_NEAR(a.centre1.x, 1440.0, 0.5);
    for (const cv::Point &p : a.lumaFramePositions[1])
        ASSERT_TRUE(p.x >= 0 && p.x < kW / 2) << p.x;
}

TEST(TwoLensBands, LensOneReadsTheRightHalfIntoMirroredCells)
{
    SourcePtr source = zdtest::dualFisheyeSource(kW, kH);
    SeamColorBalancer b(source.get());
    // Grey on the left; on the right luma 200 with a strong red.
    FramePtr f = halves(kW, kH, 60, 200, 128, 128, 128, 200);
    run(b, {f.get()});
    ASSERT_TRUE(b.initialised);
    ASSERT_FALSE(b.disabled);
    const int W = kW / 2;
    const int columns = b.lumaColumns;
    const auto &grid = b.lumaGrid(1);
    const auto &frame = b.lumaFramePositions[1];
    const auto &cells = b.lumaStripePositions[1];
    ASSERT_FALSE(frame.empty());
    for (size_t k = 0; k < frame.size(); k += 97) {
        const cv::Point p = frame[k];
        const size_t cell = size_t(columns * (cells[k].y + 1) - cells[k].x - 1);
        EXPECT_EQ(grid[cell], f->data[0] + f->linesize[0] * p.y + p.x + W) << k;
    }
    // Column 0 of a lens-1 row lands in the row's last cell.
    EXPECT_EQ(cells[0].x, 0);
    EXPECT_EQ(grid[size_t(columns * (cells[0].y + 1) - 1)], f->data[0] + f->linesize[0] * frame[0].y + frame[0].x + W);
    for (const uint8_t *p : b.lumaGrid(0))
        ASSERT_TRUE(*p == 60 || *p == 0);
    // Chroma comes from (y / 2, x / 2 + W / 2) of the right half: red well
    // above the other two; lens 0 stays grey.
    const int cell = b.stripeColumns * 10;
    EXPECT_GT(b.colourPlane(1, 0)[size_t(cell)], b.colourPlane(1, 1)[size_t(cell)] + 50);
    EXPECT_EQ(b.colourPlane(0, 0)[size_t(cell)], b.colourPlane(0, 2)[size_t(cell)]);
    // The luminance ratio of the two halves gives the luminance gains.
    EXPECT_NEAR(b.lens1.lumaGain[17], std::sqrt(60.0 / 200.0), 1e-3);
    EXPECT_NEAR(b.lens0.lumaGain[17], 1.0 / std::sqrt(60.0 / 200.0), 1e-3);
}

TEST(TwoLensBands, EveryFrameIsReadWithItsOwnLineSizes)
{
    SourcePtr source = zdtest::dualFisheyeSource(kW, kH);
    SeamColorBalancer b(source.get());
    FramePtr tight = halves(kW, kH, 50, 100);
    run(b, {tight.get()});
    ASSERT_NEAR(b.lens1.lumaGain[5], std::sqrt(0.5), 1e-3);
    // The same picture in rows 256 bytes longer.
    FramePtr wide = halves(kW + 256, kH, 0, 0);
    wide->width = kW;
    for (int r = 0; r < kH; ++r) {
        std::memset(wide->data[0] + r * wide->linesize[0], 100, size_t(kW / 2));
        std::memset(wide->data[0] + r * wide->linesize[0] + kW / 2, 50, size_t(kW / 2));
    }
    for (int p = 1; p < 3; ++p)
        for (int r = 0; r < kH / 2; ++r)
            std::memset(wide->data[p] + r * wide->linesize[p], 128, size_t(kW / 2));
    run(b, {wide.get()});
    EXPECT_NEAR(b.lens1.lumaGain[5], std::sqrt(2.0), 1e-3);
    for (const uint8_t *p : b.lumaGrid(1))
        ASSERT_TRUE(*p == 50 || *p == 0);
}

TEST(TwoLensBands, ColourValuesAreClampedAndScaledByTheLensFactors)
{
    struct Case {
        float r1;       // red factor of lens 1
        uint8_t y, v;   // right half
        uint8_t expect; // red of lens 1
    };
    const Case cases[] = {
        {1.0f, 250, 250, 255}, // 250 + 1.402 * 122 is clamped
        {1.0f, 5, 10, 0},      // 5 - 1.402 * 118 is clamped
        {0.5f, 100, 128, 50},  // both factors positive: applied
        {-1.0f, 100, 128, 100} // one factor not positive: none applied
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.r1 << " " << int(c.y) << " " << int(c.v));
        SourcePtr source = zdtest::dualFisheyeSource(kW, kH);
        auto profile = std::make_shared<Profile>(*source->currentProfile());
        profile->lenses[1].r = c.r1;
        source->profile = profile;
        SeamColorBalancer b(source.get());
        FramePtr f = halves(kW, kH, 100, c.y, 128, 128, 128, c.v);
        run(b, {f.get()});
        EXPECT_EQ(int(b.colourPlane(1, 0)[size_t(b.stripeColumns * 20 + 1)]), int(c.expect));
    }
}

TEST(TwoLensBands, BrightnessTest)
{
    SeamColorBalancer b(nullptr);
    FramePtr black = halves(64, 64, 0, 0);
    FramePtr grey = halves(64, 64, 31, 31);
    FramePtr empty = zdtest::render::newFrame(2, 2, AV_PIX_FMT_YUV420P);
    empty->width = empty->height = 0;
    EXPECT_FALSE(b.isBrightEnough(black.get()));
    EXPECT_TRUE(b.isBrightEnough(grey.get()));
    EXPECT_TRUE(b.isBrightEnough(empty.get()));
    EXPECT_TRUE(b.anyBrightEnough({black.get(), grey.get()}));
    EXPECT_FALSE(b.anyBrightEnough({black.get(), black.get()}));
}

// ---- Stripe gains ----

namespace {

// A balancer whose colour stripe is 4 x 5 cells, ready for channelGains.
struct StripeBench {
    explicit StripeBench(int type, float damping = 15.0f, float limit = 5.0f)
        : source(zdtest::dualFisheyeSource(kW, kH))
    {
        auto profile = std::make_shared<Profile>(*source->currentProfile());
        profile->correctionParams.type = type;
        profile->correctionParams.dampingValue = damping;
        profile->correctionParams.relationLimit = limit;
        source->profile = profile;
        balancer = std::make_unique<SeamColorBalancer>(source.get());
        balancer->stripeColumns = 4;
        balancer->stripeRows = 5;
    }
    void gains(uint8_t lens0, uint8_t lens1, float out[4], int filled = 20)
    {
        std::vector<uint8_t> p0(20, 0), p1(20, 0);
        std::fill_n(p0.begin(), filled, lens0);
        std::fill_n(p1.begin(), filled, lens1);
        balancer->channelGains(p1.data(), p0.data(), 0, 0, 4, 5, &out[0], &out[1], &out[2], &out[3]);
    }
    SourcePtr source;
    std::unique_ptr<SeamColorBalancer> balancer;
};

} // namespace

TEST(TwoLensStripeGains, RatioMode)
{
    StripeBench bench(0);
    float g[4]; // gain0, gain1, offset0, offset1
    bench.gains(100, 50, g);
    EXPECT_NEAR(g[1], 1.330f, 1e-3);
    EXPECT_NEAR(g[0], 0.752f, 1e-3);
    EXPECT_EQ(g[2], 0.0f);
    bench.gains(250, 10, g);
    EXPECT_NEAR(g[1], std::sqrt(5.0f), 1e-5);
    EXPECT_NEAR(g[0], 1.0f / std::sqrt(5.0f), 1e-5);
    // No samples in lens 1, or too few in either, is no measurement
    // rather than the limit.
    bench.gains(100, 0, g);
    EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]));
    bench.gains(100, 50, g, 9);
    EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]));
    bench.gains(100, 50, g, 10);
    EXPECT_NEAR(g[1], 1.330f, 1e-3);
}

TEST(TwoLensStripeGains, MeanAndDeviationMode)
{
    StripeBench bench(1);
    float g[4];
    bench.gains(100, 50, g);
    EXPECT_NEAR(g[0], 0.75f, 1e-5);
    EXPECT_NEAR(g[1], 1.5f, 1e-5);
    EXPECT_NEAR(g[2], 0.0f, 1e-6);
    EXPECT_NEAR(g[3], 0.0f, 1e-6);
    bench.gains(0, 0, g);
    EXPECT_TRUE(std::isnan(g[0]) && std::isnan(g[1]) && std::isnan(g[2]) && std::isnan(g[3]));
}

TEST(TwoLensStripeGains, SmoothingAlongTheClosedSeam)
{
    std::vector<float> lone(35, 1.0f);
    lone[2] = 9.0f;
    SeamColorBalancer::circularTrimmedMean(lone);
    for (float v : lone)
        EXPECT_FLOAT_EQ(v, 1.0f);
    // Entry 0 sees the last two entries of the circle.
    std::vector<float> wrap(35, 1.0f);
    wrap[0] = wrap[33] = wrap[34] = 7.0f;
    SeamColorBalancer::circularTrimmedMean(wrap);
    EXPECT_FLOAT_EQ(wrap[0], 5.0f);
    std::vector<float> ramp(35);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i);
    SeamColorBalancer::gaussianSmooth(ramp, 7.0f);
    EXPECT_FLOAT_EQ(ramp.front(), ramp.back());
    EXPECT_NEAR(ramp[17], 17.0f, 1e-4);
    // Lists shorter than the trimmed window are left as they are.
    std::vector<float> shortList{1.0f, 9.0f, 1.0f};
    SeamColorBalancer::circularTrimmedMean(shortList);
    EXPECT_EQ(shortList, (std::vector<float>{1.0f, 9.0f, 1.0f}));
}

TEST(TwoLensStripeGains, AStripeWithoutSamplesKeepsItsLastGain)
{
    SourcePtr source = zdtest::dualFisheyeSource(kW, kH);
    SeamColorBalancer b(source.get());
    FramePtr bright = fixture("brighter");
    run(b, {bright.get()});
    const std::vector<float> before = b.lens1.greenGain;
    ASSERT_EQ(before.size(), 35u);
    ASSERT_LT(before[12], 0.97f);

    // Lens 1 black over stripes 10 to 14 (about 50 degrees of the seam).
    const int hC = b.stripeRows / b.stripeCount;
    const int hL = b.gridRows / b.stripeCount;
    FramePtr cut = fixture("brighter");
    auto blacken = [&](const std::vector<cv::Point> &frame, const std::vector<cv::Point> &cells, int h) {
        for (size_t k = 0; k < frame.size(); ++k) {
            const int s = cells[k].y / h;
            if (s < 10 || s > 14)
                continue;
            const int x = frame[k].x + kW / 2, y = frame[k].y;
            cut->data[0][y * cut->linesize[0] + x] = 0;
            cut->data[1][(y / 2) * cut->linesize[1] + x / 2] = 128;
            cut->data[2][(y / 2) * cut->linesize[2] + x / 2] = 128;
        }
    };
    blacken(b.colourFramePositions[1], b.colourStripePositions[1], hC);
    blacken(b.lumaFramePositions[1], b.lumaStripePositions[1], hL);
    run(b, {cut.get()});
    for (int s = 11; s <= 13; ++s) {
        EXPECT_NEAR(b.lens1.greenGain[size_t(s)], before[size_t(s)], 0.01f) << s;
        EXPECT_NEAR(b.lens1.lumaGain[size_t(s)], before[size_t(s)], 0.05f) << s;
    }
}

// The figure of this balancer: how much closer the colours of the two
// lenses come across the overlap band once the stripe gains are applied,
// and how little they change a pair that already matches.
TEST(TwoLensStripeGains, GainsBringTheLensesTogether)
{
    for (int type : {1, 0}) {
        for (const char *name : {"brighter", "redgain", "plain"}) {
            SCOPED_TRACE(testing::Message() << name << " mode " << type);
            SourcePtr source = zdtest::dualFisheyeSource(kW, kH);
            auto profile = std::make_shared<Profile>(*source->currentProfile());
            profile->correctionParams.type = type;
            source->profile = profile;
            SeamColorBalancer b(source.get());
            FramePtr f = fixture(name);
            run(b, {f.get()});
            ASSERT_EQ(b.lens0.redGain.size(), 35u);
            const BandColours before = bandColours(b, false);
            const BandColours after = bandColours(b, true);
            const double reduction = 1.0 - after.stripeDifference / before.stripeDifference;
            std::printf("balance %-8s mode %d: stripe colour difference %.2f -> %.2f (%+.1f %%), cell difference "
                        "%.2f -> %.2f, change %.2f %%\n",
                        name, type, before.stripeDifference, after.stripeDifference, -100.0 * reduction,
                        before.cellDifference, after.cellDifference, 100.0 * after.change);
            if (std::strcmp(name, "plain") == 0)
                EXPECT_LE(after.change, 0.01);
            else
                EXPECT_GE(reduction, 0.5);
        }
    }
}

TEST(TwoLensStripeGains, StackedLensesGiveTheSideBySideGains)
{
    SourcePtr wide = zdtest::dualFisheyeSource(kW, kH);
    SeamColorBalancer sideBySide(wide.get());
    FramePtr pair = fixture("plain");
    FramePtr right = fixture("brighter");
    run(sideBySide, {right.get()});

    // The stacked picture (lens 0 above lens 1) is not a side-by-side
    // frame: on its own it turns the balancer off.
    SourcePtr tall = perLensSource();
    SeamColorBalancer stacked(tall.get());
    FramePtr both = fixture("stacked", kW / 2, 2 * kH);
    run(stacked, {both.get()});
    EXPECT_TRUE(stacked.disabled);

    // Its halves, and those of a side-by-side pair, are one frame per lens.
    SeamColorBalancer plainPerLens(tall.get());
    FramePtr top = crop(both.get(), 0, 0, kW / 2, kH);
    FramePtr bottom = crop(both.get(), 0, kH, kW / 2, kH);
    run(plainPerLens, {top.get(), bottom.get()});
    ASSERT_FALSE(plainPerLens.disabled);
    SeamColorBalancer plainSideBySide(wide.get());
    run(plainSideBySide, {pair.get()});
    EXPECT_EQ(plainPerLens.lens1.greenGain, plainSideBySide.lens1.greenGain);
    EXPECT_EQ(plainPerLens.lens0.redOffset, plainSideBySide.lens0.redOffset);

    SeamColorBalancer perLens(tall.get());
    FramePtr left = crop(right.get(), 0, 0, kW / 2, kH);
    FramePtr rightHalf = crop(right.get(), kW / 2, 0, kW / 2, kH);
    run(perLens, {left.get(), rightHalf.get()});
    EXPECT_EQ(perLens.lens0.redGain, sideBySide.lens0.redGain);
    EXPECT_EQ(perLens.lens1.lumaGain, sideBySide.lens1.lumaGain);
    EXPECT_EQ(perLens.lens1.blueOffset, sideBySide.lens1.blueOffset);
}
