// The four-sector rig's seam balancing without a display: the vignette
// model, the sector mappers, the per-vertex correction and the seam colour
// balancer on sector meshes laid out as the sectors strategy lays them.
#include "../render/RenderTestUtil.h"
#include "core/Source.h"
#include "render/SphereVertexBuffer.h"
#include "render/Vertex.h"
#include "stitching/SeamColorBalancer.h"
#include "stitching/SectorsMapper.h"
#include "stitching/VertexCorrection.h"
#include "stitching/VignetteModel.h"

#include <gtest/gtest.h>

#include <QtMath>
#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

using zdtest::render::FramePtr;

// Four sensors looking out along the middle of their sectors, their
// 120-degree equidistant image circles filling square pictures.
ProfilePtr reactorProfile(int sensors = 4)
{
    auto p = std::make_shared<Profile>(QStringLiteral("reactor"), VIEW_REACTOR);
    for (int i = 0; i < sensors; ++i) {
        CylSensor s;
        s.cx = 0.5f;
        s.cy = 0.5f;
        s.rad_x = 0.75f;
        s.rad_y = 0.75f;
        s.r = 1.0f + 0.1f * float(i);
        s.g = 1.0f;
        s.b = 0.9f;
        p->cylSensors.append(s);
    }
    return p;
}

SourcePtr sourceOf(const ProfilePtr &profile)
{
    auto s = std::make_shared<Source>();
    s->profile = profile;
    return s;
}

// The sector meshes of the strategy (no drawer, no display needed).
struct Meshes {
    explicit Meshes(int count = 4)
    {
        for (int i = 0; i < count; ++i) {
            auto *b = new SphereSectorVertexBuffer(0, 0, 15);
            b->configureSector(i, count);
            b->build(nullptr);
            owned.emplace_back(b);
            list.append(b);
        }
    }
    std::vector<std::unique_ptr<SphereSectorVertexBuffer>> owned;
    QVector<SharedVertexBuffer *> list;
};

// A planar 4:2:0 frame with the given luma and chroma everywhere.
FramePtr flatFrame(int w, int h, uint8_t y, uint8_t u = 128, uint8_t v = 128)
{
    FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
    for (int r = 0; r < h; ++r)
        std::memset(f->data[0] + r * f->linesize[0], y, size_t(w));
    for (int r = 0; r < h / 2; ++r) {
        std::memset(f->data[1] + r * f->linesize[1], u, size_t(w / 2));
        std::memset(f->data[2] + r * f->linesize[2], v, size_t(w / 2));
    }
    return f;
}

// A frame whose luma, U and V vary across the picture (and differ).
FramePtr patternFrame(int w, int h, int seed)
{
    FramePtr f = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            f->data[0][r * f->linesize[0] + c] = uint8_t((c * 7 + r * 3 + seed * 40) % 200 + 20);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            f->data[1][r * f->linesize[1] + c] = uint8_t((c * 5 + seed * 30) % 256);
            f->data[2][r * f->linesize[2] + c] = uint8_t((r * 9 + seed * 60) % 256);
        }
    return f;
}

} // namespace

// ---------------------------------------------------------------------------
// Vignette model

TEST(VignetteModel, CoefficientsAndRadiiFromTheProfileOrTheDefaults)
{
    // A g list missing: all three channels take the default polynomials,
    // and unset radii take their defaults.
    auto p = std::make_shared<Profile>(QStringLiteral("two"), VIEW_PANO);
    p->lenses[0].polyfit.coefficients[0] = {1, 2, 3};
    p->lenses[0].polyfit.coefficients[2] = {4, 5, 6};
    p->lenses[0].polyfit.am_p = 0;
    SourcePtr src = sourceOf(p);
    VignetteModel m(src.get(), 40.0f);
    ASSERT_EQ(m.coefficients[0].size(), 6u);
    EXPECT_DOUBLE_EQ(m.coefficients[0].back(), 1.04684);
    EXPECT_DOUBLE_EQ(m.coefficients[1].back(), 1.04211);
    EXPECT_DOUBLE_EQ(m.coefficients[2].back(), 1.01829);
    EXPECT_EQ(m.amP, 428);
    EXPECT_DOUBLE_EQ(m.minD, 594.21);
    EXPECT_DOUBLE_EQ(m.scale, 0.0);
    EXPECT_DOUBLE_EQ(m.norms[0], 1.0);
    // At d = gainRadius - amP the argument is 0: the gain is 1 / c0.
    const float d = float(m.gainRadius) - float(m.amP);
    EXPECT_NEAR(m.channelGain(m.coefficients[0], d, 0.0f, 0.0f, 0.0f, float(m.gainRadius)), 1.0 / 1.04684, 1e-5);
    const double min0 = m.minRadius, max0 = m.maxRadius, gain0 = m.gainRadius;
    m.setOffset(50.0f);
    EXPECT_DOUBLE_EQ(m.minRadius - min0, 10.0);
    EXPECT_DOUBLE_EQ(m.maxRadius - max0, 10.0);
    EXPECT_DOUBLE_EQ(m.gainRadius - gain0, 10.0);

    // A profile's own lists are taken whole.
    p->lenses[0].polyfit.coefficients[1] = {7, 8};
    VignetteModel own(src.get(), 40.0f);
    EXPECT_EQ(own.coefficients[1], (std::vector<double>{7, 8}));
}

