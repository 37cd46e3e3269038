/*
 * Draws a mesh's vertices with 16-bit indices read from client memory, either as one strip with
 * the mesh's own shader or as a list of passes that each bring a program, indices and a blend
 * state. The vertex buffer and shader must be assigned before init, which points the shader's
 * attributes at the buffer's vertex data. Both draw paths bind the buffer and the optional
 * textures, draw, undo the binds, and leave depth testing and face culling disabled.
 */
#include "render/MeshRenderer.h"

#include "render/GLFunctions.h"
#include "render/ShaderInstance.h"
#include "render/TextureController.h"
#include "render/VertexBuffers.h"

#include <QtGlobal>
#include <algorithm>

void MeshRenderer::init(BaseDrawer *d)
{
    // A missing buffer or shader is a setup error: qFatal ends the program here, whereas render()
    // just draws nothing.
    if (!vertexBuffer)
        qFatal("MeshRenderer: shared vertex buffer is null");
    if (!shader)
        qFatal("MeshRenderer: shader program is null");
    drawer = d;
    shader->bindAttributes(vertexBuffer->vertexData());
}

void MeshRenderer::render()
{
    auto *f = zd::gl();
    if (!f || !vertexBuffer || !shader)
        return;
    vertexBuffer->bind();
    shader->bindAttributes(vertexBuffer->vertexData());
    shader->useProgram();
    f->glDisable(GL_DEPTH_TEST);
    f->glLineWidth(5.0f);
    if (textureController) {
        textureController->update();
        textureController->bind();
    }
    shader->apply();
    // An index count beyond the list would read past it.
    const int count = std::min<int>(indexCount, int(indices.size()));
    // With indexCount 6 and a list of 4 the count is 4. A count of 0 skips only the draw call, so
    // the binds above are still undone below.
    if (count > 0)
        f->glDrawElements(GL_TRIANGLE_STRIP, count, GL_UNSIGNED_SHORT, indices.data());
    if (textureController)
        textureController->unbind();
    shader->unbindAttributes();
    shader->releaseProgram();
    vertexBuffer->unbind();
    f->glDisable(GL_CULL_FACE);
}

void MeshRenderer::renderPasses(const MeshPass *passes, int count)
{
    auto *f = zd::gl();
    if (!f || !vertexBuffer)
        return;
    vertexBuffer->bind();
    f->glDisable(GL_DEPTH_TEST);
    f->glLineWidth(5.0f);
    // The texture set is chosen once per mesh: a second bind could take a
    // different set of the ring.
    if (textureController) {
        textureController->update();
        textureController->bind();
    }
    ShaderInstance *last = nullptr;
    for (int i = 0; i < count; ++i) {
        const MeshPass &pass = passes[i];
        // A skipped pass changes neither the blend state nor `last`.
        if (!pass.program || !pass.indices || pass.indices->empty())
            continue;
        pass.program->bindAttributes(vertexBuffer->vertexData());
        pass.program->useProgram();
        pass.program->apply();
        if (pass.blend)
            f->glEnable(GL_BLEND);
        else
            f->glDisable(GL_BLEND);
        f->glDrawElements(pass.mode, GLsizei(pass.indices->size()), GL_UNSIGNED_SHORT, pass.indices->data());
        pass.program->unbindAttributes();
        last = pass.program;
    }
    f->glEnable(GL_BLEND);
    if (textureController)
        textureController->unbind();
    // Each pass's program replaces the one before, so only the last one used is released; `last`
    // stays null when no pass was drawn.
    if (last)
        last->releaseProgram();
    vertexBuffer->unbind();
    f->glDisable(GL_CULL_FACE);
}
