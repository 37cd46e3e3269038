/*
 * Maps sphere directions to fisheye texture coordinates and back. Going forward, a direction
 * becomes two angles in the lens frame, the angle off the axis over pi becomes a radius, the
 * distortion polynomial scales that radius, and the lens centre and radii place the point in the
 * frame. The inverse undoes these steps from the last to the first and finds the radius by
 * bisection. Profile records are converted to LensGeometry first, the form both directions work
 * on. Nothing is kept between calls.
 */
#include "render/LensModel.h"

#include "core/Profile.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

bool finite(float v)
{
    return std::isfinite(v);
}

// `t` is the squared radius, so callers pass x * x and the factor holds even powers of the radius
// only.
float polynomial(float k1, float k2, float k3, float t)
{
    return 1.0f + k1 * t + k2 * t * t + k3 * t * t * t;
}

// Shared by both lens kinds; `sector` swaps sine and cosine, which exchanges the two image axes.
QVector4D project(float phi, float theta, const LensGeometry &lens, const QMatrix4x4 &A, const QMatrix4x4 &B,
                  bool sector, QVector2D *offset)
{
    const auto [lensPhi, lensTheta] = sphereToLensAngles(phi, theta, A, B);
    const float g = lensPhi + lens.phi;
    const float x = float(lensTheta * (sector ? std::cos(g) : std::sin(g)) / kPi);
    const float y = float(lensTheta * (sector ? std::sin(g) : std::cos(g)) / kPi);
    const float t = x * x + y * y;
    const float n = lensNormaliser(lens.k1, lens.k2, lens.k3);
    // At 90 degrees off the axis the radius is 0.5 and t is 0.25, so m is 1 and the point lands
    // exactly radX or radY from the centre.
    const float m = polynomial(lens.k1, lens.k2, lens.k3, t) / n;
    float u = lens.cx + 2.0f * lens.radX * m * x;
    float v = lens.cy + 2.0f * lens.radY * m * y;
    // A normaliser of zero makes m infinite or NaN, which is caught here, after the
    // multiplications, along with bad centres and radii.
    if (!finite(u) || !finite(v)) {
        u = finite(lens.cx) ? lens.cx : 0.0f;
        v = finite(lens.cy) ? lens.cy : 0.0f;
    }
    if (offset)
        *offset = QVector2D(u - lens.cx, v - lens.cy);
    return QVector4D(u, v, 0.0f, 1.0f);
}

} // namespace

std::pair<float, float> sphereToLensAngles(float phi, float theta, const QMatrix4x4 &A, const QMatrix4x4 &B)
{
    const QVector3D d(std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta));
    // A acts first, then B; swapping them would change the result once A translates.
    const QMatrix4x4 M = B * A;
    // QMatrix4x4::map divides by w only when the matrix has a projective part.
    const QVector3D p = M.map(d);
    const float L = p.length();
    // Written as a negated comparison so that a NaN length also takes this exit.
    if (!(L > 1e-10f))
        return {0.0f, 0.0f};
    // Rounding can push the ratio just past 1, where acos would give NaN.
    const float c = std::max(-1.0f, std::min(1.0f, p.z() / L));
    return {std::atan2(p.y(), p.x()), std::acos(c)};
}

float lensNormaliser(float k1, float k2, float k3)
{
    return float(1.0 + double(k1) / 4.0 + double(k2) / 16.0 + double(k3) / 64.0);
}

QVector4D projectToLens(float phi, float theta, const LensGeometry &lens, QVector2D *offset)
{
    return project(phi, theta, lens, lens.convergence, lens.shift, false, offset);
}

QVector4D projectToSectorLens(float phi, float theta, const LensGeometry &sector)
{
    // The sector's shift goes in as the first matrix with identity as the second; a sector has no
    // convergence step.
    return project(phi, theta, sector, sector.shift, QMatrix4x4(), true, nullptr);
}

float invertLensDistortion(float k1, float k2, float k3, float target, float low, float high)
{
    auto f = [&](float x) { return target - x * polynomial(k1, k2, k3, x * x); };
    float fl = f(low);
    float fh = f(high);
    if (!finite(fl) || !finite(fh))
        return -1.0f;
    // The ends are tested before the signs: a target of 0 has its root exactly at low = 0.
    if (std::fabs(fl) < 1e-6f)
        return low;
    if (std::fabs(fh) < 1e-6f)
        return high;
    // Without distortion, target 0.7 over [0, 0.56] gives 0.7 and 0.14, both positive, so there is
    // no root to bracket.
    if ((fl < 0) == (fh < 0))
        return -1.0f;
    // Float bisection stops shrinking after about 24 halvings of [0, 0.56];
    // the cap keeps a residual that never reaches 1e-6 from looping forever.
    for (int i = 0; i < 64; ++i) {
        const float mid = float((double(low) + double(high)) / 2.0);
        const float fm = f(mid);
        if (std::fabs(fm) < 1e-6f)
            return mid;
        if ((fl < 0) != (fm < 0)) {
            high = mid;
            fh = fm;
        } else if ((fm < 0) != (fh < 0)) {
            low = mid;
            fl = fm;
        } else {
            return -1.0f;
        }
        if (mid == low && mid == high)
            break;
    }
    return float((double(low) + double(high)) / 2.0);
}

