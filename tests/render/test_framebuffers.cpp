// Off-screen targets and the strategies built on them: read-back sizes and
// strides, image files, the framebuffer controller's saves and screenshots,
// the encoder plane controllers against a CPU conversion, and the unwrap
// strategy's read-back per new frame.
#include "RenderTestUtil.h"
#include "core/Config.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/RgbaToNv12.h"
#include "media/encoder/VideoEncoder.h"
#include "media/events/EventQueue.h"
#include "render/BaseDrawer.h"
#include "render/Framebuffer.h"
#include "render/FramebufferRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/ShaderInstance.h"
#include "render/UnwrapBuilders.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QImageReader>
#include <QOpenGLFunctions>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

using zdtest::render::FramePtr;
using zdtest::render::rgbFrame;

QOpenGLFunctions *fbo()
{
    return QOpenGLContext::currentContext()->functions();
}

// Fills colour attachment `index` of the bound framebuffer with one grey value.
void clearAttachment(Framebuffer &target, int index, float value)
{
    target.bind();
    const GLenum buffers[3] = {GL_NONE, GL_NONE, GL_NONE};
    GLenum draw[3];
    std::copy(buffers, buffers + 3, draw);
    draw[index] = GLenum(GL_COLOR_ATTACHMENT0 + index);
    zd::gl()->glDrawBuffers(index + 1, draw);
    zd::gl()->glClearColor(value, value, value, 1.0f);
    zd::gl()->glClear(GL_COLOR_BUFFER_BIT);
    zd::gl()->glDrawBuffer(GL_COLOR_ATTACHMENT0);
    fbo()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A drawer whose item may be recording its view and which keeps every
// picture handed to its encoder.
class RecordingDrawer : public BaseDrawer {
public:
    bool viewEncoding() const override { return encoding; }
    bool frameEncodingPending() const override { return pending; }
    void encodeVideoPacket(const uchar *rgb, int width, int height) override
    {
        packets.emplace_back(rgb, rgb + size_t(width) * size_t(height) * 3);
    }
    bool encoding = false;
    bool pending = false;
    std::vector<std::vector<uchar>> packets;
};

// A horizontal and vertical colour ramp: smooth, so chroma subsampling of
// it is the same whichever way the 2x2 blocks are averaged.
FramePtr ramp(int w, int h)
{
    return rgbFrame(w, h, [=](int x, int y) {
        return std::array<uint8_t, 3>{uint8_t(40 + 170 * x / w), uint8_t(200 - 150 * y / h),
                                      uint8_t(60 + 120 * (x + y) / (w + h))};
    });
}

class Framebuffers : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
        saved = Config::instance()->unwrapSettings();
        viewport.setRect(0, 0, 1000, 1000);
        viewport.setDrawer(&drawer);
    }
    void TearDown() override
    {
        Config::instance()->setUnwrapSettings(saved);
        zdtest::GLContextTest::TearDown();
    }
    void setClass(int unwrapClass, int w = 2048, int h = 1024)
    {
        UnwrapSettings s = saved;
        s.class_ = unwrapClass;
        s.width = w;
        s.height = h;
        Config::instance()->setUnwrapSettings(s);
    }
    // A plain strategy showing `frame` upright over the whole target.
    PlainRenderController *innerShowing(AVFrame *frame)
    {
        auto *inner = new PlainRenderController(&drawer);
        inner->firstShader()->setAspectScaleShift(1, 1, 1, 0, 0);
        inner->setFrames(-1, {frame}, true);
        return inner;
    }

    UnwrapSettings saved;
    RecordingDrawer drawer;
    Viewport viewport;
};

} // namespace

