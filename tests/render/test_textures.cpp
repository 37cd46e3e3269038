// Texture controllers: the ring of texture sets, storage per plane layout,
// scaling below the GL limit and to multiples of 8, and exact contents.
#include "render/GLFunctions.h"
#include "render/TextureController.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// The caller owns the frame and releases it with av_frame_free. If the buffers cannot be
// allocated, av_frame_free sets f to null, the fill loop is skipped and null is returned. The
// align argument decides how far each row is padded: 1 asks for rows without padding, larger
// values make the line size longer than the visible row.
AVFrame *makeFrame(int w, int h, AVPixelFormat fmt, int align = 32)
{
    AVFrame *f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    if (av_frame_get_buffer(f, align) < 0)
        av_frame_free(&f);
    // A pattern that differs per row and column and per plane.
    for (int p = 0; f && p < 4 && f->data[p]; ++p) {
        // The 4:2:0 formats have half as many chroma rows, rounded up: a height of 375 gives 188.
        // RGB and 4:4:4 planes have h rows.
        const int rows = p == 0 ? h : (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_NV12 ? (h + 1) / 2 : h);
        // The loop runs over the line size, so the padding is filled too and an upload that takes
        // padding for pixels ends up with wrong texels. Row 2, column 3 of plane 1 holds 21 + 26 +
        // 50 = 97.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < f->linesize[p]; ++x)
                f->data[p][y * f->linesize[p] + x] = uint8_t((x * 7 + y * 13 + p * 50) & 0xff);
    }
    return f;
}

// The first decoded picture of a media file.
AVFrame *decodeFirstFrame(const QString &path)
{
    // The pointer must start as null so that avformat_open_input allocates the context. On failure
    // that call leaves nothing to free, hence the plain return.
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return nullptr;
    // Stays null when there is no video stream, the codec cannot be opened or no picture comes
    // out, so callers must test the result. A frame that is returned belongs to the caller.
    AVFrame *frame = nullptr;
    const AVCodec *codec = nullptr;
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext *ctx = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    // The stream's parameters have to be copied into the context before it is opened, since the
    // decoder may need its extra data and picture size.
    if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) >= 0
        && avcodec_open2(ctx, codec, nullptr) >= 0) {
        AVPacket *pkt = av_packet_alloc();
        AVFrame *f = av_frame_alloc();
        // A decoder may take several packets before it gives a picture. Until then
        // avcodec_receive_frame returns a negative value, frame stays null and the loop reads on.
        while (!frame && av_read_frame(fmt, pkt) >= 0) {
            // The clone holds its own reference to the picture, so it outlives both f and the
            // decoder context freed below.
            if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0 && avcodec_receive_frame(ctx, f) >= 0)
                frame = av_frame_clone(f);
            // The packet is reused by the next av_read_frame, so its data is released here even
            // when it belongs to another stream.
            av_packet_unref(pkt);
        }
        // A null packet puts the decoder into draining. This brings out a picture it was still
        // holding back at the end of the file, as can happen with a very short clip.
        if (!frame && avcodec_send_packet(ctx, nullptr) >= 0 && avcodec_receive_frame(ctx, f) >= 0)
            frame = av_frame_clone(f);
        av_frame_free(&f);
        av_packet_free(&pkt);
    }
    // Reached on the failure paths as well; avcodec_free_context accepts a context pointer that is
    // null.
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frame;
}

