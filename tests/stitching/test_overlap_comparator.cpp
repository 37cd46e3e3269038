// The overlap comparator: window shift search on strips and pointer grids,
// its smoothing and history, and the corrections it derives, on synthetic
// strips and on ffmpeg's dual-fisheye pictures with a known shift of lens 1.
#include "../render/RenderTestUtil.h"
#include "core/Source.h"
#include "stitching/OverlapComparator.h"
#include "stitching/SeamColorBalancer.h"
#include "testing/lens/LensFixtures.h"
#include "testing/media/DualFisheyeSource.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using zdtest::render::FramePtr;

// A strip of smooth random texture (blobs a few pixels wide), values 40..220.
cv::Mat texture(int rows, int columns, int seed = 7)
{
    cv::Mat small(rows / 4 + 2, columns / 4 + 2, CV_8UC1);
    cv::RNG rng(static_cast<uint64>(seed));
    rng.fill(small, cv::RNG::UNIFORM, 40, 220);
    cv::Mat big;
    cv::resize(small, big, cv::Size(columns + 8, rows + 8), 0, 0, cv::INTER_CUBIC);
    return big(cv::Rect(4, 4, columns, rows)).clone();
}

// Pointers to every pixel of `m`, row-major.
std::vector<const uint8_t *> pointers(const cv::Mat &m)
{
    std::vector<const uint8_t *> out;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c)
            out.push_back(m.ptr<uint8_t>(r) + c);
    return out;
}

} // namespace

TEST(OverlapComparator, IdenticalStripsHaveNoShift)
{
    OverlapComparator comparator(nullptr);
    const cv::Mat strip = texture(200, 40);
    std::vector<float> shifts;
    comparator.findShifts(strip, strip, shifts);
    ASSERT_EQ(shifts.size(), 39u); // a window of 8 rows fits 39 block rows of 5
    for (float s : shifts)
        EXPECT_EQ(s, 0.0f);

    const std::vector<const uint8_t *> grid = pointers(strip);
    LensCorrectionState a, b;
    comparator.findWindowShifts(grid.data(), grid.data(), shifts, a, b, strip.rows, strip.cols, 35);
    ASSERT_EQ(shifts.size(), 40u);
    for (float s : shifts)
        EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(comparator.blockRows.size(), 40u);
    EXPECT_EQ(comparator.blockRows[1], 9);
}

TEST(OverlapComparator, FlatOrShiftedStrips)
{
    OverlapComparator comparator(nullptr);
    // Without texture every block row gives no shift.
    const cv::Mat flat(200, 40, CV_8UC1, cv::Scalar(120));
    std::vector<float> shifts;
    comparator.findShifts(flat, flat, shifts);
    for (float s : shifts)
        EXPECT_EQ(s, 0.0f);

    // B's content 6 columns right of A's: each strip moves by 3.
    const cv::Mat wide = texture(200, 60);
    const cv::Mat A = wide(cv::Rect(10, 0, 40, 200)).clone();
    const cv::Mat B = wide(cv::Rect(4, 0, 40, 200)).clone();
    comparator.findShifts(A, B, shifts);
    ASSERT_FALSE(shifts.empty());
    std::vector<float> sorted = shifts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], -3.0f, 0.5f);
    // Collecting every window's score and choosing after smoothing the
    // scores finds it within a step (the smoothing leans to the middle).
    OverlapComparator collecting(nullptr);
    collecting.scoreMode = 2;
    collecting.findShifts(A, B, shifts);
    sorted = shifts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], -3.0f, 1.0f);

    // Through the pointer grids only the shifts of one sign count.
    const std::vector<const uint8_t *> a = pointers(A), b = pointers(B);
    LensCorrectionState ra, rb;
    OverlapComparator grids(nullptr);
    grids.findWindowShifts(a.data(), b.data(), shifts, ra, rb, 200, 40, 35);
    for (float s : shifts)
        EXPECT_EQ(s, 0.0f);
    grids.findWindowShifts(b.data(), a.data(), shifts, ra, rb, 200, 40, 35);
    sorted = shifts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], 3.0f, 0.5f);
}

