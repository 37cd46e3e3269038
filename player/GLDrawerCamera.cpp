// The drawer's view state: angles, zoom, up vector, the view-cone limit, the
// head-tracking view and the preview viewport. The state belongs to the
// render thread; the GUI thread's calls are requests taken over at the next
// synchronisation and read back through published().
#include "core/Config.h"
#include "core/ViewMath.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/FramebufferRenderController.h"
#include "render/PlainRenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include <QDebug>
#include <QtMath>
#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kThetaLow = 0.01f;
constexpr float kThetaHigh = 3.1315928f;
// No sensor or gesture turns the view by more than this in one call; larger
// values are broken input.
constexpr float kMaxAngleInput = 1000.0f;

// Rotation taking +z onto the mount's up vector (a half turn about +x when
// it points down).
QMatrix4x4 mountMatrix(const QVector3D &up)
{
    return rotationMatrixBetween(QVector3D(0, 0, 1), up, QVector3D(1, 0, 0));
}

QVector3D viewDirection(double phi, double theta)
{
    return QVector3D(float(std::cos(-phi) * std::sin(theta)), float(std::sin(-phi) * std::sin(theta)),
                     float(std::cos(theta)));
}

bool usable(float v)
{
    return std::isfinite(v) && std::fabs(v) <= kMaxAngleInput;
}

} // namespace

void directionToAngles(const QVector3D &w0, double &phi, double &theta)
{
    const QVector3D w = w0.normalized();
    const double t = std::acos(qBound(-1.0, double(w.z()), 1.0));
    const double s = std::sin(t);
    const double c = s != 0.0 ? std::acos(qBound(-1.0, double(w.x()) / s, 1.0)) : 0.0;
    phi = s != 0.0 && double(w.y()) / s > 0 ? c : kTwoPi - c;
    theta = kPi - t;
    phi += kPi;
    while (phi > kTwoPi)
        phi -= kTwoPi;
}

QMatrix4x4 unwrapRotationMatrix(const QVector3D &up, float phiDegrees)
{
    const QMatrix4x4 g = mountMatrix(up);
    QMatrix4x4 s;
    s.rotate(-90.0f, 1, 0, 0);
    s.scale(1.0f, -1.0f, 1.0f);
    QMatrix4x4 m = s * g.inverted();
    m.rotate(180.0f - phiDegrees, 0, 0, 1);
    return m;
}

void GLDrawer::updateCamera()
{
    wantNextPass();
    computeCamera();
}

void GLDrawer::computeCamera()
{
    if (m_viewports.isEmpty() || !m_viewports.first())
        return;
    Viewport *v = m_viewports.first();
    ViewportCamera &camera = v->camera;
    camera.zoom = m_zoom;
    camera.up = m_viewType == VIEW_SINGLE_SPHERE ? QVector3D(0, 0, 1) : m_up;
    camera.zoomDistortion = Config::instance()->zoomDistortion;
    camera.updateMatrices(m_phi, m_theta, m_roll, m_translation);

    Config *config = Config::instance();
    if (!config->isOculusEnabled() || config->oculusControl)
        return;
    // Head tracking drives the view.
    const float b = v->aspectRatio() > 0 ? v->aspectRatio() : 1.0f;
    float f = float(kPi / 2.0) / (m_zoom > 0 ? m_zoom : 1.0f);
    if (b > 1.0f)
        f /= b;
    const QMatrix4x4 g = m_viewType == VIEW_SINGLE_SPHERE ? QMatrix4x4() : mountMatrix(m_up);
    QMatrix4x4 view;
    view.translate(m_translation);
    view.rotate(m_headOrientation.conjugated());
    if (m_viewType == VIEW_SINGLE_SPHERE) {
        view.rotate(-90.0f, 1, 0, 0);
    } else {
        view.rotate(-90.0f, 0, 0, 1);
        view.rotate(90.0f, 0, 1, 0);
    }
    m_viewMatrix = view * g;
    m_projection.setToIdentity();
    m_projection.perspective(qRadiansToDegrees(f), 0.5f * b, 0.1f, 100.0f);
    m_fieldOfView = f;
    m_aspect = b;
    camera.mvp = m_projection * m_viewMatrix;
}

void GLDrawer::refreshCamera()
{
    // Called while a pass draws (the headset's eye cameras, the viewport
    // following the item): the pass uses the camera at once and needs no
    // further one, or a paused view would never rest.
    if (!m_viewports.isEmpty())
        computeCamera();
}

void GLDrawer::applyViewport()
{
    if (!m_viewports.isEmpty() && m_viewports.first())
        m_viewports.first()->apply();
}

// ---- GUI thread ----

void GLDrawer::setZoom(float z)
{
    request([this, z] { zoomTo(z); });
}

