/*
 * Models brightness fall-off as a polynomial or straight line over the distance from the image
 * centre, and returns its reciprocal as gain. The constructor picks coefficients by camera type
 * and then derives the working radii, which setOffset() can move later. VertexCorrection reads the
 * radii and coefficients directly and limits the raw results itself, as the gain methods here do
 * not clamp.
 */
#include "stitching/VignetteModel.h"

#include "core/Profile.h"
#include "core/Source.h"

#include <cmath>

namespace {

// The fall-off of the four-sector rig's sensors (highest power first).
const double kReactor[3][6] = {
    {-2.13915e-15, 5.16222e-12, -5.09144e-09, 2.4662e-06, -0.000444452, 1.0026},
    {-4.77145e-16, 8.84163e-14, 6.6549e-10, -9.12857e-08, -0.000511863, 1.01051},
    {7.11911e-16, -2.05619e-12, 1.73656e-09, -3.45092e-07, -0.000298095, 0.995738},
};
// The fall-off of a profile that carries none of its own.
const double kDefault[3][6] = {
    {-1.60699e-12, 1.56841e-09, -5.46529e-07, 7.8967e-05, -0.00439863, 1.04684},
    {-1.39003e-12, 1.34135e-09, -4.60285e-07, 6.56757e-05, -0.00416574, 1.04211},
    {-5.99059e-13, 5.63999e-10, -1.91335e-07, 2.62835e-05, -0.00149373, 1.01829},
};

} // namespace

VignetteModel::VignetteModel(Source *src, float off)
    : offset(off)
    , source(src)
{
    fitLevels();
    // Without a source or profile a default Profile is loaded, so the model has coefficients in
    // either case.
    const ProfilePtr profile = source ? source->currentProfile() : ProfilePtr();
    if (profile && profile->camera.type == VIEW_REACTOR)
        loadReactorCoefficients();
    else
        loadProfileCoefficients(profile ? *profile : Profile());
    for (double &n : norms)
        n = 1.0;
    // Must follow the loading, which sets the base radii that the offset is added to.
    setOffset(offset);
}

void VignetteModel::setOffset(float off)
{
    offset = off;
    // Computed from the unshifted bases, so repeated calls do not add up. With minD = 556.824 and
    // offset 40, minRadius is 596.824.
    minRadius = minD + double(offset);
    maxRadius = maxD + double(offset);
    gainRadius = rads + double(offset);
}

float VignetteModel::channelGain(const std::vector<double> &c, float x, float y, float cx, float cy, float radius) const
{
    const double d = std::sqrt(double(x - cx) * double(x - cx) + double(y - cy) * double(y - cy));
    // A pixel at distance `radius` has t = amP. With radius 1626.8 and amP 1100, distance 626.8
    // gives t = 100.
    const float t = float(d) - radius + float(amP);
    const int n = int(c.size()) - 1;
    float s = 0.0f;
    for (int i = 0; i <= n; ++i)
        s = float(double(s) + c[size_t(i)] * std::pow(double(t), double(n - i)));
    // A sum of 0, as an empty list gives, makes this infinite.
    return 1.0f / s;
}

float VignetteModel::linearGain(float x, float y, float slope, float intercept, float cx, float cy, double radius) const
{
    const float d = distance(x, y, cx, cy);
    return float(1.0 / ((double(d) - radius + double(amP)) * double(slope) + double(intercept)));
}

float VignetteModel::distance(float x, float y, float cx, float cy)
{
    return float(std::sqrt(double(x - cx) * double(x - cx) + double(y - cy) * double(y - cy)));
}

void VignetteModel::gains(int x, int y, float *r, float *g, float *b) const
{
    // Uses the model's own centre, which is (0, 0) until set.
    float *out[3] = {r, g, b};
    for (int c = 0; c < 3; ++c)
        *out[c] = float(double(channelGain(coefficients[c], float(x), float(y), centreX, centreY, float(gainRadius)))
                        / norms[c]);
}

float VignetteModel::gainAtZero(const std::vector<double> &c)
{
    // The last coefficient is the constant term, hence P(0).
    return c.empty() ? 1.0f : float(1.0 / c.back());
}

// The two x values must differ. Points (0, 10) and (200, 110) give slope 0.5 and intercept 10.
void VignetteModel::fitLine(float x0, float y0, float x1, float y1, float *slope, float *intercept)
{
    *slope = (y1 - y0) / (x1 - x0);
    *intercept = y0 - *slope * x0;
}

void VignetteModel::fitLevels()
{
    for (int c = 0; c < 3; ++c)
        fitLine(levels[c][0], levels[c][1], levels[c][2], levels[c][3], &levelSlope[c], &levelIntercept[c]);
}

void VignetteModel::loadReactorCoefficients()
{
    for (int c = 0; c < 3; ++c)
        coefficients[c].assign(std::begin(kReactor[c]), std::end(kReactor[c]));
    amP = 1100;
    minD = 556.824;
    maxD = 1626.34;
    rads = 1626.8;
}

void VignetteModel::loadProfileCoefficients(const Profile &profile)
{
    const ColorCorrectionPolyfit &p = profile.lenses[0].polyfit;
    // One empty channel switches all three to the defaults, so fits of different origin are not
    // mixed.
    const bool anyEmpty = p.coefficients[0].isEmpty() || p.coefficients[1].isEmpty() || p.coefficients[2].isEmpty();
    for (int c = 0; c < 3; ++c) {
        if (anyEmpty)
            coefficients[c].assign(std::begin(kDefault[c]), std::end(kDefault[c]));
        else
            coefficients[c].assign(p.coefficients[c].begin(), p.coefficients[c].end());
    }
    // These values fall back one by one, independent of the coefficients. A scale of 0 makes
    // vertexGain() skip the straight line.
    amP = p.am_p > 0 ? p.am_p : 428;
    minD = p.min_d > 0 ? p.min_d : 594.21;
    maxD = p.max_d > 0 ? p.max_d : 2022.55;
    rads = p.rads > 0 ? p.rads : 1030.0;
    scale = p.scale > 0 ? p.scale : 0.0;
    kLine = p.k_line;
    const float line[6] = {p.a_R, p.b_R, p.a_G, p.b_G, p.a_B, p.b_B};
    for (int c = 0; c < 3; ++c) {
        lineA[c] = line[2 * c];
        lineB[c] = line[2 * c + 1];
    }
}
