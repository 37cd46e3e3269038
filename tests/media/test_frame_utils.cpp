#include "media/frames/FrameUtils.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}
#include <cstdint>
#include <gtest/gtest.h>

TEST(AllocVideoFrame, PlanesOfEachFormat)
{
    struct Case {
        int w, h;
        AVPixelFormat fmt;
        int planes;
        int planeW[3], planeH[3]; // bytes per row used, rows
    };
    const Case cases[] = {
        {1920, 1080, AV_PIX_FMT_YUV420P, 3, {1920, 960, 960}, {1080, 540, 540}},
        {4096, 2048, AV_PIX_FMT_NV12, 2, {4096, 4096, 0}, {2048, 1024, 0}},
        {1000, 750, AV_PIX_FMT_BGR24, 1, {3000, 0, 0}, {750, 0, 0}},
        {1001, 3, AV_PIX_FMT_YUV420P, 3, {1001, 501, 501}, {3, 2, 2}},
    };
    for (const Case &c : cases) {
        AVFrame *f = allocVideoFrame(c.w, c.h, c.fmt);
        ASSERT_NE(f, nullptr) << av_get_pix_fmt_name(c.fmt);
        EXPECT_EQ(f->width, c.w);
        EXPECT_EQ(f->height, c.h);
        EXPECT_EQ(f->format, c.fmt);
        for (int p = 0; p < c.planes; ++p) {
            ASSERT_NE(f->data[p], nullptr);
            EXPECT_GE(f->linesize[p], c.planeW[p]);
            EXPECT_EQ(f->linesize[p] % 8, 0);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data[p]) % 8, 0u);
            // Every row of the plane is writable (AddressSanitizer checks the bounds).
            for (int y = 0; y < c.planeH[p]; ++y)
                f->data[p][y * f->linesize[p] + c.planeW[p] - 1] = 0x55;
        }
        EXPECT_EQ(f->data[c.planes], nullptr);
        av_frame_free(&f);
    }
}

TEST(AllocVideoFrame, RejectsImpossibleFrames)
{
    EXPECT_EQ(allocVideoFrame(0, 100, AV_PIX_FMT_YUV420P), nullptr);
    EXPECT_EQ(allocVideoFrame(100, -1, AV_PIX_FMT_YUV420P), nullptr);
    EXPECT_EQ(allocVideoFrame(100, 100, -1), nullptr);
    EXPECT_EQ(allocVideoFrame(100, 100, 100000), nullptr);
}