void GLDrawer::setPhiTheta(float phi, float theta)
{
    request([this, phi, theta] { turnTo(phi, theta); });
}

void GLDrawer::rotateBy(float dx, float dy)
{
    request([this, dx, dy] { turnBy(dx, dy); });
}

void GLDrawer::applyGyroAngles(float yaw, float pitch, float roll)
{
    request([this, yaw, pitch, roll] { turnByGyro(yaw, pitch, roll); });
}

void GLDrawer::setUpVector(float x, float y, float z)
{
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return;
    request([this, x, y, z] {
        m_up = QVector3D(x, y, z);
        if (!m_viewports.isEmpty())
            updateCamera();
    });
}

void GLDrawer::setStoredUpVector(float x, float y, float z)
{
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return;
    request([this, x, y, z] {
        if (m_upFromReading)
            return;
        m_up = QVector3D(x, y, z);
        if (!m_viewports.isEmpty())
            updateCamera();
    });
}

void GLDrawer::clickUnwarpPreview(float xRel)
{
    if (!std::isfinite(xRel))
        return;
    request([this, xRel] {
        m_phi += float((xRel - 0.5) * kTwoPi);
        if (!m_viewports.isEmpty())
            updateCamera();
    });
}

void GLDrawer::setUnwarpPreview(bool show, int x, int y, int w, int h, float parentHeight)
{
    request([=] { placeUnwarpPreview(show, x, y, w, h, parentHeight); });
}

void GLDrawer::viewAngles(float &phi, float &theta) const
{
    const Published p = published();
    phi = p.phi;
    theta = p.theta;
}

void GLDrawer::viewShift(float &x, float &y) const
{
    const Published p = published();
    x = p.shiftX;
    y = p.shiftY;
}

// ---- Render thread ----

void GLDrawer::zoomTo(float z)
{
    if (!std::isfinite(z) || z <= 0.0f)
        return;
    m_zoom = z;
    if (!m_viewports.isEmpty() && m_viewports.first())
        m_viewports.first()->camera.zoom = z;
    turnBy(0.0f, 0.0f);
}

void GLDrawer::turnTo(float phi, float theta)
{
    if (!usable(phi) || !usable(theta))
        return;
    m_phi = phi;
    m_theta = theta;
    normalizeViewAngles(true);
}

void GLDrawer::normalizeViewAngles(bool update)
{
    double phi = m_phi;
    if (!std::isfinite(phi))
        phi = 0.0;
    if (phi > kTwoPi || phi < 0.0)
        phi = std::fmod(phi, kTwoPi);
    if (phi < 0.0)
        phi += kTwoPi;
    m_phi = float(phi);
    if (!std::isfinite(m_theta) || m_theta < kThetaLow)
        m_theta = kThetaLow;
    else if (double(m_theta) > kPi - 0.01)
        m_theta = kThetaHigh;
    limitToViewCone();
    if (update && !m_viewports.isEmpty())
        updateCamera();
}

void GLDrawer::limitToViewCone()
{
    if (!m_source || m_source->isPlaceholder() || m_source->uid < 0)
        return;
    const ProfilePtr p = m_source->currentProfile();
    if (!p || p == Profile::defaultProfile() || p->cone.angle >= 360.0f)
        return;
    QVector3D a = mountMatrix(m_up).transposed().mapVector(p->cone.axis);
    if (a.length() <= 1e-10f)
        return;
    a.normalize();
    const QVector3D v = viewDirection(m_phi, m_theta).normalized();
    double margin = (1.0 - 1.0 / double(m_zoom)) * kPi / 4.0;
    if (!m_viewports.isEmpty() && m_viewports.first() && m_viewports.first()->aspectRatio() > 1.0f)
        margin /= double(m_viewports.first()->aspectRatio());
    const double m = std::acos(qBound(-1.0, double(QVector3D::dotProduct(a, v)), 1.0));
    const double half = qDegreesToRadians(double(p->cone.angle) / 2.0);
    if (m - margin <= half)
        return;
    const QVector3D axis = QVector3D::crossProduct(a, v).normalized();
    if (axis.isNull())
        return;
    const QVector3D limited =
        QQuaternion::fromAxisAndAngle(axis, float(qRadiansToDegrees(margin) + p->cone.angle / 2.0)).rotatedVector(a);
    double phi, theta;
    directionToAngles(limited, phi, theta);
    m_phi = float(kTwoPi - (phi - kPi));
    m_theta = float(kPi - theta);
}