TEST_F(Framebuffers, ReadBackSizesAndHostBuffer)
{
    FramebufferRGB rgb;
    ASSERT_TRUE(rgb.create(4, 2));
    clearAttachment(rgb, 0, 0.5f);
    const uchar *first = rgb.readBack(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rgb.hostBufferSize, 24u);
    EXPECT_EQ(int(first[0]), 128);
    EXPECT_EQ(int(first[23]), 128);
    EXPECT_EQ(rgb.readBack(0), first) << "same size, same buffer";
    EXPECT_EQ(rgb.readBack(3), nullptr);

    // Odd widths come back as packed rows: 5 pixels of 3 bytes, no padding.
    FramebufferRGB odd;
    ASSERT_TRUE(odd.create(5, 3));
    clearAttachment(odd, 0, 1.0f);
    const uchar *p = odd.readBack(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(odd.hostBufferSize, 45u);
    EXPECT_TRUE(std::all_of(p, p + 45, [](uchar b) { return b == 255; }));

    // An RGB texture read back as one luminance byte per pixel.
    FramebufferRGB grey;
    grey.setFormat(GL_RGB, GL_LUMINANCE, GL_UNSIGNED_BYTE, 1);
    ASSERT_TRUE(grey.create(4, 2));
    GLint internal = 0;
    zd::gl()->glBindTexture(GL_TEXTURE_2D, grey.textures[0]);
    zd::gl()->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    EXPECT_TRUE(internal == GL_RGB || internal == GL_RGB8) << internal;
    clearAttachment(grey, 0, 0.25f);
    ASSERT_NE(grey.readBack(0), nullptr);
    EXPECT_EQ(grey.hostBufferSize, 8u);
}

TEST_F(Framebuffers, PlaneTargetsAttachSeveralTextures)
{
    FramebufferYUV planes;
    planes.textureCount = 2;
    planes.setFormat(GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1);
    ASSERT_TRUE(planes.create(8, 4));
    EXPECT_NE(planes.textures[1], 0u);
    EXPECT_EQ(planes.textures[2], 0u);
    planes.bind();
    GLint attached = 0;
    fbo()->glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1,
                                                 GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    EXPECT_EQ(GLuint(attached), planes.textures[1]);
    clearAttachment(planes, 0, 0.0f);
    clearAttachment(planes, 1, 1.0f);
    EXPECT_EQ(int(planes.readBack(1)[0]), 255);
    EXPECT_EQ(int(planes.readBack(0)[0]), 0);

    // Straight into a strided destination (a media-library plane).
    std::vector<uchar> strided(16 * 4, 7);
    ASSERT_TRUE(planes.readTexture(strided.data(), 1, 16));
    EXPECT_EQ(int(strided[0]), 255);
    EXPECT_EQ(int(strided[7]), 255);
    EXPECT_EQ(int(strided[8]), 7) << "padding left alone";
    EXPECT_EQ(int(strided[16]), 255);
    EXPECT_FALSE(planes.readTexture(strided.data(), 1, 4)) << "stride shorter than a row";
}

TEST_F(Framebuffers, PairTakesTurnsAtOneAttachment)
{
    FramebufferRGBPair pair({{"pair: frame buffer is broken", "pair: ", true}, {}, nullptr});
    ASSERT_TRUE(pair.create(6, 2));
    ASSERT_NE(pair.texture(1), 0u);
    EXPECT_EQ(pair.texture(2), 0u);
    const auto attachedAt = [&](GLenum attachment) {
        pair.bind();
        GLint name = 0;
        fbo()->glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                                     &name);
        fbo()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return GLuint(name);
    };
    EXPECT_EQ(pair.attached(), 0);
    EXPECT_EQ(attachedAt(GL_COLOR_ATTACHMENT0), pair.texture(0));
    EXPECT_EQ(attachedAt(GL_COLOR_ATTACHMENT1), 0u) << "the other texture is sampled, never drawn into";
    clearAttachment(pair, 0, 0.25f);

    // The bound framebuffer stays bound across a switch.
    GLuint other = 0;
    fbo()->glGenFramebuffers(1, &other);
    fbo()->glBindFramebuffer(GL_FRAMEBUFFER, other);
    EXPECT_TRUE(pair.attach(1));
    GLint bound = 0;
    zd::gl()->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(GLuint(bound), other);
    fbo()->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    fbo()->glDeleteFramebuffers(1, &other);
    EXPECT_EQ(pair.attached(), 1);
    EXPECT_EQ(attachedAt(GL_COLOR_ATTACHMENT0), pair.texture(1));
    clearAttachment(pair, 0, 1.0f);

    // Each texture read straight from the mapped pixel buffer, packed rows.
    for (const auto &k : {std::make_pair(0, 64), std::make_pair(1, 255)}) {
        std::vector<uchar> seen;
        ASSERT_TRUE(pair.readMapped(k.first, [&](const uchar *p) { seen.assign(p, p + 6 * 2 * 3); }));
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](uchar b) { return int(b) == k.second; }))
            << "texture " << k.first << " first byte " << int(seen.front());
    }
    // Read in another layout than the target's own: four bytes a pixel.
    std::vector<uchar> bgra(6 * 2 * 4, 7);
    ASSERT_TRUE(pair.readTexture(bgra.data(), 1, GL_BGRA, GL_UNSIGNED_BYTE, 4));
    EXPECT_EQ(int(bgra[0]), 255);
    EXPECT_EQ(int(bgra.back()), 255);
    EXPECT_FALSE(pair.readMapped(2, [](const uchar *) { ADD_FAILURE() << "nothing to read"; }));
}

