// The player item's gestures and view control: drags and their inertia,
// wheel and pinch zoom, zoom to the pointer, the up-vector keys, the
// gyroscope, the viewport layout (also with a scale factor: the test run
// with QT_SCALE_FACTOR=2) and broken input.
#include "PlayerHost.h"
#include "ScriptedPipeline.h"
#include "core/Lib360Utils.h"
#include "render/Viewport.h"

#include <QSignalSpy>
#include <QtMath>
#include <cmath>
#include <memory>

namespace {

// An item without a window in a parent of 800 x 600; its drawer's requests
// run at once.
class ItemGestures : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent.setSize(QSizeF(800, 600));
        item = std::make_unique<GLItem>(&parent);
        item->setSize(QSizeF(800, 600));
        drawer = item->drawer();
        item->viewport()->setRect(0, 0, 1000, 1000);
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

    QQuickItem parent;
    std::unique_ptr<GLItem> item;
    GLDrawer *drawer = nullptr;
};

} // namespace

TEST_F(ItemGestures, WheelPinchAndZoomAreClamped)
{
    struct Wheel {
        float zoom;
        double delta;
        float expected;
    };
    for (const Wheel &c :
         {Wheel{1.0f, 120, 1.12f}, Wheel{1.9f, 120, 2.0f}, Wheel{1.0f, -1200, 0.8f}, Wheel{1.0f, std::nan(""), 1.0f}}) {
        drawer->setZoom(c.zoom);
        item->onWheel(QPointF(0, c.delta), 10, 10);
        EXPECT_NEAR(drawer->zoom(), c.expected, 1e-6) << c.zoom << " " << c.delta;
    }

    drawer->setZoom(1.0f);
    item->pinchStart(10, 10);
    item->onPinch(0.5, 10, 10);
    EXPECT_FLOAT_EQ(drawer->zoom(), 1.0f) << "the first pinch event only sets the reference";
    item->onPinch(0.6, 10, 10);
    EXPECT_NEAR(drawer->zoom(), 1.15f, 1e-5);
    item->onPinch(std::nan(""), 10, 10);
    item->onPinch(3.0, 10, 10);
    EXPECT_FLOAT_EQ(drawer->zoom(), 2.0f);

    for (auto c : {std::pair<double, float>{5.0, 2.0f}, {0.1, 0.8f}, {1.3, 1.3f}, {INFINITY, 2.0f}}) {
        item->setDrawerZoom(0, c.first);
        EXPECT_FLOAT_EQ(drawer->zoom(), c.second) << c.first;
    }
    item->setDrawerZoom(0, std::nan(""));
    item->setDrawerZoom(7, 1.0); // no such drawer
    EXPECT_FLOAT_EQ(drawer->zoom(), 2.0f);
}

TEST_F(ItemGestures, DragTurnsByThePointerDeltaAndInertiaDecays)
{
    drawer->setPhiTheta(1.0f, 1.5f);
    item->onPressed(100, 100);
    item->mouseAt(110, 95); // rotateBy(-10, 5) on a 1000-pixel view
    EXPECT_NEAR(phi(), 1.0f - float(M_PI / 2) * 10.0f / 1000.0f, 1e-5);
    EXPECT_NEAR(theta(), 1.5f + float(M_PI / 2) * 5.0f / 1000.0f, 1e-5);

    // The inertia goes on with the mean of the last five deltas, a tenth
    // less each frame, and stops once both are below 0.01.
    for (int i = 0; i < 5; ++i)
        item->mouseAt(110 - 20 * (i + 1), 95);
    const float before = phi();
    item->onRelease(10, 95);
    EXPECT_TRUE(item->inertiaActive());
    item->inertiaStep();
    EXPECT_NEAR(phi(), before + float(M_PI / 2) * 18.0f / 1000.0f, 1e-5);
    int steps = 1;
    while (item->inertiaActive() && steps < 1000) {
        item->inertiaStep();
        ++steps;
    }
    EXPECT_FALSE(item->inertiaActive());
    EXPECT_NEAR(steps, 73, 1); // 20 * 0.9^n < 0.01
    EXPECT_TRUE(std::isfinite(phi()));

    // Deltas whose float sum overflows: the inertia still comes to rest.
    item->onPressed(0, 0);
    item->mouseAt(-3e38, 0);
    item->mouseAt(-6e38, 0);
    item->onRelease(0, 0);
    for (steps = 0; item->inertiaActive() && steps < 5000; ++steps)
        item->inertiaStep();
    EXPECT_FALSE(item->inertiaActive());
    EXPECT_TRUE(std::isfinite(phi()) && std::isfinite(theta()));
}

