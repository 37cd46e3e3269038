// The fisheye lens model: projection, normalisation, inverse and bisection.
#include "core/Profile.h"
#include "render/LensModel.h"
#include "render/SphereVertexBuffer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

// Checks the fisheye projection against hand-computed points, then against its own inverse, and
// finally through the sphere mesh that uses it. Directions are given as phi and theta, with theta
// measured from the lens axis, and lens positions are fractions of the source frame, so the
// expected values need no image or GPU. Each test builds its own geometry, either field by field
// or from a Semisphere record. Degenerate input must come out as finite coordinates or as a
// reported failure.
constexpr float kPi = 3.14159265358979f;

// With the k's left at zero the distortion polynomial is 1. The fields not set here, such as shift
// and convergence, keep the defaults of LensGeometry.
LensGeometry lens(float cx, float cy, float rx, float ry, float k1 = 0, float k2 = 0, float k3 = 0, float phi = 0)
{
    LensGeometry g;
    g.cx = cx;
    g.cy = cy;
    g.radX = rx;
    g.radY = ry;
    g.k1 = k1;
    g.k2 = k2;
    g.k3 = k3;
    g.phi = phi;
    return g;
}

} // namespace

TEST(LensModel, ProjectsAxisAndNinetyDegreeCircle)
{
    const LensGeometry g = lens(0.25f, 0.5f, 0.2f, 0.4f);
    // At theta 0 the value of phi must not matter, so an arbitrary 1.0 is passed and the lens
    // centre is expected.
    const QVector4D axis = projectToLens(1.0f, 0.0f, g);
    EXPECT_NEAR(axis.x(), 0.25f, 1e-6);
    EXPECT_NEAR(axis.y(), 0.5f, 1e-6);
    EXPECT_EQ(axis.z(), 0.0f);
    EXPECT_EQ(axis.w(), 1.0f);
    const QVector4D side = projectToLens(0.0f, kPi / 2, g);
    EXPECT_NEAR(side.x(), 0.25f, 1e-6);
    EXPECT_NEAR(side.y(), 0.5f + 0.4f, 1e-6);
    // The two projections place phi 0 on different axes: here it adds radX to x (0.25 + 0.2),
    // while projectToLens above adds radY to y (0.5 + 0.4).
    const QVector4D sector = projectToSectorLens(0.0f, kPi / 2, g);
    EXPECT_NEAR(sector.x(), 0.25f + 0.2f, 1e-6);
    EXPECT_NEAR(sector.y(), 0.5f, 1e-6);
    QVector2D offset;
    projectToLens(0.3f, 1.0f, g, &offset);
    const QVector4D p = projectToLens(0.3f, 1.0f, g);
    EXPECT_NEAR(offset.x(), p.x() - 0.25f, 1e-6);
    EXPECT_NEAR(offset.y(), p.y() - 0.5f, 1e-6);
}

TEST(LensModel, DistortionKeepsTheNinetyDegreeEllipse)
{
    // The fixed seed repeats the same draws. Which draw lands in which k may vary between
    // compilers, as argument evaluation order is unspecified, but the property has to hold for any
    // assignment.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> k(-0.5f, 0.5f);
    for (int i = 0; i < 50; ++i) {
        const LensGeometry g = lens(0.5f, 0.5f, 0.3f, 0.45f, k(rng), k(rng), k(rng), k(rng));
        // Reaches from -6 to 6, so angles beyond half a turn are covered too.
        const float phi = k(rng) * 12.0f;
        const QVector4D p = projectToLens(phi, kPi / 2, g);
        // Dividing by the radii turns the ellipse into a unit circle, so the check holds whatever
        // the lens's own phi adds to the angle.
        const float ex = (p.x() - 0.5f) / 0.3f, ey = (p.y() - 0.5f) / 0.45f;
        EXPECT_NEAR(ex * ex + ey * ey, 1.0f, 1e-5);
    }
}

TEST(LensModel, PixelRecordsAreNormalised)
{
    Semisphere s;
    s.relative = false;
    s.cx = 480;
    s.cy = 480;
    s.radius = 480;
    LensGeometry g;
    ASSERT_TRUE(LensGeometry::fromSemisphere(s, 1920, 960, &g));
    // One pixel radius gives two fractions, because each axis is divided by its own frame size:
    // 480 / 1920 = 0.25 and 480 / 960 = 0.5.
    EXPECT_FLOAT_EQ(g.cx, 0.25f);
    EXPECT_FLOAT_EQ(g.cy, 0.5f);
    EXPECT_FLOAT_EQ(g.radX, 0.25f);
    EXPECT_FLOAT_EQ(g.radY, 0.5f);
    EXPECT_FALSE(LensGeometry::fromSemisphere(s, 0, 960, &g));
    // A relative record already holds fractions, so a frame size of 0 x 0, refused for pixels, is
    // accepted now.
    s.relative = true;
    s.rel_cx = 0.75f;
    s.rad_y = 0.45f;
    ASSERT_TRUE(LensGeometry::fromSemisphere(s, 0, 0, &g));
    EXPECT_FLOAT_EQ(g.cx, 0.75f);
    EXPECT_FLOAT_EQ(g.radY, 0.45f);
}

