/*
 * Turns view angles, zoom and pan into the matrix and scale values for drawing, and maps window
 * positions to a drawer's rectangle. The camera reads its viewport's size at each call, so
 * matrices and fit scales have to be recomputed after setRect. Flat pictures use scaleX and
 * scaleY, which zoomRatio sets and pan relies on for its limits. Sphere views use the matrix from
 * updateMatrices instead.
 */
#include "render/Viewport.h"

#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/ShaderInstance.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979f;

// Rotation of +z onto the mount's up vector; a half turn about +x when the
// up vector points the other way.
QQuaternion mountRotation(const QVector3D &up)
{
    const QVector3D z(0.0f, 0.0f, 1.0f);
    const QVector3D u = up.normalized();
    // A zero up vector has no direction to turn to, so the mount is left unrotated.
    if (u.isNull())
        return QQuaternion();
    if (QVector3D::dotProduct(z, u) < -0.999999f)
        return QQuaternion::fromAxisAndAngle(1.0f, 0.0f, 0.0f, 180.0f);
    return QQuaternion::rotationTo(z, u);
}

float degrees(float radians)
{
    return radians * 180.0f / kPi;
}

double screenPixelRatio()
{
    // The cast also gives null when there is no application object or only a non-GUI one.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return 1.0;
    // The program has one main window; without it, the first screen.
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (w->isVisible() && w->isTopLevel())
            return w->devicePixelRatio();
    }
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? 1.0 : screens.first()->devicePixelRatio();
}

} // namespace

// Pitch runs from 0 to pi and is kept about 1e-4 away from both ends, then shifted by half a turn.
// All angles are in radians and become degrees only for the Qt calls.
void ViewportCamera::updateMatrices(float yaw, float pitch, float roll, const QVector3D &t)
{
    float p;
    if (pitch < 1e-4f)
        p = 3.1416926f;
    else if (pitch > 3.1414928f)
        p = 6.2830853f;
    else
        p = pitch + kPi;

    const float aspect =
        viewport && viewport->height != 0 ? float(viewport->width) * aspectFactor / float(viewport->height) : 1.0f;
    const QQuaternion M = mountRotation(up);
    // A zoom of 0 (or a broken value) would give an infinite field of view
    // and a matrix of NaNs.
    const float z = std::isfinite(zoom) && zoom > 0.0f ? zoom : 1.0f;
    // 90 degrees at zoom 1. A wide viewport divides it by the aspect: zoom 2 and aspect 1.5 give
    // 90 / 2 / 1.5 = 30 degrees vertically.
    float fov = (kPi / 2.0f) / z;
    if (aspect > 1.0f)
        fov /= aspect;
    m_fieldOfView = fov;

    // The product acts from right to left: the mount is undone first, then yaw turns about z, then
    // pitch about x.
    orientation = QQuaternion::fromAxisAndAngle(1, 0, 0, degrees(p))
        * QQuaternion::fromAxisAndAngle(0, 0, 1, degrees(yaw + kPi / 2.0f)) * M.conjugated();
    QMatrix4x4 R;
    R.rotate(orientation);
    QMatrix4x4 P;
    P.perspective(degrees(fov), aspect, 0.1f, 10.0f);

    QVector3D moved = t;
    // Zooming out below 1 moves the scene back by at most one unit. With minZoom 0.8, a zoom of
    // 0.9 gives -0.1 / 0.2 = -0.5. The minZoom test keeps the divisor positive.
    if (zoomDistortion && z < 1.0f && minZoom < 1.0f)
        moved.setZ(moved.z() + std::max(-(1.0f - z) / (1.0f - minZoom), -1.0f));
    QMatrix4x4 T;
    T.translate(moved);
    QMatrix4x4 Rz;
    Rz.rotate(degrees(roll), 0, 0, 1);
    // Roll comes after the orientation and the shift after roll, so the shift stays along the view
    // axes however the view is turned.
    mvp = P * T * Rz * R;
    // Keeps the caller's translation, without the zoom-out shift.
    translation = t;
}

