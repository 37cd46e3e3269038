// View math against references computed here in double precision, without
// Qt's matrix or quaternion code.

#include "core/ViewMath.h"

#include <QMatrix4x4>
#include <array>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using Vec = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

Vec normalized(Vec v)
{
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return n > 0 ? Vec{v[0] / n, v[1] / n, v[2] / n} : v;
}

double dot(const Vec &a, const Vec &b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec toVec(const QVector3D &v)
{
    return {v.x(), v.y(), v.z()};
}

// Rodrigues' rotation of v about the unit axis k by angle a.
Vec rotate(const Vec &v, const Vec &k, double a)
{
    const double c = std::cos(a), s = std::sin(a), d = dot(k, v);
    const Vec kxv{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
    Vec r;
    for (int i = 0; i < 3; ++i)
        r[i] = v[i] * c + kxv[i] * s + k[i] * d * (1 - c);
    return r;
}

// Rotation matrix about a unit axis, rows of R.
Mat3 rotationMatrix(const Vec &axis, double angle)
{
    Mat3 m;
    for (int col = 0; col < 3; ++col) {
        Vec e{0, 0, 0};
        e[col] = 1;
        const Vec r = rotate(e, axis, angle);
        for (int row = 0; row < 3; ++row)
            m[row][col] = r[row];
    }
    return m;
}

QMatrix4x4 toQt(const Mat3 &r, const Vec &t)
{
    QMatrix4x4 m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            m(i, j) = float(r[i][j]);
        m(i, 3) = float(t[i]);
    }
    return m;
}

// The scene direction a pinhole camera with rotation R sees at a pixel.
Vec referenceRay(const Mat3 &r, double x, double y, double w, double h, double fov, double aspect)
{
    const double t = std::tan(fov / 2);
    const Vec cam = normalized({(2 * x / w - 1) * aspect * t, (1 - 2 * y / h) * t, -1});
    Vec world{0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            world[i] += r[j][i] * cam[j]; // R transposed: camera to scene
    return world;
}

void expectNear(const Vec &a, const Vec &b, double tol, const char *what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tol) << what << " component " << i;
}

void expectQuat(const QQuaternion &q, double s, double x, double y, double z)
{
    // q and -q are the same rotation.
    const double sign = (q.scalar() * s + q.x() * x + q.y() * y + q.z() * z) < 0 ? -1 : 1;
    EXPECT_NEAR(sign * q.scalar(), s, 1e-6);
    EXPECT_NEAR(sign * q.x(), x, 1e-6);
    EXPECT_NEAR(sign * q.y(), y, 1e-6);
    EXPECT_NEAR(sign * q.z(), z, 1e-6);
}

} // namespace

TEST(RotationBetween, TurnsFromIntoToByTheShortestAngle)
{
    const QVector3D cases[][2] = {
        {{1, 0, 0}, {0, 1, 0}},      {{0, 0, 1}, {0, 1, 0}},
        {{1, 2, 3}, {-3, 0.5f, 2}},  {{0, -1, 0}, {0.2f, 1, 0}},
        {{5, 0, 0}, {0, 0, -0.1f}},  {{-1, -1, -1}, {1, 1, 0.9f}},
        {{0, 0, 1}, {0, 0.001f, 1}}, {{0.3f, -0.7f, 0.2f}, {0.3f, -0.7f, 0.21f}},
    };
    for (const auto &c : cases) {
        const Vec from = normalized(toVec(c[0])), to = normalized(toVec(c[1]));
        const QQuaternion q = rotationBetween(c[0], c[1]);
        expectNear(toVec(q.rotatedVector(QVector3D(from[0], from[1], from[2]))), to, 1e-5, "rotated");
        // The shortest rotation turns by the angle between the two.
        const double angle = 2 * std::acos(std::min(1.0, std::abs(double(q.scalar()))));
        EXPECT_NEAR(angle, std::acos(std::clamp(dot(from, to), -1.0, 1.0)), 1e-3);
        // Its matrix form does the same.
        expectNear(toVec(rotationMatrixBetween(c[0], c[1]).map(QVector3D(from[0], from[1], from[2]))), to, 1e-5,
                   "matrix");
    }
}

TEST(RotationBetween, SpecialCases)
{
    const double h = std::sqrt(0.5);
    expectQuat(rotationBetween({1, 0, 0}, {0, 1, 0}, {7, 7, 7}), h, 0, 0, h);
    // Same direction, also at another length, and zero vectors: identity.
    expectQuat(rotationBetween({1, 0, 0}, {2, 0, 0}), 1, 0, 0, 0);
    expectQuat(rotationBetween({0.3f, 0.4f, 0}, {0.3f, 0.4f, 0}), 1, 0, 0, 0);
    expectQuat(rotationBetween({0, 0, 0}, {0, 1, 0}), 1, 0, 0, 0);
    expectQuat(rotationBetween({0, 1, 0}, {0, 0, 0}), 1, 0, 0, 0);
    // Opposite: a half turn about (1,0,0) x from, or (0,1,0) x from, or the fallback.
    expectQuat(rotationBetween({0, 0, 1}, {0, 0, -1}, {0, 0, 0}), 0, 0, -1, 0);
    expectQuat(rotationBetween({0, 0, 1}, {0, 0, -1}, {1, 0, 0}), 0, 1, 0, 0);
    expectQuat(rotationBetween({1, 0, 0}, {-1, 0, 0}, {0, 0, 0}), 0, 0, 0, -1);
    expectQuat(rotationBetween({0, 3, 0}, {0, -1, 0}, {0, 0, 0}), 0, 0, 0, 1);
}