// Scales src to w by h without changing its pixel format and returns a frame the caller must free.
// Tests compare textures with it byte for byte, so the result depends on the scaler flag: another
// filter would give slightly different pixels and fail the comparison.
AVFrame *swsReference(const AVFrame *src, int w, int h)
{
    AVFrame *dst = makeFrame(w, h, AVPixelFormat(src->format));
    SwsContext *sws = sws_getContext(src->width, src->height, AVPixelFormat(src->format), w, h,
                                     AVPixelFormat(src->format), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    sws_freeContext(sws);
    return dst;
}

// The helpers read sizes, formats and texels back from GL, so a test checks what was really stored
// and not just what the controller's fields claim.
class TextureTest : public zdtest::GLContextTest {
protected:
    QOpenGLFunctions_2_0 *f() { return zd::gl(); }

    struct Level {
        int width, height, format;
    };
    // Leaves the texture bound to the active unit. contents() relies on that, while a check of
    // what the controller bound must not call this between bind() and its query.
    Level level(GLuint texture)
    {
        Level l{0, 0, 0};
        f()->glBindTexture(GL_TEXTURE_2D, texture);
        f()->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &l.width);
        f()->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &l.height);
        f()->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &l.format);
        return l;
    }

    // Texture contents, packed rows of `bytesPerTexel`.
    std::vector<uint8_t> contents(GLuint texture, GLenum format, int bytesPerTexel)
    {
        // Also binds the texture, which glGetTexImage below needs because it reads from whatever
        // is bound.
        const Level l = level(texture);
        std::vector<uint8_t> out(size_t(l.width) * size_t(l.height) * size_t(bytesPerTexel));
        // The default pack alignment of 4 would pad rows and overrun the vector. An 18 by 5
        // luminance plane needs 90 bytes, but with rows padded to 20 GL would write up to byte 98.
        f()->glPixelStorei(GL_PACK_ALIGNMENT, 1);
        f()->glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, out.data());
        return out;
    }

    // Compares a texture with a plane given by pointer and stride.
    void expectPlane(GLuint texture, GLenum format, int bpt, const uint8_t *plane, int stride, int width, int height,
                     const char *what)
    {
        // The sizes are asserted first because the row comparison indexes both buffers by the
        // expected width and height. A failed ASSERT leaves only this helper; the calling test
        // goes on.
        const Level l = level(texture);
        ASSERT_EQ(l.width, width) << what;
        ASSERT_EQ(l.height, height) << what;
        const std::vector<uint8_t> tex = contents(texture, format, bpt);
        int mismatches = 0;
        // Stops after five differing rows so that one wrong stride does not flood the log.
        for (int y = 0; y < height && mismatches < 5; ++y) {
            // Texture rows are packed while plane rows lie stride bytes apart, so only width * bpt
            // bytes are compared and padding is ignored.
            if (std::memcmp(&tex[size_t(y) * size_t(width * bpt)], plane + size_t(y) * size_t(stride),
                            size_t(width * bpt))
                != 0) {
                ADD_FAILURE() << what << ": row " << y << " differs";
                ++mismatches;
            }
        }
    }
};

} // namespace

