// Further measurements of a lens pair: how the rim tilts inside one lens's
// strips, a rotation found by phase correlation alone, and a gamma change
// of a picture's brightness.
#include "lensdetect/LensPairEstimator.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

// Each strip is reduced to an edge map, the map to one point per row, and the points to a line.
// The slopes are averaged by size, so strips that lean opposite ways do not cancel out. A band
// width of zero or less returns the default result.
LensPairEstimator::EdgeTilt LensPairEstimator::measureEdgeTilt(const cv::Mat &image1, const cv::Mat &image2,
                                                               cv::Point2d c1, cv::Point2d c2, int up, int down, int h1,
                                                               int h2, const Bands &bands, int w, bool group,
                                                               bool lens1) const
{
    EdgeTilt out;
    if (w <= 0)
        return out;
    // Both strips of one lens; P faces the seam's other side first.
    const Strips s = cutStrips(image1, image2, c1, c2, up, down, h1, h2, bands, w);
    const cv::Mat p = edgeMap(lens1 ? s.left1 : s.right2);
    const cv::Mat q = edgeMap(lens1 ? s.right1 : s.left2);
    // The edge pixel nearest the rim in each row: the rim lies right of a
    // lens-2 right strip's picture and left of its left one, and the other
    // way round for lens 1.
    PointList l1;
    PointList l2;
    firstEdgePoints(p, &l1, lens1);
    firstEdgePoints(q, &l2, !lens1);
    double t1 = 0.0;
    double t2 = 0.0;
    if (group) {
        PointList g1;
        PointList g2;
        groupExtremes(l1, 10, &g1, lens1);
        groupExtremes(l2, 10, &g2, !lens1);
        t1 = edgeSlope(g1);
        t2 = edgeSlope(g2);
    } else {
        t1 = edgeSlope(l1);
        t2 = edgeSlope(l2);
    }
    out.tilt = (std::fabs(t1) + std::fabs(t2)) * 0.5;
    const cv::Point2d m1 = extremePoint(l1, lens1);
    const cv::Point2d m2 = extremePoint(l2, !lens1);
    // m1 is measured from p's right border and m2 from q's left one: with p 120 columns wide, m1.x
    // 100 and m2.x 30, the gap is 0.5 * (30 - 20) = 5.
    out.gap = 0.5 * (m2.x - (p.cols - m1.x));
    out.width = lens1 ? w - (out.gap + (p.cols - m1.x)) : w - (out.gap + (q.cols - m2.x));
    return out;
}

cv::Mat LensPairEstimator::edgeMap(const cv::Mat &image)
{
    cv::Mat edges;
    if (image.empty())
        return edges;
    // The aspect ratio is kept, so slopes survive the scaling: 200 x 600 becomes 100 x 300. The
    // product is taken in 64 bits to avoid overflow. A strip 2 wide and 900 high comes to 0
    // columns and yields an empty map, hence no points.
    const int cols = int((static_cast<long long>(image.cols) * 300) / image.rows);
    if (cols <= 0)
        return edges;
    cv::Mat small;
    cv::resize(image, small, cv::Size(cols, 300), 0, 0, cv::INTER_LINEAR);
    if (small.channels() == 3)
        cv::cvtColor(small, small, cv::COLOR_BGR2GRAY);
    // Gradients above 60 start an edge; weaker ones down to 20 stay only where they connect to
    // one. Edge pixels come out as 255, the value firstEdgePoints looks for.
    cv::Canny(small, edges, 20, 60, 3, false);
    return edges;
}

// Rows without an edge add nothing, so an index in the list is not a row number. Points are
// appended in row order, which lets groupExtremes form its groups from neighbouring rows.
void LensPairEstimator::firstEdgePoints(const cv::Mat &edges, PointList *out, bool fromLeft)
{
    for (int r = 0; r < edges.rows; ++r) {
        const uchar *row = edges.ptr<uchar>(r);
        for (int i = 0; i < edges.cols; ++i) {
            const int c = fromLeft ? i : edges.cols - 1 - i;
            if (row[c] == 255) {
                out->emplace_back(c, r);
                break;
            }
        }
    }
}

