// The seam correctors that work on the lens meshes directly: the per-lens
// buffer stitcher (seam table from angular sample grids) and the mesh
// offset updaters (seam matches binned into the band grid), on standalone
// sphere meshes and ffmpeg's dual-fisheye picture.
#include "core/Profile.h"
#include "render/SphereVertexBuffer.h"
#include "render/Vertex.h"
#include "stitching/DynStitch.h"
#include "stitching/MeshOffsetUpdaters.h"
#include "testing/lens/LensFixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <memory>
#include <random>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr float kPi = 3.14159265f;

// A lens mesh as the two-lens view builds it at normal detail: 70 phi
// samples per ring, band of 9 rows from 80 to 100 degrees subdivided by 2.
std::unique_ptr<SphereVertexBuffer> lensMesh(int lens)
{
    auto b = std::make_unique<SphereVertexBuffer>(nullptr);
    b->setFineMesh(false);
    b->setLensIndex(lens);
    b->build(nullptr);
    return b;
}

// The two lens circles of ffmpeg's dual-fisheye picture, each in a picture
// of its own (960 x 960, centre in the middle, 90 degrees at 480 * 90 / 95).
Semisphere halfLens()
{
    Semisphere s;
    s.relative = true;
    s.rel_cx = s.rel_cy = 0.5f;
    s.rad_x = s.rad_y = float(480.0 * 90.0 / 95.0 / 960.0);
    return s;
}

} // namespace

TEST(DynStitch, SeamTableFindsWhereTheLensesAgree)
{
    const QString path = QString(ZD_TEST_MEDIA_DIR) + "/overlap/plain.yuv";
    ASSERT_TRUE(QFileInfo::exists(path));
    std::unique_ptr<AVFrame, void (*)(AVFrame *)> frame(zdtest::lens::readYuvFrame(path, 1920, 960),
                                                        [](AVFrame *f) { av_frame_free(&f); });
    // The luminance of each half, rows of 960 bytes.
    std::vector<uint8_t> pixels[2];
    GreyImage images[2];
    for (int lens = 0; lens < 2; ++lens) {
        for (int y = 0; y < 960; ++y)
            pixels[lens].insert(pixels[lens].end(), frame->data[0] + y * frame->linesize[0] + lens * 960,
                                frame->data[0] + y * frame->linesize[0] + lens * 960 + 960);
        images[lens] = {pixels[lens].data(), 960, 960};
    }
    const Semisphere pair[2] = {halfLens(), halfLens()};
    DynStitch stitch(pair);
    auto mesh0 = lensMesh(0);
    auto mesh1 = lensMesh(1);
    stitch.setVertexBuffer(0, mesh0.get());
    stitch.setVertexBuffer(1, mesh1.get());
    stitch.setImages(&images[0], &images[1]);
    stitch.computeSeamTable();
    ASSERT_EQ(stitch.seamTable.size(), 70u);
    EXPECT_EQ(stitch.seamTable.front(), stitch.seamTable.back());
    EXPECT_TRUE(stitch.previousSeamTable.empty());
    // Ten latitudes from 80 degrees in steps of 2: the lenses meet at 90,
    // where most angles find them (one in ten would by chance).
    int atSeam = 0;
    for (float v : stitch.seamTable) {
        EXPECT_GE(v, -10.0f * kPi / 180.0f - 1e-5f);
        EXPECT_LE(v, 8.0f * kPi / 180.0f + 1e-5f);
        atSeam += std::fabs(v) < 1e-5f;
    }
    EXPECT_GE(atSeam, 35) << "of 70";

    // A second table keeps the first as the previous one.
    const std::vector<float> first = stitch.seamTable;
    stitch.computeSeamTable();
    EXPECT_EQ(stitch.previousSeamTable, first);
}

TEST(DynStitch, InterpolationStaysInsideTheTable)
{
    const std::vector<float> table{0.1f, 0.3f, 0.5f, 0.1f};
    const float step = 2.0f * kPi / 3.0f;
    EXPECT_FLOAT_EQ(DynStitch::interpolateSeamTable(table, 2.0f * kPi - 1e-6f, false), 0.1f);
    EXPECT_NEAR(DynStitch::interpolateSeamTable(table, 0.5f * step, false), 0.2f, 1e-6);
    EXPECT_NEAR(DynStitch::interpolateSeamTable(table, 2.5f * step, false), 0.3f, 1e-5);
    // Angles outside one turn are wrapped, never read past the table.
    EXPECT_NEAR(DynStitch::interpolateSeamTable(table, -0.5f * step, false), 0.3f, 1e-4);
    EXPECT_NEAR(DynStitch::interpolateSeamTable(table, 4.0f * kPi + 0.5f * step, false), 0.2f, 1e-4);
    EXPECT_EQ(DynStitch::interpolateSeamTable({}, 1.0f, false), 0.0f);
    EXPECT_EQ(DynStitch::thetaFade(2.0f, 2.0f), 2.0f);
    EXPECT_EQ(DynStitch::thetaFade(2.0f, 0.5f), 0.0f);
    EXPECT_NEAR(DynStitch::thetaFade(2.0f, 3.0f * kPi / 8.0f), 1.0f, 1e-6);
}