bool unprojectFromLens(float u, float v, const LensGeometry &lens, float *phi, float *theta)
{
    // Rejects zero and NaN radii before the divisions below; negative ones pass.
    if (!(std::fabs(lens.radX) > 0.0f) || !(std::fabs(lens.radY) > 0.0f))
        return false;
    float dx = (u - lens.cx) / (2.0f * lens.radX);
    float dy = (v - lens.cy) / (2.0f * lens.radY);
    const float rho = std::sqrt(dx * dx + dy * dy);
    const float n = lensNormaliser(lens.k1, lens.k2, lens.k3);
    if (!finite(dx) || !finite(dy) || !finite(n) || n == 0.0f)
        return false;
    // The radius is the angle over pi, so 0.56 reaches 100.8 degrees off the axis. With low at 0 a
    // root is never negative, which leaves -1 free to mean failure.
    const float x = invertLensDistortion(lens.k1, lens.k2, lens.k3, rho * n, 0.0f, 0.56f);
    if (x < 0.0f)
        return false;
    const float p = polynomial(lens.k1, lens.k2, lens.k3, x * x);
    if (p == 0.0f)
        return false;
    // Rescales (dx, dy) from length rho to the undistorted radius x, keeping its direction.
    const float q = n / p;
    dx *= q;
    dy *= q;
    if (std::fabs(dx) < 1e-10f && std::fabs(dy) < 1e-10f) {
        *phi = 0.0f;
        *theta = 0.0f;
        return true;
    }
    // The arguments are in the order (dx, dy) because the forward path puts the sine on x and the
    // cosine on y.
    float lensPhi = std::atan2(dx, dy);
    // Divides by the sine only when dx is not near zero, since on the vertical axis that would be
    // 0 / 0.
    const float lensTheta =
        std::fabs(dx) > 1e-10f ? float(kPi) * dx / std::sin(lensPhi) : float(kPi) * dy / std::cos(lensPhi);
    lensPhi -= lens.phi;
    // Undoes the shift before the convergence, the reverse of the forward order; the transpose
    // serves as the inverse of a pure rotation.
    const auto [p2, t2] = sphereToLensAngles(lensPhi, lensTheta, lens.shift.transposed(), lens.convergenceInverse);
    *phi = p2;
    *theta = t2;
    return finite(p2) && finite(t2);
}

// ---------------------------------------------------------------------------
// Profile records

namespace {

// Rotation and distortion, which a lens and a sector sensor share.
template<typename Record> void copyLensShape(const Record &r, LensGeometry &g)
{
    g.phi = r.phi;
    g.k1 = r.k1;
    g.k2 = r.k2;
    g.k3 = r.k3;
    g.shift = r.shift.matrix;
}

// The record's relative form as it stands, whatever its units flag says.
LensGeometry relativeForm(const Semisphere &lens)
{
    LensGeometry g;
    g.cx = lens.rel_cx;
    g.cy = lens.rel_cy;
    g.radX = lens.rad_x;
    g.radY = lens.rad_y;
    copyLensShape(lens, g);
    g.convergence = lens.convergence.translation;
    g.convergenceInverse = lens.convergence.inverse;
    return g;
}

} // namespace

bool LensGeometry::fromSemisphere(const Semisphere &lens, int width, int height, LensGeometry *out)
{
    *out = LensGeometry();
    LensGeometry g = relativeForm(lens);
    // Only pixel records need the frame size; a relative one succeeds with any. A radius of 960 in
    // a 1920 x 1080 frame becomes radX 0.5 and radY about 0.889.
    if (!lens.relative) {
        if (width <= 0 || height <= 0)
            return false;
        g.cx = lens.cx / float(width);
        g.cy = lens.cy / float(height);
        g.radX = lens.radius / float(width);
        g.radY = lens.radius / float(height);
    }
    *out = g;
    return true;
}

// Both convergence matrices stay at their default, identity.
LensGeometry LensGeometry::fromSensor(const CylSensor &sensor)
{
    LensGeometry g;
    g.cx = sensor.cx;
    g.cy = sensor.cy;
    g.radX = sensor.rad_x;
    g.radY = sensor.rad_y;
    copyLensShape(sensor, g);
    return g;
}

QVector4D projectToLens(float phi, float theta, const Semisphere &relativeLens, QVector2D *offset)
{
    // The stitching code hands records already normalised for their frame.
    return projectToLens(phi, theta, relativeForm(relativeLens), offset);
}

QVector4D projectToSectorLens(float phi, float theta, const CylSensor &sector)
{
    return projectToSectorLens(phi, theta, LensGeometry::fromSensor(sector));
}