TEST(OverlapComparator, HistoryAveragesTheLastFiveResults)
{
    OverlapComparator comparator(nullptr);
    std::vector<float> list;
    for (int i = 1; i <= 7; ++i) {
        list = {float(i), float(10 * i)};
        comparator.averageShifts(list);
    }
    // Results 3 to 7.
    EXPECT_FLOAT_EQ(list[0], 5.0f);
    EXPECT_FLOAT_EQ(list[1], 50.0f);
    // Rows of the four-sector settings keep their own; rows outside are
    // left as they are.
    comparator.applyReactorSettings();
    list = {2.0f};
    comparator.averageRowShifts(list, 3);
    list = {4.0f};
    comparator.averageRowShifts(list, 3);
    EXPECT_FLOAT_EQ(list[0], 3.0f);
    list = {4.0f};
    comparator.averageRowShifts(list, 4);
    EXPECT_FLOAT_EQ(list[0], 4.0f);
}

TEST(OverlapComparator, Geometry)
{
    const cv::Point2d c(100, 100);
    struct Case {
        cv::Point2d p;
        float angle;
    };
    const Case cases[] = {{{110, 100}, 90.0f}, {{90, 100}, 270.0f}, {{100, 100}, 0.0f}, {{100, 110}, 0.0f},
                          {{100, 90}, 180.0f}, {{110, 110}, 45.0f}, {{90, 110}, 315.0f}};
    for (const Case &k : cases)
        EXPECT_NEAR(OverlapComparator::polarAngle(k.p, c), k.angle, 1e-4) << k.p;

    int seam[4] = {-1, -1, -1, -1};
    OverlapComparator::seamSlots(6, 7, &seam[0], &seam[1], &seam[2], &seam[3]);
    EXPECT_EQ(std::vector<int>(seam, seam + 4), (std::vector<int>{5, 6, 2, 3}));
    OverlapComparator::seamSlots(0, 1, &seam[0], &seam[1], &seam[2], &seam[3]);
    EXPECT_EQ(std::vector<int>(seam, seam + 4), (std::vector<int>{7, 0, 3, 0}));
    OverlapComparator::seamSlots(1, 2, &seam[0], &seam[1], &seam[2], &seam[3]);
    EXPECT_EQ(std::vector<int>(seam, seam + 4), (std::vector<int>{7, 0, 3, 0}));
}

TEST(OverlapComparator, CorrectionsStayInsideTheirLists)
{
    OverlapComparator comparator(nullptr);
    LensCorrectionState record;
    record.centre = {0.0f, 0.0f};
    record.frameHeight = 1000;
    record.positions = {{1, 1}, {1, -1}, {-1, -1}};
    // Fewer than two match points give no spacing: no corrections.
    std::vector<std::pair<double, double>> polar;
    float radius = -1.0f;
    comparator.matchPointStats({{0, 10}}, record, polar, &radius);
    EXPECT_EQ(comparator.angleStep, 0.0f);
    EXPECT_FLOAT_EQ(radius, 10.0f);
    comparator.matchPointStats({}, record, polar, &radius);
    EXPECT_EQ(radius, 0.0f);
    comparator.lensCorrections(record, {1.0f, 2.0f}, 11.0f, 0, {45.0f, 135.0f, 225.0f});
    ASSERT_EQ(record.texCorrections.size(), 3u);
    for (const cv::Point2d &p : record.texCorrections)
        EXPECT_EQ(p, cv::Point2d());

    // The last shift has no successor and holds; an angle past the list
    // gets nothing.
    record.texCorrections.clear();
    comparator.angleStep = 100.0f;
    comparator.lensCorrections(record, {1.0f, 2.0f}, 10.0f, 1, {45.0f, 150.0f, 225.0f});
    ASSERT_EQ(record.texCorrections.size(), 3u);
    EXPECT_NEAR(record.texCorrections[0].x, 0.0145, 1e-6); // (1 + 0.45) * 10 / 1000
    EXPECT_NEAR(record.texCorrections[1].x, 0.02, 1e-6);   // shift 2 held
    EXPECT_NEAR(record.texCorrections[1].y, -0.02 * 0.5, 1e-6);
    EXPECT_EQ(record.texCorrections[2], cv::Point2d());

    // Four-sector corrections only where the state has positions.
    SeamBalanceState state;
    state.vertexPositions.resize(8);
    state.vertexPositions[5] = {{0, 0}, {1, 1}};
    state.fineCells.resize(8);
    state.fineCells[5] = {0, 99};
    state.fineAngles.resize(8);
    state.fineAngles[5] = {0.0f, 90.0f};
    state.fineCellCount = 100;
    state.frameHeight = 900;
    OverlapComparator::sectorCorrections(state, 5, {9.0f, 18.0f}, 9.0f, true);
    ASSERT_EQ(state.texCorrections.size(), 6u);
    EXPECT_NEAR(state.texCorrections[5][0].x, -0.09, 1e-9);
    EXPECT_NEAR(state.texCorrections[5][1].y, -0.18, 1e-9);
    OverlapComparator::sectorCorrections(state, 9, {1.0f}, 9.0f, false);
    EXPECT_EQ(state.texCorrections.size(), 6u);
}