TEST_F(TextureTest, RingOfTwoSetsOverThreeUploads)
{
    VideoTextureController c(nullptr);
    QSignalSpy updated(&c, &TextureController::textureUpdated);
    AVFrame *frame = makeFrame(1920, 1080, AV_PIX_FMT_YUV420P);

    c.uploadAVFrame(frame, false);
    // Two sets of three planes: set s starts at index s * 3, so index 3 is the first plane of the
    // second set.
    ASSERT_EQ(c.textures.size(), 6u);
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(c.filledSets, 1);
    EXPECT_EQ(c.writeIndex, 1);
    EXPECT_EQ(c.lastWrittenSet, 0);
    // With a single filled set there is no older one to choose, so the set just written is bound.
    EXPECT_EQ(c.setToBind(), 0);
    EXPECT_EQ(level(c.textures[0]).width, 1920);
    EXPECT_EQ(level(c.textures[1]).width, 960);
    EXPECT_EQ(level(c.textures[2]).height, 540);
    EXPECT_EQ(level(c.textures[2]).format, GL_LUMINANCE);
    // The second set gets its storage only when it is first written.
    EXPECT_FALSE(c.allocated[3]);

    c.uploadAVFrame(frame, false);
    // The signal goes with new storage for a size or a reset, not with each upload, so filling the
    // second set does not emit it.
    EXPECT_EQ(updated.count(), 1);
    EXPECT_TRUE(c.allocated[3]);
    EXPECT_EQ(c.setToBind(), 0); // the older set once the ring is full
    // The third upload wraps round to set 0, which makes set 1 the older one.
    c.uploadAVFrame(frame, false);
    EXPECT_EQ(c.lastWrittenSet, 0);
    EXPECT_EQ(c.setToBind(), 1);
    c.bindNewestOnce = true;
    // Asking for the set does not use up the flag; bind() does. That is why the flag is false
    // after bind() and the answer goes back to set 1.
    EXPECT_EQ(c.setToBind(), 0);
    c.bind();
    GLint bound = 0;
    // GL_TEXTURE_BINDING_2D reports the active unit only, so unit 0, where the first plane is
    // expected, is selected before the query.
    f()->glActiveTexture(GL_TEXTURE0);
    f()->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), c.textures[0]);
    EXPECT_FALSE(c.bindNewestOnce);
    EXPECT_EQ(c.setToBind(), 1);
    c.unbind();
    f()->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);

    // A new size restarts the ring and makes new storage without a reset.
    AVFrame *small = makeFrame(640, 480, AV_PIX_FMT_YUV420P);
    c.uploadAVFrame(small, false);
    EXPECT_EQ(updated.count(), 2);
    // Had the ring not restarted, this would still be 2, and a set of the old size could be chosen
    // for binding.
    EXPECT_EQ(c.filledSets, 1);
    EXPECT_EQ(c.lastWrittenSet, 0);
    EXPECT_EQ(level(c.textures[0]).width, 640);
    // A pending reset does the same at the same size and is reported once.
    c.resetPending = true;
    c.uploadAVFrame(small, false);
    EXPECT_TRUE(c.wasReset);
    EXPECT_FALSE(c.resetPending);
    EXPECT_EQ(updated.count(), 3);
    // wasReset describes the latest upload only, so an ordinary upload at the same size clears it
    // again.
    c.uploadAVFrame(small, false);
    EXPECT_FALSE(c.wasReset);
    av_frame_free(&frame);
    av_frame_free(&small);
}

