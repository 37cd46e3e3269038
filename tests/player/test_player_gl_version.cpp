// The first frame reads the OpenGL version: an old context gets the RGB
// unwrap class, a current one the plane class.
#include "../render/RenderTestUtil.h"
#include "PlayerHost.h"

TEST(PlayerGlVersion, OldContextSelectsTheRgbUnwrapClass)
{
    // Read by the driver when the window's context is created.
    qputenv("MESA_GL_VERSION_OVERRIDE", "2.1");
    zdtest::render::LogCapture log;
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    host.item()->startRender();
    ASSERT_TRUE(zdtest::waitFor([&] { return host.glVersion >= 0; }, 10000));
    qunsetenv("MESA_GL_VERSION_OVERRIDE");
    EXPECT_EQ(host.glVersion, 2);
    EXPECT_EQ(Config::instance()->unwrapSettings().class_, 1);
    EXPECT_TRUE(log.contains("opengl major version: 2"));
}
