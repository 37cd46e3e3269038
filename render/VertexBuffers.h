#pragma once

#include "render/Vertex.h"

#include <QVector3D>
#include <cstdint>
#include <utility>
#include <vector>

class BaseDrawer;

// A mesh kept in client memory; shaders bind their attribute pointers
// straight onto the array at every draw.
class SharedVertexBuffer {
public:
    SharedVertexBuffer();
    SharedVertexBuffer(const SharedVertexBuffer &) = delete;
    SharedVertexBuffer &operator=(const SharedVertexBuffer &) = delete;

    virtual void bind() {}
    virtual void unbind() {}
    virtual void update() = 0;
    virtual ~SharedVertexBuffer() = default;
    // Per-vertex seam and colour correction; index is the mesh's position in
    // its strategy's list.
    virtual void applyCorrection(int index) { (void)index; }

    Vertex *vertexData() { return vertices.empty() ? nullptr : vertices.data(); }
    const Vertex *vertexData() const { return vertices.empty() ? nullptr : vertices.data(); }
    int vertexCount() const { return int(vertices.size()); }
    void lockVertices(Vertex **out, int *count)
    {
        *out = vertexData();
        *count = vertexCount();
    }
    void unlockVertices() {}
    void applyCorrectionIfEnabled(int index)
    {
        if (correctionEnabled)
            applyCorrection(index);
    }

    std::vector<Vertex> vertices;
    bool correctionEnabled = false;

    // The version of `vertices`: a number no other buffer or version of
    // this process has had, renewed by whatever writes them (the buffer's
    // own builders, the correction hook, any other writer through
    // markChanged), so that what is made from them can tell it is current
    // without comparing them. A write that leaves it as it was is not seen.
    uint64_t generation() const { return m_generation; }
    void markChanged();

private:
    // ==== The owner's thread (the render thread of a view) ====
    uint64_t m_generation;
};

// The screen quad of the flat picture (t = 0 is the top of the picture).
class PlainVertexBuffer : public SharedVertexBuffer {
public:
    void update() override {}
    void buildQuad();
};

void buildQuadStripIndices(IndexList &indices);

// A grid of columns over an angle range and rows over a span, with optional
// bands of denser columns at either end (used by the sphere sectors).
class CylinderVertexBuffer : public SharedVertexBuffer {
public:
    CylinderVertexBuffer(float angleFrom, float angleTo, int mainColumns);
    void update() override {}
    virtual QVector3D pointAt(float angle, float height) const;
    virtual std::pair<float, float> anglesOf(float angle, float height) const;

    void build(BaseDrawer *drawer);
    void buildStripIndices(IndexList &indices, int firstColumn, int columnCount, int firstRow, int rowCount) const;
    int totalColumns() const { return bandColumns * 2 + mainColumns; }

    BaseDrawer *drawer = nullptr;
    std::vector<std::pair<float, float>> angles;
    int rows = 2;
    int bandRowSubdivision = 1;
    float spanFrom = -1.5f;
    float spanTo = 1.5f;
    float outerFrom, innerFrom, innerTo, outerTo;
    int mainColumns;
    int bandColumns = 0;
    bool fadeFromStart = false;
    bool fadeAtEnd = true;

protected:
    void buildGrid(float from, float to, int rowCount, int subdivision);
    int columnHeight(int column) const;
    int columnStart(int column) const;
};
