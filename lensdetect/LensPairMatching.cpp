// Comparisons of the two lens pictures: corner features, scale-invariant
// features and phase correlation, and the strips they are applied to.
#include "lensdetect/LensPairEstimator.h"

#include <cfloat>
#include <cmath>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

namespace {

// The conversion factor of the matching code (not pi): results depend on it.
constexpr double kDegreesPerRadian = 180.0 / 3.141592;

// A bin index from a bin coordinate, truncated toward zero as the bins
// count; -1 when it falls outside (or is not a number).
int binOf(double q, int n)
{
    // Truncation sends a q between -1 and 0 to bin 0, so the first bin also takes values up to one
    // bin width below the range, while q == n is refused. The finite test must come before the
    // cast, since converting NaN or infinity to int is undefined.
    if (!std::isfinite(q) || q <= -1.0 || q >= double(n))
        return -1;
    return int(q);
}

void fullestBin(const std::vector<double> &values, int n, double hi, double lo, bool centred, double *low, double *high)
{
    // The bounds are left unwritten here, so the caller's own values stand.
    if (n <= 0)
        return;
    // With hi == lo the width is 0 and the quotients below are infinite or NaN. Nothing is
    // counted, bin 0 wins by default, and both bounds come out as lo.
    const double w = (hi - lo) / n;
    std::vector<int> counts(size_t(n), 0);
    for (double v : values) {
        // For an even n and a range symmetric about 0 both forms give the same coordinate. With n
        // = 18 over -90 to 90, w is 10: a value of 3 gives 0.3 + 9 = 9.3, bin 9, whose bounds are
        // 0 and 10.
        const int k = binOf(centred ? v / w + n / 2 : (v - lo) / w, n);
        if (k >= 0)
            ++counts[size_t(k)];
    }
    int c = 0;
    for (int k = 1; k < n; ++k)
        if (counts[size_t(k)] > counts[size_t(c)])
            c = k;
    *low = lo + c * w;
    *high = lo + (c + 1) * w;
}

// Three parallel lists: keypoint i, descriptor row i and position i belong together, because match
// indices are used directly to look up positions.
struct Features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    std::vector<cv::Point2f> positions;
};

// Serves as ORB's edge threshold, its patch size and the width of the black frame. The frame has
// to be at least as wide as the edge threshold, or corners near the picture's edge lose their
// descriptors.
constexpr int kOrbBorder = 31;

// Corners to track, described as ORB does; keypoints the description drops
// are dropped from the positions too. ORB describes nothing within its
// border (31 pixels) of a picture's edge, which leaves nothing at all of a
// strip 35 columns wide: the picture is described inside a black frame of
// that width, so every corner keeps its description. Corners that the
// frame makes are level lines of every match, which the angle window never
// takes.
Features orbFeatures(const cv::Mat &image)
{
    Features f;
    if (image.empty())
        return f;
    const cv::Ptr<cv::GFTTDetector> detector = cv::GFTTDetector::create(500, 0.01, 1.0, 3, false, 0.04);
    const cv::Ptr<cv::ORB> extractor =
        cv::ORB::create(500, 1.2f, 8, kOrbBorder, 0, 2, cv::ORB::HARRIS_SCORE, kOrbBorder);
    // Detection runs on the bare picture, before the frame is added, so the frame's edge yields no
    // corners of its own.
    detector->detect(image, f.keypoints);
    cv::Mat framed;
    cv::copyMakeBorder(image, framed, kOrbBorder, kOrbBorder, kOrbBorder, kOrbBorder, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    // Keypoints move into the framed picture's coordinates for the description and back
    // afterwards: (2, 5) is described at (33, 36).
    for (cv::KeyPoint &k : f.keypoints)
        k.pt += cv::Point2f(kOrbBorder, kOrbBorder);
    extractor->compute(framed, f.keypoints, f.descriptors);
    for (cv::KeyPoint &k : f.keypoints)
        k.pt -= cv::Point2f(kOrbBorder, kOrbBorder);
    // Converted only after compute, which may remove keypoints; positions taken earlier could fall
    // out of step with the descriptor rows.
    cv::KeyPoint::convert(f.keypoints, f.positions);
    return f;
}

// Side by side, the second picture right of the first: the line of a match.
struct MatchLine {
    cv::Point a, b;
    cv::Point2f q; // the second picture's point in its own pixels
    double angle = 0.0;
    double length() const
    {
        const double dx = a.x - b.x;
        const double dy = a.y - b.y;
        return std::sqrt(dx * dx + dy * dy);
    }
};

MatchLine lineOf(const cv::Point2f &p, const cv::Point2f &q, int firstWidth)
{
    MatchLine l;
    // The first point is rounded to the nearest pixel and the second truncated. With a first width
    // of 35, p (10.6, 20.6) becomes (11, 21) and q (4.6, 20.6) becomes (39, 20), so equal heights
    // can still give a line one pixel off level.
    l.a = cv::Point(int(std::lrint(p.x)), int(std::lrint(p.y)));
    l.b = cv::Point(int(float(firstWidth) + q.x), int(q.y));
    l.q = q;
    l.angle = LensPairEstimator::lineAngle(l.a, l.b);
    return l;
}

} // namespace

