/*
 * Measures the centres and radii of the two image circles of a lens pair. estimate turns both
 * pictures and starts from the circles passed in through the result or, without any, from
 * CircleFinder's; fitted circles are reported at once. Given circles are refined at a reduced
 * working height: points in bands along both rims are listed once, and the strip method then moves
 * centres and half width until the left rim of one lens best matches the right rim of the other.
 * prepare stands apart and averages several results after dropping outliers.
 */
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

// A picture turned by `angle` degrees about `centre`; an unturned one is
// only read, not copied.
cv::Mat rotatedPicture(const cv::Mat &image, double angle, cv::Point2d centre)
{
    if (angle == 0.0)
        return image;
    cv::Mat rotated(image.size(), image.type());
    LensPairEstimator::rotateImage(image, angle, centre, &rotated);
    return rotated;
}

} // namespace

// The angles must be finite too, though they may be zero or negative; a radius of zero counts as
// not measured.
bool LensPairResult::isUsable() const
{
    for (double v : {c1x, c1y, c2x, c2y, r1, r2, a1, a2})
        if (!std::isfinite(v))
            return false;
    return r1 > 0.0 && r2 > 0.0;
}

// The mode given here holds until estimate reaches startingCircles, which sets fitMode anew from
// the result it is handed.
LensPairEstimator::LensPairEstimator(int method, int mode, int centerFrame)
    : fitMode(mode)
    , centerFrame(centerFrame)
    , refineMethod(method)
{}

// Drops results that disagree with too many others in a centre coordinate or radius, then averages
// the rest. Results are appended to *kept and the sums start from what *mean holds, so the caller
// passes an empty list and a zeroed mean. With no results both stay as they were.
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
            // Half the distance is compared, so threshold 5 tolerates 10 pixels. With c1x values
            // 100, 102 and 130, threshold 5 and limit 1, the value 130 is far from two others and
            // gets a vote; 100 and 102 are each far from one and get none.
            for (int k = 0; k < n; ++k)
                if (std::fabs(field(results[size_t(i)], f) - field(results[size_t(k)], f)) * 0.5 > threshold)
                    ++count;
            if (count > limit)
                ++votes[size_t(i)];
        }
    }
    // A single vote in any of the six fields drops a result. The angles have no vote but are
    // averaged below.
    for (int i = 0; i < n; ++i)
        if (votes[size_t(i)] == 0)
            kept->push_back(results[size_t(i)]);
    // When the results contradict each other so much that none survives, the first one stands for
    // them; this also keeps the divisor below from being zero.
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

// The result is input as well as output: its centres and radii are the starting circles unless the
// four centre coordinates are zero. The order matters, since startingCircles sets the fitMode that
// is tested after it, and facingBands fills in the window sizes in k that the refinement reads.
bool LensPairEstimator::estimate(const cv::Mat &image1, const cv::Mat &image2, double angle1, double angle2,
                                 bool sideBySide, const CircleFinder &finder, const LensShapeModel &model,
                                 LensPairResult *result)
{
    if (image1.empty() || image2.empty() || image1.rows < 20 || image2.rows < 20)
        return false;
    // Integer division puts the turning point on a whole pixel. The same point, taken from the
    // first picture, serves both.
    const cv::Point2d rc(image1.cols / 2, image1.rows / 2);
    const cv::Mat rotated1 = rotatedPicture(image1, angle1, rc);
    const cv::Mat rotated2 = rotatedPicture(image2, angle2, rc);
    // Lens 2's x is counted from the left edge of the whole frame.
    const int offset2 = sideBySide ? image1.cols : 0;
    Circle circle1;
    Circle circle2;
    if (!startingCircles(rotated1, rotated2, offset2, finder, model, *result, &circle1, &circle2))
        return false;
    // Scale and working width come from image1 alone, so the two pictures are expected to have the
    // same size.
    Working k = workingCircles(image1, circle1, circle2);
    // Fitted circles end here whatever refineMethod is; the refinement is for circles the caller
    // supplied.
    if (fitMode == 1) {
        reportFittedCircles(k, circle1, circle2, offset2, angle1, angle2, result);
        return true;
    }

    if (refineMethod != 1 && refineMethod != 2)
        return false;
    // Windows and lists below are sized from these values: outside input
    // that is not finite or not a plausible lens circle measures nothing.
    if (!std::isfinite(k.c1.x) || !std::isfinite(k.c1.y) || !std::isfinite(k.c2.x) || !std::isfinite(k.c2.y)
        || !(k.r1 > 0.0) || !(k.r2 > 0.0) || k.r1 > 4.0 * workHeight || k.r2 > 4.0 * workHeight)
        return false;
    // The working pictures serve the refinement only.
    cv::Mat work1;
    cv::Mat work2;
    workingPictures(rotated1, rotated2, k, &work1, &work2);
    Bands bands;
    if (!facingBands(work1, work2, &k, &bands))
        return false;
    if (refineMethod == 1)
        return refineByFeatures(work1, work2, k, bands, sideBySide, angle1, angle2, result);
    return refineByStrips(work1, work2, k, bands, sideBySide, angle1, angle2, result);
}

