// The cylinder, sphere and headset strategies: their meshes and texture
// sharing, the headset's two eye passes, and the sphere view of an
// equirectangular frame compared with ffmpeg's v360 flat view.
#include "RenderTestUtil.h"
#include "core/Config.h"
#include "render/BaseDrawer.h"
#include "render/CylinderRenderController.h"
#include "render/GLFunctions.h"
#include "render/MeshRenderer.h"
#include "render/OculusRenderController.h"
#include "render/ShaderInstance.h"
#include "render/SphereVertexBuffer.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"
#include "render/Viewport.h"
#include "support/TestSupport.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

constexpr float kPi = 3.14159265358979f;

using zdtest::render::FramePtr;
using zdtest::render::rgbFrame;

// A uniform colour gives the same pixel value wherever a texture is sampled, so the tests below
// can tell streams apart without knowing the exact texture coordinates.
FramePtr solid(uint8_t r, uint8_t g, uint8_t b)
{
    return rgbFrame(64, 32, [=](int, int) { return std::array<uint8_t, 3>{r, g, b}; });
}

// The drawer is declared before the viewport that is attached to it, so the viewport is destroyed
// first, while its drawer still exists.
class ViewStrategies : public zdtest::GLContextTest {
protected:
    void SetUp() override
    {
        // GoogleTest does not chain SetUp, so the base fixture has to be called by hand, and
        // before anything here that might need the GL context.
        zdtest::GLContextTest::SetUp();
        viewport.setRect(0, 0, 256, 256);
        viewport.setDrawer(&drawer);
        // With up along +z, phi is the angle around the vertical axis and theta the angle down
        // from the top, which is how the expected directions below are worked out.
        drawer.m_up = QVector3D(0, 0, 1);
    }
    BaseDrawer drawer{3};
    Viewport viewport;
};

} // namespace

TEST_F(ViewStrategies, CylinderPartsAndTheirStreams)
{
    CylinderRenderController c(&drawer, 2);
    ASSERT_EQ(c.meshList().size(), 2);
    for (int i = 0; i < 2; ++i) {
        // The cast is unchecked: it relies on this strategy building its parts from
        // CylinderVertexBuffer.
        auto *b = static_cast<CylinderVertexBuffer *>(c.vertexBuffer(i));
        EXPECT_EQ(b->mainColumns, 16);
        // The parts divide the full circle evenly: part 0 runs from 0 to pi, part 1 from pi to 2
        // pi.
        EXPECT_NEAR(b->innerFrom, i * kPi, 1e-5);
        EXPECT_NEAR(b->innerTo, (i + 1) * kPi, 1e-5);
        EXPECT_EQ(c.shaderList().at(i)->type(), 3);
        EXPECT_GT(c.meshList().at(i)->indexCount, 0);
    }

    // One stream: both parts sample it.
    FramePtr red = solid(255, 0, 0);
    // The last argument is true for the RGB frames here, while the YUV 4:2:0 frame of the ffmpeg
    // comparison is passed with false. It shows up in the shaders as rgbTexture 1.0.
    c.setFrames(-1, {red.get()}, true);
    ASSERT_EQ(c.ownTextureList().size(), 1);
    EXPECT_EQ(c.meshList().at(0)->textureController, c.meshList().at(1)->textureController);
    EXPECT_FLOAT_EQ(c.shaderList().at(1)->rgbTexture, 1.0f);

    // With a stream per part each part has its own; a third has no part.
    CylinderRenderController two(&drawer, 2);
    FramePtr green = solid(0, 255, 0), blue = solid(0, 0, 255);
    // Three streams meet two parts, so just two texture sets may be made and the blue frame is
    // left out.
    two.setFrames(-1, {red.get(), green.get(), blue.get()}, true);
    ASSERT_EQ(two.ownTextureList().size(), 2);
    EXPECT_EQ(two.meshList().at(0)->textureController, two.ownTextureList().at(0));
    EXPECT_EQ(two.meshList().at(1)->textureController, two.ownTextureList().at(1));
}

