#pragma once

#include "core/Profile.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class SphereVertexBuffer;
struct Vertex;

// Rewrites the vertex array of one lens mesh (lens 0 or 1).
class BufferHandler {
public:
    virtual ~BufferHandler() = default;
    virtual void handleBuffer(int lens, int count, Vertex *vertices) = 0;
};

// An 8-bit grey picture of one lens: rows of `width` bytes.
struct GreyImage {
    const uint8_t *pixels = nullptr;
    int width = 0;
    int height = 0;
};

// A seam corrector that works on the lens meshes directly: it samples both
// lens pictures on small angular grids along the seam, finds for equally
// spaced seam angles the latitude where the two lenses agree best, keeps
// the result as a seam table and moves the texture coordinates of mesh
// vertices by the latitude correction the table gives. Images and buffers
// are borrowed; a buffer's corrector hook does nothing once this object is
// gone, whichever of the two goes first. Caller's thread only.
class DynStitch : public BufferHandler {
public:
    // `lensPair`: two consecutive lens records (lens 0, lens 1), or null.
    explicit DynStitch(const Semisphere *lensPair = nullptr);
    DynStitch(const DynStitch &) = delete;
    DynStitch &operator=(const DynStitch &) = delete;

    void setLensProfile(const Profile &profile);
    // Becomes the mesh's corrector (lens 1 for any index but 0).
    void setVertexBuffer(int lens, SphereVertexBuffer *buffer);
    void setImages(const GreyImage *lens0, const GreyImage *lens1);
    void setImage(int lens, const GreyImage *image);

    void computeSeamTable();
    void sampleSeamGrid(int lens, float phi, float theta);
    float seamDifference();
    // The table's value at `angle` (wrapped into [0, 2 pi)), linear between
    // its entries; the last entry repeats the first.
    static float interpolateSeamTable(const std::vector<float> &table, float angle, bool debug);
    static float thetaFade(float value, float theta);
    // Writes lens `lens`'s last sample grid as a grey picture to
    // "fragments/image_<name>_<lens>.jpg" under the current folder.
    bool saveSampleImage(int lens, const QString &name) const;
    void handleBuffer(int lens, int count, Vertex *vertices) override;

    Semisphere lenses[2];
    const GreyImage *images[2] = {nullptr, nullptr};
    SphereVertexBuffer *vertexBuffers[2] = {nullptr, nullptr};
    std::vector<uint8_t> samples[2];
    float stepPhi = 0.005f;
    float stepTheta = 0.005f;
    int gridWidth = 20;
    int gridHeight = 20;
    float meanBrightness[2] = {0.0f, 0.0f};
    int tableSize = 69;
    int searchSteps = 10;
    std::vector<float> seamTable;
    std::vector<float> previousSeamTable;

private:
    // Lens `lens`'s record completed for its picture: pixel and relative
    // geometry both filled in, marked relative.
    Semisphere workingLens(int lens) const;

    // What the buffers' hooks reach this object through.
    std::shared_ptr<DynStitch *> m_self = std::make_shared<DynStitch *>(this);
};
