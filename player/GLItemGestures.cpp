// The player item's gestures and view control: which drawer a gesture
// addresses, drags and their inertia, wheel and pinch zoom, the viewport
// layout, gyroscope and headset orientations, and a source's remembered
// view. GUI thread, except the inertia step (render thread).
#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "render/Viewport.h"

#include <QtMath>
#include <climits>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Both ways of zooming by hand end in this range: onWheel clamps to it directly, onPinch through
// setDrawerZoom.
constexpr float kMinZoom = 0.8f;
constexpr float kMaxZoom = 2.0f;

// Far beyond any screen, and small enough that a device pixel ratio and the
// layout's sums stay within an int.
constexpr double kMaxPageCoordinate = double(1 << 24);

// A page coordinate as an integer; false for values no screen has.
bool toInt(double v, int &out)
{
    // Tested before the cast, because converting a double that int can't hold is undefined
    // behaviour. On false, `out` is left unwritten, so callers must not read it.
    if (!std::isfinite(v) || std::fabs(v) > kMaxPageCoordinate)
        return false;
    // The cast cuts towards zero: 10.9 becomes 10 and -10.9 becomes -10.
    out = int(v);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Hit test and drags

int GLItem::drawerAt(double x, double y) const
{
    std::lock_guard<std::mutex> lock(m_viewRectsLock);
    int found = -1;
    // Off any screen (and beyond what a 64-bit integer holds): the first.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kMaxPageCoordinate
        || std::fabs(y) > kMaxPageCoordinate)
        return 0;
    // The pointer comes in page units counted from the top, while the rectangles are in device
    // pixels counted from the bottom. So y is flipped before scaling: with a height of 600 and a
    // ratio of 2, y = 100 becomes (600 - 100) * 2 = 1000.
    const double r = m_viewRectsRatio;
    const double px = double(qint64(x)) * r;
    const double py = (height() - double(qint64(y))) * r;
    for (size_t i = 0; i < m_viewRects.size(); ++i) {
        const ViewRect &v = m_viewRects[i];
        // The comparisons are strict, so a point exactly on an edge hits nothing. The scan doesn't
        // stop at a hit: where enabled rectangles overlap, the last one wins.
        if (v.enabled && v.rect.x() < px && px < v.rect.x() + v.rect.width() && v.rect.y() < py
            && py < v.rect.y() + v.rect.height()) {
            GLDrawer *d =
                i < m_viewports.size() && m_viewports[i] ? dynamic_cast<GLDrawer *>(m_viewports[i]->drawer) : nullptr;
            // Callers need an index into m_drawers, and a viewport's position need not equal that
            // of its drawer, so the drawer is looked up by pointer.
            for (size_t k = 0; d && k < m_drawers.size(); ++k)
                if (m_drawers[k].get() == d)
                    found = int(k);
        }
    }
    // A miss, for instance in the gap between two views, addresses the first drawer. The result is
    // therefore never negative and can be used as an index, as the pinch code does.
    return found < 0 ? 0 : found;
}

// Keeps a moving average over the last `capacity` drag steps: 2, 4 and 6 give 4. The caller holds
// m_gestureLock, since the render thread decays the same averages. `capacity` must be at least 1;
// otherwise the trimming empties the history and the mean divides by zero.
void GLItem::DragVelocity::add(float dx, float dy)
{
    historyX.push_back(dx);
    historyY.push_back(dy);
    if (int(historyX.size()) > capacity) {
        historyX.erase(historyX.begin());
        historyY.erase(historyY.begin());
    }
    // Summed wider than the samples: two huge deltas would make an infinite
    // mean, and an inertia that never decays.
    double sx = 0.0;
    double sy = 0.0;
    for (float v : historyX)
        sx += double(v);
    for (float v : historyY)
        sy += double(v);
    averageX = float(sx / double(historyX.size()));
    averageY = float(sy / double(historyY.size()));
}

void GLItem::onPressed(double x, double y)
{
    m_lastPointer = QPointF(x, y);
}

// The step is the old position minus the new one, so a drag from x = 100 to 110 turns the view by
// -10. The same step feeds the average that inertiaStep runs on after the release.
void GLItem::mouseAt(double x, double y)
{
    const float dx = float(m_lastPointer.x() - x);
    const float dy = float(m_lastPointer.y() - y);
    // A broken pointer position must not poison the inertia's averages.
    if (std::isfinite(dx) && std::isfinite(dy)) {
        std::lock_guard<std::mutex> lock(m_gestureLock);
        m_dragVelocity.add(dx, dy);
    }
    if (GLDrawer *d = drawer(drawerAt(x, y))) {
        d->rotateBy(dx, dy);
        viewMovedByUser();
    }
    m_lastPointer = QPointF(x, y);
}

