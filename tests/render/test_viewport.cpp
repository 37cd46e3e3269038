// Viewports and their cameras: projection and view matrices, fitting of the
// flat frame, pan limits, drawer attachment and the GL viewport.
#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/GLFunctions.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979f;

// Vertical field of view (degrees) and aspect read back from a projection.
void fovAndAspect(const QMatrix4x4 &p, float *fovDeg, float *aspect)
{
    *fovDeg = 2.0f * std::atan(1.0f / p(1, 1)) * 180.0f / kPi;
    *aspect = p(1, 1) / p(0, 0);
}

// The tolerance is absolute and applies to each of the 16 elements, so entries close to zero are
// not held to a tiny relative error.
bool near(const QMatrix4x4 &a, const QMatrix4x4 &b, float eps = 1e-5f)
{
    for (int i = 0; i < 16; ++i) {
        if (std::fabs(a.constData()[i] - b.constData()[i]) > eps)
            return false;
    }
    return true;
}

} // namespace

TEST(ViewportCamera, ProjectionFromViewportAndZoom)
{
    struct Case {
        int w, h;
        float zoom;
        float fov; // degrees
    };
    // The expected angle is 90 degrees times height / width, held at 90 for portrait shapes, then
    // divided by the zoom: 90 x 720 / 1280 = 50.625, and 90 x 960 / 1920 / 0.8 = 56.25. The 480 x
    // 640 case stays at 90.
    const Case cases[] = {
        {1280, 720, 1.0f, 50.625f}, {480, 640, 1.0f, 90.0f}, {640, 640, 2.0f, 45.0f}, {1920, 960, 0.8f, 56.25f}};
    for (const Case &c : cases) {
        Viewport vp;
        vp.setRect(0, 0, c.w, c.h);
        vp.camera.zoom = c.zoom;
        vp.camera.up = QVector3D(0, 0, 1);
        vp.camera.updateMatrices(0.0f, kPi / 2, 0.0f, QVector3D());
        EXPECT_NEAR(vp.camera.fieldOfView() * 180.0f / kPi, c.fov, 1e-3) << c.w << "x" << c.h;
        // Take the rotation out: mvp * R^-1 is the projection.
        QMatrix4x4 R;
        // The translation is zero, so the product holds just the projection and this rotation.
        // Multiplying by the inverse on the right leaves the projection, from which the angle and
        // aspect can be read.
        R.rotate(vp.camera.orientation);
        float fov = 0, aspect = 0;
        fovAndAspect(vp.camera.mvp * R.inverted(), &fov, &aspect);
        EXPECT_NEAR(fov, c.fov, 1e-3);
        EXPECT_NEAR(aspect, float(c.w) / c.h, 1e-5);
    }
}

