#pragma once

#include "media/frames/FrameUtils.h"
#include "render/ConversionPreview.h"
#include "render/Framebuffer.h"
#include "render/FramebufferRenderController.h"

#include <QElapsedTimer>
#include <QFuture>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

struct PictureOnItsWay;

class LensRemap;
class SemispheresRenderController;

extern "C" {
struct AVFrame;
}

// Renders an inner strategy (the unwrapped two-lens view) off screen at the
// unwrap output size and turns the picture on the GPU into the planes of a
// video frame, one draw per plane, read straight into a media-library frame
// that goes to the encoder on the global thread pool. I420 here (Y, then U
// and V at half size); the NV12 subclass makes Y and one interleaved UV
// plane. The picture is also shown in the viewport. Render thread only.
//
// While the planes go to the encoder and the inner strategy draws two
// lenses turned from decoded 4:2:0 pictures, the planes are instead
// re-projected on the CPU from those pictures (`LensRemap`), on the pool
// with the encoding: a software renderer spends more on one full-size pass
// than that whole re-projection, and the planes need no read-back nor any
// of the off-screen targets, which are only made for a frame drawn on the
// GPU. The view shows a picture scaled from the encoded planes themselves:
// a few times a second while a file is converted, every set while the view
// is broadcast (see showPreview).
class FramebufferRenderController_YUV : public PlainRenderController, public UnwarpTransformer {
public:
    FramebufferRenderController_YUV(BaseDrawer *drawer, int width, int height, int renderType);
    ~FramebufferRenderController_YUV() override;

    // Takes ownership of both; the previous inner controller is only
    // forgotten, the previous output shader deleted. A null shader becomes a
    // plain one.
    void setInnerController(RenderController *inner, ShaderInstance *output);
    RenderController *inner() const { return innerController.get(); }
    ShaderInstance *output() const { return outputShader.get(); }
    void setRotationMatrix(const QMatrix4x4 &m) override;
    std::pair<float, float> outputScale() const;

    void setFrames(int part, QVector<AVFrame *> frames, bool rgb) override;
    void uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb) override;

    int outputWidth() const { return width; }
    int outputHeight() const { return height; }
    // Chroma planes: half the output size, rounded up as the media library
    // rounds its chroma planes.
    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    const FramebufferRGB &picture() const { return m_frameBuffer0; }
    const FramebufferYUV &planeY() const { return m_frameBufferY; }
    const FramebufferYUV &planeU() const { return m_frameBufferU; }
    const FramebufferYUV &planeV() const { return m_frameBufferV; }
    const FramebufferYUV &planeUV() const { return m_frameBufferUV; }
    // The frame the planes were last read into (null before the first).
    const AVFrame *frame() const { return videoFrame; }
    // How many frames went to the encoder.
    int submittedFrames() const { return submitted.load(); }
    // How many of them were re-projected on the CPU.
    int remappedFrames() const { return remapped.load(); }
    // How many preview pictures a conversion drew; any thread may ask.
    int previewPictures() const { return previewsDrawn.load(); }
    // The least time between two preview pictures of a conversion: a
    // picture is new twice a second, enough to see the work go on. Tests
    // lengthen it.
    static constexpr int kConversionPreviewMs = 500;
    static void setConversionPreviewInterval(int ms);
    // Waits for the last encoder task.
    void waitForEncoder();
    // Cells of the last CPU re-projection laid out that went pixel by pixel
    // (-1 before the first); render thread.
    int remapCellsByPixel() const;

