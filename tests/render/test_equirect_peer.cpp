// One frame of the dual-fisheye clip drawn through the two lens meshes into
// the flat equirectangular lay-out (by hand, and through the two-lens
// strategy), compared with ffmpeg's v360 filter turning the same frame into
// the same lay-out.
#include "RenderTestUtil.h"
#include "core/Config.h"
#include "core/Profile.h"
#include "render/BaseDrawer.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/GLFunctions.h"
#include "render/LensModel.h"
#include "render/MeshRenderer.h"
#include "render/SemispheresRenderController.h"
#include "render/SemispheresUnwarpRenderController.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "render/UnwrapBuilders.h"
#include "render/Vertex.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <QDebug>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr int kFw = 1920, kFh = 960;    // the clip
constexpr int kOw = 2048, kOh = 1024;   // the equirectangular target
constexpr double kLensFov = 190.0;      // degrees across each circle
constexpr double kCircleRadius = 480.0; // pixels, both circles

QByteArray rawFrame(const QStringList &filterArgs, int w, int h, const char *pixelFormat = "yuv420p")
{
    QByteArray out, err;
    QStringList args{"-hide_banner", "-loglevel", "error", "-nostdin", "-i", zdtest::mediaPath("dfisheye.mp4"),
                     "-frames:v",    "1"};
    args << filterArgs << QStringList{"-f", "rawvideo", "-pix_fmt", pixelFormat, "-"};
    const int rc = zdtest::runTool("ffmpeg", args, &out, &err);
    EXPECT_EQ(rc, 0) << err.toStdString();
    EXPECT_EQ(out.size(), QByteArray(pixelFormat) == "yuv444p" ? w * h * 3 : w * h * 3 / 2);
    return out;
}

// The colour contract of the programs, applied to a raw 4:2:0 picture.
QImage toRgb(const QByteArray &yuv, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    const auto *Y = reinterpret_cast<const uint8_t *>(yuv.constData());
    const uint8_t *U = Y + w * h;
    const uint8_t *V = U + (w / 2) * (h / 2);
    auto q = [](double x) { return int(std::lround(std::min(1.0, std::max(0.0, x)) * 255.0)); };
    for (int y = 0; y < h; ++y) {
        uchar *row = img.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const double yy = Y[y * w + x] / 255.0;
            const double u = U[(y / 2) * (w / 2) + x / 2] / 255.0 - 128.0 / 255.0;
            const double v = V[(y / 2) * (w / 2) + x / 2] / 255.0 - 128.0 / 255.0;
            row[3 * x] = uchar(q(yy + 1.402 * v));
            row[3 * x + 1] = uchar(q(yy - 0.344 * u - 0.714 * v));
            row[3 * x + 2] = uchar(q(yy + 1.772 * u));
        }
    }
    return img;
}

// The same for a raw 4:4:4 picture.
QImage toRgb444(const QByteArray &yuv, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    const auto *Y = reinterpret_cast<const uint8_t *>(yuv.constData());
    const uint8_t *U = Y + w * h;
    const uint8_t *V = U + w * h;
    auto q = [](double x) { return int(std::lround(std::min(1.0, std::max(0.0, x)) * 255.0)); };
    for (int y = 0; y < h; ++y) {
        uchar *row = img.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const double yy = Y[i] / 255.0, u = U[i] / 255.0 - 128.0 / 255.0, v = V[i] / 255.0 - 128.0 / 255.0;
            row[3 * x] = uchar(q(yy + 1.402 * v));
            row[3 * x + 1] = uchar(q(yy - 0.344 * u - 0.714 * v));
            row[3 * x + 2] = uchar(q(yy + 1.772 * u));
        }
    }
    return img;
}

