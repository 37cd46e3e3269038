// Shader programs: building, fallback, precision block, colour matrices,
// attribute layout, and what the programs draw (pixel probes).
#include "RenderTestUtil.h"
#include "core/Profile.h"
#include "render/GLFunctions.h"
#include "render/MeshRenderer.h"
#include "render/ProgramBinaryCache.h"
#include "render/ShaderInstance.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <QVector>
#include <cstring>
#include <functional>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using zdtest::render::Target;

namespace {

// Builds the shader programs in a GL context and checks them from source to screen: linking,
// fallback and logging, then the uniforms and attribute pointers that reach GL, then drawn pixels
// against colours worked out on the CPU. A drawing test uploads a frame, sets the shader's input
// flags, clears the target, renders and reads single pixels back. The last tests deal with the
// folder of stored program binaries: loading, refusing damaged files and trimming. That folder
// outlives a test, so programs that must be new get a unique define. The fixture reads uniforms
// back by name, and its caller must ask for at least as many floats as the uniform holds, 16 for a
// matrix.
class ShaderTest : public zdtest::GLContextTest {
protected:
    QOpenGLFunctions_2_0 *f() { return zd::gl(); }

    QVector<float> uniformFloats(ShaderInstance &s, const char *name, int count)
    {
        QVector<float> out(count);
        const GLint loc = f()->glGetUniformLocation(s.program().programId, name);
        EXPECT_NE(loc, -1) << name;
        f()->glGetUniformfv(s.program().programId, loc, out.data());
        return out;
    }
};

} // namespace

TEST_F(ShaderTest, EveryTypeLinksAndUnknownTypesFail)
{
    for (int type : {1, 2, 3, 4, 5, 7}) {
        // A new capture for each type keeps one program's messages from being counted against the
        // next.
        zdtest::render::LogCapture log;
        std::unique_ptr<ShaderInstance> s(createShader(type));
        ASSERT_NE(s, nullptr) << type;
        EXPECT_TRUE(s->program().linked) << "type " << type << ": " << log.messages().join('\n').toStdString();
        EXPECT_EQ(s->type(), type);
        EXPECT_FALSE(log.contains("not exist")) << type;
    }
    // The sharpening program (GLSL 1.20) and the rectangle-target variant.
    PlainShader sharpen(true, false);
    EXPECT_TRUE(sharpen.program().linked);
    PlainShader rect(false, true);
    EXPECT_TRUE(rect.program().linked);

    // createShader answers an unknown number with null, while the constructor throws. Type 6 sits
    // between the two: the constructor takes it, but createShader makes nothing for it.
    EXPECT_EQ(createShader(0), nullptr);
    EXPECT_EQ(createShader(6), nullptr);
    EXPECT_EQ(createShader(8), nullptr);
    EXPECT_NO_THROW(ShaderInstance(6));
    // The exception is a plain C string, not a std::exception, so only a handler for const char *
    // catches it.
    for (int bad : {0, 8, -1}) {
        try {
            ShaderInstance s(bad);
            ADD_FAILURE() << "type " << bad << " did not throw";
        } catch (const char *what) {
            EXPECT_STREQ(what, "Unknown shader type");
        }
    }
}

TEST_F(ShaderTest, MissingResourceFallsBackToBuiltInPair)
{
    PlainShader s;
    s.defines = QStringLiteral("#define THIS_WOULD_NOT_COMPILE_IN_THE_BUILTIN (\n");
    s.setShaderFiles(QStringLiteral("missing.vsh"), QStringLiteral("video_yuv.fsh"));
    zdtest::render::LogCapture log;
    s.rebuild();
    EXPECT_TRUE(log.contains(":/shaders2/glsl/missing.vsh or :/shaders2/glsl/video_yuv.fsh not exist"))
        << log.messages().join('\n').toStdString();
    // The built-in pair links (and took no defines).
    EXPECT_TRUE(s.program().linked) << log.messages().join('\n').toStdString();
    // A location of -1 would mean that the linked program has no active attribute of this name.
    EXPECT_NE(f()->glGetAttribLocation(s.program().programId, "blend_params"), -1);

    // A vertex source without a fragment source does not replace the files.
    PlainShader files;
    files.vertexSource = QStringLiteral("void main() { gl_Position = vec4(0.0); }");
    files.rebuild();
    EXPECT_TRUE(files.program().linked);
    // The one-line vertex source has no such uniform, so finding it proves that the program still
    // came from the shader files.
    EXPECT_NE(f()->glGetUniformLocation(files.program().programId, "aspect_x"), -1);
}

TEST_F(ShaderTest, CompileAndLinkFailuresAreLoggedAndLeaveAnInertObject)
{
    PlainShader s;
    s.setShaderSources(QStringLiteral("void main() { this is not glsl }"),
                       QStringLiteral("void main() { gl_FragColor = vec4(1.0); }"));
    zdtest::render::LogCapture log;
    s.rebuild();
    EXPECT_FALSE(s.program().linked);
    EXPECT_TRUE(log.contains("*** Problematic vertex shader source code ***"));
    EXPECT_TRUE(log.contains("vert shader is not added: "));
    EXPECT_TRUE(log.contains("program is not linked: "));
    EXPECT_TRUE(log.contains("program is not bound: "));
    // Calls on a program that failed to link must log and return. The setter names its uniform in
    // the message, the attribute lookup gives -1, and useProgram reports that nothing was bound.
    s.setBlendWidth(0.3f);
    EXPECT_TRUE(log.contains("uniformLocation( blend_width ): shader program is not linked"))
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(s.program().attributeLocation("position"), -1);
    EXPECT_TRUE(log.contains("shader program is not linked"));
    s.useProgram();
    EXPECT_TRUE(log.contains("program is not bound"));
}

