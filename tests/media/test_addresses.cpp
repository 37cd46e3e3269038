// Stream addresses: what the configured forms open.
#include "core/Paths.h"
#include "media/MediaConfig.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

TEST(StreamAddress, ConfiguredFormsResolve)
{
    const QString app = QCoreApplication::applicationDirPath();
    const std::pair<QString, QString> cases[] = {
        {"bundle://clips/a.ts", app + "/clips/a.ts"},
        {"bundle:clips/a.ts", app + "/clips/a.ts"},
        {"file://x.mp4", app + "/x.mp4"},
        {"file:x.mp4", app + "/x.mp4"},
        {"file:///tmp/abs.mp4", "/tmp/abs.mp4"},
        // https stays https: the media library speaks TLS here.
        {"https://cam.example/live.m3u8", "https://cam.example/live.m3u8"},
        {"rtsp://127.0.0.1/s", "rtsp://127.0.0.1/s"},
        {"FILE:///x", "FILE:///x"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(resolveResourcePath(in), out) << in.toStdString();
}
