#pragma once

#include "render/RenderController.h"

// A picture that needs no lens stitching, wrapped around the inside of a
// cylinder split into `parts` equal angular parts. Each part has its own
// mesh, shader and texture controller: a camera with one stream per part
// shows each stream on its part, a single stream is shown on every part
// until streams for the other parts arrive. View type 2 (two parts).
class CylinderRenderController : public RenderController {
public:
    CylinderRenderController(BaseDrawer *drawer, int parts);
    ~CylinderRenderController() override;

    int parts = 2;

protected:
    // For derived strategies, which run setup() from their own constructor
    // so that their mesh and shader builders are the ones called.
    struct DeferSetup {};
    CylinderRenderController(DeferSetup) {}
    void setup(BaseDrawer *drawer, int parts);

    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void draw() override;
    void createVertexBuffers() override;
    void createShaders() override;
    void createExtras() override {}
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int part, const DecodedFrame &frame, bool rgb) override;

    void addTextureController();
    void releaseParts();
};

// The picture mapped onto the inside of a sphere split into `parts` equal
// azimuth ranges: with one part the texture is the equirectangular picture
// (s = phi / 2pi, t = theta / pi); with two parts each half shows a whole
// texture. View type 3 (one part).
class SphereRenderController : public CylinderRenderController {
public:
    SphereRenderController(BaseDrawer *drawer, int parts);
    ~SphereRenderController() override;

protected:
    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void createVertexBuffers() override;
    void createShaders() override;
};
