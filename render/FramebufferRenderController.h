#pragma once

#include "render/Framebuffer.h"
#include "render/PlainRenderController.h"

#include <QMatrix4x4>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

// Turns an equirectangular picture by a rotation (the unwrap output shaders).
class UnwarpTransformer {
public:
    virtual ~UnwarpTransformer() = default;
    virtual void setRotationMatrix(const QMatrix4x4 &m) = 0;
};

// Renders another strategy (the inner controller, owned) off screen into
// one of two RGB textures of a fixed size. Render type 0 draws that picture
// into the drawer's viewport through an output shader (owned), 3 draws it
// flipped over the whole output size into whatever framebuffer is bound
// (as the inner controller of another off-screen controller). Types 1 and
// 2 process it through the output shader into the second texture and read
// it back for a requested save or a running encoder; type 1 then shows it.
// Render thread only, built and deleted with the view's context current.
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

    // A screenshot: the next read-back goes to `path` through the screenshot
    // writer, with a screenshot-frame event. Carried out at once when there
    // is an inner controller, else by the next off-screen pass.
    void requestSave(const QString &path, bool thumbnail);
    // Writes a screenshot: pixels as saveFrame gets them. The default writes
    // a JPEG under a temporary name and renames it.
    using ScreenshotWriter =
        std::function<void(const uchar *rgb, int width, int height, const QString &path, bool thumbnail)>;
    void setScreenshotWriter(ScreenshotWriter writer) { screenshotWriter = std::move(writer); }
    // How many pictures the off-screen passes have read back.
    int readBackCount() const { return readBacks; }
    int currentTextureIndex() const { return offscreen.attached(); }

    void saveFrame(const uchar *pixels, int width, int height, const QString &path) override;
    void uploadInnerFrames(int part, const QVector<DecodedFrame> &frames, bool rgb);
    void setFrames(int part, QVector<AVFrame *> frames, bool rgb) override;
    void uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb) override;
    void shareTextures(RenderController *source) override;
    void updateSharedLenses() override;

    int outputWidth() const { return width; }
    int outputHeight() const { return height; }
    GLuint framebuffer() const { return offscreen.framebufferObject; }
    GLuint texture(int index) const { return offscreen.texture(index & 1); }
    int renderType = 0;

protected:
    void draw() override;
    void applyCamera() override {}

    // The inner strategy drawn into texture `texture` of the framebuffer at
    // the output size; the bound framebuffer is restored afterwards.
    void renderInner(int texture);
    // The same draw leaving the framebuffer bound; returns the binding to
    // restore.
    GLuint drawInnerInto(int texture);
    void drawInner() { innerController->draw(); }
    void applyInnerCamera() { innerController->applyCamera(); }
    void offscreenPass();
    // The read-back of a dirty picture when a save, a screenshot or an
    // encoder output wants it.
    void saveFrames();

    // ==== Render thread ====
    int width;
    int height;
    // The inner picture and the processed one, read back through its pixel
    // buffer.
    FramebufferRGBPair offscreen;
    std::unique_ptr<RenderController> innerController;
    std::unique_ptr<ShaderInstance> outputShader;
    bool dirty = false;
    bool screenshotRequested = false;
    bool screenshotThumbnail = false;
    QString savePath;
    ShaderInstance *displayShader = nullptr;
    ScreenshotWriter screenshotWriter;
    int readBacks = 0;
};
