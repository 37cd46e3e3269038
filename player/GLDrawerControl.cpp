// What the player item asks of a drawer for playback control and view
// gestures. Every request is recorded on the GUI thread and carried out on
// the render side at the next synchronisation, between two frames.
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/RenderController.h"
#include "render/Viewport.h"

#include <QtMath>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The difference of two azimuths, the short way round.
double azimuthDelta(double to, double from)
{
    return std::remainder(to - from, 2.0 * kPi);
}

} // namespace

void GLDrawer::seekTo(float seconds)
{
    if (!std::isfinite(seconds))
        return;
    request([this, seconds] { takeSeek(seconds, false); });
}

void GLDrawer::seekAndStep(float seconds)
{
    if (!std::isfinite(seconds))
        return;
    request([this, seconds] { takeSeek(seconds, true); });
}

void GLDrawer::takeSeek(float seconds, bool step)
{
    if (!m_synchronizer)
        return;
    if (m_synchronizer->seekPending()) {
        // The latest target wins; a step asked for on the way is kept. A
        // paused view takes sets meanwhile, which is what lets the running
        // seek finish.
        m_deferredSeek = seconds;
        m_deferredStep = m_deferredStep || step;
        if (step)
            m_stepOneFrame = true;
        return;
    }
    m_synchronizer->seek(seconds);
    // Set here, with the seek, so that a pass already under way cannot show
    // a set from the old place instead.
    if (step)
        stepToNewPlace();
}

void GLDrawer::stepToNewPlace()
{
    // The pause lasted: its time is no lateness, or the first set from the
    // new place would be skipped as late.
    m_playClock.restart();
    m_mediaTime = 0.0;
    m_lastSetDue = 0;
    m_clockBeforeSets = true;
    m_stepOneFrame = true;
}

void GLDrawer::issueDeferredSeek()
{
    if (std::isnan(m_deferredSeek) || !m_synchronizer || m_synchronizer->seekPending())
        return;
    const float seconds = m_deferredSeek;
    const bool step = m_deferredStep;
    m_deferredSeek = std::numeric_limits<float>::quiet_NaN();
    m_deferredStep = false;
    takeSeek(seconds, step);
}

void GLDrawer::requestReplay()
{
    request([this] { replay(); });
}

void GLDrawer::setHeadOrientation(const QQuaternion &q)
{
    request([this, q] {
        m_headOrientation = q;
        if (!m_viewports.isEmpty())
            updateCamera();
    });
}

void GLDrawer::setGrayscale(bool on)
{
    request([this, on] {
        if (m_mainController)
            m_mainController->setGrayscale(on);
    });
}

void GLDrawer::requestViewShift(float x, float y)
{
    if (!std::isfinite(x) || !std::isfinite(y))
        return;
    request([this, x, y] { setViewShift(x, y); });
}

void GLDrawer::itemViewApplied()
{
    request([this] { m_itemViewPending = false; });
}

void GLDrawer::placeViewport(int x, int y, int width, int height)
{
    if (m_viewports.isEmpty() || !m_viewports.first())
        return;
    m_viewports.first()->setRect(x, y, width, height);
    updateFrameZoomRatios();
    normalizeViewAngles(true);
}

bool GLDrawer::pointToAngles(QPointF point, double &phi, double &theta) const
{
    if (m_viewports.isEmpty() || !m_viewports.first())
        return false;
    const Viewport *v = m_viewports.first();
    if (v->width <= 0 || v->height <= 0 || !std::isfinite(point.x()) || !std::isfinite(point.y()))
        return false;
    // The point in normalised device coordinates of the viewport (its
    // rectangle is in framebuffer pixels, y from the bottom).
    const double r = pixelRatio();
    const double px = point.x() * r;
    const double py = (itemHeight() - point.y()) * r;
    const double nx = 2.0 * (px - v->x) / v->width - 1.0;
    const double ny = 2.0 * (py - v->y) / v->height - 1.0;
    // The ray through it in eye space, then turned back by the camera's
    // pitch and yaw: the camera looks along (sin t cos p, -sin t sin p, cos t)
    // of the mount's frame for view angles (p, t) (see ViewportCamera).
    const double f = v->camera.fieldOfView() > 0.0f ? double(v->camera.fieldOfView()) : kPi / 2.0;
    const double aspect = double(v->width) * double(v->camera.aspectFactor) / double(v->height);
    const double h = std::tan(f / 2.0);
    const QVector3D eye(float(nx * h * aspect), float(ny * h), -1.0f);
    float pitch;
    if (m_theta < 1e-4f)
        pitch = 3.1416926f;
    else if (m_theta > 3.1414928f)
        pitch = 6.2830853f;
    else
        pitch = m_theta + float(kPi);
    const QQuaternion q = QQuaternion::fromAxisAndAngle(1, 0, 0, qRadiansToDegrees(pitch))
        * QQuaternion::fromAxisAndAngle(0, 0, 1, qRadiansToDegrees(m_phi + float(kPi / 2.0)));
    const QVector3D u = q.conjugated().rotatedVector(eye).normalized();
    theta = std::acos(qBound(-1.0, double(u.z()), 1.0));
    phi = std::atan2(-double(u.y()), double(u.x()));
    return std::isfinite(phi) && std::isfinite(theta);
}

void GLDrawer::zoomAtPoint(float zoom, QPointF pointer)
{
    if (!std::isfinite(zoom) || zoom <= 0.0f)
        return;
    request([this, zoom, pointer] {
        double phiP, thetaP;
        const bool projected = pointToAngles(pointer, phiP, thetaP);
        m_zoom = zoom;
        if (!m_viewports.isEmpty() && m_viewports.first())
            m_viewports.first()->camera.zoom = zoom;
        computeCamera();
        if (!projected) {
            normalizeViewAngles(true);
            return;
        }
        // The centre moves until the pointer looks where it looked before:
        // moving the centre by an angle moves the pointer's direction by
        // about as much, so a few corrections settle it.
        for (int i = 0; i < 8; ++i) {
            double phiNow, thetaNow;
            if (!pointToAngles(pointer, phiNow, thetaNow))
                break;
            const double dPhi = azimuthDelta(phiP, phiNow);
            const double dTheta = thetaP - thetaNow;
            if (std::fabs(dPhi) < 1e-5 && std::fabs(dTheta) < 1e-5)
                break;
            turnTo(float(m_phi + dPhi), float(m_theta + dTheta));
            computeCamera();
        }
        normalizeViewAngles(true);
    });
}
