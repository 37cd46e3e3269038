#include "lensdetect/LensPairEstimator.h"

#include "lensdetect/CircleFinder.h"

#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

namespace {

// cv::medianBlur (5 x 5, replicated border) of a strip. OpenCV's 8-bit
// median costs by the row, whatever the width: a strip a few hundred rows
// high and 35 columns wide is blurred lying down, eight times faster, with
// the same result (the window is square and the border the same on all
// sides).
void medianStrip(cv::Mat *strip)
{
    if (strip->empty())
        return;
    if (strip->rows <= strip->cols) {
        cv::medianBlur(*strip, *strip, 5);
        return;
    }
    cv::Mat lying;
    cv::transpose(*strip, lying);
    cv::medianBlur(lying, lying, 5);
    cv::transpose(lying, *strip);
}

} // namespace

bool LensPairResult::isUsable() const
{
    for (double v : {c1x, c1y, c2x, c2y, r1, r2, a1, a2})
        if (!std::isfinite(v))
            return false;
    return r1 > 0.0 && r2 > 0.0;
}

LensPairEstimator::LensPairEstimator(int method, int mode, int centerFrame)
    : fitMode(mode)
    , centerFrame(centerFrame)
    , refineMethod(method)
{}

void LensPairEstimator::prepare(const std::vector<LensPairResult> &results, std::vector<LensPairResult> *kept,
                                LensPairResult *mean, int threshold, int limit) const
{
    const int n = int(results.size());
    if (n == 0)
        return;
    std::vector<int> votes(size_t(n), 0);
    auto field = [](const LensPairResult &r, int f) {
        const double v[6] = {r.c1x, r.c1y, r.c2x, r.c2y, r.r1, r.r2};
        return v[f];
    };
    for (int f = 0; f < 6; ++f) {
        for (int i = 0; i < n; ++i) {
            int count = 0;
            for (int k = 0; k < n; ++k)
                if (std::fabs(field(results[size_t(i)], f) - field(results[size_t(k)], f)) * 0.5 > threshold)
                    ++count;
            if (count > limit)
                ++votes[size_t(i)];
        }
    }
    for (int i = 0; i < n; ++i)
        if (votes[size_t(i)] == 0)
            kept->push_back(results[size_t(i)]);
    if (kept->empty())
        kept->push_back(results.front());
    LensPairResult m = *mean;
    for (const LensPairResult &r : *kept) {
        m.c1x += r.c1x;
        m.c1y += r.c1y;
        m.c2x += r.c2x;
        m.c2y += r.c2y;
        m.r1 += r.r1;
        m.r2 += r.r2;
        m.a1 += r.a1;
        m.a2 += r.a2;
    }
    const double k = double(kept->size());
    m.c1x /= k;
    m.c1y /= k;
    m.c2x /= k;
    m.c2y /= k;
    m.r1 /= k;
    m.r2 /= k;
    m.a1 /= k;
    m.a2 /= k;
    *mean = m;
}