TEST_F(ItemGestures, UpVectorKeys)
{
    drawer->setUpVector(0, 0, 1);
    struct Key {
        int key;
        QVector3D delta;
    };
    const Key keys[] = {{1, {0, 0, -0.01f}}, {3, {0, 0, 0.01f}}, {4, {0, -0.01f, 0}}, {6, {0, 0.01f, 0}},
                        {7, {-0.01f, 0, 0}}, {9, {0.01f, 0, 0}}, {5, {0, 0, 0}},      {0, {0, 0, 0}}};
    for (const Key &k : keys) {
        const QVector3D before = drawer->upVector();
        item->setUpVector(k.key);
        EXPECT_NEAR((drawer->upVector() - before - k.delta).length(), 0.0f, 1e-6) << k.key;
    }
}

TEST_F(ItemGestures, GyroscopeFoldsPitchAndFollowsRelativeReadings)
{
    struct Reading {
        double pitch;
        float folded;
    };
    for (const Reading &r : {Reading{0.05, float(M_PI - 0.1)}, Reading{-3.1, 0.1f}, Reading{1.0, float(M_PI - 1.0)}}) {
        item->onGyroAbsolute(0.3, r.pitch, 0);
        EXPECT_NEAR(item->gyroReference().y(), r.folded, 1e-5) << r.pitch;
    }

    // A source whose view follows the gyroscope.
    const QByteArray doc = "<config><sources><source name=\"c\" uid=\"3\" profile=\"c\" orientation=\"brenn_wall_v1\">"
                           "<url>x.mp4</url></source></sources><profiles><profile name=\"c\"><camera type=\"pano\"/>"
                           "</profile></profiles></config>";
    Config::instance()->loadFromString(doc.constData());
    drawer->m_source = Config::instance()->sourceAt(0);
    drawer->m_viewType = 1;
    GLDrawerTestAccess::setGyroFollow(drawer, true);
    drawer->setPhiTheta(1.0f, 1.5f);
    QSignalSpy rotations(item.get(), &GLItem::startActiveRotation);
    item->onGyroAbsolute(0.5, 1.0, 0);
    EXPECT_NEAR(phi(), 1.0f - 0.2f, 1e-5) << "yaw turns the other way";
    item->onGyroAbsolute(0.5, 1.0, 0);
    EXPECT_NEAR(phi(), 0.8f, 1e-5) << "the same yaw again turns nothing";
    EXPECT_EQ(rotations.size(), 1);

    // Switched off, the reference still follows: switching on again does
    // not apply the movement made meanwhile.
    item->switchGyro(true);
    item->onGyroAbsolute(1.5, 1.0, 0);
    item->onGyro(0.2, 0, 0);
    EXPECT_NEAR(phi(), 0.8f, 1e-5);
    item->switchGyro(false);
    item->onGyroAbsolute(1.5, 1.0, 0);
    EXPECT_NEAR(phi(), 0.8f, 1e-5);

    // Broken readings change nothing, the reference included.
    const QPointF ref = item->gyroReference();
    for (double bad : {double(INFINITY), -1e300, std::nan("")}) {
        item->onGyroAbsolute(bad, 1.0, 0);
        item->onGyroAbsolute(0.0, bad, 0);
        item->onGyro(bad, bad, 0);
    }
    EXPECT_EQ(item->gyroReference(), ref);
    EXPECT_NEAR(phi(), 0.8f, 1e-5);
    drawer->m_source = Source::placeholder();
}