TEST(VignetteModel, FourSectorRigGetsItsOwnSet)
{
    SourcePtr src = sourceOf(reactorProfile());
    VignetteModel m(src.get(), 40.0f);
    EXPECT_EQ(m.amP, 1100);
    EXPECT_DOUBLE_EQ(m.rads, 1626.8);
    EXPECT_DOUBLE_EQ(m.gainRadius, 1626.8 + 40.0);
    EXPECT_DOUBLE_EQ(m.coefficients[2].back(), 0.995738);
    // Fields the rig's set leaves alone still have a value.
    EXPECT_EQ(m.scale, 0.0);
    EXPECT_EQ(m.kLine, 0.0f);
}

// ---------------------------------------------------------------------------
// Sectors mapper

TEST(SectorsMapper, BandsAreTransposedGridsWithOutsideCellsBlack)
{
    Meshes meshes;
    SectorsMapper mapper;
    ASSERT_TRUE(mapper.init(*reactorProfile(), &meshes.list, 40, 200, 0.55f, 2.5915926f));
    // Sensor s's picture is a flat colour of its own; a frame too small for
    // the view is black outside.
    std::vector<cv::Mat> pictures;
    for (int s = 0; s < 4; ++s)
        pictures.emplace_back(64, 64, CV_8UC3, cv::Scalar(10 + s, 20 + s, 30 + s));
    const auto pairs = mapper.mapImages(pictures);
    ASSERT_EQ(pairs.size(), 4u);
    for (const auto &pair : pairs) {
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_EQ(pair[0].rows, 200);
        EXPECT_EQ(pair[0].cols, 40);
    }
    // The 120-degree circle covers the band only near the equator: the
    // top row (largest theta, near the bottom pole) is black, the middle
    // row is the sensor's colour.
    const cv::Mat &band = pairs[2][1];
    EXPECT_EQ(band.at<cv::Vec3b>(0, 20), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(band.at<cv::Vec3b>(100, 20), cv::Vec3b(12, 22, 32));

    // The neighbour's view of each shared band; out of range is refused.
    cv::Mat out;
    ASSERT_TRUE(mapper.edgeImage(0, 0, out));
    EXPECT_EQ(out.data, pairs[3][1].data);
    ASSERT_TRUE(mapper.edgeImage(3, 1, out));
    EXPECT_EQ(out.data, pairs[0][0].data);
    EXPECT_FALSE(mapper.edgeImage(4, 0, out));
    EXPECT_FALSE(mapper.edgeImage(0, 2, out));
    EXPECT_FALSE(mapper.edgeImage(-1, 0, out));
}

// Each call answers with its own four pairs: the list neither grows with
// every call nor goes on answering with the first call's pictures.
TEST(SectorsMapper, RepeatedMappingKeepsOnlyTheLatestPairs)
{
    Meshes meshes;
    SectorsMapper mapper;
    ASSERT_TRUE(mapper.init(*reactorProfile(), &meshes.list, 35, 175, 0.0f, float(M_PI)));
    std::vector<cv::Mat> pictures(4, cv::Mat(64, 64, CV_8UC3, cv::Scalar(50, 50, 50)));
    for (int i = 0; i < 50; ++i)
        mapper.mapImages(pictures);
    std::vector<cv::Mat> later(4, cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 90, 90)));
    const auto pairs = mapper.mapImages(later);
    EXPECT_EQ(pairs.size(), 4u);
    EXPECT_EQ(mapper.images.size(), 4u);
    cv::Mat edge;
    ASSERT_TRUE(mapper.edgeImage(1, 0, edge));
    EXPECT_EQ(edge.at<cv::Vec3b>(87, 17), cv::Vec3b(90, 90, 90));
}