TEST(OverlapComparator, SectorStripsWithABadTableOrIndexAreLeftAlone)
{
    SeamBalanceState state;
    state.gainTable = cv::Mat(17, 8, CV_32FC1, cv::Scalar(1.0f));
    state.tableRows = 40; // more slices than the table has rows
    state.vertexPositions.resize(8, std::vector<cv::Point2d>(3));
    OverlapComparator comparator(nullptr);
    comparator.applyReactorSettings();
    const std::vector<cv::Mat> images{texture(175, 35), texture(175, 35), cv::Mat()};
    comparator.compareSectorStrips(images, state, 0, 0, 1);
    comparator.compareSectorStrips(images, state, 1, 1, 2);
    comparator.compareSectorStrips(images, state, 1, 0, 5);
    // The first pair compared (identical geometry, no shift to find).
    ASSERT_EQ(state.texCorrections.size(), 8u);
    EXPECT_EQ(state.texCorrections[7].size(), 3u);
    EXPECT_EQ(comparator.rowHistoryCounts[0], 1);
    EXPECT_EQ(comparator.rowHistoryCounts[1], 0);
}

// The figure of the comparator: its estimate of a known shift of lens 1 on
// ffmpeg's dual-fisheye picture, in pixels between the two lenses' contents.
TEST(OverlapComparator, MeasuresAKnownShiftOfLensOne)
{
    struct Case {
        const char *name;
        double pixels;
    };
    for (const Case c : {Case{"textured", 0.0}, Case{"shifted", 6.0}}) {
        SCOPED_TRACE(c.name);
        const QString path = QString(ZD_TEST_MEDIA_DIR) + "/overlap/" + c.name + ".yuv";
        ASSERT_TRUE(QFileInfo::exists(path));
        FramePtr frame(zdtest::lens::readYuvFrame(path, 1920, 960));
        SourcePtr source = zdtest::dualFisheyeSource(1920, 960);
        SeamColorBalancer b(source.get());
        b.processFrames({frame.get()});
        ASSERT_TRUE(b.initialised && !b.disabled);
        b.compareOverlap = true;
        b.processOneFrame({frame.get()});
        const std::vector<float> &shifts = b.comparator.lastShifts();
        ASSERT_EQ(int(shifts.size()), b.gridRows / b.comparator.blockStep);
        std::vector<float> sorted = shifts;
        std::sort(sorted.begin(), sorted.end());
        // Each grid moves by the shift in opposite directions.
        const double estimate = 2.0 * sorted[sorted.size() / 2] * b.lumaRadialStep;
        std::printf("comparator %-8s: shift estimate %.2f pixels (known %.0f), grid step %.0f pixels\n", c.name,
                    estimate, c.pixels, double(b.lumaRadialStep));
        EXPECT_NEAR(estimate, c.pixels, 1.0);
    }
}