TEST(LensModel, ProjectionThenInverseReturnsTheDirection)
{
    struct Case {
        LensGeometry g;
        float shiftPhi, shiftTheta;
    };
    std::vector<Case> cases = {
        {lens(0.5f, 0.5f, 0.25f, 0.5f), 0, 0},
        {lens(0.25f, 0.5f, 0.2368f, 0.4737f, 0.1f, -0.05f, 0.02f, 0.3f), 0, 0},
        {lens(0.75f, 0.4f, 0.3f, 0.3f, -0.2f, 0.1f, 0.0f, -1.0f), 30, 5},
    };
    // Iterates by non-const reference, since the matrix has to be stored in the case before the
    // loop below reads it.
    for (Case &c : cases) {
        LensRotation r;
        r.setShiftPhi(c.shiftPhi);
        r.setShiftTheta(c.shiftTheta);
        c.g.shift = r.matrix;
    }
    for (const Case &c : cases) {
        // 1.55 and 1.7 lie on either side of 90 degrees (about 1.571).
        for (float theta : {0.05f, 0.4f, 0.9f, 1.3f, 1.55f, 1.7f}) {
            for (float phi : {-2.5f, -0.7f, 0.3f, 1.9f, 3.0f}) {
                // The inverse covers the lens image out to 0.56 pi off its axis.
                if (sphereToLensAngles(phi, theta, c.g.convergence, c.g.shift).second > 0.55f * kPi)
                    continue;
                const QVector4D uv = projectToLens(phi, theta, c.g);
                float phi2 = 0, theta2 = 0;
                ASSERT_TRUE(unprojectFromLens(uv.x(), uv.y(), c.g, &phi2, &theta2)) << phi << " " << theta;
                // Compare directions, not angles (phi wraps).
                const QVector3D a(std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta));
                const QVector3D b(std::cos(phi2) * std::sin(theta2), std::sin(phi2) * std::sin(theta2),
                                  std::cos(theta2));
                // Both are unit vectors, so for small errors this length is nearly the angle
                // between them in radians.
                EXPECT_LT((a - b).length(), 1e-4f) << "phi " << phi << " theta " << theta;
            }
        }
    }
}

TEST(LensModel, DegenerateDataGivesNoNaN)
{
    // k's that make the 90-degree normaliser vanish: 1 + k1/4 = 0.
    const LensGeometry zeroNorm = lens(0.5f, 0.5f, 0.25f, 0.5f, -4.0f);
    const QVector4D p = projectToLens(0.3f, 1.0f, zeroNorm);
    EXPECT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
    float phi = 0, theta = 0;
    EXPECT_FALSE(unprojectFromLens(0.6f, 0.6f, zeroNorm, &phi, &theta));
    // A lens without a radius cannot be inverted.
    EXPECT_FALSE(unprojectFromLens(0.6f, 0.6f, lens(0.5f, 0.5f, 0.0f, 0.0f), &phi, &theta));
    // Non-finite input directions.
    const QVector4D q = projectToLens(NAN, 1.0f, lens(0.5f, 0.5f, 0.25f, 0.5f));
    EXPECT_TRUE(std::isfinite(q.x()) && std::isfinite(q.y()));

    // A mesh projected through a record without a frame size keeps its
    // coordinates; one with NaN geometry gets finite ones.
    SphereVertexBuffer mesh(nullptr);
    mesh.setFineMesh(false);
    mesh.build(nullptr);
    // Taken after build, so the exact comparison below shows that the failed update left the
    // vertex untouched.
    const float before = mesh.vertices[100].uv0[0];
    Semisphere pixels;
    mesh.updateLens(pixels, 0, 0);
    EXPECT_EQ(mesh.vertices[100].uv0[0], before);
    Semisphere broken;
    broken.relative = true;
    broken.rad_x = NAN;
    mesh.updateLens(broken, 1920, 960);
    for (const Vertex &v : mesh.vertices)
        ASSERT_TRUE(std::isfinite(v.uv0[0]) && std::isfinite(v.uv0[1]));
}

TEST(LensModel, BisectionFailsWithoutASignChangeAndIsCapped)
{
    // x * P(x^2) with P = 1 never reaches 5 on [0, 0.56].
    EXPECT_EQ(invertLensDistortion(0, 0, 0, 5.0f, 0.0f, 0.56f), -1.0f);
    // With P = 1 the root is the target itself. The -1 above can stand for failure because the
    // searched interval holds no negative x.
    EXPECT_NEAR(invertLensDistortion(0, 0, 0, 0.3f, 0.0f, 0.56f), 0.3f, 1e-6);
    // The root sits on the lower bound, which must count as found although nothing changes sign
    // inside the interval.
    EXPECT_EQ(invertLensDistortion(0, 0, 0, 0.0f, 0.0f, 0.56f), 0.0f);
    // A target the float interval cannot reach within 1e-6 still returns.
    const float x = invertLensDistortion(3.0f, 0, 0, 0.4000001f, 0.0f, 0.56f);
    // The root is near 0.31, as 0.31 * (1 + 3 * 0.0961) is about 0.399. Only a positive result is
    // required, which tells it from the failure value -1.
    EXPECT_GT(x, 0.0f);
}

TEST(LensModel, MeshUpdateUsesThetaFactorAndNeutralCorrection)
{
    SphereVertexBuffer mesh(nullptr);
    mesh.setFineMesh(false);
    mesh.build(nullptr);
    // Set after build: the stored angles stay unscaled and updateLens applies the factor, hence
    // the explicit 0.5 in the expected value.
    mesh.thetaFactor = 0.5f;
    const LensGeometry g = lens(0.25f, 0.5f, 0.25f, 0.5f);
    mesh.updateLens(g);
    const size_t j = 500;
    const QVector4D want = projectToLens(mesh.angles[j].first, 0.5f * mesh.angles[j].second, g);
    EXPECT_FLOAT_EQ(mesh.vertices[j].uv0[0], want.x());
    EXPECT_FLOAT_EQ(mesh.vertices[j].uv0[1], want.y());
    // A coefficient of 1 and a shift of 0 leave a colour as it is.
    EXPECT_EQ(mesh.vertices[j].correction_coef[1], 1.0f);
    EXPECT_EQ(mesh.vertices[j].correction_shift[1], 0.0f);
}
