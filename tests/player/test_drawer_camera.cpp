// The drawer's view state: wrapping and clamping, the view cone, drags,
// wheel zoom, gyroscope input, the up-vector animation and the preview.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "render/Viewport.h"

#include <QTest>
#include <QtMath>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Exercises the drawer's view state without a window: most tests call the drawer or its item
// directly, then read the angles, zoom, up vector or preview flags back and compare them with
// hand-computed values. Angles are radians, phi being the azimuth and theta the angle from the up
// vector, while the cone cases are written in degrees. Limits and broken input are checked through
// the same calls as ordinary input. The Config singleton is shared between tests, so a flag
// switched on there is switched off again. The last test instead sends mouse events through a QML
// page and lets frames run before it reads the result.
constexpr float kTwoPi = float(2.0 * M_PI);

class DrawerCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        item = std::make_unique<GLItem>();
        drawer = item->drawer();
        // A square of 1000 pixels makes drags easy to work out: 1000 pixels are one full view
        // width.
        item->viewport()->setRect(0, 0, 1000, 1000);
    }
    // A source whose profile limits the view to a cone about `axis`.
    void useConeSource(float angle)
    {
        const QByteArray doc = "<config><sources><source name=\"c\" uid=\"3\" profile=\"c\" "
                               "orientation=\"brenn_wall_v1\"><url>x.mp4</url></source></sources>"
                               "<profiles><profile name=\"c\"><camera type=\"pano\"/><cone axis=\"0 0 1\" angle=\""
            + QByteArray::number(angle) + "\"/></profile></profiles></config>";
        Config::instance()->loadFromString(doc.constData());
        drawer->m_source = Config::instance()->sourceAt(0);
        // Up lies along the cone's axis, so theta is directly the angle away from that axis.
        drawer->m_up = QVector3D(0, 0, 1);
    }
    float phi() const
    {
        float p, t;
        drawer->viewAngles(p, t);
        return p;
    }
    float theta() const
    {
        float p, t;
        drawer->viewAngles(p, t);
        return t;
    }

    std::unique_ptr<GLItem> item;
    // Borrowed from the item, so it is valid only as long as the item lives.
    GLDrawer *drawer = nullptr;
};

} // namespace

TEST_F(DrawerCamera, AnglesWrapAndClamp)
{
    struct Case {
        float phi, theta, phiOut, thetaOut;
    };
    // Phi wraps by whole turns, so -20 gains four of them and ends near 5.13. Theta does not wrap
    // but stops 0.01 short of either pole, so -3 becomes 0.01 and pi becomes 3.1315928.
    const Case cases[] = {
        {-0.5f, 1.0f, kTwoPi - 0.5f, 1.0f},    {7.0f, 1.0f, 7.0f - kTwoPi, 1.0f},           {1.0f, 0.0f, 1.0f, 0.01f},
        {1.0f, float(M_PI), 1.0f, 3.1315928f}, {-20.0f, -3.0f, -20.0f + 4 * kTwoPi, 0.01f},
    };
    for (const Case &c : cases) {
        drawer->setPhiTheta(c.phi, c.theta);
        EXPECT_NEAR(phi(), c.phiOut, 1e-5) << c.phi;
        EXPECT_NEAR(theta(), c.thetaOut, 1e-6) << c.theta;
    }
    // Broken input leaves the view where it was.
    drawer->setPhiTheta(1.0f, 1.0f);
    // Both calls carry a valid theta of 2, so a theta still at 1 shows that the whole call is
    // refused, not just its bad half.
    drawer->setPhiTheta(std::nanf(""), 2.0f);
    drawer->setPhiTheta(1e30f, 2.0f);
    EXPECT_FLOAT_EQ(phi(), 1.0f);
    EXPECT_FLOAT_EQ(theta(), 1.0f);
}

TEST_F(DrawerCamera, ViewConeLimitsTheta)
{
    struct Case {
        float cone, zoom, thetaDeg, expectedDeg;
        int width, height;
    };
    // The limit is half the cone angle plus a margin that is zero at zoom 1: a 90 degree cone
    // stops theta at 45. At zoom 2 the margin is 22.5 degrees, giving 67.5, and a view half as
    // high as wide halves it, giving 56.25.
    const Case cases[] = {
        {90, 1, 60, 45, 1000, 1000},
        {90, 1, 40, 40, 1000, 1000},
        {90, 2, 80, 67.5f, 1000, 1000},         // margin pi/8 when zoomed in
        {90, 2, 80, 45 + 22.5f / 2, 1000, 500}, // narrower on a wide view
        {360, 1, 120, 120, 1000, 1000},         // no cone
    };
    for (const Case &c : cases) {
        useConeSource(c.cone);
        item->viewport()->setRect(0, 0, c.width, c.height);
        drawer->m_zoom = c.zoom;
        drawer->setPhiTheta(4.0f, qDegreesToRadians(c.thetaDeg));
        EXPECT_NEAR(qRadiansToDegrees(theta()), c.expectedDeg, 0.01) << c.cone << " " << c.zoom << " " << c.thetaDeg;
        EXPECT_NEAR(phi(), 4.0f, 1e-4) << "the azimuth is kept";
    }
    drawer->m_source = Source::placeholder();
}

