// The feature method of the lens-pair refinement: the rotation of lens 2
// that levels the lines of features matched across the seam, then the
// centres, and the common radius from the spacing of those features.
#include "lensdetect/LensPairEstimator.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

namespace {

// The estimator's degree factor (not pi): its results depend on it.
constexpr double kRadiansPerDegree = 3.14 / 180.0;

cv::Mat rotatedAbout(const cv::Mat &grey, cv::Point2d centre, double degrees)
{
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(centre.x), float(centre.y)), degrees, 1.0);
    cv::Mat out;
    cv::warpAffine(grey, out, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return out;
}

// The upper end is left out: centre 100.6, extent 9 and step 2 give 96, 98, 100 and 102. An extent
// below 2 gives no candidates, and a search over them then compares nothing.
std::vector<int> candidates(double centre, int extent, int step)
{
    const int g = extent / 2;
    std::vector<int> out;
    if (step <= 0)
        return out;
    for (int v = int(centre - g); v < int(centre + g); v += step)
        out.push_back(v);
    return out;
}

} // namespace

// Halves round up for positive values, while negative ones are cut towards zero: with two digits
// 0.126 gives 0.13 and -0.126 gives -0.12.
double LensPairEstimator::roundTo(double value, short digits)
{
    const double p = std::pow(10.0, digits);
    const double t = value * p;
    double i = std::trunc(t);
    if (t - i >= 0.5)
        i += 1.0;
    return i / p;
}

// The first lens 2 height is compared at the full list of angles, later heights only at the angles
// that did best there. The lowest single cost decides the answer; the mean costs just choose which
// angles go on. Cancelling returns the best so far, so the caller has to check the flag itself.
LensPairEstimator::Rotation LensPairEstimator::searchRotation(const cv::Mat &grey1, const cv::Mat &grey2,
                                                              cv::Point2d c1, cv::Point2d c2, int extent, int step,
                                                              double halfAngle, int up, int down, int h1, int h2,
                                                              const Bands &bands, int w, int method, double reference,
                                                              double *edge,
                                                              std::vector<std::vector<double>> *tried) const
{
    Rotation best;
    const std::vector<int> y1s = candidates(c1.y, extent, step);
    const std::vector<int> y2s = candidates(c2.y, extent, step);
    const double e = roundTo(halfAngle, 2);
    // The angles are centred on -e, the opposite of the half angle passed in: with e 0.03,
    // angleSpan 10 and angleStep 0.01 they run from -0.08 up to 0.02.
    const double half = angleSpan * 0.5 * angleStep;
    std::vector<double> angles;
    if (angleStep > 0.0)
        for (double a = -e - half; a < half - e; a += angleStep)
            angles.push_back(a);
    // Counted from the full list, before the first pass shortens it. The fraction is cut: 40
    // angles at 10 percent keep 4, while 8 keep none and the later heights are then not compared.
    const size_t keep = size_t(double(angles.size()) / 100.0 * keepPercent);
    double bestCost = DBL_MAX;
    for (size_t pass = 0; pass < y2s.size(); ++pass) {
        const int y2 = y2s[pass];
        if (tried)
            tried->push_back(angles);
        // Mean cost per angle of the first pass; a later equal mean takes
        // the place of an earlier one.
        std::map<double, double> byMeanCost;
        for (const double angle : angles) {
            if (cancel && cancel->load())
                return best;
            // The turned picture depends on y2 and the angle but not on y1, so one turn serves the
            // whole inner loop.
            const cv::Mat rotated = rotatedAbout(grey2, cv::Point2d(c2.x, y2), angle / kRadiansPerDegree);
            double sum = 0.0;
            for (const int y1 : y1s) {
                BandMatch m;
                m.method = method;
                m.reference = reference;
                m.edgeMean = *edge;
                matchBands(grey1, rotated, cv::Point2d(c1.x, y1), cv::Point2d(c2.x, y2), up, down, h1, h2, bands, w,
                           &m);
                *edge = m.edgeMean;
                const double cost = (std::fabs(m.resultA) + std::fabs(m.resultB)) * 0.5;
                sum += cost;
                // A cost that is not a number fails this test and cannot win; on a tie the earlier
                // combination stays.
                if (cost < bestCost) {
                    bestCost = cost;
                    best.angle = angle;
                    best.y1 = y1;
                    best.y2 = y2;
                }
            }
            // An angle whose comparisons did not all give a cost has no
            // place in an order by cost: it is not tried again.
            if (pass == 0 && !y1s.empty() && std::isfinite(sum))
                byMeanCost[sum / double(y1s.size())] = angle;
        }
        if (pass == 0) {
            angles.clear();
            for (auto it = byMeanCost.begin(); it != byMeanCost.end() && angles.size() < keep; ++it)
                angles.push_back(it->second);
        }
    }
    return best;
}