double psnr(const QImage &a, const QImage &b, int rowFrom, int rowTo)
{
    double sum = 0;
    long n = 0;
    for (int y = rowFrom; y < rowTo; ++y) {
        const uchar *pa = a.constScanLine(y);
        const uchar *pb = b.constScanLine(y);
        for (int x = 0; x < a.width() * 3; ++x) {
            const double d = double(pa[x]) - double(pb[x]);
            sum += d * d;
            ++n;
        }
    }
    const double mse = sum / double(n);
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

class EquirectPeerTest : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        zdtest::GLContextTest::SetUp();
        // The decoded frame, as the player would hold it.
        const QByteArray src = rawFrame({}, kFw, kFh);
        ASSERT_FALSE(src.isEmpty());
        frame = av_frame_alloc();
        frame->width = kFw;
        frame->height = kFh;
        frame->format = AV_PIX_FMT_YUV420P;
        ASSERT_GE(av_frame_get_buffer(frame, 32), 0);
        const auto *bytes = reinterpret_cast<const uint8_t *>(src.constData());
        for (int p = 0; p < 3; ++p) {
            const int w = p ? kFw / 2 : kFw, h = p ? kFh / 2 : kFh;
            const uint8_t *plane = bytes + (p == 0 ? 0 : kFw * kFh + (p - 1) * (kFw / 2) * (kFh / 2));
            for (int y = 0; y < h; ++y)
                std::memcpy(frame->data[p] + y * frame->linesize[p], plane + y * w, size_t(w));
        }

        // Lens records of the clip as a profile would carry them: lens 0 in
        // pixels, lens 1 in fractions of the frame. A direction 90 degrees
        // off the axis lands at r90 from the centre.
        const double r90 = kCircleRadius * 90.0 / (kLensFov / 2.0);
        lenses[0].relative = false;
        lenses[0].cx = 480.0f;
        lenses[0].cy = 480.0f;
        lenses[0].radius = float(r90);
        lenses[1].relative = true;
        lenses[1].rel_cx = 0.75f;
        lenses[1].rel_cy = 0.5f;
        lenses[1].rad_x = float(r90 / kFw);
        lenses[1].rad_y = float(r90 / kFh);

        // ffmpeg's equirectangular picture of the same frame, turned by a
        // quarter turn about x so that lens 0's axis (the left circle, which
        // ffmpeg takes as the rear lens) is the top pole as in the flat
        // lay-out.
        const QString filter =
            QStringLiteral("v360=input=dfisheye:output=e:ih_fov=%1:iv_fov=%1:w=%2:h=%3:interp=linear:pitch=90")
                .arg(kLensFov)
                .arg(kOw)
                .arg(kOh);
        const QByteArray ref = rawFrame({"-vf", filter}, kOw, kOh);
        ASSERT_FALSE(ref.isEmpty());
        theirs = toRgb(ref, kOw, kOh);
    }
    void TearDown() override
    {
        av_frame_free(&frame);
        zdtest::GLContextTest::TearDown();
    }
    double compare(zdtest::render::Target &target)
    {
        const QImage ours = target.image().convertToFormat(QImage::Format_RGB888);
        const double db = psnr(ours, theirs, 0, kOh);
        qInfo() << "PSNR against ffmpeg v360:" << db << "dB";
        RecordProperty("psnr_db", QString::number(db, 'f', 2).toStdString());
        return db;
    }

    // A source of the clip's lenses with no dynamic stitching or colour
    // correction.
    SourcePtr clipSource() const
    {
        auto source = std::make_shared<Source>();
        auto profile = std::make_shared<Profile>(QStringLiteral("dual"), 1);
        profile->lenses[0] = lenses[0];
        profile->lenses[1] = lenses[1];
        source->profile = profile;
        source->dynamicSettings.sourceDynamicStitch = 0;
        source->dynamicSettings.sourceColor = 0;
        return source;
    }
    // ffmpeg's equirectangular picture of the clip without any turn, made
    // at full chroma resolution, as the unwrap strategies sample the lens
    // pictures, so that colour edges are compared and not chroma planes.
    static QImage uprightReference()
    {
        const QString filter =
            QStringLiteral("format=yuv444p,v360=input=dfisheye:output=e:ih_fov=%1:iv_fov=%1:w=%2:h=%3:interp=linear")
                .arg(kLensFov)
                .arg(kOw)
                .arg(kOh);
        return toRgb444(rawFrame({"-vf", filter}, kOw, kOh, "yuv444p"), kOw, kOh);
    }

    AVFrame *frame = nullptr;
    Semisphere lenses[2];
    QImage theirs;
};

} // namespace

