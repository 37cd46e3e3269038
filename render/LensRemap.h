#pragma once

#include "render/Vertex.h"

#include <QThreadPool>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
struct AVFrame;
}

// One lens as its program samples it, given by a grid of vertices laid over
// the whole output picture (as `buildTurnedLens` lays them) and the
// program's uniforms.
struct RemapLens {
    // (columns + 1) x (rows + 1) vertices, row by row, the first row at the
    // top of the output as drawn (clip space y = +1).
    const Vertex *grid = nullptr;
    float linesizeFactor = 1.0f;
    float blendWidth = 0.0f;
    // The rectangle's filled borders and the border ellipse, in texture
    // coordinates.
    bool borderX0 = false;
    bool borderX1 = false;
    bool borderY0 = false;
    bool borderY1 = false;
    float borderCx = 0.5f;
    float borderCy = 0.5f;
    float radiusX = 2.0f;
    float radiusY = 2.0f;
    // Vertex columns of the grid per output cell: a grid row holds
    // columns x gridStep + 1 vertices, every gridStep-th of them a corner.
    int gridStep = 1;
    // Vertex columns of the grid, when the cells are not a whole number of
    // them each (0: columns x gridStep). A cell corner between two vertices
    // takes the straight blend of the two, which is what the lens programs
    // draw there along a grid row: cells of the width the vector loops work
    // out whole, whatever the output's width.
    int gridColumns = 0;
    // The grid's version (SharedVertexBuffer::generation): a grid given
    // again with the version it had is taken as unchanged without reading
    // it; 0 (unknown) reads it every time.
    uint64_t generation = 0;
};

// The two-lens picture re-projected on the CPU straight from the decoded
// 4:2:0 planes into the video-range planes the encoder takes, the same
// picture the lens programs draw and the plane passes read back (seam fade,
// border mask, colour correction), without the picture ever passing through
// RGB. The map is the lens grids themselves: each output cell is
// interpolated from its corners, row by row, so nothing per pixel is kept
// and a new rotation, seam shift or colour correction costs one `prepare`.
// `prepare` copies what it needs, so `run` may go on another thread while
// the lens meshes change; the two are never called at the same time.
class LensRemap {
public:
    LensRemap();
    ~LensRemap();

    // Lens 1 is drawn first and lens 0 fades over it, as the two-lens
    // strategy draws them. False when the sizes make no picture.
    bool prepare(const RemapLens lenses[2], int columns, int rows, int outputWidth, int outputHeight, int sourceWidth,
                 int sourceHeight);
    // Lens i samples sources[i] (both may be the same frame), 8-bit planar
    // 4:2:0 of the size given to prepare; `out` is YUV420P or NV12 of the
    // output size. Splits the rows over a pool of its own.
    bool run(const AVFrame *const sources[2], AVFrame *out);

    // The sampling loops: the widest this processor runs, or portable C++;
    // both make the same planes.
    enum class Kernels { Best, Portable };
    void setKernels(Kernels kernels) { m_kernels = kernels; }
    static bool vectorKernelsAvailable();

    // Cell columns for an output of this width over a grid of `gridColumns`
    // vertex columns (given as RemapLens::gridColumns): cells of the width
    // the vector loops work out whole wherever the width allows.
    static int columnsFor(int outputWidth, int gridColumns);
    // Cells of the last `prepare` the vector loops cannot work out whole
    // (of another width than theirs, or drawn by no lens): those go pixel
    // by pixel.
    int cellsByPixel() const;

    // Corner values of a lens vertex, in source pixels where positions.
    enum Field { X, Y, Edge, Band, Part, Gain0, Gain1, Gain2, Offset0, Offset1, Offset2, kFields };
    using Corner = std::array<float, kFields>;

private:
    // What `prepare` lays out (LensRemapPlan.h), and one worker's part of
    // a `run` (LensRemapRows.cpp).
    struct Cell;
    struct Plans;
    class Rows;

    // The steps of `prepare`.
    bool takeLenses(const RemapLens lenses[2], int columns, int rows, int sourceWidth, int sourceHeight, bool compare);
    void splitFields();
    void classifyCells(int columns, int rows, int sourceWidth, int sourceHeight);
    std::vector<uint8_t> cornerStates(int l, int sourceWidth, int sourceHeight) const;
    void placeBlocks(int columns, int outputWidth);
    void planCells(int columns, int rows, int outputWidth);

    int m_columns = 0;
    int m_rows = 0;
    int m_width = 0;
    int m_height = 0;
    int m_sourceWidth = 0;
    int m_sourceHeight = 0;
    RemapLens m_lenses[2];
    // The grids the corners were last taken from (their versions are in
    // m_lenses).
    const Vertex *m_grids[2] = {nullptr, nullptr};
    // Per lens, the corners with the output's first row (memory order) first.
    std::vector<Corner> m_corners[2];
    std::vector<Cell> m_cells;
    // First chroma column whose block centre lies in each cell column, and
    // one past the last.
    std::vector<int> m_cellFirstColumn;
    // The same corners' fields up to the part index, field by field, and
    // per cell column its first pixel's centre and its index, for loops
    // over a row of cells.
    std::vector<float> m_cornerFields[2][Part + 1];
    std::vector<float> m_cellStart, m_cellIndex;
    std::unique_ptr<Plans> m_plans;
    Kernels m_kernels = Kernels::Best;
    int m_helpers = 0;
    QThreadPool m_pool;
};