// Processor renderers by any of their names keep one set; a card rings two,
// its text naming LLVM (the shader compiler) included.
TEST_F(TextureTest, TextureSetsByRenderer)
{
    const struct {
        const char *renderer;
        int sets;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 1},
        {"softpipe", 1},
        {"Mesa DRI swrast", 1},
        {"Software Rasterizer", 1},
        {"GDI Generic", 1},
        {"ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0, D3D11)", 1},
        {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", 1},
        {"", 1},
        {nullptr, 1},
        {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", 2},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 2},
        {"NVIDIA GeForce GTX 1080/PCIe/SSE2", 2},
    };
    // Null and empty strings are held to one set, the same as a processor renderer.
    for (const auto &c : cases)
        EXPECT_EQ(zd::videoTextureSets(c.renderer), c.sets) << (c.renderer ? c.renderer : "(none)");
    // The tests draw with Mesa's processor renderer.
    EXPECT_EQ(zd::videoTextureSets(), 1) << reinterpret_cast<const char *>(f()->glGetString(GL_RENDERER));
}

TEST_F(TextureTest, PlaneLayoutsAndScaling)
{
    // uploadW and uploadH are the expected size of the first texture, which differs from the
    // frame's when the controller has to scale.
    struct Case {
        const char *name;
        int w, h;
        AVPixelFormat fmt;
        bool rgb;
        int uploadW, uploadH;
        int plane1Format; // 0: not allocated
        bool plane2;
    };
    // Sides that are not multiples of 8 are rounded down: 750 becomes 93 * 8 = 744 and 1001
    // becomes 1000. The 640 by 360 frame already fits and is uploaded unscaled.
    const Case cases[] = {
        {"planar", 1000, 750, AV_PIX_FMT_YUV420P, false, 1000, 744, GL_LUMINANCE, true},
        {"nv12", 1000, 750, AV_PIX_FMT_NV12, false, 1000, 744, GL_LUMINANCE_ALPHA, false},
        {"rgb", 1000, 750, AV_PIX_FMT_RGB24, true, 1000, 744, 0, false},
        {"nv12 even", 640, 360, AV_PIX_FMT_NV12, false, 640, 360, GL_LUMINANCE_ALPHA, false},
        {"odd width", 1001, 600, AV_PIX_FMT_YUV420P, false, 1000, 600, GL_LUMINANCE, true},
    };
    for (const Case &c : cases) {
        // A new controller for each case keeps the allocated flags of one layout from showing up
        // in the next.
        VideoTextureController t(nullptr);
        AVFrame *frame = makeFrame(c.w, c.h, c.fmt);
        t.uploadAVFrame(frame, c.rgb);
        ASSERT_EQ(t.textures.size(), 6u) << c.name;
        const Level l0 = level(t.textures[0]);
        EXPECT_EQ(l0.width, c.uploadW) << c.name;
        EXPECT_EQ(l0.height, c.uploadH) << c.name;
        EXPECT_EQ(l0.format, c.rgb ? GL_RGB : GL_LUMINANCE) << c.name;
        EXPECT_EQ(t.isNv12, c.fmt == AV_PIX_FMT_NV12) << c.name;
        // All six textures exist in every case, but only the planes a layout uses get storage:
        // three for planar, two for NV12, one for RGB.
        EXPECT_EQ(bool(t.allocated[1]), c.plane1Format != 0) << c.name;
        EXPECT_EQ(bool(t.allocated[2]), c.plane2) << c.name;
        if (c.plane1Format) {
            const Level l1 = level(t.textures[1]);
            EXPECT_EQ(l1.format, c.plane1Format) << c.name;
            // Chroma is half the uploaded size, not half the frame's: 1000 by 744 gives 500 by
            // 372, although the frame's own chroma has 375 rows.
            EXPECT_EQ(l1.width, c.uploadW / 2) << c.name;
            EXPECT_EQ(l1.height, c.uploadH / 2) << c.name;
        }
        // Scaled copies match the scaler's output in the frame's own format.
        if (c.uploadW != c.w || c.uploadH != c.h) {
            AVFrame *ref = swsReference(frame, c.uploadW, c.uploadH);
            expectPlane(t.textures[0], c.rgb ? GL_RGB : GL_LUMINANCE, c.rgb ? 3 : 1, ref->data[0], ref->linesize[0],
                        c.uploadW, c.uploadH, c.name);
            if (c.fmt == AV_PIX_FMT_NV12)
                expectPlane(t.textures[1], GL_LUMINANCE_ALPHA, 2, ref->data[1], ref->linesize[1], c.uploadW / 2,
                            c.uploadH / 2, c.name);
            av_frame_free(&ref);
        }
        av_frame_free(&frame);
    }
}

TEST_F(TextureTest, GlLimitScalesLargeFramesDown)
{
    // The limit is set through a free function, not on the controller, so it has to be in place
    // before the upload.
    zd::setMaxTextureSize(1024);
    VideoTextureController t(nullptr);
    AVFrame *frame = makeFrame(2000, 900, AV_PIX_FMT_YUV420P);
    t.uploadAVFrame(frame, false);
    EXPECT_EQ(level(t.textures[0]).width, 1024);
    // Each side is limited by itself, without keeping the aspect ratio. The width drops from 2000
    // to 1024; the height of 900 is under the limit and is only rounded down to 112 * 8 = 896.
    EXPECT_EQ(level(t.textures[0]).height, 896);
    EXPECT_EQ(t.scaledWidth, 1024);
    EXPECT_EQ(t.scaledHeight, 896);
    // Keeps the limit of 1024 from reaching later tests. The checks above use EXPECT, so this line
    // is reached even when one of them fails.
    zd::setMaxTextureSize(0);
    av_frame_free(&frame);
}

// The sizes here are multiples of 8, so nothing is scaled and the textures can be compared
// directly with the source planes.
TEST_F(TextureTest, RowsAtAnyStrideArriveExactly)
{
    struct Case {
        const char *name;
        int w, h;
        AVPixelFormat fmt;
        int align;
    };
    // RGB rows of 3000 bytes padded to 3008 or 3072 are not a whole number
    // of texels; 4-byte alignment of luminance rows is the unusual case.
    const Case cases[] = {{"rgb 8", 1000, 8, AV_PIX_FMT_RGB24, 8},
                          {"rgb 64", 1000, 8, AV_PIX_FMT_RGB24, 64},
                          {"rgb 1", 1000, 8, AV_PIX_FMT_RGB24, 1},
                          {"yuv 1", 1000, 8, AV_PIX_FMT_YUV420P, 1},
                          {"nv12 64", 1000, 8, AV_PIX_FMT_NV12, 64}};
    for (const Case &c : cases) {
        VideoTextureController t(nullptr);
        AVFrame *frame = makeFrame(c.w, c.h, c.fmt, c.align);
        const bool rgb = c.fmt == AV_PIX_FMT_RGB24;
        t.uploadAVFrame(frame, rgb);
        if (rgb) {
            expectPlane(t.textures[0], GL_RGB, 3, frame->data[0], frame->linesize[0], c.w, c.h, c.name);
        } else {
            expectPlane(t.textures[0], GL_LUMINANCE, 1, frame->data[0], frame->linesize[0], c.w, c.h, c.name);
            if (c.fmt == AV_PIX_FMT_NV12) {
                // NV12 chroma has one two-byte texel per U and V pair, so 500 texels cover a row
                // of 1000 bytes.
                expectPlane(t.textures[1], GL_LUMINANCE_ALPHA, 2, frame->data[1], frame->linesize[1], c.w / 2, c.h / 2,
                            c.name);
            } else {
                expectPlane(t.textures[1], GL_LUMINANCE, 1, frame->data[1], frame->linesize[1], c.w / 2, c.h / 2,
                            c.name);
                expectPlane(t.textures[2], GL_LUMINANCE, 1, frame->data[2], frame->linesize[2], c.w / 2, c.h / 2,
                            c.name);
            }
        }
        av_frame_free(&frame);
    }

    // A stride that is neither whole texels nor an alignment: the rows are
    // repacked a strip at a time, here three strips with a short last one.
    const int w = 1000, h = 200, stride = 3001;
    std::vector<uint8_t> rgbRows(size_t(stride) * size_t(h));
    // Each row starts 28 above the one before (3001 * 7 + 13 = 21020, which is 28 modulo 256), so
    // a row placed one too high or low is noticed.
    for (size_t i = 0; i < rgbRows.size(); ++i)
        rgbRows[i] = uint8_t((i * 7 + i / stride * 13) & 0xff);
    AVFrame *frame = av_frame_alloc();
    frame->width = w;
    frame->height = h;
    frame->format = AV_PIX_FMT_RGB24;
    // The frame only borrows the vector's memory. It has no reference-counted buffer, so
    // av_frame_free below releases the frame alone, and rgbRows must outlive the upload.
    frame->data[0] = rgbRows.data();
    frame->linesize[0] = stride;
    VideoTextureController t(nullptr);
    t.uploadAVFrame(frame, true);
    expectPlane(t.textures[0], GL_RGB, 3, rgbRows.data(), stride, w, h, "repacked");
    av_frame_free(&frame);
}

TEST_F(TextureTest, SynchroniserFramesAndFormatChanges)
{
    // A frame-set picture: rows padded to 4 bytes, chroma at half size.
    const int w = 36, h = 10;
    // Chroma rows are 18 samples padded to 20 bytes, and five of them make 100 bytes per plane.
    // Luma rows of 36 need no padding.
    std::vector<uint8_t> y(size_t(36 * h)), u(size_t(20 * h / 2)), v(size_t(20 * h / 2));
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = uint8_t(i);
    // U climbs from 100 to 199 while V falls from 200 to 101, so swapped chroma planes would not
    // match.
    for (size_t i = 0; i < u.size(); ++i) {
        u[i] = uint8_t(100 + i);
        v[i] = uint8_t(200 - i);
    }
    // No line sizes are set here, so the row lengths of 36 and 20 have to follow from the width.
    DecodedFrame frame;
    frame.planes[0] = y.data();
    frame.planes[1] = u.data();
    frame.planes[2] = v.data();
    frame.width = w;
    frame.height = h;
    VideoTextureController t(nullptr);
    t.uploadFrame(frame, false);
    // Neither 36 nor 10 is a multiple of 8, yet the full size is expected: this upload path does
    // not scale as uploadAVFrame does.
    expectPlane(t.textures[0], GL_LUMINANCE, 1, y.data(), 36, w, h, "Y");
    expectPlane(t.textures[1], GL_LUMINANCE, 1, u.data(), 20, w / 2, h / 2, "U");
    expectPlane(t.textures[2], GL_LUMINANCE, 1, v.data(), 20, w / 2, h / 2, "V");

    // Planar to NV12 at the same size: chroma storage becomes two-channel.
    VideoTextureController c(nullptr);
    AVFrame *planar = makeFrame(64, 32, AV_PIX_FMT_YUV420P);
    AVFrame *nv12 = makeFrame(64, 32, AV_PIX_FMT_NV12);
    c.uploadAVFrame(planar, false);
    c.uploadAVFrame(nv12, false);
    EXPECT_TRUE(c.wasReset);
    // The set is looked up through lastWrittenSet, so the check does not depend on where the ring
    // stands after the format change.
    EXPECT_EQ(level(c.textures[size_t(c.lastWrittenSet * 3 + 1)]).format, GL_LUMINANCE_ALPHA);
    // A frame format the textures cannot take is converted, not read raw.
    AVFrame *yuv444 = makeFrame(64, 32, AV_PIX_FMT_YUV444P);
    c.uploadAVFrame(yuv444, false);
    EXPECT_FALSE(c.isNv12);
    // A width of 32, half of 64, shows that the 4:4:4 chroma was reduced to 4:2:0. The third plane
    // is in use again after NV12, which had none.
    EXPECT_EQ(level(c.textures[size_t(c.lastWrittenSet * 3 + 2)]).width, 32);
    av_frame_free(&planar);
    av_frame_free(&nv12);
    av_frame_free(&yuv444);
}

TEST_F(TextureTest, DecodedOddSizedClipMatchesTheScaler)
{
    AVFrame *frame = decodeFirstFrame(zdtest::mediaPath("odd_1000x750.mp4"));
    // Decoding can return null, so this must be asserted before the size is read.
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->width, 1000);
    ASSERT_EQ(frame->height, 750);
    VideoTextureController t(nullptr);
    t.uploadAVFrame(frame, false);
    // 744 is 750 rounded down to a multiple of 8, which gives chroma planes of 500 by 372.
    AVFrame *ref = swsReference(frame, 1000, 744);
    expectPlane(t.textures[0], GL_LUMINANCE, 1, ref->data[0], ref->linesize[0], 1000, 744, "Y");
    expectPlane(t.textures[1], GL_LUMINANCE, 1, ref->data[1], ref->linesize[1], 500, 372, "U");
    av_frame_free(&ref);
    av_frame_free(&frame);
}