// A rig with three sensor records has no four seams: the mapper refuses it
// and maps nothing, never reading a fourth record.
TEST(SectorsMapper, ShortSensorListIsRefused)
{
    Meshes meshes(3);
    SectorsMapper mapper;
    EXPECT_FALSE(mapper.init(*reactorProfile(3), &meshes.list, 5, 25, 0.0f, float(M_PI)));
    EXPECT_FALSE(mapper.isReady());
    std::vector<cv::Mat> pictures(4, cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(1)));
    EXPECT_TRUE(mapper.mapImages(pictures).empty());
    EXPECT_TRUE(mapper.mapSector(0).empty());
    FramePtr f = flatFrame(32, 32, 100);
    QVector<AVFrame *> frames(4, f.get());
    SeamBalanceState state;
    EXPECT_TRUE(mapper.mapFrame(&frames, 0, false, 0, nullptr, &state).empty());
    mapper.setSectorRecord(0, CylSensor());
    EXPECT_TRUE(mapper.sectorRecords().empty());
}

TEST(SectorsMapper, FrameBandsInGreyAndColourWithAndWithoutTheCache)
{
    Meshes meshes;
    SectorsMapper mapper;
    ASSERT_TRUE(mapper.init(*reactorProfile(), &meshes.list, 35, 175, 0.0f, float(M_PI)));
    std::vector<FramePtr> owned;
    QVector<AVFrame *> frames;
    for (int s = 0; s < 4; ++s) {
        owned.push_back(patternFrame(96, 96, s));
        frames.append(owned.back().get());
    }
    SeamBalanceState state;
    const cv::Mat grey = mapper.mapFrame(&frames, 1, false, 1, nullptr, &state);
    ASSERT_EQ(grey.type(), CV_8UC1);
    EXPECT_EQ(grey.rows, 175);
    EXPECT_EQ(grey.cols, 35);

    // Grey reads the luma plane only: other chroma, the same picture.
    FramePtr otherChroma = patternFrame(96, 96, 1);
    for (int r = 0; r < 48; ++r)
        std::memset(otherChroma->data[1] + r * otherChroma->linesize[1], 3, 48);
    QVector<AVFrame *> swapped = frames;
    swapped[1] = otherChroma.get();
    SeamBalanceState fresh;
    EXPECT_EQ(cv::norm(grey, mapper.mapFrame(&swapped, 1, false, 1, nullptr, &fresh), cv::NORM_INF), 0.0);

    // Colour with vignetting gains at or below 1 is the plain YUV to BGR
    // conversion of the sampled pixel.
    SourcePtr src = sourceOf(reactorProfile());
    VignetteModel model(src.get(), 40.0f);
    model.coefficients[0] = model.coefficients[1] = model.coefficients[2] = {2.0};
    const cv::Mat colour = mapper.mapFrame(&frames, 2, true, 0, &model, &state);
    ASSERT_EQ(colour.type(), CV_8UC3);
    const std::vector<int> &xs = state.mapXCache[4], &ys = state.mapYCache[4];
    int checked = 0;
    for (int i = 0; i < 35; i += 7) {
        for (int j = 0; j < 175; j += 11) {
            const int x = xs[size_t(i * 175 + j)], y = ys[size_t(i * 175 + j)];
            if (x < 0 || y < 0 || x >= 96 || y >= 96)
                continue;
            const AVFrame *f = frames[2];
            const double Y = f->data[0][y * f->linesize[0] + x];
            const double U = f->data[1][(y / 2) * f->linesize[1] + x / 2];
            const double V = f->data[2][(y / 2) * f->linesize[2] + x / 2];
            auto clamp = [](int v) { return std::min(255, std::max(0, v)); };
            const cv::Vec3b expected(uchar(clamp(int(Y + 1.772 * (U - 128)))),
                                     uchar(clamp(int(Y - 0.344 * (U - 128) - 0.714 * (V - 128)))),
                                     uchar(clamp(int(Y + 1.402 * (V - 128)))));
            // Walk cell (i, j) is shown at row 174 - j, column i.
            EXPECT_EQ(colour.at<cv::Vec3b>(174 - j, i), expected) << i << "," << j;
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);

    // With the cache marked valid the same bands come out.
    state.mapCacheValid = true;
    EXPECT_EQ(cv::norm(colour, mapper.mapFrame(&frames, 2, true, 0, &model, &state), cv::NORM_INF), 0.0);
    state.mapXCache[3].clear(); // a slot never filled is computed, not read
    const cv::Mat uncached = mapper.mapFrame(&frames, 1, false, 1, nullptr, &state);
    EXPECT_EQ(cv::norm(grey, uncached, cv::NORM_INF), 0.0);
    EXPECT_TRUE(mapper.mapFrame(&frames, 1, false, 2, nullptr, &state).empty()) << "band 2 has no slot";
}

// ---------------------------------------------------------------------------
// Vertex correction

namespace {

struct CorrectionFixture {
    CorrectionFixture()
        : source(sourceOf(reactorProfile()))
        , correction(source.get(), meshes.list.first())
    {
        state.sectorFactors = cv::Mat(3, 4, CV_32FC1, cv::Scalar(1.0f));
        state.frameWidth = 1000;
        state.frameHeight = 1000;
    }
    SphereSectorVertexBuffer &mesh(int i) { return *meshes.owned[size_t(i)]; }
    Meshes meshes;
    SourcePtr source;
    VertexCorrection correction;
    SeamBalanceState state;
};

} // namespace

// With the vignetting off and a table of ones every vertex gets the sensor's
// colour factors; a table of 2 fades to exactly 1 at the middle column,
// which both edges reach.
TEST(VertexCorrection, SeamGainsFadeFromTheEdgesToTheMiddle)
{
    CorrectionFixture f;
    SphereSectorVertexBuffer &m = f.mesh(1);
    f.state.gainTable = cv::Mat(17, 8, CV_32FC1, cv::Scalar(1.0f));
    f.correction.correctSector(m.vertexData(), &f.state, 1, m.vertexCount());
    for (const Vertex &v : m.vertices) {
        EXPECT_FLOAT_EQ(v.correction_coef[0], 1.1f);
        EXPECT_FLOAT_EQ(v.correction_coef[1], 1.0f);
        EXPECT_FLOAT_EQ(v.correction_coef[2], 0.9f);
    }
    EXPECT_FLOAT_EQ(f.state.sectorFactors.at<float>(0, 1), 1.1f);

    f.state.gainTable.setTo(2.0f);
    f.correction.correctSector(m.vertexData(), &f.state, 1, m.vertexCount());
    const int P = 100, m34 = 34;
    // Outermost fine column of either edge: the full seam gain.
    EXPECT_FLOAT_EQ(m.vertices[0].correction_coef[1], 2.0f);
    EXPECT_FLOAT_EQ(m.vertices[size_t(m.vertexCount() - 1)].correction_coef[1], 2.0f);
    // Middle column 7 (counter 17): gain exactly 1.
    const size_t middle7 = size_t(10 * P + 7 * m34);
    EXPECT_FLOAT_EQ(m.vertices[middle7].correction_coef[1], 1.0f);
    EXPECT_FLOAT_EQ(m.vertices[middle7 + 20].correction_coef[1], 1.0f);
}

TEST(VertexCorrection, GainRowsCoverEachColumnWithoutSpillingPastTheMesh)
{
    struct Case {
        int rows;
        int fineRun; // vertices per fine run (the shorter ones)
    };
    for (const Case c : {Case{25, 4}, Case{17, 5}, Case{7, 14}}) {
        CorrectionFixture f;
        SphereSectorVertexBuffer &m = f.mesh(3);
        const int n = m.vertexCount();
        // Guard vertices after the mesh must stay as they are.
        std::vector<Vertex> vertices(m.vertices);
        Vertex guard{};
        guard.correction_coef[0] = -7.0f;
        vertices.resize(size_t(n + 200), guard);
        for (int i = 0; i < n; ++i)
            vertices[size_t(i)].correction_coef[0] = -5.0f;
        f.state.gainTable = cv::Mat(c.rows, 8, CV_32FC1, cv::Scalar(1.5f));
        f.correction.correctSector(vertices.data(), &f.state, 3, n);
        for (int i = n; i < n + 200; ++i)
            ASSERT_EQ(vertices[size_t(i)].correction_coef[0], -7.0f) << c.rows << " rows wrote past the mesh";
        // Every vertex of every fine column is written.
        for (int i = 0; i < 10 * 100; ++i)
            ASSERT_NE(vertices[size_t(i)].correction_coef[0], -5.0f) << c.rows << " rows, vertex " << i;
        for (int i = n - 10 * 100; i < n; ++i)
            ASSERT_NE(vertices[size_t(i)].correction_coef[0], -5.0f) << c.rows << " rows, vertex " << i;
        EXPECT_EQ(f.state.verticesPerRow, c.fineRun);
        EXPECT_EQ(f.state.fineColumns, 10);
        if (c.rows == 25) // middle runs of 1: the last 9 of each middle column keep theirs
            EXPECT_EQ(vertices[size_t(10 * 100 + 33)].correction_coef[0], -5.0f);
    }
}

TEST(VertexCorrection, PositionsAreCollectedOnceAndBadInputChangesNothing)
{
    CorrectionFixture f;
    f.state.gainTable = cv::Mat(17, 8, CV_32FC1, cv::Scalar(1.0f));
    for (int round = 0; round < 3; ++round)
        for (int s = 0; s < 4; ++s)
            f.correction.correctSector(f.mesh(s).vertexData(), &f.state, s, f.mesh(s).vertexCount());
    EXPECT_TRUE(f.state.positionsComplete);
    EXPECT_EQ(f.state.vertexPositions.size(), 8u);
    EXPECT_EQ(f.state.vertexPositions.front().size(), 1000u);
    // Corrections of every frame set add no more lists.
    EXPECT_EQ(f.state.texCorrections.size(), 8u);

    const std::vector<Vertex> before = f.mesh(0).vertices;
    f.correction.correctSector(f.mesh(0).vertexData(), &f.state, 4, f.mesh(0).vertexCount());
    f.correction.correctSector(f.mesh(0).vertexData(), &f.state, -1, f.mesh(0).vertexCount());
    EXPECT_EQ(std::memcmp(before.data(), f.mesh(0).vertexData(), before.size() * sizeof(Vertex)), 0);

    // A state without its factor table (no balancer pass yet) gets one
    // instead of a write out of bounds.
    SeamBalanceState bare;
    f.correction.correctSector(f.mesh(2).vertexData(), &bare, 2, f.mesh(2).vertexCount());
    ASSERT_EQ(bare.sectorFactors.rows, 3);
    EXPECT_FLOAT_EQ(bare.sectorFactors.at<float>(0, 2), 1.2f);
}

namespace {

// One lens of a two-lens sphere in its coarse layout: 8 cap rows of 70
// vertices, then 9 band rows of 139.
struct LensFixture {
    LensFixture()
        : profile(std::make_shared<Profile>(QStringLiteral("two"), VIEW_PANO))
        , source(sourceOf(profile))
        , correction(source.get(), &mesh)
    {
        profile->lenses[1].r = 1.2f;
        profile->lenses[1].g = 1.0f;
        profile->lenses[1].b = -0.8f;
        mesh.setFineMesh(false);
        mesh.build(nullptr);
        state.frameWidth = 1000;
        state.frameHeight = 1000;
    }
    void setGains(int n, float gain, float offset)
    {
        state.redGain.assign(size_t(n), gain);
        state.greenGain = state.blueGain = state.redGain;
        state.redOffset.assign(size_t(n), offset);
        state.greenOffset = state.blueOffset = state.redOffset;
    }
    float slope(int c) const { return correction.model.levelSlope[c]; }
    ProfilePtr profile;
    SourcePtr source;
    SphereVertexBuffer mesh{nullptr};
    VertexCorrection correction;
    LensCorrectionState state;
};

} // namespace

// Without vignetting the interior takes the lens colour factors, the outer
// cap rows fade the seam gains and offsets towards 1 and 0 row by row, and
// the band rows take them whole.
TEST(VertexCorrection, LensSeamGainsFadeTowardsTheInterior)
{
    LensFixture f;
    ASSERT_EQ(f.mesh.vertexCount(), 8 * 70 + 9 * 139);
    const float X[3] = {1.2f, 1.0f, 0.8f};
    struct Case {
        float gain, offset;
        size_t vertex;
        float expectedGain, expectedShift; // before the colour factor and slope
    };
    const Case cases[] = {
        {1.0f, 0.0f, 0, 1.0f, 0.0f},            // interior
        {1.0f, 0.0f, 7 * 70 + 3, 1.0f, 0.0f},   // outermost cap row
        {2.0f, 0.5f, 5 * 70 + 69, 1.0f, 0.0f},  // the fade has ended: interior
        {2.0f, 0.5f, 6 * 70 + 10, 1.5f, 0.25f}, // second fade step
        {2.0f, 0.5f, 7 * 70 + 10, 2.0f, 0.5f},  // first fade step
        {2.0f, 0.5f, 560 + 139 * 8 + 138, 2.0f, 0.5f},
    };
    for (const Case &c : cases) {
        f.setGains(35, c.gain, c.offset);
        f.state.gainCacheValid = false;
        f.state.gainCache.clear();
        f.correction.correct(f.mesh.vertexData(), &f.state, 1);
        const Vertex &v = f.mesh.vertices[c.vertex];
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_FLOAT_EQ(v.correction_coef[ch], c.expectedGain * X[ch] * f.slope(ch)) << c.vertex;
            if (c.vertex >= 6 * 70) {
                EXPECT_FLOAT_EQ(v.correction_shift[ch], c.expectedShift * X[ch] * f.slope(ch)) << c.vertex;
            }
        }
    }
    EXPECT_TRUE(f.state.gainCacheValid);
    EXPECT_EQ(f.state.gainCache.size() % 3, 0u);

    // Lens 0 walks the seam lists backwards.
    f.setGains(35, 1.0f, 0.0f);
    for (int k = 0; k < 35; ++k)
        f.state.redGain[size_t(k)] = 1.0f + float(k);
    f.profile->lenses[0] = f.profile->lenses[1];
    for (int lens : {0, 1}) {
        f.correction.correct(f.mesh.vertexData(), &f.state, lens);
        const float k = lens == 0 ? 31.0f : 3.0f;
        EXPECT_FLOAT_EQ(f.mesh.vertices[560 + 4 * 3].correction_coef[0], (1.0f + k) * 1.2f * f.slope(0)) << lens;
    }
}

