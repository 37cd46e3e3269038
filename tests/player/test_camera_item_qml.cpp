// The camera player item as QML sees it.
#include "PlayerHost.h"

TEST(CameraItemQml, QmlGLItemIsTheCameraPlayerItem)
{
    zdtest::player::PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    ASSERT_NE(host.cameraItem(), nullptr);
    EXPECT_STREQ(host.item()->metaObject()->className(), "GLItem_ZD");
}