TEST_F(EquirectPeerTest, LensMeshesMatchFfmpegV360)
{
    zdtest::render::Target target(kOw, kOh);
    target.clear(0, 0, 0, 1);
    VideoTextureController textures(nullptr);
    textures.uploadAVFrame(frame, false);
    SemispheresShader shader;
    ASSERT_TRUE(shader.program().linked);
    SphereVertexBuffer meshes[2] = {SphereVertexBuffer(nullptr), SphereVertexBuffer(nullptr)};
    MeshRenderer renderers[2];
    for (int i = 0; i < 2; ++i) {
        meshes[i].setLensIndex(i);
        meshes[i].setUnwrapMode(true);
        meshes[i].setFineMesh(true);
        meshes[i].build(nullptr);
        meshes[i].updateLens(lenses[i], kFw, kFh);
        renderers[i].vertexBuffer = &meshes[i];
        renderers[i].shader = &shader;
        renderers[i].textureController = &textures;
        renderers[i].init(nullptr);
        meshes[i].buildStripIndices(renderers[i].indices, 0, 3320, 0, 1600);
        renderers[i].indexCount = int(renderers[i].indices.size());
    }
    // Lens 1 first; lens 0 fades into it across the seam band.
    auto *f = zd::gl();
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    renderers[1].render();
    renderers[0].render();
    f->glDisable(GL_BLEND);
    EXPECT_GE(compare(target), 25.0);
}

TEST_F(EquirectPeerTest, TwoLensStrategyMatchesFfmpegV360)
{
    // The strategy as the unwrap uses it (flat lay-out, fine mesh), drawing
    // each lens only where it shows.
    SourcePtr source = clipSource();
    BaseDrawer drawer;
    drawer.m_source = source;
    Viewport viewport;
    viewport.setRect(0, 0, kOw, kOh);
    viewport.setDrawer(&drawer);
    // The strategy turns its meshes a quarter turn about x; the flat
    // lay-out is drawn as it is.
    QMatrix4x4 turn;
    turn.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
    viewport.camera.mvp = turn.inverted();

    zdtest::render::Target target(kOw, kOh);
    target.clear(0, 0, 0, 1);
    SemispheresRenderController strategy(&drawer, true, true);
    strategy.setViewport(&viewport);
    strategy.setFrames(-1, {frame}, false);
    zd::gl()->glViewport(0, 0, kOw, kOh);
    strategy.render();
    EXPECT_TRUE(strategy.drewTrimmed(0));
    EXPECT_TRUE(strategy.drewTrimmed(1));
    EXPECT_GE(compare(target), 25.0);
}

namespace {

// The seam is the great circle a quarter turn from both lens axes: the
// meridians a quarter turn either side of the middle, through both poles.
// PSNR over the pixels within 15 degrees of it (seam) or the others.
double seamPsnr(const QImage &ours, const QImage &reference, bool seam)
{
    const double seamBand = 15.0 * M_PI / 180.0;
    const int w = ours.width(), h = ours.height();
    double sum = 0;
    long n = 0;
    for (int y = 0; y < h; ++y) {
        const double theta = M_PI * (y + 0.5) / h;
        const uchar *pa = ours.constScanLine(y);
        const uchar *pb = reference.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            const double phi = 2.0 * M_PI * (x + 0.5) / w - M_PI;
            const double fromSeam = std::asin(std::fabs(std::cos(phi) * std::sin(theta)));
            if ((fromSeam < seamBand) != seam)
                continue;
            for (int c = 0; c < 3; ++c) {
                const double d = double(pa[3 * x + c]) - double(pb[3 * x + c]);
                sum += d * d;
            }
            n += 3;
        }
    }
    return n && sum > 0 ? 10.0 * std::log10(255.0 * 255.0 / (sum / double(n))) : 99.0;
}