TEST_F(ViewStrategies, SphereMeshesAndTextureCoordinates)
{
    // Both cases add up to 70 columns around the full sphere: 1 x 70 or 2 x 35.
    struct Case {
        int parts, columns;
    };
    for (const Case k : {Case{1, 70}, Case{2, 35}}) {
        SphereRenderController s(&drawer, k.parts);
        ASSERT_EQ(s.meshList().size(), k.parts);
        for (int i = 0; i < k.parts; ++i) {
            auto *b = static_cast<SphereVertexBuffer *>(s.vertexBuffer(i));
            EXPECT_EQ(b->columns, k.columns);
            EXPECT_EQ(b->capRows, 20);
            EXPECT_EQ(s.shaderList().at(i)->type(), 4);
            // The start values lie outside the expected ranges (0 to 1 for s, 0 to about 6.28 for
            // phi), so the first vertex replaces all four.
            float sMin = 10, sMax = -10, phiMin = 10, phiMax = -10;
            for (const Vertex &v : b->vertices) {
                sMin = std::min(sMin, v.uv0[0]);
                sMax = std::max(sMax, v.uv0[0]);
                phiMin = std::min(phiMin, v.phi);
                phiMax = std::max(phiMax, v.phi);
                // The plain formula holds for a single part alone. With two parts the texture is
                // stretched over half the circle: part 0 must reach s = 1 at its end, where phi /
                // 2pi is just 0.5.
                if (k.parts == 1) {
                    // The equirectangular picture as it is.
                    ASSERT_NEAR(v.uv0[0], v.phi / (2 * kPi), 1e-5);
                    ASSERT_NEAR(v.uv0[1], v.theta / kPi, 1e-5);
                }
            }
            // Each part shows a whole texture over its azimuth range.
            EXPECT_NEAR(sMin, 0.0f, 1e-5) << k.parts << " part " << i;
            EXPECT_NEAR(sMax, 1.0f, 1e-5) << k.parts << " part " << i;
            // For two parts this gives 0 to pi and pi to 2 pi, so the parts meet without a gap or
            // an overlap.
            EXPECT_NEAR(phiMin, i * 2 * kPi / k.parts, 1e-5);
            EXPECT_NEAR(phiMax, (i + 1) * 2 * kPi / k.parts, 1e-5);
        }
    }
}

TEST_F(ViewStrategies, SphereDrawsEachStreamOnItsHalf)
{
    // Two halves, looking along the seam between them (phi = 0): the left
    // of the view is one half, the right the other.
    FramePtr red = solid(255, 0, 0), green = solid(0, 255, 0), blue = solid(0, 0, 255);
    zdtest::render::Target target(256, 256);
    // At phi = 0 the first part begins and the last one ends (at 2 pi), and theta = pi / 2 is the
    // horizon, so the seam falls on the vertical centre line of the view.
    drawer.m_phi = 0.0f;
    drawer.m_theta = kPi / 2;
    // Needed after phi and theta are set, so that the camera matrices follow the new direction
    // before anything is drawn.
    drawer.updateCamera();
    auto draw = [&](SphereRenderController &s, const QVector<AVFrame *> &frames) {
        s.setViewport(&viewport);
        for (int i = 0; i < 2; ++i) // the ring of texture sets shows the older set
            s.setFrames(-1, frames, true);
        target.clear();
        zd::gl()->glViewport(0, 0, 256, 256);
        s.render();
    };
    SphereRenderController one(&drawer, 2);
    draw(one, {red.get()});
    // Columns 40 and 216 both lie 88 pixels from the centre column 128, one on either side of the
    // seam. With one stream both must be red.
    EXPECT_EQ(target.pixel(40, 128)[0], 255);
    EXPECT_EQ(target.pixel(216, 128)[0], 255);

    SphereRenderController two(&drawer, 2);
    draw(two, {red.get(), green.get(), blue.get()}); // no part for the third
    EXPECT_EQ(two.ownTextureList().size(), 2);
    const auto left = target.pixel(40, 128), right = target.pixel(216, 128);
    // Comparing the two conditions for inequality means exactly one side is red. Red on the left
    // and green on the right passes, and so does the reverse; red on both sides or on neither
    // fails.
    EXPECT_NE(left[0] == 255, right[0] == 255) << "each half shows its own stream";
    EXPECT_NE(left[1] == 255, right[1] == 255);
    // A sum of zero means that neither side has any blue, so the third stream did not replace one
    // of the first two.
    EXPECT_EQ(left[2] + right[2], 0);
}

