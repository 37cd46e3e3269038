#pragma once

#include "render/LensModel.h"
#include "render/VertexBuffers.h"

#include <QMatrix4x4>
#include <functional>

class RenderController;

// Rewrites the correction fields of a mesh's vertices in place (the seam
// corrector of the stitching code): vertices, vertex count, mesh index.
using VertexCorrector = std::function<void(Vertex *, int, int)>;

// One fisheye lens as a hemisphere (a cap up to bandFrom and the overlap
// band up to bandTo), or laid flat in the equirectangular target.
class SphereVertexBuffer : public SharedVertexBuffer {
public:
    explicit SphereVertexBuffer(RenderController *owner);
    SphereVertexBuffer(float phiFrom, float phiTo, int columns, int capRows);

    void update() override {}
    void applyCorrection(int index) override;

    void setUnwrapMode(bool on) { unwrapMode = on; }
    void setFineMesh(bool fine);
    void setLensIndex(int index) { lensIndex = index & 0xff; }
    void build(BaseDrawer *drawer);
    void buildStripIndices(IndexList &indices, int firstColumn, int columnCount, int firstRow, int rowCount) const;
    void updateLens(const LensGeometry &lens);
    // Projects through a profile's lens record for a frame of width x height;
    // a frame without a size leaves the mesh as it was.
    void updateLens(const Semisphere &lens, int frameWidth, int frameHeight);
    void applyTextureTransform(const QVector4D &scale, const QVector4D &offset);

    int bandRowWidth() const { return (columns - 1) * bandSubdivision + 1; }

    std::vector<std::pair<float, float>> angles;
    int lensIndex = 0;
    bool unwrapMode = false;
    float bandFrom = 1.3962634f; // 80 degrees
    float bandTo = 1.7453293f;   // 100 degrees
    float phiFrom = 0.0f;
    float phiTo = 6.2831853f;
    int columns = 0;
    int capRows = 0;
    int bandRows = 0;
    int bandSubdivision = 2;
    float thetaFactor = 1.0f;
    BaseDrawer *drawer = nullptr;
    RenderController *controller = nullptr;
    // Set by the owning strategy once it has a seam corrector; runs only
    // while the source asks for dynamic stitching or colour correction.
    VertexCorrector corrector;
};

// Lens mesh `lens` (laid flat, as unwrap mode builds it) laid again over the
// whole equirectangular output whose directions `rotation` turns into those
// of the flat two-lens layout: a grid of columns x rows cells in output
// space, each vertex carrying what `lens` holds at its direction (texture
// coordinates and corrections interpolated, the seam fade continued beyond
// the mesh), with its triangle strip. Drawn with the lens programs it makes
// the turned picture in one pass. False, leaving `out` empty, when `lens` is
// not a complete flat mesh or the grid would overflow 16-bit indices.
bool buildTurnedLens(const SphereVertexBuffer &lens, const QMatrix4x4 &rotation, int columns, int rows,
                     SphereVertexBuffer *out, IndexList *strip);

// Where each vertex of a turned lens takes its values from in the flat mesh.
// The seam corrector rewrites the flat values every frame while the
// directions stay, so the trigonometry and the searches are done once per
// rotation and mesh shape, and following the corrector is a few blends a
// vertex.
class TurnedLensPlan {
public:
    // Whether the plan was made for a mesh of this shape, turned this way.
    bool fits(const SphereVertexBuffer &lens, const QMatrix4x4 &rotation) const;
    void clear() { m_sources.clear(); }

private:
    friend bool planTurnedLens(const SphereVertexBuffer &, const QMatrix4x4 &, int, int, SphereVertexBuffer *,
                               IndexList *, TurnedLensPlan *);
    friend bool layTurnedLens(const SphereVertexBuffer &, const TurnedLensPlan &, SphereVertexBuffer *);
    struct Shape {
        int lensIndex, columns, capRows, bandRows, bandSubdivision;
        float bandFrom, bandTo, phiFrom, phiTo;
        size_t vertexCount;
        bool operator==(const Shape &o) const;
    };
    static Shape shapeOf(const SphereVertexBuffer &lens);
    // Per output vertex: two points of the flat mesh, each between a vertex
    // and the next one of its row, and how the two are taken together: mixed
    // by `weight`, or beyond the mesh, the seam fade carried on `weight`
    // radians past the outer row at the slope between the two.
    struct Source {
        uint32_t inner, outer;
        float innerAt, outerAt;
        double weight;
        bool beyond;
    };
    std::vector<Source> m_sources;
    double m_outerGap = 0.0; // between the last two rows' angles
    Shape m_shape{};
    QMatrix4x4 m_rotation;
};

// buildTurnedLens that also keeps its plan.
bool planTurnedLens(const SphereVertexBuffer &lens, const QMatrix4x4 &rotation, int columns, int rows,
                    SphereVertexBuffer *out, IndexList *strip, TurnedLensPlan *plan);
// Lays `lens`'s current values again over `out` by `plan` (made by
// planTurnedLens for `out` and a mesh of `lens`'s shape): the vertices come
// out as buildTurnedLens would make them. False when the plan does not fit.
bool layTurnedLens(const SphereVertexBuffer &lens, const TurnedLensPlan &plan, SphereVertexBuffer *out);

// One sensor of a four-sector rig: a column grid whose pole lies on the x
// axis, with fading bands towards its neighbours.
class SphereSectorVertexBuffer : public CylinderVertexBuffer {
public:
    SphereSectorVertexBuffer(float angleFrom, float angleTo, int mainColumns, void *sectorsController = nullptr);

    QVector3D pointAt(float angle, float polar) const override;
    std::pair<float, float> anglesOf(float angle, float polar) const override;
    void applyCorrection(int index) override;

    void setAngleRange(float outerFrom, float innerFrom, float innerTo, float outerTo);
    void setSpanTo(float to) { spanTo = to; }
    // Sector `index` of `count` around the vertical axis, as the sectors
    // strategy lays them out: 2pi / count wide with bands of pi/16 beyond
    // both ends (15 main and 10 band columns, 34 rows, bands subdivided by
    // 3, polar span 0 to pi); every sector but the first fades in at its
    // start, the last also at its end. Call before build().
    void configureSector(int index, int count);
    void updateLens(const LensGeometry &sector);
    void updateLens(const CylSensor &sector);

    bool flatLayout = false;
    void *controller = nullptr;
    VertexCorrector corrector;
};