TEST(DynStitch, OnlyTheVerticesAtTheCorrectedAngleMove)
{
    std::vector<uint8_t> grey(64 * 64, 100);
    const GreyImage image{grey.data(), 64, 64};
    const Semisphere pair[2] = {halfLens(), halfLens()};
    DynStitch stitch(pair);
    stitch.seamTable.assign(70, 0.05f);
    auto mesh = lensMesh(0);
    stitch.setVertexBuffer(0, mesh.get());
    std::vector<Vertex> vertices(2);
    for (Vertex &v : vertices) {
        v = mesh->vertices.front();
        v.theta = kPi / 2.0f;
    }
    vertices[0].phi = 4.74f;
    vertices[1].phi = 4.75f;
    // Without a picture nothing is touched.
    stitch.handleBuffer(0, 2, vertices.data());
    EXPECT_EQ(vertices[0].texCoordCorr[0], 0.0f);
    stitch.setImage(0, &image);
    stitch.handleBuffer(0, 2, vertices.data());
    EXPECT_NE(vertices[0].texCoordCorr[1], 0.0f);
    EXPECT_EQ(vertices[1].texCoordCorr[0], 0.0f);
    EXPECT_EQ(vertices[1].texCoordCorr[1], 0.0f);
    // Lens 1 reads the mirrored angle.
    std::vector<Vertex> lens1 = {vertices[1], vertices[1]};
    lens1[0].phi = 2.0f * kPi - 4.74f;
    stitch.setImage(1, &image);
    stitch.handleBuffer(1, 2, lens1.data());
    EXPECT_NE(lens1[0].texCoordCorr[1], 0.0f);
    EXPECT_EQ(lens1[1].texCoordCorr[1], 0.0f);

    // As the mesh's corrector it runs on the mesh's own vertices; the hook
    // of one that is gone does nothing.
    ASSERT_TRUE(bool(mesh->corrector));
    int moved = 0;
    mesh->applyCorrection(0);
    for (const Vertex &v : mesh->vertices)
        moved += v.texCoordCorr[0] != 0.0f || v.texCoordCorr[1] != 0.0f;
    EXPECT_GT(moved, 0);
    EXPECT_LT(moved, 20);
    auto fresh = lensMesh(0);
    {
        DynStitch other(pair);
        other.seamTable.assign(70, 0.05f);
        other.setImages(&image, &image);
        other.setVertexBuffer(0, fresh.get());
    }
    fresh->applyCorrection(0);
    for (const Vertex &v : fresh->vertices)
        ASSERT_EQ(v.texCoordCorr[0], 0.0f);
}

TEST(DynStitch, SampleGridsStayInsideThePicture)
{
    // A 4 x 4 picture whose lens circle is centred on its far corner: many
    // directions land past the last row and column.
    std::vector<uint8_t> grey(16, 10);
    grey.back() = 77;
    const GreyImage image{grey.data(), 4, 4};
    Semisphere corner = halfLens();
    corner.rel_cx = corner.rel_cy = 1.0f;
    const Semisphere pair[2] = {corner, corner};
    DynStitch stitch(pair);
    stitch.setImages(&image, &image);
    stitch.sampleSeamGrid(0, 0.8f, kPi / 2.0f);
    ASSERT_EQ(stitch.samples[0].size(), 400u);
    EXPECT_GT(std::count(stitch.samples[0].begin(), stitch.samples[0].end(), 77), 0);
    EXPECT_GT(stitch.meanBrightness[0], 10.0f);

    // Directions more than 5 % past the lens circle sample nothing.
    std::vector<uint8_t> lit(64 * 64, 10);
    const GreyImage picture{lit.data(), 64, 64};
    const Semisphere centred[2] = {halfLens(), halfLens()};
    DynStitch inside(centred);
    inside.setImages(&picture, &picture);
    inside.sampleSeamGrid(0, 0.8f, kPi / 2.0f);
    EXPECT_EQ(std::count(inside.samples[0].begin(), inside.samples[0].end(), 0), 0);
    inside.sampleSeamGrid(0, 0.8f, 1.64f);
    EXPECT_GT(std::count(inside.samples[0].begin(), inside.samples[0].end(), 0), 0);
    EXPECT_LT(std::count(inside.samples[0].begin(), inside.samples[0].end(), 0), 400);

    // The grid as a picture under the current folder.
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    stitch.sampleSeamGrid(1, 0.8f, kPi / 2.0f);
    EXPECT_TRUE(stitch.saveSampleImage(1, "a"));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/fragments/image_a_1.jpg"));
    QDir::setCurrent(previous);
}