namespace {

// An inner strategy that records, at each draw, the camera translation,
// the GL viewport and whether it drew off screen.
class EyeProbe : public CylinderRenderController {
public:
    explicit EyeProbe(BaseDrawer *d)
        : CylinderRenderController(d, 1)
    {}
    // The values are copied at each draw because both eyes go through the same drawer, shader and
    // GL state, where the second pass overwrites what the first one left.
    struct Pass {
        QVector3D translation;
        QMatrix4x4 mvp;
        GLint viewport[4];
        GLint framebuffer;
    };
    QVector<Pass> passes;

protected:
    // The state is read before the inherited draw runs, so it is what the headset strategy
    // prepared for this eye. The inherited draw still follows, since the warp test reads the
    // resulting pixels.
    void draw() override
    {
        Pass p;
        p.translation = drawer->m_translation;
        p.mvp = shaderList().at(0)->mvpMatrix;
        zd::gl()->glGetIntegerv(GL_VIEWPORT, p.viewport);
        zd::gl()->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &p.framebuffer);
        passes.append(p);
        CylinderRenderController::draw();
    }
};

// Config::instance() is shared by the whole process, so the headset values set here must be put
// back in TearDown or they would leak into later tests.
class Headset : public ViewStrategies {
protected:
    void SetUp() override
    {
        ViewStrategies::SetUp();
        // Replaces the 256 x 256 rectangle from the base SetUp, so it has to come after it. The
        // width splits into two eyes of 960 pixels.
        viewport.setRect(0, 0, 1920, 1080);
        config->oculusOffset = 0.064f;
    }
    void TearDown() override
    {
        config->oculusOffset = 0.0f;
        config->oculusUndistorted = 0;
        ViewStrategies::TearDown();
    }
    // The probe is handed to the controller as a raw pointer and is not deleted by the tests.
    // Callers use it only while the returned controller is alive.
    std::unique_ptr<OculusRenderController> wrap(EyeProbe **probe)
    {
        auto c = std::make_unique<OculusRenderController>(&drawer);
        *probe = new EyeProbe(&drawer);
        ShaderInstance *warp = createShader(7);
        // The eye picture the warp samples is already RGB, so its shader gets the same value that
        // RGB frames give the strategies' own shaders.
        warp->rgbTexture = 1.0f;
        // The inner strategy is installed before setFrames, so that it is in place when the frame
        // arrives.
        c->setInnerController(*probe, warp);
        // This frame is released when wrap returns, before the first render, so the picture must
        // come from what setFrames has taken over by then.
        FramePtr grey = solid(128, 128, 128);
        c->setFrames(-1, {grey.get()}, true);
        return c;
    }
    Config *config = Config::instance();
};

} // namespace

TEST_F(Headset, EyesDrawnSideBySideFromShiftedCameras)
{
    config->oculusUndistorted = 0; // the document's distorted="true"
    EyeProbe *probe = nullptr;
    auto c = wrap(&probe);
    zdtest::render::Target target(1920, 1080);
    c->render();
    ASSERT_EQ(probe->passes.size(), 2);
    const EyeProbe::Pass &left = probe->passes.at(0), &right = probe->passes.at(1);
    // Each eye is moved by half of the 0.064 offset, with opposite signs: +0.032 for the left and
    // -0.032 for the right.
    EXPECT_EQ(left.translation, QVector3D(0.032f, 0, 0));
    EXPECT_EQ(right.translation, QVector3D(-0.032f, 0, 0));
    // Each eye draws with its own camera, not the other eye's.
    ViewportCamera camera = viewport.camera;
    // The expected matrix is built on a copy of the viewport's camera, which keeps its zoom and
    // aspect settings while leaving the camera under test untouched.
    camera.updateMatrices(drawer.m_phi, drawer.m_theta, 0, QVector3D(0.032f, 0, 0));
    EXPECT_TRUE(qFuzzyCompare(left.mvp, camera.mvp));
    EXPECT_FALSE(qFuzzyCompare(left.mvp, right.mvp));
    const GLint l[4] = {0, 0, 960, 1080}, r[4] = {960, 0, 960, 1080};
    EXPECT_TRUE(std::equal(l, l + 4, left.viewport));
    EXPECT_TRUE(std::equal(r, r + 4, right.viewport));
    EXPECT_NE(left.framebuffer, GLint(c->framebuffer())) << "distorted: nothing off screen";
    // Half of 1920 / 1080 is 960 / 1080, the shape of one eye's part of the target.
    EXPECT_FLOAT_EQ(viewport.camera.aspectFactor, 0.5f);
    // The offset is halved by the zoom.
    viewport.camera.zoom = 2.0f;
    // Without clearing, at(0) would still be the left eye of the first render.
    probe->passes.clear();
    c->render();
    // 0.064 / 2 for the eye and / 2 for the zoom gives 0.016.
    EXPECT_EQ(probe->passes.at(0).translation, QVector3D(0.016f, 0, 0));
}

