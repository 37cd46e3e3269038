#pragma once

#include <QMatrix4x4>
#include <QVector2D>
#include <QVector4D>
#include <utility>

struct Semisphere;
struct CylSensor;

// One fisheye lens in relative units: centre and radii are fractions of the
// frame's width and height; a direction 90 degrees off the axis lands on the
// ellipse of radii (radX, radY) whatever the distortion coefficients.
struct LensGeometry {
    float cx = 0.5f;
    float cy = 0.5f;
    float radX = 0.5f;
    float radY = 0.5f;
    float phi = 0.0f; // image rotation about the lens axis, radians
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;
    QMatrix4x4 shift;              // shift rotation (B)
    QMatrix4x4 convergence;        // convergence translation (A)
    QMatrix4x4 convergenceInverse; // its inverse

    // Normalises a profile's lens record for a frame of width x height:
    // a pixel record is converted to relative units. False (and the default
    // geometry) when the frame size is not positive.
    static bool fromSemisphere(const Semisphere &lens, int width, int height, LensGeometry *out);
    static LensGeometry fromSensor(const CylSensor &sensor);
};

// (phi', theta') of a sphere direction in a lens frame: the direction is
// transformed by B*A as a point; a zero-length result gives (0, 0).
std::pair<float, float> sphereToLensAngles(float phi, float theta, const QMatrix4x4 &A, const QMatrix4x4 &B);

// Radial factor of the distortion polynomial at r = 0.5, the normaliser that
// keeps the 90-degree ellipse fixed.
float lensNormaliser(float k1, float k2, float k3);

// Fisheye texture coordinate (u, v, 0, 1) of a sphere direction. Degenerate
// lens data (a polynomial that vanishes at 90 degrees, non-finite values)
// yields the lens centre rather than a NaN; offset gets (u - cx, v - cy).
QVector4D projectToLens(float phi, float theta, const LensGeometry &lens, QVector2D *offset = nullptr);
QVector4D projectToSectorLens(float phi, float theta, const LensGeometry &sector);
QVector4D projectToLens(float phi, float theta, const Semisphere &relativeLens, QVector2D *offset = nullptr);
QVector4D projectToSectorLens(float phi, float theta, const CylSensor &sector);

// Inverse of projectToLens. False when the point cannot be inverted (no root
// of the distortion polynomial in range, degenerate lens data).
bool unprojectFromLens(float u, float v, const LensGeometry &lens, float *phi, float *theta);

// Solves target = x * P(x^2) for x in [low, high] by bisection; -1 when the
// interval has no sign change. The iterations are capped.
float invertLensDistortion(float k1, float k2, float k3, float target, float low, float high);
