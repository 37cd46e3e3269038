#pragma once

#include "lensdetect/CircleFinder.h"

#include <atomic>
#include <opencv2/core.hpp>
#include <vector>

namespace zd::lensdetect {

class CircleFinder;
class LensShapeModel;

// Both lens circles of a two-lens camera: centres and radii in pixels of
// the two lens images (lens 2's x counted from the left edge of the whole
// frame when the images are the halves of one frame), lens angles in
// radians. A measurement that could not be made holds NaN.
struct LensPairResult {
    double c1x = 0.0, c1y = 0.0, c2x = 0.0, c2y = 0.0;
    double r1 = 0.0, r2 = 0.0;
    double a1 = 0.0, a2 = 0.0;
    // All eight values finite and both radii above 0.
    bool isUsable() const;
};

using PointList = std::vector<cv::Point2d>;

// Measures the two lens circles from two lens images: from scratch with the
// circle finder (first mode), or, given circles, by moving both centres and
// the common radius until the strips just inside facing rims of the two
// lenses, which see the same scene, differ least (second mode).
class LensPairEstimator {
public:
    LensPairEstimator(int method, int mode, int centerFrame);

    // Fills kept with the results that at most `limit` others disagree with
    // (by more than 2 x threshold pixels in a centre or radius) and mean
    // with their mean; the first result when none is kept.
    void prepare(const std::vector<LensPairResult> &results, std::vector<LensPairResult> *kept, LensPairResult *mean,
                 int threshold, int limit) const;

    // All four centre values exactly 0 select the first mode. False when
    // nothing could be measured (the result then holds what it held).
    bool estimate(const cv::Mat &image1, const cv::Mat &image2, double angle1, double angle2, bool sideBySide,
                  const CircleFinder &finder, const LensShapeModel &model, LensPairResult *result);

    // Primitives (public for their tests).
    static void cropAround(const cv::Mat &image, cv::Mat *out, cv::Point2d centre, int up, int down, int left,
                           int right);
    static void remapPoints(cv::Mat *destination, const cv::Mat &source, const PointList &destinationPoints,
                            const PointList &sourcePoints);
    // remapPoints from the window of `window` size whose top-left corner
    // lies at `origin` of a grey picture, without cutting the window out.
    static void sampleWindow(cv::Mat *destination, const cv::Mat &grey, cv::Point origin, cv::Size window,
                             const PointList &destinationPoints, const PointList &sourcePoints);
    static void rotateImage(const cv::Mat &image, double angle, cv::Point2d centre, cv::Mat *out);
    // Both pictures grey when the first has three channels, else as they are.
    static void greyPair(const cv::Mat &image1, const cv::Mat &image2, cv::Mat *grey1, cv::Mat *grey2);
    static cv::Point2d rotatePoint(cv::Point2d p, cv::Point2d centre, double angle);
    static void rightEdgePoints(const cv::Mat &window, cv::Point2d centre, int r, PointList *out);
    static void leftEdgePoints(const cv::Mat &window, cv::Point2d centre, int r, PointList *out);
    static void bandPoints(cv::Point2d centre, const PointList &rim, int w, bool a, bool b, PointList *out);
    static void gridPoints(const PointList &band, int w, PointList *out);

    struct Bands {
        PointList band1L, band1R, band2L, band2R;
        PointList grid1L, grid1R, grid2L, grid2R;
    };
    // (b1, b2, hb) of the strip search; cancel, when set, ends it early.
    void searchBandOffsets(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d c1, cv::Point2d c2, int extent,
                           int step, int up, int down, int h, const Bands &bands, int w, cv::Point2d *b1,
                           cv::Point2d *b2, double *hb) const;
    double stripCost(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d p1, cv::Point2d p2, int r, int up,
                     int down, const Bands &bands, int w) const;

    // ---- Comparisons of the two lens pictures (the feature method) ----

    // Inclination of the line from a to b in degrees (0 horizontal, about
    // +-90 vertical, positive when it descends to b on the right).
    static double lineAngle(cv::Point a, cv::Point b);
    // Lower and upper bound of the fullest of n bins over [lo, hi] (the
    // first of equal ones): centred bins assume a range centred on 0.
    static void dominantBinCentred(const std::vector<double> &values, int n, double hi, double lo, double *low,
                                   double *high);
    static void dominantBin(const std::vector<double> &values, int n, double hi, double lo, double *low, double *high);
    // Corner features of two pictures laid side by side, matched, and kept
    // where their lines agree in angle and length: the mean line angle in
    // degrees (NaN when none agree), with the mean line length and the
    // reference less half the shortest line. 0 when either picture has no
    // features, writing nothing else.
    double matchOrbFeatures(const cv::Mat &image1, const cv::Mat &image2, double *meanLength, double reference,
                            double *edge, bool collect, PointList *points1, PointList *points2) const;
    // The reference less half the mean length of the nearly level match
    // lines of scale-invariant features. SURF is not in the OpenCV we build
    // with; SIFT, in its main modules, takes its place. The reference when
    // either picture has no features, NaN when no line is nearly level.
    double matchSurfFeatures(const cv::Mat &image1, const cv::Mat &image2, double reference) const;
    // Phase correlation of two pictures of one size: the vertical shift,
    // and the horizontal one through `horizontal`; NaN for pictures that
    // cannot be compared.
    static double phaseShift(const cv::Mat &image1, const cv::Mat &image2, double *horizontal);
    // The source point of each matched strip point (one per occurrence in
    // the destination list); the number of matched points.
    static int lookupSourcePoints(const PointList &matched, const PointList &destinations, const PointList &sources,
                                  PointList *out);
    // Window points moved into the picture the window was cut from.
    static int cropToFramePoints(const PointList &points, cv::Point2d centre, int left, int up, PointList *out);

