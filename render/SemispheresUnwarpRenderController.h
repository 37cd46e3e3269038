#pragma once

#include "media/encoder/EncoderController.h"
#include "render/Framebuffer.h"
#include "render/FramebufferRenderController.h"
#include "render/SemispheresRenderController.h"

#include <cstdlib>
#include <memory>
#include <utility>

class PlainRenderController;

// The two-lens strategy drawn in unwrap mode, turned by the unwarp rotation,
// straight into an off-screen texture of the unwrap output size, so that the
// two fisheye pictures become one equirectangular picture in one pass.
// Render type 0 shows it in the drawer's viewport; any other type reads it
// back once per new frame and hands it to the encoder on the global thread
// pool; type 1 also shows it. Render thread only.
class SemispheresUnwarpRenderController : public SemispheresRenderController, public UnwarpTransformer {
public:
    SemispheresUnwarpRenderController(BaseDrawer *drawer, int width, int height, int renderType);
    ~SemispheresUnwarpRenderController() override;

    std::pair<float, float> outputScale() const;
    // The read-back of a new picture (called by draw).
    void saveImage();
    ShaderInstance *unwarp() const { return unwarpShader.get(); }
    int outputWidth() const { return width; }
    int outputHeight() const { return height; }
    GLuint texture(int index) const { return offscreen.texture(index & 1); }
    // The texture holding the unwrapped picture (first row the top).
    GLuint pictureTexture() const { return offscreen.texture(0); }
    void setRotationMatrix(const QMatrix4x4 &m) override { setOutputRotation(m); }
    // How many pictures have been read back.
    int readBackCount() const { return readBacks; }
    // Waits (bounded by the encoder's own work) for the last conversion.
    void waitForConversion();

    // The unwarp rotation the strategy starts with, for an up vector and a
    // camera phi in degrees.
    static QMatrix4x4 initialRotation(const QVector3D &up, float phiDegrees);

protected:
    void draw() override;
    void applyCamera() override;
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int part, const DecodedFrame &frame, bool rgb) override;

private:
    // Binds the framebuffer with texture 0 attached at the output size;
    // returns the binding to restore.
    GLuint bindFirstTexture();
    void displayPass();
    void readBackPass();
    // `ticket`: the output the picture was read back for (see
    // EncoderController::pictureOnItsWay).
    void convert(const uchar *pixels, int bytesPerPixel, int64_t pts, int64_t packetPts,
                 const EncoderController::PictureTicket &ticket);

    struct FreeBytes {
        void operator()(uchar *p) const { std::free(p); }
    };

    // ==== Render thread ====
    int width;
    int height;
    // Texture 0 takes the unwrapped picture; texture 1 is attached while
    // texture 0 is sampled.
    FramebufferRGBPair offscreen;
    int renderType;
    std::unique_ptr<PlainRenderController> displayController;
    // ==== Render thread; read by the conversion task, which the render
    // thread waits for before it writes the buffer again ====
    size_t hostBufferSize = 0;
    std::unique_ptr<uchar, FreeBytes> hostBuffer;
    // ==== Render thread ====
    bool newFrame = false;
    std::unique_ptr<ShaderInstance> unwarpShader;
    ShaderInstance *displayShader = nullptr;
    int readBacks = 0;
};
