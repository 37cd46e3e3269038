#pragma once

#include <opencv2/core.hpp>

namespace zd::lensdetect {

// What a picture says about a lens circle fitted to it: along rays all round
// the circle, whether a lit picture just inside falls to a dark surround just
// outside, and how far from the circle that fall lies. A fit from a few
// edges of a dark or dim scene can settle far from the rim with a small
// residual of its own; the rim itself, seen all round, cannot.
struct RimEvidence {
    int rays = 0;      // rays cast
    int measured = 0;  // rays whose band lies inside the picture
    int supported = 0; // measured rays that cross a rim
    // Octants (of eight) with measured rays, and those of them in which at
    // least half the measured rays cross a rim.
    int octantsMeasured = 0;
    int octantsSupported = 0;
    // Median distance (pixels) from the circle to the crossings found.
    double medianOffset = 0.0;

    double coverage() const { return measured > 0 ? double(supported) / measured : 0.0; }
    // A circle the rim bears out: seen on enough of its length, on at
    // least half of the sides where it can be seen, and lying on the
    // crossings.
    bool supportsCircle() const;

    static constexpr int kRays = 360;
    static constexpr double kMinMeasuredShare = 0.25;
    static constexpr double kMinCoverage = 0.45;
    static constexpr int kMinSidesSupported = 4;
    static constexpr double kMaxMedianOffset = 2.0;
};

// The rim evidence of the circle (or axis-aligned ellipse) with centre
// `centre` and radii `rx`, `ry`, all in pixels of `image` (8-bit, one or
// three channels). Empty evidence (nothing measured) for an empty picture or
// a circle that is not finite and positive.
RimEvidence rimEvidence(const cv::Mat &image, cv::Point2d centre, double rx, double ry);

// Two lenses of one camera have one rim radius: fits whose radii differ by
// more than this share of the larger one did not find both rims.
constexpr double kMaxLensPairRadiusSpread = 0.02;
bool radiiAgree(double r1, double r2);

} // namespace zd::lensdetect
