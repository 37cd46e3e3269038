/*
 * Locates the bright circle a lens leaves on a dark surround. The main path shrinks the picture to
 * 300 rows, takes the outermost edge on both sides of each row, fits a circle or an ellipse to
 * those points, scales it back and sharpens it along radial lines at full size. The model path
 * adds a margin, gathers one circle per edge strength and lets a shape model's rim points choose
 * among them before the same sharpening. The corner path stands apart: it fits four points met on
 * the corner diagonals and reports fractions of the picture size, not pixels.
 */
#include "lensdetect/CircleFinder.h"
#include "lensdetect/GreySample.h"

#include "lensdetect/FrameConversion.h"
#include "lensdetect/LensShapeModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

bool Circle::isFinite() const
{
    return std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(radius);
}

// The centre must lie strictly inside the picture, but a radius may be as long as the longer side,
// so a circle cut off by the picture edge still passes. In a 1920 x 1080 picture a radius of 1200
// is accepted and one of 1921 is not.
bool LensCircle::plausibleIn(int w, int h) const
{
    const double limit = std::max(w, h);
    return std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(rx) && std::isfinite(ry)
        && centre.x > 0.0 && centre.x < w && centre.y > 0.0 && centre.y < h && rx > 0.0 && ry > 0.0 && rx <= limit
        && ry <= limit;
}