// Picture of a GL texture as QImage (rows as GL stores them).
QImage readTexture(GLuint texture, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    auto *f = zd::gl();
    f->glBindTexture(GL_TEXTURE_2D, texture);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, img.bits());
    f->glBindTexture(GL_TEXTURE_2D, 0);
    return img;
}

} // namespace

TEST_F(EquirectPeerTest, UnwrapStrategyMatchesFfmpegV360)
{
    // The strategy the drawer builds for the unwrap class 0, reading its
    // picture back: the real equirectangular picture of the clip, as
    // ffmpeg makes it without any turn.
    SourcePtr source = clipSource();
    BaseDrawer drawer;
    drawer.m_source = source;
    Viewport viewport;
    viewport.setRect(0, 0, kOw, kOh);
    viewport.setDrawer(&drawer);

    const QImage reference = uprightReference();

    // Render type 1: read back and shown in the viewport as well.
    zdtest::render::Target screen(kOw, kOh);
    screen.clear(0, 0, 0, 1);
    SemispheresUnwarpRenderController strategy(&drawer, kOw, kOh, 1);
    strategy.setFrames(-1, {frame}, false);
    strategy.render();
    strategy.waitForConversion();
    EXPECT_EQ(strategy.readBackCount(), 1);
    const QImage ours = readTexture(strategy.pictureTexture(), kOw, kOh);
    if (qEnvironmentVariableIsSet("ZD_DUMP_UNWRAP")) {
        ours.save(qEnvironmentVariable("ZD_DUMP_UNWRAP") + "/ours.png");
        reference.save(qEnvironmentVariable("ZD_DUMP_UNWRAP") + "/ffmpeg.png");
    }
    const double away = seamPsnr(ours, reference, false);
    const double seam = seamPsnr(ours, reference, true);
    qInfo() << "unwrap PSNR against ffmpeg v360: away from the seam" << away << "dB, at the seam" << seam << "dB";
    RecordProperty("psnr_away_db", QString::number(away, 'f', 2).toStdString());
    RecordProperty("psnr_seam_db", QString::number(seam, 'f', 2).toStdString());
    EXPECT_GE(away, 30.0);
    // The view shows the same picture, upright.
    const QImage shown = screen.image().convertToFormat(QImage::Format_RGB888);
    if (qEnvironmentVariableIsSet("ZD_DUMP_UNWRAP"))
        shown.save(qEnvironmentVariable("ZD_DUMP_UNWRAP") + "/shown.png");
    EXPECT_GE(seamPsnr(shown, reference, false), 30.0);
}

namespace {

// Keeps the pictures the RGB framebuffer strategy hands to the encoder.
class EncodingDrawer : public BaseDrawer {
public:
    bool frameEncodingPending() const override { return true; }
    void encodeVideoPacket(const uchar *rgb, int width, int height) override
    {
        picture = QImage(rgb, width, height, width * 3, QImage::Format_RGB888).copy();
    }
    QImage picture;
};

} // namespace