// A quarter turn: a nearly upright rim has a slope near infinity, and turned it has one near zero.
// (100, 0) and (110, 100) become (0, -100) and (100, -110), a slope of -0.1.
void LensPairEstimator::turnPoints(const PointList &points, PointList *out)
{
    for (const cv::Point2d &p : points)
        out->emplace_back(p.y, -p.x);
}

// Least squares in closed form. It needs two points with different x; with fewer the denominator
// is 0 and both results are not a number. Turned edge points have their row as x, and a row gives
// at most one point, so two rows suffice.
void LensPairEstimator::fitLine(const PointList &points, double *slope, double *intercept)
{
    const double n = double(points.size());
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (const cv::Point2d &p : points) {
        sx += p.x;
        sy += p.y;
        sxy += p.x * p.y;
        sxx += p.x * p.x;
    }
    *slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    *intercept = (sy - *slope * sx) / n;
}

double LensPairEstimator::edgeSlope(const PointList &points)
{
    PointList turned;
    turnPoints(points, &turned);
    double m = 0.0;
    double t = 0.0;
    fitLine(turned, &m, &t);
    return m;
}

void LensPairEstimator::groupExtremes(const PointList &points, int groups, PointList *out, bool smallest)
{
    if (groups <= 0)
        return;
    // Integer division: 47 points in 10 groups make groups of 4, and the last 7 points are not
    // used. A group holds a point only if the list has at least as many points as there are
    // groups.
    const size_t size = points.size() / size_t(groups);
    for (int g = 0; g < groups; ++g) {
        // Each group's own extreme: a bound carried over from the groups
        // before would leave later groups without a point and put (0, 0)
        // into the fit in their place.
        int bound = smallest ? INT_MAX : INT_MIN;
        cv::Point2d best(0.0, 0.0);
        for (size_t i = size_t(g) * size; i < size_t(g + 1) * size; ++i) {
            const cv::Point2d &p = points[i];
            if (smallest ? p.x < bound : p.x > bound) {
                best = p;
                bound = int(p.x);
            }
        }
        out->push_back(best);
    }
}

cv::Point2d LensPairEstimator::extremePoint(const PointList &points, bool smallest)
{
    double bound = smallest ? DBL_MAX : DBL_MIN;
    cv::Point2d best(0.0, 0.0);
    for (const cv::Point2d &p : points) {
        if (smallest ? p.x < bound : p.x > bound) {
            best = p;
            bound = p.x;
        }
    }
    return best;
}

