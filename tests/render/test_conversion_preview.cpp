// The conversion's preview scaled from the converted planes: the colours the
// lens programs give video-range pictures, the picture the right way up
// where the view places it, and black around it.
#include "RenderTestUtil.h"
#include "render/ConversionPreview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using zdtest::render::FramePtr;
using zdtest::render::newFrame;

namespace {

using Rgb = std::array<int, 3>;

// An I420 picture of two colours: `top` over the first `split` rows,
// `bottom` below (Y, U, V each).
FramePtr twoColourPicture(int width, int height, int split, const Rgb &top, const Rgb &bottom)
{
    FramePtr f = newFrame(width, height, AV_PIX_FMT_YUV420P);
    for (int y = 0; y < height; ++y)
        std::memset(f->data[0] + y * f->linesize[0], y < split ? top[0] : bottom[0], size_t(width));
    for (int y = 0; y < (height + 1) / 2; ++y) {
        const Rgb &c = 2 * y < split ? top : bottom;
        std::memset(f->data[1] + y * f->linesize[1], c[1], size_t((width + 1) / 2));
        std::memset(f->data[2] + y * f->linesize[2], c[2], size_t((width + 1) / 2));
    }
    return f;
}

FramePtr toNv12(const AVFrame *i420)
{
    FramePtr f = newFrame(i420->width, i420->height, AV_PIX_FMT_NV12);
    for (int y = 0; y < i420->height; ++y)
        std::memcpy(f->data[0] + y * f->linesize[0], i420->data[0] + y * i420->linesize[0], size_t(i420->width));
    for (int y = 0; y < (i420->height + 1) / 2; ++y)
        for (int x = 0; x < (i420->width + 1) / 2; ++x) {
            f->data[1][y * f->linesize[1] + 2 * x] = i420->data[1][y * i420->linesize[1] + x];
            f->data[1][y * f->linesize[1] + 2 * x + 1] = i420->data[2][y * i420->linesize[2] + x];
        }
    return f;
}

// The pixel at column x of the row `fromTop` rows below the preview's top
// (the buffer keeps the top row first, B, G, R, A in memory).
Rgb pixel(const std::vector<uint8_t> &bgra, const PreviewPlacement &p, int x, int fromTop)
{
    const uint8_t *at = bgra.data() + (size_t(fromTop) * size_t(p.width) + size_t(x)) * 4;
    EXPECT_EQ(at[3], 255);
    return {at[2], at[1], at[0]};
}

void expectNear(const Rgb &got, const Rgb &want, int within, const char *what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[size_t(i)], want[size_t(i)], within) << what << " channel " << i;
}

} // namespace

TEST(ConversionPreview, VideoRangeColoursTheRightWayUp)
{
    struct Case {
        const char *what;
        Rgb yuv;
        Rgb rgb;
    };
    // Video-range levels as the lens programs' matrix makes them.
    const Case cases[] = {
        {"black", {16, 128, 128}, {0, 0, 0}},       {"white", {235, 128, 128}, {255, 255, 255}},
        {"grey", {126, 128, 128}, {128, 128, 128}}, {"red", {81, 90, 240}, {255, 0, 0}},
        {"blue", {41, 240, 110}, {0, 0, 255}},
    };
    for (const Case &c : cases) {
        // The colour over the first rows, white below: the first rows are
        // shown at the top.
        const FramePtr picture = twoColourPicture(64, 32, 16, c.yuv, {235, 128, 128});
        PreviewPlacement p;
        p.width = 32;
        p.height = 16;
        std::vector<uint8_t> bgra(size_t(p.width) * size_t(p.height) * 4);
        ASSERT_TRUE(ConversionPreview::draw(picture.get(), p, bgra.data()));
        expectNear(pixel(bgra, p, 16, 2), c.rgb, 3, c.what);
        expectNear(pixel(bgra, p, 16, 13), {255, 255, 255}, 3, c.what);
    }
}