TEST_F(Framebuffers, ImageFiles)
{
    QTemporaryDir dir;
    FramebufferYUV grey;
    ASSERT_TRUE(grey.create(8, 4)) << "luminance targets render in the compatibility profile";
    clearAttachment(grey, 0, 0.5f);
    const QString png = dir.filePath("grey.png");
    ASSERT_TRUE(grey.saveImage(0, png));
    QImageReader reader(png);
    const QImage read = reader.read();
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.size(), QSize(8, 4));
    EXPECT_TRUE(read.isGrayscale());
    EXPECT_EQ(read.depth(), 8);
    EXPECT_EQ(qGray(read.pixel(3, 2)), 128);

    grey.writesImageFile = false;
    const QString none = dir.filePath("none.png");
    EXPECT_TRUE(grey.saveImage(0, none));
    EXPECT_FALSE(QFile::exists(none));

    // A file that cannot be written is reported and leaves nothing behind.
    grey.writesImageFile = true;
    EXPECT_FALSE(grey.saveImage(0, dir.filePath("missing/dir/x.png")));
}

namespace {

// Hands the mapped pixels of a read-back, with or without a save's lines, to
// a probe while the pixel buffer is still mapped.
class ProbedFramebuffer : public FramebufferRGB {
public:
    bool read(bool saving, const std::function<void(const uchar *)> &probe)
    {
        return readThroughPixelBuffer(0, saving, probe);
    }
};

} // namespace

TEST_F(Framebuffers, SaveNamesErrorsLeftAfterASuccessfulMap)
{
    ProbedFramebuffer target;
    ASSERT_TRUE(target.create(4, 2));
    // An error raised while mapped stands for one the unmapping leaves.
    const auto raise = [](const uchar *) { zd::gl()->glEnable(GLenum(0xFFFF)); };
    {
        zdtest::render::LogCapture log;
        EXPECT_TRUE(target.read(true, raise));
        EXPECT_EQ(log.messages().filter("Framebuffer::saveImage").join('\n').toStdString(),
                  "Framebuffer::saveImage: OpenGL error: " + std::to_string(GL_INVALID_ENUM));
    }
    {
        // A plain read-back names them only when the map failed.
        zdtest::render::LogCapture log;
        EXPECT_TRUE(target.read(false, raise));
        EXPECT_EQ(log.messages().filter("Framebuffer::saveImage").join('\n').toStdString(), "");
        for (int i = 0; i < 8 && zd::gl()->glGetError() != GL_NO_ERROR; ++i) {}
    }
}

TEST_F(Framebuffers, ControllerOutputScaleAndRotation)
{
    FramebufferRenderController c(&drawer, 2048, 1024, 2);
    const auto s = c.outputScale();
    EXPECT_FLOAT_EQ(s.first, 1.0f);
    EXPECT_FLOAT_EQ(s.second, 2.0f);
    viewport.setRect(0, 0, 4000, 1000);
    EXPECT_FLOAT_EQ(c.outputScale().first, 2.0f);
    // A plain output shader has no rotation to set.
    auto *plain = new PlainShader(false, false);
    c.setInnerController(new PlainRenderController(&drawer), plain);
    QMatrix4x4 turn;
    turn.rotate(30, 0, 0, 1);
    c.setRotationMatrix(turn);
    auto *unwarp = new UnwarpShader;
    c.setInnerController(c.releaseInner(), unwarp);
    c.setRotationMatrix(turn);
    EXPECT_EQ(unwarp->rotationMatrix, turn);
}

TEST_F(Framebuffers, ControllerReadsBackOnlyWhatIsWanted)
{
    FramePtr red = rgbFrame(16, 8, [](int, int) { return std::array<uint8_t, 3>{255, 0, 0}; });
    struct Case {
        const char *name;
        bool outputShader;
        uchar expectedFirstByte; // red stays red; swapped it is blue
    };
    for (const Case &k : {Case{"no output shader: texture 0", false, 255}, Case{"output shader: texture 1", true, 0}}) {
        SCOPED_TRACE(k.name);
        drawer.packets.clear();
        drawer.pending = true;
        FramebufferRenderController c(&drawer, 16, 8, 2);
        ShaderInstance *swap = nullptr;
        if (k.outputShader) {
            swap = new PlainShader(false, false);
            swap->rgbTexture = 1.0f;
            swap->setAspectScaleShift(1, 1, 1, 0, 0);
            swap->setColorMatrices({1});
        }
        c.setInnerController(innerShowing(red.get()), swap);
        c.setFrames(-1, {red.get()}, true);
        c.render();
        c.render(); // no new frame: nothing read
        ASSERT_EQ(drawer.packets.size(), 1u);
        EXPECT_EQ(c.readBackCount(), 1);
        EXPECT_EQ(drawer.packets.front().size(), 16u * 8u * 3u);
        EXPECT_EQ(drawer.packets.front()[0], k.expectedFirstByte);
        EXPECT_EQ(c.currentTextureIndex(), k.outputShader ? 1 : 0);
    }

    // Nothing pending (no encoder, no save): a new frame is not read back,
    // and while the view is being encoded the picture is not wanted either.
    for (bool encoding : {false, true}) {
        drawer.packets.clear();
        drawer.pending = encoding;
        drawer.encoding = encoding;
        FramebufferRenderController c(&drawer, 16, 8, 1);
        c.setInnerController(innerShowing(red.get()), nullptr);
        c.setFrames(-1, {red.get()}, true);
        c.render();
        EXPECT_EQ(c.readBackCount(), 0) << encoding;
        EXPECT_TRUE(drawer.packets.empty());
    }
    drawer.encoding = drawer.pending = false;
}