// Image 2 is turned about c2 by each angle in turn and compared with image 1; the lowest mean of
// the two absolute band results wins. On unusable input or cancellation the centres come back
// unchanged and anything found so far is dropped.
LensPairEstimator::PhaseRotation LensPairEstimator::searchRotationByPhase(const cv::Mat &image1, const cv::Mat &image2,
                                                                          double r1, double r2, double reference,
                                                                          cv::Point2d c1, cv::Point2d c2,
                                                                          int method) const
{
    PhaseRotation out;
    out.c1 = c1;
    out.c2 = c2;
    const int up = phaseHalfHeight;
    const int down = phaseHalfHeight;
    const int h1 = int(r1 + phaseMargin);
    const int h2 = int(r2 + phaseMargin);
    const int rim = int(reference);
    const int w = phaseBandWidth;
    if (h1 <= 0 || h2 <= 0 || rim <= 0 || image1.empty() || image2.empty())
        return out;
    // Only the windows' row counts and centres shape the lists.
    const cv::Mat window(up + down, 1, CV_8UC1);
    // These centres are relative to the cut-out window, not the picture, so the bands do not
    // depend on the angle and are built once before the loop.
    const cv::Point2d k1(h1, up);
    const cv::Point2d k2(h2, up);
    PointList right1, left1, left2, right2;
    rightEdgePoints(window, k1, rim, &right1);
    leftEdgePoints(window, k1, rim, &left1);
    leftEdgePoints(window, k2, rim, &left2);
    rightEdgePoints(window, k2, rim, &right2);
    Bands b;
    bandPoints(k1, right1, w, false, true, &b.band1R);
    bandPoints(k1, left1, w, true, true, &b.band1L);
    bandPoints(k2, left2, w, true, true, &b.band2L);
    bandPoints(k2, right2, w, false, true, &b.band2R);
    gridPoints(b.band1L, w, &b.grid1L);
    gridPoints(b.band2R, w, &b.grid2R);
    gridPoints(b.band1R, w, &b.grid1R);
    gridPoints(b.band2L, w, &b.grid2L);

    double best = DBL_MAX;
    double bestAngle = 0.0;
    double shiftA = 0.0;
    double shiftB = 0.0;
    double edgeMean = 0.0;
    for (double angle = -phaseAngleRange; angle < phaseAngleRange; angle += phaseAngleStep) {
        // Repeated adding can miss 0 by a rounding error; snapping lets the unturned picture be
        // tried exactly. The step must not be below 0.001, or the angle would fall back to 0 again
        // and again.
        if (std::fabs(angle) < 0.001)
            angle = 0.0;
        if (cancel && cancel->load())
            return out;
        const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(c2.x), float(c2.y)), angle * 180.0 / 3.14, 1.0);
        cv::Mat rotated;
        cv::warpAffine(image2, rotated, m, image2.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        BandMatch match;
        match.method = method;
        match.reference = reference;
        matchBands(image1, rotated, c1, c2, up, down, h1, h2, b, w, &match);
        const double cost = (std::fabs(match.resultA) + std::fabs(match.resultB)) * 0.5;
        if (cost < best) {
            best = cost;
            bestAngle = angle;
            shiftA = match.shiftA;
            shiftB = match.shiftB;
            edgeMean = match.edgeMean;
        }
    }
    out.angle = std::fabs(bestAngle) < 0.01 ? 0.0 : bestAngle;
    // Either way d has the size of |shiftB| - |shiftA|: shifts 3 and 5 give 5 - 3 = 2, and -3 and
    // 5 give 5 + -3 = 2. All of d then goes to the x of the centre with the larger shift, lens 2
    // on a tie.
    const bool opposite = (shiftA < 0 && shiftB > 0) || (shiftA > 0 && shiftB < 0);
    const double d = opposite ? shiftB + shiftA : shiftB - shiftA;
    out.radius = surfSwitch ? edgeMean : d * 0.5 + (reference - phaseRadiusOffset * 1.2);
    if (std::fabs(shiftA) <= std::fabs(shiftB))
        out.c2.x = c2.x + d;
    else
        out.c1.x = c1.x + d;
    return out;
}

// A gamma above 1 brightens the middle tones and leaves 0 and 255 in place: with gamma 2, 64
// becomes 127 (127.7 cut to a whole number). Gamma must be positive.
cv::Mat LensPairEstimator::gammaTable(const cv::Mat &image, double gamma)
{
    cv::Mat table(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i)
        table.at<uchar>(i) = cv::saturate_cast<uchar>(int(255.0 * std::pow(i / 255.0, 1.0 / gamma)));
    cv::Mat out;
    cv::LUT(image, table, out);
    return out;
}

// The table is applied to the value channel alone, so hue and saturation are kept apart from
// rounding. Input that is not 8-bit with three channels gives an empty picture.
cv::Mat LensPairEstimator::gammaBrightness(const cv::Mat &bgr, double gamma)
{
    if (bgr.empty() || bgr.type() != CV_8UC3)
        return cv::Mat();
    cv::Mat hsv;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    std::vector<cv::Mat> channels;
    cv::split(hsv, channels);
    channels[2] = gammaTable(channels[2], gamma);
    cv::merge(channels, hsv);
    cv::Mat out;
    cv::cvtColor(hsv, out, cv::COLOR_HSV2BGR);
    return out;
}

} // namespace zd::lensdetect
