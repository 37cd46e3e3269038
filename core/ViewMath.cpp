/*
 * Turns directions into rotations, window points into view rays and scene points into projected
 * coordinates, and names the cache folder. viewRayFromWindow and projectToWindow both apply matrix
 * rows through rowDot, and both drop the view's translation, so everything is treated as seen from
 * the origin. Nothing is kept between calls.
 */
#include "core/ViewMath.h"

#include <QStandardPaths>
#include <QtMath>
#include <cmath>

QQuaternion rotationBetween(const QVector3D &from, const QVector3D &to, const QVector3D &fallbackAxis)
{
    const QVector3D a = from.normalized();
    const QVector3D b = to.normalized();
    const float d = QVector3D::dotProduct(a, b);
    if (d >= 1.0f)
        return QQuaternion();
    // For nearly opposite directions the cross product of a and b shrinks towards zero and gives
    // no usable axis, so one is chosen here. When `from` is (1, 0, 0), its product with the x axis
    // is zero too and the y axis takes over.
    if (d < -0.999999f) {
        QVector3D axis;
        if (fallbackAxis.length() > 1e-10f) {
            axis = fallbackAxis;
        } else {
            axis = QVector3D::crossProduct(QVector3D(1, 0, 0), from);
            if (axis.length() < 1e-10f)
                axis = QVector3D::crossProduct(QVector3D(0, 1, 0), from);
            axis.normalize();
        }
        return QQuaternion::fromAxisAndAngle(axis, 180.0f);
    }
    // Half-angle form without trigonometry: for a right angle d is 0, s is 1.414, the scalar part
    // 0.707 and c / s has length 0.707, which is a 90 degree turn.
    const float s = std::sqrt((1.0f + d) * 2.0f);
    const QVector3D c = QVector3D::crossProduct(a, b);
    if (s <= 0.0f)
        return QQuaternion();
    return QQuaternion(s * 0.5f, c / s).normalized();
}

QMatrix4x4 rotationMatrixBetween(const QVector3D &from, const QVector3D &to, const QVector3D &fallbackAxis)
{
    QMatrix4x4 m;
    m.rotate(rotationBetween(from, to, fallbackAxis));
    return m;
}

namespace {

// Row r of m applied to (v, 1).
float rowDot(const QMatrix4x4 &m, int r, const QVector3D &v)
{
    return m(r, 0) * v.x() + m(r, 1) * v.y() + m(r, 2) * v.z() + m(r, 3);
}

} // namespace

void viewRayFromWindow(const QMatrix4x4 &view, double x, double y, double width, double height, double fov,
                       double aspect, QVector3D &ray)
{
    QMatrix4x4 m = view.inverted();
    m(0, 3) = 0.0f;
    m(1, 3) = 0.0f;
    m(2, 3) = 0.0f;
    m(3, 3) = 1.0f;

    const double nearPlane = 0.1;
    const double h = nearPlane * std::tan(fov / 2.0);
    // The centre of the window gives (0, 0, -0.1), straight ahead; y is flipped because rows count
    // downwards.
    QVector3D p(float((2.0 * x / width - 1.0) * aspect * h), float((2.0 * (height - y) / height - 1.0) * h),
                float(-nearPlane));
    p.normalize();

    QVector3D r(rowDot(m, 0, p), rowDot(m, 1, p), rowDot(m, 2, p));
    const float w = rowDot(m, 3, p);
    if (w != 1.0f && w != 0.0f)
        r /= w;
    ray = r;
}

void projectToWindow(const QMatrix4x4 &a, const QMatrix4x4 &b, const QVector3D &point, double &x, double &y)
{
    QVector3D q(a(0, 0) * point.x() + a(0, 1) * point.y() + a(0, 2) * point.z(),
                a(1, 0) * point.x() + a(1, 1) * point.y() + a(1, 2) * point.z(),
                a(2, 0) * point.x() + a(2, 1) * point.y() + a(2, 2) * point.z());
    const float w1 = a(3, 0) * point.x() + a(3, 1) * point.y() + a(3, 2) * point.z() + 1.0f;
    if (w1 != 1.0f && w1 != 0.0f)
        q /= w1;

    float X = rowDot(b, 0, q);
    float Y = rowDot(b, 1, q);
    const float W = rowDot(b, 3, q);
    if (W != 1.0f && W != 0.0f) {
        X /= W;
        Y /= W;
    }
    x = X;
    y = Y;
}

QString cacheDirPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/');
}