// Only arms the inertia: the speed is whatever average the drag left behind. The next pass is
// asked for so that the motion goes on without further pointer events.
void GLItem::onRelease(double, double)
{
    std::lock_guard<std::mutex> lock(m_gestureLock);
    m_dragVelocity.active = true;
    if (GLDrawer *d = drawer(m_currentDrawer))
        d->wantNextPass();
}

bool GLItem::inertiaActive() const
{
    std::lock_guard<std::mutex> lock(m_gestureLock);
    return m_dragVelocity.active;
}

// Each call takes a tenth off the averaged step and turns the view by the rest: 10 gives 9, then
// 8.1, and falls below 0.01 after 66 calls. Both axes must be below that limit before the motion
// ends, and that last small step is still applied. The decay counts calls, not time.
void GLItem::inertiaStep()
{
    float ax, ay;
    {
        std::lock_guard<std::mutex> lock(m_gestureLock);
        DragVelocity &v = m_dragVelocity;
        if (!v.active)
            return;
        v.averageX *= 0.9f;
        v.averageY *= 0.9f;
        if (std::fabs(v.averageX) < 0.01f && std::fabs(v.averageY) < 0.01f)
            v.active = false;
        ax = v.averageX;
        ay = v.averageY;
    }
    // Works on the copies, so the lock is not held while the drawer turns.
    if (GLDrawer *d = drawer(m_currentDrawer))
        d->rotateBy(ax, ay);
}

void GLItem::cameraAutoMove(double x, double y)
{
    if (m_currentDrawer < 0)
        return;
    if (GLDrawer *d = drawer(m_currentDrawer))
        d->rotateBy(float(x), float(y));
    // Leaves the pointer where a drag of the same step would have: mouseAt takes old minus new, so
    // a step of 5 from 100 means 95.
    m_lastPointer = QPointF(m_lastPointer.x() - x, m_lastPointer.y() - y);
}

// ---------------------------------------------------------------------------
// Zoom

void GLItem::onWheel(QPointF delta, double x, double y, bool zoomToPoint)
{
    const int i = drawerAt(x, y);
    GLDrawer *d = drawer(i);
    if (!d || !std::isfinite(delta.y()))
        return;
    const float z = d->zoom();
    // The wheel scales the present zoom instead of adding to it: a delta of 120 turns 1.0 into
    // 1.12, and 1.9 into 2.128, which is cut to 2.0.
    const float zoomed = qBound(kMinZoom, (float(delta.y()) / 1000.0f + 1.0f) * z, kMaxZoom);
    viewMovedByUser();
    // With the zoom unchanged, as at a limit, there is nothing to centre on the pointer. A
    // position that isn't finite can't serve as a centre either, so only the zoom is set.
    if (zoomed == z || !zoomToPoint || !std::isfinite(x) || !std::isfinite(y)) {
        d->setZoom(zoomed);
        return;
    }
    d->zoomAtPoint(zoomed, QPointF(x, y));
}

void GLItem::pinchStart(double x, double y)
{
    const size_t i = size_t(drawerAt(x, y));
    if (m_pinchScale.size() <= i)
        m_pinchScale.resize(i + 1, 0.0);
    // Zero means that no scale has been seen yet, so the first onPinch only records its value and
    // the view doesn't jump.
    m_pinchScale[i] = 0.0;
}

void GLItem::onPinch(double scale, double x, double y)
{
    if (!std::isfinite(scale))
        return;
    const int i = drawerAt(x, y);
    GLDrawer *d = drawer(i);
    if (!d)
        return;
    // A pinch may reach a drawer for which pinchStart made no slot.
    if (m_pinchScale.size() <= size_t(i))
        m_pinchScale.resize(size_t(i) + 1, 0.0);
    const double s = m_pinchScale[size_t(i)];
    m_pinchScale[size_t(i)] = scale;
    if (s == 0.0)
        return;
    // Only the change since the last event counts: a scale going from 1.0 to 1.2 adds 1.5 * 0.2 =
    // 0.3 to the zoom.
    setDrawerZoom(i, 1.5 * (scale - s) + double(d->zoom()));
}

void GLItem::setDrawerZoom(int drawerIndex, double zoom)
{
    GLDrawer *d = drawer(drawerIndex);
    // NaN is refused because a clamp built on comparisons can't bound it. Infinities may pass, as
    // they end at a limit.
    if (!d || std::isnan(zoom))
        return;
    d->setZoom(float(qBound(double(kMinZoom), zoom, double(kMaxZoom))));
    viewMovedByUser();
}

// ---------------------------------------------------------------------------
// View angles and up vector