TEST_F(Framebuffers, ScreenshotRequestWaitsForAnInnerStrategy)
{
    FramePtr grey = rgbFrame(16, 8, [](int, int) { return std::array<uint8_t, 3>{90, 90, 90}; });
    FramebufferRenderController c(&drawer, 16, 8, 2);
    QString written;
    int shots = 0;
    c.setScreenshotWriter([&](const uchar *rgb, int w, int h, const QString &path, bool thumbnail) {
        ++shots;
        written = path;
        EXPECT_EQ(w, 16);
        EXPECT_EQ(h, 8);
        EXPECT_TRUE(thumbnail);
        EXPECT_EQ(int(rgb[0]), 90);
    });
    c.requestSave("/tmp/shot.jpg", true);
    EXPECT_EQ(shots, 0) << "no inner strategy: only recorded";
    c.setInnerController(innerShowing(grey.get()), nullptr);
    c.setFrames(-1, {grey.get()}, true);
    c.render();
    EXPECT_EQ(shots, 1);
    EXPECT_EQ(written, QStringLiteral("/tmp/shot.jpg"));
    c.setFrames(-1, {grey.get()}, true);
    c.render();
    EXPECT_EQ(shots, 1) << "one request, one picture";
    EXPECT_TRUE(drawer.packets.empty());
}

TEST_F(Framebuffers, BaseSaveFrameWritesJpegWithItsEvent)
{
    QTemporaryDir dir;
    FramePtr blue = rgbFrame(10, 6, [](int, int) { return std::array<uint8_t, 3>{0, 0, 255}; });
    PlainRenderController plain(&drawer);
    EventQueue *events = EventQueue::instance();
    const QString path = dir.filePath("frame.jpg");
    // Width 10: rows of 30 bytes, not a multiple of 4.
    std::vector<uchar> rows(10 * 6 * 3);
    for (size_t i = 0; i < rows.size(); i += 3)
        rows[i + 2] = 255;
    plain.saveFrame(rows.data(), 10, 6, path);
    EXPECT_EQ(events->lastSaveResult.load(), 1);
    const QImage read(path);
    ASSERT_EQ(read.size(), QSize(10, 6));
    EXPECT_GT(qBlue(read.pixel(9, 5)), 200);
    EXPECT_LT(qRed(read.pixel(9, 5)), 40);
    plain.saveFrame(rows.data(), 10, 6, dir.filePath("no/such/dir.jpg"));
    EXPECT_EQ(events->lastSaveResult.load(), 0);
    // An empty path goes to the encoder.
    plain.saveFrame(rows.data(), 10, 6, QString());
    EXPECT_EQ(drawer.packets.size(), 1u);
}

TEST_F(Framebuffers, PlaneSizesByClass)
{
    // The targets come with the first frame drawn on the GPU, not before.
    FramePtr picture = ramp(64, 32);
    const auto drawOnce = [&](FramebufferRenderController_YUV &c) {
        c.setInnerController(innerShowing(picture.get()), new PlainShader(false, false));
        EXPECT_EQ(c.picture().framebufferObject, 0u);
        EXPECT_EQ(c.planeY().framebufferObject, 0u);
        c.setFrames(-1, {picture.get()}, true);
        c.render();
    };
    setClass(2);
    FramebufferRenderController_YUV yuv(&drawer, 3840, 2160, 2);
    drawOnce(yuv);
    EXPECT_EQ(yuv.planeU().width, 1920);
    EXPECT_EQ(yuv.planeU().height, 1080);
    EXPECT_EQ(yuv.planeV().width, 1920);
    EXPECT_EQ(yuv.planeUV().framebufferObject, 0u);
    EXPECT_TRUE(yuv.planeY().isComplete());
    EXPECT_TRUE(yuv.picture().isComplete());

    setClass(3);
    FramebufferRenderController_NV12 none(&drawer, 640, 0, 2);
    drawOnce(none);
    EXPECT_EQ(none.picture().framebufferObject, 0u);
    EXPECT_EQ(none.planeY().framebufferObject, 0u);
    EXPECT_EQ(none.planeUV().framebufferObject, 0u);

    // Odd sizes: the chroma planes cover the last column and row, as the
    // media library's do.
    FramebufferRenderController_NV12 odd(&drawer, 1001, 501, 2);
    drawOnce(odd);
    EXPECT_EQ(odd.planeUV().width, 501);
    EXPECT_EQ(odd.planeUV().height, 251);
    EXPECT_EQ(odd.planeUV().bytesPerPixel, 2);
}