// Gain lists whose runs reach past the mesh (few wide entries, or more
// entries than a ring has vertices) and short side lists write nothing past
// the lens buffer's vertices.
TEST(VertexCorrection, LensGainListsNeverWritePastTheMesh)
{
    for (int n : {3, 200}) {
        LensFixture f;
        f.setGains(n, 1.5f, 0.1f);
        f.state.blueGain.resize(1);
        f.state.greenOffset.clear();
        const int count = f.mesh.vertexCount();
        std::vector<Vertex> vertices(f.mesh.vertices);
        Vertex guard{};
        guard.correction_coef[0] = guard.correction_shift[0] = -7.0f;
        vertices.resize(size_t(count + 300), guard);
        f.correction.correct(vertices.data(), &f.state, 1);
        for (int i = count; i < count + 300; ++i) {
            ASSERT_EQ(vertices[size_t(i)].correction_coef[0], -7.0f) << n << " entries wrote past the mesh";
            ASSERT_EQ(vertices[size_t(i)].correction_shift[0], -7.0f) << n;
        }
        // The last band vertex is reached by the last entry; its missing
        // blue gain counts as 1.
        EXPECT_FLOAT_EQ(vertices[size_t(count - 1)].correction_coef[2], 0.8f * f.slope(2)) << n;
        // A cached second run gives the same; a new offset drops the cache.
        const std::vector<Vertex> first(vertices.begin(), vertices.begin() + count);
        f.correction.correct(vertices.data(), &f.state, 1);
        EXPECT_EQ(std::memcmp(first.data(), vertices.data(), first.size() * sizeof(Vertex)), 0) << n;
        f.profile->lenses[1].polyfit.offset_r = 55.0f;
        f.correction.correct(vertices.data(), &f.state, 1);
        EXPECT_EQ(f.state.lastOffset, 55.0f);
        EXPECT_TRUE(f.state.gainCacheValid);
    }
}