// Chooses where the measurement starts. Four centre coordinates of exactly zero mean that no
// circles were given, and both lenses are then fitted; one nonzero coordinate is enough to have
// the given circles used as they are.
bool LensPairEstimator::startingCircles(const cv::Mat &rotated1, const cv::Mat &rotated2, int offset2,
                                        const CircleFinder &finder, const LensShapeModel &model,
                                        const LensPairResult &given, Circle *circle1, Circle *circle2)
{
    if (given.c1x == 0.0 && given.c1y == 0.0 && given.c2x == 0.0 && given.c2y == 0.0) {
        fitMode = 1;
        Circle f1;
        Circle f2;
        // Cleared before fitting, so that a failed fit leaves non-finite circles here and not
        // those of an earlier pair. Both are stored together once both fits succeeded.
        fitted1 = Circle();
        fitted2 = Circle();
        if (!finder.fitCircle(rotated1, model, &f1) || !finder.fitCircle(rotated2, model, &f2))
            return false;
        fitted1 = f1;
        fitted2 = f2;
        *circle1 = f1;
        *circle2 = f2;
        return true;
    }
    fitMode = 2;
    circle1->centre = cv::Point2d(given.c1x, given.c1y);
    // The given x counts from the left edge of the whole frame, the circle's from lens 2's own
    // picture: 2880 with an offset of 1920 becomes 960.
    circle2->centre = cv::Point2d(given.c2x - offset2, given.c2y);
    circle1->radius = given.r1;
    circle2->radius = given.r2;
    return true;
}

LensPairEstimator::Working LensPairEstimator::workingCircles(const cv::Mat &image1, const Circle &circle1,
                                                             const Circle &circle2) const
{
    Working k;
    // Multiplied in 64 bits before dividing. The width is rounded down while k.scale comes from
    // the heights, so converting an x back can be off by a fraction of a pixel's scale.
    k.workCols = int((static_cast<long long>(image1.cols) * workHeight) / image1.rows);
    k.scale = double(image1.rows) / workHeight;
    k.c1 = circle1.centre / k.scale;
    k.c2 = circle2.centre / k.scale;
    k.r1 = circle1.radius / k.scale;
    k.r2 = circle2.radius / k.scale;
    k.centre = cv::Point2d(k.workCols / 2, workHeight / 2);
    return k;
}

// Writes the fitted circles in full-resolution pixels. Both lenses get the same radius, the larger
// of the two times radiusFactor. With centerFrame 2 the centres are those found in the turned
// pictures, with lens 2 shifted by offset2; otherwise they pass through rotatePoint and c2x has no
// offset added.
void LensPairEstimator::reportFittedCircles(const Working &k, const Circle &circle1, const Circle &circle2, int offset2,
                                            double angle1, double angle2, LensPairResult *result) const
{
    const double radius = k.scale * std::max(k.r1, k.r2) * radiusFactor;
    if (centerFrame == 2) {
        result->c1x = circle1.centre.x;
        result->c1y = circle1.centre.y;
        result->c2x = circle2.centre.x + offset2;
        result->c2y = circle2.centre.y;
    } else {
        const cv::Point2d p1 = rotatePoint(k.c1, k.centre, angle1) * k.scale;
        const cv::Point2d p2 = rotatePoint(k.c2, k.centre, angle2) * k.scale;
        result->c1x = p1.x;
        result->c1y = p1.y;
        result->c2x = p2.x;
        result->c2y = p2.y;
    }
    result->r1 = result->r2 = radius;
    // Degrees become radians with 3.14 for pi, here and in refineByStrips: 90 degrees is reported
    // as 1.57.
    result->a1 = angle1 * 3.14 / 180.0;
    result->a2 = angle2 * 3.14 / 180.0;
}