bool LensPairEstimator::estimate(const cv::Mat &image1, const cv::Mat &image2, double angle1, double angle2,
                                 bool sideBySide, const CircleFinder &finder, const LensShapeModel &model,
                                 LensPairResult *result)
{
    if (image1.empty() || image2.empty() || image1.rows < 20 || image2.rows < 20)
        return false;
    const cv::Point2d rc(image1.cols / 2, image1.rows / 2);
    // Unrotated pictures are only read: no copy of them is made.
    cv::Mat rotated1 = image1;
    cv::Mat rotated2 = image2;
    if (angle1 != 0.0) {
        rotated1 = cv::Mat(image1.size(), image1.type());
        rotateImage(image1, angle1, rc, &rotated1);
    }
    if (angle2 != 0.0) {
        rotated2 = cv::Mat(image2.size(), image2.type());
        rotateImage(image2, angle2, rc, &rotated2);
    }

    cv::Point2d c1;
    cv::Point2d c2;
    double r1 = 0.0;
    double r2 = 0.0;
    if (result->c1x == 0.0 && result->c1y == 0.0 && result->c2x == 0.0 && result->c2y == 0.0) {
        fitMode = 1;
        Circle f1;
        Circle f2;
        fitted1 = Circle();
        fitted2 = Circle();
        if (!finder.fitCircle(rotated1, model, &f1) || !finder.fitCircle(rotated2, model, &f2))
            return false;
        fitted1 = f1;
        fitted2 = f2;
        c1 = f1.centre;
        c2 = f2.centre;
        r1 = f1.radius;
        r2 = f2.radius;
    } else {
        fitMode = 2;
        c1 = cv::Point2d(result->c1x, result->c1y);
        c2 = cv::Point2d(result->c2x - (sideBySide ? image1.cols : 0), result->c2y);
        r1 = result->r1;
        r2 = result->r2;
    }

    const int workCols = int((static_cast<long long>(image1.cols) * workHeight) / image1.rows);
    const double s = double(image1.rows) / workHeight;
    const cv::Point2d w1 = c1 / s;
    const cv::Point2d w2 = c2 / s;
    const double q1r = r1 / s;
    const double q2r = r2 / s;
    const cv::Point2d wc(workCols / 2, workHeight / 2);
    if (fitMode == 1) {
        const double radius = s * std::max(q1r, q2r) * radiusFactor;
        if (centerFrame == 2) {
            result->c1x = c1.x;
            result->c1y = c1.y;
            result->c2x = c2.x + (sideBySide ? image1.cols : 0);
            result->c2y = c2.y;
        } else {
            const cv::Point2d p1 = rotatePoint(w1, wc, angle1) * s;
            const cv::Point2d p2 = rotatePoint(w2, wc, angle2) * s;
            result->c1x = p1.x;
            result->c1y = p1.y;
            result->c2x = p2.x;
            result->c2y = p2.y;
        }
        result->r1 = result->r2 = radius;
        result->a1 = angle1 * 3.14 / 180.0;
        result->a2 = angle2 * 3.14 / 180.0;
        return true;
    }

    if (refineMethod != 1 && refineMethod != 2)
        return false;
    // Windows and lists below are sized from these values: outside input
    // that is not finite or not a plausible lens circle measures nothing.
    if (!std::isfinite(w1.x) || !std::isfinite(w1.y) || !std::isfinite(w2.x) || !std::isfinite(w2.y) || !(q1r > 0.0)
        || !(q2r > 0.0) || q1r > 4.0 * workHeight || q2r > 4.0 * workHeight)
        return false;
    // The working pictures serve the refinement only.
    cv::Mat work1;
    cv::Mat work2;
    cv::resize(rotated1, work1, cv::Size(workCols, workHeight), 0, 0, cv::INTER_LINEAR);
    cv::resize(rotated2, work2, cv::Size(workCols, workHeight), 0, 0, cv::INTER_LINEAR);
    if (work1.channels() == 3 && work2.channels() == 3) {
        cv::cvtColor(work1, work1, cv::COLOR_BGR2GRAY);
        cv::cvtColor(work2, work2, cv::COLOR_BGR2GRAY);
    }
    const bool byFeatures = refineMethod == 1;
    const int up = byFeatures ? featureHalfHeight : stripHalfHeight;
    const int down = up;
    const int h1 = byFeatures ? int(q1r + featureMargin) : int(q1r + stripMargin + 5);
    const int h2 = byFeatures ? int(q2r + featureMargin) : int(q2r + stripMargin + 5);
    cv::Mat window1;
    cv::Mat window2;
    cropAround(work1, &window1, w1, up, down, h1, h1);
    cropAround(work2, &window2, w2, up, down, h2, h2);
    const cv::Point2d k1(h1, up);
    const cv::Point2d k2(h2, up);
    const double rimMargin = byFeatures ? 0.5 * featureMargin : 0.9 * stripMargin;
    const int q1 = int(q1r + rimMargin);
    const int q2 = int(q2r + rimMargin);
    PointList right1;
    PointList left1;
    PointList left2;
    PointList right2;
    rightEdgePoints(window1, k1, q1, &right1);
    leftEdgePoints(window1, k1, q1, &left1);
    leftEdgePoints(window2, k2, q2, &left2);
    rightEdgePoints(window2, k2, q2, &right2);
    Bands b;
    bandPoints(k1, right1, bandWidth, false, true, &b.band1R);
    bandPoints(k1, left1, bandWidth, true, true, &b.band1L);
    bandPoints(k2, left2, bandWidth, true, true, &b.band2L);
    bandPoints(k2, right2, bandWidth, false, true, &b.band2R);
    gridPoints(b.band1L, bandWidth, &b.grid1L);
    gridPoints(b.band2R, bandWidth, &b.grid2R);
    gridPoints(b.band1R, bandWidth, &b.grid1R);
    gridPoints(b.band2L, bandWidth, &b.grid2L);
    if (b.band1R.size() < size_t(bandWidth) || b.band2R.size() < size_t(bandWidth))
        return false;
    if (byFeatures) {
        Working k;
        k.c1 = w1;
        k.c2 = w2;
        k.centre = wc;
        k.r1 = q1r;
        k.r2 = q2r;
        k.scale = s;
        k.workCols = workCols;
        k.up = up;
        k.down = down;
        k.h1 = h1;
        k.h2 = h2;
        return refineByFeatures(work1, work2, k, b, sideBySide, angle1, angle2, result);
    }

    cv::Point2d b1;
    cv::Point2d b2;
    double hb = 0.0;
    searchBandOffsets(work1, work2, w1, w2, searchExtent, searchStep, up, down, h1, b, bandWidth, &b1, &b2, &hb);
    if (cancel && cancel->load())
        return false;
    if (centerFrame == 2) {
        result->c1x = s * b1.x;
        result->c1y = s * b1.y;
        result->c2y = s * b2.y;
        result->c2x = sideBySide ? s * (b2.x + workCols) : s * b2.x;
        result->a1 = result->a2 = 0.0;
    } else {
        const cv::Point2d p1 = rotatePoint(b1, wc, angle1) * s;
        const cv::Point2d p2 = rotatePoint(b2, wc, angle2) * s;
        result->c1x = p1.x;
        result->c1y = p1.y;
        result->c2x = p2.x;
        result->c2y = p2.y;
        result->a1 = angle1 * 3.14 / 180.0;
        result->a2 = angle2 * 3.14 / 180.0;
    }
    result->r1 = result->r2 = s * (hb - stripMargin - 5);
    return true;
}