void GLDrawer::turnBy(float dx, float dy)
{
    if ((m_item && m_item->configReloading()) || !m_source || m_viewports.isEmpty() || !m_viewports.first())
        return;
    Viewport *v = m_viewports.first();
    // A collapsed viewport or a broken pointer delta would turn the view by
    // infinity or NaN.
    if (v->width <= 0 || v->height <= 0 || !std::isfinite(dx) || !std::isfinite(dy))
        return;
    const float r = pixelRatio();
    const float k = (float(kPi / 2.0) / m_zoom) * r;
    m_phi += k * dx / float(v->width);
    m_theta += k * dy / float(v->height);
    m_roll = 0.0f;
    normalizeViewAngles(true);
    if (m_synchronizer) {
        const float q = std::isfinite(m_frameAspect) && m_frameAspect > 0.0f ? m_frameAspect : 1.0f;
        v->camera.pan(dx * r / float(v->width), dy * q * r / float(v->height));
    }
}

void GLDrawer::turnByGyro(float yaw, float pitch, float roll)
{
    if ((m_item && m_item->configReloading()) || !m_gyroFollow || !m_source)
        return;
    if (m_source->currentProfile() == Profile::defaultProfile())
        return;
    if (!usable(yaw) || !usable(pitch) || !usable(roll))
        return;
    if (m_viewType == VIEW_PANO || m_viewType == VIEW_CYLINDER || m_viewType == VIEW_SINGLE_SPHERE
        || m_viewType == VIEW_REACTOR) {
        if (Config::instance()->isOculusEnabled()) {
            m_phi = yaw;
            m_theta = pitch;
            m_roll = roll;
        } else {
            m_phi += yaw;
            m_theta += pitch;
        }
        double phi = std::fmod(double(m_phi), kTwoPi);
        if (phi < 0)
            phi += kTwoPi;
        m_phi = float(phi);
        m_theta = qBound(0.1f, m_theta, 3.0415926f);
    }
    normalizeViewAngles(true);
}

void GLDrawer::animateUpTo(const QVector3D &target)
{
    m_upTarget = target;
    m_upAnimating = true;
}

void GLDrawer::stepUpVectorAnimation()
{
    if (!m_upAnimating)
        return;
    const QVector3D e = m_upTarget - m_up;
    // A tenth of a remainder near float precision no longer moves the
    // vector: the last step lands on the target.
    if (e.length() < 1e-5f) {
        m_up = m_upTarget;
        m_upAnimating = false;
        return;
    }
    m_up += 0.1f * e;
    if (!m_viewports.isEmpty())
        updateCamera();
}

QMatrix4x4 GLDrawer::unwrapRotation() const
{
    if (!m_source)
        return BaseDrawer::unwrapRotation();
    const ProfilePtr profile = m_source->currentProfile();
    return unwrapInitialRotation(m_up, profile ? profile->camera.phi : 0.0f);
}

void GLDrawer::placeUnwarpPreview(bool show, int x, int y, int w, int h, float parentHeight)
{
    // The rectangle comes from the page: one without a size, or whose far
    // edge lies beyond the int range, places nothing.
    const auto fits = [](int start, int size) {
        return size >= 0 && qint64(start) + size <= qint64(std::numeric_limits<int>::max());
    };
    if (!fits(x, w) || !fits(y, h)) {
        qWarning() << "unwarp preview rectangle refused" << x << y << w << h;
        return;
    }
    m_previewRect[0] = x;
    m_previewRect[1] = y;
    m_previewRect[2] = x + w - 1;
    m_previewRect[3] = y + h - 1;
    if (show) {
        if (!m_previewViewport) {
            m_previewViewport = std::make_unique<Viewport>();
            m_previewViewport->setDrawer(this);
        }
        m_previewViewport->setRect(x, y, w, h);
    }
    m_previewShown = show;
    m_previewParentHeight = parentHeight;
    const int mainWidth = !m_viewports.isEmpty() && m_viewports.first() ? m_viewports.first()->width : 0;
    m_mainViewHidden = double(w) >= 0.9 * double(mainWidth);
}

void GLDrawer::setViewShift(float x, float y)
{
    if (!m_viewports.isEmpty() && m_viewports.first())
        m_viewports.first()->camera.setPan(x, y);
}

void GLDrawer::updateFrameZoomRatios()
{
    for (Viewport *v : qAsConst(m_viewports))
        if (v)
            v->frameZoomRatio();
}

void GLDrawer::updateUnwrapRotation()
{
    if (auto *plain = dynamic_cast<PlainRenderController *>(m_secondaryController.get()))
        plain->setXScroll(float(m_phi * 0.5 / kPi - 0.5));
    // The unwrapped picture (a conversion, a live output) is held level by
    // the up vector the camera's accelerometer steers. Built once from the
    // source's mounting alone, an automatically oriented camera's movie
    // would lie on its side. Its straight-ahead direction is the view's:
    // the profile's until the user turns it, as the framing drag does
    // before a conversion.
    if (auto *unwarp = dynamic_cast<UnwarpTransformer *>(m_mainController.get()))
        unwarp->setRotationMatrix(unwrapInitialRotation(m_up, qRadiansToDegrees(m_phi)));
}
