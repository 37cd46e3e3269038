#pragma once

#include "render/RenderController.h"

// The decoded frame as a flat picture on the screen quad, fitted, zoomed and
// panned by the viewport camera. View type 0, the single-sphere preview, and
// the base of the off-screen strategies (which draw a texture of their own
// or use a replacement shader).
class PlainRenderController : public RenderController {
public:
    explicit PlainRenderController(BaseDrawer *drawer);

    void drawWithTarget(GLenum target);
    void setSourceTexture(GLuint texture, bool use)
    {
        sourceTexture = texture;
        useSourceTexture = use;
    }
    void setShaderOverride(ShaderInstance *shader);
    void restoreShader();

    // Show the whole frame, ignoring the camera's zoom and pan.
    bool fullFrame = false;

protected:
    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void draw() override { drawWithTarget(GL_TEXTURE_2D); }
    void createVertexBuffers() override;
    void createShaders() override {}
    void createExtras() override {}
    void applyCamera() override;
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int part, const DecodedFrame &frame, bool rgb) override;

    void addTextureController();

    ShaderInstance *shaderOverride = nullptr;
    ShaderInstance *currentShader = nullptr;
    GLuint sourceTexture = 0;
    bool useSourceTexture = false;
};