TEST(ViewportCamera, ViewDirectionFromYawPitchAndRoll)
{
    // With the mount's up along +z, (phi, theta) looks along
    // (cos(-phi) sin theta, sin(-phi) sin theta, cos theta): the camera's
    // -z axis in eye space.
    struct Case {
        float yaw, pitch;
    };
    const Case cases[] = {{0.0f, kPi / 2}, {kPi / 2, kPi / 2}, {1.0f, 1.0f}, {4.0f, 2.5f}, {0.3f, 0.0f}};
    for (const Case &c : cases) {
        Viewport vp;
        vp.camera.up = QVector3D(0, 0, 1);
        vp.camera.updateMatrices(c.yaw, c.pitch, 0.0f, QVector3D());
        // Mirrors the camera's lower pitch limit, which matters for the last case, where the pitch
        // is 0.
        const float pitch = std::max(c.pitch, 1e-4f);
        // For yaw and pitch of pi / 2 this gives (0, -1, 0): a growing yaw turns from +x towards
        // -y.
        const QVector3D want(std::cos(-c.yaw) * std::sin(pitch), std::sin(-c.yaw) * std::sin(pitch), std::cos(pitch));
        // The orientation takes world directions into eye space, where the camera looks along -z,
        // so the wanted direction must land on (0, 0, -1).
        const QVector3D eye = vp.camera.orientation.rotatedVector(want);
        EXPECT_NEAR(eye.x(), 0.0f, 1e-3) << c.yaw << " " << c.pitch;
        EXPECT_NEAR(eye.y(), 0.0f, 1e-3) << c.yaw << " " << c.pitch;
        EXPECT_NEAR(eye.z(), -1.0f, 1e-3) << c.yaw << " " << c.pitch;
    }
    // Pitch limits: 0 and pi behave as 1e-4 and 3.1414928.
    Viewport a, b, c2, d;
    a.camera.updateMatrices(0.5f, 0.0f, 0, QVector3D());
    b.camera.updateMatrices(0.5f, 1e-4f, 0, QVector3D());
    c2.camera.updateMatrices(0.5f, kPi, 0, QVector3D());
    d.camera.updateMatrices(0.5f, 3.1414928f, 0, QVector3D());
    EXPECT_TRUE(near(a.camera.mvp, b.camera.mvp));
    EXPECT_TRUE(near(c2.camera.mvp, d.camera.mvp));
    // Roll turns the picture about the view axis, after the rotation.
    Viewport r0, r1;
    r0.camera.updateMatrices(0.5f, 1.0f, 0, QVector3D());
    r1.camera.updateMatrices(0.5f, 1.0f, kPi / 2, QVector3D());
    QMatrix4x4 rz;
    rz.rotate(90.0f, 0, 0, 1);
    QMatrix4x4 P;
    // This must match the projection the camera builds, including the 0.1 and 10 depth range. 640
    // / 480 is the aspect of a viewport whose rectangle was not set.
    P.perspective(r0.camera.fieldOfView() * 180.0f / kPi, 640.0f / 480.0f, 0.1f, 10.0f);
    // P.inverted() strips the projection from the unrolled matrix, the quarter turn is applied in
    // eye space, and P puts the projection back. Applying the turn before the view rotation would
    // give a different matrix.
    EXPECT_TRUE(near(r1.camera.mvp, P * rz * P.inverted() * r0.camera.mvp));
}

TEST(ViewportCamera, DegenerateValuesGiveNoNaN)
{
    // Zero, negative, NaN and infinite zooms would each spoil a plain division or a range check in
    // their own way.
    for (float zoom : {0.0f, -1.0f, NAN, INFINITY}) {
        Viewport vp;
        vp.camera.zoom = zoom;
        // Switched on so that the bad zoom also goes through the calculation of the backward
        // shift.
        vp.camera.zoomDistortion = true;
        vp.camera.updateMatrices(0.3f, 1.0f, 0, QVector3D());
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(std::isfinite(vp.camera.mvp.constData()[i])) << zoom;
        vp.camera.pan(1.0f, 1.0f);
        EXPECT_TRUE(std::isfinite(vp.camera.panX));
    }
    Viewport flat;
    // An empty rectangle has no aspect ratio (0 / 0), yet the matrix must stay finite and the zoom
    // ratio must come out as 0.
    flat.setRect(0, 0, 0, 0);
    flat.camera.updateMatrices(0.3f, 1.0f, 0, QVector3D());
    EXPECT_TRUE(std::isfinite(flat.camera.mvp(0, 0)));
    EXPECT_EQ(flat.camera.zoomRatio(1920, 960), 0.0f);
    // An up vector opposite to +z turns half about x.
    Viewport down;
    down.camera.up = QVector3D(0, 0, -1);
    down.camera.updateMatrices(0.0f, kPi / 2, 0, QVector3D());
    Viewport up;
    up.camera.up = QVector3D(0, 0, 1);
    up.camera.updateMatrices(0.0f, kPi / 2, 0, QVector3D());
    // Three different non-zero components, so that a swapped axis or a missing sign change shows
    // in the result.
    const QVector3D probe(0.3f, 0.5f, 0.8f);
    // A half turn about x keeps x and negates y and z. Looking at the probe with up reversed must
    // therefore equal looking at this flipped point with up along +z.
    const QVector3D flipped(probe.x(), -probe.y(), -probe.z());
    EXPECT_LT((down.camera.orientation.rotatedVector(probe) - up.camera.orientation.rotatedVector(flipped)).length(),
              1e-5f);
}

