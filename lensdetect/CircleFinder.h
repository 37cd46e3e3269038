#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace zd::lensdetect {

class LensShapeModel;

// A circle in pixels; not finite when a fit had nothing to work on.
struct Circle {
    cv::Point2d centre{NAN, NAN};
    double radius = NAN;
    bool isFinite() const;
};

// A lens image circle: centre and horizontal and vertical radii (equal
// unless an ellipse was fitted).
struct LensCircle {
    cv::Point2d centre{NAN, NAN};
    double rx = NAN;
    double ry = NAN;
    // Finite, centre inside a w x h picture, radii above 0 and at most the
    // picture's larger side.
    bool plausibleIn(int w, int h) const;
};

// Measures the image circle of a fisheye lens. Edges are searched on a grey
// copy 300 rows high; the circle found there is then refined on the
// full-resolution picture, where the rim is located to a fraction of a
// pixel along radial lines. Holds only fixed tunings: const and reentrant.
class CircleFinder {
public:
    // One lens circle in a decoded frame. False when no plausible circle
    // was found (an empty frame, no rim, a degenerate fit).
    bool findCircle(const AVFrame *frame, LensCircle *out) const;
    bool findCircle(const cv::Mat &bgr, LensCircle *out) const;

    // The circle of one lens image (8-bit, three channels), using the
    // model's rim points. False, with a non-finite circle, when none fits.
    bool fitCircle(const cv::Mat &image, const LensShapeModel &model, Circle *out) const;

    // The lens circle of one sector picture of a four-sensor rig from the
    // first edges met walking diagonally into its four corners: centre and
    // radius as fractions of the picture's width (x) and height (y,
    // radius). Prints the result; hands a picture with the circle drawn to
    // `diagnostics` when one is set. False for a picture too small for its
    // corner windows.
    bool findCornerCircle(const cv::Mat &image, cv::Point2d *centre, double *radius) const;
    void addCornerCircle(const cv::Mat &image, std::vector<cv::Point2d> *centres, std::vector<double> *radii) const;
    // Off unless set: shows a diagnostic picture somewhere; never waits.
    std::function<void(const cv::Mat &)> diagnostics;

    // Building blocks, public for their tests.
    static cv::Mat edgeMap(const cv::Mat &grey);
    static cv::Mat edgeMapAtLevel(const cv::Mat &grey, int level);
    static void scanRimRows(const cv::Mat &edges, std::vector<cv::Point> *left, std::vector<cv::Point> *right);
    static std::vector<cv::Point2d> longestSmoothRun(const std::vector<cv::Point2d> &points, double stepLimit);
    // Algebraic least-squares circle; not finite for fewer than three
    // points, collinear points or any non-finite input.
    static Circle fitCircleLeastSquares(const std::vector<cv::Point2d> &points);
    static double greyMean(const cv::Mat &grey);
    static double bestQuadrantDeviation(const std::vector<cv::Point2d> lists[4], const Circle &circle);

    struct Bands {
        std::vector<cv::Point2d> middle, middleLeft, middleRight;
        std::vector<cv::Point> quadrant;
        std::vector<cv::Point2d> quadrants[4]; // upper left, upper right, lower left, lower right
    };
    static Bands bands(const std::vector<cv::Point> &left, const std::vector<cv::Point> &right);
    // The middle band's smooth runs, left then right.
    static std::vector<cv::Point2d> middleRuns(const Bands &b, double stepLimit);

    // Moves a circle (or an axis-aligned ellipse) onto the rim of a grey
    // picture: the rim is located along radial lines within searchBand
    // pixels of the given one and the shape refitted. False, leaving the
    // circle, when too few lines see a rim.
    static bool refineOnRim(const cv::Mat &grey, LensCircle *circle, bool ellipse, double searchBand);

    // Evens out slow changes of brightness (a rim darkened by vignetting, a
    // bright sky): the log of the picture less the log of its Gaussian
    // blur (square kernel of odd side `kernel`), stretched to 0..255, 8-bit
    // with the input's channels. Empty for an empty picture or a kernel
    // side that is not odd and positive.
    static cv::Mat enhanceContrast(const cv::Mat &image, int kernel, double sigma);

    const double marginFactor = 1.05;
    const double middleStart = 0.25, middleEnd = 0.75;
    const double quadrantStart = 0.1, quadrantEnd = 0.9;
    const double maxMeanResidual = 0.5;
    const double maxQuadrantDeviation = 3.0;
    const double maxRunStep = 4.0;
    const int darkRimLevel = 15;
    const int edgeLevels = 7;
    const float cornerDivisor = 8.0f;

private:
    void refine(const cv::Mat &grey, LensCircle *circle, bool ellipse) const;
    // The circle of the rim seen at each edge level of a copy of `grey` 300
    // rows high, in `grey`'s pixels; not finite where a level saw no rim.
    std::vector<Circle> levelCircles(const cv::Mat &grey) const;
};

} // namespace zd::lensdetect