protected:
    // For the subclass, which initialises itself.
    struct Deferred {};
    FramebufferRenderController_YUV(BaseDrawer *drawer, int width, int height, int renderType, Deferred);
    void initialise();

    void draw() override;
    // The GPU passes' targets, made the first time they are asked for;
    // false when there are none to draw into.
    bool makeGpuTargets();
    virtual void createFramebuffers();
    virtual void renderPlanes();
    // The inner strategy drawn into the RGB framebuffer, left bound, with
    // the luma plane in the same draw when asked and the inner can;
    // returns the binding to restore.
    GLuint drawInnerOffscreen(bool withLuma);
    void displayPass();
    void planePass();
    void planeDraw(Framebuffer &target, int w, int h, const QVector<int> &matrices, int outputs);
    // `ticket`: taken before the view was asked whether it encodes, so a
    // picture drawn while one output ended and the next began is the
    // ended one's.
    void submit(int64_t dts, std::shared_ptr<const PictureOnItsWay> ticket);
    // The CPU re-projection's frame: true when it took this draw (planes
    // handed on and the view shown), false for the GPU passes.
    bool remapPass();
    // The lenses drawn turned into the bound target, placed as the view
    // shows the picture.
    void drawTurned();
    void showTurned();
    // The view of the CPU re-projection: the lenses straight into the
    // viewport, or, while the view is encoded (a file converted or a live
    // output), a picture kept at the viewport's size and shown at every
    // pass. The lenses draw the first one (and one for a resized viewport);
    // after that the encoder task scales the encoded planes into a new one,
    // for a file at most every preview interval (previewDue), for a live
    // output every set, taken here when it is there.
    void showPreview();
    // Whether the set now going to the encoder task also makes the next
    // preview picture, and where the picture lies in the viewport.
    bool previewDue(PreviewPlacement *placement);
    // The kept picture into `area` (x, y, width, height) of the bound
    // framebuffer.
    void showPreviewPicture(const GLint area[4]);
    void holdFrames(const QVector<AVFrame *> &frames);
    // Whether the view itself is encoded (a conversion or a live output),
    // the planes' pixel format and the decoding time stamp they carry.
    bool planesWanted() const;
    // Whether the view shows the picture scaled from the encoded planes
    // rather than the lenses drawn again.
    bool viewFromPlanes() const;
    // The pass draws the window; a pass that only feeds the encoder shows
    // nothing (and its preview picture waits for a pass that does).
    bool onScreen() const;
    virtual int planeFormat() const;
    virtual int64_t planeDts() const { return framePacketPts; }

    // ==== Render thread ====
    int width;
    int height;
    FramebufferRGB m_frameBuffer0;
    FramebufferRGB m_frameBuffer1;
    FramebufferYUV m_frameBufferY;
    FramebufferYUV m_frameBufferU;
    FramebufferYUV m_frameBufferV;
    FramebufferYUV m_frameBufferUV;
    bool gpuTargetsMade = false;
    int renderType;
    int unwrapClass = 0;
    std::unique_ptr<RenderController> innerController;
    std::unique_ptr<ShaderInstance> outputShader;
    // The inner strategy when it draws the picture already turned (then the
    // output shader only copies); null otherwise.
    SemispheresRenderController *turnedInner = nullptr;
    // The last inner draw filled the luma plane too.
    bool lumaDrawn = false;
    bool newFrame = false;
    // Counted here, read by any thread.
    std::atomic<int> submitted{0};
    std::atomic<int> remapped{0};
    // The newest decoded picture (a reference), for the CPU re-projection.
    AVFrame *heldFrame = nullptr;
    // The last frame set went to the CPU re-projection: a pass without a
    // new one only shows the view again.
    bool lastSetRemapped = false;
    // The time of the last frame set seen, kept or left out: the expected
    // gap to the next one.
    int64_t lastSetPts = 0;
    bool setPtsSeen = false;
    // ==== Render thread: a conversion's preview picture ====
    FramebufferRGB m_previewPicture;
    QElapsedTimer previewClock;
    // Whether the context copies between framebuffers (-1: not asked yet).
    int previewBlits = -1;
    // The kept picture came from the encoder task (its top row first), not
    // from the lenses drawn into it (the bottom row first, as GL draws).
    bool previewTopFirst = false;
    std::atomic<int> previewsDrawn{0};
    // The last picture taken from the encoder task, on its way to the
    // kept picture's texture.
    std::vector<uint8_t> previewUpload;
    // ==== Render thread; the encoder task reads the frame, its remap and
    // its picture, and the render thread waits for that task before it
    // writes them again ====
    QFuture<void> encodeTask;
    AVFrame *videoFrame = nullptr;
    // The re-projected pictures, each handed to the encoder whole.
    VideoFramePool remapFrames;
    // Taken in turn: the render thread lays out the next frame's while the
    // task still reads the other.
    std::unique_ptr<LensRemap> remaps[2];
    int nextRemap = 0;
    AVFrame *remapSource = nullptr;
    // Made with the strategy; the encoder task writes the pictures.
    const std::unique_ptr<ConversionPreview> cpuPreview = std::make_unique<ConversionPreview>();
};

// Y and one interleaved UV plane (two bytes per chroma sample pair). Every
// new frame set goes to the encoder while the view is recorded or another
// encoder output runs. Built with height 0 it makes no framebuffers.
class FramebufferRenderController_NV12 : public FramebufferRenderController_YUV {
public:
    FramebufferRenderController_NV12(BaseDrawer *drawer, int width, int height, int renderType);
    ~FramebufferRenderController_NV12() override;

protected:
    void createFramebuffers() override;
    void renderPlanes() override;
    int planeFormat() const override;
    int64_t planeDts() const override { return framePacketDts; }
};