namespace {

// Bytes that end right before an inaccessible page: a read past them faults
// even inside the (uninstrumented) scaler.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one as the guard. With 4096-byte pages, 2002
        // bytes give 4096 + 4096 = 8192; a size of exactly one page also gives two.
        m_length = (size + page - 1) / page * page + page;
        m_base =
            static_cast<uint8_t *>(mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Only the last page is made inaccessible; the pages before it stay readable and writable.
        mprotect(m_base + m_length - page, page, PROT_NONE);
        // Placed so that the last byte touches the guard page. For 2002 bytes and 4096-byte pages
        // that is offset 2094. The start is therefore often unaligned, and a read before it is not
        // necessarily caught.
        m_data = m_base + m_length - page - size;
        std::memset(m_data, 0x55, size);
    }
    // Unmaps the guard page together with the data, so m_length must keep the full mapped length.
    ~GuardedBuffer() { munmap(m_base, m_length); }
    // A copy would unmap the same pages a second time.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() const { return m_data; }

private:
    uint8_t *m_base = nullptr;
    uint8_t *m_data = nullptr;
    size_t m_length = 0;
};

} // namespace

TEST_F(TextureTest, MalformedFramesAreRefusedBeforeTheScalerReadsThem)
{
    // Frames whose sizes need the scaler (odd, or above the GL limit) but
    // whose planes are shorter than a row, or missing: nothing may be read
    // outside the buffers the frame points to.
    struct Case {
        const char *name;
        int w, h;
        AVPixelFormat fmt;
        int shortPlane; // plane whose line size is half a row; -1 none
        // Plane whose data pointer is null while its line size stays normal; -1 none.
        int missingPlane;
    };
    const Case cases[] = {{"yuv short luma", 1001, 16, AV_PIX_FMT_YUV420P, 0, -1},
                          {"yuv short chroma", 1001, 16, AV_PIX_FMT_YUV420P, 2, -1},
                          {"nv12 short chroma", 1001, 16, AV_PIX_FMT_NV12, 1, -1},
                          {"rgb short", 1001, 16, AV_PIX_FMT_RGB24, 0, -1},
                          {"yuv no chroma", 1001, 16, AV_PIX_FMT_YUV420P, -1, 1},
                          {"nv12 no chroma", 1001, 16, AV_PIX_FMT_NV12, -1, 1}};
    for (const Case &c : cases) {
        int lines[4] = {0, 0, 0, 0};
        ASSERT_GE(av_image_fill_linesizes(lines, c.fmt, c.w), 0) << c.name;
        const int planes = av_pix_fmt_count_planes(c.fmt);
        // The buffers must live until the upload is done. They are held by pointer because
        // GuardedBuffer can be neither copied nor moved.
        std::vector<std::unique_ptr<GuardedBuffer>> store;
        AVFrame *frame = av_frame_alloc();
        frame->width = c.w;
        frame->height = c.h;
        frame->format = c.fmt;
        for (int p = 0; p < planes; ++p) {
            const int rows = p == 0 || c.fmt == AV_PIX_FMT_RGB24 ? c.h : (c.h + 1) / 2;
            // Halving leaves 500 of 1001 luma bytes, 250 of 501 planar chroma bytes or 1501 of
            // 3003 RGB bytes.
            frame->linesize[p] = p == c.shortPlane ? lines[p] / 2 : lines[p];
            // The buffer is sized by the shortened rows, so reading a full last row hits the guard
            // page. For short luma it holds 500 * 16 = 8000 bytes; row 15 starts at 7500 and 1001
            // bytes from there would end at 8501.
            store.push_back(std::make_unique<GuardedBuffer>(size_t(frame->linesize[p]) * size_t(rows)));
            frame->data[p] = p == c.missingPlane ? nullptr : store.back()->data();
        }
        VideoTextureController t(nullptr);
        t.uploadAVFrame(frame, c.fmt == AV_PIX_FMT_RGB24);
        // A refused frame must leave the ring empty; a read past a plane's end would already have
        // crashed the test.
        EXPECT_EQ(t.filledSets, 0) << c.name;
        av_frame_free(&frame);
    }
}

