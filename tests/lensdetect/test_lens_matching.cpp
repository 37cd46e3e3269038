// The comparisons of the two lens pictures and the refinement and
// measurements built on them, on pictures with a known answer.
#include "lensdetect/CircleFinder.h"
#include "lensdetect/LensPairEstimator.h"
#include "lensdetect/LensShapeModel.h"
#include "support/TestSupport.h"
#include "testing/lens/LensFixtures.h"

#include <QDir>
#include <cmath>
#include <opencv2/imgproc.hpp>

using namespace zd::lensdetect;
using namespace zdtest::lens;

namespace {

// Soft blobs: corners everywhere, none repeated.
cv::Mat texture(int rows, int cols, unsigned seed)
{
    cv::Mat noise(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    return noise;
}

cv::Mat shifted(const cv::Mat &image, double dx, double dy)
{
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

// Rim, band and grid lists of two equal windows (half width h, centre at
// (h, up)) for a rim of radius q.
LensPairEstimator::Bands bandsAround(int up, int h, int q, int w)
{
    const cv::Mat window(2 * up, 2 * h, CV_8UC1);
    const cv::Point2d k(h, up);
    PointList right, left;
    LensPairEstimator::rightEdgePoints(window, k, q, &right);
    LensPairEstimator::leftEdgePoints(window, k, q, &left);
    LensPairEstimator::Bands b;
    LensPairEstimator::bandPoints(k, right, w, false, true, &b.band1R);
    LensPairEstimator::bandPoints(k, left, w, true, true, &b.band1L);
    b.band2R = b.band1R;
    b.band2L = b.band1L;
    LensPairEstimator::gridPoints(b.band1L, w, &b.grid1L);
    LensPairEstimator::gridPoints(b.band1R, w, &b.grid1R);
    b.grid2R = b.grid1R;
    b.grid2L = b.grid1L;
    return b;
}

QString fixtureDir()
{
    const QString dir = QString(ZD_BINARY_DIR) + "/testmedia/lens";
    QDir().mkpath(dir);
    return dir;
}

// The two lenses of the camera's dual-fisheye frame (each 960 x 960, rim
// radius 480 about its centre (479.5, 479.5)), grey.
std::pair<cv::Mat, cv::Mat> lensPairGrey()
{
    const cv::Mat frame = readBgr(makeLensPair(fixtureDir(), 1920, 960, 480), 1920, 960);
    if (frame.empty())
        return {};
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    return {grey.colRange(0, 960).clone(), grey.colRange(960, 1920).clone()};
}

} // namespace

TEST(LensFeatureMatching, LineAnglesAndFullestBins)
{
    const struct {
        cv::Point a, b;
        double angle;
    } lines[] = {{{0, 0}, {0, 5}, -90.0000187},
                 {{0, 5}, {0, 0}, 90.0000187},
                 {{3, 3}, {3, 3}, 0.0},
                 {{0, 0}, {10, 10}, 45.0000094},
                 {{0, 0}, {10, -10}, -45.0000094}};
    for (const auto &l : lines)
        EXPECT_NEAR(LensPairEstimator::lineAngle(l.a, l.b), l.angle, 1e-6) << l.a << l.b;

    double lo = 0, hi = 0;
    LensPairEstimator::dominantBinCentred({}, 18, 90.0, -90.0, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, -90.0);
    EXPECT_DOUBLE_EQ(hi, -80.0);
    // Equal counts: the lower bin.
    LensPairEstimator::dominantBinCentred({5.0, 15.0, -25.0}, 18, 90.0, -90.0, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, -30.0);
    LensPairEstimator::dominantBinCentred({5.0, 15.0, 16.0}, 18, 90.0, -90.0, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, 10.0);
    EXPECT_DOUBLE_EQ(hi, 20.0);
    // Plain bins: the top value falls out; a zero-width range counts nothing.
    LensPairEstimator::dominantBin({10.0, 10.0, 14.0, 14.0, 20.0, 20.0, 20.0}, 5, 20.0, 10.0, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, 10.0);
    EXPECT_DOUBLE_EQ(hi, 12.0);
    LensPairEstimator::dominantBin({7.0, 7.0}, 5, 7.0, 7.0, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, 7.0);
    EXPECT_DOUBLE_EQ(hi, 7.0);
}

TEST(LensFeatureMatching, CornerFeaturesMeasureAVerticalOffset)
{
    LensPairEstimator e(1, 1, 2);
    const cv::Mat a = texture(240, 60, 7);
    double meanLength = -1.0, edge = -1.0;
    PointList p1, p2;
    // Lines from a to a copy 6 rows lower, one picture width to the right.
    const double angle = e.matchOrbFeatures(a, shifted(a, 0, 6), &meanLength, 100.0, &edge, true, &p1, &p2);
    EXPECT_NEAR(angle, std::atan(6.0 / 60.0) * 180.0 / 3.141592, 1.5);
    EXPECT_NEAR(meanLength, std::hypot(60.0, 6.0), 1.5);
    // The reference less half the shortest accepted line: at most the mean.
    EXPECT_GE(edge, 100.0 - 0.5 * meanLength);
    EXPECT_LT(edge, 100.0 - 0.5 * 40.0);
    ASSERT_FALSE(p1.empty());
    ASSERT_EQ(p1.size(), p2.size());
    int exact = 0;
    for (size_t i = 0; i < p1.size(); ++i)
        exact += p2[i].x == p1[i].x && std::fabs(p2[i].y - p1[i].y - 6.0) <= 1.0;
    EXPECT_GT(exact, int(p1.size()) * 3 / 4) << "points in their own pictures' pixels";

    // Level lines fall on the bin's lower bound, which is not inside it.
    EXPECT_TRUE(std::isnan(e.matchOrbFeatures(a, a, &meanLength, 100.0, &edge, false, nullptr, nullptr)));
    EXPECT_TRUE(std::isnan(meanLength));
    // Nothing to describe: 0, and the outputs untouched.
    meanLength = edge = -1.0;
    const cv::Mat black(240, 60, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(e.matchOrbFeatures(black, a, &meanLength, 100.0, &edge, true, &p1, &p2), 0.0);
    EXPECT_EQ(meanLength, -1.0);
    EXPECT_EQ(edge, -1.0);
    // The scale-invariant matcher: the reference less half the mean level
    // line; the reference itself without features.
    EXPECT_NEAR(e.matchSurfFeatures(a, a, 100.0), 100.0 - 30.0, 1.0);
    EXPECT_EQ(e.matchSurfFeatures(black, a, 100.0), 100.0);
}

TEST(LensFeatureMatching, PhaseCorrelationAndPointBookkeeping)
{
    const cv::Mat a = texture(120, 80, 3);
    double dx = 0.0;
    const double dy = LensPairEstimator::phaseShift(a, shifted(a, 3, -2), &dx);
    EXPECT_NEAR(dx, 3.0, 0.3);
    EXPECT_NEAR(dy, -2.0, 0.3);
    EXPECT_TRUE(std::isnan(LensPairEstimator::phaseShift(a, a.rowRange(0, 60), &dx)));
    EXPECT_TRUE(std::isnan(dx));

    // Each occurrence of a matched point gives its source; missing ones none.
    PointList out;
    EXPECT_EQ(LensPairEstimator::lookupSourcePoints({{1, 0}, {5, 5}, {2, 0}}, {{1, 0}, {2, 0}, {1, 0}},
                                                    {{10, 10}, {20, 20}, {30, 30}}, &out),
              3);
    EXPECT_EQ(out, (PointList{{10, 10}, {30, 30}, {20, 20}}));
    PointList frame;
    EXPECT_EQ(LensPairEstimator::cropToFramePoints({{0, 0}, {4, 2}}, {100.5, 50}, 40, 30, &frame), 2);
    EXPECT_EQ(frame, (PointList{{60.5, 20}, {64.5, 22}}));
}

TEST(LensFeatureMatching, BandsOfBothLensesComparedByEachMethod)
{
    // The two lenses of a dual-fisheye frame at their true centres, with
    // the feature method's windows and bands.
    const auto [lens1, lens2] = lensPairGrey();
    ASSERT_FALSE(lens1.empty());
    const cv::Point2d c(479.5, 479.5);
    const double r90 = 90.0 / 95.0 * 480;
    const int up = 160, h = int(r90 + 7), w = 35;
    const LensPairEstimator::Bands b = bandsAround(up, h, int(r90 + 3.5), w);
    LensPairEstimator e(1, 1, 2);

    // Unknown methods compare nothing.
    LensPairEstimator::BandMatch m;
    m.method = 5;
    m.resultA = m.resultB = m.edgeMean = m.shiftA = 42.0;
    e.matchBands(lens1, lens2, c, c, up, up, h, h, b, w, &m);
    EXPECT_EQ(m.resultA, 42.0);
    EXPECT_EQ(m.edgeMean, 42.0);
    EXPECT_EQ(m.shiftA, 42.0);
    // Phase correlation: level lenses, then lens 2's picture 4 rows lower.
    for (const double dy : {0.0, 4.0}) {
        m = LensPairEstimator::BandMatch();
        m.method = 2;
        e.matchBands(lens1, shifted(lens2, 0, dy), c, c, up, up, h, h, b, w, &m);
        EXPECT_NEAR(std::fabs(m.resultA), dy, 1.5) << dy;
        EXPECT_NEAR(std::fabs(m.resultB), dy, 1.5) << dy;
        EXPECT_EQ(m.edgeMean, 0.0) << "only the scale-invariant switch writes it";
    }
    // Features: the strips of a 190-degree pair share only a few columns of
    // scene, so the lines are what they are; the points collected go back
    // into the pictures' pixels, inside the bands near the rims.
    m = LensPairEstimator::BandMatch();
    m.method = 1;
    m.collect = true;
    m.reference = r90;
    e.matchBands(lens1, lens2, c, c, up, up, h, h, b, w, &m);
    EXPECT_TRUE(std::isfinite(m.resultA) && std::isfinite(m.resultB));
    EXPECT_TRUE(std::isfinite(m.edgeMean));
    EXPECT_LT(m.edgeMean, r90);
    ASSERT_FALSE(m.framePointsA1.empty());
    for (const PointList *list : {&m.framePointsA1, &m.framePointsA2, &m.framePointsB1, &m.framePointsB2})
        for (const cv::Point2d &p : *list) {
            const double d = std::hypot(p.x - c.x, p.y - c.y);
            EXPECT_LE(d, r90 + 5.0);
            EXPECT_GE(d, r90 - w - 5.0);
        }
    // Neither pair has features: both results and the edge are 0.
    const cv::Mat black(960, 960, CV_8UC1, cv::Scalar(0));
    m = LensPairEstimator::BandMatch();
    m.method = 1;
    m.collect = true;
    m.meanLengthA = 9.0;
    m.edgeMean = 9.0;
    e.matchBands(black, black, c, c, up, up, h, h, b, w, &m);
    EXPECT_EQ(m.resultA, 0.0);
    EXPECT_EQ(m.edgeMean, 0.0);
    EXPECT_EQ(m.meanLengthA, 9.0);
    EXPECT_TRUE(m.framePointsA1.empty());
}

TEST(LensFeatureRefinement, RoundingAnglesTriedAndHorizontalModes)
{
    const struct {
        double v;
        short digits;
        double want;
    } rounding[] = {{0.015, 2, 0.02}, {-0.015, 2, -0.01}, {0.014, 2, 0.01}, {1.5, 0, 2.0}, {-1.5, 0, -1.0}};
    for (const auto &r : rounding)
        EXPECT_DOUBLE_EQ(LensPairEstimator::roundTo(r.v, r.digits), r.want) << r.v;

    // Featureless pictures make every comparison cheap; only the angles
    // tried are looked at.
    const cv::Mat black(400, 400, CV_8UC1, cv::Scalar(0));
    LensPairEstimator e(1, 1, 2);
    const LensPairEstimator::Bands none;
    const struct {
        double halfAngle;
        double first, last;
    } cases[] = {{0.0, -0.04, 0.03}, {0.01, -0.05, 0.02}};
    for (const auto &c : cases) {
        std::vector<std::vector<double>> tried;
        double edge = 0.0;
        const LensPairEstimator::Rotation r = e.searchRotation(black, black, {200, 200}, {200, 200}, 19, 3, c.halfAngle,
                                                               160, 160, 100, 100, none, 35, 1, 90.0, &edge, &tried);
        ASSERT_EQ(tried.size(), 6u) << "one pass per vertical candidate of lens 2";
        ASSERT_EQ(tried[0].size(), 8u);
        EXPECT_NEAR(tried[0].front(), c.first, 1e-9);
        EXPECT_NEAR(tried[0].back(), c.last, 1e-9);
        // Every cost is 0: the map keeps the last angle of that cost.
        ASSERT_EQ(tried[1].size(), 1u);
        EXPECT_NEAR(tried[1][0], c.last, 1e-9);
        EXPECT_NEAR(r.angle, c.first, 1e-9) << "the first of equal costs";
        EXPECT_EQ(r.y1, 191);
        EXPECT_EQ(r.y2, 191);
    }
    int x1 = -1, x2 = -1;
    double edge = 0.0;
    e.searchHorizontal(black, black, 1, 0.0, {100.7, 5}, {300.2, 5}, 18, 3, 160, 160, 100, 100, none, 35, 1, 90.0, &x1,
                       &x2, &edge);
    EXPECT_EQ(x1, 100);
    EXPECT_EQ(x2, 300);
    x1 = x2 = -1;
    e.searchHorizontal(black, black, 4, 0.0, {100.7, 5}, {300.2, 5}, 18, 3, 160, 160, 100, 100, none, 35, 1, 90.0, &x1,
                       &x2, &edge);
    EXPECT_EQ(x1, -1);
}

TEST(LensFeatureRefinement, GainsFollowTheBrighterLens)
{
    cv::Mat a(100, 100, CV_8UC1, cv::Scalar(100));
    cv::Mat b(100, 100, CV_8UC1, cv::Scalar(130));
    const PointList inside{{50, 50}, {30, 30}};
    const PointList edge{{5, 50}, {50, 95}};
    EXPECT_DOUBLE_EQ(LensPairEstimator::patchBrightnessDifference(a, b, inside, inside, 10), 30.0);
    EXPECT_TRUE(std::isnan(LensPairEstimator::patchBrightnessDifference(a, b, edge, edge, 10)))
        << "squares that do not fit are left out";
    LensPairEstimator e(1, 1, 2);
    e.balanceGains(a, b, inside, inside, inside, inside);
    EXPECT_DOUBLE_EQ(e.gain1, 2.2);
    EXPECT_DOUBLE_EQ(e.gain2, 1.2);
    e.balanceGains(b, a, inside, inside, inside, inside);
    EXPECT_DOUBLE_EQ(e.gain1, 1.2);
    EXPECT_DOUBLE_EQ(e.gain2, 2.2);
    e.balanceGains(a, b, edge, edge, edge, edge);
    EXPECT_DOUBLE_EQ(e.gain2, 2.2) << "no patches: the gains stay";
}

TEST(LensFeatureRefinement, RefinesBothLensesOfADualFisheyeFrame)
{
    const LensShapeModel model{std::string(), std::string()};
    const cv::Mat frame = readBgr(makeLensPair(fixtureDir(), 1920, 960, 480), 1920, 960);
    ASSERT_FALSE(frame.empty());
    const cv::Mat left = frame.colRange(0, 960).clone();
    const cv::Mat right = frame.colRange(960, 1920).clone();
    const double r90 = 90.0 / 95.0 * 480;
    // Started a few pixels off, as a consensus of rim measurements may be.
    LensPairResult r;
    r.c1x = 481.0;
    r.c1y = 478.0;
    r.c2x = 1441.0;
    r.c2y = 481.0;
    r.r1 = r.r2 = r90;
    LensPairEstimator e(1, 1, 2);
    CircleFinder finder;
    ASSERT_TRUE(e.estimate(left, right, 0.0, 0.0, true, finder, model, &r));
    EXPECT_EQ(e.fitMode, 2);
    // The rotation search compares 8 angles at each of 6 heights of lens 1
    // for the first height of lens 2, then the 4 cheapest angles for each of
    // the 5 other heights: 168; the horizontal mode compares nothing, and
    // the final comparison makes one more.
    EXPECT_EQ(e.bandComparisons.load(), 168 + 1);
    const double s = 960.0 / 1070.0;
    // The horizontal mode keeps the given x (in whole working pixels); the
    // vertical search stays within its candidates; lens 1 is the reference
    // and lens 2 turned by one of the angles tried; the radius comes from the
    // final comparison's features.
    EXPECT_NEAR(r.c1x, s * int(481.0 / s), 1e-9);
    EXPECT_NEAR(r.c2x, s * int(481.0 / s) + 960.0, 1e-9);
    EXPECT_NEAR(r.c1y, 478.0, 10 * s);
    EXPECT_NEAR(r.c2y, 481.0, 10 * s);
    EXPECT_EQ(r.a1, 0.0);
    EXPECT_TRUE(std::isfinite(r.a2));
    EXPECT_GT(r.r1, 0.0);
    EXPECT_EQ(r.r1, r.r2);

    // Nothing to match in the final comparison: false, the result kept.
    const cv::Mat black(960, 960, CV_8UC3, cv::Scalar::all(0));
    LensPairResult kept = r;
    EXPECT_FALSE(e.estimate(black, black, 0.0, 0.0, true, finder, model, &kept));
    EXPECT_EQ(kept.c1x, r.c1x);
}

TEST(LensPairMeasures, EdgeListsLinesAndGamma)
{
    cv::Mat edges(4, 6, CV_8UC1, cv::Scalar(0));
    edges.at<uchar>(0, 2) = edges.at<uchar>(0, 4) = edges.at<uchar>(2, 1) = 255;
    PointList fromLeft, fromRight;
    LensPairEstimator::firstEdgePoints(edges, &fromLeft, true);
    LensPairEstimator::firstEdgePoints(edges, &fromRight, false);
    EXPECT_EQ(fromLeft, (PointList{{2, 0}, {1, 2}}));
    EXPECT_EQ(fromRight, (PointList{{4, 0}, {1, 2}}));
    PointList none;
    LensPairEstimator::firstEdgePoints(cv::Mat(5, 5, CV_8UC1, cv::Scalar(0)), &none, true);
    EXPECT_TRUE(none.empty());

    double m = 0, t = 0;
    LensPairEstimator::fitLine({{0, 1}, {1, 3}, {2, 5}}, &m, &t);
    EXPECT_DOUBLE_EQ(m, 2.0);
    EXPECT_DOUBLE_EQ(t, 1.0);
    // A rim drifting right by half a pixel per row: slope -0.5.
    EXPECT_DOUBLE_EQ(LensPairEstimator::edgeSlope({{10, 0}, {10.5, 1}, {11, 2}}), -0.5);

    PointList groups;
    LensPairEstimator::groupExtremes({{5, 0}, {3, 1}, {9, 2}, {7, 3}, {1, 4}}, 2, &groups, false);
    EXPECT_EQ(groups, (PointList{{5, 0}, {9, 2}}));
    groups.clear();
    LensPairEstimator::groupExtremes({{5, 0}, {3, 1}, {9, 2}, {7, 3}}, 2, &groups, true);
    EXPECT_EQ(groups, (PointList{{3, 1}, {7, 3}})) << "each group its own extreme";
    EXPECT_EQ(LensPairEstimator::extremePoint({{4, 0}, {2, 1}, {2, 2}}, true), cv::Point2d(2, 1));
    EXPECT_EQ(LensPairEstimator::extremePoint({{-4, 0}, {0, 1}}, false), cv::Point2d(0, 0));

    cv::Mat ramp(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i)
        ramp.at<uchar>(i) = uchar(i);
    EXPECT_EQ(cv::norm(LensPairEstimator::gammaTable(ramp, 1.0), ramp, cv::NORM_INF), 0.0);
    EXPECT_EQ(LensPairEstimator::gammaTable(ramp, 2.0).at<uchar>(64), 127);
    const cv::Mat grey(10, 10, CV_8UC3, cv::Scalar(64, 64, 64));
    const cv::Mat brighter = LensPairEstimator::gammaBrightness(grey, 2.0);
    EXPECT_NEAR(brighter.at<cv::Vec3b>(5, 5)[0], 127, 1);
}

TEST(LensPairMeasures, RimTiltAndRotationByPhase)
{
    const auto [left, right] = lensPairGrey();
    ASSERT_FALSE(left.empty());
    const cv::Point2d c(479.5, 479.5);
    LensPairEstimator e(1, 1, 2);
    // Strips that reach past the rim see it as a straight, upright edge.
    const int up = 160, h = 500, w = 35;
    const LensPairEstimator::Bands b = bandsAround(up, h, 495, w);
    for (const bool lens1 : {true, false}) {
        const LensPairEstimator::EdgeTilt t = e.measureEdgeTilt(left, right, c, c, up, up, h, h, b, w, false, lens1);
        EXPECT_LT(t.tilt, 0.05) << lens1;
        const LensPairEstimator::EdgeTilt g = e.measureEdgeTilt(left, right, c, c, up, up, h, h, b, w, true, lens1);
        EXPECT_LT(g.tilt, 0.05) << lens1;
    }
    // Lens 2 turned by 0.05 rad about its centre: found to a step.
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(479.5f, 479.5f), -0.05 * 180.0 / 3.14, 1.0);
    cv::Mat turned;
    cv::warpAffine(right, turned, m, right.size());
    const LensPairEstimator::PhaseRotation p = e.searchRotationByPhase(left, turned, 454.0, 454.0, 454.0, c, c, 2);
    EXPECT_TRUE(std::isfinite(p.radius));
    EXPECT_EQ(p.c1.y, c.y);
    EXPECT_EQ(p.c2.y, c.y);
    const LensPairEstimator::PhaseRotation level = e.searchRotationByPhase(left, right, 454.0, 454.0, 454.0, c, c, 2);
    EXPECT_EQ(level.angle, 0.0) << "the nearest angle to 0 is exactly 0, and below 0.01 is 0";
}