TEST_F(Headset, UndistortedEyesGoThroughTheWarpFramebuffer)
{
    config->oculusUndistorted = 1;
    EyeProbe *probe = nullptr;
    auto c = wrap(&probe);
    zdtest::render::Target target(1920, 1080);
    // A blue background makes a missing warp visible: an unpainted centre would read 255 in the
    // blue channel, not the 128 of the grey picture.
    target.clear(0, 0, 1, 1);
    c->render();
    ASSERT_EQ(probe->passes.size(), 2);
    for (const EyeProbe::Pass &p : probe->passes) {
        EXPECT_EQ(p.framebuffer, GLint(c->framebuffer()));
        // Off screen both eyes use the same rectangle at the origin; placing them side by side is
        // left to the warp.
        const GLint eye[4] = {0, 0, 960, 1080};
        EXPECT_TRUE(std::equal(eye, eye + 4, p.viewport));
    }
    // Both halves show the warped grey eye picture in the middle; where the
    // barrel warp falls outside the picture nothing is drawn.
    for (int x : {480, 1440}) {
        // Columns 480 and 1440 are the middles of the two 960-pixel halves, and row 540 is the
        // middle of the height.
        const auto centre = target.pixel(x, 540);
        EXPECT_NEAR(centre[0], 128, 3) << x;
        EXPECT_NEAR(centre[2], 128, 3) << x;
    }
    // Just red is checked: it is 0 on the blue background, whereas the grey picture would give
    // 128.
    EXPECT_EQ(target.pixel(5, 5)[0], 0);
    EXPECT_EQ(target.pixel(1915, 5)[0], 0);
}

namespace {

constexpr int kEqW = 2048, kEqH = 1024, kView = 512;

// The first frame of the equirectangular clip at 2048 x 1024, raw 4:2:0 or
// 4:4:4 after the filter `extra`.
QByteArray equirectFrame(const QString &extra, const char *pixelFormat, int w, int h, int bytesPerPixelX2)
{
    QByteArray out, err;
    // Scaling comes before the extra filter, so v360 starts from the same 2048 x 1024 pixels that
    // the sphere strategy is given.
    QString filter = QStringLiteral("scale=%1:%2").arg(kEqW).arg(kEqH);
    if (!extra.isEmpty())
        filter += QLatin1Char(',') + extra;
    const QStringList args{"-hide_banner", "-loglevel", "error", "-nostdin", "-i", zdtest::mediaPath("equirect.mp4"),
                           "-frames:v",    "1",         "-vf",   filter,     "-f", "rawvideo",
                           "-pix_fmt",     pixelFormat, "-"};
    const int rc = zdtest::runTool("ffmpeg", args, &out, &err);
    // EXPECT is used because the fatal ASSERT macros need a function returning void. The caller
    // still gets whatever was read.
    EXPECT_EQ(rc, 0) << err.toStdString();
    // The size is passed as twice the bytes per pixel so that 4:2:0, with 1.5 bytes, stays an
    // integer: 2048 x 1024 x 3 / 2 = 3145728. For 4:4:4 it is 6.
    EXPECT_EQ(out.size(), w * h * bytesPerPixelX2 / 2);
    return out;
}

// The programs' colour contract (full-range YUV) applied to a 4:4:4 picture.
QImage yuv444ToRgb(const QByteArray &yuv, int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    const auto *Y = reinterpret_cast<const uint8_t *>(yuv.constData());
    // The raw output holds three full-size planes back to back with no row padding, so each starts
    // w * h bytes after the one before.
    const uint8_t *U = Y + w * h, *V = U + w * h;
    // Clamping has to precede the conversion to a byte: Y = 255 with V = 255 gives about 1.70 for
    // red, which must become 255 and not wrap.
    auto q = [](double x) { return uchar(std::lround(std::min(1.0, std::max(0.0, x)) * 255.0)); };
    for (int y = 0; y < h; ++y) {
        // Each row is fetched through scanLine because QImage may pad its rows.
        uchar *row = img.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            const double yy = Y[i] / 255.0, u = U[i] / 255.0 - 128.0 / 255.0, v = V[i] / 255.0 - 128.0 / 255.0;
            row[3 * x] = q(yy + 1.402 * v);
            row[3 * x + 1] = q(yy - 0.344 * u - 0.714 * v);
            row[3 * x + 2] = q(yy + 1.772 * u);
        }
    }
    return img;
}