void GLItem::setPhiTheta(double phi, double theta)
{
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->setPhiTheta(float(phi), float(theta));
}

// Keys work in pairs, the lower one subtracting 0.01 and the higher one adding it: 1 and 3 for z,
// 4 and 6 for y, 7 and 9 for x. Another key leaves the vector unset.
void GLItem::setUpVector(int key_index)
{
    GLDrawer *d = drawer(m_currentDrawer);
    if (!d)
        return;
    QVector3D up = d->upVector();
    switch (key_index) {
    case 1: up.setZ(up.z() - 0.01f); break;
    case 3: up.setZ(up.z() + 0.01f); break;
    case 4: up.setY(up.y() - 0.01f); break;
    case 6: up.setY(up.y() + 0.01f); break;
    case 7: up.setX(up.x() - 0.01f); break;
    case 9: up.setX(up.x() + 0.01f); break;
    default: return;
    }
    d->setUpVector(up.x(), up.y(), up.z());
}

// ---------------------------------------------------------------------------
// Viewport layout

void GLItem::setViewport(double x, double y, double width, double height)
{
    // The page counts y from the top of the parent, the layout from the bottom: in a parent 600
    // high, y = 50 with height 400 becomes 600 - 50 - 400 = 150.
    const QQuickItem *parent = parentItem();
    const double parentHeight = parent ? parent->height() : this->height();
    int ix, iy, iw, ih;
    // Values no int holds are broken input: the layout stays.
    if (!toInt(x, ix) || !toInt(parentHeight - y - height, iy) || !toInt(width, iw) || !toInt(height, ih)) {
        qWarning() << "GLItem::setViewport: unusable rectangle" << x << y << width << height;
        return;
    }
    layoutViewports(ix, iy, iw, ih);
}

QRect GLItem::viewRect() const
{
    return m_viewRect;
}

void GLItem::layoutViewports(int x, int y, int width, int height)
{
    const double r = Lib360Utils::instance()->devicePixelRatio();
    m_viewRect = QRect(int(x * r), int(y * r), int(width * r), int(height * r));
    const float m = float(r) * m_viewportSpacing;
    const int rows = std::max(1, m_gridRows);
    const int cols = std::max(1, m_gridCols);
    const float W = float(m_viewRect.width());
    const float H = float(m_viewRect.height());
    // There is a gap on both sides of each column, hence cols + 1 gaps: a width of 1000 with two
    // columns and a gap of 10 leaves (1000 - 30) / 2 = 485 per cell. Gaps wider than the view give
    // empty cells, not negative ones.
    const float cw = std::max(0.0f, (W - (float(cols) + 1.0f) * m) / float(cols));
    const float ch = std::max(0.0f, (H - (float(rows) + 1.0f) * m) / float(rows));
    const float X = float(m_viewRect.x());
    const float Y = float(m_viewRect.y());
    std::vector<ViewportRect> rects;
    // Row 1 is the top one, although y grows upwards: with H = 600, two rows and a gap of 10,
    // cells are 285 high and start at 305 and 10 above Y. Cells beyond the number of viewports are
    // left out.
    for (int j = 1; j <= rows && rects.size() < m_viewports.size(); ++j)
        for (int k = 1; k <= cols && rects.size() < m_viewports.size(); ++k)
            rects.push_back(ViewportRect{int(X + float(k) * m + float(k - 1) * cw), int(Y + H - float(j) * (ch + m)),
                                         int(cw), int(ch)});
    {
        // A layout not yet taken is replaced, so only the latest is applied. The block must close
        // before takeViewportLayout() is called below, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_gestureLock);
        m_pendingLayout = std::move(rects);
        m_layoutPending = true;
        m_layoutSet = true;
    }
    // Without a render thread this thread is the render side, and the
    // item's own height is what a synchronisation would hand over.
    if (!m_link) {
        m_syncedHeight = this->height();
        takeViewportLayout();
    }
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
}

void GLItem::takeViewportLayout()
{
    std::vector<ViewportRect> rects;
    {
        std::lock_guard<std::mutex> lock(m_gestureLock);
        if (!m_layoutPending)
            return;
        m_layoutPending = false;
        rects = m_pendingLayout;
    }
    for (size_t i = 0; i < rects.size() && i < m_viewports.size(); ++i)
        if (m_viewports[i])
            m_viewports[i]->setRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    // Comes after all rectangles are set, so the drawers are updated against the new layout.
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        d->updateFrameZoomRatios();
        d->normalizeViewAngles(true);
    }
}

