// A scene graph that does not draw with OpenGL leaves the item inactive.
#include "../render/RenderTestUtil.h"
#include "PlayerHost.h"

#include <QQuickWindow>

TEST(PlayerSoftwareBackend, ItemStaysInactiveInsteadOfCrashing)
{
    // Qt fixes the scene graph backend once the first window exists, so this must come before the
    // host is made.
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    SourcePtr source = zdtest::player::loadDualFisheyeSource(zdtest::mediaPath("dfisheye.mp4"));
    // Listening starts before the host, so no early message is missed.
    zdtest::render::LogCapture log;
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.play(source.get());
    ASSERT_TRUE(zdtest::waitFor([&] { return log.contains("does not render with OpenGL"); }, 10000));
    // The window must still yield a picture with its item inactive.
    EXPECT_FALSE(host.grab().isNull());
    EXPECT_EQ(host.glVersion, -1);
    EXPECT_TRUE(host.events.isEmpty()) << "nothing is opened without a GL view";
}