namespace {

cv::Mat toGrey(const cv::Mat &image)
{
    if (image.channels() == 3) {
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        return grey;
    }
    return image;
}

double distanceTo(const cv::Point2d &a, const cv::Point2d &b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Where the rim crosses one radial line: the outermost fall from the lens
// picture to the dark surround, at half its height. positions run outward.
bool rimOnProfile(const std::vector<double> &s, double *index)
{
    const int n = int(s.size());
    if (n < 16)
        return false;
    // The median of the five outermost samples stands for the surround, so one or two bright
    // specks out there do not shift it.
    std::vector<double> tail(s.end() - 5, s.end());
    std::nth_element(tail.begin(), tail.begin() + 2, tail.end());
    const double background = tail[2];
    // The surround of a lens circle is dark; a line that ends in picture
    // does not reach past the rim.
    if (background > 70.0)
        return false;
    constexpr double kStep = 12.0;
    // Walks inward over everything that is hardly brighter than the surround; k stops at the
    // outermost sample more than 12 grey levels above it.
    int k = n - 1;
    while (k >= 0 && s[size_t(k)] <= background + kStep)
        --k;
    // The inner level is read from k - 6 to k - 3, so k needs six samples before it. A k at the
    // very end leaves no dark stretch behind the fall.
    if (k < 6 || k >= n - 2)
        return false;
    // The samples right next to k lie on the slope itself; starting three further in measures the
    // picture and not the fall.
    double inside = 0.0;
    for (int j = k - 6; j <= k - 3; ++j)
        inside += s[size_t(j)];
    inside /= 4.0;
    if (inside - background <= kStep)
        return false;
    const double level = 0.5 * (inside + background);
    // Moves j to the last sample at or above the half level, so that the crossing lies between j
    // and j + 1. The inward walk finds one, because the four inner samples average above the
    // level.
    int j = k;
    if (s[size_t(j)] >= level) {
        while (j + 1 < n && s[size_t(j + 1)] >= level)
            ++j;
    } else {
        while (j > 0 && s[size_t(j)] < level)
            --j;
    }
    if (j + 1 >= n)
        return false;
    // Linear interpolation between the two samples. With an inner level of 110 and a surround of
    // 10 the half level is 60; samples of 90 and 50 then give j + 30 / 40, that is j + 0.75.
    const double a = s[size_t(j)];
    const double b = s[size_t(j + 1)];
    if (!(a > b))
        return false;
    *index = j + (a - level) / (a - b);
    return true;
}

// Distance from the centre to the ellipse in the direction (c, s), which must have unit length.
// The axes lie along the picture's rows and columns. For rx 200 and ry 100, straight down gives
// 20000 / 200 = 100; equal radii give the plain circle radius.
double ellipseRadius(double rx, double ry, double c, double s)
{
    return rx * ry / std::sqrt((ry * c) * (ry * c) + (rx * s) * (rx * s));
}

// Sorts the two sides of the fitted box into a horizontal and a vertical radius and drops the
// remaining tilt. A box 100 wide and 200 high at 90 degrees lies on its side, which makes rx 100
// and ry 50.
void ellipseRadii(const cv::RotatedRect &e, double *rx, double *ry)
{
    if (e.angle > 45.0f && e.angle < 135.0f) {
        *rx = e.size.height / 2.0;
        *ry = e.size.width / 2.0;
    } else {
        *rx = e.size.width / 2.0;
        *ry = e.size.height / 2.0;
    }
}

} // namespace

// The negative level selects the fixed thresholds 43 and 129 in place of the graded ones.
cv::Mat CircleFinder::edgeMap(const cv::Mat &grey)
{
    return edgeMapAtLevel(grey, -1);
}

// Canny runs on the gradient picture, not on the grey one. Higher levels keep only stronger edges:
// level 0 uses 35 and 105, level 1 uses 55 and 165, level 2 uses 75 and 225.
cv::Mat CircleFinder::edgeMapAtLevel(const cv::Mat &grey, int level)
{
    cv::Mat gx16;
    cv::Mat gy16;
    cv::Mat gx;
    cv::Mat gy;
    // Signed 16-bit output keeps falling edges, which an 8-bit result would clip to 0 before the
    // absolute value is taken.
    cv::Sobel(grey, gx16, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(grey, gy16, CV_16S, 0, 1, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::convertScaleAbs(gx16, gx);
    cv::convertScaleAbs(gy16, gy);
    cv::Mat g;
    cv::addWeighted(gx, 0.5, gy, 0.5, 0.0, g);
    cv::Mat edges;
    if (level < 0)
        cv::Canny(g, edges, 43, 129, 3, false);
    else
        cv::Canny(g, edges, 20.0 * level + 35.0, 60.0 * level + 105.0, 3, false);
    return edges;
}

// Adds a point to both lists or to neither, so left[i] and right[i] belong to the same row and
// rows ascend with i. bands() relies on this pairing. The edge picture must hold exact 0 and 255
// values, as Canny writes them.
void CircleFinder::scanRimRows(const cv::Mat &edges, std::vector<cv::Point> *left, std::vector<cv::Point> *right)
{
    left->clear();
    right->clear();
    const int half = edges.cols / 2;
    for (int r = 0; r < edges.rows; ++r) {
        const uchar *row = edges.ptr<uchar>(r);
        int l = -1;
        for (int c = 0; c < edges.cols; ++c) {
            if (row[c] == 255) {
                l = c;
                break;
            }
        }
        // A first edge in the right half cannot be the left rim, so the whole row is left out.
        if (l < 0 || l >= half)
            continue;
        int rr = -1;
        for (int c = edges.cols - 1; c > half; --c) {
            // The right point is the dark column just outside the edge: with the last edge pixel
            // at column 350 the point gets x = 351. The left point sits on its edge pixel.
            if (row[c] == 0 && row[c - 1] == 255) {
                rr = c;
                break;
            }
        }
        if (rr < 0)
            continue;
        left->emplace_back(l, r);
        right->emplace_back(rr, r);
    }
}

// Cuts the list wherever two neighbours lie further apart than stepLimit and returns the longest
// piece without the points at its two ends. Ten points with a jump before index 4 give the breaks
// 0, 4 and 9; the piece from 4 to 9 wins and points 5 to 8 come back. Between pieces of equal
// length the first wins.
std::vector<cv::Point2d> CircleFinder::longestSmoothRun(const std::vector<cv::Point2d> &points, double stepLimit)
{
    const int n = int(points.size());
    if (n == 0)
        return {};
    std::vector<int> breaks{0};
    for (int i = 1; i < n; ++i)
        if (distanceTo(points[size_t(i - 1)], points[size_t(i)]) > stepLimit)
            breaks.push_back(i);
    breaks.push_back(n - 1);
    int a = 0;
    int b = 0;
    for (size_t i = 1; i < breaks.size(); ++i) {
        if (breaks[i] - breaks[i - 1] > b - a) {
            a = breaks[i - 1];
            b = breaks[i];
        }
    }
    // Nothing lies strictly between the two breaks, as with a list of one or two points.
    if (a + 1 >= b)
        return {};
    return std::vector<cv::Point2d>(points.begin() + a + 1, points.begin() + b);
}

// Solves the linear least-squares form of the circle equation, which needs no starting guess and
// no iteration. Fewer than three points, a non-finite coordinate or points on one line give back
// the default Circle, so callers check the result before they use it.
Circle CircleFinder::fitCircleLeastSquares(const std::vector<cv::Point2d> &points)
{
    Circle c;
    const int n = int(points.size());
    if (n < 3)
        return c;
    // Centred sums: the same circle, without the cancellation that raw
    // pixel coordinates of a few thousand cause in the third powers.
    cv::Point2d o(0.0, 0.0);
    for (const cv::Point2d &p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return c;
        o += p;
    }
    o *= 1.0 / n;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sxxx = 0, syyy = 0, sxxy = 0, sxyy = 0;
    for (const cv::Point2d &q : points) {
        const double x = q.x - o.x;
        const double y = q.y - o.y;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        sxxx += x * x * x;
        syyy += y * y * y;
        sxxy += x * x * y;
        sxyy += x * y * y;
    }
    // Spreads and third-order sums about the mean. The sums sx and sy are already close to 0 after
    // the centring; the correction terms remove what rounding left in them.
    const double a = sxx - sx * sx / n;
    const double b = sxy - sx * sy / n;
    const double cc = syy - sy * sy / n;
    const double p = sxxx + sxyy - (sxx + syy) * sx / n;
    const double q = syyy + sxxy - (sxx + syy) * sy / n;
    const double den = 4.0 * a * cc - 4.0 * b * b;
    // Collinear points (or all in one place) have no circle; a relative
    // test, since the determinant grows with the fourth power of the size.
    if (!(std::fabs(den) > 1e-9 * (4.0 * a * cc + 4.0 * b * b)) || !(a > 0.0) || !(cc > 0.0))
        return c;
    // The centre solves a 2 x 2 linear system by Cramer's rule, still relative to o. The squared
    // radius is then the mean squared distance of the points from that centre.
    const double x = (2.0 * cc * p - 2.0 * b * q) / den;
    const double y = (2.0 * a * q - 2.0 * b * p) / den;
    const double r2 = x * x + y * y + (sxx + syy - 2.0 * (sx * x + sy * y)) / n;
    if (!(r2 > 0.0) || !std::isfinite(x) || !std::isfinite(y))
        return c;
    c.centre = cv::Point2d(x + o.x, y + o.y);
    c.radius = std::sqrt(r2);
    return c;
}

// Mean brightness of an 8-bit single-channel picture, taken from its histogram; an empty picture
// counts as 0. The upper end of the range is exclusive, so 256 is needed to include the value 255.
double CircleFinder::greyMean(const cv::Mat &grey)
{
    if (grey.empty())
        return 0.0;
    cv::Mat hist;
    const int channels[] = {0};
    const int size[] = {256};
    const float range[] = {0.0f, 256.0f};
    const float *ranges[] = {range};
    cv::calcHist(&grey, 1, channels, cv::Mat(), hist, 1, size, ranges, true, false);
    const long long total = static_cast<long long>(cv::sum(hist)[0]);
    if (total <= 0)
        return 0.0;
    double mean = 0.0;
    for (int b = 0; b < 256; ++b)
        mean += b * double(hist.at<float>(b)) / double(total);
    return mean;
}

// Mean distance from the circle line for each non-empty quadrant, of which the smallest is
// returned. A large result therefore means that the circle fits none of the quadrants. With no
// points, or with a circle that is not finite, DBL_MAX comes back, since a NaN never replaces
// best.
double CircleFinder::bestQuadrantDeviation(const std::vector<cv::Point2d> lists[4], const Circle &circle)
{
    double best = DBL_MAX;
    for (int i = 0; i < 4; ++i) {
        if (lists[i].empty())
            continue;
        double sum = 0.0;
        for (const cv::Point2d &p : lists[i])
            sum += std::fabs(circle.radius - distanceTo(p, circle.centre));
        best = std::min(best, sum / double(lists[i].size()));
    }
    return best;
}

// Splits the row pairs by their place in the lists, not by picture row. Of 200 pairs, 50 to 149
// form the middle band and 20 to 179 the quadrants. The rows near the top and bottom, where the
// rim runs almost level and one row covers a long piece of it, stay out of both.
CircleFinder::Bands CircleFinder::bands(const std::vector<cv::Point> &left, const std::vector<cv::Point> &right)
{
    Bands b;
    const int n = int(std::min(left.size(), right.size()));
    for (int i = int(std::floor(0.25 * n)); i < 0.75 * n; ++i) {
        b.middle.emplace_back(left[size_t(i)]);
        b.middle.emplace_back(right[size_t(i)]);
        b.middleLeft.emplace_back(left[size_t(i)]);
        b.middleRight.emplace_back(right[size_t(i)]);
    }
    for (int i = int(std::floor(0.1 * n)); i < 0.9 * n; ++i) {
        b.quadrant.push_back(left[size_t(i)]);
        b.quadrant.push_back(right[size_t(i)]);
        // Rows ascend downwards, so the first half is the upper one: 0 is upper left, 1 upper
        // right, 2 lower left and 3 lower right.
        const int upper = i < n / 2 ? 0 : 2;
        b.quadrants[upper].emplace_back(left[size_t(i)]);
        b.quadrants[upper + 1].emplace_back(right[size_t(i)]);
    }
    return b;
}

// Each side is searched on its own and joined only afterwards. In one mixed list the jump from the
// left rim to the right one would count as a break at every step.
std::vector<cv::Point2d> CircleFinder::middleRuns(const Bands &b, double stepLimit)
{
    std::vector<cv::Point2d> runs = longestSmoothRun(b.middleLeft, stepLimit);
    const std::vector<cv::Point2d> right = longestSmoothRun(b.middleRight, stepLimit);
    runs.insert(runs.end(), right.begin(), right.end());
    return runs;
}

bool CircleFinder::findCircle(const AVFrame *frame, LensCircle *out) const
{
    return findCircle(avFrameToMat(frame), out);
}

// Coordinates go out in pixels of the picture passed in. The output is reset first, so a failed
// search does not leave an earlier circle in it.
bool CircleFinder::findCircle(const cv::Mat &bgr, LensCircle *out) const
{
    *out = LensCircle();
    if (bgr.empty() || bgr.rows < 8 || bgr.cols < 8)
        return false;
    const cv::Mat grey = toGrey(bgr);
    // One factor serves both directions, which keeps circles round. A picture of 1920 x 1080 gives
    // e = 3.6 and 533 columns.
    const double e = grey.rows / 300.0;
    const int cols = int(grey.cols / e);
    if (cols < 16)
        return false;
    cv::Mat shrunk;
    cv::resize(grey, shrunk, cv::Size(cols, 300), 0, 0, cv::INTER_LINEAR);

    std::vector<cv::Point> left;
    std::vector<cv::Point> right;
    scanRimRows(edgeMap(shrunk), &left, &right);

    // A dark picture near the rim gives broken edges: search again on a
    // smoothed copy.
    int x0 = 0;
    // The leftmost left point and the rightmost right point place two strips, 7 columns wide, just
    // inside the rim. When no row gave a pair both values stay 0, and the clamping keeps both
    // strips within the picture.
    for (size_t i = 0; i < left.size(); ++i)
        x0 = i == 0 ? left[i].x : std::min(x0, left[i].x);
    int x1 = 0;
    for (const cv::Point &p : right)
        x1 = std::max(x1, p.x);
    const int a0 = std::clamp(x0, 0, shrunk.cols - 7);
    const int a1 = std::clamp(x1 - 7, 0, shrunk.cols - 7);
    const double rim = 0.5
        * (greyMean(shrunk(cv::Rect(a0, 0, 7, shrunk.rows)).clone())
           + greyMean(shrunk(cv::Rect(a1, 0, 7, shrunk.rows)).clone()));
    // The new scan replaces the points of the first one, so all that follows works on the smoothed
    // edges alone.
    if (rim < darkRimLevel) {
        cv::Mat smooth;
        cv::medianBlur(shrunk, smooth, 5);
        cv::GaussianBlur(smooth, smooth, cv::Size(9, 9), 3.0, 3.0, cv::BORDER_DEFAULT);
        scanRimRows(edgeMap(smooth), &left, &right);
    }

    Bands b = bands(left, right);
    // The two circles have different tasks: c1, from all middle points, only decides whether the
    // edges form a circle at all, while c2, from the smooth runs, supplies the result.
    const Circle c1 = fitCircleLeastSquares(b.middle);
    const Circle c2 = fitCircleLeastSquares(middleRuns(b, maxRunStep));
    bool pass = c1.isFinite() && !b.middle.empty() && c1.centre.x > 0 && c1.centre.x < shrunk.cols && c1.centre.y > 0
        && c1.centre.y < shrunk.rows;
    if (pass) {
        double residual = 0.0;
        for (const cv::Point2d &p : b.middle)
            residual += c1.radius - distanceTo(p, c1.centre);
        pass = residual / double(b.middle.size()) < maxMeanResidual;
    }
    LensCircle found;
    bool ellipse = false;
    if (pass) {
        const double d = bestQuadrantDeviation(b.quadrants, c2);
        // When even the best quadrant is far from c2 the outline is not round, and an ellipse
        // takes over. cv::fitEllipse needs at least five points.
        if (d > maxQuadrantDeviation && b.quadrant.size() >= 5) {
            const cv::RotatedRect e = cv::fitEllipse(b.quadrant);
            found.centre = cv::Point2d(e.center.x, e.center.y);
            ellipseRadii(e, &found.rx, &found.ry);
            ellipse = true;
        } else {
            found.centre = c2.centre;
            found.rx = found.ry = c2.radius;
        }
    } else {
        // Second try for edges that did not form a circle: a lighter smoothing than the one for a
        // dark rim, starting again from the shrunk picture, and a fit to the smooth runs only.
        cv::Mat smooth;
        cv::medianBlur(shrunk, smooth, 3);
        cv::GaussianBlur(smooth, smooth, cv::Size(3, 3), 1.0, 1.0, cv::BORDER_DEFAULT);
        scanRimRows(edgeMap(smooth), &left, &right);
        const Circle c = fitCircleLeastSquares(middleRuns(bands(left, right), maxRunStep));
        found.centre = c.centre;
        found.rx = found.ry = c.radius;
    }
    found.centre *= e;
    found.rx *= e;
    found.ry *= e;
    // A failed fit or a centre outside the picture ends here, before the sharpening, which needs a
    // usable start.
    if (!found.plausibleIn(grey.cols, grey.rows))
        return false;
    refine(grey, &found, ellipse);
    *out = found;
    return found.plausibleIn(grey.cols, grey.rows);
}

namespace {

// A grey copy of a lens picture inside a margin (marginFactor times its
// size, the picture at ox, oy), and the grey picture itself.
struct MarginPicture {
    cv::Mat original;
    cv::Mat grey;
    // Offset of the picture within the margin; subtracting it turns margin coordinates back into
    // picture coordinates.
    int ox = 0;
    int oy = 0;
};

// A 1000 x 1000 picture with factor 1.5 becomes 1500 x 1500 with the picture at (250, 250). The
// factor must be at least 1, otherwise the offsets turn negative and the copy has no room. Above
// and below the picture the margin stays black.
MarginPicture withMargin(const cv::Mat &image, double marginFactor)
{
    MarginPicture m;
    const int rows = int(image.rows * marginFactor);
    const int cols = int(image.cols * marginFactor);
    m.ox = int(image.cols * (0.5 * marginFactor - 0.5));
    m.oy = int(image.rows * (0.5 * marginFactor - 0.5));
    // Grey first: the margin copies whole pixels, so enlarging the grey
    // picture gives the grey copy of the enlarged colour one, at a third of
    // the work.
    m.original = toGrey(image);
    m.grey = cv::Mat::zeros(rows, cols, CV_8UC1);
    m.original.copyTo(m.grey(cv::Rect(m.ox, m.oy, image.cols, image.rows)));
    // The lens picture continues sideways past the image edge, so that an
    // edge there is not taken for the rim.
    for (int y = m.oy; y < m.oy + image.rows; ++y) {
        uchar *row = m.grey.ptr<uchar>(y);
        // Read a few columns in from the border, so the fill does not take its value from the
        // outermost pixels.
        const uchar l = row[m.ox + 5];
        const uchar r = row[m.ox + image.cols - 5];
        std::fill(row, row + m.ox, l);
        std::fill(row + m.ox + image.cols, row + cols, r);
    }
    return m;
}

// The mean of the circles with a finite centre and a radius above 0: levels
// that saw no rim take no part. False when there is none.
bool meanOfSeen(const std::vector<Circle> &circles, Circle *mean)
{
    int finite = 0;
    cv::Point2d sum(0.0, 0.0);
    double radii = 0.0;
    for (const Circle &c : circles) {
        if (!c.isFinite() || !(c.radius > 0.0))
            continue;
        sum += c.centre;
        radii += c.radius;
        ++finite;
    }
    if (finite == 0)
        return false;
    mean->centre = sum * (1.0 / finite);
    mean->radius = radii / finite;
    return true;
}

// The distance of each rim point to its side's arc of circle `c` (the
// first half of the points to the left arc, the rest to the right), rows
// of the arcs inside 0..rows only.
std::vector<double> rimDistances(const Circle &c, const LensShapeModel::RimPoints &rim, int rows)
{
    constexpr int kHalf = LensShapeModel::kPoints / 2;
    // Whole pixels are enough here, as the arcs only rank the candidates and sort the rim points;
    // the final circle is fitted to the points themselves.
    const int r = int(c.radius);
    std::vector<cv::Point2d> leftArc;
    std::vector<cv::Point2d> rightArc;
    for (int y = int(c.centre.y + r); y > c.centre.y - r; --y) {
        const double dy = y - c.centre.y;
        const double w = std::sqrt(std::max(0.0, double(r) * r - dy * dy));
        if (!(y > 0 && y < rows))
            continue;
        const int xl = int(c.centre.x - w);
        const int xr = int(c.centre.x + w);
        if (xl > 0)
            leftArc.emplace_back(xl, y);
        if (xr > 0)
            rightArc.emplace_back(xr, y);
    }
    std::vector<double> distances;
    for (int j = 0; j < LensShapeModel::kPoints; ++j) {
        const std::vector<cv::Point2d> &arc = j < kHalf ? leftArc : rightArc;
        // Stays DBL_MAX when the side has no arc inside the picture, which ranks such a candidate
        // behind those with arcs on both sides.
        double d = DBL_MAX;
        for (const cv::Point2d &p : arc)
            d = std::min(d, distanceTo(p, rim[size_t(j)]));
        distances.push_back(d);
    }
    return distances;
}

// The candidate whose arcs lie nearest the rim points on average, with its
// distances; -1 when no candidate is a plausible circle.
int nearestToRim(const std::vector<Circle> &candidates, const LensShapeModel::RimPoints &rim, int rows,
                 std::vector<double> *chosenDistances)
{
    int chosen = -1;
    double bestScore = DBL_MAX;
    for (int k = 0; k < int(candidates.size()); ++k) {
        const Circle &c = candidates[size_t(k)];
        // A radius beyond four picture heights belongs to an almost straight line of edges and not
        // to a rim.
        if (!c.isFinite() || !(c.radius > 0.0) || c.radius > 4.0 * rows)
            continue;
        const std::vector<double> distances = rimDistances(c, rim, rows);
        double score = 0.0;
        for (double d : distances)
            score += d / LensShapeModel::kPoints;
        // The strict comparison keeps the earlier candidate, that is the lower edge level, when
        // two score the same.
        if (score < bestScore) {
            bestScore = score;
            chosen = k;
            *chosenDistances = distances;
        }
    }
    return chosen;
}

// The circle of the rim points that lie within 5 % of the radius of the
// chosen candidate's arcs, each side topped up to two with the nearest of
// the others.
Circle fitNearRimPoints(const LensShapeModel::RimPoints &rim, const std::vector<double> &distances, double radius)
{
    constexpr int kHalf = LensShapeModel::kPoints / 2;
    std::vector<cv::Point2d> kept;
    for (int side = 0; side < 2; ++side) {
        std::vector<std::pair<double, int>> others;
        int count = 0;
        for (int j = side * kHalf; j < (side + 1) * kHalf; ++j) {
            // Distance in percent of the radius: with a radius of 400, a point 12 pixels off has 3
            // and is kept, and one 30 pixels off has 7.5 and waits among the others.
            const double deviation = 100.0 * distances[size_t(j)] / radius;
            if (deviation <= 5.0) {
                kept.push_back(rim[size_t(j)]);
                ++count;
            } else {
                others.emplace_back(deviation, j);
            }
        }
        // Equal deviations count once, the later point standing for them.
        std::stable_sort(others.begin(), others.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        // Topping up keeps both sides in the fit, since points from one side alone hold the centre
        // badly. A side whose remaining points all share one deviation gains a single point and
        // may end with fewer than two.
        for (size_t i = 0; i < others.size() && count < 2; ++i) {
            if (i + 1 < others.size() && others[i + 1].first == others[i].first)
                continue;
            kept.push_back(rim[size_t(others[i].second)]);
            ++count;
        }
    }
    return CircleFinder::fitCircleLeastSquares(kept);
}

} // namespace

// Combines two sources: the edge levels give a rough position for the model to start from, and the
// model's rim points then pick the best level and supply the points for the fit. Returns false
// when no level saw a circle, and the result is in pixels of the image without its margin.
bool CircleFinder::fitCircle(const cv::Mat &image, const LensShapeModel &model, Circle *out) const
{
    *out = Circle();
    if (image.type() != CV_8UC3 || image.rows < 20 || image.cols < 20)
        return false;
    const MarginPicture m = withMargin(image, marginFactor);
    const std::vector<Circle> candidates = levelCircles(m.grey);
    Circle estimate;
    if (!meanOfSeen(candidates, &estimate))
        return false;

    const LensShapeModel::RimPoints rim = model.detect(m.grey, estimate.centre, estimate.radius);
    std::vector<double> distances;
    const int chosen = nearestToRim(candidates, rim, m.grey.rows, &distances);
    const Circle fitted = chosen >= 0 ? fitNearRimPoints(rim, distances, candidates[size_t(chosen)].radius) : Circle();
    // Without rim points that hold a circle the level estimate stands.
    const Circle seed = fitted.isFinite() && fitted.radius > 0.0 ? fitted : estimate;
    LensCircle found;
    // Leaves margin coordinates, because the sharpening reads the original grey picture. The
    // centre may fall outside it here; refine() then changes nothing and the seed stands as the
    // result.
    found.centre = seed.centre - cv::Point2d(m.ox, m.oy);
    found.rx = found.ry = seed.radius;
    refine(m.original, &found, false);
    if (!std::isfinite(found.centre.x) || !std::isfinite(found.centre.y) || !(found.rx > 0.0)
        || !std::isfinite(found.rx))
        return false;
    out->centre = found.centre;
    out->radius = found.rx;
    return true;
}

std::vector<Circle> CircleFinder::levelCircles(const cv::Mat &grey) const
{
    // The product is formed in 64 bits, so the multiplication by 300 cannot overflow for large
    // pictures.
    const int shrunkCols = int((static_cast<long long>(grey.cols) * 300) / grey.rows);
    cv::Mat shrunk;
    cv::resize(grey, shrunk, cv::Size(shrunkCols, 300), 0, 0, cv::INTER_LINEAR);
    const double g = grey.rows / 300.0;
    std::vector<Circle> circles;
    std::vector<cv::Point> left;
    std::vector<cv::Point> right;
    for (int level = 0; level < edgeLevels; ++level) {
        scanRimRows(edgeMapAtLevel(shrunk, level), &left, &right);
        Circle c = fitCircleLeastSquares(middleRuns(bands(left, right), maxRunStep));
        c.centre *= g;
        c.radius *= g;
        // Levels without a circle are stored too, so the index in the list remains the edge level;
        // those who read the list skip unusable entries.
        circles.push_back(c);
    }
    return circles;
}

void CircleFinder::refine(const cv::Mat &grey, LensCircle *circle, bool ellipse) const
{
    // The edge search above works at 300 rows: a few of its pixels (and
    // the bias of an ellipse fitted to them) are a rim band wide enough to
    // hold the true rim.
    const double coarse = std::max(12.0, 5.0 * grey.rows / 300.0);
    if (refineOnRim(grey, circle, ellipse, coarse))
        refineOnRim(grey, circle, ellipse, 4.0);
}

// Looks for the rim on 360 radial lines that reach searchBand to either side of the current
// circle, then fits the crossings. The circle is changed only when every check passes, so a false
// result leaves it untouched.
bool CircleFinder::refineOnRim(const cv::Mat &grey, LensCircle *circle, bool ellipse, double searchBand)
{
    if (grey.type() != CV_8UC1 || grey.rows < 8 || grey.cols < 8 || !circle->plausibleIn(grey.cols, grey.rows))
        return false;
    constexpr int kRays = 360;
    constexpr double kStep = 0.5;
    // A band of 4 gives 17 samples, just above the 16 that rimOnProfile() asks for; with a band
    // below 3.75 no line would yield a point.
    const int samples = int(2.0 * searchBand / kStep) + 1;
    std::vector<cv::Point2d> rim;
    std::vector<double> profile(size_t(samples), 0.0);
    std::vector<double> smooth(size_t(samples), 0.0);
    for (int i = 0; i < kRays; ++i) {
        const double t = 2.0 * CV_PI * i / kRays;
        const double c = std::cos(t);
        const double s = std::sin(t);
        const double r0 = ellipseRadius(circle->rx, circle->ry, c, s) - searchBand;
        bool inside = r0 > 2.0;
        // Checks both ends of the two outer neighbour lines. These four points are the corners of
        // a rectangle, so when they lie in the picture every sample between them does too. A line
        // that leaves the picture is dropped whole, and a cropped circle is fitted from the
        // others.
        for (int end = 0; end < 2 && inside; ++end) {
            const double r = r0 + end * (samples - 1) * kStep;
            for (int off = -1; off <= 1; off += 2) {
                const double x = circle->centre.x + r * c - off * s;
                const double y = circle->centre.y + r * s + off * c;
                if (!(x >= 1.0 && y >= 1.0 && x < grey.cols - 2 && y < grey.rows - 2))
                    inside = false;
            }
        }
        if (!inside)
            continue;
        // Three neighbouring lines averaged against noise.
        for (int k = 0; k < samples; ++k) {
            const double r = r0 + k * kStep;
            double v = 0.0;
            for (int off = -1; off <= 1; ++off)
                v += sampleGrey(grey, circle->centre.x + r * c - off * s, circle->centre.y + r * s + off * c);
            profile[size_t(k)] = v / 3.0;
        }
        // Weights of 1, 2 and 1 along the line calm single samples without moving the fall; at the
        // ends the sample itself replaces the missing neighbour.
        for (int k = 0; k < samples; ++k) {
            const double a = profile[size_t(std::max(0, k - 1))];
            const double b = profile[size_t(std::min(samples - 1, k + 1))];
            smooth[size_t(k)] = 0.25 * a + 0.5 * profile[size_t(k)] + 0.25 * b;
        }
        double index = 0.0;
        if (!rimOnProfile(smooth, &index))
            continue;
        // Turns the sample position back into a radius. With a band of 4 around a radius of 500,
        // r0 is 496, and an index of 12.75 puts the rim at 502.375.
        const double r = r0 + index * kStep;
        rim.emplace_back(circle->centre.x + r * c, circle->centre.y + r * s);
    }
    if (rim.size() < 24)
        return false;

    LensCircle fitted = *circle;
    // Fits twice: the first fit is used to sort out stray points, the second runs on what is left
    // and gives the result. The count is tested again because the sorting may leave too few.
    for (int pass = 0; pass < 2; ++pass) {
        if (rim.size() < 24)
            return false;
        if (ellipse) {
            std::vector<cv::Point2f> pts(rim.begin(), rim.end());
            const cv::RotatedRect e = cv::fitEllipse(pts);
            fitted.centre = cv::Point2d(e.center.x, e.center.y);
            ellipseRadii(e, &fitted.rx, &fitted.ry);
        } else {
            const Circle c = fitCircleLeastSquares(rim);
            if (!c.isFinite())
                return false;
            fitted.centre = c.centre;
            fitted.rx = fitted.ry = c.radius;
        }
        if (pass == 1)
            break;
        // Lines that caught a picture edge instead of the rim go.
        std::vector<double> residuals;
        for (const cv::Point2d &p : rim) {
            // The error is measured along the line from the new centre to the point, against the
            // fitted radius in that direction.
            const cv::Point2d d = p - fitted.centre;
            const double len = std::hypot(d.x, d.y);
            const double model = len > 0.0 ? ellipseRadius(fitted.rx, fitted.ry, d.x / len, d.y / len) : 0.0;
            residuals.push_back(std::fabs(len - model));
        }
        std::vector<double> sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        // The median error times 1.4826 estimates the standard deviation of normal noise, and
        // three of these are allowed. A median of 0.5 gives a limit of about 2.22 pixels. The
        // floor of 1 pixel keeps good points when almost all errors are tiny.
        const double limit = std::max(1.0, 3.0 * 1.4826 * sorted[sorted.size() / 2]);
        std::vector<cv::Point2d> kept;
        for (size_t i = 0; i < rim.size(); ++i)
            if (residuals[i] <= limit)
                kept.push_back(rim[i]);
        rim.swap(kept);
    }
    if (!fitted.plausibleIn(grey.cols, grey.rows))
        return false;
    // The rim lies within the band searched; a fit that moved further
    // followed something else.
    if (distanceTo(fitted.centre, circle->centre) > searchBand || std::fabs(fitted.rx - circle->rx) > searchBand
        || std::fabs(fitted.ry - circle->ry) > searchBand)
        return false;
    *circle = fitted;
    return true;
}

// Brings out detail under uneven light: the difference of the logarithms is the ratio of a pixel
// to its blurred surroundings. A value of 200 against 100 counts the same as 20 against 10. An
// empty image or a kernel that is not odd and positive gives an empty result.
cv::Mat CircleFinder::enhanceContrast(const cv::Mat &image, int kernel, double sigma)
{
    if (image.empty() || kernel <= 0 || kernel % 2 == 0)
        return cv::Mat();
    cv::Mat stretched;
    // In floats: the added 1 keeps the log finite and must not saturate.
    cv::normalize(image, stretched, 0.0, 255.0, cv::NORM_MINMAX, CV_64F);
    stretched += cv::Scalar::all(1.0);
    cv::Mat blurred;
    // The blur has to come before the logarithm, which overwrites the stretched picture in place.
    cv::GaussianBlur(stretched, blurred, cv::Size(kernel, kernel), sigma, sigma, cv::BORDER_DEFAULT);
    cv::log(stretched, stretched);
    cv::log(blurred, blurred);
    const cv::Mat difference = stretched - blurred;
    cv::Mat out;
    cv::normalize(difference, out, 0.0, 255.0, cv::NORM_MINMAX, CV_8U);
    return out;
}

// Fits a circle to one edge point from each corner. The centre comes out as fractions of width and
// height and the radius as a fraction of the height, unlike the pixel results of findCircle().
bool CircleFinder::findCornerCircle(const cv::Mat &image, cv::Point2d *centre, double *radius) const
{
    if (image.empty() || image.rows <= 0)
        return false;
    const int rows = image.rows;
    const int cols = image.cols;
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = image;
    const int h = 300;
    const int c = int((static_cast<long long>(cols) * h) / rows);
    const int s = int(float(h) / cornerDivisor);
    // Narrower than a corner window: no right-hand windows to look into.
    if (c < s || s < 3)
        return false;
    cv::Mat small;
    cv::resize(grey, small, cv::Size(c, h), 0, 0, cv::INTER_LINEAR);
    const cv::Point origins[4] = {{0, 0}, {c - s, 0}, {0, h - s}, {c - s, h - s}};
    std::vector<cv::Point2d> points;
    for (int k = 0; k < 4; ++k) {
        cv::Mat edges;
        cv::Canny(small(cv::Rect(origins[k], cv::Size(s, s))), edges, 45, 135, 3, false);
        // A window without an edge on its diagonal contributes its middle, so the fit gets four
        // points in every case.
        cv::Point found(s / 2, s / 2);
        for (int t = 2; t < edges.rows; ++t) {
            // Walks from the picture's corner inward along the diagonal; the windows on the right
            // and at the bottom are mirrored, so the first edge met is the outermost one.
            const int x = (k == 1 || k == 3) ? s - t : t;
            const int y = (k == 2 || k == 3) ? s - t : t;
            bool hit = false;
            // The eight neighbours are tested as well, since a thin slanted edge can pass between
            // two diagonal steps.
            for (int dy = -1; dy <= 1 && !hit; ++dy)
                for (int dx = -1; dx <= 1 && !hit; ++dx) {
                    const int px = x + dx;
                    const int py = y + dy;
                    hit = px >= 0 && py >= 0 && px < edges.cols && py < edges.rows && edges.at<uchar>(py, px) == 255;
                }
            if (hit) {
                found = cv::Point(x, y);
                break;
            }
        }
        points.emplace_back(found.x + origins[k].x, found.y + origins[k].y);
    }
    const Circle fitted = fitCircleLeastSquares(points);
    // For 1080 rows v is 3.6, so a radius of 150 in the small picture becomes 540 pixels and is
    // reported as 0.5.
    const double v = double(rows) / h;
    *centre = cv::Point2d(fitted.centre.x * v / cols, fitted.centre.y * v / rows);
    *radius = fitted.radius * v / rows;
    std::cout << "Center = [" << centre->x << ", " << centre->y << "]" << std::endl;
    std::cout << "Radius = " << *radius << std::endl;
    if (diagnostics && fitted.isFinite()) {
        // Drawing goes onto a copy, so the caller's image stays as it was; the fractions are
        // turned back into pixels for it.
        cv::Mat drawn = image.clone();
        const cv::Point at(int(cols * centre->x), int(rows * centre->y));
        cv::circle(drawn, at, 15, cv::Scalar(255, 0, 0, 0), -1, cv::LINE_8, 0);
        cv::circle(drawn, at, int(*radius * rows), cv::Scalar(0, 255, 0, 0), 10, cv::LINE_8, 0);
        diagnostics(drawn);
    }
    return true;
}

// Adds exactly one entry to both lists for each image, so they stay in step with each other. An
// image that could not be searched leaves the NaN start values, which whoever averages the lists
// has to skip.
void CircleFinder::addCornerCircle(const cv::Mat &image, std::vector<cv::Point2d> *centres,
                                   std::vector<double> *radii) const
{
    cv::Point2d centre(NAN, NAN);
    double radius = NAN;
    findCornerCircle(image, &centre, &radius);
    centres->push_back(centre);
    radii->push_back(radius);
}

} // namespace zd::lensdetect