double LensPairEstimator::lineAngle(cv::Point a, cv::Point b)
{
    const double dx = double(a.x - b.x);
    const double dy = double(a.y - b.y);
    // The first term is pi when b lies right of a, and 0 otherwise. For a = (0, 0) and b = (40,
    // 10), dx is -40 and dy is -10, so pi - |atan2(-10, -40)| leaves 0.245 radians, about 14
    // degrees. The magnitude is the same for b 10 pixels higher, which is why the sign is set
    // separately below.
    double angle = (std::fabs(std::atan2(0.0, dx)) - std::fabs(std::atan2(dy, dx))) * kDegreesPerRadian;
    if (a.y > b.y)
        angle = -angle;
    return angle;
}

void LensPairEstimator::dominantBinCentred(const std::vector<double> &values, int n, double hi, double lo, double *low,
                                           double *high)
{
    fullestBin(values, n, hi, lo, true, low, high);
}

void LensPairEstimator::dominantBin(const std::vector<double> &values, int n, double hi, double lo, double *low,
                                    double *high)
{
    fullestBin(values, n, hi, lo, false, low, high);
}

// Filters raw matches by two votes: first the fullest 10-degree angle bin, then, among those
// lines, the fullest of five length bins. Only lines passing both enter the means, the edge and
// the collected points.
double LensPairEstimator::matchOrbFeatures(const cv::Mat &image1, const cv::Mat &image2, double *meanLength,
                                           double reference, double *edge, bool collect, PointList *points1,
                                           PointList *points2) const
{
    const Features f1 = orbFeatures(image1);
    const Features f2 = orbFeatures(image2);
    if (f1.descriptors.empty() || f2.descriptors.empty())
        return 0.0;
    // ORB's descriptors are bit strings: their distance is the Hamming
    // distance, not the Euclidean one of their bytes.
    const cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    std::vector<cv::DMatch> matches;
    // Without cross-checking, each descriptor of the first picture gets its nearest one in the
    // second, however poor, and several may share a partner. The votes below are what removes
    // stray matches.
    matcher.match(f1.descriptors, f2.descriptors, matches);

    std::vector<MatchLine> lines;
    lines.reserve(matches.size());
    std::vector<double> angles;
    for (const cv::DMatch &m : matches) {
        lines.push_back(lineOf(f1.positions[size_t(m.queryIdx)], f2.positions[size_t(m.trainIdx)], image1.cols));
        angles.push_back(lines.back().angle);
    }
    double angleLow = 0.0;
    double angleHigh = 0.0;
    dominantBinCentred(angles, 18, 90.0, -90.0, &angleLow, &angleHigh);
    std::vector<double> lengths;
    double shortest = DBL_MAX;
    double longest = 0.0;
    for (const MatchLine &l : lines) {
        // Both ends are open. An exactly level line votes for the bin from 0 to 10 degrees but is
        // left out here, as 0 is a bin boundary.
        if (!(l.angle > angleLow && l.angle < angleHigh))
            continue;
        const double len = l.length();
        lengths.push_back(len);
        shortest = std::min(shortest, len);
        longest = std::max(longest, len);
    }
    double lengthLow = 0.0;
    double lengthHigh = 0.0;
    // The longest line normally falls on the excluded upper end and casts no vote: lengths 40 and
    // 50 give bins 2 wide, 40 goes to bin 0, 50 to none, and the bounds are 40 and 42.
    dominantBin(lengths, 5, longest, shortest, &lengthLow, &lengthHigh);

    int accepted = 0;
    double angleSum = 0.0;
    double lengthSum = 0.0;
    double shortestAccepted = DBL_MAX;
    // The angle test is repeated because lengths holds only the lines that passed it, so its
    // indices do not line up with those of lines.
    for (size_t i = 0; i < lines.size(); ++i) {
        const MatchLine &l = lines[i];
        if (!(l.angle > angleLow && l.angle < angleHigh))
            continue;
        const double len = l.length();
        // Closed bounds, unlike the angle test: when the lines are all equally long, both bounds
        // equal that length and the lines must still pass.
        if (!(len >= lengthLow && len <= lengthHigh))
            continue;
        ++accepted;
        angleSum += l.angle;
        lengthSum += len;
        shortestAccepted = std::min(shortestAccepted, len);
        // Whole-number coordinates in each strip's own pixels, since lookupSourcePoints finds them
        // again by exact equality. The second point comes from q, because b includes the first
        // picture's width.
        if (collect) {
            points1->emplace_back(double(l.a.x), double(l.a.y));
            points2->emplace_back(double(std::lrint(l.q.x)), double(std::lrint(l.q.y)));
        }
    }
    *meanLength = lengthSum / accepted; // NaN when none was accepted
    *edge = reference - 0.5 * shortestAccepted;
    return accepted > 0 ? angleSum / accepted : NAN;
}