TEST_F(EquirectPeerTest, UnwrapBuildersReadBackTheSamePicture)
{
    // The RGB framebuffer strategies the drawer builds for the unwrap
    // class 1, plain and sharpened: the picture they hand to the encoder is
    // the same upright equirectangular picture.
    SourcePtr source = clipSource();
    EncodingDrawer drawer;
    drawer.m_source = source;
    Viewport viewport;
    viewport.setRect(0, 0, kOw, kOh);
    viewport.setDrawer(&drawer);
    const UnwrapSettings saved = Config::instance()->unwrapSettings();
    UnwrapSettings unwrap = saved;
    unwrap.width = kOw;
    unwrap.height = kOh;
    Config::instance()->setUnwrapSettings(unwrap);

    const QImage reference = uprightReference();
    struct Case {
        const char *name;
        bool sharpened;
        double minimum;
    };
    for (const Case &k : {Case{"unwarp", false, 30.0}, Case{"sharpened", true, 25.0}}) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<FramebufferRenderController> c(
            k.sharpened ? drawer.createSharpenedUnwrapController<FramebufferRenderController>(2, 0)
                        : drawer.createUnwrapController<FramebufferRenderController>(2, 0, true, true));
        drawer.picture = QImage();
        c->setFrames(-1, {frame}, false);
        c->render();
        ASSERT_FALSE(drawer.picture.isNull());
        const double away = seamPsnr(drawer.picture, reference, false);
        qInfo() << k.name << "PSNR away from the seam" << away << "dB";
        EXPECT_GE(away, k.minimum);
    }

    // Render type 1 shows the picture too, whichever strategy makes it:
    // the RGB one from its processed texture, the I420 one from a copy
    // through the view's own shader, the NV12 one through the unwarp shader.
    struct Shown {
        const char *name;
        int unwrapClass;
    };
    for (const Shown &k : {Shown{"rgb", 1}, Shown{"i420", 2}, Shown{"nv12", 3}}) {
        SCOPED_TRACE(k.name);
        unwrap.class_ = k.unwrapClass;
        Config::instance()->setUnwrapSettings(unwrap);
        zdtest::render::Target screen(kOw, kOh);
        screen.clear(0, 0, 0, 1);
        std::unique_ptr<RenderController> c;
        if (k.unwrapClass == 1)
            c.reset(drawer.createUnwrapController<FramebufferRenderController>(1, 0, true, true));
        else if (k.unwrapClass == 2)
            c.reset(drawer.createUnwrapController<FramebufferRenderController_YUV>(1, 1, true, true));
        else
            c.reset(drawer.createUnwrapController<FramebufferRenderController_NV12>(1, 1, true, true));
        c->setViewport(&viewport);
        c->setFrames(-1, {frame}, false);
        screen.bind();
        c->render();
        const QImage shown = screen.image().convertToFormat(QImage::Format_RGB888);
        const double away = seamPsnr(shown, reference, false);
        qInfo() << k.name << "shown PSNR away from the seam" << away << "dB";
        EXPECT_GE(away, 30.0);
        auto *planes = dynamic_cast<FramebufferRenderController_YUV *>(c.get());
        if (!planes)
            continue;
        // The encoder's luma plane, drawn together with the picture, is that
        // picture's luma pixel for pixel (both read bottom row first).
        const uchar *rgb = const_cast<FramebufferRGB &>(planes->picture()).readBack(0);
        const uchar *luma = const_cast<FramebufferYUV &>(planes->planeY()).readBack(0);
        ASSERT_NE(rgb, nullptr);
        ASSERT_NE(luma, nullptr);
        const QMatrix4x4 &m = colorMatrix(kVideoLuma);
        double sum = 0, worst = 0;
        for (size_t i = 0; i < size_t(kOw) * kOh; ++i) {
            const QVector4D c4(rgb[3 * i] / 255.0f, rgb[3 * i + 1] / 255.0f, rgb[3 * i + 2] / 255.0f, 1.0f);
            const double d = std::fabs(255.0 * double((m * c4).x()) - luma[i]);
            sum += d;
            worst = std::max(worst, d);
        }
        qInfo() << k.name << "luma plane against the picture's luma: mean" << sum / (double(kOw) * kOh) << "worst"
                << worst;
        EXPECT_LE(sum / (double(kOw) * kOh), 0.75);
        EXPECT_LE(worst, 2.5);
    }
    Config::instance()->setUnwrapSettings(saved);
}

namespace {

// A drawer whose view goes to an encoder output or not.
class PlanesDrawer : public BaseDrawer {
public:
    bool viewEncoding() const override { return encoding; }
    bool viewOutputInTransition() const override { return starting; }
    bool encoding = false;
    bool starting = false;
};

// Video-range 4:2:0 planes (as the encoder takes them) back to RGB through
// the inverse of the plane matrices, chroma repeated over its 2x2 block.
QImage videoRangeRgb(const uint8_t *Y, int ys, const uint8_t *U, int us, const uint8_t *V, int vs, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    auto q = [](double x) { return uchar(std::lround(std::min(255.0, std::max(0.0, x)))); };
    for (int y = 0; y < h; ++y) {
        uchar *row = img.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const double l = (Y[y * ys + x] - 16.0) * 255.0 / 219.0;
            const double u = (U[(y / 2) * us + x / 2] - 128.0) * 255.0 / 224.0;
            const double v = (V[(y / 2) * vs + x / 2] - 128.0) * 255.0 / 224.0;
            row[3 * x] = q(l + 1.402 * v);
            row[3 * x + 1] = q(l - 0.344 * u - 0.714 * v);
            row[3 * x + 2] = q(l + 1.772 * u);
        }
    }
    return img;
}

