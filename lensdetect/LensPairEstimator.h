#pragma once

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

    // Number of strip costs since construction (for tests and benchmarks).
    mutable std::atomic<long> stripCosts{0};
    // Set from another thread to end a running search early.
    std::atomic<bool> *cancel = nullptr;

    int fitMode;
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
};

} // namespace zd::lensdetect