namespace {

// What the encoder would get from the CPU path: the same RGB picture
// through swscale to planar 4:2:0, video range.
FramePtr cpuPlanes(const uchar *rgb, int w, int h)
{
    FramePtr out = zdtest::render::newFrame(w, h, AV_PIX_FMT_YUV420P);
    SwsContext *sws = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    const uint8_t *src[1] = {rgb};
    const int stride[1] = {w * 3};
    sws_scale(sws, src, stride, 0, h, out->data, out->linesize);
    sws_freeContext(sws);
    return out;
}

double meanAbsDiff(const uint8_t *a, int strideA, const uint8_t *b, int strideB, int w, int h)
{
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            sum += std::abs(int(a[y * strideA + x]) - int(b[y * strideB + x]));
    return sum / double(w * h);
}

} // namespace

TEST_F(Framebuffers, GpuPlanesMatchCpuConversion)
{
    // Odd width: the chroma planes are 51 wide, the frame's strides are
    // padded; a stride mistake shears every row.
    constexpr int kW = 101, kH = 64;
    FramePtr picture = ramp(kW, kH);
    for (int unwrapClass : {2, 3}) {
        SCOPED_TRACE(unwrapClass);
        setClass(unwrapClass, kW, kH);
        drawer.encoding = true;
        std::unique_ptr<FramebufferRenderController_YUV> c;
        if (unwrapClass == 3)
            c = std::make_unique<FramebufferRenderController_NV12>(&drawer, kW, kH, 2);
        else
            c = std::make_unique<FramebufferRenderController_YUV>(&drawer, kW, kH, 2);
        auto *copy = new PlainShader(false, false);
        copy->rgbTexture = 1.0f;
        c->setInnerController(innerShowing(picture.get()), copy);
        c->setFrames(-1, {picture.get()}, true);
        c->render();
        c->render(); // the same frame set: not submitted again
        c->waitForEncoder();
        EXPECT_EQ(c->submittedFrames(), 1);
        const AVFrame *gpu = c->frame();
        ASSERT_NE(gpu, nullptr);

        // The RGB picture the planes were made from, top row first.
        auto &rgbTarget = const_cast<FramebufferRGB &>(c->picture());
        const uchar *bottomUp = rgbTarget.readBack(0);
        ASSERT_NE(bottomUp, nullptr);
        std::vector<uchar> topDown(size_t(kW) * kH * 3);
        for (int y = 0; y < kH; ++y)
            std::memcpy(&topDown[size_t(y) * kW * 3], bottomUp + size_t(kH - 1 - y) * kW * 3, size_t(kW) * 3);
        FramePtr cpu = cpuPlanes(topDown.data(), kW, kH);

        const double y = meanAbsDiff(gpu->data[0], gpu->linesize[0], cpu->data[0], cpu->linesize[0], kW, kH);
        const int cw = (kW + 1) / 2, ch = (kH + 1) / 2;
        double u, v;
        if (unwrapClass == 3) {
            std::vector<uint8_t> us(size_t(cw) * ch), vs(size_t(cw) * ch);
            for (int r = 0; r < ch; ++r)
                for (int x = 0; x < cw; ++x) {
                    us[size_t(r) * cw + x] = gpu->data[1][r * gpu->linesize[1] + 2 * x];
                    vs[size_t(r) * cw + x] = gpu->data[1][r * gpu->linesize[1] + 2 * x + 1];
                }
            u = meanAbsDiff(us.data(), cw, cpu->data[1], cpu->linesize[1], cw, ch);
            v = meanAbsDiff(vs.data(), cw, cpu->data[2], cpu->linesize[2], cw, ch);
        } else {
            u = meanAbsDiff(gpu->data[1], gpu->linesize[1], cpu->data[1], cpu->linesize[1], cw, ch);
            v = meanAbsDiff(gpu->data[2], gpu->linesize[2], cpu->data[2], cpu->linesize[2], cw, ch);
        }
        qInfo() << "class" << unwrapClass << "mean absolute difference Y" << y << "U" << u << "V" << v;
        EXPECT_LE(y, 2.0);
        EXPECT_LE(u, 2.0);
        EXPECT_LE(v, 2.0);
    }
    drawer.encoding = false;
}