TEST_F(DrawerCamera, DragTurnsByAQuarterPerViewWidth)
{
    drawer->setPhiTheta(1.0f, 1.0f);
    drawer->rotateBy(1000.0f, 0.0f);
    EXPECT_NEAR(phi(), 1.0f + float(M_PI / 2), 1e-5);
    drawer->setZoom(2.0f);
    // Zoom divides the turn: 500 of 1000 pixels is half a quarter turn, pi/4, and zoom 2 leaves
    // pi/8. The vertical 250 pixels become pi/16 in the same way.
    drawer->rotateBy(-500.0f, 250.0f);
    EXPECT_NEAR(phi(), 1.0f + float(M_PI / 2 - M_PI / 8), 1e-5);
    EXPECT_NEAR(theta(), 1.0f + float(M_PI / 16), 1e-5);

    // A collapsed viewport or a broken delta does not turn the view to NaN.
    item->viewport()->setRect(0, 0, 0, 1000);
    const float before = phi();
    drawer->rotateBy(10.0f, 10.0f);
    // The width is restored first, so that the next two calls test the broken delta alone and not
    // the empty viewport again.
    item->viewport()->setRect(0, 0, 1000, 1000);
    drawer->rotateBy(std::nanf(""), 1.0f);
    drawer->rotateBy(INFINITY, 1.0f);
    EXPECT_FLOAT_EQ(phi(), before);
    // Theta need only stay finite, since the calls above also carry finite vertical deltas.
    EXPECT_TRUE(std::isfinite(theta()));
}

TEST_F(DrawerCamera, WheelZoomsWithinLimits)
{
    item->onWheel(QPointF(0, 120), 10, 10);
    EXPECT_NEAR(drawer->zoom(), 1.12f, 1e-6);
    // Far more notches than the range needs, so that the zoom must come to rest on its limit, here
    // and on the way down.
    for (int i = 0; i < 20; ++i)
        item->onWheel(QPointF(0, 120), 10, 10);
    EXPECT_FLOAT_EQ(drawer->zoom(), 2.0f);
    for (int i = 0; i < 40; ++i)
        item->onWheel(QPointF(0, -120), 10, 10);
    EXPECT_FLOAT_EQ(drawer->zoom(), 0.8f);
    item->onWheel(QPointF(0, std::nan("")), 10, 10);
    EXPECT_FLOAT_EQ(drawer->zoom(), 0.8f);
}

TEST_F(DrawerCamera, GyroscopeAddsTurnsAndRefusesBrokenReadings)
{
    // A cone wider than a full circle limits nothing, so the thetas below come from the gyroscope
    // handling alone.
    useConeSource(1000);
    drawer->m_viewType = 1;
    drawer->setPhiTheta(1.0f, 1.5f);
    drawer->applyGyroAngles(0.2f, 0.1f, 0.0f);
    EXPECT_FLOAT_EQ(phi(), 1.0f) << "ignored until the view is set up";
    GLDrawerTestAccess::setGyroFollow(drawer, true);
    drawer->applyGyroAngles(0.2f, 0.1f, 0.0f);
    // Readings are added to the view: 1.0 + 0.2 for phi, 1.5 + 0.1 for theta.
    EXPECT_NEAR(phi(), 1.2f, 1e-6);
    EXPECT_NEAR(theta(), 1.6f, 1e-6);
    // Each bad value is paired with a good 0.1 in the other place, so a reading applied by half
    // would move one of the angles.
    for (float bad : {1e30f, -1e30f, std::nanf(""), INFINITY}) {
        drawer->applyGyroAngles(bad, 0.1f, 0.0f);
        drawer->applyGyroAngles(0.1f, bad, 0.0f);
        EXPECT_NEAR(phi(), 1.2f, 1e-6) << bad;
        EXPECT_NEAR(theta(), 1.6f, 1e-6) << bad;
    }
    Config::instance()->setOculusEnabled(true);
    // In this mode the reading replaces the view instead of adding to it: phi becomes 0.5, not
    // 1.7. Theta stops 0.1 short of the pole, so 3.1 becomes pi - 0.1.
    drawer->applyGyroAngles(0.5f, 3.1f, 0.0f);
    Config::instance()->setOculusEnabled(false);
    EXPECT_NEAR(phi(), 0.5f, 1e-6);
    EXPECT_NEAR(theta(), 3.0415926f, 1e-6);
    drawer->m_source = Source::placeholder();
}