// Enables the first rows * cols drawers, as far as they exist, and disables the rest. The
// rectangles themselves follow only with the next layoutViewports().
void GLItem::setGrid(int rows, int cols)
{
    m_gridRows = rows;
    m_gridCols = cols;
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->setEnabled(false);
    // Negative counts become 0, and the product is formed in size_t so that it doesn't overflow an
    // int.
    const size_t n = size_t(std::max(0, rows)) * size_t(std::max(0, cols));
    for (size_t i = 0; i < n && i < m_drawers.size(); ++i)
        if (m_drawers[i])
            m_drawers[i]->setEnabled(true);
}

// ---------------------------------------------------------------------------
// Gyroscope and headset

void GLItem::applyGyro(double yaw, double pitch, double roll)
{
    // The threshold decides only about the signal; smaller angles are still applied below, and
    // roll alone doesn't emit it.
    if (std::fabs(yaw) > 0.001 || std::fabs(pitch) > 0.001)
        emit startActiveRotation();
    if (GLDrawer *d = drawer(m_currentDrawer))
        d->applyGyroAngles(float(-yaw), float(pitch), float(roll));
}

void GLItem::onGyro(double x, double y, double z, double, double, double)
{
    // A broken reading turns nothing (the drawer refuses it too).
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return;
    if (!m_gyroOff)
        applyGyro(x, y, z);
}

void GLItem::onGyroAbsolute(double yaw, double pitch, double roll)
{
    // A broken reading would also spoil the reference of the next ones.
    if (!std::isfinite(float(yaw)) || !std::isfinite(float(pitch)) || !std::isfinite(float(roll)))
        return;
    // The sign of the pitch is dropped and the value kept 0.1 away from 0 and pi, then mirrored:
    // -1.5 gives about 1.64, and 0 gives about 3.04.
    const double p = qBound(0.1, std::fabs(pitch), kPi - 0.1);
    const float d = float(kPi - p);
    // With the headset on, the angles are passed as they are and the references stay untouched.
    if (Config::instance()->isOculusEnabled()) {
        if (!m_gyroOff)
            applyGyro(yaw, d, roll);
        return;
    }
    const float dYaw = float(yaw) - m_gyroRefYaw;
    const float dPitch = d - m_gyroRefPitch;
    if (!m_gyroOff)
        applyGyro(dYaw, dPitch, roll);
    // Updated even while the gyroscope is off, so switching it on again continues from the latest
    // reading instead of turning by all that was missed.
    m_gyroRefYaw = float(yaw);
    m_gyroRefPitch = d;
}

void GLItem::oculusOrientationUpdated(QQuaternion q)
{
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->setHeadOrientation(q);
}

// ---------------------------------------------------------------------------
// Preview, grey rendering and remembered views

void GLItem::clickUnwarpPreview(float x_rel, float)
{
    if (GLDrawer *d = drawer(0))
        d->clickUnwarpPreview(x_rel);
}

void GLItem::setUnwarpPreview(bool val, int x, int y, int w, int h, int)
{
    if (GLDrawer *d = drawer(0))
        d->setUnwarpPreview(val, x, y, w, h, float(int(height())));
}

void GLItem::setGrayscaleRender(bool val)
{
    if (GLDrawer *d = drawer(0))
        d->setGrayscale(val);
}

void GLItem::applyDrawerParameters(bool applyAngles, bool applyUp)
{
    for (const std::unique_ptr<GLDrawer> &d : m_drawers) {
        if (!d)
            continue;
        const SourcePtr source = d->currentSource();
        // Ends the whole loop, so the drawers after this one keep their view too.
        if (!source || source->isPlaceholder())
            break;
        const std::shared_ptr<SourceViewState> state = Config::instance()->sourceState(source->uid);
        QVector3D up = source->up;
        // A remembered view needs both a stored state for this source and the setting; otherwise
        // the profile's camera, zoom 1 and no shift apply.
        if (state && m_rememberViewState) {
            if (applyAngles) {
                d->setPhiTheta(state->phi, state->theta);
                d->setZoom(state->scale);
            }
            // Only with this orientation does the remembered up vector replace the source's own.
            if (source->orientationIndex() == 12)
                up = state->up;
            if (applyUp)
                d->setUpVector(up.x(), up.y(), up.z());
            d->requestViewShift(state->x, state->y);
        } else {
            const ProfilePtr profile = source->currentProfile();
            if (applyAngles && profile) {
                // The profile holds degrees, the drawer takes radians: 90 becomes about 1.571. The
                // remembered angles above are passed unconverted.
                d->setPhiTheta(float(qDegreesToRadians(double(profile->camera.phi))),
                               float(qDegreesToRadians(double(profile->camera.theta))));
                d->setZoom(1.0f);
            }
            d->requestViewShift(0.0f, 0.0f);
            if (applyUp)
                d->setUpVector(up.x(), up.y(), up.z());
        }
        d->propagateView();
    }
}