// ---------------------------------------------------------------------------
// Seam colour balancer

TEST(SeamColorBalancer, BuiltWithTheSensorTablesSoTheFirstCorrectionIsInBounds)
{
    SourcePtr src = sourceOf(reactorProfile());
    SeamColorBalancer b(src.get());
    EXPECT_TRUE(b.state.gainTable.empty());
    ASSERT_EQ(b.state.sectorFactors.rows, 3);
    ASSERT_EQ(b.state.sectorFactors.cols, 4);
    EXPECT_FLOAT_EQ(b.state.sectorFactors.at<float>(0, 3), 1.3f);
    EXPECT_EQ(b.state.sectorCentres.size(), 4u);
}

TEST(SeamColorBalancer, FrameCountPicksTheLayout)
{
    auto profile = std::make_shared<Profile>(QStringLiteral("two"), 0);
    SourcePtr src = sourceOf(profile);
    FramePtr wide = flatFrame(3840, 1920, 100);
    FramePtr square = flatFrame(1920, 1920, 100);
    {
        // Camera type 0: the set-up waits for a type.
        SeamColorBalancer b(src.get());
        b.processFrames({wide.get()});
        EXPECT_FALSE(b.initialised);
        profile->camera.type = VIEW_PANO;
        b.processFrames({wide.get()});
        EXPECT_TRUE(b.initialised);
        EXPECT_FALSE(b.disabled);
        EXPECT_EQ(b.imageWidth, 1920);
        EXPECT_EQ(b.imageHeight, 1920);
    }
    {
        SeamColorBalancer b(src.get());
        b.processFrames({square.get()});
        EXPECT_TRUE(b.disabled);
        b.processFrames({wide.get()});
        EXPECT_EQ(b.imageWidth, 0);
    }
    {
        SeamColorBalancer b(src.get());
        b.processFrames({square.get(), square.get(), square.get()});
        EXPECT_FALSE(b.initialised);
        EXPECT_TRUE(b.state.gainTable.empty());
    }
}