// Also run with QT_SCALE_FACTOR=2 (its own test entry).
TEST_F(ItemGestures, ViewportScaleFactorLayout)
{
    const double r = Lib360Utils::instance()->devicePixelRatio();
    if (qgetenv("QT_SCALE_FACTOR") == "2") {
        EXPECT_DOUBLE_EQ(r, 2.0);
    }
    item->setViewport(0, 0, 800, 600);
    EXPECT_EQ(item->viewRect(), QRect(0, 0, int(800 * r), int(600 * r)));
    const Viewport *v = item->viewport();
    EXPECT_EQ(QRect(v->x, v->y, v->width, v->height), QRect(0, 0, int(800 * r), int(600 * r)));

    // The page's y counts from the top, the view's from the bottom.
    item->setViewport(10, 100, 400, 300);
    EXPECT_EQ(item->viewRect(), QRect(int(10 * r), int(200 * r), int(400 * r), int(300 * r)));

    // Sizes no screen has, however the page came by them, leave the layout.
    for (double huge : {1.5e9, -1.5e9, 3e9})
        item->setViewport(0, 0, huge, huge);
    EXPECT_EQ(item->viewRect(), QRect(int(10 * r), int(200 * r), int(400 * r), int(300 * r)));
    EXPECT_EQ(QRect(v->x, v->y, v->width, v->height), QRect(int(10 * r), int(200 * r), int(400 * r), int(300 * r)));
}

TEST_F(ItemGestures, BrokenInputAndEmptyViewsGiveNoNaN)
{
    drawer->setPhiTheta(1.0f, 1.0f);
    item->setPhiTheta(std::nan(""), INFINITY);
    item->setPhiTheta(1e300, 1.0);
    EXPECT_FLOAT_EQ(phi(), 1.0f);
    EXPECT_FLOAT_EQ(theta(), 1.0f);

    const QRect before = item->viewRect();
    item->setViewport(std::nan(""), 0, 800, 600);
    item->setViewport(0, 0, 1e20, 600);
    EXPECT_EQ(item->viewRect(), before) << "unusable rectangles are refused";

    // A collapsed view: drags, wheel zoom to the pointer and the inertia
    // leave finite angles.
    item->setViewport(0, 0, 0, 0);
    item->onPressed(5, 5);
    item->mouseAt(50, 60);
    item->mouseAt(INFINITY, 60);
    item->onWheel(QPointF(0, 120), 5, 5, true);
    item->onWheel(QPointF(0, 120), 1e300, -1e300, true);
    item->pinchStart(-1e300, 1e300);
    item->onRelease(0, 0);
    for (int i = 0; i < 200 && item->inertiaActive(); ++i)
        item->inertiaStep();
    item->cameraAutoMove(std::nan(""), 1);
    EXPECT_TRUE(std::isfinite(phi()) && std::isfinite(theta()));
    EXPECT_TRUE(std::isfinite(drawer->zoom()));

    // Grids of no cell, or of more cells than an int counts.
    item->setGrid(0, 3);
    EXPECT_FALSE(drawer->isEnabled());
    item->setGrid(65536, 65536);
    EXPECT_TRUE(drawer->isEnabled());
    item->setViewport(0, 0, 800, 600);
    EXPECT_GE(item->viewport()->width, 0);
    item->setGrid(1, 1);
}

TEST_F(ItemGestures, ZoomToPointerKeepsTheDirectionUnderIt)
{
    item->setViewport(0, 0, 800, 600);
    if (item->viewRect().width() != 800)
        GTEST_SKIP() << "pointer projection is checked at scale 1";
    drawer->setPhiTheta(1.0f, 1.4f);
    const QPointF pointer(650, 150);
    double phi0, theta0;
    ASSERT_TRUE(drawer->pointToAngles(pointer, phi0, theta0));
    double cphi, ctheta;
    ASSERT_TRUE(drawer->pointToAngles(QPointF(400, 300), cphi, ctheta));
    EXPECT_NEAR(cphi, 1.0, 1e-4) << "the centre looks along the view angles";
    EXPECT_NEAR(ctheta, 1.4, 1e-4);

    for (double delta : {120.0, 120.0, -240.0}) {
        item->onWheel(QPointF(0, delta), pointer.x(), pointer.y(), true);
        double phi1, theta1;
        ASSERT_TRUE(drawer->pointToAngles(pointer, phi1, theta1));
        EXPECT_NEAR(std::remainder(phi1 - phi0, 2 * M_PI), 0.0, 0.01) << delta;
        EXPECT_NEAR(theta1, theta0, 0.01) << delta;
    }
    EXPECT_NEAR(drawer->zoom(), 1.12f * 1.12f * (1.0f - 0.24f), 1e-4);
}