TEST(PrecisionBlock, InsertionPoint)
{
    struct Case {
        const char *source;
        int expected;
    };
    // Without a line feed the directive ends with the text, so the insertion point is its length,
    // 12. With one it is 13, just past the line feed.
    const QByteArray versionNoLf = "#version 120";
    // GLSL wants #version before any other statement and #extension before ordinary code, so the
    // block may only go in after them. This holds only when the source starts with #version at
    // byte 0; a leading comment, blank line or space gives 0. The sizeof in the longest case
    // counts the closing null, hence the minus 1.
    const Case cases[] = {
        {"// comment\n#version 120\nvoid main(){}", 0},
        {"\n#version 120\n", 0},
        {"void main(){}", 0},
        {"#version 120", int(versionNoLf.size())},
        {"#version 120\nvoid main(){}", 13},
        {"#version 120\n#extension GL_ARB_texture_rectangle : enable\nvoid main(){}",
         int(sizeof("#version 120\n#extension GL_ARB_texture_rectangle : enable\n")) - 1},
        {" #version 120\n", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(precisionInsertionPoint(QByteArray(c.source)), c.expected) << c.source;
}

TEST_F(ShaderTest, ColourMatricesUploadOnlyOnChange)
{
    PlainShader sharpen(true, false); // declares colorMat[2]
    ASSERT_TRUE(sharpen.program().linked);
    EXPECT_EQ(sharpen.colorMatrixIds(), QVector<int>({0}));
    // glUniformMatrix4fv writes to the program in use, so this program has to be bound before the
    // marker is set.
    ASSERT_TRUE(sharpen.program().bind());
    const GLint loc = f()->glGetUniformLocation(sharpen.program().programId, "colorMat");
    ASSERT_NE(loc, -1);
    // A marker written behind the wrapper's back survives an unchanged list.
    QMatrix4x4 marker;
    marker.scale(7.0f);
    f()->glUniformMatrix4fv(loc, 1, GL_FALSE, marker.constData());
    // The list is the one already in force. Had it been uploaded again, the identity would have
    // replaced the marker and element 0 would read 1 instead of 7.
    sharpen.setColorMatrices({0});
    EXPECT_FLOAT_EQ(uniformFloats(sharpen, "colorMat[0]", 16)[0], 7.0f);

    sharpen.setColorMatrices({3});
    auto m0 = uniformFloats(sharpen, "colorMat[0]", 16);
    EXPECT_NEAR(m0[0], -0.16872093f, 1e-7); // Cbr, column-major element (0,0)
    EXPECT_NEAR(m0[12], 0.5f, 1e-7);        // offset, column 3 row 0
    // Lengthening the list counts as a change too, and both entries have to arrive. Elements are
    // stored by columns, so index 4 of the second matrix is row 0 of column 1.
    sharpen.setColorMatrices({3, 4});
    m0 = uniformFloats(sharpen, "colorMat[0]", 16);
    auto m1 = uniformFloats(sharpen, "colorMat[1]", 16);
    EXPECT_NEAR(m0[0], -0.16872093f, 1e-7);
    EXPECT_NEAR(m1[0], 0.5000189f, 1e-7);
    EXPECT_NEAR(m1[4], -0.41873038f, 1e-7);
    EXPECT_EQ(sharpen.colorMatrixIds(), QVector<int>({3, 4}));

    // An empty list keeps the previous matrices.
    sharpen.setColorMatrices({});
    EXPECT_NEAR(uniformFloats(sharpen, "colorMat[1]", 16)[0], 0.5000189f, 1e-7);
}

TEST_F(ShaderTest, ColourMatrixTable)
{
    const QVector4D c(0.2f, 0.5f, 0.9f, 1.0f);
    // For this colour the sum is 0.0598 + 0.2935 + 0.1026 = 0.4559.
    const float luma = 0.2989735f * 0.2f + 0.58706f * 0.5f + 0.1139665f * 0.9f;
    // Matrix 0 leaves the colour alone, 1 swaps red and blue, and 7 copies red into all three
    // channels. These only move components about, so they can be compared exactly, while the luma
    // sums need a tolerance.
    EXPECT_EQ(colorMatrix(0) * c, c);
    EXPECT_EQ(colorMatrix(1) * c, QVector4D(0.9f, 0.5f, 0.2f, 1.0f));
    EXPECT_NEAR((colorMatrix(2) * c).x(), luma, 1e-6);
    EXPECT_NEAR((colorMatrix(6) * c).y(), luma, 1e-6);
    EXPECT_EQ(colorMatrix(7) * c, QVector4D(0.2f, 0.2f, 0.2f, 1.0f));
    // Grey maps to neutral chroma.
    const QVector4D grey(0.5f, 0.5f, 0.5f, 1.0f);
    EXPECT_NEAR((colorMatrix(5) * grey).x(), 0.5f, 1e-4);
    EXPECT_NEAR((colorMatrix(5) * grey).y(), 0.5f, 1e-4);
}

TEST_F(ShaderTest, AttributesFollowTheEightyByteRecord)
{
    // A program that reads every attribute, so none is optimised away.
    ShaderInstance s(2);
    s.setShaderSources(
        QStringLiteral("attribute vec4 position; attribute vec4 uv0; attribute vec3 correction_shift;"
                       " attribute vec3 correction_coef; attribute vec3 blend_params; attribute vec2 texCoordCorr;"
                       " attribute float phi; attribute float theta; varying vec4 c;"
                       " void main() { gl_Position = position; c = uv0 + vec4(correction_shift + correction_coef"
                       " + blend_params, 1.0) + vec4(texCoordCorr, phi, theta); }"),
        QStringLiteral("varying vec4 c; void main() { gl_FragColor = c; }"));
    s.build();
    ASSERT_TRUE(s.program().linked);
    std::vector<Vertex> vertices(4);
    // The buffer's address is passed as client memory. Nothing is drawn; the vector only gives the
    // attribute pointers a base to be measured from.
    s.bindAttributes(vertices.data());
    struct Case {
        const char *name;
        int size;
        size_t offset;
    };
    // The sizes and offsets repeat the vertex record, so a change there has to be made here as
    // well. Position supplies 3 floats to a vec4 in the shader, and GL fills the missing w with 1.
    const Case cases[] = {{"position", 3, 0},
                          {"uv0", 4, 12},
                          {"correction_shift", 3, 28},
                          {"correction_coef", 3, 40},
                          {"blend_params", 3, 52},
                          {"texCoordCorr", 2, 64},
                          {"phi", 1, 72},
                          {"theta", 1, 76}};
    for (const Case &c : cases) {
        const GLint loc = f()->glGetAttribLocation(s.program().programId, c.name);
        ASSERT_NE(loc, -1) << c.name;
        GLint stride = 0, size = 0, enabled = 0, type = 0;
        void *pointer = nullptr;
        f()->glGetVertexAttribiv(GLuint(loc), GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
        f()->glGetVertexAttribiv(GLuint(loc), GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
        f()->glGetVertexAttribiv(GLuint(loc), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        f()->glGetVertexAttribiv(GLuint(loc), GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
        f()->glGetVertexAttribPointerv(GLuint(loc), GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        EXPECT_EQ(stride, 80) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(enabled, 1) << c.name;
        EXPECT_EQ(type, GL_FLOAT) << c.name;
        // What GL returns is an absolute address, so the start of the vector is taken off to get
        // the offset within a record.
        EXPECT_EQ(static_cast<char *>(pointer) - reinterpret_cast<char *>(vertices.data()), ptrdiff_t(c.offset))
            << c.name;
    }
    // Called while the vector still exists, since the attribute pointers lead into its memory.
    s.unbindAttributes();
}

// ---------------------------------------------------------------------------
// Pixel probes: what the programs compute.

namespace {

// Blocks of flat colour, 16x16 each, so chroma subsampling and filtering do
// not blur the probed centres.
struct Yuv {
    uint8_t y, u, v;
};
// Blocks 0, 1 and 7 have neutral chroma of 128 and so are black, white and mid grey. The rest
// carry strong chroma, so swapped or misread chroma planes would change their colours.
const Yuv kBlocks[] = {{0, 128, 128},  {255, 128, 128}, {81, 90, 240},   {145, 54, 34},
                       {41, 240, 110}, {170, 166, 16},  {106, 202, 222}, {128, 128, 128}};
constexpr int kBlock = 16;
constexpr int kW = kBlock * 8, kH = kBlock;

zdtest::render::FramePtr planarFrame()
{
    zdtest::render::FramePtr f = zdtest::render::newFrame(kW, kH, AV_PIX_FMT_YUV420P);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const Yuv &c = kBlocks[x / kBlock];
            // Rows are addressed through linesize because a frame may pad its rows beyond the
            // picture width.
            f->data[0][y * f->linesize[0] + x] = c.y;
            // The chroma planes have half the width and height, so one sample is written for each
            // 2 by 2 square. The square always lies within one block, since blocks are 16 wide,
            // and no colours need averaging.
            if (y % 2 == 0 && x % 2 == 0) {
                f->data[1][(y / 2) * f->linesize[1] + x / 2] = c.u;
                f->data[2][(y / 2) * f->linesize[2] + x / 2] = c.v;
            }
        }
    return f;
}

// Rebuilds a planar frame with the same luma and the two chroma planes woven into one as u, v, u,
// v. Rows are copied one at a time because the two frames may pad their rows differently. Width
// and height are halved, so both are expected to be even.
zdtest::render::FramePtr nv12Frame(const AVFrame *p)
{
    zdtest::render::FramePtr f = zdtest::render::newFrame(p->width, p->height, AV_PIX_FMT_NV12);
    for (int y = 0; y < p->height; ++y)
        std::memcpy(f->data[0] + y * f->linesize[0], p->data[0] + y * p->linesize[0], size_t(p->width));
    for (int y = 0; y < p->height / 2; ++y)
        for (int x = 0; x < p->width / 2; ++x) {
            f->data[1][y * f->linesize[1] + 2 * x] = p->data[1][y * p->linesize[1] + x];
            f->data[1][y * f->linesize[1] + 2 * x + 1] = p->data[2][y * p->linesize[2] + x];
        }
    return f;
}

// The colour contract of the programs, on the CPU.
std::array<int, 3> toRgb(const Yuv &c)
{
    // Luma uses the full 0 to 255 range and chroma is centred on 128. Block 2 with y 81, u 90, v
    // 240 gives red 81 + 1.402 * 112 = 238, green 81 + 13.07 - 79.97 = 14 and blue 81 - 67.34 =
    // 14. The results are clamped before rounding, as values outside 0 to 1 occur for strong
    // colours.
    const double y = c.y / 255.0, u = c.u / 255.0 - 128.0 / 255.0, v = c.v / 255.0 - 128.0 / 255.0;
    auto q = [](double x) { return int(std::lround(std::min(1.0, std::max(0.0, x)) * 255.0)); };
    return {q(y + 1.402 * v), q(y - 0.344 * u - 0.714 * v), q(y + 1.772 * u)};
}

// The conversion is done here on the CPU, so this frame should look the same on screen as the two
// frames that the shader has to convert.
zdtest::render::FramePtr blocksAsRgb()
{
    return zdtest::render::rgbFrame(kW, kH, [](int x, int) {
        const auto c = toRgb(kBlocks[x / kBlock]);
        return std::array<uint8_t, 3>{uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
    });
}

// Everything needed for one full-target draw except the shader, which is borrowed and has to
// outlive this object. The renderer keeps the addresses of the quad and textures beside it, so an
// instance must stay where it was made; a copy's renderer would still point into the original.
struct FlatDraw {
    PlainVertexBuffer quad;
    MeshRenderer mesh;
    VideoTextureController textures{nullptr};
    explicit FlatDraw(ShaderInstance *shader)
    {
        quad.buildQuad();
        mesh.vertexBuffer = &quad;
        mesh.shader = shader;
        mesh.textureController = &textures;
        mesh.init(nullptr);
        buildQuadStripIndices(mesh.indices);
        mesh.indexCount = 4;
    }
};

} // namespace

TEST_F(ShaderTest, PlanarNv12AndRgbFramesGiveTheSameColours)
{
    Target target(kW, kH);
    PlainShader shader;
    zdtest::render::FramePtr planarOwner = planarFrame();
    zdtest::render::FramePtr nv12Owner = nv12Frame(planarOwner.get());
    zdtest::render::FramePtr rgbOwner = blocksAsRgb();
    AVFrame *planar = planarOwner.get(), *nv12 = nv12Owner.get(), *rgb = rgbOwner.get();
    struct Input {
        const char *name;
        AVFrame *frame;
        bool rgb;
    };
    for (const Input &in : {Input{"planar", planar, false}, Input{"nv12", nv12, false}, Input{"rgb", rgb, true}}) {
        // A new set of textures for each input, so that nothing from the previous pixel format can
        // be sampled.
        FlatDraw draw(&shader);
        draw.textures.uploadAVFrame(in.frame, in.rgb);
        shader.rgbTexture = in.rgb ? 1.0f : 0.0f;
        // Whether the frame is nv12 is known from the controller once it has taken the frame, so
        // this flag is set after the upload.
        shader.nv12 = draw.textures.isNv12 ? 1.0f : 0.0f;
        target.clear();
        draw.mesh.render();
        for (int b = 0; b < 8; ++b) {
            // Probes the middle of each block, for example x = 40 for block 2, far from the edges
            // where filtering mixes neighbouring colours.
            const auto px = target.pixel(b * kBlock + kBlock / 2, kH / 2);
            const auto want = toRgb(kBlocks[b]);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(px[size_t(i)], want[size_t(i)], 2) << in.name << " block " << b << " channel " << i;
        }
        // Black and white are exact.
        EXPECT_EQ(target.pixel(kBlock / 2, kH / 2), (std::array<int, 4>{0, 0, 0, 255})) << in.name;
        EXPECT_EQ(target.pixel(kBlock + kBlock / 2, kH / 2), (std::array<int, 4>{255, 255, 255, 255})) << in.name;
    }

    // The colour matrices are the programs' last step.
    FlatDraw draw(&shader);
    draw.textures.uploadAVFrame(planar, false);
    shader.rgbTexture = 0.0f;
    shader.nv12 = 0.0f;
    const auto base = toRgb(kBlocks[2]);
    // Matrix 6 turns the picture grey. Block 2 is 238, 14, 14 before it, so all three channels
    // should come to 71.2 + 8.2 + 1.6 = 81.
    shader.setColorMatrices({6});
    target.clear();
    draw.mesh.render();
    const int luma = int(std::lround(0.2989735 * base[0] + 0.58706 * base[1] + 0.1139665 * base[2]));
    auto px = target.pixel(2 * kBlock + kBlock / 2, kH / 2);
    EXPECT_NEAR(px[0], luma, 2);
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[1], px[2]);
    // Matrix 1 replaces matrix 6 rather than adding to it. Red and blue change places, so the
    // probe goes from 238, 14, 14 to 14, 14, 238.
    shader.setColorMatrices({1});
    target.clear();
    draw.mesh.render();
    px = target.pixel(2 * kBlock + kBlock / 2, kH / 2);
    EXPECT_NEAR(px[0], base[2], 2);
    EXPECT_NEAR(px[2], base[0], 2);
}

// A frame of the same picture size given while uploads wait for a bind
// goes into the textures at the next draw, or when waiting is switched off;
// what a draw shows is always the newest frame.
TEST_F(ShaderTest, FrameWaitingForABindIsTheOneDrawn)
{
    Target target(kW, kH);
    PlainShader shader;
    // Chroma of 128 throughout makes the drawn red equal to the luma given, so 40 and 200 tell the
    // two frames apart.
    const auto grey = [](uint8_t y) {
        zdtest::render::FramePtr f = zdtest::render::newFrame(kW, kH, AV_PIX_FMT_YUV420P);
        for (int r = 0; r < kH; ++r)
            std::memset(f->data[0] + r * f->linesize[0], y, size_t(kW));
        for (int p = 1; p < 3; ++p)
            for (int r = 0; r < kH / 2; ++r)
                std::memset(f->data[p] + r * f->linesize[p], 128, size_t(kW / 2));
        return f;
    };
    zdtest::render::FramePtr dark = grey(40), light = grey(200), blocks = planarFrame();
    FlatDraw draw(&shader);
    // With a single set each new frame has to go into the very textures that the last draw used.
    draw.textures.setCount = 1;
    draw.textures.setUploadOnBind(true);
    const auto shown = [&] {
        target.clear();
        draw.mesh.render();
        return target.pixel(kW / 2, kH / 2)[0];
    };
    // The first frame makes the storage and goes in at once.
    draw.textures.uploadAVFrame(dark.get(), false);
    EXPECT_FALSE(draw.textures.uploadPending());
    EXPECT_NEAR(shown(), 40, 2);
    // The first of the two waiting frames is replaced before any draw. The probe lies in one of
    // its dark blocks, with luma 41, so drawing it could not give a reading near 200.
    draw.textures.uploadAVFrame(blocks.get(), false);
    draw.textures.uploadAVFrame(light.get(), false);
    EXPECT_TRUE(draw.textures.uploadPending());
    EXPECT_NEAR(shown(), 200, 2);
    EXPECT_FALSE(draw.textures.uploadPending());
    // Drawn again without a new frame: the same picture.
    EXPECT_NEAR(shown(), 200, 2);
    draw.textures.uploadAVFrame(dark.get(), false);
    EXPECT_TRUE(draw.textures.uploadPending());
    // Switching the waiting off has to put the pending frame in right away; otherwise the next
    // draw would still show the light one.
    draw.textures.setUploadOnBind(false);
    EXPECT_FALSE(draw.textures.uploadPending());
    EXPECT_NEAR(shown(), 40, 2);
    draw.textures.uploadAVFrame(light.get(), false);
    EXPECT_FALSE(draw.textures.uploadPending());
    EXPECT_NEAR(shown(), 200, 2);
    // Another picture size is taken at once.
    draw.textures.setUploadOnBind(true);
    zdtest::render::FramePtr small = zdtest::render::newFrame(kW / 2, kH / 2, AV_PIX_FMT_YUV420P);
    draw.textures.uploadAVFrame(small.get(), false);
    EXPECT_FALSE(draw.textures.uploadPending());
    EXPECT_EQ(draw.textures.frameWidth, kW / 2);
}

TEST_F(ShaderTest, LensProgramFadesLensZeroAcrossTheBand)
{
    Target target(64, 8);
    SemispheresShader shader;
    shader.setBlendWidth(0.5f);
    // A white picture; the fade only touches alpha.
    zdtest::render::FramePtr whiteOwner = zdtest::render::rgbFrame(8, 8, [](int, int) {
        return std::array<uint8_t, 3>{255, 255, 255};
    });
    AVFrame *white = whiteOwner.get();

    struct Case {
        float ratio; // edgeDist / bandWidth
        float part;
        int alpha;
    };
    // With a blend width of 0.5 the fade is centred on ratio 0.5 and runs from 0.25 to 0.75.
    // Halfway along, alpha is half of 255, rounded to 128, and outside the range it stays at 0 or
    // 255. Part 1 is opaque at any ratio.
    const Case cases[] = {{0.1f, 0, 0},   {0.25f, 0, 0},  {0.5f, 0, 128}, {0.75f, 0, 255},
                          {2.0f, 0, 255}, {0.1f, 1, 255}, {0.5f, 1, 255}};
    for (const Case &c : cases) {
        FlatDraw draw(&shader);
        for (Vertex &v : draw.quad.vertices) {
            // Distance and band width share the factor 0.4, so their quotient is the ratio listed
            // in the case.
            v.blend_params[0] = c.ratio * 0.4f;
            v.blend_params[1] = 0.4f;
            v.blend_params[2] = c.part;
            // A coefficient of 1 and a shift of 0 leave the colour as it is, so the red of 255
            // checked below must come through unchanged.
            for (int i = 0; i < 3; ++i) {
                v.correction_coef[i] = 1.0f;
                v.correction_shift[i] = 0.0f;
            }
        }
        draw.textures.uploadAVFrame(white, true);
        shader.rgbTexture = 1.0f;
        target.clear();
        draw.mesh.render();
        const auto px = target.pixel(32, 4);
        EXPECT_NEAR(px[3], c.alpha, 1) << "ratio " << c.ratio << " part " << c.part;
        EXPECT_EQ(px[0], 255);
    }
}

TEST_F(ShaderTest, UnwarpWithIdentityMirrorsAndSwapsRedAndBlue)
{
    // Source: left half red, right half blue.
    GLuint tex = 0;
    auto *g = f();
    g->glGenTextures(1, &tex);
    g->glBindTexture(GL_TEXTURE_2D, tex);
    // The vector starts out as zeros, so green needs no write of its own.
    std::vector<uint8_t> rgba(64 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t *p = &rgba[size_t((y * 64 + x) * 4)];
            p[0] = x < 32 ? 255 : 0;
            p[2] = x < 32 ? 0 : 255;
            p[3] = 255;
        }
    // The default minifying filter expects mipmaps, and with only level 0 supplied the texture
    // would be incomplete. Nearest sampling also keeps red and blue from mixing at the border.
    g->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    g->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());

    Target target(64, 32);
    UnwarpShader shader;
    ASSERT_TRUE(shader.program().linked);
    PlainVertexBuffer quad;
    quad.buildQuad();
    MeshRenderer mesh;
    mesh.vertexBuffer = &quad;
    mesh.shader = &shader;
    mesh.init(nullptr);
    buildQuadStripIndices(mesh.indices);
    mesh.indexCount = 4;
    // This renderer has no texture controller, so the test must bind its texture to unit 0 itself
    // before the draw.
    g->glActiveTexture(GL_TEXTURE0);
    g->glBindTexture(GL_TEXTURE_2D, tex);
    target.clear();
    mesh.render();
    // Left of the output samples the right (blue) half, shown with red and
    // blue swapped: red. And the other way round.
    const auto left = target.pixel(8, 16);
    const auto right = target.pixel(56, 16);
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(left[2], 0);
    EXPECT_EQ(right[0], 0);
    EXPECT_EQ(right[2], 255);
    g->glDeleteTextures(1, &tex);
}

TEST_F(ShaderTest, BordersCutOrMirrorBeyondTheImage)
{
    // Sixteen rows, row k with red 15 k; the quad samples t from 0.5 to 1.5.
    zdtest::render::FramePtr rowsOwner = zdtest::render::rgbFrame(8, 16, [](int, int y) {
        return std::array<uint8_t, 3>{uint8_t(15 * y), 0, 0};
    });
    AVFrame *rows = rowsOwner.get();
    Target target(8, 10);
    SemispheresShader shader;
    // Raising t by 0.5 puts half of the quad beyond the picture. On a target of 10 rows, row 6 has
    // its centre at 0.65 and so reads t = 1.15, while row 2 reads 0.25 + 0.5 = 0.75.
    auto draw = [&](ShaderInstance &s) {
        FlatDraw d(&s);
        for (Vertex &v : d.quad.vertices) {
            v.uv0[1] = v.uv0[1] + 0.5f;
            for (int i = 0; i < 3; ++i)
                v.correction_shift[i] = 0.0f;
        }
        d.textures.uploadAVFrame(rows, true);
        s.rgbTexture = 1.0f;
        target.clear();
        d.mesh.render();
        return target.pixel(4, 6)[0]; // t = 1.15
    };
    auto uniform = [&](const char *name) { return uniformFloats(shader, name, 1)[0]; };

    // The last of the 16 rows has red 15 * 15 = 225.
    EXPECT_NEAR(draw(shader), 225, 1); // held at the last row
    Border fill;
    fill.type = 1;
    fill.color = Qt::white; // the colour plays no part
    shader.setBorderY1(fill);
    EXPECT_EQ(uniform("borderY1"), 1.0f);
    EXPECT_EQ(draw(shader), 0);
    // t = 0.75 falls at 12 of 16 rows, midway between the centres of rows 11 and 12, whose reds
    // 165 and 180 average 172.5.
    EXPECT_NEAR(target.pixel(4, 2)[0], 172.5, 1.5); // t = 0.75, inside the image
    Border mirror;
    mirror.type = 2;
    shader.setBorderY1(mirror);
    // Only the cutting border type is passed as a uniform. Mirroring leaves the uniform at 0 and
    // is compiled into the program by a define, which is why the next shader has to be rebuilt.
    EXPECT_EQ(uniform("borderY1"), 0.0f);
    shader.setBorderX0(fill);
    EXPECT_EQ(uniform("borderX0"), 1.0f);
    shader.setBorderX0(Border());
    EXPECT_EQ(uniform("borderX0"), 0.0f);

    SemispheresShader mirrored;
    mirrored.defines = QStringLiteral("#define MIRROR_BORDERS_Y1\n");
    mirrored.rebuild();
    ASSERT_TRUE(mirrored.program().linked);
    // 1.15 lies 0.15 past the edge and folds back to 0.85. That is 13.1 rows down counted from the
    // centre of row 0, so red is 13.1 * 15 = 196.5.
    EXPECT_NEAR(draw(mirrored), 196.5, 1.5); // t = 1.15 reads t = 0.85

    // The border ellipse cuts what lies outside it.
    shader.setBorderEllipse(0.5f, 0.5f, 0.1f, 0.1f);
    // The other borders are back at 0 by now, and without the ellipse this same probe read 225.
    EXPECT_EQ(draw(shader), 0);
}

TEST_F(ShaderTest, StillImageBecomesOneTexture)
{
    QTemporaryDir dir;
    QImage img(6, 4, QImage::Format_RGB32);
    img.fill(Qt::red);
    // One blue corner in a red picture shows two things at once: which end of the picture comes
    // first in the texture, and whether red and blue keep their places.
    img.setPixelColor(0, 0, Qt::blue);
    const QString path = dir.filePath("still.png");
    ASSERT_TRUE(img.save(path));
    TextureController c;
    c.loadImageFromUrl(); // no address: nothing
    EXPECT_TRUE(c.textures.empty());
    c.setUrl(QUrl::fromLocalFile(path));
    c.loadImageFromUrl();
    ASSERT_EQ(c.textures.size(), 1u);
    EXPECT_EQ(c.image.size(), QSize(6, 4));
    f()->glBindTexture(GL_TEXTURE_2D, c.textures[0]);
    GLint w = 0;
    f()->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    EXPECT_EQ(w, 6);
    // The first row of the texture is the top of the picture.
    std::vector<uint8_t> px(6 * 4 * 4);
    // A row of 6 RGBA pixels takes 24 bytes, a multiple of the default pack alignment of 4, so GL
    // adds no padding and the 96 bytes suffice.
    f()->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[0], 0);
    c.setUrl(QUrl::fromLocalFile(dir.filePath("missing.png")));
    c.loadImageFromUrl();
    // A failed load must clear the earlier picture instead of leaving it to pass for the new one.
    EXPECT_TRUE(c.image.isNull());
}

TEST_F(ShaderTest, SharpenKeepsFlatAreasAndWarpKeepsTheLensCentre)
{
    // Left half grey 0.2, right half grey 0.8.
    zdtest::render::FramePtr edgeOwner = zdtest::render::rgbFrame(32, 8, [](int x, int) {
        const uint8_t v = x < 16 ? 51 : 204;
        return std::array<uint8_t, 3>{v, v, v};
    });
    AVFrame *edge = edgeOwner.get();
    Target target(32, 8);

    PlainShader sharpen(true, false);
    ASSERT_TRUE(sharpen.program().linked);
    // The first two values are the size of one pixel in the 32 by 8 picture, so the filter
    // compares direct neighbours.
    sharpen.setSharpenParams(1.0f / 32, 1.0f / 8, 5.0f);
    {
        // The block ends the draw object's life, so its textures are gone before the warp test
        // makes its own.
        FlatDraw draw(&sharpen);
        draw.textures.uploadAVFrame(edge, true);
        target.clear();
        draw.mesh.render();
    }
    // Where all the neighbours are equal there is no difference to amplify. Columns 15 and 16
    // touch the edge and are pushed apart, from 51 to below 25 and from 204 to above 230.
    EXPECT_NEAR(target.pixel(4, 4)[0], 51, 1);   // flat: unchanged
    EXPECT_NEAR(target.pixel(28, 4)[0], 204, 1); // flat: unchanged
    EXPECT_GT(target.pixel(16, 4)[0], 230);      // bright side of the edge: lifted
    EXPECT_LT(target.pixel(15, 4)[0], 25);       // dark side: lowered

    OculusShader warp;
    ASSERT_TRUE(warp.program().linked);
    {
        FlatDraw draw(&warp);
        draw.textures.uploadAVFrame(edge, true);
        target.clear();
        draw.mesh.render();
    }
    // The lens centre samples the centre of the picture; the corners fall
    // outside the warped picture and are transparent black.
    const auto centre = target.pixel(16, 4);
    // The middle lies on the edge between the two greys, so filtering gives a value strictly
    // between them.
    EXPECT_GT(centre[0], 51);
    EXPECT_LT(centre[0], 204);
    EXPECT_EQ(target.pixel(0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(target.pixel(31, 7), (std::array<int, 4>{0, 0, 0, 0}));
}

namespace {

// A program of its own for each test run: the binary cache outlives a test.
QString uniqueDefines()
{
    // A new define changes the source text and with it the key of the stored binary. The Id128
    // form has hex digits only, without braces or hyphens, so the result is a valid macro name.
    return QStringLiteral("#define ZD_TEST_PROGRAM_") + QUuid::createUuid().toString(QUuid::Id128) + '\n';
}

// The colour of every block of the planar test picture drawn by `shader`.
std::vector<std::array<int, 4>> drawnBlocks(ShaderInstance &shader, AVFrame *planar)
{
    // The input flags below are set for planar frames, so the frame passed in must be one. Alpha
    // is part of the result, which lets two programs be compared in all four channels.
    Target target(kW, kH);
    FlatDraw draw(&shader);
    draw.textures.uploadAVFrame(planar, false);
    shader.rgbTexture = 0.0f;
    shader.nv12 = 0.0f;
    target.clear();
    draw.mesh.render();
    std::vector<std::array<int, 4>> out;
    for (int b = 0; b < 8; ++b)
        out.push_back(target.pixel(b * kBlock + kBlock / 2, kH / 2));
    return out;
}

} // namespace

TEST_F(ShaderTest, ProgramsLinkFromTheirStoredBinaryAndDrawAlike)
{
    zdtest::render::FramePtr planar = planarFrame();
    const QString defines = uniqueDefines();
    PlainShader compiled;
    compiled.defines = defines;
    compiled.rebuild();
    ASSERT_TRUE(compiled.program().linked);
    // The define is new, so there was nothing to load and the program had to be compiled. The
    // rebuild also stores the binary, which is why its file can be looked for straight afterwards.
    EXPECT_FALSE(compiled.program().fromBinary);
    ASSERT_FALSE(compiled.program().binaryKey.isEmpty());
    EXPECT_TRUE(QFile::exists(zd::render::ProgramBinaryCache::standard().pathFor(compiled.program().binaryKey)));

    PlainShader loaded;
    loaded.defines = defines;
    // The same sources and defines lead to the same key, so this rebuild finds the file stored by
    // the first program.
    loaded.rebuild();
    ASSERT_TRUE(loaded.program().linked);
    EXPECT_TRUE(loaded.program().fromBinary);
    // The two programs must agree exactly. The check after it compares one block with the CPU
    // value, so that two equally wrong pictures do not pass.
    EXPECT_EQ(drawnBlocks(loaded, planar.get()), drawnBlocks(compiled, planar.get()));
    EXPECT_NEAR(drawnBlocks(loaded, planar.get())[2][0], toRgb(kBlocks[2])[0], 2);

    // Other sources are another program.
    PlainShader other;
    other.defines = uniqueDefines();
    other.rebuild();
    EXPECT_FALSE(other.program().fromBinary);
    EXPECT_EQ(f()->glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(ShaderTest, DamagedProgramBinariesAreRefusedAndTheProgramCompiledAgain)
{
    zdtest::render::FramePtr planar = planarFrame();
    struct Damage {
        const char *name;
        std::function<void(QFile &)> apply;
    };
    // The file starts with an 8-byte tag, followed by the format at byte 8, and the header ends at
    // byte 12. The last case therefore adds 13 to the largest program size: the header and one
    // byte too many.
    const Damage damages[] = {
        {"cut after the header", [](QFile &f) { f.resize(12); }},
        {"cut in the driver's bytes", [](QFile &f) { f.resize(f.size() / 2); }},
        {"another tag", [](QFile &f) { f.seek(0), f.write("XXXXXXXX"); }},
        {"another format", [](QFile &f) { f.seek(8), f.write("\x01\x02\x03\x04", 4); }},
        {"a byte of the program changed",
         [](QFile &f) {
             // The old byte is read and flipped with an exclusive or, so the new one is sure to
             // differ. Reading moves the position on by one, hence the second seek.
             f.seek(f.size() - 40);
             char c = 0;
             f.getChar(&c);
             f.seek(f.size() - 40);
             f.putChar(char(c ^ 0x5a));
         }},
        {"larger than any program", [](QFile &f) { f.resize(zd::render::ProgramBinaryCache::kMostBinaryBytes + 13); }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        const QString defines = uniqueDefines();
        PlainShader first;
        first.defines = defines;
        first.rebuild();
        const QString path = zd::render::ProgramBinaryCache::standard().pathFor(first.program().binaryKey);
        {
            // The file object lives only in this block, so the damage has been written and the
            // file closed before the cache reads it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            d.apply(file);
        }
        // It would be refused on every start: it goes when found.
        const GLuint scratch = f()->glCreateProgram();
        // The load goes into a throwaway program, so the first one stays usable for the comparison
        // of pictures below.
        EXPECT_FALSE(zd::render::ProgramBinaryCache::standard().load(scratch, first.program().binaryKey));
        f()->glDeleteProgram(scratch);
        EXPECT_FALSE(QFile::exists(path));
        zdtest::render::LogCapture log;
        PlainShader again;
        again.defines = defines;
        again.rebuild();
        EXPECT_TRUE(again.program().linked) << log.messages().join('\n').toStdString();
        // The refused file has been deleted, so this program can only have been compiled. That
        // compile stores a new binary, which the third program then loads.
        EXPECT_FALSE(again.program().fromBinary);
        EXPECT_EQ(drawnBlocks(again, planar.get()), drawnBlocks(first, planar.get()));
        EXPECT_EQ(f()->glGetError(), GLenum(GL_NO_ERROR));
        // The compiled program's binary took the damaged one's place.
        PlainShader third;
        third.defines = defines;
        third.rebuild();
        EXPECT_TRUE(third.program().fromBinary);
    }
}

namespace {

QDateTime hoursAgo(int hours)
{
    return QDateTime::currentDateTimeUtc().addSecs(-3600 * qint64(hours));
}

// Makes a file of a given size and age, the two things trimming goes by. The time can be set only
// while the file is open, and false is returned if any step fails, so callers can assert on it.
bool writeFile(const QString &path, qint64 bytes, const QDateTime &modified)
{
    QFile file(path);
    // Written out first: a later flush would make the file new again.
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(int(bytes), 'b')) != bytes || !file.flush())
        return false;
    return file.setFileTime(modified, QFileDevice::FileModificationTime);
}

// Forty lower-case hex digits and .bin is the form that trimming takes for its own files. The
// digit passed must be 0 to 9 or a to f, unless a name to be ignored is wanted.
QString binaryName(char digit)
{
    return QString(40, QLatin1Char(digit)) + QStringLiteral(".bin");
}

} // namespace

TEST(ProgramBinaryFolder, TrimRemovesTheLeastRecentlyUsedBinariesOnly)
{
    using zd::render::ProgramBinaryCache;
    struct File {
        QString name;
        qint64 bytes;
        int hoursOld;
    };
    struct Case {
        const char *name;
        std::vector<File> files;
        qint64 mostBytes;
        QString keep;
        QStringList removed;
    };
    const QString a = binaryName('a'), b = binaryName('b'), c = binaryName('c'), d = binaryName('d');
    // A total equal to the cap is allowed. In "far over", 400 bytes must fit in 150, so d, b and c
    // go in order of age, leaving 300, 200 and then 100. With a kept, b is the oldest that may go,
    // although a is older. In the case with the large file, 1200 drops to 1100 and then to exactly
    // 1000, and the recent file stays.
    const Case cases[] = {
        {"at the cap", {{a, 100, 3}, {b, 100, 2}, {c, 100, 1}}, 300, QString(), {}},
        {"one over", {{a, 100, 1}, {b, 100, 3}, {c, 100, 2}}, 299, QString(), {b}},
        {"far over", {{a, 100, 1}, {b, 100, 3}, {c, 100, 2}, {d, 100, 4}}, 150, QString(), {d, b, c}},
        {"the one just stored stays", {{a, 100, 3}, {b, 100, 2}, {c, 100, 1}}, 250, a, {b}},
        {"a large recent one pushes out several", {{a, 100, 3}, {b, 100, 2}, {c, 1000, 1}}, 1000, QString(), {a, b}},
        // Only the cache's own names count or go, however large the rest.
        {"other files",
         {{a, 100, 2},
          {b, 100, 1},
          {QStringLiteral("notes.txt"), 5000, 9},
          {QString(40, QLatin1Char('A')) + QStringLiteral(".bin"), 5000, 9},
          {QString(39, QLatin1Char('e')) + QStringLiteral(".bin"), 5000, 9},
          {binaryName('e') + QStringLiteral(".AbCdEf"), 5000, 9},
          {QString(40, QLatin1Char('g')) + QStringLiteral(".bin"), 5000, 9}},
         200,
         QString(),
         {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QStringList all;
        for (const File &file : k.files) {
            ASSERT_TRUE(writeFile(dir.filePath(file.name), file.bytes, hoursAgo(file.hoursOld)));
            all << file.name;
        }
        // The return value is the number of files removed. The folder is listed as well, to show
        // that the right ones went.
        EXPECT_EQ(ProgramBinaryCache::trim(dir.path(), k.mostBytes, k.keep), k.removed.size());
        QStringList left = QDir(dir.path()).entryList(QDir::Files);
        QStringList expected = all;
        for (const QString &name : k.removed)
            expected.removeOne(name);
        left.sort();
        expected.sort();
        EXPECT_EQ(left, expected);
    }
}

TEST(ProgramBinaryFolder, TrimLeavesLinksFoldersAndWhatTheyPointAt)
{
    using zd::render::ProgramBinaryCache;
    QTemporaryDir outside, dir;
    ASSERT_TRUE(outside.isValid() && dir.isValid());
    const QString target = outside.filePath(binaryName('a'));
    ASSERT_TRUE(writeFile(target, 4000, hoursAgo(9)));
    ASSERT_TRUE(QFile::link(target, dir.filePath(binaryName('a'))));
    ASSERT_TRUE(QDir(dir.path()).mkdir(binaryName('b')));
    ASSERT_TRUE(writeFile(dir.filePath(binaryName('c')), 100, hoursAgo(1)));
    // The file reached through the link has 4000 bytes, so counting it would force a removal here.
    // Only the real file's 100 bytes count, and they just fit.
    EXPECT_EQ(ProgramBinaryCache::trim(dir.path(), 100), 0);
    // Now 100 bytes exceed the cap of 50. The only real file goes, though the link leads to an
    // older one.
    EXPECT_EQ(ProgramBinaryCache::trim(dir.path(), 50), 1);
    EXPECT_TRUE(QFileInfo(dir.filePath(binaryName('a'))).isSymLink());
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_TRUE(QFileInfo(dir.filePath(binaryName('b'))).isDir());
    EXPECT_FALSE(QFile::exists(dir.filePath(binaryName('c'))));
    // No folder: nothing to do.
    EXPECT_EQ(ProgramBinaryCache::trim(dir.filePath(QStringLiteral("none")), 0), 0);
}

TEST(ProgramBinaryFolder, TrimKeepsAtMostTheCountOfBinaries)
{
    using zd::render::ProgramBinaryCache;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int extra = 3;
    for (int i = 0; i < ProgramBinaryCache::kMostBinaries + extra; ++i) {
        // The number is written in hex and padded with zeros to 40 digits, which gives each file a
        // name of the cache's own form.
        const QString name = QStringLiteral("%1.bin").arg(i, 40, 16, QLatin1Char('0'));
        // File i is i hours old, so the highest numbers are the oldest. At 16 bytes each the files
        // are meant to stay under the size limit, leaving the count to decide.
        ASSERT_TRUE(writeFile(dir.filePath(name), 16, hoursAgo(i)));
    }
    EXPECT_EQ(ProgramBinaryCache::trim(dir.path(), ProgramBinaryCache::kMostFolderBytes), extra);
    // The oldest went.
    for (int i = ProgramBinaryCache::kMostBinaries; i < ProgramBinaryCache::kMostBinaries + extra; ++i)
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("%1.bin").arg(i, 40, 16, QLatin1Char('0'))))) << i;
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), ProgramBinaryCache::kMostBinaries);
}

// Loading a binary makes it the most recently used; storing one over the cap
// removes the least recently used.
TEST_F(ShaderTest, StoringOverTheCapRemovesTheLeastRecentlyLoadedBinary)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PlainShader programs[3];
    for (PlainShader &p : programs) {
        p.defines = uniqueDefines();
        p.rebuild();
        ASSERT_TRUE(p.program().linked);
    }
    const QByteArray keys[3] = {programs[0].program().binaryKey, programs[1].program().binaryKey,
                                programs[2].program().binaryKey};
    // The size of a binary depends on the driver, so the cap is derived from a real one instead of
    // being written as a number.
    const qint64 one = QFileInfo(zd::render::ProgramBinaryCache::standard().pathFor(keys[0])).size();
    ASSERT_GT(one, 0);
    // Room for two binaries (theirs differ only in a define's name).
    zd::render::ProgramBinaryCache cache(dir.path(), 2 * one + one / 2);
    // Program 0 is made 3 hours old and program 1 is made 2 hours old. Going by these times alone,
    // program 0 would be the first to go.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cache.store(programs[i].program().programId, keys[i]));
        QFile file(cache.pathFor(keys[i]));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(hoursAgo(3 - i), QFileDevice::FileModificationTime));
    }
    // One second is taken off because a file system may keep times more coarsely than the clock.
    const QDateTime beforeLoad = QDateTime::currentDateTimeUtc().addSecs(-1);
    const GLuint loaded = f()->glCreateProgram();
    // A successful load must renew the file's time. This reverses the order, leaving program 1 as
    // the least recently used.
    ASSERT_TRUE(cache.load(loaded, keys[0]));
    f()->glDeleteProgram(loaded);
    EXPECT_GE(QFileInfo(cache.pathFor(keys[0])).lastModified(), beforeLoad);

    // A third binary brings the total to about three sizes against a cap of two and a half, so one
    // file must go: program 1, at 2 hours old.
    ASSERT_TRUE(cache.store(programs[2].program().programId, keys[2]));
    EXPECT_TRUE(QFile::exists(cache.pathFor(keys[0])));
    EXPECT_FALSE(QFile::exists(cache.pathFor(keys[1])));
    EXPECT_TRUE(QFile::exists(cache.pathFor(keys[2])));
    EXPECT_EQ(f()->glGetError(), GLenum(GL_NO_ERROR));
}
