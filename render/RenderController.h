#pragma once

#include "core/Profile.h"
#include "render/OwnedList.h"

#include <QFuture>
#include <QMatrix4x4>
#include <QSize>
#include <QVector>
#include <functional>
#include <memory>
#include <qopengl.h>

extern "C" {
struct AVFrame;
}

class BaseDrawer;
class DynamicStitchCorrector2;
class MeshRenderer;
class ProfileDetector;
class SharedVertexBuffer;
class ShaderInstance;
class TextureController;
class VideoTextureController;
class Viewport;
struct DecodedFrame;

// One way of drawing a drawer's frames: the picture is split into parts
// (a lens, a sector, the whole frame), each with its own vertex buffer,
// shader, mesh renderer and texture controller (index i of the four lists
// is always part i). Render thread only, with the view's context current.
class RenderController {
public:
    RenderController();
    RenderController(const RenderController &) = delete;
    RenderController &operator=(const RenderController &) = delete;
    virtual ~RenderController();

    // ---- Entry points of the drawer ----
    // Camera, shared lenses, alpha blending, draw. Nothing without a
    // viewport or before the textures hold a picture.
    void render();
    void applyViewport();
    void setViewport(Viewport *v) { viewport = v; }
    Viewport *currentViewport() const { return viewport; }
    void requestMeshRebuild() { meshRebuildRequested = true; }
    SharedVertexBuffer *vertexBuffer(int index) const { return vertexBuffers.at(index); }
    TextureController *textureController(int part) const;
    QSize partTextureSize(int part) const;
    Semisphere lensParameters(int part) const;
    void rebuildChangedLenses();
    void resetBorderColors();
    void setGrayscale(bool on);
    void setXScroll(float scroll);

    virtual void shareTextures(RenderController *source);
    virtual int partCount() const { return 0; }
    virtual void updateLensMesh(int part, int frameWidth, int frameHeight);
    virtual void updateSharedLenses() {}
    // One frame set (part -1: every part); only the owner of textures uploads.
    virtual void setFrames(int part, QVector<AVFrame *> frames, bool rgb);
    // Still pictures (preview images) in the decoded-frame record form.
    virtual void uploadFrames(int part, const QVector<DecodedFrame> &frames, bool rgb);

    // ---- State the drawer reads and sets ----
    bool hasTextures() const { return texturesReady; }
    bool isSharingTextures() const { return sharesTextures; }
    int lensCount = 2;
    bool useLinesize = false;
    QVector<int> partFrameOrder;
    int64_t framePts = 0;
    int64_t framePacketPts = 0;
    // Written only by the encoder plane controllers.
    int64_t framePacketDts = 0;
    const OwnedList<ShaderInstance> &shaderList() const { return shaders; }
    const OwnedList<MeshRenderer> &meshList() const { return meshes; }
    const QVector<TextureController *> &textureList() const { return textureControllers; }
    const OwnedList<VideoTextureController> &ownTextureList() const { return ownTextureControllers; }
    QMatrix4x4 mvp() const { return mvpMatrix; }
    ProfileDetector *detector() const { return profileDetector.get(); }
    ShaderInstance *firstShader() const { return shaders.value(0); }

    // ---- Frame read-backs (render thread) ----
    // RGB pixels, 3 bytes per pixel in packed rows of width * 3 bytes. A
    // non-empty path is written as a JPEG with a save-result event (value 1
    // written, 0 failed); an empty one hands the picture to the drawer's
    // encodeVideoPacket.
    virtual void saveFrame(const uchar *pixels, int width, int height, const QString &path);
    // Packed RGB rows written as a JPEG under a temporary name and renamed
    // when complete, so a half-written picture never appears under `path`.
    static bool writeJpeg(const uchar *rgb, int width, int height, const QString &path);

protected:
    // Draws its inner strategy off screen with that strategy's own camera.
    friend class FramebufferRenderController;
    friend class FramebufferRenderController_YUV;

    virtual void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) = 0;
    void init(BaseDrawer *drawer);
    virtual void draw() = 0;
    virtual void createVertexBuffers() = 0;
    virtual void createShaders() = 0;
    virtual void createExtras() = 0;
    virtual void applyCamera();
    virtual void uploadImage(int part, AVFrame *frame, bool rgb) = 0;
    virtual void uploadFrame(int part, const DecodedFrame &frame, bool rgb) = 0;

    void uploadToTextureController(TextureController *controller, AVFrame *frame, bool rgb);
    const QVector<int> &ensurePartFrameOrder(int frameCount);
    // upload(part, frame index) for every part `part` (-1: all) serves,
    // through the part-to-frame order.
    void forEachServedPart(int part, int frameCount, const std::function<void(int, int)> &upload);
    // Creates mesh renderer i for vertex buffer i and shader i (after init).
    void createMeshes();

    BaseDrawer *drawer = nullptr;
    bool texturesReady = false;
    OwnedList<SharedVertexBuffer> vertexBuffers;
    // The textures each part samples: its own controllers', or those of the
    // strategy it shares them with (borrowed either way).
    QVector<TextureController *> textureControllers;
    OwnedList<ShaderInstance> shaders;
    OwnedList<MeshRenderer> meshes;
    OwnedList<VideoTextureController> ownTextureControllers;
    bool meshRebuildRequested = false;
    QMatrix4x4 mvpMatrix;
    Viewport *viewport = nullptr;
    int viewportIndex = 0;
    int encodeWidth = 0;
    int encodeHeight = 0;
    UnwrapSettings unwrapSettings;
    bool sharesTextures = false;
    RenderController *textureSource = nullptr;
    std::unique_ptr<ProfileDetector> profileDetector;
    std::unique_ptr<DynamicStitchCorrector2> stitchCorrector;
    QFuture<void> encodeFuture;
    AVFrame *encodeFrame = nullptr;
};