TEST_F(Framebuffers, PlanesAreNotReadWhileTheViewIsNotEncoded)
{
    // NV12: nothing read back and nothing submitted until an encoder output
    // runs; then every new frame set.
    setClass(3, 64, 32);
    FramePtr frame = ramp(64, 32);
    FramebufferRenderController_NV12 nv12(&drawer, 64, 32, 2);
    nv12.setInnerController(innerShowing(frame.get()), new PlainShader(false, false));
    nv12.setFrames(-1, {frame.get()}, true);
    nv12.render();
    EXPECT_EQ(nv12.submittedFrames(), 0);
    EXPECT_EQ(nv12.frame(), nullptr);
    drawer.pending = true;
    nv12.setFrames(-1, {frame.get()}, true);
    nv12.render();
    nv12.waitForEncoder();
    EXPECT_EQ(nv12.submittedFrames(), 1);
    drawer.pending = false;

    setClass(2, 64, 32);
    FramePtr picture = ramp(64, 32);
    drawer.encoding = false;
    FramebufferRenderController_YUV c(&drawer, 64, 32, 2);
    c.setInnerController(innerShowing(picture.get()), new PlainShader(false, false));
    c.setFrames(-1, {picture.get()}, true);
    c.render();
    EXPECT_EQ(c.submittedFrames(), 0);
    // The planes were still drawn.
    auto &y = const_cast<FramebufferYUV &>(c.planeY());
    const uchar *luma = y.readBack(0);
    ASSERT_NE(luma, nullptr);
    EXPECT_GT(int(luma[0]), 16);
}

TEST_F(Framebuffers, UnwrapBuilders)
{
    UnwrapSettings s = saved;
    s.width = 256;
    s.height = 128;
    Config::instance()->setUnwrapSettings(s);
    std::unique_ptr<FramebufferRenderController_YUV> sharpened(
        drawer.createSharpenedUnwrapController<FramebufferRenderController_YUV>(2, 0));
    auto *middle = dynamic_cast<FramebufferRenderController *>(sharpened->inner());
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->renderType, 3);
    EXPECT_NE(dynamic_cast<SemispheresRenderController *>(middle->inner()), nullptr);
    EXPECT_EQ(sharpened->output()->type(), 1) << "sharpening plain shader";
    EXPECT_EQ(middle->output()->type(), 5) << "unwarp shader";

    std::unique_ptr<FramebufferRenderController> rgb(
        drawer.createUnwrapController<FramebufferRenderController>(1, 0, true, true));
    auto *inner = dynamic_cast<SemispheresRenderController *>(rgb->inner());
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->suppressStitching);
    EXPECT_EQ(rgb->outputWidth(), 256);
    EXPECT_EQ(rgb->output()->colorMatrixIds(), QVector<int>{0});
}

namespace {

class Unwrap : public Framebuffers {
protected:
    void SetUp() override
    {
        Framebuffers::SetUp();
        auto source = std::make_shared<Source>();
        auto profile = std::make_shared<Profile>(QStringLiteral("dual"), 1);
        source->profile = profile;
        source->dynamicSettings.sourceDynamicStitch = 0;
        source->dynamicSettings.sourceColor = 0;
        drawer.m_source = source;
        frame = zdtest::render::newFrame(128, 64, AV_PIX_FMT_YUV420P);
        for (int p = 0; p < 3; ++p)
            std::memset(frame->data[p], p ? 128 : 100, size_t(frame->linesize[p]) * (p ? 32 : 64));
    }
    FramePtr frame;
};

} // namespace

TEST_F(Unwrap, ReadsBackOncePerNewFrame)
{
    setClass(0, 64, 32);
    struct Case {
        int renderType;
        int readBacks;
    };
    for (const Case &k : {Case{0, 0}, Case{1, 1}, Case{2, 1}}) {
        SCOPED_TRACE(k.renderType);
        zdtest::render::LogCapture log;
        SemispheresUnwarpRenderController c(&drawer, 64, 32, k.renderType);
        c.setFrames(-1, {frame.get()}, false);
        c.render();
        c.render();
        c.waitForConversion();
        EXPECT_EQ(c.readBackCount(), k.readBacks);
        // Each read-back step says so, also one with nothing new to read.
        EXPECT_EQ(log.messages().filter("void SemispheresUnwarpRenderController::saveImage()").size(),
                  k.readBacks ? 2 : 0);
    }
}