double planePsnr(const uint8_t *a, int as, const uint8_t *b, int bs, int w, int h)
{
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = double(a[y * as + x]) - double(b[y * bs + x]);
            sum += d * d;
        }
    return sum > 0 ? 10.0 * std::log10(255.0 * 255.0 / (sum / (double(w) * h))) : 99.0;
}

// A seam corrector that only colours the lenses: gains and offsets that
// differ per channel and change around each lens, as colour matching
// leaves them.
class ColouringCorrector : public DynamicStitchCorrector2 {
public:
    // How far the terms change around the lenses, for every corrector.
    static inline float strength = 1.0f;
    void syncWithSource(BaseDrawer *) override {}
    void processFrame(const QVector<AVFrame *> &) override {}
    void setStitchThetaFactor(float) override {}
    void applyVertexCorrections(Vertex *vertices, int count, int lens) override
    {
        for (int i = 0; i < count; ++i) {
            Vertex &v = vertices[i];
            const float s = strength * std::sin(v.phi + float(lens));
            v.correction_coef[0] = 1.0f + 0.12f * s;
            v.correction_coef[1] = 0.93f;
            v.correction_coef[2] = 1.05f - 0.08f * s;
            v.correction_shift[0] = 0.02f * s;
            v.correction_shift[1] = -0.015f;
            v.correction_shift[2] = 0.01f;
        }
    }
};

} // namespace