// The page lays the view out in a real window: a frame keeps that layout
// rather than the item's own area.
TEST(PlayerGestures, PageLayoutSurvivesFrames)
{
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.item()->startRender();
    ASSERT_TRUE(host.settle());
    const double r = Lib360Utils::instance()->devicePixelRatio();
    host.item()->setViewport(0, 0, 600, 350);
    ASSERT_TRUE(host.settle());
    ASSERT_TRUE(host.settle());
    const Viewport *v = host.item()->viewport();
    EXPECT_EQ(QRect(v->x, v->y, v->width, v->height), QRect(0, int(350 * r), int(600 * r), int(350 * r)));
}

// A source's remembered view, or its profile's, comes back to the drawer.
TEST_F(ItemGestures, RememberedViewOrProfileView)
{
    const QByteArray doc = "<config><sources><source name=\"r\" uid=\"21\" profile=\"r\" orientation=\"brenn_wall_v1\">"
                           "<url>x.mp4</url></source></sources><profiles><profile name=\"r\">"
                           "<camera type=\"pano\" phi=\"90\" theta=\"60\"/></profile></profiles></config>";
    Config::instance()->loadFromString(doc.constData());
    drawer->m_source = Config::instance()->sourceAt(0);
    GLDrawerTestAccess::publish(drawer);
    Config::instance()->saveSourceState(SourceViewState{21, 0.0f, 0.0f, 2.0f, 1.2f, 1.5f, QVector3D(0, 0, 1)});

    struct Case {
        bool remember, applyAngles;
        float phi, theta, zoom;
    };
    const Case cases[] = {
        {true, true, 2.0f, 1.2f, 1.5f},
        {false, true, float(M_PI / 2), float(M_PI / 3), 1.0f},
        {true, false, 0.5f, 0.5f, 1.3f}, // angles and zoom untouched
    };
    for (const Case &c : cases) {
        drawer->setPhiTheta(0.5f, 0.5f);
        drawer->setZoom(1.3f);
        item->setRememberViewState(c.remember);
        item->applyDrawerParameters(c.applyAngles, true);
        EXPECT_NEAR(phi(), c.phi, 1e-5) << c.remember << c.applyAngles;
        EXPECT_NEAR(theta(), c.theta, 1e-5) << c.remember << c.applyAngles;
        EXPECT_NEAR(drawer->zoom(), c.zoom, 1e-6) << c.remember << c.applyAngles;
    }
    Config::instance()->clearSourceStates();
    drawer->m_source = Source::placeholder();
}

// The inertia runs on the render thread, the drag on the GUI thread.
TEST(PlayerGestures, InertiaContinuesADragInTheWindowAndStops)
{
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.item()->startRender();
    ASSERT_TRUE(host.settle());
    host.drawer()->setPhiTheta(2.0f, 1.5f);
    host.item()->onPressed(600, 350);
    for (int x = 580; x >= 500; x -= 20)
        host.item()->mouseAt(x, 350);
    ASSERT_TRUE(host.settle());
    float afterDrag, theta;
    host.drawer()->viewAngles(afterDrag, theta);
    host.item()->onRelease(500, 350);
    EXPECT_TRUE(zdtest::waitFor([&] { return !host.item()->inertiaActive(); }, 20000));
    ASSERT_TRUE(host.settle());
    float afterInertia;
    host.drawer()->viewAngles(afterInertia, theta);
    // About nine times the mean delta of 20 pixels, on the same side.
    EXPECT_GT(std::remainder(double(afterInertia - afterDrag), 2 * M_PI), 0.1);
    EXPECT_TRUE(std::isfinite(theta));
}