TEST_F(Unwrap, CameraPhiTurnsAboutTheVerticalAxis)
{
    // phi only adds a turn about z at the end: 270 - phi degrees.
    const QVector3D up(-1, 0, 0);
    const QMatrix4x4 zero = SemispheresUnwarpRenderController::initialRotation(up, 0.0f);
    const QMatrix4x4 ninety = SemispheresUnwarpRenderController::initialRotation(up, 90.0f);
    QMatrix4x4 back;
    back.rotate(90.0f, 0, 0, 1);
    EXPECT_TRUE(qFuzzyCompare(ninety * back, zero)) << "phi 90 is a quarter turn less than phi 0";
    QMatrix4x4 z270;
    z270.rotate(270.0f, 0, 0, 1);
    const QMatrix4x4 phiFree = zero * z270.inverted();
    EXPECT_TRUE(qFuzzyCompare(SemispheresUnwarpRenderController::initialRotation(up, 270.0f), phiFree));
}

TEST_F(Unwrap, Nv12ClassChangeWritesInsideItsBuffers)
{
    // Built for class 0, switched to 3 while it lives: four bytes a pixel
    // are read and turned into NV12. Under AddressSanitizer any write past
    // a buffer ends the test.
    setClass(0, 64, 32);
    SemispheresUnwarpRenderController c(&drawer, 64, 32, 2);
    c.setFrames(-1, {frame.get()}, false);
    c.render();
    setClass(3, 64, 32);
    c.setFrames(-1, {frame.get()}, false);
    c.render();
    c.waitForConversion();
    setClass(0, 64, 32);
    c.setFrames(-1, {frame.get()}, false);
    c.render();
    c.waitForConversion();
    EXPECT_EQ(c.readBackCount(), 3);
}

// A picture read back for an output that the user stops while it is
// converted on the pool, and that reaches the encoder only once the next
// output has opened, goes into neither: it belongs to the stopped one.
// Before, the read-back carried no output and went into the next.
TEST_F(Unwrap, APictureReadBackForAStoppedOutputGoesIntoNoLaterOne)
{
    setClass(0, 64, 32);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EditorSettings *settings = EditorSettings::instance();
    settings->setConvertingType(EditorSettings::LIBX264_CODEC);
    settings->setGenerateThirtyFps(false);
    VideoEncoder *encoder = VideoEncoder::instance();
    encoder->streaming = false;
    encoder->paused = false;
    encoder->setInputTimeBase({1, 1000});
    EncoderController *c = EncoderController::instance();
    c->setEncodingRequested(true);
    zdtest::render::FramePtr picture = zdtest::render::newFrame(64, 32, AV_PIX_FMT_YUV420P);
    for (int p = 0; p < 3; ++p)
        std::memset(picture->data[p], p ? 128 : 90, size_t(picture->linesize[p]) * (p ? 16 : 32));
    // Opens an output as the player does, with pictures of its own until
    // the encoder takes them.
    int64_t pts = 0;
    const auto openOutput = [&](const QString &name) {
        c->startEncode(dir.filePath(name));
        c->onStreamOpened();
        const int before = encoder->picturesTaken();
        return zdtest::waitFor(
            [&] {
                picture->pts = pts += 50;
                c->submitFrame(picture.get(), 1.0f);
                return encoder->isActive() && encoder->picturesTaken() > 0 && encoder->picturesTaken() != before;
            },
            30000);
    };
    ASSERT_TRUE(openOutput(QStringLiteral("first.mp4")));

    // The pool is held while the read-back waits for its conversion.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gateChanged.notify_all();
    };
    const auto restore = qScopeGuard([&] {
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
        c->finalizeEncoder(true);
        c->waitForOutputSteps();
        c->setEncodingRequested(false);
        encoder->setInputTimeBase({0, 0});
    });
    pool->start([&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
    });
    SemispheresUnwarpRenderController unwrap(&drawer, 64, 32, 2);
    // Before the strategy goes: it waits for its conversion.
    const auto opens = qScopeGuard([&] { release(); });
    frame->pts = 1000000; // later than any picture of the next output
    unwrap.setFrames(-1, {frame.get()}, false);
    unwrap.render();
    ASSERT_EQ(unwrap.readBackCount(), 1);

    c->finalizeEncoder(true);
    ASSERT_TRUE(openOutput(QStringLiteral("second.mp4")));
    const int taken = encoder->picturesTaken();
    release();
    unwrap.waitForConversion();
    EXPECT_EQ(encoder->picturesTaken(), taken) << "the stopped output's picture went into the next one";
}

namespace {

// The unwrap strategy's read-back target as it stands, RGB rows.
std::vector<uchar> readBackTarget(const SemispheresUnwarpRenderController &c)
{
    std::vector<uchar> pixels(size_t(c.outputWidth()) * size_t(c.outputHeight()) * 3);
    auto *f = zd::gl();
    f->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    f->glBindTexture(GL_TEXTURE_2D, c.pictureTexture());
    f->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    f->glBindTexture(GL_TEXTURE_2D, 0);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return pixels;
}

} // namespace