// Both images must be RGB888 and b at least as large as a, since a alone sets the loop bounds.
// Identical images would divide by zero, so they report 99.
double psnr(const QImage &a, const QImage &b)
{
    double sum = 0;
    long n = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar *pa = a.constScanLine(y), *pb = b.constScanLine(y);
        for (int x = 0; x < a.width() * 3; ++x, ++n)
            sum += (double(pa[x]) - pb[x]) * (double(pa[x]) - pb[x]);
    }
    const double mse = sum / double(n);
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

} // namespace

TEST_F(ViewStrategies, SphereViewMatchesFfmpegFlatView)
{
    // The same 2048 x 1024 frame, turned into a 90-degree view by the sphere
    // strategy and by ffmpeg. The view's phi is the picture's column (phi /
    // 2pi of its width, so ffmpeg's yaw is phi - pi), theta its row from the
    // top (pitch 90 degrees - theta).
    const QByteArray src = equirectFrame(QString(), "yuv420p", kEqW, kEqH, 3);
    ASSERT_FALSE(src.isEmpty());
    AVFrame *frame = av_frame_alloc();
    frame->width = kEqW;
    frame->height = kEqH;
    frame->format = AV_PIX_FMT_YUV420P;
    // The width, height and format must be set before this call, which sizes the planes from them.
    ASSERT_GE(av_frame_get_buffer(frame, 32), 0);
    const auto *bytes = reinterpret_cast<const uint8_t *>(src.constData());
    for (int p = 0; p < 3; ++p) {
        const int w = p ? kEqW / 2 : kEqW, h = p ? kEqH / 2 : kEqH;
        // The planes follow each other in the raw bytes: U starts at 2048 x 1024 = 2097152 and V
        // another 1024 x 512 = 524288 further on. Rows are copied singly because linesize may be
        // wider than the picture.
        const uint8_t *plane = bytes + (p == 0 ? 0 : kEqW * kEqH + (p - 1) * (kEqW / 2) * (kEqH / 2));
        for (int y = 0; y < h; ++y)
            std::memcpy(frame->data[p] + y * frame->linesize[p], plane + y * w, size_t(w));
    }

    viewport.setRect(0, 0, kView, kView);
    SphereRenderController sphere(&drawer, 1);
    sphere.setViewport(&viewport);
    for (int i = 0; i < 2; ++i)
        sphere.setFrames(-1, {frame}, false);
    // The frame is freed before any render, so the views below are drawn from the textures alone.
    av_frame_free(&frame);

    struct View {
        float yawDeg, pitchDeg;
    };
    for (const View v : {View{0, 0}, View{40, 20}, View{-115, -30}}) {
        // Yaw 40 and pitch 20 become phi = 220 and theta = 70 degrees; yaw -115 and pitch -30
        // become phi = 65 and theta = 120.
        drawer.m_phi = kPi + v.yawDeg * kPi / 180.0f;
        drawer.m_theta = kPi / 2 - v.pitchDeg * kPi / 180.0f;
        drawer.updateCamera();
        zdtest::render::Target target(kView, kView);
        target.clear(0, 0, 0, 1);
        zd::gl()->glViewport(0, 0, kView, kView);
        sphere.render();
        const QImage ours = target.image().convertToFormat(QImage::Format_RGB888);

        // The 90-degree fields match the sphere's camera, which at zoom 1 in a square viewport
        // sees 90 degrees. The 4:4:4 output avoids a second chroma reduction.
        const QString flat = QStringLiteral("v360=input=e:output=flat:yaw=%1:pitch=%2:h_fov=90:v_fov=90:w=%3:h=%3:"
                                            "interp=linear,format=yuv444p")
                                 .arg(v.yawDeg)
                                 .arg(v.pitchDeg)
                                 .arg(kView);
        const QImage theirs = yuv444ToRgb(equirectFrame(flat, "yuv444p", kView, kView, 6), kView, kView);
        const double db = psnr(ours, theirs);
        qInfo() << "sphere view yaw" << v.yawDeg << "pitch" << v.pitchDeg << "PSNR against ffmpeg v360 flat:" << db
                << "dB";
        RecordProperty(QStringLiteral("psnr_db_yaw%1_pitch%2").arg(v.yawDeg).arg(v.pitchDeg).toStdString(),
                       QString::number(db, 'f', 2).toStdString());
        // 30 dB corresponds to a mean squared error of about 65, or roughly 8 of 255 levels per
        // channel.
        EXPECT_GE(db, 30.0) << "yaw " << v.yawDeg << " pitch " << v.pitchDeg;
    }
}
