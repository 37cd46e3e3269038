#pragma once

// The sampling loops of the CPU re-projection and what the row runner hands
// them. There is one set of loops in portable C++ and one for each
// instruction set that runs them wider, each in a file of its own so that
// only that file is compiled for the wider instructions; the set is chosen
// once per process by what the processor runs. Every set makes the same
// values bit for bit: the wider loops do the same float operations in the
// same order, and finish what does not fill a vector with the portable
// loops from where they stopped.

#include "render/LensRemap.h"

#include <cstddef>
#include <cstdint>

namespace zd::render::remap {

struct Affine {
    float m[3][3];
    float b[3];
};

// The fade's raised cosine over its width, tabulated in this many steps
// (with one entry more at the end, so that the last step reads a pair).
constexpr int kFadeSteps = 1024;

// Samples of one plane along a straight run of positions: sample k at
// (x + dx k, y + dy k), clamped to the box, in 1/65536ths.
struct Run {
    const uint8_t *plane;
    int stride;
    int width; // pixels of a row
    float x, y, dx, dy;
    float xLow, xHigh, yLow, yHigh;
    // Every offset in the plane fits the vector loops' 32-bit lanes.
    bool offsets32;
    // A second plane sampled at the same positions (the other chroma
    // plane), or null.
    const uint8_t *other = nullptr;
    int otherStride = 0;
};

// A cell's fields along one output row, read from one cell's line or from
// the arrays of a whole row of cells: value = base + slope * x, x in output
// pixels (pixel centres at n + 0.5).
struct FieldLines {
    const float *base;
    const float *slope;
    size_t step; // from one field to the next
    float at(int f, float x) const { return base[size_t(f) * step] + slope[size_t(f) * step] * x; }
};

// One output row of a seam cell: per lens, whether it is drawn, its
// fade (worked out per pixel where mixed, else the same all along) and
// whether its border may cut it.
struct SeamRow {
    int x0, n;
    bool use[2];
    bool mixed[2];
    float alpha[2];
    bool masked[2];
    FieldLines line[2];
    const RemapLens *lens[2];
    float sourceWidth, sourceHeight;
    const float *fade;
};

// One output row of a seam cell blended from both lenses' luma samples
// (1/65536ths), the lens weights, each pixel's luma gain and each block's
// chroma term; what each block gathers for the chroma pass is added to
// its sums, pixel pairs first.
struct BlendRow {
    int n;
    bool use[2];
    const int32_t *luma[2];
    const float *weight[2];
    const float *gain[2];  // per pixel
    const float *cross[2]; // per block
    float *value;
    float *blockWeight[2];
    int32_t *blockLuma[2];
};

// Cells one after another along a row, each drawn by one lens alone: their
// luma and chroma samples (1/65536ths) and colour terms per block, and
// where their values before rounding go. Every pointer starts at the
// span's first pixel or block.
struct Span {
    int blocks;
    int pixels; // one fewer than two a block where the picture ends on half a block
    int rows;
    const int32_t *luma[2];
    const int32_t *u;
    const int32_t *v;
    const Affine *terms;
    size_t termsStep; // 0: the same terms all along
    float *value[2];
    float *cb;
    float *cr;
};

// The chroma of a seam cell's blocks: each lens by its share of each
// block's pixels (its summed weights), from its samples and colour terms.
struct SeamChroma {
    int blocks;
    int pixels; // as Span's
    int rows;
    bool use[2];
    const float *weight[2];
    const int32_t *luma[2];
    const float *u[2];
    const float *v[2];
    const Affine *terms[2];
    size_t termsStep[2];
    float *cb;
    float *cr;
};

// Per cell of a row of cells: where the runs of its two output rows and its
// chroma row start and their steps, as the row runner lays them out cell
// by cell.
struct CellRuns {
    // Per field up to the part index, the cell row's top corners.
    const float *corners[LensRemap::Part + 1];
    size_t stride;      // to the corners below
    const float *start; // per cell, its first pixel's centre
    const float *index; // per cell, its column
    float t[3];         // the rows' and the chroma row's places in the cell row
    float sx;
    float toChroma[2];
    int columns;
    // Per line (the two rows, the chroma row): x, y, x step and y step,
    // each a row of cells.
    float *runs;
    // Per row and field up to the part index: the line's base and slope,
    // each a row of cells.
    float *lines;
};

// A cell over two full rows of sixteen pixels and eight blocks, worked
// out whole by loops that can: drawn by one lens alone (`lens`), or a
// cell of the seam (per lens, whether and how it is drawn, as SeamRow has
// it). Laid out once per cell row by `prepare`.
struct PlannedCell {
    int column;
    int firstBlock;
    int lens;
    bool use[2];
    bool mixed[2];
    float alpha[2];
    bool masked[2];
    // The colour terms vary along the cell.
    bool varies[2];
};

// Where a cell's colour terms vary: the first and the last block's, the
// blocks between on the line through them.
struct CellTerms {
    Affine first;
    Affine last;
};

// A chroma row's whole cells, their runs (per lens and line, as the row
// runner lays them) and where their values go.
struct WholeCells {
    const PlannedCell *cells;
    int count;
    const CellTerms *terms; // per cell drawn by one lens, where its terms vary
    const PlannedCell *seams;
    int seamCount;
    const CellTerms *seamTerms; // per seam cell and lens, where they vary
    // Per lens, row and field up to the part index: base and slope, each a
    // row of cells (as CellRuns lays them).
    const float *lines;
    const RemapLens *lenses[2];
    float sourceWidth, sourceHeight;
    const float *fade;
    const float *runs;
    int columns;
    const uint8_t *y[2];
    const uint8_t *u[2];
    const uint8_t *v[2];
    int ys[2], us[2], vs[2];
    int lumaWidth, chromaWidth;
    float lumaBounds[3]; // x high, y low, y high
    float chromaBounds[3];
    const Affine *neutral;
    // The output rows: luma (two), and chroma (Cb, Cr; of NV12, the
    // interleaved row at Cb and Cr).
    uint8_t *rows[2];
    uint8_t *cb;
    uint8_t *cr;
    bool nv12;
};

// The colour contract of the programs: YUV (full range, chroma centred) to
// RGB, the per-vertex RGB gain and offset, then the video-range matrices of
// the plane passes. One output row per plane (Y, Cb, Cr), one column per
// input (Y, Cb - 128, Cr - 128), per RGB channel of the gain.
struct ColourTerms {
    float through[3][3][3]; // [output][channel][input]
    float offset[3][3];     // [output][channel], times 255
    float neutral[3][3];    // gain 1, offset 0
};

// The colour terms of a chroma row's whole cells whose terms vary, from
// their corners' gains and offsets along the row.
struct CellTermsRow {
    const PlannedCell *cells;
    int count;
    CellTerms *terms; // per cell, as WholeCells has them
    const PlannedCell *seams;
    int seamCount;
    CellTerms *seamTerms; // per seam cell and lens
    // Per lens, the first corner of the cell row, and the corners below.
    const LensRemap::Corner *corners[2];
    size_t stride;
    float t; // the chroma row's place in the cell row
    float sx;
    const ColourTerms *colour;
};

// One set of sampling loops.
struct KernelSet {
    // Whole cells in registers; null in a set that leaves every cell to
    // the loops below.
    void (*wholeCells)(const WholeCells &w);
    void (*cellRuns)(const CellRuns &c);
    void (*cellTerms)(const CellTermsRow &c);
    // n samples of a run (of both planes where it has two).
    void (*sample)(const Run &r, int n, int32_t *out, int32_t *otherOut);
    // Each pixel's weight of the two lenses: lens 0 by its fade and border,
    // lens 1 by its own where lens 0 lets it through.
    void (*seamWeights)(const SeamRow &s, float *w0, float *w1);
    void (*blend)(const BlendRow &r);
    void (*span)(const Span &s);
    void (*seamChroma)(const SeamChroma &c);
    // Values rounded to bytes, clamped to 0-255.
    void (*bytes)(const float *values, int n, uint8_t *out);
};

extern const KernelSet kPortableKernels;
#ifdef ZD_REMAP_X86_KERNELS
// Only to be run where the processor has AVX2.
extern const KernelSet kAvx2Kernels;
#endif

// The widest set this processor runs, found the first time it is asked.
const KernelSet &bestKernels();

// The portable loops from a given pixel, block or cell to the end, with
// which the wider ones finish.
void sampleRange(const Run &r, int from, int to, int32_t *out, int32_t *otherOut);
void seamWeightsRange(const SeamRow &s, int from, int to, float *w0, float *w1);
void blendRange(const BlendRow &r, int from);
void spanRange(const Span &s, int from);
void seamChromaRange(const SeamChroma &c, int from);
void cellRunsRange(const CellRuns &c, int from, int to);
void bytesRange(const float *values, int from, int to, uint8_t *out);

// Whether a point of the lens (texture coordinates) lies inside its
// filled borders and its border ellipse.
bool insideBorder(const RemapLens &lens, float u, float v);

// Compiled into each set's file, where the wider instructions speed up
// even its plain code; internal, so that no file lends its copy to another.
namespace {

// The terms at given gains and offsets.
inline __attribute__((always_inline)) void correctedTerms(const ColourTerms &t, const float gain[3],
                                                          const float offset[3], Affine *a)
{
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j)
            a->m[k][j] = gain[0] * t.through[k][0][j] + gain[1] * t.through[k][1][j] + gain[2] * t.through[k][2][j];
        a->b[k] = offset[0] * t.offset[k][0] + offset[1] * t.offset[k][1] + offset[2] * t.offset[k][2];
    }
}