TEST(ViewRay, MatchesAPinholeCameraAndIgnoresTranslation)
{
    const double pi = 3.14159265358979;
    struct Case {
        Vec axis;
        double angle;
        Vec translation;
        double x, y, w, h, fov, aspect;
    } cases[] = {
        {{0, 1, 0}, 0, {0, 0, 0}, 400, 300, 800, 600, pi / 3, 800.0 / 600},
        {{0, 1, 0}, 0, {0, 0, 0}, 0, 0, 100, 100, pi / 2, 1},
        {{0, 1, 0}, pi / 6, {3, -2, 10}, 10, 590, 800, 600, 1.2, 800.0 / 600},
        {normalized({1, 1, 0}), -0.8, {0, 0, -5}, 1919, 1, 1920, 1080, 0.9, 16.0 / 9},
        {normalized({0.2, -0.3, 1}), 2.5, {1, 1, 1}, 640, 360, 1280, 720, 1.5, 16.0 / 9},
    };
    for (const Case &c : cases) {
        const Mat3 r = rotationMatrix(c.axis, c.angle);
        QVector3D ray;
        viewRayFromWindow(toQt(r, c.translation), c.x, c.y, c.w, c.h, c.fov, c.aspect, ray);
        expectNear(toVec(ray), referenceRay(r, c.x, c.y, c.w, c.h, c.fov, c.aspect), 1e-5, "ray");
    }
    QVector3D ray;
    viewRayFromWindow(QMatrix4x4(), 0, 0, 100, 100, pi / 2, 1, ray);
    expectNear(toVec(ray), normalized({-1, 1, -1}), 1e-6, "corner");
}

TEST(ProjectToWindow, IdentityAndPerspectiveAgreeWithTheReference)
{
    double x = 0, y = 0;
    projectToWindow(QMatrix4x4(), QMatrix4x4(), {0.25f, -0.5f, 3}, x, y);
    EXPECT_NEAR(x, 0.25, 1e-7);
    EXPECT_NEAR(y, -0.5, 1e-7);

    // A scene point seen through a rotated, translated view and a perspective:
    // the translation is dropped, then x/w and y/w of the projection.
    const Mat3 r = rotationMatrix(normalized({0.3, 1, -0.2}), 0.7);
    const QMatrix4x4 view = toQt(r, {4, 5, 6});
    QMatrix4x4 projection;
    projection.perspective(60.0f, 1.5f, 0.1f, 1000.0f);
    const Vec p{0.4, -0.2, -2};
    Vec q{0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            q[i] += r[i][j] * p[j];
    const double f = 1.0 / std::tan(30.0 * 3.14159265358979 / 180);
    projectToWindow(view, projection, {float(p[0]), float(p[1]), float(p[2])}, x, y);
    EXPECT_NEAR(x, (f / 1.5) * q[0] / -q[2], 1e-5);
    EXPECT_NEAR(y, f * q[1] / -q[2], 1e-5);
}

TEST(ProjectToWindow, InvertsViewRayFromWindow)
{
    // Picking a pixel and projecting its ray must land on the same pixel.
    const double w = 1280, h = 720, fovDeg = 70, aspect = w / h;
    const Mat3 r = rotationMatrix(normalized({-0.4, 1, 0.1}), 1.1);
    const QMatrix4x4 view = toQt(r, {9, -3, 2});
    QMatrix4x4 projection;
    projection.perspective(float(fovDeg), float(aspect), 0.1f, 100.0f);
    const double points[][2] = {{640, 360}, {0, 0}, {1279, 719}, {100, 650}, {1000, 20}};
    for (const auto &pt : points) {
        QVector3D ray;
        viewRayFromWindow(view, pt[0], pt[1], w, h, fovDeg * 3.14159265358979 / 180, aspect, ray);
        double x = 0, y = 0;
        projectToWindow(view, projection, ray * 10.0f, x, y);
        EXPECT_NEAR((x + 1) * 0.5 * w, pt[0], 0.05);
        EXPECT_NEAR(0.5 * (1 - y) * h, pt[1], 0.05);
    }
}

TEST(CacheDirPath, EndsWithSeparator)
{
    EXPECT_TRUE(cacheDirPath().endsWith(QLatin1Char('/')));
    EXPECT_GT(cacheDirPath().size(), 1);
}