// ---- Offset updaters ----

TEST(MeshOffsets, MatchWeight)
{
    struct Case {
        float a, b, c, d, divisor, weight;
    };
    const Case cases[] = {{1, 1, 1, 7, 1, 0}, {1, 1, 1, 5, 1, 0}, {2, 2, 5, 1, 1, 400}, {1, 1, 1, 20, 0, 0}};
    for (const Case &k : cases) {
        SeamMatch m;
        m.factorA = k.a;
        m.factorB = k.b;
        m.factorC = k.c;
        m.factorD = k.d;
        m.divisor = k.divisor;
        EXPECT_FLOAT_EQ(matchWeight(m), k.weight) << k.d << "/" << k.divisor;
    }
}

TEST(MeshOffsets, RingSmoothingWrapsAroundTheSeam)
{
    const int C = 9;
    QVector<QVector2D> a(C), b(C), outA(2 * C), outB(2 * C);
    for (int k = 0; k < C; ++k) {
        a[k] = QVector2D(float(k), float(10 * k));
        b[k] = QVector2D(float(-k), 0.0f);
    }
    averageFiveCircular(a, b, outA, outB, 1, C);
    EXPECT_FLOAT_EQ(outA[C].x(), (7 + 8 + 0 + 1 + 2) / 5.0f);
    EXPECT_FLOAT_EQ(outB[C].x(), -(7 + 8 + 0 + 1 + 2) / 5.0f);

    // Column 8 repeats column 0: the median ring has 8 distinct columns,
    // and column 0's window is 6, 7, 0, 1, 2 (never the repeat's -50).
    a[8] = QVector2D(-50.0f, 0.0f);
    runningMedianFive(a, b, outA, outB, 0, C);
    EXPECT_FLOAT_EQ(outA[0].x(), 2.0f);
    EXPECT_FLOAT_EQ(outA[8].x(), 2.0f);
    EXPECT_FLOAT_EQ(outA[4].x(), 4.0f);

    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    QVector<QVector2D> ra(31), rb(31), m1(31), m2(31), n1(31), n2(31);
    for (int k = 0; k < 31; ++k) {
        ra[k] = QVector2D(value(random), value(random));
        rb[k] = QVector2D(std::round(value(random) * 2.0f), value(random));
    }
    runningMedianFive(ra, rb, m1, m2, 0, 31);
    runningMedianFiveIndexed(ra, rb, n1, n2, 0, 31);
    EXPECT_EQ(m1, n1);
    EXPECT_EQ(m2, n2);
}

TEST(MeshOffsets, CellValues)
{
    QVector<OffsetSample> samples(3);
    samples[0].shiftPhi = 1.0f;
    samples[1].shiftPhi = 3.0f;
    samples[1].shiftTheta = 2.0f;
    samples[2].shiftPhi = 100.0f;
    EXPECT_EQ(medianShift({0, 1}, samples), QVector2D(2.0f, 1.0f));
    EXPECT_EQ(medianShift({}, samples), QVector2D());
    EXPECT_EQ(medianShift({0, 1, 2, 7}, samples), QVector2D(3.0f, 0.0f));
    // A sample right at the vertex weighs nothing.
    samples[0].match.phi0 = 1.0f;
    samples[0].weight = 5.0f;
    EXPECT_EQ(angleWeightedShift(1.0f, {0}, samples), QVector2D());
    EXPECT_EQ(angleWeightedShift(1.5f, {0}, samples), QVector2D(1.0f, 0.0f));
    std::vector<SeamMatch> matches(3);
    matches[0].phi0 = 1.0f;
    EXPECT_EQ(gaussianWeightedShift(1.0f, 0.0f, {0}, samples, matches), QVector2D(1.0f, 0.0f));
}