TEST(SeamColorBalancer, SegmentGainsMeetAtTheGeometricMeanWithinTheirLimits)
{
    SourcePtr src = sourceOf(reactorProfile());
    SeamColorBalancer b(src.get());
    struct Case {
        int a, bb;
        float gainA, gainB;
    };
    const Case cases[] = {
        {100, 100, 1.0f, 1.0f},
        {120, 100, float(1.0 / std::sqrt(1.2)), float(std::sqrt(1.2))},
        // Each gain held in its own direction: the brighter side is never
        // made brighter.
        {250, 10, 0.7f, 1.7f},
        {10, 250, 1.7f, 0.7f},
    };
    for (const Case &c : cases) {
        float gA = 0, gB = 0;
        b.segmentGains(cv::Mat(10, 5, CV_8UC1, cv::Scalar(c.a)), cv::Mat(10, 5, CV_8UC1, cv::Scalar(c.bb)),
                       cv::Rect(0, 0, 5, 10), &gA, &gB);
        EXPECT_NEAR(gA, c.gainA, 1e-5) << c.a << "/" << c.bb;
        EXPECT_NEAR(gB, c.gainB, 1e-5) << c.a << "/" << c.bb;
    }
    float gA, gB;
    b.segmentGains(cv::Mat::zeros(4, 4, CV_8UC1), cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), cv::Rect(0, 0, 4, 4), &gA,
                   &gB);
    EXPECT_TRUE(std::isnan(gA) && std::isnan(gB)) << "a black segment has no mean";

    // 175-row bands: 17 segments of 10 rows, the last 5 rows in none.
    cv::Mat A(175, 35, CV_8UC1, cv::Scalar(100)), B(175, 35, CV_8UC1, cv::Scalar(100));
    A.rowRange(170, 175).setTo(250);
    A.rowRange(160, 170).setTo(144);
    cv::Mat raw(17, 8, CV_32FC1, cv::Scalar(0)), perChannel(17, 8, CV_32FC3, cv::Scalar::all(0));
    b.seamGains(raw, perChannel, A, B, 2);
    EXPECT_FLOAT_EQ(raw.at<float>(0, 5), 1.0f);
    EXPECT_NEAR(raw.at<float>(16, 5), 1.0f / 1.2f, 1e-5);
    EXPECT_NEAR(raw.at<float>(16, 4), 1.2f, 1e-5);
    EXPECT_FLOAT_EQ(raw.at<float>(16, 0), 0.0f) << "other seams untouched";
}