TEST(ViewportCamera, ZoomDistortionMovesTheCameraBack)
{
    struct Case {
        float zoom;
        bool distortion;
        float back;
    };
    // The shift is five times what the zoom lacks to 1, limited to 1: 0.9 gives 0.5, 0.8 gives
    // 1.0, and 0.5 would give 2.5 but stays at 1.0. From zoom 1 upwards, or with the option off,
    // there is none.
    const Case cases[] = {{0.9f, true, 0.5f}, {0.8f, true, 1.0f}, {0.5f, true, 1.0f},
                          {1.0f, true, 0.0f}, {1.5f, true, 0.0f}, {0.9f, false, 0.0f}};
    for (const Case &c : cases) {
        Viewport moved, still;
        for (Viewport *v : {&moved, &still})
            v->camera.zoom = c.zoom;
        moved.camera.zoomDistortion = c.distortion;
        moved.camera.updateMatrices(0.2f, 1.2f, 0, QVector3D(0, 0, 0.25f));
        // The expected camera gets the shift by hand through z: for zoom 0.9 it is 0.25 - 0.5 =
        // -0.25.
        still.camera.updateMatrices(0.2f, 1.2f, 0, QVector3D(0, 0, 0.25f - c.back));
        EXPECT_TRUE(near(moved.camera.mvp, still.camera.mvp)) << c.zoom;
        // The shift goes into the matrix alone. If it were stored in the translation, repeated
        // updates would add it up.
        EXPECT_EQ(moved.camera.translation, QVector3D(0, 0, 0.25f)); // as passed
    }
}

TEST(ViewportCamera, FlatFrameFittingAndPanLimits)
{
    struct Fit {
        int vw, vh;
        float fw, fh;
        float scaleX, scaleY, ratio;
    };
    // The scale stretches the axis on which the viewport has room to spare. A 2:1 frame in a 4:3
    // viewport gives scaleY = 2 / (4 / 3) = 1.5, and a 4:3 frame in an 8:3 viewport gives scaleX =
    // 2.
    const Fit fits[] = {{640, 480, 1920, 960, 1.0f, 1.5f, 640.0f / 480.0f}, {1280, 480, 640, 480, 2.0f, 1.0f, 2.0f}};
    for (const Fit &f : fits) {
        Viewport vp;
        vp.setRect(0, 0, f.vw, f.vh);
        // The call has to come before the two checks below, because it also sets scaleX and
        // scaleY.
        EXPECT_FLOAT_EQ(vp.camera.zoomRatio(f.fw, f.fh), f.ratio);
        EXPECT_FLOAT_EQ(vp.camera.scaleX, f.scaleX);
        EXPECT_FLOAT_EQ(vp.camera.scaleY, f.scaleY);
    }
    Viewport vp;
    vp.setRect(0, 0, 640, 480);
    vp.camera.zoomRatio(640, 480); // scale 1, 1
    vp.camera.pan(0.3f, 0.0f);
    EXPECT_EQ(vp.camera.panX, 0.0f); // fits at zoom 1: no pan
    vp.camera.zoom = 2.0f;
    // Both requests go far past the limit, which is 0.5 to either side at zoom 2, so they end at
    // 0.5 and -0.5.
    vp.camera.pan(10.0f, -10.0f);
    EXPECT_FLOAT_EQ(vp.camera.panX, 0.5f);
    EXPECT_FLOAT_EQ(vp.camera.panY, -0.5f);
    // setPan replaces the pan and does not add to it: from 0.5 and -0.5 an addition would end at
    // 0.3 and -0.4.
    vp.camera.setPan(-0.2f, 0.1f);
    EXPECT_FLOAT_EQ(vp.camera.panX, -0.2f);
    EXPECT_FLOAT_EQ(vp.camera.panY, 0.1f);
}