// Mode 1 keeps the given centres, cut to whole pixels. Mode 2 looks for the x positions at which
// the mean lengths of the two sides differ least (14 and 10 cost 2), mode 3 for the smallest band
// results. Other modes leave x1 and x2 as the caller set them.
void LensPairEstimator::searchHorizontal(const cv::Mat &grey1, const cv::Mat &grey2, int mode, double angle,
                                         cv::Point2d c1, cv::Point2d c2, int extent, int step, int up, int down, int h1,
                                         int h2, const Bands &bands, int w, int method, double reference, int *x1,
                                         int *x2, double *edge) const
{
    if (mode == 1) {
        *x1 = int(c1.x);
        *x2 = int(c2.x);
        return;
    }
    if (mode != 2 && mode != 3)
        return;
    double bestCost = DBL_MAX;
    for (const int xa : candidates(c1.x, extent, step)) {
        for (const int xb : candidates(c2.x, extent, step)) {
            if (cancel && cancel->load())
                return;
            const cv::Mat rotated = rotatedAbout(grey2, cv::Point2d(xb, c2.y), angle / kRadiansPerDegree);
            BandMatch m;
            m.method = method;
            m.reference = reference;
            m.edgeMean = *edge;
            matchBands(grey1, rotated, cv::Point2d(xa, c1.y), cv::Point2d(xb, c2.y), up, down, h1, h2, bands, w, &m);
            *edge = m.edgeMean;
            const double cost = mode == 3 ? (std::fabs(m.resultA) + std::fabs(m.resultB)) * 0.5
                                          : std::fabs(m.meanLengthA - m.meanLengthB) * 0.5;
            if (cost < bestCost) {
                bestCost = cost;
                *x1 = xa;
                *x2 = xb;
            }
        }
    }
}

// Takes its angle in degrees, whereas searchRotation returns radians. This last comparison, at the
// chosen centres, leaves in *edge the value that refineByFeatures turns into the radius, and
// collects the matched points that balanceGains samples.
void LensPairEstimator::matchFinal(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d c1, cv::Point2d c2,
                                   double angleDegrees, int up, int down, int h1, int h2, const Bands &bands,
                                   double reference, int w, int method, double *edge)
{
    const cv::Mat rotated = rotatedAbout(grey2, c2, angleDegrees);
    BandMatch m;
    m.method = method;
    m.reference = reference;
    m.collect = true;
    m.edgeMean = *edge;
    matchBands(grey1, rotated, c1, c2, up, down, h1, h2, bands, w, &m);
    *edge = m.edgeMean;
    if (checkLevel == 3)
        balanceGains(grey1, rotated, m.framePointsA1, m.framePointsA2, m.framePointsB1, m.framePointsB2);
}

void LensPairEstimator::balanceGains(const cv::Mat &image1, const cv::Mat &image2, const PointList &a1,
                                     const PointList &a2, const PointList &b1, const PointList &b2)
{
    cv::Mat grey1;
    cv::Mat grey2;
    greyPair(image1, image2, &grey1, &grey2);
    // Positive when lens 2 is the brighter one. Both sides need a usable patch: a side without one
    // gives not a number, which carries into d and leaves the gains as they were.
    const double d =
        (patchBrightnessDifference(grey1, grey2, a1, a2, 10) + patchBrightnessDifference(grey1, grey2, b1, b2, 10))
        * 0.5;
    // Without matched patches there is nothing to balance: a gain that is
    // not a number would darken the whole lens.
    if (!std::isfinite(d))
        return;
    // The darker lens gets the larger gain: d = -15 means lens 2 is darker by 15 levels, so gain2
    // becomes 15 / 30 + 1.2 = 1.7 and gain1 becomes 1.2.
    const double g = std::fabs(d) / 30.0 + 1.2;
    if (d < 0) {
        gain1 = 1.2;
        gain2 = g;
    } else {
        gain2 = 1.2;
        gain1 = g;
    }
}