TEST_F(EquirectPeerTest, PlanesMadeOnTheCpuMatchTheDrawnPlanes)
{
    // The I420 strategy of the conversion hands the encoder planes made on
    // the CPU while the view is encoded, and draws them on the GPU
    // otherwise: the same picture, as close to ffmpeg's, with and without
    // colour correction, and the view still shows it.
    const QImage reference = uprightReference();
    const UnwrapSettings saved = Config::instance()->unwrapSettings();
    UnwrapSettings unwrap = saved;
    unwrap.width = kOw;
    unwrap.height = kOh;
    unwrap.class_ = 2;
    Config::instance()->setUnwrapSettings(unwrap);
    DynamicStitchCorrector2::setFactory(
        [](RenderController *, BaseDrawer *, DynamicStitchSettings *, CorrectionParams *) -> DynamicStitchCorrector2 * {
            return new ColouringCorrector;
        });
    const int cw = kOw / 2, ch = kOh / 2;
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour corrected" : "plain");
        SourcePtr source = clipSource();
        source->dynamicSettings.sourceColor = colour ? 1 : 0;
        PlanesDrawer drawer;
        drawer.m_source = source;
        Viewport viewport;
        viewport.setRect(0, 0, kOw, kOh);
        viewport.setDrawer(&drawer);

        std::unique_ptr<FramebufferRenderController_YUV> gpu(
            drawer.createUnwrapController<FramebufferRenderController_YUV>(2, 1, !colour, true));
        gpu->setFrames(-1, {frame}, false);
        gpu->render();
        EXPECT_EQ(gpu->remappedFrames(), 0);
        auto plane = [](const FramebufferYUV &p) { return const_cast<FramebufferYUV &>(p).readBack(0); };
        const std::vector<uint8_t> gy(plane(gpu->planeY()), plane(gpu->planeY()) + size_t(kOw) * kOh);
        const std::vector<uint8_t> gu(plane(gpu->planeU()), plane(gpu->planeU()) + size_t(cw) * ch);
        const std::vector<uint8_t> gv(plane(gpu->planeV()), plane(gpu->planeV()) + size_t(cw) * ch);

        zdtest::render::Target screen(kOw, kOh);
        screen.clear(0, 0, 0, 1);
        std::unique_ptr<FramebufferRenderController_YUV> cpu(
            drawer.createUnwrapController<FramebufferRenderController_YUV>(1, 1, !colour, true));
        cpu->setViewport(&viewport);
        // A set shown while the output waits for its own source (a restart
        // reloading it) is no output's, and is shown without the GPU
        // passes' targets.
        drawer.starting = true;
        cpu->setFrames(-1, {frame}, false);
        screen.bind();
        cpu->render();
        EXPECT_EQ(cpu->submittedFrames(), 0);
        EXPECT_EQ(cpu->picture().framebufferObject, 0u);
        const QImage awaiting = screen.image().convertToFormat(QImage::Format_RGB888);
        drawer.starting = false;
        drawer.encoding = true;
        screen.clear(0, 0, 0, 1);
        cpu->setFrames(-1, {frame}, false);
        screen.bind();
        cpu->render();
        cpu->waitForEncoder();
        ASSERT_EQ(cpu->remappedFrames(), 1);
        ASSERT_EQ(cpu->submittedFrames(), 1);
        // Nothing was drawn off screen, so no target of the GPU passes was
        // made.
        EXPECT_EQ(cpu->picture().framebufferObject, 0u);
        EXPECT_EQ(cpu->planeY().framebufferObject, 0u);
        EXPECT_EQ(cpu->planeU().framebufferObject, 0u);
        const AVFrame *made = cpu->frame();
        ASSERT_NE(made, nullptr);

        const double y = planePsnr(made->data[0], made->linesize[0], gy.data(), kOw, kOw, kOh);
        const double u = planePsnr(made->data[1], made->linesize[1], gu.data(), cw, cw, ch);
        const double v = planePsnr(made->data[2], made->linesize[2], gv.data(), cw, cw, ch);
        const QImage ours = videoRangeRgb(made->data[0], made->linesize[0], made->data[1], made->linesize[1],
                                          made->data[2], made->linesize[2], kOw, kOh);
        const QImage drawn = videoRangeRgb(gy.data(), kOw, gu.data(), cw, gv.data(), cw, kOw, kOh);
        EXPECT_GE(seamPsnr(awaiting, colour ? drawn : reference, false), 30.0);
        const double awayCpu = seamPsnr(ours, reference, false), seamCpu = seamPsnr(ours, reference, true);
        const double awayGpu = seamPsnr(drawn, reference, false), seamGpu = seamPsnr(drawn, reference, true);
        qInfo() << (colour ? "colour corrected:" : "plain:") << "CPU planes against the drawn ones: Y" << y << "U" << u
                << "V" << v << "dB; against ffmpeg v360 away from the seam" << awayCpu << "(drawn" << awayGpu
                << ") at the seam" << seamCpu << "(drawn" << seamGpu << ")";
        // The drawn picture clips colours pushed out of range by the
        // correction in its 8-bit RGB; the CPU planes keep them.
        const double least = colour ? 36.0 : 40.0;
        EXPECT_GE(y, least);
        EXPECT_GE(u, least);
        EXPECT_GE(v, least);
        if (!colour) {
            EXPECT_GE(awayCpu, awayGpu - 0.2);
            EXPECT_GE(seamCpu, seamGpu - 0.2);
        }
        // The view shows the picture straight from the lenses, and so it
        // does once the encoding has ended, still without a GPU pass, until
        // a new frame set comes.
        const QImage shown = screen.image().convertToFormat(QImage::Format_RGB888);
        EXPECT_GE(seamPsnr(shown, colour ? drawn : reference, false), 30.0);
        drawer.encoding = false;
        screen.clear(0, 0, 0, 1);
        cpu->render();
        EXPECT_EQ(cpu->picture().framebufferObject, 0u);
        const QImage after = screen.image().convertToFormat(QImage::Format_RGB888);
        EXPECT_GE(seamPsnr(after, colour ? drawn : reference, false), 30.0);
    }
    DynamicStitchCorrector2::setFactory(nullptr);
    Config::instance()->setUnwrapSettings(saved);
}

