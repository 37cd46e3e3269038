#pragma once

#include "render/Vertex.h"

class BaseDrawer;
class SharedVertexBuffer;
class ShaderInstance;
class TextureController;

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

    BaseDrawer *drawer = nullptr;
    int indexCount = 0;
    IndexList indices;
    SharedVertexBuffer *vertexBuffer = nullptr;
    TextureController *textureController = nullptr;
    ShaderInstance *shader = nullptr;
};