TEST_F(DrawerCamera, UpVectorAnimatesATenthPerFrame)
{
    drawer->setUpVector(0, 0, 1);
    drawer->animateUpTo(QVector3D(1, 0, 0));
    float distance = (QVector3D(1, 0, 0) - GLDrawerTestAccess::up(drawer)).length();
    for (int i = 0; i < 5; ++i) {
        drawer->stepUpVectorAnimation();
        const float next = (QVector3D(1, 0, 0) - GLDrawerTestAccess::up(drawer)).length();
        // Each step covers a tenth of what is left, not of the whole way: from 1.414 the distance
        // goes to 1.273, then 1.146, and nears the target ever more slowly.
        EXPECT_NEAR(next, distance * 0.9f, 1e-5);
        distance = next;
    }
}

TEST_F(DrawerCamera, WidePreviewHidesTheMainView)
{
    // The main view is hidden once the preview takes 900 of the 1000 given as the last argument;
    // 899 leaves it visible.
    drawer->setUnwarpPreview(true, 0, 0, 900, 200, 1000);
    EXPECT_TRUE(drawer->mainViewHidden());
    drawer->setUnwarpPreview(true, 0, 0, 899, 200, 1000);
    EXPECT_FALSE(drawer->mainViewHidden());
    EXPECT_TRUE(drawer->previewShown());
    EXPECT_EQ(drawer->m_viewports.size(), 2) << "one preview viewport, kept";
    drawer->setUnwarpPreview(false, 0, 0, 899, 200, 1000);
    EXPECT_EQ(drawer->m_viewports.size(), 2);
}

// A rectangle whose far edge is beyond the int range, or that has no size,
// changes nothing: the preview stays where and as it was.
TEST_F(DrawerCamera, PreviewRectanglesBeyondTheIntRangeAreRefused)
{
    // The starting preview is shown and narrow, so a refused rectangle that took effect would show
    // up in one of the two flags: a wide one hides the main view, a hide request clears the
    // preview.
    drawer->setUnwarpPreview(true, 10, 20, 300, 200, 1000);
    ASSERT_TRUE(drawer->previewShown());
    ASSERT_FALSE(drawer->mainViewHidden());
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    const struct {
        bool show;
        int x, y, w, h;
    } refused[] = {
        {true, 1, 0, kMax, 10}, {true, kMax, 0, 1000, 10}, {true, 0, kMax, 1000, 1},
        {true, 0, 0, kMin, 10}, {true, 0, 0, 1000, -1},    {false, kMax - 5, kMax - 5, kMax, kMax},
    };
    for (const auto &r : refused) {
        drawer->setUnwarpPreview(r.show, r.x, r.y, r.w, r.h, 1000);
        EXPECT_TRUE(drawer->previewShown()) << r.x << " " << r.y << " " << r.w << " " << r.h;
        EXPECT_FALSE(drawer->mainViewHidden()) << r.x << " " << r.y << " " << r.w << " " << r.h;
    }
    // The largest rectangle that still ends inside the range is placed.
    drawer->setUnwarpPreview(true, 0, kMin, kMax, kMax, 1000);
    // The right edge is exactly the int maximum and the bottom edge is -1, so neither sum
    // overflows.
    EXPECT_TRUE(drawer->mainViewHidden());
}

// A real drag through the window: the page's mouse area forwards the pointer.
TEST(DrawerCameraHost, MouseDragTurnsTheView)
{
    zdtest::player::PlayerHost host("import QtQuick 2.15\nimport ZuvevoruZida 1.0\n"
                                    "GLItem { id: item; anchors.fill: parent\n"
                                    "  MouseArea { anchors.fill: parent\n"
                                    "    onPressed: item.onPressed(mouse.x, mouse.y)\n"
                                    "    onPositionChanged: item.mouseAt(mouse.x, mouse.y) } }\n");
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.item()->startRender();
    ASSERT_TRUE(host.settle());
    host.drawer()->setPhiTheta(2.0f, 1.5f);
    QTest::mousePress(host.view(), Qt::LeftButton, {}, QPoint(900, 350));
    // Six moves of 50 pixels add up to 300; y stays at 350, so theta must not change.
    for (int x = 850; x >= 600; x -= 50)
        QTest::mouseMove(host.view(), QPoint(x, 350));
    QTest::mouseRelease(host.view(), Qt::LeftButton, {}, QPoint(600, 350));
    // The turns are taken over by the render side at the next frames.
    ASSERT_TRUE(host.settle());
    float phi, theta;
    host.drawer()->viewAngles(phi, theta);
    // 300 of 1200 pixels to the left: a quarter of a quarter turn.
    EXPECT_NEAR(phi, 2.0f + float(M_PI / 2) * 300.0f / 1200.0f, 1e-4);
    // Phi has grown to about 2.39 by a drag to the left, whereas rotateBy raises it for a positive
    // delta: the pointer's movement is reversed on its way to the angles.
    EXPECT_NEAR(theta, 1.5f, 1e-5);
}