TEST(ConversionPreview, PlacedAsTheViewPlacesThePicture)
{
    const Rgb white{235, 128, 128}, black{16, 128, 128};
    // White over the top half, black below (black in RGB too, so only the
    // white half tells where the picture is).
    const FramePtr picture = twoColourPicture(64, 32, 16, white, black);
    struct Case {
        const char *what;
        float scaleX, scaleY, zoom, panX, panY;
        // The white rows' span from the top, and the columns the picture
        // covers, of a 40 x 40 preview.
        int firstRow, lastRow, firstColumn, lastColumn;
    };
    const Case cases[] = {
        {"whole", 1, 1, 1, 0, 0, 0, 19, 0, 39},
        // Fitted to a wider viewport: half the height, centred.
        {"letterboxed", 1, 2, 1, 0, 0, 10, 19, 0, 39},
        // Half the width, centred; zoom 2 on top of that fills it again.
        {"pillarboxed", 2, 1, 1, 0, 0, 0, 19, 10, 29},
        {"zoomed", 2, 1, 2, 0, 0, 0, 19, 0, 39},
        // The view looks at the picture's lower half (pan in its own
        // units): the white half is above the view.
        {"panned down", 1, 1, 2, 0, 0.5f, -1, -1, 0, 39},
    };
    for (const Case &c : cases) {
        PreviewPlacement p;
        p.width = 40;
        p.height = 40;
        p.scaleX = c.scaleX;
        p.scaleY = c.scaleY;
        p.zoom = c.zoom;
        p.panX = c.panX;
        p.panY = c.panY;
        std::vector<uint8_t> bgra(size_t(p.width) * size_t(p.height) * 4, 7);
        ASSERT_TRUE(ConversionPreview::draw(picture.get(), p, bgra.data())) << c.what;
        int firstRow = -1, lastRow = -1, firstColumn = -1, lastColumn = -1;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const Rgb px = pixel(bgra, p, x, y);
                if (px[0] < 128)
                    continue;
                if (firstRow < 0)
                    firstRow = y;
                lastRow = y;
                firstColumn = firstColumn < 0 ? x : std::min(firstColumn, x);
                lastColumn = std::max(lastColumn, x);
            }
        if (c.firstRow < 0) {
            EXPECT_EQ(firstRow, -1) << c.what;
            continue;
        }
        EXPECT_EQ(firstRow, c.firstRow) << c.what;
        EXPECT_EQ(lastRow, c.lastRow) << c.what;
        EXPECT_EQ(firstColumn, c.firstColumn) << c.what;
        EXPECT_EQ(lastColumn, c.lastColumn) << c.what;
    }
}

TEST(ConversionPreview, Nv12AsI420AndWhatIsRefused)
{
    const FramePtr i420 = twoColourPicture(63, 31, 9, {81, 90, 240}, {41, 240, 110});
    const FramePtr nv12 = toNv12(i420.get());
    PreviewPlacement p;
    p.width = 50;
    p.height = 30;
    p.scaleY = 1.5f;
    std::vector<uint8_t> a(size_t(p.width) * size_t(p.height) * 4), b(a.size());
    ASSERT_TRUE(ConversionPreview::draw(i420.get(), p, a.data()));
    ASSERT_TRUE(ConversionPreview::draw(nv12.get(), p, b.data()));
    EXPECT_EQ(a, b);

    const FramePtr rgb = newFrame(64, 32, AV_PIX_FMT_RGB24);
    EXPECT_FALSE(ConversionPreview::draw(rgb.get(), p, a.data()));
    PreviewPlacement huge = p;
    huge.width = ConversionPreview::kMaxSide + 1;
    EXPECT_FALSE(ConversionPreview::draw(i420.get(), huge, a.data()));
    PreviewPlacement empty = p;
    empty.height = 0;
    EXPECT_FALSE(ConversionPreview::draw(i420.get(), empty, a.data()));

    // The newest picture is taken once, and only at its own size.
    ConversionPreview preview;
    std::vector<uint8_t> taken;
    EXPECT_FALSE(preview.make(rgb.get(), p));
    EXPECT_FALSE(preview.take(p.width, p.height, taken));
    ASSERT_TRUE(preview.make(i420.get(), p));
    EXPECT_FALSE(preview.take(p.width + 1, p.height, taken));
    ASSERT_TRUE(preview.take(p.width, p.height, taken));
    EXPECT_EQ(taken, a);
    EXPECT_FALSE(preview.take(p.width, p.height, taken));
}