    // One comparison of the strips facing each other across the seam: pair A
    // is lens 2's right strip against lens 1's left, pair B lens 1's right
    // against lens 2's left. Outputs a method does not produce keep the
    // values the caller put there.
    struct BandMatch {
        int method = 1; // 1 features, 2 phase correlation, other: nothing
        bool collect = false;
        double reference = 0.0;
        double resultA = 0.0, resultB = 0.0;
        double meanLengthA = 0.0, meanLengthB = 0.0;
        double shiftA = 0.0, shiftB = 0.0;
        double edgeMean = 0.0;
        PointList framePointsA1, framePointsA2, framePointsB1, framePointsB2;
    };
    void matchBands(const cv::Mat &image1, const cv::Mat &image2, cv::Point2d c1, cv::Point2d c2, int up, int down,
                    int h1, int h2, const Bands &bands, int w, BandMatch *m) const;

    // ---- Feature refinement (method 1) ----

    struct Rotation {
        double angle = 0.0; // radians
        int y1 = 0, y2 = 0;
    };
    // Best rotation of lens 2 and vertical centres; `edge` as the last
    // comparison left it. `angles`, when given, receives the angles tried
    // in each pass.
    Rotation searchRotation(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d c1, cv::Point2d c2, int extent,
                            int step, double halfAngle, int up, int down, int h1, int h2, const Bands &bands, int w,
                            int method, double reference, double *edge,
                            std::vector<std::vector<double>> *angles = nullptr) const;
    // Horizontal centres; mode 1 keeps the given ones, 2 and 3 search. Other
    // modes leave x1 and x2.
    void searchHorizontal(const cv::Mat &grey1, const cv::Mat &grey2, int mode, double angle, cv::Point2d c1,
                          cv::Point2d c2, int extent, int step, int up, int down, int h1, int h2, const Bands &bands,
                          int w, int method, double reference, int *x1, int *x2, double *edge) const;
    void matchFinal(const cv::Mat &grey1, const cv::Mat &grey2, cv::Point2d c1, cv::Point2d c2, double angleDegrees,
                    int up, int down, int h1, int h2, const Bands &bands, double reference, int w, int method,
                    double *edge);
    // Half up for positive values, toward zero for negative ones.
    static double roundTo(double value, short digits);
    void balanceGains(const cv::Mat &image1, const cv::Mat &image2, const PointList &a1, const PointList &a2,
                      const PointList &b1, const PointList &b2);
    // Mean of (image 2 - image 1) over squares of side 2h around matched
    // points; pairs whose squares do not lie inside both pictures are left
    // out. NaN when no pair is left.
    static double patchBrightnessDifference(const cv::Mat &image1, const cv::Mat &image2, const PointList &list1,
                                            const PointList &list2, int h);

    // What the second mode hands its refinement: centres, radii and windows
    // in working pixels, and the scale back to the pictures' pixels.
    struct Working {
        cv::Point2d c1, c2, centre;
        double r1 = 0.0, r2 = 0.0, scale = 1.0;
        int workCols = 0, up = 0, down = 0, h1 = 0, h2 = 0;
    };
    // Writes the result; false, leaving it, when the last comparison found
    // no features to measure the radius by.
    bool refineByFeatures(const cv::Mat &grey1, const cv::Mat &grey2, const Working &k, const Bands &bands,
                          bool sideBySide, double angle1, double angle2, LensPairResult *result);

    // ---- Auxiliary measurements ----