double LensPairEstimator::matchSurfFeatures(const cv::Mat &image1, const cv::Mat &image2, double reference) const
{
    // SURF is patented and lives outside OpenCV's main modules, which is all
    // the system's OpenCV has; SIFT answers the same question here.
    const cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    Features f[2];
    const cv::Mat *images[2] = {&image1, &image2};
    for (int i = 0; i < 2; ++i) {
        if (images[i]->empty())
            return reference;
        sift->detect(*images[i], f[i].keypoints);
        sift->compute(*images[i], f[i].keypoints, f[i].descriptors);
        cv::KeyPoint::convert(f[i].keypoints, f[i].positions);
    }
    if (f[0].descriptors.empty() || f[1].descriptors.empty())
        return reference;
    // The k-d tree index works on floating-point descriptors, which SIFT produces; ORB's bit
    // strings could not be searched this way.
    cv::FlannBasedMatcher matcher(cv::makePtr<cv::flann::KDTreeIndexParams>(4),
                                  cv::makePtr<cv::flann::SearchParams>(32, 0.0f, true));
    std::vector<cv::DMatch> matches;
    matcher.match(f[0].descriptors, f[1].descriptors, matches);
    double sum = 0.0;
    int n = 0;
    for (const cv::DMatch &m : matches) {
        const MatchLine l = lineOf(f[0].positions[size_t(m.queryIdx)], f[1].positions[size_t(m.trainIdx)], image1.cols);
        // A fixed window instead of a vote, and exactly level lines count here. Two lines of
        // length 30 and 34 with a reference of 500 give 500 - 0.5 * 32 = 484.
        if (std::fabs(l.angle) < 25.0) {
            sum += l.length();
            ++n;
        }
    }
    return reference - 0.5 * (sum / n); // NaN without a nearly level line
}

double LensPairEstimator::phaseShift(const cv::Mat &image1, const cv::Mat &image2, double *horizontal)
{
    // Phase correlation needs two arrays of one size and type, and the Hanning window needs more
    // than one row and column; OpenCV would throw otherwise.
    if (image1.empty() || image1.size() != image2.size() || image1.rows < 2 || image1.cols < 2
        || image1.channels() != image2.channels()) {
        *horizontal = NAN;
        return NAN;
    }
    cv::Mat grey1;
    cv::Mat grey2;
    greyPair(image1, image2, &grey1, &grey2);
    cv::Mat a;
    cv::Mat b;
    grey1.convertTo(a, CV_64F, 1.0, 0.0);
    grey2.convertTo(b, CV_64F, 1.0, 0.0);
    cv::Mat window;
    // The window fades the borders out. The Fourier transform treats opposite edges as adjoining,
    // and the jump between them would otherwise disturb the correlation peak.
    cv::createHanningWindow(window, a.size(), CV_64F);
    const cv::Point2d shift = cv::phaseCorrelate(a, b, window);
    *horizontal = shift.x;
    return shift.y;
}

int LensPairEstimator::lookupSourcePoints(const PointList &matched, const PointList &destinations,
                                          const PointList &sources, PointList *out)
{
    const size_t n = std::min(destinations.size(), sources.size());
    // Compares each matched point with the whole destination list, so the cost is the product of
    // both sizes. A point found nowhere adds nothing, yet the returned count still includes it:
    // use the size of out for the number of points written.
    for (const cv::Point2d &p : matched)
        for (size_t j = 0; j < n; ++j)
            if (destinations[j].x == p.x && destinations[j].y == p.y)
                out->push_back(sources[j]);
    return int(matched.size());
}

int LensPairEstimator::cropToFramePoints(const PointList &points, cv::Point2d centre, int left, int up, PointList *out)
{
    // Undoes the cut, whose top-left corner is the centre less (left, up). With centre (400, 535),
    // left 100 and up 170, window point (3, 4) becomes (303, 369).
    for (const cv::Point2d &p : points)
        out->emplace_back(centre.x - left + p.x, centre.y - up + p.y);
    return int(points.size());
}

