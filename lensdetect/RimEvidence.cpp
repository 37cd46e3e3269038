#include "lensdetect/RimEvidence.h"
#include "lensdetect/GreySample.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace zd::lensdetect {

namespace {

// The surround of a lens circle is dark even after noise and compression;
// a lit picture inside stands clearly above it.
constexpr double kDarkSurround = 48.0;
constexpr double kMinRimStep = 14.0;

double ellipseRadius(double rx, double ry, double c, double s)
{
    return rx * ry / std::sqrt((ry * c) * (ry * c) + (rx * s) * (rx * s));
}

} // namespace

bool RimEvidence::supportsCircle() const
{
    if (rays <= 0 || measured < kMinMeasuredShare * rays || coverage() < kMinCoverage)
        return false;
    // The rim must be seen round at least half the circle: an arc that long
    // fixes centre and radius, while a fit that meets the rim on a short arc
    // (or crosses it) finds no rim on most of its length. A night scene's
    // ground may leave the lower half of a lens without any rim to see.
    if (octantsMeasured == 0 || octantsSupported < std::max(kMinSidesSupported, (octantsMeasured + 1) / 2))
        return false;
    return medianOffset <= kMaxMedianOffset;
}

RimEvidence rimEvidence(const cv::Mat &image, cv::Point2d centre, double rx, double ry)
{
    RimEvidence e;
    if (image.empty() || image.depth() != CV_8U || !std::isfinite(centre.x) || !std::isfinite(centre.y)
        || !std::isfinite(rx) || !std::isfinite(ry) || !(rx > 4.0) || !(ry > 4.0))
        return e;
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else if (image.channels() == 1)
        grey = image;
    else
        return e;
    e.rays = RimEvidence::kRays;
    // A band either side of the circle: wide enough for a soft rim and the
    // smearing of compression, narrow beside the circle's size.
    const double band = std::max(6.0, 0.025 * std::max(rx, ry));
    constexpr double kStep = 0.5;
    const int samples = int(2.0 * band / kStep) + 1;
    const int edge = std::max(2, samples / 5);
    std::vector<double> profile(size_t(samples), 0.0);
    std::vector<double> offsets;
    int octantMeasured[8] = {};
    int octantSupported[8] = {};
    for (int i = 0; i < e.rays; ++i) {
        const double t = 2.0 * CV_PI * i / e.rays;
        const double c = std::cos(t);
        const double s = std::sin(t);
        const double radius = ellipseRadius(rx, ry, c, s);
        const double r0 = radius - band;
        bool inside = r0 > 2.0;
        for (int end = 0; end < 2 && inside; ++end) {
            const double r = r0 + end * (samples - 1) * kStep;
            for (int off = -1; off <= 1; off += 2) {
                const double x = centre.x + r * c - off * s;
                const double y = centre.y + r * s + off * c;
                if (!(x >= 1.0 && y >= 1.0 && x < grey.cols - 2 && y < grey.rows - 2))
                    inside = false;
            }
        }
        if (!inside)
            continue;
        ++e.measured;
        const int octant = std::min(7, int(i * 8 / e.rays));
        ++octantMeasured[octant];
        // Three neighbouring lines averaged against noise.
        for (int k = 0; k < samples; ++k) {
            const double r = r0 + k * kStep;
            double v = 0.0;
            for (int off = -1; off <= 1; ++off)
                v += sampleGrey(grey, centre.x + r * c - off * s, centre.y + r * s + off * c);
            profile[size_t(k)] = v / 3.0;
        }
        double lit = 0.0;
        double dark = 0.0;
        for (int k = 0; k < edge; ++k) {
            lit += profile[size_t(k)];
            dark += profile[size_t(samples - 1 - k)];
        }
        lit /= edge;
        dark /= edge;
        if (dark > kDarkSurround || lit - dark < kMinRimStep)
            continue;
        // The outermost point still above half-way from the surround to the
        // picture: where this ray crosses the rim.
        const double level = 0.5 * (lit + dark);
        int k = samples - 1;
        while (k > 0 && profile[size_t(k)] < level)
            --k;
        if (k <= 0 || k >= samples - 1)
            continue;
        const double a = profile[size_t(k)];
        const double b = profile[size_t(k + 1)];
        const double at = a > b ? k + (a - level) / (a - b) : double(k);
        ++e.supported;
        ++octantSupported[octant];
        offsets.push_back(std::fabs(r0 + at * kStep - radius));
    }
    for (int o = 0; o < 8; ++o) {
        // An octant the picture shows only a sliver of says little either way.
        if (octantMeasured[o] < e.rays / 8 / 4)
            continue;
        ++e.octantsMeasured;
        if (2 * octantSupported[o] >= octantMeasured[o])
            ++e.octantsSupported;
    }
    if (!offsets.empty()) {
        std::nth_element(offsets.begin(), offsets.begin() + long(offsets.size() / 2), offsets.end());
        e.medianOffset = offsets[offsets.size() / 2];
    }
    return e;
}

bool radiiAgree(double r1, double r2)
{
    if (!std::isfinite(r1) || !std::isfinite(r2) || !(r1 > 0.0) || !(r2 > 0.0))
        return false;
    return std::fabs(r1 - r2) <= kMaxLensPairRadiusSpread * std::max(r1, r2);
}

} // namespace zd::lensdetect