TEST_F(EquirectPeerTest, CpuPlanesFollowALensChangedBetweenFrames)
{
    // The planes made on the CPU follow the lens meshes without reading
    // them every frame: a lens record moved, or colour terms changed by the
    // seam corrector, after both of the strategy's re-projections have
    // laid out their grids, shows in the next two pictures (one of each)
    // exactly as a strategy made afresh for the changed lenses draws it.
    const UnwrapSettings saved = Config::instance()->unwrapSettings();
    UnwrapSettings unwrap = saved;
    unwrap.width = 640;
    unwrap.height = 320;
    unwrap.class_ = 2;
    Config::instance()->setUnwrapSettings(unwrap);
    DynamicStitchCorrector2::setFactory(
        [](RenderController *, BaseDrawer *, DynamicStitchSettings *, CorrectionParams *) -> DynamicStitchCorrector2 * {
            return new ColouringCorrector;
        });
    struct Planes {
        std::vector<uint8_t> y, u, v;
        bool operator==(const Planes &o) const { return y == o.y && u == o.u && v == o.v; }
    };
    auto planesOf = [](const AVFrame *made) {
        Planes p;
        for (int plane = 0; plane < 3; ++plane) {
            std::vector<uint8_t> &bytes = plane == 0 ? p.y : plane == 1 ? p.u : p.v;
            const int w = plane ? (made->width + 1) / 2 : made->width,
                      h = plane ? (made->height + 1) / 2 : made->height;
            for (int r = 0; r < h; ++r)
                bytes.insert(bytes.end(), made->data[plane] + r * made->linesize[plane],
                             made->data[plane] + r * made->linesize[plane] + w);
        }
        return p;
    };
    enum Change { LensMoved, ColourChanged };
    for (const Change change : {LensMoved, ColourChanged}) {
        SCOPED_TRACE(change == LensMoved ? "lens record moved" : "colour terms changed");
        ColouringCorrector::strength = 1.0f;
        SourcePtr source = clipSource();
        source->dynamicSettings.sourceColor = change == ColourChanged ? 1 : 0;
        PlanesDrawer drawer;
        drawer.encoding = true;
        drawer.m_source = source;
        Viewport viewport;
        viewport.setRect(0, 0, unwrap.width, unwrap.height);
        viewport.setDrawer(&drawer);
        zdtest::render::Target screen(unwrap.width, unwrap.height);
        auto picture = [&](FramebufferRenderController_YUV &strategy) {
            strategy.setViewport(&viewport);
            strategy.setFrames(-1, {frame}, false);
            screen.bind();
            strategy.render();
            strategy.waitForEncoder();
            return strategy.frame() ? planesOf(strategy.frame()) : Planes{};
        };
        std::unique_ptr<FramebufferRenderController_YUV> kept(
            drawer.createUnwrapController<FramebufferRenderController_YUV>(1, 1, change != ColourChanged, true));
        const Planes before = picture(*kept);
        ASSERT_FALSE(before.y.empty());
        EXPECT_TRUE(picture(*kept) == before);

        if (change == LensMoved) {
            auto moved = std::make_shared<Profile>(*source->currentProfile());
            moved->lenses[1].rel_cx += 0.01f;
            source->profile.store(moved);
            kept->inner()->requestMeshRebuild();
        } else {
            ColouringCorrector::strength = -1.0f;
        }
        const Planes after[2] = {picture(*kept), picture(*kept)};
        std::unique_ptr<FramebufferRenderController_YUV> fresh(
            drawer.createUnwrapController<FramebufferRenderController_YUV>(1, 1, change != ColourChanged, true));
        const Planes wanted = picture(*fresh);
        EXPECT_EQ(kept->remappedFrames(), 4);
        EXPECT_EQ(fresh->remappedFrames(), 1);
        EXPECT_FALSE(wanted == before);
        EXPECT_TRUE(after[0] == wanted);
        EXPECT_TRUE(after[1] == wanted);
    }
    ColouringCorrector::strength = 1.0f;
    DynamicStitchCorrector2::setFactory(nullptr);
    Config::instance()->setUnwrapSettings(saved);
}