TEST(Viewport, DrawerAttachmentAndFrameZoom)
{
    BaseDrawer drawer;
    Viewport vp;
    // Without a drawer there is no item height to convert the point with, and the answer is false.
    EXPECT_FALSE(vp.contains(10, 10));
    vp.setDrawer(&drawer);
    ASSERT_EQ(drawer.m_viewports.size(), 1);
    EXPECT_EQ(drawer.m_viewports.first(), &vp);
    BaseDrawer other;
    // The refusal is thrown as a plain string, so the handler must catch const char *; a handler
    // for std::exception would not see it.
    try {
        vp.setDrawer(&other);
        ADD_FAILURE() << "a second drawer was accepted";
    } catch (const char *what) {
        EXPECT_STREQ(what, "The viewport's drawer already set");
    }
    // The refused call must leave both sides as they were: the viewport keeps its first drawer and
    // the other drawer does not list it.
    EXPECT_EQ(vp.drawer, &drawer);
    EXPECT_TRUE(other.m_viewports.isEmpty());

    // No frame size yet: nothing changes.
    vp.setRect(0, 0, 640, 480);
    // 7 is a marker that the fitting would not produce here, so an unwanted write to the scale
    // shows.
    vp.camera.scaleY = 7.0f;
    EXPECT_EQ(vp.frameZoomRatio(), 0.0f);
    EXPECT_EQ(vp.camera.scaleY, 7.0f);
    drawer.m_frameSize = QSizeF(1920, 960);
    EXPECT_FLOAT_EQ(vp.frameZoomRatio(), 640.0f / 480.0f);
    EXPECT_FLOAT_EQ(vp.camera.scaleY, 1.5f);

    // The drawer's view state reaches the first viewport's camera.
    drawer.m_zoom = 2.0f;
    drawer.m_phi = 1.0f;
    drawer.m_theta = 1.2f;
    drawer.refreshCamera();
    EXPECT_EQ(vp.camera.zoom, 2.0f);
    // A viewport without a drawer is given the same state by hand, so a match shows that
    // refreshCamera passed on zoom, angles and up vector.
    Viewport expected;
    expected.setRect(0, 0, 640, 480);
    expected.camera.zoom = 2.0f;
    expected.camera.up = drawer.m_up;
    expected.camera.updateMatrices(1.0f, 1.2f, 0, QVector3D());
    EXPECT_TRUE(near(vp.camera.mvp, expected.camera.mvp));
    BaseDrawer empty;
    empty.refreshCamera(); // no viewport: nothing to do
}

class ViewportGLTest : public zdtest::GLContextTest {};

TEST_F(ViewportGLTest, ApplySetsTheGLViewport)
{
    BaseDrawer drawer(1);
    Viewport vp;
    vp.setDrawer(&drawer);
    vp.setRect(10, 20, 300, 200);
    GLint v[4] = {0, 0, 0, 0};
    drawer.applyViewport();
    zd::gl()->glGetIntegerv(GL_VIEWPORT, v);
    EXPECT_EQ(QVector<int>({v[0], v[1], v[2], v[3]}), QVector<int>({10, 20, 300, 200}));

    // In the headset layout the viewport's own rectangle is ignored and a 960 x 1080 area at the
    // origin is set. The setting is shared by the process, so it is switched off again at the end.
    Config::instance()->setOculusEnabled(true);
    vp.apply();
    zd::gl()->glGetIntegerv(GL_VIEWPORT, v);
    EXPECT_EQ(QVector<int>({v[0], v[1], v[2], v[3]}), QVector<int>({0, 0, 960, 1080}));
    drawer.m_viewType = 0; // the flat view never takes the headset layout
    vp.apply();
    zd::gl()->glGetIntegerv(GL_VIEWPORT, v);
    EXPECT_EQ(v[2], 300);
    Config::instance()->setOculusEnabled(false);
}

namespace {
// Gives contains() a fixed height to flip the point's y with, so no real item on a screen is
// needed.
class ItemDrawer : public BaseDrawer {
public:
    qreal itemHeight() const override { return 600.0; }
};
} // namespace

TEST(Viewport, ContainsTakesItemPointsBottomUp)
{
    ItemDrawer drawer;
    Viewport vp;
    vp.setDrawer(&drawer);
    vp.setRect(100, 100, 200, 100);      // framebuffer rows 100..200 from the bottom
    EXPECT_TRUE(vp.contains(150, 450));  // item y 450 -> 150 from the bottom
    EXPECT_FALSE(vp.contains(150, 350)); // 250 from the bottom
    // The borders are excluded: x = 100 is the left edge, though y alone would be inside.
    EXPECT_FALSE(vp.contains(100, 450)); // on the edge
    vp.enabled = false;
    EXPECT_FALSE(vp.contains(150, 450));
}