void LensPairEstimator::searchBandOffsets(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d c1, cv::Point2d c2,
                                          int extent, int step, int up, int down, int h, const Bands &bands, int w,
                                          cv::Point2d *b1, cv::Point2d *b2, double *hb) const
{
    const int e = extent / 2;
    auto range = [&](double v) {
        std::vector<double> out;
        const double end = double(int(v + e));
        for (double x = double(int(v - e)); x < end; x += step)
            out.push_back(x);
        return out;
    };
    const std::vector<double> y1s = range(c1.y);
    const std::vector<double> y2s = range(c2.y);
    const std::vector<double> x1s = range(c1.x);
    const std::vector<double> x2s = range(c2.x);
    double bestVertical = DBL_MAX;
    double bestHorizontal = DBL_MAX;
    *b1 = cv::Point2d(0.0, 0.0);
    *b2 = cv::Point2d(0.0, 0.0);
    *hb = h;
    // Later passes crop at the best horizontal positions found so far.
    double x1 = c1.x;
    double x2 = c2.x;
    for (double r = h - 3; r < h + 3; r += 1.0) {
        for (double y1 : y1s) {
            for (double y2 : y2s) {
                if (cancel && cancel->load())
                    return;
                const double cost = stripCost(grey1, grey2, {x1, y1}, {x2, y2}, int(r), up, down, bands, w);
                if (cost < bestVertical) {
                    bestVertical = cost;
                    b1->y = y1;
                    b2->y = y2;
                    *hb = r;
                }
            }
        }
        for (double xa : x1s) {
            for (double xb : x2s) {
                if (cancel && cancel->load())
                    return;
                const double cost = stripCost(grey1, grey2, {xa, b1->y}, {xb, b2->y}, int(*hb), up, down, bands, w);
                if (cost < bestHorizontal) {
                    bestHorizontal = cost;
                    b1->x = xa;
                    b2->x = xb;
                }
            }
        }
        if (bestHorizontal < DBL_MAX) {
            x1 = b1->x;
            x2 = b2->x;
        }
    }
}