double LensPairEstimator::patchBrightnessDifference(const cv::Mat &image1, const cv::Mat &image2,
                                                    const PointList &list1, const PointList &list2, int h)
{
    if (h <= 0)
        return NAN;
    // Points are paired by index, so both lists must be in the same order; the surplus of a longer
    // list is ignored.
    const size_t n = std::min(list1.size(), list2.size());
    double sum = 0.0;
    int used = 0;
    const cv::Rect inside1(0, 0, image1.cols, image1.rows);
    const cv::Rect inside2(0, 0, image2.cols, image2.rows);
    for (size_t i = 0; i < n; ++i) {
        const cv::Rect r1(int(list1[i].x - h), int(list1[i].y - h), 2 * h, 2 * h);
        const cv::Rect r2(int(list2[i].x - h), int(list2[i].y - h), 2 * h, 2 * h);
        // Both patches must lie wholly inside their pictures, because cutting out one that
        // overhangs would throw. With h 10, a point at x 5 has a patch starting at -5, so the pair
        // is skipped.
        if (!std::isfinite(list1[i].x) || !std::isfinite(list1[i].y) || !std::isfinite(list2[i].x)
            || !std::isfinite(list2[i].y) || (r1 & inside1) != r1 || (r2 & inside2) != r2)
            continue;
        sum += cv::mean(image2(r2))[0] - cv::mean(image1(r1))[0];
        ++used;
    }
    return used > 0 ? sum / used : NAN;
}

// The steps build on each other: strip features give a first angle, the rotation search settles
// the angle and heights, the horizontal search uses that angle, and the final comparison gives the
// radius. The result is written after the last check, so it is untouched when this returns false.
bool LensPairEstimator::refineByFeatures(const cv::Mat &grey1, const cv::Mat &grey2, const Working &k,
                                         const Bands &bands, bool sideBySide, double angle1, double angle2,
                                         LensPairResult *result)
{
    const int w = bandWidth;
    const double rmin = std::min(k.r1, k.r2);
    double edge = 0.0;
    const Strips s = cutStrips(grey1, grey2, k.c1, k.c2, k.up, k.down, k.h1, k.h2, bands, w);
    double meanLength = 0.0;
    const double a =
        matchOrbFeatures(s.right2, s.left1, &meanLength, rmin, &edge, false, nullptr, nullptr) * kRadiansPerDegree;
    const double b =
        matchOrbFeatures(s.right1, s.left2, &meanLength, rmin, &edge, false, nullptr, nullptr) * kRadiansPerDegree;
    // The estimate of smaller size is used. With a 0.05 and b -0.02, theta is -0.02; half of it,
    // -0.01, is passed on, and searchRotation centres its angles on the opposite, 0.01.
    const double theta = std::fabs(a) < std::fabs(b) ? a : b;
    const Rotation r = searchRotation(grey1, grey2, k.c1, k.c2, featureSearchExtent, searchStep, theta * 0.5, k.up,
                                      k.down, k.h1, k.h2, bands, w, refineMethod, rmin, &edge);
    int x1 = 0;
    int x2 = 0;
    searchHorizontal(grey1, grey2, xSearchMode, r.angle, k.c1, k.c2, xSearchExtent, xSearchStep, k.up, k.down, k.h1,
                     k.h2, bands, w, refineMethod, rmin, &x1, &x2, &edge);
    // Both searches return early on cancelling, with whatever they had; without this check such
    // partial centres would go into the final comparison.
    if (cancel && cancel->load())
        return false;
    matchFinal(grey1, grey2, cv::Point2d(x1, r.y1), cv::Point2d(x2, r.y2), r.angle / kRadiansPerDegree, k.up, k.down,
               k.h1, k.h2, bands, rmin, w, refineMethod, &edge);
    // No features in the last comparison leave 0; features whose lines all
    // disagree leave the reference less half the largest double. Neither is
    // a radius.
    if (!(std::isfinite(edge) && edge > 0.0))
        return false;
    const double s2 = k.scale;
    // Here the centres are scaled without being turned back. In a side-by-side frame lens 2 also
    // moves right by the first half's width: scale 2, x2 300 and workCols 640 give 600 + 1280 =
    // 1880.
    if (centerFrame == 2) {
        result->c1x = s2 * x1;
        result->c1y = s2 * r.y1;
        result->c2x = s2 * x2 + (sideBySide ? s2 * k.workCols : 0.0);
        result->c2y = s2 * r.y2;
        result->a1 = 0.0;
        result->a2 = -r.angle;
    } else {
        // The centres are turned about k.centre before scaling, since k.centre is in the same
        // working pixels; scaling first would turn them about the wrong point.
        const cv::Point2d p1 = rotatePoint(cv::Point2d(x1, r.y1), k.centre, angle1) * s2;
        const cv::Point2d p2 = rotatePoint(cv::Point2d(x2, r.y2), k.centre, angle2) * s2;
        result->c1x = p1.x;
        result->c1y = p1.y;
        result->c2x = p2.x;
        result->c2y = p2.y;
        result->a1 = angle1 * kRadiansPerDegree;
        result->a2 = angle2 * kRadiansPerDegree - r.angle;
    }
    result->r1 = result->r2 = s2 * edge;
    return true;
}

} // namespace zd::lensdetect
