#pragma once

// Small geometric operations of a 360-degree view, shared by the player view,
// the viewport cameras and the image caches. Stateless; callable from any
// thread.

#include <QMatrix4x4>
#include <QQuaternion>
#include <QString>
#include <QVector3D>

// Shortest rotation turning the direction of `from` into that of `to`. For
// opposite directions the half turn is taken about `fallbackAxis` when it is
// not (nearly) zero, else about an axis perpendicular to `from`. A zero
// vector gives the identity.
QQuaternion rotationBetween(const QVector3D &from, const QVector3D &to, const QVector3D &fallbackAxis = QVector3D());

// The rotation matrix of rotationBetween(from, to, fallbackAxis).
QMatrix4x4 rotationMatrixBetween(const QVector3D &from, const QVector3D &to,
                                 const QVector3D &fallbackAxis = QVector3D());

// Scene-space direction of the ray through the viewport point (x, y), y
// measured downwards from the top edge, for a camera with the vertical field
// of view `fov` (radians) and the aspect ratio `aspect`. The view's
// translation does not matter: only its rotation turns the ray.
void viewRayFromWindow(const QMatrix4x4 &view, double x, double y, double width, double height, double fov,
                       double aspect, QVector3D &ray);

// Maps `point` through `a` without its translation, then through `b` with
// the perspective divide. With a view matrix as `a` and a projection as `b`
// the results are normalised device coordinates (-1..1, y upwards); a
// viewport column is (x + 1) * 0.5 * width, a row 0.5 * (1 - y) * height.
void projectToWindow(const QMatrix4x4 &a, const QMatrix4x4 &b, const QVector3D &point, double &x, double &y);

// The writable cache folder of the application, always ending with "/".
QString cacheDirPath();