double LensPairEstimator::stripCost(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d p1, cv::Point2d p2, int r,
                                    int up, int down, const Bands &bands, int w) const
{
    ++stripCosts;
    const int rows1 = int(bands.band1R.size()) / w;
    const int rows2 = int(bands.band2R.size()) / w;
    cv::Mat left1 = cv::Mat::zeros(rows1, w, CV_8UC1);
    cv::Mat right2 = cv::Mat::zeros(rows2, w, CV_8UC1);
    cv::Mat right1 = cv::Mat::zeros(rows1, w, CV_8UC1);
    cv::Mat left2 = cv::Mat::zeros(rows2, w, CV_8UC1);
    // What remapPoints would take from the windows cropAround cuts at p1 and
    // p2 (half width r), read from the pictures in place: a few thousand
    // samples instead of two window copies per cost.
    const cv::Size window(2 * r, up + down);
    const cv::Point o1(int(p1.x - r), int(p1.y - up));
    const cv::Point o2(int(p2.x - r), int(p2.y - up));
    sampleWindow(&left1, grey1, o1, window, bands.grid1L, bands.band1L);
    sampleWindow(&right2, grey2, o2, window, bands.grid2R, bands.band2R);
    sampleWindow(&right1, grey1, o1, window, bands.grid1R, bands.band1R);
    sampleWindow(&left2, grey2, o2, window, bands.grid2L, bands.band2L);
    // Rim radii that differ give strips of different heights: compare the
    // rows both have.
    const int rows = std::min(rows1, rows2);
    if (rows <= 0)
        return DBL_MAX;
    cv::Mat d1;
    cv::Mat d2;
    cv::absdiff(left1.rowRange(0, rows), right2.rowRange(0, rows), d1);
    cv::absdiff(right1.rowRange(0, rows), left2.rowRange(0, rows), d2);
    return (cv::sum(d1)[0] + cv::sum(d2)[0]) * 0.5;
}

void LensPairEstimator::sampleWindow(cv::Mat *destination, const cv::Mat &grey, cv::Point origin, cv::Size window,
                                     const PointList &destinationPoints, const PointList &sourcePoints)
{
    const size_t n = std::min(destinationPoints.size(), sourcePoints.size());
    for (size_t i = 0; i < n; ++i) {
        const double dx = std::nearbyint(destinationPoints[i].x);
        const double dy = std::nearbyint(destinationPoints[i].y);
        const double sx = std::nearbyint(sourcePoints[i].x);
        const double sy = std::nearbyint(sourcePoints[i].y);
        if (!(dx >= 0 && dy >= 0 && sx >= 0 && sy >= 0 && dx < destination->cols && dy < destination->rows
              && sx < window.width && sy < window.height))
            continue;
        // Window pixels past the picture's edge are 0, as in the cut window.
        const int x = int(sx) + origin.x;
        const int y = int(sy) + origin.y;
        const bool inside = x >= 0 && y >= 0 && x < grey.cols && y < grey.rows;
        destination->at<uchar>(int(dy), int(dx)) = inside ? grey.at<uchar>(y, x) : 0;
    }
    medianStrip(destination);
}

void LensPairEstimator::cropAround(const cv::Mat &image, cv::Mat *out, cv::Point2d centre, int up, int down, int left,
                                   int right)
{
    *out = cv::Mat::zeros(std::max(0, up + down), std::max(0, left + right), image.type());
    if (out->empty() || image.empty() || !std::isfinite(centre.x) || !std::isfinite(centre.y))
        return;
    const int rawX = int(centre.x - left);
    const int rawY = int(centre.y - up);
    // A window clipped at the left or top keeps the centre where the
    // window says it is: the copy starts that far into the window.
    const int dx = rawX < 0 ? -rawX : 0;
    const int dy = rawY < 0 ? -rawY : 0;
    const int x0 = std::max(0, rawX);
    const int y0 = std::max(0, rawY);
    const int width = std::min(out->cols - dx, image.cols - x0);
    const int height = std::min(out->rows - dy, image.rows - y0);
    if (width <= 0 || height <= 0 || x0 >= image.cols || y0 >= image.rows)
        return;
    image(cv::Rect(x0, y0, width, height)).copyTo((*out)(cv::Rect(dx, dy, width, height)));
}

