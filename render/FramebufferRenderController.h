#pragma once

#include "render/PlainRenderController.h"

#include <QMatrix4x4>
#include <memory>
#include <utility>

// Turns an equirectangular picture by a rotation (the unwrap output shaders).
class UnwarpTransformer {
public:
    virtual ~UnwarpTransformer() = default;
    virtual void setRotationMatrix(const QMatrix4x4 &m) = 0;
};

// Renders another strategy (the inner controller, owned) off screen into
// one of two RGB textures of a fixed size, then draws that picture into the
// drawer's viewport through an output shader (owned). Render type 0 fits
// the picture into the viewport, 3 draws it flipped over the whole output
// size into whatever framebuffer is bound. Render thread only, built and
// deleted with the view's context current.
class FramebufferRenderController : public PlainRenderController, public UnwarpTransformer {
public:
    FramebufferRenderController(BaseDrawer *drawer, int width, int height, int renderType);
    ~FramebufferRenderController() override;

    // Takes ownership of both; the previous inner controller is only
    // forgotten (the caller may still own it), the previous output shader is
    // deleted. Two nulls detach without deleting.
    void setInnerController(RenderController *inner, ShaderInstance *output);
    RenderController *inner() const { return innerController.get(); }
    // Gives the inner controller back to the caller (the controller keeps
    // its output shader).
    RenderController *releaseInner() { return innerController.release(); }
    ShaderInstance *output() const { return outputShader.get(); }

    // How much of the viewport the output picture fills: (1, 1) when the
    // aspect ratios match.
    std::pair<float, float> outputScale() const;
    void switchTextures(int index);
    void setRotationMatrix(const QMatrix4x4 &m) override;

    void setFrames(int part, QVector<AVFrame *> frames, bool rgb) override;
    void uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb) override;
    void shareTextures(RenderController *source) override;
    void updateSharedLenses() override;

    int outputWidth() const { return width; }
    int outputHeight() const { return height; }
    GLuint framebuffer() const { return framebufferObject; }
    GLuint texture(int index) const { return textures[index & 1]; }
    int renderType = 0;

protected:
    void draw() override;
    void applyCamera() override {}

    // The inner strategy drawn into texture `texture` of the framebuffer at
    // the output size; the bound framebuffer is restored afterwards.
    void renderInner(int texture);
    void drawInner() { innerController->draw(); }
    void applyInnerCamera() { innerController->applyCamera(); }
    void createFramebuffer();

    // ==== Render thread ====
    int width;
    int height;
    GLuint framebufferObject = 0;
    GLuint textures[2] = {0, 0};
    int currentTexture = 0;
    std::unique_ptr<RenderController> innerController;
    std::unique_ptr<ShaderInstance> outputShader;
    ShaderInstance *displayShader = nullptr;
};