void LensPairEstimator::workingPictures(const cv::Mat &rotated1, const cv::Mat &rotated2, const Working &k,
                                        cv::Mat *work1, cv::Mat *work2) const
{
    cv::resize(rotated1, *work1, cv::Size(k.workCols, workHeight), 0, 0, cv::INTER_LINEAR);
    cv::resize(rotated2, *work2, cv::Size(k.workCols, workHeight), 0, 0, cv::INTER_LINEAR);
    // The strip search reads one byte per pixel, so colour has to go here. Both pictures must come
    // with the same number of channels, as they are converted together or not at all.
    if (work1->channels() == 3 && work2->channels() == 3) {
        cv::cvtColor(*work1, *work1, cv::COLOR_BGR2GRAY);
        cv::cvtColor(*work2, *work2, cv::COLOR_BGR2GRAY);
    }
}

// Lists the points the refinement compares: cuts a window around each circle, traces the rim in it
// and lays a band of bandWidth points along each rim point's radius. The points are in window
// coordinates and so stay valid when the search moves the windows. False when either right rim
// gives not even one full line.
bool LensPairEstimator::facingBands(const cv::Mat &work1, const cv::Mat &work2, Working *k, Bands *bands) const
{
    const bool byFeatures = refineMethod == 1;
    k->up = byFeatures ? featureHalfHeight : stripHalfHeight;
    k->down = k->up;
    // The half width is the radius plus a margin, cut to whole pixels. refineByStrips takes
    // stripMargin + 5 off again to get the radius back, so the two places must change together.
    k->h1 = byFeatures ? int(k->r1 + featureMargin) : int(k->r1 + stripMargin + 5);
    k->h2 = byFeatures ? int(k->r2 + featureMargin) : int(k->r2 + stripMargin + 5);
    cv::Mat window1;
    cv::Mat window2;
    cropAround(work1, &window1, k->c1, k->up, k->down, k->h1, k->h1);
    cropAround(work2, &window2, k->c2, k->up, k->down, k->h2, k->h2);
    // cropAround puts the circle's centre at this place in the window, also when the window hangs
    // over the picture's left or top edge.
    const cv::Point2d k1(k->h1, k->up);
    const cv::Point2d k2(k->h2, k->up);
    const double rimMargin = byFeatures ? 0.5 * featureMargin : 0.9 * stripMargin;
    // The rim is traced somewhat outside the measured radius but still within the window, which is
    // wider by the full margin.
    const int q1 = int(k->r1 + rimMargin);
    const int q2 = int(k->r2 + rimMargin);
    PointList right1;
    PointList left1;
    PointList left2;
    PointList right2;
    rightEdgePoints(window1, k1, q1, &right1);
    leftEdgePoints(window1, k1, q1, &left1);
    leftEdgePoints(window2, k2, q2, &left2);
    rightEdgePoints(window2, k2, q2, &right2);
    Bands &b = *bands;
    // The two flags choose the side: unequal ones run the band leftwards from the rim point, equal
    // ones rightwards. Here that means inwards, towards the centre, on both sides of both lenses.
    bandPoints(k1, right1, bandWidth, false, true, &b.band1R);
    bandPoints(k1, left1, bandWidth, true, true, &b.band1L);
    bandPoints(k2, left2, bandWidth, true, true, &b.band2L);
    bandPoints(k2, right2, bandWidth, false, true, &b.band2R);
    // The grid lists say where each band point goes in a strip. They pair with the bands by index,
    // so both must come from the same band and width.
    gridPoints(b.band1L, bandWidth, &b.grid1L);
    gridPoints(b.band2R, bandWidth, &b.grid2R);
    gridPoints(b.band1R, bandWidth, &b.grid1R);
    gridPoints(b.band2L, bandWidth, &b.grid2L);
    return b.band1R.size() >= size_t(bandWidth) && b.band2R.size() >= size_t(bandWidth);
}

