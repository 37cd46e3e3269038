#include "media/frames/FrameUtils.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>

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

// ---- Frames the scaler writes into ----------------------------------------

namespace {

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A block shaped like a frame's buffer (its planes at the same offsets,
// its rows at the same line sizes) and then a guard of known bytes: the
// frame the scaler writes into, with a way to see a write past its end.
class GuardedTwin {
public:
    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kCanary = 0xA5;

    explicit GuardedTwin(const AVFrame *frame)
        : GuardedTwin(frame->buf[0]->size)
    {
        for (int p = 0; p < 4; ++p) {
            data[p] = frame->data[p] ? m_block + (frame->data[p] - frame->buf[0]->data) : nullptr;
            linesize[p] = frame->linesize[p];
        }
    }
    // Rows of exactly the picture's width, planes one after another: what
    // a QImage or cv::Mat of the picture's size offers.
    GuardedTwin(int width, int height, AVPixelFormat format)
        : GuardedTwin(size_t(av_image_get_buffer_size(format, width, height, 1)))
    {
        av_image_fill_arrays(data, linesize, m_block, format, width, height, 1);
    }
    ~GuardedTwin() { av_free(m_block); }
    GuardedTwin(const GuardedTwin &) = delete;
    GuardedTwin &operator=(const GuardedTwin &) = delete;

    // How far past the end of the block the guard was written.
    size_t overrun() const
    {
        size_t last = 0;
        for (size_t i = 0; i < kGuard; ++i)
            if (m_block[m_size + i] != kCanary)
                last = i + 1;
        return last;
    }

    uint8_t *data[4] = {};
    int linesize[4] = {};

private:
    explicit GuardedTwin(size_t size)
        : m_size(size)
        , m_block(static_cast<uint8_t *>(av_malloc(size + kGuard)))
    {
        memset(m_block, kCanary, size + kGuard);
    }

    size_t m_size;
    uint8_t *m_block;
};

FramePtr patternFrame(int w, int h, AVPixelFormat format)
{
    FramePtr f(av_frame_alloc());
    f->width = w;
    f->height = h;
    f->format = format;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    for (size_t i = 0; i < f->buf[0]->size; ++i)
        f->buf[0]->data[i] = uint8_t(i * 29);
    return f;
}

// The rows the scaler converted into `to`, or -1 when it made no context.
int scaleInto(const AVFrame *from, int w, int h, AVPixelFormat format, int flags, uint8_t *const to[4],
              const int toStride[4])
{
    SwsContext *sws = sws_getContext(from->width, from->height, AVPixelFormat(from->format), w, h, format, flags,
                                     nullptr, nullptr, nullptr);
    if (!sws)
        return -1;
    const int rows = sws_scale(sws, from->data, from->linesize, 0, from->height, to, toStride);
    sws_freeContext(sws);
    return rows;
}

// Frame sizes whose rows are no multiple of 16, 32 or 64 bytes.
const struct {
    int w, h;
} kOddSizes[] = {{3000, 1500}, {2998, 1499}, {1366, 683}, {2302, 1151}, {1368, 684}, {1921, 1081}, {33, 17}};

// The conversions the program makes into frames of its own: lens
// detection, the moving preview, the file thumbnail, the encoder's input,
// the texture upload of pictures too large or of sides no multiple of 8,
// the read-back view into the encoder and the still capture.
struct Conversion {
    const char *name;
    AVPixelFormat to;
    int flags;
    int (*width)(int w);
    int (*height)(int w, int h);
};
const Conversion kConversions[] = {
    {"lens BGR", AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, [](int w) { return w; }, [](int, int h) { return h; }},
    {"lens RGB", AV_PIX_FMT_RGB24, SWS_BILINEAR, [](int w) { return w; }, [](int, int h) { return h; }},
    {"preview", AV_PIX_FMT_BGRA, SWS_BICUBIC, [](int w) { return w; }, [](int, int h) { return h; }},
    {"thumbnail", AV_PIX_FMT_BGRA, SWS_AREA, [](int) { return 318; },
     [](int w, int h) { return std::max(2, int((int64_t(318) * h + w / 2) / w)); }},
    {"encoder", AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, [](int w) { return w; }, [](int, int h) { return h; }},
    {"encoder NV12", AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, [](int w) { return w; }, [](int, int h) { return h; }},
    {"encoder scaled", AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, [](int) { return 1366; }, [](int, int) { return 683; }},
    {"texture", AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, [](int w) { return std::max(8, w & ~7); },
     [](int, int h) { return std::max(8, h & ~7); }},
    {"texture RGB", AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR, [](int w) { return std::max(8, w & ~7); },
     [](int, int h) { return std::max(8, h & ~7); }},
    {"capture", AV_PIX_FMT_RGB24, SWS_BILINEAR, [](int w) { return w & ~3; }, [](int, int h) { return h; }},
};

} // namespace

