// Stream addresses: what may be logged, and what the configured forms open.
#include "core/Paths.h"
#include "media/MediaConfig.h"
#include "media/StreamAddress.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

TEST(StreamAddress, UserAndPasswordAreMasked)
{
    const std::pair<QString, QString> cases[] = {
        {"rtsp://admin:s3cret@192.168.1.5:554/live", "rtsp://***@192.168.1.5:554/live"},
        {"https://user:p@ss@cdn.example/x.m3u8", "https://***@cdn.example/x.m3u8"},
        {"rtsp://admin@10.0.0.2/ch0", "rtsp://***@10.0.0.2/ch0"},
        {"rtsp://127.0.0.1:8554/stream", "rtsp://127.0.0.1:8554/stream"},
        {"http://host/path/a@b.ts", "http://host/path/a@b.ts"},
        {"/home/u/video.mp4", "/home/u/video.mp4"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(media::maskAddress(in), out) << in.toStdString();
}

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