// Runs the strip search and converts its best centres and half width back to full resolution. A
// cancelled search returns false before anything is written to the result.
bool LensPairEstimator::refineByStrips(const cv::Mat &grey1, const cv::Mat &grey2, const Working &k, const Bands &bands,
                                       bool sideBySide, double angle1, double angle2, LensPairResult *result) const
{
    cv::Point2d b1;
    cv::Point2d b2;
    double hb = 0.0;
    searchBandOffsets(grey1, grey2, k.c1, k.c2, searchExtent, searchStep, k.up, k.down, k.h1, bands, bandWidth, &b1,
                      &b2, &hb);
    if (cancel && cancel->load())
        return false;
    const double s = k.scale;
    if (centerFrame == 2) {
        result->c1x = s * b1.x;
        result->c1y = s * b1.y;
        result->c2y = s * b2.y;
        result->c2x = sideBySide ? s * (b2.x + k.workCols) : s * b2.x;
        result->a1 = result->a2 = 0.0;
    } else {
        const cv::Point2d p1 = rotatePoint(b1, k.centre, angle1) * s;
        const cv::Point2d p2 = rotatePoint(b2, k.centre, angle2) * s;
        result->c1x = p1.x;
        result->c1y = p1.y;
        result->c2x = p2.x;
        result->c2y = p2.y;
        result->a1 = angle1 * 3.14 / 180.0;
        result->a2 = angle2 * 3.14 / 180.0;
    }
    // Undoes the widening done in facingBands. With a whole stripMargin m, a radius of 200.7 gives
    // a half width of 205 + m; if 206 + m matches best, the radius is 201 working pixels, and both
    // lenses get it.
    result->r1 = result->r2 = s * (hb - stripMargin - 5);
    return true;
}

// Searches six half widths, from h - 3 to h + 2. For each it first tries the pairs of heights at
// the current x positions, then the pairs of x positions at the best heights and half width so
// far. Splitting the two keeps the work at the sum of two squares: five candidates per axis cost 6
// * (25 + 25) = 300 comparisons, where a joint search would need 6 * 625.
void LensPairEstimator::searchBandOffsets(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d c1, cv::Point2d c2,
                                          int extent, int step, int up, int down, int h, const Bands &bands, int w,
                                          cv::Point2d *b1, cv::Point2d *b2, double *hb) const
{
    const int e = extent / 2;
    // Candidates run from v - e up to but not including v + e, both cut to whole pixels: v =
    // 150.6, e = 5 and step 2 give 145, 147, 149, 151, 153. The step must be positive or the loop
    // would not end.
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
                // Stopping here leaves the outputs half searched; refineByStrips looks at the same
                // flag afterwards and discards them.
                if (cancel && cancel->load())
                    return;
                const double cost = stripCost(grey1, grey2, {x1, y1}, {x2, y2}, int(r), up, down, bands, w);
                // The best cost carries over from one half width to the next, so a later one
                // replaces the height and half width when it is strictly better; on a tie the
                // earlier find stays.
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

// The cost of one placement: half the sum of absolute grey differences over two strip pairs, so
// sums of 1200 and 800 give 1000. It is not divided by the strip's area, which is harmless to the
// comparison because the bands, and so the strip size, stay the same during a search.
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
    // Without a common row there is nothing to compare; the largest cost keeps such a placement
    // from winning, as the search asks for strictly less.
    if (rows <= 0)
        return DBL_MAX;
    cv::Mat d1;
    cv::Mat d2;
    // Column 0 is the outermost in a left strip and the innermost in a right one. Subtracting
    // without mirroring therefore compares the outer side of one lens with the inner side of the
    // other.
    cv::absdiff(left1.rowRange(0, rows), right2.rowRange(0, rows), d1);
    cv::absdiff(right1.rowRange(0, rows), left2.rowRange(0, rows), d2);
    return (cv::sum(d1)[0] + cv::sum(d2)[0]) * 0.5;
}