TEST_F(Unwrap, ReadBackFollowsARotationChange)
{
    // The read-back keeps the source coordinates of each pixel between
    // frames; a new rotation must give what a strategy started with it gives.
    setClass(0, 64, 32);
    const FramePtr picture = ramp(128, 64);
    auto renderOnce = [&](SemispheresUnwarpRenderController &c) {
        c.setFrames(-1, {picture.get()}, true);
        c.render();
        c.waitForConversion();
        return readBackTarget(c);
    };
    SemispheresUnwarpRenderController changed(&drawer, 64, 32, 2);
    QMatrix4x4 turned = changed.outputRotation();
    turned.rotate(35.0f, 1.0f, 0.5f, 0.0f);
    const std::vector<uchar> before = renderOnce(changed);
    changed.setRotationMatrix(turned);
    const std::vector<uchar> after = renderOnce(changed);

    SemispheresUnwarpRenderController fresh(&drawer, 64, 32, 2);
    fresh.setRotationMatrix(turned);
    EXPECT_EQ(after, renderOnce(fresh));
    EXPECT_NE(after, before) << "the turn must show in the picture";
}

// An output wider than any texture and too large for a pixel buffer: the
// targets cannot be made, and each off-screen controller says so in its own
// words, the pixel buffer's on standard error.
TEST_F(Unwrap, OffscreenControllersNameTheirOwnFailures)
{
    GLint maxSide = 0;
    zd::gl()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    ASSERT_GT(maxSide, 0);
    // Over 2^32 bytes of read-back: more than any pixel buffer may hold.
    const int width = maxSide * 2;
    const int height = int((qint64(1) << 32) / (qint64(width) * 3)) + 16;
    const auto lines = [](const zdtest::render::LogCapture &log, const QString &text) {
        return log.messages().filter(text).join(QLatin1Char('\n'));
    };
    {
        zdtest::render::LogCapture log;
        testing::internal::CaptureStderr();
        FramebufferRenderController c(&drawer, width, height, 2);
        c.switchTextures(1);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.contains("FramebufferRenderController::createFramebuffer: framebuffer is broken"))
            << log.messages().join('\n').toStdString();
        EXPECT_EQ(lines(log, "FramebufferRenderController::createFramebuffer: OpenGL error: ").count('\n'), 0)
            << "one line, the first error";
        EXPECT_TRUE(log.contains("FramebufferRenderController::createFramebuffer: OpenGL error: "));
        EXPECT_TRUE(log.contains("FramebufferRenderController::switchTextures: framebuffer is broken"));
        EXPECT_FALSE(log.contains("FramebufferRGBPair"));
        EXPECT_NE(errors.find("PBO3 OpenGL error: "), std::string::npos) << errors;
    }
    {
        zdtest::render::LogCapture log;
        testing::internal::CaptureStderr();
        SemispheresUnwarpRenderController c(&drawer, width, height, 2);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.contains("SemisphereUnwarpRenderController: frame buffer is broken"))
            << log.messages().join('\n').toStdString();
        EXPECT_TRUE(log.contains("SemisphereUnwarpRenderController::createFramebuffer: OpenGL error: "));
        EXPECT_FALSE(log.contains("FramebufferRGBPair"));
        EXPECT_NE(errors.find("PBO OpenGL error: "), std::string::npos) << errors;
        EXPECT_EQ(errors.find("PBO3"), std::string::npos) << errors;
    }
}

TEST(RgbaToNv12, ConvertsPairsAndRefusesOddSizes)
{
    // 4x2 pixels of B, G, R, A: a white and a blue 2x2 block.
    std::vector<uint8_t> bgra(4 * 2 * 4, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            uint8_t *p = &bgra[size_t(y * 4 + x) * 4];
            p[0] = 255;
            p[1] = p[2] = x < 2 ? 255 : 0;
        }
    std::vector<uint8_t> luma(4 * 2), chroma(4);
    ASSERT_TRUE(convertRgbaToNv12(bgra.data(), luma.data(), chroma.data(), nullptr, 4, 2, 16, 4, 4));
    EXPECT_NEAR(luma[0], 235, 1);
    EXPECT_NEAR(chroma[0], 128, 1);
    EXPECT_NEAR(chroma[1], 128, 1);
    EXPECT_GT(chroma[2], 200) << "U first";
    EXPECT_LT(chroma[3], 128) << "then V";
    EXPECT_FALSE(convertRgbaToNv12(bgra.data(), luma.data(), chroma.data(), nullptr, 3, 2, 16, 4, 4));
    EXPECT_TRUE(convertRgbaToNv12(bgra.data(), luma.data(), chroma.data(), nullptr, 4, 0, 16, 4, 4));
}
