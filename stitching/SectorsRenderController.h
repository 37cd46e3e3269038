#pragma once

#include "render/RenderController.h"

#include <memory>

class SeamColorBalancer;
class SectorsMapper;
class VertexCorrection;

// A sphere assembled from the sector images of a multi-sensor rig (view
// type 5): one mesh per sensor record of the profile, each 2pi / n wide
// around the vertical axis with bands of pi/16 beyond both ends where
// neighbours fade into each other. One stream per sensor gives each sector
// its own texture; a single stream is sampled by every sector. The strategy
// owns the sector mappers, the seam colour balancer and the per-vertex
// correction, and corrects its meshes with the balancer's gains on every
// frame set. Render thread only.
class SectorsRenderController : public RenderController {
public:
    SectorsRenderController(BaseDrawer *drawer, bool unwrapMode);
    ~SectorsRenderController() override;

    int partCount() const override;
    void updateLensMesh(int part, int frameWidth, int frameHeight) override;
    void setFrames(int part, QVector<AVFrame *> frames, bool rgb) override;

    // A profile the strategy can show: at least four sensor records (the
    // mappers and the balancer compare four seams).
    static bool canShow(const Profile &profile);

    // Laid flat, the picture's top goes to the target's first row, as a
    // read-back file takes it; with `lastRow` to its last, as a texture is
    // shown and copied (the planes an encoder takes).
    void setTopAtLastRow(bool lastRow);

    bool unwrapMode = false;
    int sectorCount = 4;
    // Mesh draws of the last draw() (first and last sector twice when unwrapped).
    int lastMeshDraws = 0;

    SectorsMapper *detection() const { return detectionMapper.get(); }
    SectorsMapper *balance() const { return balanceMapper.get(); }
    SeamColorBalancer *balancer() const { return colorBalancer.get(); }
    VertexCorrection *correction() const { return vertexCorrection.get(); }

protected:
    void buildIndices(MeshRenderer *mesh, SharedVertexBuffer *buffer) override;
    void draw() override;
    void createVertexBuffers() override;
    void createShaders() override;
    void createExtras() override {}
    void uploadImage(int part, AVFrame *frame, bool rgb) override;
    void uploadFrame(int, const DecodedFrame &, bool) override {}
    // Laid flat the meshes are already in the target's coordinates.
    void applyCamera() override;

private:
    void createCorrectors();
    void addTextureController();
    void drawSector(int index, float shift);
    QMatrix4x4 flatPlacement() const;

    std::unique_ptr<SectorsMapper> detectionMapper;
    std::unique_ptr<SectorsMapper> balanceMapper;
    std::unique_ptr<VertexCorrection> vertexCorrection;
    std::unique_ptr<SeamColorBalancer> colorBalancer;
    bool topAtLastRow = false;
};