// Copies band pixels into a strip, the i-th source point to the i-th destination point, then
// smooths the strip. The destination must already be allocated as 8-bit with one channel; places
// without a usable point keep what they held, which is 0 for stripCost's strips.
void LensPairEstimator::sampleWindow(cv::Mat *destination, const cv::Mat &grey, cv::Point origin, cv::Size window,
                                     const PointList &destinationPoints, const PointList &sourcePoints)
{
    const size_t n = std::min(destinationPoints.size(), sourcePoints.size());
    for (size_t i = 0; i < n; ++i) {
        const double dx = std::nearbyint(destinationPoints[i].x);
        const double dy = std::nearbyint(destinationPoints[i].y);
        const double sx = std::nearbyint(sourcePoints[i].x);
        const double sy = std::nearbyint(sourcePoints[i].y);
        // Written as a negated conjunction so that a NaN coordinate, which fails every comparison,
        // is skipped as well.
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

// Cuts a window that has its full size whatever the picture covers; the uncovered part is black,
// and a non-finite centre gives a wholly black one. *out is replaced before the image is read, so
// the two must be different objects.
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

// Does to an already cut window what sampleWindow does in place. Rounding, bounds and the final
// median must stay alike in both for them to give the same strip.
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

// The first picture's channel count decides for both. Pictures that are not three-channel are
// passed on without a copy, so the outputs then share their pixels.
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

// Turns about the centre at unchanged scale, a positive angle being counterclockwise; areas turned
// in from outside are black. For a nonzero angle the output takes the size *out already has, which
// is why rotatedPicture allocates it first.
void LensPairEstimator::rotateImage(const cv::Mat &image, double angle, cv::Point2d centre, cv::Mat *out)
{
    if (angle == 0.0) {
        image.copyTo(*out);
        return;
    }
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(centre.x), float(centre.y)), angle, 1.0);
    cv::warpAffine(image, *out, m, out->size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
}

// Applies the matrix rotateImage builds, giving the place where a point lands when turned by the
// angle. About (100, 100) by 90 degrees, (150, 100) goes to (100, 50), as y points down.
cv::Point2d LensPairEstimator::rotatePoint(cv::Point2d p, cv::Point2d centre, double angle)
{
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(centre.x), float(centre.y)), angle, 1.0);
    return cv::Point2d(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                       m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
}

namespace {

// Traces one side of a circle, one point per row from the bottom upwards; gridPoints relies on
// that order. With centre (50, 40) and r = 30, row 58 has dy = 18 and d = 24, so x is 74 on the
// right and 26 on the left. Rows outside the window, row 0 and points at x = 0 or less are left
// out.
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

// Lays w points along the line through the centre and each rim point. Rim points have whole x
// values, so a line adds exactly w points, which gridPoints counts on when it divides by w.
void LensPairEstimator::bandPoints(cv::Point2d centre, const PointList &rim, int w, bool a, bool b, PointList *out)
{
    out->clear();
    for (const cv::Point2d &p : rim) {
        // A rim point straight above or below the centre has a vertical
        // line, which y = m x + t cannot describe: it is left out.
        const double ratio = centre.x != 0.0 ? p.x / centre.x : NAN;
        if (!std::isfinite(ratio) || std::fabs(ratio - 1.0) < 1e-9)
            continue;
        // Solves y = m x + t for the two points. Centre (100, 60) and rim point (150, 80) give
        // ratio 1.5, t = (90 - 80) / 0.5 = 20 and m = 0.4. With w = 3 and unequal flags the points
        // are (147, 78), (148, 79) and (149, 79).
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

// Makes the strip position of each band point: one row per rim line, one column per step along it.
// Rows count down because the rim was traced from the bottom, so three lines go to rows 2, 1 and 0
// and the strip stands upright.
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