    struct EdgeTilt {
        double tilt = 0.0, gap = 0.0, width = 0.0;
    };
    EdgeTilt measureEdgeTilt(const cv::Mat &image1, const cv::Mat &image2, cv::Point2d c1, cv::Point2d c2, int up,
                             int down, int h1, int h2, const Bands &bands, int w, bool group, bool lens1) const;
    struct PhaseRotation {
        double angle = 0.0; // radians
        double radius = 0.0;
        cv::Point2d c1, c2;
    };
    PhaseRotation searchRotationByPhase(const cv::Mat &image1, const cv::Mat &image2, double r1, double r2,
                                        double reference, cv::Point2d c1, cv::Point2d c2, int method) const;
    static cv::Mat gammaBrightness(const cv::Mat &bgr, double gamma);
    static cv::Mat gammaTable(const cv::Mat &image, double gamma);
    static cv::Mat edgeMap(const cv::Mat &image);
    static void firstEdgePoints(const cv::Mat &edges, PointList *out, bool fromLeft);
    static void turnPoints(const PointList &points, PointList *out);
    static void fitLine(const PointList &points, double *slope, double *intercept);
    static double edgeSlope(const PointList &points);
    static void groupExtremes(const PointList &points, int groups, PointList *out, bool smallest);
    static cv::Point2d extremePoint(const PointList &points, bool smallest);

    // The four strips of windows cut at c1 and c2 (half widths h1 and h2):
    // lens 1's left and right, lens 2's right and left.
    struct Strips {
        cv::Mat left1, right1, right2, left2;
    };
    static Strips cutStrips(const cv::Mat &image1, const cv::Mat &image2, cv::Point2d c1, cv::Point2d c2, int up,
                            int down, int h1, int h2, const Bands &bands, int w);

    // Number of strip costs since construction (for tests and benchmarks).
    mutable std::atomic<long> stripCosts{0};
    // Number of band comparisons since construction (for tests and benchmarks).
    mutable std::atomic<long> bandComparisons{0};
    // Set from another thread to end a running search early.
    std::atomic<bool> *cancel = nullptr;

    int fitMode;
    // The two rim circles the last first-mode measurement fitted, each in
    // its own picture's pixels (before the common 90-degree radius is made
    // of them): what the measurement's evidence is checked against.
    Circle fitted1;
    Circle fitted2;
    const int centerFrame;
    const int refineMethod;
    const int workHeight = 1070;
    const int stripHalfHeight = 170;
    const int phaseHalfHeight = 190;
    const int featureHalfHeight = 160;
    const int stripMargin = 15;
    const int phaseMargin = 4;
    const int featureMargin = 7;
    const int bandWidth = 35;
    const int phaseBandWidth = 40;
    const int searchExtent = 10;
    const int featureSearchExtent = 19;
    const int searchStep = 3;
    const int keepPercent = 50;
    // The 90-degree radius of the camera's 190-degree lenses as a fraction
    // of their image circle's radius: 90 / 95 exactly. (Rounded to 0.95 it
    // is 0.3 % too large, which shifts the picture near the seam by a pixel
    // or two.)
    const double radiusFactor = 90.0 / 95.0;
    const double phaseAngleRange = 0.15;
    const double angleSpan = 8.0;
    const double phaseAngleStep = 0.005;
    const double angleStep = 0.01;
    const int xSearchExtent = 18;
    const int xSearchStep = 3;
    const int phaseRadiusOffset = 40;
    const int xSearchMode = 1;
    const bool surfSwitch = false;
    const int checkLevel = 1;
    double gain1 = 1.2;
    double gain2 = 1.2;

private:
    // ---- The stages of estimate ----

    // The circles to start from: fitted to the rotated pictures (first
    // mode) or the result's own (second mode, lens 2's x less `offset2`).
    // False when a fit fails.
    bool startingCircles(const cv::Mat &rotated1, const cv::Mat &rotated2, int offset2, const CircleFinder &finder,
                         const LensShapeModel &model, const LensPairResult &given, Circle *circle1, Circle *circle2);
    // The circles in working pixels, the working size and its scale; the
    // windows are not sized yet.
    Working workingCircles(const cv::Mat &image1, const Circle &circle1, const Circle &circle2) const;
    // The first mode's result: the fitted circles with one common radius.
    void reportFittedCircles(const Working &k, const Circle &circle1, const Circle &circle2, int offset2, double angle1,
                             double angle2, LensPairResult *result) const;
    // Both rotated pictures at the working size, grey when both have three
    // channels.
    void workingPictures(const cv::Mat &rotated1, const cv::Mat &rotated2, const Working &k, cv::Mat *work1,
                         cv::Mat *work2) const;
    // The windows around both centres (sizing k's) and the bands and grids
    // just inside their facing rims. False when a right band is shorter than
    // the band width.
    bool facingBands(const cv::Mat &work1, const cv::Mat &work2, Working *k, Bands *bands) const;
    // Method 2: the strip search, and the result from what it found. False
    // when it was cancelled.
    bool refineByStrips(const cv::Mat &grey1, const cv::Mat &grey2, const Working &k, const Bands &bands,
                        bool sideBySide, double angle1, double angle2, LensPairResult *result) const;
};

} // namespace zd::lensdetect