LensPairEstimator::Strips LensPairEstimator::cutStrips(const cv::Mat &image1, const cv::Mat &image2, cv::Point2d c1,
                                                       cv::Point2d c2, int up, int down, int h1, int h2,
                                                       const Bands &bands, int w)
{
    Strips s;
    // Also keeps the row counts below from dividing by zero.
    if (w <= 0)
        return s;
    cv::Mat crop1;
    cv::Mat crop2;
    cropAround(image1, &crop1, c1, up, down, h1, h1);
    cropAround(image2, &crop2, c2, up, down, h2, h2);
    // A band lists w points per row, so 11900 points at w = 35 make 340 rows. The right band's
    // count sizes the left strip too, which relies on both bands of a lens having equally many
    // rows.
    const int rows1 = int(bands.band1R.size()) / w;
    const int rows2 = int(bands.band2R.size()) / w;
    s.left1 = cv::Mat::zeros(rows1, w, CV_8UC1);
    s.right1 = cv::Mat::zeros(rows1, w, CV_8UC1);
    s.right2 = cv::Mat::zeros(rows2, w, CV_8UC1);
    s.left2 = cv::Mat::zeros(rows2, w, CV_8UC1);
    // Grid point i of the strip is paired with band point i of the window; matchBands uses the
    // same pairing backwards to trace matches.
    remapPoints(&s.left1, crop1, bands.grid1L, bands.band1L);
    remapPoints(&s.right2, crop2, bands.grid2R, bands.band2R);
    remapPoints(&s.right1, crop1, bands.grid1R, bands.band1R);
    remapPoints(&s.left2, crop2, bands.grid2L, bands.band2L);
    return s;
}

void LensPairEstimator::matchBands(const cv::Mat &image1, const cv::Mat &image2, cv::Point2d c1, cv::Point2d c2, int up,
                                   int down, int h1, int h2, const Bands &bands, int w, BandMatch *m) const
{
    if (w <= 0)
        return;
    ++bandComparisons;
    const Strips s = cutStrips(image1, image2, c1, c2, up, down, h1, h2, bands, w);
    PointList matched1;
    PointList matched2;
    PointList matched3;
    PointList matched4;
    if (m->method == 1) {
        // Zero to begin with because matchOrbFeatures leaves the edge alone when a strip has no
        // features; that side then adds 0 to the mean.
        double edgeA = 0.0;
        double edgeB = 0.0;
        // Lens 2's strip goes first, as the left picture of the pair, so its points land in
        // matched2 and lens 1's in matched1.
        m->resultA = matchOrbFeatures(s.right2, s.left1, &m->meanLengthA, m->reference, &edgeA, m->collect, &matched2,
                                      &matched1);
        m->resultB = matchOrbFeatures(s.right1, s.left2, &m->meanLengthB, m->reference, &edgeB, m->collect, &matched3,
                                      &matched4);
        m->edgeMean = (edgeA + edgeB) * 0.5;
    } else if (m->method == 2) {
        m->resultA = phaseShift(s.right2, s.left1, &m->shiftA);
        m->resultB = phaseShift(s.right1, s.left2, &m->shiftB);
        if (surfSwitch)
            m->edgeMean = 0.5
                * (matchSurfFeatures(s.right2, s.left1, m->reference)
                   + matchSurfFeatures(s.right1, s.left2, m->reference));
    }
    if (!m->collect)
        return;
    // Each row ties one matched list to the grid, band, centre and half width of the strip it came
    // from; mixing lenses within a row would put points in the wrong place.
    const struct {
        const PointList &matched, &grid, &band;
        cv::Point2d centre;
        int left;
        PointList *out;
    } back[] = {{matched1, bands.grid1L, bands.band1L, c1, h1, &m->framePointsA1},
                {matched2, bands.grid2R, bands.band2R, c2, h2, &m->framePointsA2},
                {matched3, bands.grid1R, bands.band1R, c1, h1, &m->framePointsB1},
                {matched4, bands.grid2L, bands.band2L, c2, h2, &m->framePointsB2}};
    // Goes from strip to window to picture. Points are appended, so a BandMatch used again keeps
    // its earlier ones; after phase correlation the matched lists are empty and nothing is added.
    for (const auto &b : back) {
        PointList window;
        lookupSourcePoints(b.matched, b.grid, b.band, &window);
        cropToFramePoints(window, b.centre, b.left, up, b.out);
    }
}

} // namespace zd::lensdetect