TEST(SeamColorBalancer, ColumnsAreSmoothedAndAveragedOverTime)
{
    cv::Mat t(17, 1, CV_32FC1, cv::Scalar(1.0f));
    t.at<float>(2, 0) = 9.0f;
    t.at<float>(16, 0) = 4.0f;
    SeamColorBalancer::columnTrimmedMean(t);
    for (int r = 0; r <= 12; ++r)
        EXPECT_FLOAT_EQ(t.at<float>(r, 0), 1.0f) << "a lone 9 is trimmed away, row " << r;
    EXPECT_FLOAT_EQ(t.at<float>(16, 0), 4.0f) << "the last four rows keep their values";

    SourcePtr src = sourceOf(reactorProfile());
    SeamColorBalancer b(src.get());
    cv::Mat avg;
    for (int i = 0; i < 3; ++i)
        avg = b.averageGainTables(cv::Mat(17, 8, CV_32FC1, cv::Scalar(float(i))));
    EXPECT_FLOAT_EQ(avg.at<float>(5, 5), 1.0f);
    for (int i = 3; i < 8; ++i)
        avg = b.averageGainTables(cv::Mat(17, 8, CV_32FC1, cv::Scalar(float(i))));
    EXPECT_FLOAT_EQ(avg.at<float>(5, 5), 4.0f) << "tables 1 to 7";
    // A table of another shape starts a new history rather than mixing.
    avg = b.averageGainTables(cv::Mat(17, 6, CV_32FC1, cv::Scalar(2.0f)));
    EXPECT_FLOAT_EQ(avg.at<float>(0, 0), 2.0f);
}