TEST_F(TextureTest, PlanarChromaInterleavedOnRequest)
{
    struct Case {
        const char *name;
        int w, h;
        AVPixelFormat fmt;
        int align;
        int uploadW, uploadH;
    };
    const Case cases[] = {
        {"planar", 64, 32, AV_PIX_FMT_YUV420P, 32, 64, 32},
        {"scaled to a multiple of 8", 70, 32, AV_PIX_FMT_YUV420P, 1, 64, 32},
        {"odd chroma width", 104, 16, AV_PIX_FMT_YUV420P, 1, 104, 16},
        // Interleaved a strip at a time: three strips, the last one short.
        {"several strips", 4096, 336, AV_PIX_FMT_YUV420P, 32, 4096, 336},
        {"converted 4:4:4", 64, 32, AV_PIX_FMT_YUV444P, 32, 64, 32},
        {"nv12", 64, 32, AV_PIX_FMT_NV12, 32, 64, 32},
    };
    for (const Case &c : cases) {
        VideoTextureController t(nullptr);
        // Set before the first upload, so the chroma storage is made with two channels from the
        // start.
        t.interleaveChroma = true;
        AVFrame *frame = makeFrame(c.w, c.h, c.fmt, c.align);
        t.uploadAVFrame(frame, false);
        // This flag describes how the chroma is stored and is true for NV12 input too, while
        // isNv12 describes the frame that came in.
        EXPECT_TRUE(t.chromaInterleaved) << c.name;
        EXPECT_EQ(t.isNv12, c.fmt == AV_PIX_FMT_NV12) << c.name;
        EXPECT_FALSE(t.allocated[2]) << c.name;
        // Asserted because the contents are read back below as two-byte texels.
        ASSERT_EQ(level(t.textures[1]).format, GL_LUMINANCE_ALPHA) << c.name;
        // U in the luminance, V in the alpha, sample for sample.
        AVFrame *planar = frame;
        if (c.fmt != AV_PIX_FMT_NV12) {
            planar = makeFrame(c.uploadW, c.uploadH, AV_PIX_FMT_YUV420P);
            // One call covers all the planar cases: it scales 70 to 64, converts 4:4:4 to 4:2:0,
            // and otherwise just passes the samples through.
            SwsContext *sws = sws_getContext(c.w, c.h, c.fmt, c.uploadW, c.uploadH, AV_PIX_FMT_YUV420P,
                                             SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            sws_scale(sws, frame->data, frame->linesize, 0, c.h, planar->data, planar->linesize);
            sws_freeContext(sws);
            // A row holds uploadW / 2 pairs of two bytes, so uploadW bytes; 64 by 32 gives 16 rows
            // of 64.
            std::vector<uint8_t> uv(size_t(c.uploadW) * size_t(c.uploadH / 2));
            for (int y = 0; y < c.uploadH / 2; ++y)
                for (int x = 0; x < c.uploadW / 2; ++x) {
                    // In a 64-wide picture, sample 3 of row 2 puts U at 2 * 64 + 6 = 134 and V at
                    // 135, the order in which luminance and alpha are read back.
                    uv[size_t(y * c.uploadW + 2 * x)] = planar->data[1][y * planar->linesize[1] + x];
                    uv[size_t(y * c.uploadW + 2 * x + 1)] = planar->data[2][y * planar->linesize[2] + x];
                }
            expectPlane(t.textures[1], GL_LUMINANCE_ALPHA, 2, uv.data(), c.uploadW, c.uploadW / 2, c.uploadH / 2,
                        c.name);
            // Freed only in this branch: for NV12, planar is the same pointer as frame, which is
            // freed at the end of the loop.
            av_frame_free(&planar);
        } else {
            expectPlane(t.textures[1], GL_LUMINANCE_ALPHA, 2, frame->data[1], frame->linesize[1], c.w / 2, c.h / 2,
                        c.name);
        }

        // A decoded frame set is planar again: the storage is made anew.
        std::vector<uint8_t> y(size_t(c.uploadW * c.uploadH), 16), u(size_t(c.uploadW * c.uploadH / 4), 90);
        // The chroma widths here (32, 52 and 2048) are multiples of 4, so the rows need no padding
        // and a quarter of the luma size is enough.
        DecodedFrame set;
        set.planes[0] = y.data();
        set.planes[1] = u.data();
        // The same buffer serves as U and V because only the storage format is checked, not the
        // contents.
        set.planes[2] = u.data();
        set.width = c.uploadW;
        set.height = c.uploadH;
        // interleaveChroma is still set, yet a frame set is stored as separate planes, so the
        // request applies to uploadAVFrame alone.
        t.uploadFrame(set, false);
        EXPECT_FALSE(t.chromaInterleaved) << c.name;
        // The change of storage restarts the ring; without that the count would be 2.
        EXPECT_EQ(t.filledSets, 1) << c.name;
        EXPECT_EQ(level(t.textures[1]).format, GL_LUMINANCE) << c.name;
        av_frame_free(&frame);
    }
}
