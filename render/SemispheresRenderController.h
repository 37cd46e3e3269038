#pragma once

#include "render/RenderController.h"

// The two fisheye lens images as two hemispheres of one sphere seen from the
// inside (view type 1). Part i is lens i, a sphere mesh whose texture
// coordinates come from lens record i of the source's profile. While video
// plays it runs the seam corrector once per presented frame set and lets it
// correct the mesh vertices.
class SemispheresRenderController : public RenderController {
public:
    SemispheresRenderController(BaseDrawer *drawer, bool unwrapMode, bool fineMesh);
    ~SemispheresRenderController() override;

    int partCount() const override { return 2; }
    void updateLensMesh(int part, int frameWidth, int frameHeight) override;
    void setFrames(int part, QVector<AVFrame *> frames, bool rgb) override;
    void setThetaFactor(float factor);
    void stitchFrame(const QVector<AVFrame *> &frames);
    DynamicStitchCorrector2 *corrector() const { return stitchCorrector; }

    // No seam corrector is ever created (the unwrap preview).
    bool suppressStitching = false;

protected:
    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void draw() override;
    void createVertexBuffers() override;
    void createShaders() override;
    void createExtras() override {}
    void applyCamera() override;
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int part, const DecodedFrame &frame, bool rgb) override;

    void addTextureController();
    // Mesh rebuilds asked for by requestMeshRebuild, for every part with textures.
    void consumeRebuildRequest();
    // Completes lens i's circle geometry for its texture size; the source's
    // profile is replaced by a completed copy, never written in place.
    void completeLensGeometry(int part);

    bool unwrapMode = false;
    bool fineMesh = false;
};
