// Mesh renderer: preconditions and the GL state a draw leaves behind.
#include "RenderTestUtil.h"
#include "render/MeshRenderer.h"
#include "render/ShaderInstance.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"
#include "support/TestSupport.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

// Draws quads through a mesh renderer into a small off-screen target, then checks the pixels and
// the GL state left behind. Each drawing test uploads a frame, hands the renderer its buffer,
// shader and texture controller, calls init, and only then supplies indices and renders. The
// renderer holds plain pointers to objects on the test's stack. Probed pixels tell which of the
// quad's two triangles was drawn and from which frame.
TEST(MeshRendererDeathTest, MissingBufferOrShaderIsFatal)
{
    // The threadsafe style runs the test binary afresh for the dying statement, so threads already
    // started in this process cannot upset the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MeshRenderer m;
            m.init(nullptr);
        },
        "MeshRenderer: shared vertex buffer is null");
    // With a buffer in place init gets as far as the shader. The case before lacked both and
    // reported the buffer, so that check comes first.
    EXPECT_DEATH(
        {
            PlainVertexBuffer quad;
            MeshRenderer m;
            m.vertexBuffer = &quad;
            m.init(nullptr);
        },
        "MeshRenderer: shader program is null");
}

class MeshRendererTest : public zdtest::GLContextTest {};

TEST_F(MeshRendererTest, DrawLeavesTheDocumentedState)
{
    zdtest::render::Target target(16, 16);
    auto *f = zd::gl();
    PlainShader shader;
    PlainVertexBuffer quad;
    quad.buildQuad();
    VideoTextureController textures(nullptr);
    zdtest::render::FramePtr white = zdtest::render::rgbFrame(16, 16, [](int, int) {
        return std::array<uint8_t, 3>{255, 255, 255};
    });
    textures.uploadAVFrame(white.get(), true);
    shader.rgbTexture = 1.0f;

    MeshRenderer mesh;
    mesh.vertexBuffer = &quad;
    mesh.shader = &shader;
    mesh.textureController = &textures;
    mesh.init(nullptr);
    buildQuadStripIndices(mesh.indices);

    // Nothing is drawn with an index count of 0, and the count never reads
    // past the list.
    target.clear();
    mesh.render();
    EXPECT_EQ(target.pixel(8, 8)[0], 0);
    mesh.indexCount = 3; // one triangle of the two: the top-left half
    f->glEnable(GL_DEPTH_TEST);
    mesh.render();
    EXPECT_EQ(target.pixel(2, 2)[0], 255);
    EXPECT_EQ(target.pixel(14, 14)[0], 0);
    // The list holds 4 indices, so a count of 100 has to be cut to 4. The second triangle then
    // turns the far corner white.
    mesh.indexCount = 100;
    mesh.render();
    EXPECT_EQ(target.pixel(14, 14)[0], 255);
    // Culling is switched off only after the draw.
    f->glEnable(GL_CULL_FACE);
    mesh.render();

    EXPECT_FALSE(f->glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(f->glIsEnabled(GL_CULL_FACE));
    GLint program = -1, active = 0, bound = -1;
    f->glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
    f->glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE0);
    // The active unit was read before this loop because the loop itself changes it.
    for (int unit = 0; unit < 3; ++unit) {
        f->glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        f->glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(bound, 0) << unit;
    }
    f->glActiveTexture(GL_TEXTURE0);
    GLint lineWidth = 0;
    f->glGetIntegerv(GL_LINE_WIDTH, &lineWidth);
    EXPECT_EQ(lineWidth, 5);
}

TEST_F(MeshRendererTest, PassesDrawFromOneTextureSet)
{
    zdtest::render::Target target(16, 16);
    auto *f = zd::gl();
    PlainShader shader;
    shader.rgbTexture = 1.0f;
    PlainVertexBuffer quad;
    quad.buildQuad();
    VideoTextureController textures(nullptr);
    // Three uploads give reds of 40, 80 and 120, so the pixel value names the frame that was
    // sampled.
    for (uint8_t red : {40, 80, 120}) {
        zdtest::render::FramePtr picture = zdtest::render::rgbFrame(16, 16, [red](int, int) {
            return std::array<uint8_t, 3>{red, 0, 0};
        });
        textures.uploadAVFrame(picture.get(), true);
    }
    // The newest set, once: a second bind would take the older one.
    textures.bindNewestOnce = true;

    MeshRenderer mesh;
    mesh.vertexBuffer = &quad;
    mesh.shader = &shader;
    mesh.textureController = &textures;
    mesh.init(nullptr);
    IndexList strip;
    buildQuadStripIndices(strip);
    ASSERT_EQ(strip.size(), 4u);
    // The strip 0, 1, 2, 3 becomes triangles 0, 1, 2 and 1, 3, 2. Swapping the last two keeps the
    // winding a strip gives its second triangle.
    const IndexList first{strip[0], strip[1], strip[2]}, second{strip[1], strip[3], strip[2]};
    const MeshPass passes[] = {{&shader, &first, GL_TRIANGLES, false},
                               {&shader, &second, GL_TRIANGLES, true},
                               {&shader, nullptr, GL_TRIANGLES, false}};
    target.clear();
    // Blending is off beforehand, so finding it on afterwards must be the work of renderPasses.
    f->glDisable(GL_BLEND);
    mesh.renderPasses(passes, 3);
    EXPECT_EQ(target.pixel(2, 2)[0], 120);
    EXPECT_EQ(target.pixel(14, 14)[0], 120);
    EXPECT_TRUE(f->glIsEnabled(GL_BLEND));
    GLint program = -1;
    f->glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
}