TEST(MeshOffsets, WeightedUpdatesBinTheMatchesIntoTheBand)
{
    auto mesh0 = lensMesh(0);
    auto mesh1 = lensMesh(1);
    OffsetsUpdating::LensBuffers buffers = [&](int lens) { return lens ? mesh1.get() : mesh0.get(); };
    WeightedOffsetsUpdating byLens(nullptr, buffers), byMedian(nullptr, buffers);
    const SeamBandGrid grid = SeamBandGrid::of(*mesh0);
    const int C = grid.columns();
    ASSERT_EQ(C, 139);
    ASSERT_EQ(byLens.offsets0.size(), 9 * C);

    // One match just past the seam on lens 0 (its column is the last, at
    // 2 pi), one half-way round; both on the middle row.
    SeamMatch seam, middle;
    seam.phi0 = 0.001f;
    seam.phi1 = 0.021f;
    middle.phi0 = kPi;
    middle.phi1 = kPi + 0.04f;
    for (SeamMatch *m : {&seam, &middle})
        m->theta0 = m->theta1 = kPi / 2.0f;
    const std::vector<SeamMatch> matches{seam, middle};
    byLens.updateOffsetsByLens(matches);
    byMedian.updateOffsetsByMedian(matches);
    EXPECT_EQ(byLens.ring, 1);
    for (int slot = 0; slot < 6; ++slot)
        EXPECT_EQ(byLens.history[slot], byMedian.history[slot]) << slot;
    const int row = 4;
    const QVector<QVector2D> &lens0 = byLens.history[0];
    EXPECT_NEAR(lens0[row * C + 0].x(), 0.01f, 1e-6);
    EXPECT_NEAR(lens0[row * C + C - 1].x(), 0.01f, 1e-6);
    EXPECT_NEAR(lens0[row * C + C / 2].x(), 0.02f, 1e-6);
    EXPECT_EQ(lens0[row * C + C / 4], QVector2D());

    // The temporal median of three results drops a stray one.
    byLens.updateOffsetsByLens({middle});
    byLens.updateOffsetsByLens(matches);
    EXPECT_EQ(byLens.ring, 0);
    byLens.temporalMedian(0);
    ASSERT_EQ(byLens.median[0].size(), 9 * C);
    EXPECT_NEAR(byLens.median[0][row * C].x(), 0.01f, 1e-6);
    byLens.temporalMedianWithFilters(1);
    EXPECT_EQ(byLens.filters[1].size(), 9 * C);

    // The weighted update keeps a match to its own extent.
    WeightedOffsetsUpdating weighted(nullptr, buffers);
    SeamMatch strong = middle;
    strong.factorA = strong.factorB = strong.factorC = 1.0f;
    strong.factorD = 20.0f;
    strong.extentA = strong.extentB = 0.1f;
    weighted.updateOffsets({strong});
    const QVector<QVector2D> &w0 = weighted.history[0];
    EXPECT_NEAR(w0[row * C + C / 2 + 1].x(), 0.02f, 1e-5);
    EXPECT_EQ(w0[row * C + C / 2 + 8], QVector2D());
}

TEST(MeshOffsets, DegenerateGridsAndStrayMatchesAreLeftOut)
{
    auto flat = std::make_unique<SphereVertexBuffer>(0.0f, 6.28f, 1, 2); // no phi interval
    OffsetsUpdating::LensBuffers none = [&](int) { return flat.get(); };
    WeightedOffsetsUpdating updater(nullptr, none);
    updater.updateOffsets({SeamMatch()});
    EXPECT_EQ(updater.ring, 0);
    EXPECT_TRUE(updater.history[0].isEmpty());

    auto mesh0 = lensMesh(0);
    auto mesh1 = lensMesh(1);
    GridOffsetsUpdating grid([&](int lens) { return lens ? mesh1.get() : mesh0.get(); });
    ASSERT_EQ(grid.results[0].size(), 72u);
    SeamMatch inside, below, around;
    inside.phi0 = 1.0f;
    inside.phi1 = 1.2f;
    inside.theta0 = inside.theta1 = kPi / 2.0f + 0.05f;
    below = inside;
    below.theta0 = below.theta1 = 0.5f;
    around = inside;
    around.phi0 = -7.0f;
    around.phi1 = 20.0f;
    grid.updateGrid({inside, below, around});
    // Lens 0 sees the match at column (2 pi - 1) / (2 pi / 72) = 60 and its
    // neighbours; the stray ones add nothing.
    EXPECT_NEAR(grid.results[0][60][1].x(), 0.1f, 1e-6);
    EXPECT_NEAR(grid.results[0][62][0].x(), 0.1f, 1e-6);
    EXPECT_EQ(grid.results[0][30][1], QVector2D());
    EXPECT_NEAR(grid.results[1][13][1].x(), 0.1f, 1e-6);
    EXPECT_EQ(grid.slot, 0);
}
