#pragma once

#include "render/Vertex.h"

#include <qopengl.h>

class BaseDrawer;
class SharedVertexBuffer;
class ShaderInstance;
class TextureController;

// One draw over a mesh's vertices: a program, the indices of the triangles
// it covers and whether they are blended over what is already drawn.
struct MeshPass {
    ShaderInstance *program = nullptr;
    const IndexList *indices = nullptr;
    GLenum mode = GL_TRIANGLES;
    bool blend = true;
};

// Draws one mesh (vertex buffer + shader + optional textures) as a single
// indexed triangle strip from client memory.
class MeshRenderer {
public:
    MeshRenderer() = default;
    MeshRenderer(const MeshRenderer &) = delete;
    MeshRenderer &operator=(const MeshRenderer &) = delete;
    virtual ~MeshRenderer() = default;
    virtual void init(BaseDrawer *drawer);
    virtual void render();
    // Binds the vertices and textures once and makes each pass in turn;
    // blending is switched per pass and left on afterwards, as the
    // strategies keep it while they draw.
    void renderPasses(const MeshPass *passes, int count);

    BaseDrawer *drawer = nullptr;
    int indexCount = 0;
    IndexList indices;
    SharedVertexBuffer *vertexBuffer = nullptr;
    TextureController *textureController = nullptr;
    ShaderInstance *shader = nullptr;
};