// One field of a cell along the chroma row, as the row runner works out a
// cell's fields: value = base + slope * x, x in output pixels.
struct FieldAlong {
    float base, slope;
    float at(float x) const { return base + slope * x; }
};

inline __attribute__((always_inline)) FieldAlong
fieldAlong(const LensRemap::Corner *top, const LensRemap::Corner *bottom, int f, float t, float sx, int column)
{
    const float a = top[0][size_t(f)], b = top[1][size_t(f)];
    const float down0 = bottom[0][size_t(f)] - a, down1 = bottom[1][size_t(f)] - b;
    const float left = a + down0 * t;
    const float right = b + down1 * t;
    return FieldAlong{left - (right - left) * float(column), (right - left) * sx};
}

// A cell's colour terms at its first and its last block, from its gains
// and offsets along the chroma row.
inline __attribute__((always_inline)) void termsOfCell(const CellTermsRow &c, const ColourTerms &colour, float t,
                                                       float sx, const PlannedCell &cell, int l, CellTerms *out)
{
    using F = LensRemap::Field;
    const LensRemap::Corner *top = c.corners[l] + size_t(cell.column);
    const LensRemap::Corner *bottom = top + c.stride;
    const FieldAlong gains[3] = {fieldAlong(top, bottom, F::Gain0, t, sx, cell.column),
                                 fieldAlong(top, bottom, F::Gain1, t, sx, cell.column),
                                 fieldAlong(top, bottom, F::Gain2, t, sx, cell.column)};
    const FieldAlong offsets[3] = {fieldAlong(top, bottom, F::Offset0, t, sx, cell.column),
                                   fieldAlong(top, bottom, F::Offset1, t, sx, cell.column),
                                   fieldAlong(top, bottom, F::Offset2, t, sx, cell.column)};
    const float xc = float(2 * cell.firstBlock + 1);
    const float x[2] = {xc, xc + 2.0f};
    Affine *ends[2] = {&out->first, &out->last};
    for (int e = 0; e < 2; ++e) {
        const float gain[3] = {gains[0].at(x[e]), gains[1].at(x[e]), gains[2].at(x[e])};
        const float offset[3] = {offsets[0].at(x[e]), offsets[1].at(x[e]), offsets[2].at(x[e])};
        correctedTerms(colour, gain, offset, ends[e]);
    }
}

inline void cellTermsOf(const CellTermsRow &c)
{
    // Copies, which the terms written cannot alias: the loops keep them in
    // registers.
    const ColourTerms colour = *c.colour;
    const float t = c.t, sx = c.sx;
    for (int n = 0; n < c.count; ++n)
        if (c.cells[n].varies[c.cells[n].lens])
            termsOfCell(c, colour, t, sx, c.cells[n], c.cells[n].lens, &c.terms[n]);
    for (int n = 0; n < c.seamCount; ++n)
        for (int l = 0; l < 2; ++l)
            if (c.seams[n].varies[l])
                termsOfCell(c, colour, t, sx, c.seams[n], l, &c.seamTerms[2 * n + l]);
}

} // namespace

} // namespace zd::render::remap
