// The demo's media as the program meets it: the clips the simulated cloud
// serves over http open in the player's decoder and give 1920x960 frames
// (the camera's two lens images, the public demos' panoramas).

#include "media/BaseStream.h"
#include "media/ThreadedVideoDecoder.h"
#include "support/TestSupport.h"

#include "SimCloud.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

DecoderOptions options()
{
    DecoderOptions o;
    o.openTimeoutMs = 30000;
    o.readTimeoutMs = 30000;
    return o;
}

// Frames decoded within the bound, each checked for the 2:1 size.
int decodedFrames(BaseStream *stream, int wanted)
{
    int frames = 0;
    QElapsedTimer t;
    t.start();
    while (frames < wanted && t.elapsed() < 30000) {
        AVFrame *f = nullptr;
        const int code = stream->takeFrame(&f, false);
        if (code == zd::media::Ready) {
            EXPECT_EQ(f->width, 1920);
            EXPECT_EQ(f->height, 960);
            stream->releaseFrame();
            ++frames;
        } else if (code != zd::media::NotReady) {
            break;
        }
    }
    return frames;
}

TEST(DemoMedia, ServedClipsOpenInThePlayersDecoder)
{
    zd::simcloud::SimCloud cloud;
    cloud.setMediaDir(ZD_DEMO_MEDIA_DIR);
    ASSERT_TRUE(cloud.start());
    for (const char *name : {"security.ts", "public-harbour.mp4", "public-pass.mp4"}) {
        SCOPED_TRACE(name);
        ThreadedVideoDecoder d(cloud.baseUrlQ() + "media/" + name, 0, 0, options());
        ASSERT_TRUE(zdtest::waitFor([&] { return d.openState() != ThreadedVideoDecoder::OpenPending; }, 30000));
        ASSERT_EQ(d.openState(), ThreadedVideoDecoder::Opened);
        ASSERT_EQ(d.videoCount(), 1);
        VideoStream *v = d.videoStreamAt(0);
        ASSERT_NE(v, nullptr);
        EXPECT_FLOAT_EQ(v->fps(), 25.0f);
        EXPECT_EQ(decodedFrames(v, 30), 30);
    }
    cloud.stop();
}

} // namespace