void LensPairEstimator::remapPoints(cv::Mat *destination, const cv::Mat &source, const PointList &destinationPoints,
                                    const PointList &sourcePoints)
{
    cv::Mat grey;
    if (source.channels() == 3)
        cv::cvtColor(source, grey, cv::COLOR_BGR2GRAY);
    else
        grey = source;
    const size_t n = std::min(destinationPoints.size(), sourcePoints.size());
    for (size_t i = 0; i < n; ++i) {
        const double dx = std::nearbyint(destinationPoints[i].x);
        const double dy = std::nearbyint(destinationPoints[i].y);
        const double sx = std::nearbyint(sourcePoints[i].x);
        const double sy = std::nearbyint(sourcePoints[i].y);
        if (dx >= 0 && dy >= 0 && sx >= 0 && sy >= 0 && dx < destination->cols && dy < destination->rows
            && sx < grey.cols && sy < grey.rows)
            destination->at<uchar>(int(dy), int(dx)) = grey.at<uchar>(int(sy), int(sx));
    }
    medianStrip(destination);
}

void LensPairEstimator::greyPair(const cv::Mat &image1, const cv::Mat &image2, cv::Mat *grey1, cv::Mat *grey2)
{
    if (image1.channels() == 3) {
        cv::cvtColor(image1, *grey1, cv::COLOR_BGR2GRAY);
        cv::cvtColor(image2, *grey2, cv::COLOR_BGR2GRAY);
    } else {
        *grey1 = image1;
        *grey2 = image2;
    }
}

void LensPairEstimator::rotateImage(const cv::Mat &image, double angle, cv::Point2d centre, cv::Mat *out)
{
    if (angle == 0.0) {
        image.copyTo(*out);
        return;
    }
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(centre.x), float(centre.y)), angle, 1.0);
    cv::warpAffine(image, *out, m, out->size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
}

cv::Point2d LensPairEstimator::rotatePoint(cv::Point2d p, cv::Point2d centre, double angle)
{
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(centre.x), float(centre.y)), angle, 1.0);
    return cv::Point2d(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                       m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
}

namespace {

void edgePoints(const cv::Mat &window, cv::Point2d centre, int r, double sign, PointList *out)
{
    out->clear();
    const int rr = r * r;
    for (int i = int(centre.y + r); double(i) > centre.y - r; --i) {
        const double dy = i - centre.y;
        const double d = std::sqrt(std::max(0.0, rr - dy * dy));
        const int x = int(centre.x + sign * d);
        if (x > 0 && i > 0 && i < window.rows)
            out->emplace_back(x, i);
    }
}

} // namespace

void LensPairEstimator::rightEdgePoints(const cv::Mat &window, cv::Point2d centre, int r, PointList *out)
{
    edgePoints(window, centre, r, 1.0, out);
}

void LensPairEstimator::leftEdgePoints(const cv::Mat &window, cv::Point2d centre, int r, PointList *out)
{
    edgePoints(window, centre, r, -1.0, out);
}

void LensPairEstimator::bandPoints(cv::Point2d centre, const PointList &rim, int w, bool a, bool b, PointList *out)
{
    out->clear();
    for (const cv::Point2d &p : rim) {
        // A rim point straight above or below the centre has a vertical
        // line, which y = m x + t cannot describe: it is left out.
        const double ratio = centre.x != 0.0 ? p.x / centre.x : NAN;
        if (!std::isfinite(ratio) || std::fabs(ratio - 1.0) < 1e-9)
            continue;
        const double t = (centre.y * ratio - p.y) / (ratio - 1.0);
        const double m = (centre.y - t) / centre.x;
        if (a == b) {
            for (int x = int(p.x); x < p.x + w; ++x)
                out->emplace_back(x, int(m * x + t));
        } else {
            for (int x = int(p.x - w); x < p.x; ++x)
                out->emplace_back(x, int(m * x + t));
        }
    }
}

void LensPairEstimator::gridPoints(const PointList &band, int w, PointList *out)
{
    out->clear();
    if (w <= 0)
        return;
    const int n = int(band.size()) / w;
    for (int i = 1; i <= n; ++i)
        for (int j = 0; j < w; ++j)
            out->emplace_back(j, n - i);
}

} // namespace zd::lensdetect