TEST(ScalerFrames, EveryConversionStaysInsideItsFrame)
{
    // The check sees an overflow: into rows of exactly the picture's width
    // (a cv::Mat or QImage of its size), the scaler writes past the last.
    FramePtr yuv = patternFrame(3000, 1500, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(yuv);
    for (const auto &[to, flags] : {std::pair{AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR}, {AV_PIX_FMT_BGRA, SWS_BICUBIC}}) {
        GuardedTwin tight(3000, 1500, to);
        ASSERT_EQ(scaleInto(yuv.get(), 3000, 1500, to, flags, tight.data, tight.linesize), 1500);
        RecordProperty(std::string("tight_overrun_bytes_") + av_get_pix_fmt_name(to), int(tight.overrun()));
        EXPECT_GT(tight.overrun(), 0u) << "3000-pixel " << av_get_pix_fmt_name(to) << " rows without room";
    }

    // Every frame the program allocates for the scaler, in every
    // conversion it makes, at sizes of odd rows.
    VideoFramePool pool;
    size_t worst = 0;
    int conversions = 0;
    for (const auto &size : kOddSizes) {
        for (const AVPixelFormat from : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24}) {
            FramePtr source = patternFrame(size.w, size.h, from);
            ASSERT_TRUE(source);
            for (const Conversion &c : kConversions) {
                const int w = c.width(size.w);
                const int h = c.height(size.w, size.h);
                const struct {
                    const char *name;
                    FramePtr frame;
                } targets[] = {{"allocScalerFrame", FramePtr(allocScalerFrame(w, h, c.to))},
                               {"allocVideoFrame", FramePtr(allocVideoFrame(w, h, c.to))},
                               {"VideoFramePool", FramePtr(pool.get(w, h, c.to))}};
                for (const auto &target : targets) {
                    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " " << av_get_pix_fmt_name(from)
                                                    << " " << c.name << " into " << target.name);
                    ASSERT_TRUE(target.frame);
                    ASSERT_EQ(target.frame->buf[1], nullptr) << "one block";
                    for (int p = 0; p < 4 && target.frame->data[p]; ++p) {
                        EXPECT_EQ(target.frame->linesize[p] % 64, 0) << p;
                        EXPECT_EQ(reinterpret_cast<uintptr_t>(target.frame->data[p]) % 64, 0u) << p;
                    }
                    GuardedTwin twin(target.frame.get());
                    ASSERT_EQ(scaleInto(source.get(), w, h, c.to, c.flags, twin.data, twin.linesize), h);
                    EXPECT_EQ(twin.overrun(), 0u);
                    worst = std::max(worst, twin.overrun());
                    ++conversions;
                }
            }
        }
    }
    RecordProperty("conversions", conversions);
    RecordProperty("worst_overrun_bytes", int(worst));
}

TEST(ScalerFrames, LayoutGivesEveryRowRoomAndRefusesWhatItCannotHold)
{
    ScalerLayout bgr;
    ASSERT_TRUE(bgr.compute(3000, 1500, AV_PIX_FMT_BGR24));
    // 3000 pixels rounded up to 3008 (whole 64-pixel blocks) of 3 bytes.
    EXPECT_EQ(bgr.linesize[0], 9024);
    EXPECT_EQ(bgr.linesize[1], 0);
    EXPECT_EQ(bgr.size, size_t(9024) * 1500 + ScalerLayout::kTail);

    ScalerLayout yuv;
    ASSERT_TRUE(yuv.compute(1921, 1081, AV_PIX_FMT_YUV420P));
    EXPECT_EQ(yuv.linesize[0], 1984);
    EXPECT_EQ(yuv.linesize[1], 1024);
    EXPECT_EQ(yuv.linesize[2], 1024);
    EXPECT_EQ(yuv.offset[1], size_t(1984) * 1081);
    EXPECT_EQ(yuv.offset[2], yuv.offset[1] + size_t(1024) * 541);
    EXPECT_EQ(yuv.size, yuv.offset[2] + size_t(1024) * 541 + ScalerLayout::kTail);

    ScalerLayout untouched = bgr;
    for (const auto &bad : {std::array<int, 3>{0, 10, AV_PIX_FMT_BGR24},
                            {10, -1, AV_PIX_FMT_BGR24},
                            {10, 10, -1},
                            {10, 10, AV_PIX_FMT_NB},
                            {65536, 65536, AV_PIX_FMT_BGRA},
                            {INT_MAX, 1, AV_PIX_FMT_GRAY8}}) {
        EXPECT_FALSE(untouched.compute(bad[0], bad[1], bad[2])) << bad[0] << "x" << bad[1] << " " << bad[2];
        EXPECT_EQ(untouched.size, bgr.size);
        EXPECT_EQ(allocScalerFrame(bad[0], bad[1], bad[2]), nullptr);
    }
}