// Four sectors, sector 1 brighter by 20 %: its two seams pull both sides
// toward each other, the other two seams stay at 1. With the balancer's
// switch off the table is all ones and the sensor factors are set up.
TEST(SeamColorBalancer, BrightenedSectorPullsItsSeamsTogether)
{
    ProfilePtr profile = reactorProfile();
    SourcePtr src = sourceOf(profile);
    Meshes meshes;
    SectorsMapper mapper;
    ASSERT_TRUE(mapper.init(*profile, &meshes.list, 35, 175, 0.0f, float(M_PI)));
    std::vector<FramePtr> owned;
    QVector<AVFrame *> frames;
    for (int s = 0; s < 4; ++s) {
        owned.push_back(flatFrame(128, 128, s == 1 ? 120 : 100));
        frames.append(owned.back().get());
    }
    SeamColorBalancer b(src.get());
    b.mapper = &mapper;
    for (int pass = 0; pass < 3; ++pass)
        b.processFrames(frames);
    ASSERT_EQ(b.state.gainTable.rows, 17);
    ASSERT_EQ(b.state.gainTable.cols, 8);
    EXPECT_TRUE(b.state.mapCacheValid);
    const float down = float(1.0 / std::sqrt(1.2)), up = float(std::sqrt(1.2));
    // Segments near the poles lie outside the sensors' 120-degree circles:
    // no measure there, gain 1.
    EXPECT_FLOAT_EQ(b.state.gainTable.at<float>(16, 3), 1.0f);
    for (int r : {5, 6, 7}) {
        EXPECT_NEAR(b.state.gainTable.at<float>(r, 3), down, 1e-4) << "sector 1 at seam 1, row " << r;
        EXPECT_NEAR(b.state.gainTable.at<float>(r, 2), up, 1e-4) << "sector 0 at seam 1";
        EXPECT_NEAR(b.state.gainTable.at<float>(r, 4), down, 1e-4) << "sector 1 at seam 2";
        EXPECT_NEAR(b.state.gainTable.at<float>(r, 5), up, 1e-4) << "sector 2 at seam 2";
        EXPECT_NEAR(b.state.gainTable.at<float>(r, 0), 1.0f, 1e-4);
        EXPECT_NEAR(b.state.gainTable.at<float>(r, 7), 1.0f, 1e-4);
    }

    // Another frame size invalidates the projections.
    FramePtr bigger = flatFrame(160, 160, 100);
    QVector<AVFrame *> resized = frames;
    resized[0] = bigger.get();
    b.processFrames(resized);
    EXPECT_EQ(b.state.mapXCache[0].size(), size_t(35 * 175));
    EXPECT_TRUE(b.state.mapCacheValid);

    SeamColorBalancer off(src.get());
    off.mapper = &mapper;
    off.analyse = false;
    off.processFrames(frames);
    EXPECT_EQ(cv::countNonZero(off.state.gainTable != 1.0f), 0);
    EXPECT_EQ(off.state.gainTable.size(), cv::Size(8, 17));
    EXPECT_EQ(off.state.sectorFactors.cols, 4);
    EXPECT_EQ(off.state.frameWidth, 128);
}