float ViewportCamera::zoomRatio(float frameWidth, float frameHeight)
{
    if (!viewport || viewport->width <= 0 || viewport->height <= 0 || frameWidth <= 0 || frameHeight <= 0)
        return 0.0f;
    const float a = frameWidth / frameHeight;
    const float v = float(viewport->width) / float(viewport->height);
    // A 16:9 frame in a square viewport gets scaleX 1 and scaleY 1.78. Bad sizes have returned
    // above and leave the old scales in place.
    if (a > v) {
        scaleX = 1.0f;
        scaleY = a * float(viewport->height) / float(viewport->width);
        return v;
    }
    scaleY = 1.0f;
    scaleX = v / a;
    return scaleX;
}

void ViewportCamera::pan(float dx, float dy)
{
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    if (!(zoom > 0.0f) || !(scaleX > 0.0f) || !(scaleY > 0.0f))
        return;
    panX += 2.0f * dx / zoom / scaleX;
    panY += 2.0f * dy / zoom / scaleY;
    // The pan limit is 1 - scale / zoom on either side, and 0 when zoom does not exceed the scale.
    // Zoom 2 with scale 1 allows -0.5 to 0.5.
    const float hx = std::min(scaleX / zoom - 1.0f, 0.0f);
    const float hy = std::min(scaleY / zoom - 1.0f, 0.0f);
    panX = std::max(hx, std::min(-hx, panX));
    panY = std::max(hy, std::min(-hy, panY));
}

void ViewportCamera::setPan(float px, float py)
{
    panX = panY = 0.0f;
    // Undoes the scaling inside pan, so the result is (px, py) after the same limits are applied.
    pan(px * zoom * scaleX / 2.0f, py * zoom * scaleY / 2.0f);
}

// ---------------------------------------------------------------------------

void Viewport::setDrawer(BaseDrawer *d)
{
    // The thrown value is a string literal, so a handler must catch const char *.
    if (drawer)
        throw "The viewport's drawer already set";
    drawer = d;
    if (d)
        d->addViewport(this);
}

void Viewport::setRect(int nx, int ny, int w, int h)
{
    x = nx;
    y = ny;
    width = w;
    height = h;
}

bool Viewport::contains(double itemX, double itemY) const
{
    if (!drawer || !enabled)
        return false;
    const double r = screenPixelRatio();
    const double px = itemX * r;
    // Item coordinates are logical pixels from the top, the rectangle is in device pixels from the
    // bottom. With ratio 2 and item height 500, an itemY of 100 becomes 800. Points on the border
    // count as outside.
    const double py = (drawer->itemHeight() - itemY) * r;
    return x < px && px < x + width && y < py && py < y + height;
}

void Viewport::apply() const
{
    auto *f = zd::gl();
    if (!f)
        return;
    const bool headset = drawer && drawer->m_viewType != 0 && Config::instance()->isOculusEnabled();
    if (headset)
        f->glViewport(0, 0, kHeadsetViewportWidth, kHeadsetViewportHeight);
    else
        f->glViewport(x, y, width, height);
}

float Viewport::frameZoomRatio()
{
    if (!drawer || !(drawer->m_frameSize.width() > 0) || !(drawer->m_frameSize.height() > 0))
        return 0.0f;
    return camera.zoomRatio(float(drawer->m_frameSize.width()), float(drawer->m_frameSize.height()));
}

std::pair<float, float> viewportFitScale(int width, int height, const Viewport *viewport)
{
    if (width < 1 || height < 1 || !viewport || viewport->width < 1 || viewport->height < 1)
        return {1.0f, 1.0f};
    const float fa = float(width) / float(height);
    const float va = float(viewport->width) / float(viewport->height);
    // A 2:1 picture in a square viewport gives (1, 2), and a square picture in a 2:1 viewport
    // gives (2, 1).
    if (fa > va)
        return {1.0f, fa / va};
    return {va / fa, 1.0f};
}

void applyViewportCamera(ShaderInstance &shader, std::pair<float, float> scale, const Viewport *viewport,
                         bool upsideDown)
{
    const ViewportCamera *c = viewport ? &viewport->camera : nullptr;
    const float flip = upsideDown ? -1.0f : 1.0f;
    // The vertical pan is flipped together with the vertical scale, so panning moves the picture
    // the same way on screen in both cases.
    shader.setAspectScaleShift(scale.first, flip * scale.second, c ? c->zoom : 1.0f, c ? c->panX : 0.0f,
                               c ? flip * c->panY : 0.0f);
}
