// The re-projection's row runner: the frame's chroma rows in bands over the
// pool, and for each chroma row its two luma rows, cell by cell, through
// the sampling loops of the chosen set.
#include "render/LensRemap.h"

#include "render/LensRemapKernels.h"
#include "render/LensRemapPlan.h"

#include <QSemaphore>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace zd::render::remap;

namespace {

// Keeps sampling away from the rows that encoders blur at the frame edges,
// as the lens programs do.
constexpr float kCropMargin = 15.0f / 2048.0f;

// Chroma rows a worker takes at a time.
constexpr int kBandRows = 8;

const ColourTerms &colourTerms()
{
    static const ColourTerms terms = [] {
        ColourTerms t{};
        const double Kr = 0.2989735, Kg = 0.58706, Kb = 0.1139665;
        const double Cbr = -0.16872093, Cbg = -0.33129796, Cmax = 0.5000189;
        const double Crg = -0.41873038, Crb = -0.08128852;
        const double yr = 219.0 / 255.0, cr = 224.0 / 255.0;
        const double out[3][3] = {
            {Kr * yr, Kg * yr, Kb * yr}, {Cbr * cr, Cbg * cr, Cmax * cr}, {Cmax * cr, Crg * cr, Crb * cr}};
        const double toRgb[3][3] = {{1.0, 0.0, 1.402}, {1.0, -0.344, -0.714}, {1.0, 1.772, 0.0}};
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) {
                double sum = 0;
                for (int c = 0; c < 3; ++c) {
                    t.through[k][c][j] = float(out[k][c] * toRgb[c][j]);
                    sum += out[k][c] * toRgb[c][j];
                }
                t.neutral[k][j] = float(sum);
            }
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                t.offset[k][c] = float(255.0 * out[k][c]);
        return t;
    }();
    return terms;
}

// The fade's raised cosine over its width, tabulated: a cosine per seam
// pixel cost more than the rest of the seam's work, and the table read
// linearly between entries is within 1e-6 of it.
const std::array<float, kFadeSteps + 2> &fadeTable()
{
    static const std::array<float, kFadeSteps + 2> table = [] {
        std::array<float, kFadeSteps + 2> t{};
        for (int i = 0; i <= kFadeSteps; ++i)
            t[size_t(i)] = 0.5f * (1.0f + std::cos(3.1416f * float(i) / float(kFadeSteps)));
        t[kFadeSteps + 1] = t[kFadeSteps];
        return t;
    }();
    return table;
}

// A field along one output row inside one cell: value = base + slope * x,
// x in output pixels (pixel centres at n + 0.5).
struct Line {
    float base[LensRemap::kFields];
    float slope[LensRemap::kFields];
    float at(int f, float x) const { return base[f] + slope[f] * x; }
};

// The colour terms where a line's gains and offsets are at x.
inline __attribute__((always_inline)) void termsAlong(const Line &c, float x, Affine *a)
{
    using F = LensRemap::Field;
    const float gain[3] = {c.at(F::Gain0, x), c.at(F::Gain1, x), c.at(F::Gain2, x)};
    const float offset[3] = {c.at(F::Offset0, x), c.at(F::Offset1, x), c.at(F::Offset2, x)};
    correctedTerms(colourTerms(), gain, offset, a);
}

inline FieldLines fieldsOf(const Line &e)
{
    return FieldLines{e.base, e.slope, 1};
}

// The planes of a run: both sources' and the output's.
struct Planes {
    const uint8_t *y[2];
    const uint8_t *u[2];
    const uint8_t *v[2];
    int ys[2], us[2], vs[2];
    uint8_t *oy;
    uint8_t *ou;
    uint8_t *ov;
    int oys, ous, ovs;
    bool nv12;
};

// Bands of a few chroma rows, taken in turn by the workers, so that a slow
// worker holds back no more than one band.
struct Bands {
    std::atomic<int> *next;
    int count;
    int rows;
    int chromaRows;
};

// False where a source is not 8-bit planar 4:2:0 of the prepared size.
bool sourcePlanes(const AVFrame *s, int width, int height, int l, Planes *p)
{
    if (!s || s->width != width || s->height != height
        || (s->format != AV_PIX_FMT_YUV420P && s->format != AV_PIX_FMT_YUVJ420P) || !s->data[0] || !s->data[1]
        || !s->data[2] || s->linesize[0] < s->width || s->linesize[1] < (s->width + 1) / 2
        || s->linesize[2] < (s->width + 1) / 2)
        return false;
    p->y[l] = s->data[0];
    p->u[l] = s->data[1];
    p->v[l] = s->data[2];
    p->ys[l] = s->linesize[0];
    p->us[l] = s->linesize[1];
    p->vs[l] = s->linesize[2];
    return true;
}

// False where the output is neither YUV420P nor NV12.
bool outputPlanes(AVFrame *out, Planes *p)
{
    p->nv12 = out->format == AV_PIX_FMT_NV12;
    if ((!p->nv12 && out->format != AV_PIX_FMT_YUV420P) || !out->data[0] || !out->data[1]
        || (!p->nv12 && !out->data[2]))
        return false;
    p->oy = out->data[0];
    p->oys = out->linesize[0];
    p->ou = out->data[1];
    p->ous = out->linesize[1];
    p->ov = p->nv12 ? out->data[1] + 1 : out->data[2];
    p->ovs = p->nv12 ? out->linesize[1] : out->linesize[2];
    return true;
}

// Every offset of a plane of this height fits the vector loops' 32-bit
// lanes.
bool offsets32(int height, const int *strides)
{
    return int64_t(height) * std::max(strides[0], strides[1]) < std::numeric_limits<int32_t>::max();
}

} // namespace

// One worker's part of a frame: the chroma rows of each band it takes, with
// the arrays it keeps for all of them.
class LensRemap::Rows {
public:
    Rows(const LensRemap &remap, const KernelSet &loops, const Planes &p);
    void run(Bands &bands);

private:
    // A chroma row: where it lies in its cell row, and its output rows.
    struct ChromaRow {
        int cy;
        int j; // the cell row
        float ta, tb, tc;
        int rowsHere; // luma rows: one where the picture ends on half a block
        uint8_t *rows[2];
        uint8_t *u;
        uint8_t *v;
    };
    // A cell of a chroma row not worked out whole.
    struct CellWork {
        const Cell *cell;
        bool use[2];
        bool perPixel;
        int c0, nBlocks;
        int x0, n;          // first pixel, pixels
        Line rowLine[2][2]; // per lens, along each output row
        Line centre[2];     // per lens, along the chroma row
        const Affine *terms[2];
        size_t termsStep[2];
    };

    ChromaRow chromaRowAt(int cy) const;
    void chromaRow(const ChromaRow &row);
    template<int From, int To>
    void fieldsBetween(const Corner *top, const Corner *bottom, int i, const float t[3], bool rows, bool chroma,
                       Line *out[3]) const;
    void lines(int l, const ChromaRow &row, int i, int n, int nc, Line *rowA, Line *rowB, Line *centre) const;
    void wholeCells(const ChromaRow &row);
    WholeCells wholeCellsOf(const ChromaRow &row) const;
    void otherCell(const ChromaRow &row, int i);
    void cellChroma(const ChromaRow &row, int i, int l, CellWork &w);
    void varyingTerms(int l, const Line &c, float xc, CellWork &w);
    void seamBlocks(int l, CellWork &w);
    void cellRow(int r, CellWork &w);
    void spanOrSeamChroma(const ChromaRow &row, CellWork &w);
    Span spanAt(const ChromaRow &row, int first, int blocks, const Affine *terms, size_t termsStep);
    void flush(const ChromaRow &row);
    void roundOtherCells(const ChromaRow &row);

    const LensRemap &m_remap;
    const KernelSet &m_loops;
    const Planes &m_p;

    // The frame's sizes and scales.
    int m_width, m_height, m_columns, m_rows;
    int m_sourceWidth, m_sourceHeight, m_chromaWidth, m_chromaHeight;
    float m_toChromaX, m_toChromaY, m_sx, m_sy;
    size_t m_stride; // corners of a grid row
    const float *m_fade;
    Affine m_neutral{};
    // Where samples may go: inside the cropped rows, and far enough from
    // the last row and column that the right and lower neighbours exist.
    float m_xHigh, m_yTop, m_yBottom;
    float m_cxHigh, m_cyTop, m_cyBottom;
    bool m_lumaOffsets32, m_chromaOffsets32;

    // Per lens and block: its colour terms where they vary along the cell,
    // its chroma samples, what it adds to its pixels' luma, and its
    // pixels' summed weights and summed luma (1/65536ths); per pixel of the
    // row, its block's luma gain and constant, so that the luma loops run
    // over plain arrays.
    std::vector<Affine> m_blockTerms[2];
    std::vector<int32_t> m_chromaU[2], m_chromaV[2], m_blockLuma[2];
    std::vector<float> m_blockU[2], m_blockV[2], m_blockCross[2], m_blockWeight[2], m_pixelGain[2];
    // Per lens, one row segment's luma samples, and the pixels' weights.
    std::vector<int32_t> m_luma[2];
    std::vector<float> m_weight[2];
    // The samples of one row's cells drawn by one lens alone, worked out a
    // span of them at a time, and every cell's values before rounding,
    // rounded a whole row at a time: luma (two rows), Cb and Cr.
    std::vector<int32_t> m_spanLuma[2], m_spanU, m_spanV;
    std::vector<float> m_rowValue[2], m_rowCb, m_rowCr;
    std::vector<uint8_t> m_chromaBytes[2];
    // Per lens and line (the two rows, the chroma row), per cell: where its
    // run starts and its step, x and y.
    std::vector<float> m_runs;
    // Per lens, row and field up to the part index: base and slope.
    static constexpr size_t kLineArrays = 2 * (Part + 1) * 2;
    std::vector<float> m_cellLines;
    // Per whole cell (two per seam cell) whose colour terms vary.
    std::vector<CellTerms> m_wholeTerms;
    std::vector<CellTerms> m_seamTerms;
    // The blocks of a row whose cells were not worked out whole, as runs of
    // neighbouring cells: their values wait in the row arrays.
    std::vector<std::pair<int, int>> m_slowRanges;
    // Neighbouring cells with the neutral terms go as one span.
    int m_spanFirst = 0, m_spanBlocks = 0;
};

LensRemap::Rows::Rows(const LensRemap &remap, const KernelSet &loops, const Planes &p)
    : m_remap(remap)
    , m_loops(loops)
    , m_p(p)
    , m_width(remap.m_width)
    , m_height(remap.m_height)
    , m_columns(remap.m_columns)
    , m_rows(remap.m_rows)
    , m_sourceWidth(remap.m_sourceWidth)
    , m_sourceHeight(remap.m_sourceHeight)
    // The chroma textures are half the picture, rounded down.
    , m_chromaWidth(m_sourceWidth / 2)
    , m_chromaHeight(m_sourceHeight / 2)
    , m_toChromaX(float(m_chromaWidth) / float(m_sourceWidth))
    , m_toChromaY(float(m_chromaHeight) / float(m_sourceHeight))
    , m_sx(float(m_columns) / float(m_width))
    , m_sy(float(m_rows) / float(m_height))
    , m_stride(size_t(m_columns) + 1)
    , m_fade(fadeTable().data())
{
    const ColourTerms &terms = colourTerms();
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            m_neutral.m[k][j] = terms.neutral[k][j];

    const int SW = m_sourceWidth, SH = m_sourceHeight, CW = m_chromaWidth, CH = m_chromaHeight;
    const float yLow = kCropMargin * float(SH) - 0.5f, yHigh = (1.0f - kCropMargin) * float(SH) - 0.5f;
    m_xHigh = float(SW - 1) - 1.0f / 512.0f;
    m_yTop = std::max(yLow, 0.0f);
    m_yBottom = std::min(yHigh, float(SH - 1) - 1.0f / 512.0f);
    m_cxHigh = float(CW - 1) - 1.0f / 512.0f;
    m_cyTop = std::max(0.0f, (yLow + 0.5f) * m_toChromaY - 0.5f);
    m_cyBottom = std::min(float(CH - 1) - 1.0f / 512.0f, (yHigh + 0.5f) * m_toChromaY - 0.5f);
    m_lumaOffsets32 = offsets32(SH, p.ys);
    m_chromaOffsets32 = offsets32(CH, p.us) && offsets32(CH, p.vs);

    const size_t C = size_t(m_columns), chromaWidth = size_t(m_width + 1) / 2;
    m_spanU.resize(chromaWidth);
    m_spanV.resize(chromaWidth);
    m_rowCb.resize(chromaWidth);
    m_rowCr.resize(chromaWidth);
    if (m_loops.wholeCells) {
        m_runs.resize(size_t(2 * 3 * 4) * C);
        m_cellLines.resize(2 * kLineArrays * C);
        m_wholeTerms.resize(C);
        m_seamTerms.resize(2 * C);
    }
    m_slowRanges.reserve(C);
    for (int r = 0; r < 2; ++r) {
        m_spanLuma[r].resize(size_t(m_width));
        m_rowValue[r].resize(size_t(m_width));
        if (p.nv12)
            m_chromaBytes[r].resize(chromaWidth);
    }
}

// Bands taken in turn, each worker's arrays kept for all it takes.
void LensRemap::Rows::run(Bands &bands)
{
    for (int band = bands.next->fetch_add(1); band < bands.count; band = bands.next->fetch_add(1))
        for (int cy = band * bands.rows, end = std::min(bands.chromaRows, (band + 1) * bands.rows); cy < end; ++cy)
            chromaRow(chromaRowAt(cy));
}

LensRemap::Rows::ChromaRow LensRemap::Rows::chromaRowAt(int cy) const
{
    const int ya = 2 * cy, yb = 2 * cy + 1;
    const bool hasB = yb < m_height;
    const float centre = float(2 * cy + 1) * m_sy;
    const int j = std::max(0, std::min(m_rows - 1, int(centre)));
    ChromaRow row;
    row.cy = cy;
    row.j = j;
    row.ta = (float(ya) + 0.5f) * m_sy - float(j);
    row.tb = (float(yb) + 0.5f) * m_sy - float(j);
    row.tc = centre - float(j);
    row.rowsHere = hasB ? 2 : 1;
    row.rows[0] = m_p.oy + ptrdiff_t(ya) * m_p.oys;
    row.rows[1] = hasB ? m_p.oy + ptrdiff_t(yb) * m_p.oys : nullptr;
    row.u = m_p.ou + ptrdiff_t(cy) * m_p.ous;
    row.v = m_p.ov + ptrdiff_t(cy) * m_p.ovs;
    return row;
}

// Cells worked out whole where the loops can and the row is whole; the
// rest one by one, their values rounded at the end.
void LensRemap::Rows::chromaRow(const ChromaRow &row)
{
    const bool whole = m_loops.wholeCells && row.rowsHere == 2 && m_lumaOffsets32 && m_chromaOffsets32;
    if (whole)
        wholeCells(row);
    m_slowRanges.clear();
    m_spanFirst = m_spanBlocks = 0;
    const Plans &plans = *m_remap.m_plans;
    for (const int i : whole ? plans.others[size_t(row.j)] : plans.all)
        otherCell(row, i);
    flush(row);
    roundOtherCells(row);
}

// Fields [From, To) of a cell's corners along the output rows and the
// chroma row, unrolled: a loop's own steps cost as much as its two or five
// fields.
template<int From, int To>
inline __attribute__((always_inline)) void LensRemap::Rows::fieldsBetween(const Corner *top, const Corner *bottom,
                                                                          int i, const float t[3], bool rows,
                                                                          bool chroma, Line *out[3]) const
{
#pragma GCC unroll 11
    for (int f = From; f < To; ++f) {
        const float a = top[0][size_t(f)], b = top[1][size_t(f)];
        const float down0 = bottom[0][size_t(f)] - a, down1 = bottom[1][size_t(f)] - b;
        auto put = [&](float at, Line *line) __attribute__((always_inline))
        {
            const float left = a + down0 * at;
            const float right = b + down1 * at;
            line->slope[f] = (right - left) * m_sx;
            line->base[f] = left - (right - left) * float(i);
        };
        if (rows) {
            put(t[0], out[0]);
            put(t[1], out[1]);
        }
        if (chroma)
            put(t[2], out[2]);
    }
}

// Fields of lens l's corners inside cell column i: [0, n) along the row's
// two output rows, [0, nc) along its chroma row. The corners are read once
// for the three.
inline __attribute__((always_inline)) void LensRemap::Rows::lines(int l, const ChromaRow &row, int i, int n, int nc,
                                                                  Line *rowA, Line *rowB, Line *centre) const
{
    const Corner *top = m_remap.m_corners[l].data() + size_t(row.j) * m_stride + size_t(i);
    const Corner *bottom = top + m_stride;
    const float t[3] = {row.ta, row.tb, row.tc};
    Line *out[3] = {rowA, rowB, centre};
    fieldsBetween<0, Y + 1>(top, bottom, i, t, true, true, out);
    if (n > Y + 1 || nc > Y + 1)
        fieldsBetween<Y + 1, Part + 1>(top, bottom, i, t, n > Y + 1, nc > Y + 1, out);
    if (nc > Part + 1)
        fieldsBetween<Part + 1, kFields>(top, bottom, i, t, false, true, out);
}

// The row's whole cells: the runs of every cell of the row laid out at
// once, the colour terms of those whose terms vary, then the cells.
void LensRemap::Rows::wholeCells(const ChromaRow &row)
{
    const size_t C = size_t(m_columns);
    for (int l = 0; l < 2; ++l) {
        CellRuns runsOf{{},
                        m_stride,
                        m_remap.m_cellStart.data(),
                        m_remap.m_cellIndex.data(),
                        {row.ta, row.tb, row.tc},
                        m_sx,
                        {m_toChromaX, m_toChromaY},
                        m_columns,
                        m_runs.data() + size_t(l * 3) * 4 * C,
                        m_cellLines.data() + size_t(l) * kLineArrays * C};
        for (int f = 0; f <= Part; ++f)
            runsOf.corners[f] = m_remap.m_cornerFields[l][f].data() + size_t(row.j) * m_stride;
        m_loops.cellRuns(runsOf);
    }
    // Colour terms along the chroma row where they vary.
    const std::vector<PlannedCell> &planWhole = m_remap.m_plans->whole[size_t(row.j)];
    const std::vector<PlannedCell> &planSeams = m_remap.m_plans->seams[size_t(row.j)];
    const size_t firstCorner = size_t(row.j) * m_stride;
    m_loops.cellTerms(
        CellTermsRow{planWhole.data(),
                     int(planWhole.size()),
                     m_wholeTerms.data(),
                     planSeams.data(),
                     int(planSeams.size()),
                     m_seamTerms.data(),
                     {m_remap.m_corners[0].data() + firstCorner, m_remap.m_corners[1].data() + firstCorner},
                     m_stride,
                     row.tc,
                     m_sx,
                     &colourTerms()});
    m_loops.wholeCells(wholeCellsOf(row));
}

WholeCells LensRemap::Rows::wholeCellsOf(const ChromaRow &row) const
{
    const std::vector<PlannedCell> &planWhole = m_remap.m_plans->whole[size_t(row.j)];
    const std::vector<PlannedCell> &planSeams = m_remap.m_plans->seams[size_t(row.j)];
    const Planes &p = m_p;
    return WholeCells{planWhole.data(),
                      int(planWhole.size()),
                      m_wholeTerms.data(),
                      planSeams.data(),
                      int(planSeams.size()),
                      m_seamTerms.data(),
                      m_cellLines.data(),
                      {&m_remap.m_lenses[0], &m_remap.m_lenses[1]},
                      float(m_sourceWidth),
                      float(m_sourceHeight),
                      m_fade,
                      m_runs.data(),
                      m_columns,
                      {p.y[0], p.y[1]},
                      {p.u[0], p.u[1]},
                      {p.v[0], p.v[1]},
                      {p.ys[0], p.ys[1]},
                      {p.us[0], p.us[1]},
                      {p.vs[0], p.vs[1]},
                      m_sourceWidth,
                      m_chromaWidth,
                      {m_xHigh, m_yTop, m_yBottom},
                      {m_cxHigh, m_cyTop, m_cyBottom},
                      &m_neutral,
                      {row.rows[0], row.rows[1]},
                      row.u,
                      row.v,
                      p.nv12};
}

// A cell not worked out whole: its chroma samples and colour terms, its
// luma rows, then its chroma: with its neighbours' in a span where one
// lens draws it alone, else blended from both.
void LensRemap::Rows::otherCell(const ChromaRow &row, int i)
{
    const int c0 = m_remap.m_cellFirstColumn[size_t(i)], c1 = m_remap.m_cellFirstColumn[size_t(i) + 1];
    if (c0 >= c1)
        return;
    CellWork w;
    w.cell = &m_remap.m_cells[size_t(row.j) * size_t(m_columns) + size_t(i)];
    drawnBy(*w.cell, w.use, &w.perPixel);
    w.c0 = c0;
    w.nBlocks = c1 - c0;
    w.x0 = 2 * c0;
    w.n = std::min(m_width, 2 * c1) - w.x0;
    if (int(m_luma[0].size()) < w.n) {
        for (int l = 0; l < 2; ++l) {
            m_luma[l].resize(size_t(w.n));
            m_weight[l].resize(size_t(w.n));
        }
    }
    if (!m_slowRanges.empty() && m_slowRanges.back().second == c0)
        m_slowRanges.back().second = c1;
    else
        m_slowRanges.emplace_back(c0, c1);
    for (int l = 0; l < 2; ++l) {
        w.terms[l] = &m_neutral;
        w.termsStep[l] = 0;
    }
    for (int l = 0; l < 2; ++l)
        if (w.use[l])
            cellChroma(row, i, l, w);
    for (int r = 0; r < row.rowsHere; ++r)
        cellRow(r, w);
    spanOrSeamChroma(row, w);
}

// Lens l's chroma samples and colour terms, one per block.
void LensRemap::Rows::cellChroma(const ChromaRow &row, int i, int l, CellWork &w)
{
    const Cell &cell = *w.cell;
    const int fields = w.perPixel ? Part + 1 : Y + 1;
    lines(l, row, i, fields, cell.neutral[l] ? Y + 1 : kFields, &w.rowLine[l][0], &w.rowLine[l][1], &w.centre[l]);
    const Line &c = w.centre[l];
    const int nBlocks = w.nBlocks;
    if (int(m_blockU[l].size()) < nBlocks) {
        for (auto *v : {&m_blockU[l], &m_blockV[l], &m_blockCross[l], &m_blockWeight[l]})
            v->resize(size_t(nBlocks));
        for (auto *v : {&m_chromaU[l], &m_chromaV[l], &m_blockLuma[l]})
            v->resize(size_t(nBlocks));
        m_blockTerms[l].resize(size_t(nBlocks));
        m_pixelGain[l].resize(2 * size_t(nBlocks));
    }
    // Block centres (luma x = 2 cx + 1) are two pixels apart.
    const float xc = float(2 * w.c0 + 1);
    const Run run{m_p.u[l],
                  m_p.us[l],
                  m_chromaWidth,
                  (c.at(X, xc) + 0.5f) * m_toChromaX - 0.5f,
                  (c.at(Y, xc) + 0.5f) * m_toChromaY - 0.5f,
                  2.0f * c.slope[X] * m_toChromaX,
                  2.0f * c.slope[Y] * m_toChromaY,
                  0.0f,
                  m_cxHigh,
                  m_cyTop,
                  m_cyBottom,
                  m_chromaOffsets32,
                  m_p.v[l],
                  m_p.vs[l]};
    m_loops.sample(run, nBlocks, w.perPixel ? m_chromaU[l].data() : m_spanU.data() + w.c0,
                   w.perPixel ? m_chromaV[l].data() : m_spanV.data() + w.c0);
    if (!cell.neutral[l])
        varyingTerms(l, c, xc, w);
    if (w.perPixel) // else the span works out the rest
        seamBlocks(l, w);
}

// The colour terms are linear in the gains and offsets, and those in x:
// the cell's two ends give every block's.
void LensRemap::Rows::varyingTerms(int l, const Line &c, float xc, CellWork &w)
{
    Affine first, last;
    termsAlong(c, xc, &first);
    termsAlong(c, xc + 2.0f, &last);
    for (int b = 0; b < w.nBlocks; ++b) {
        Affine &a = m_blockTerms[l][size_t(b)];
        for (int r = 0; r < 3; ++r) {
            for (int m = 0; m < 3; ++m)
                a.m[r][m] = first.m[r][m] + (last.m[r][m] - first.m[r][m]) * float(b);
            a.b[r] = first.b[r] + (last.b[r] - first.b[r]) * float(b);
        }
    }
    w.terms[l] = m_blockTerms[l].data();
    w.termsStep[l] = 1;
}

// What each block of a seam cell adds to its pixels' luma, and the sums
// the chroma pass gathers, emptied.
void LensRemap::Rows::seamBlocks(int l, CellWork &w)
{
    const int nBlocks = w.nBlocks;
    float *__restrict bu = m_blockU[l].data(), *__restrict bv = m_blockV[l].data();
    float *__restrict cross = m_blockCross[l].data();
    float *__restrict gain = m_pixelGain[l].data();
    const int32_t *__restrict cu = m_chromaU[l].data(), *__restrict cv = m_chromaV[l].data();
    for (int b = 0; b < nBlocks; ++b) {
        bu[b] = float(cu[b]) * (1.0f / 65536.0f) - 128.0f;
        bv[b] = float(cv[b]) * (1.0f / 65536.0f) - 128.0f;
    }
    if (w.termsStep[l] == 0) {
        // One set of terms for the whole cell.
        const Affine &a = *w.terms[l];
        const float g = a.m[0][0] * (1.0f / 65536.0f);
        for (int b = 0; b < nBlocks; ++b) {
            cross[b] = a.m[0][1] * bu[b] + a.m[0][2] * bv[b] + a.b[0];
            gain[2 * b] = gain[2 * b + 1] = g;
        }
    } else {
        for (int b = 0; b < nBlocks; ++b) {
            const Affine &a = w.terms[l][size_t(b)];
            cross[b] = a.m[0][1] * bu[b] + a.m[0][2] * bv[b] + a.b[0];
            gain[2 * b] = gain[2 * b + 1] = a.m[0][0] * (1.0f / 65536.0f);
        }
    }
    std::fill_n(m_blockWeight[l].data(), nBlocks, 0.0f);
    std::fill_n(m_blockLuma[l].data(), nBlocks, 0);
}

// One luma row of the cell: each lens's samples, and on the seam the fade
// and border mask per pixel and the two lenses blended.
void LensRemap::Rows::cellRow(int r, CellWork &w)
{
    const Cell &cell = *w.cell;
    for (int l = 0; l < 2; ++l) {
        if (!w.use[l])
            continue;
        const Line &e = w.rowLine[l][r];
        const float xs = float(w.x0) + 0.5f;
        const Run run{m_p.y[l],   m_p.ys[l], m_sourceWidth, e.at(X, xs), e.at(Y, xs), e.slope[X],
                      e.slope[Y], 0.0f,      m_xHigh,       m_yTop,      m_yBottom,   m_lumaOffsets32};
        m_loops.sample(run, w.n, w.perPixel ? m_luma[l].data() : m_spanLuma[r].data() + w.x0, nullptr);
    }
    if (!w.perPixel)
        return;
    const SeamRow seam{w.x0,
                       w.n,
                       {w.use[0], w.use[1]},
                       {w.use[0] && cell.alpha[0] == Cell::Mixed, w.use[1] && cell.alpha[1] == Cell::Mixed},
                       {cell.alpha[0] == Cell::Full ? 1.0f : 0.0f, cell.alpha[1] == Cell::Full ? 1.0f : 0.0f},
                       {cell.masked[0], cell.masked[1]},
                       {fieldsOf(w.rowLine[0][r]), fieldsOf(w.rowLine[1][r])},
                       {&m_remap.m_lenses[0], &m_remap.m_lenses[1]},
                       float(m_sourceWidth),
                       float(m_sourceHeight),
                       m_fade};
    m_loops.seamWeights(seam, m_weight[0].data(), m_weight[1].data());
    const BlendRow blend{w.n,
                         {w.use[0], w.use[1]},
                         {m_luma[0].data(), m_luma[1].data()},
                         {m_weight[0].data(), m_weight[1].data()},
                         {m_pixelGain[0].data(), m_pixelGain[1].data()},
                         {m_blockCross[0].data(), m_blockCross[1].data()},
                         m_rowValue[r].data() + w.x0,
                         {m_blockWeight[0].data(), m_blockWeight[1].data()},
                         {m_blockLuma[0].data(), m_blockLuma[1].data()}};
    m_loops.blend(blend);
}

// A cell drawn by one lens joins the span of its neutral neighbours (or is
// a span of its own where its terms vary); a seam cell's chroma is blended
// from both lenses.
void LensRemap::Rows::spanOrSeamChroma(const ChromaRow &row, CellWork &w)
{
    const int c0 = w.c0, nBlocks = w.nBlocks;
    if (!w.perPixel) {
        const int l = w.use[0] ? 0 : 1;
        if (w.termsStep[l] != 0) {
            m_loops.span(spanAt(row, c0, nBlocks, w.terms[l], 1));
        } else if (m_spanBlocks > 0 && m_spanFirst + m_spanBlocks == c0) {
            m_spanBlocks += nBlocks;
        } else {
            flush(row);
            m_spanFirst = c0;
            m_spanBlocks = nBlocks;
        }
        return;
    }
    m_loops.seamChroma(SeamChroma{nBlocks,
                                  w.n,
                                  row.rowsHere,
                                  {w.use[0], w.use[1]},
                                  {m_blockWeight[0].data(), m_blockWeight[1].data()},
                                  {m_blockLuma[0].data(), m_blockLuma[1].data()},
                                  {m_blockU[0].data(), m_blockU[1].data()},
                                  {m_blockV[0].data(), m_blockV[1].data()},
                                  {w.terms[0], w.terms[1]},
                                  {w.termsStep[0], w.termsStep[1]},
                                  m_rowCb.data() + c0,
                                  m_rowCr.data() + c0});
}

Span LensRemap::Rows::spanAt(const ChromaRow &row, int first, int blocks, const Affine *terms, size_t termsStep)
{
    const int x = 2 * first;
    return Span{blocks,
                std::min(m_width, 2 * (first + blocks)) - x,
                row.rowsHere,
                {m_spanLuma[0].data() + x, m_spanLuma[1].data() + x},
                m_spanU.data() + first,
                m_spanV.data() + first,
                terms,
                termsStep,
                {m_rowValue[0].data() + x, m_rowValue[1].data() + x},
                m_rowCb.data() + first,
                m_rowCr.data() + first};
}

void LensRemap::Rows::flush(const ChromaRow &row)
{
    if (m_spanBlocks > 0)
        m_loops.span(spanAt(row, m_spanFirst, m_spanBlocks, &m_neutral, 0));
    m_spanBlocks = 0;
}

// The other cells' values, rounded a run of them at a time.
void LensRemap::Rows::roundOtherCells(const ChromaRow &row)
{
    for (const auto &range : m_slowRanges) {
        const int c0 = range.first, n = range.second - range.first;
        const int x0 = 2 * c0, xEnd = std::min(m_width, 2 * range.second);
        for (int r = 0; r < row.rowsHere; ++r)
            m_loops.bytes(m_rowValue[r].data() + x0, xEnd - x0, row.rows[r] + x0);
        if (!m_p.nv12) {
            m_loops.bytes(m_rowCb.data() + c0, n, row.u + c0);
            m_loops.bytes(m_rowCr.data() + c0, n, row.v + c0);
            continue;
        }
        m_loops.bytes(m_rowCb.data() + c0, n, m_chromaBytes[0].data());
        m_loops.bytes(m_rowCr.data() + c0, n, m_chromaBytes[1].data());
        for (int b = 0; b < n; ++b) {
            row.u[2 * (c0 + b)] = m_chromaBytes[0][size_t(b)];
            row.v[2 * (c0 + b)] = m_chromaBytes[1][size_t(b)];
        }
    }
}

bool LensRemap::run(const AVFrame *const sources[2], AVFrame *out)
{
    if (m_columns < 1 || !out || out->width != m_width || out->height != m_height)
        return false;
    Planes p{};
    for (int l = 0; l < 2; ++l)
        if (!sourcePlanes(sources[l], m_sourceWidth, m_sourceHeight, l, &p))
            return false;
    if (!outputPlanes(out, &p))
        return false;

    const KernelSet &loops = m_kernels == Kernels::Best ? bestKernels() : kPortableKernels;
    const int chromaRows = (m_height + 1) / 2;
    const int bands = (chromaRows + kBandRows - 1) / kBandRows;
    std::atomic<int> next{0};
    Bands shared{&next, bands, kBandRows, chromaRows};
    auto work = [&] { Rows(*this, loops, p).run(shared); };
    const int helpers = std::min(bands - 1, m_helpers);
    QSemaphore done;
    for (int h = 0; h < helpers; ++h)
        m_pool.start([&] {
            work();
            done.release();
        });
    work();
    done.acquire(helpers);
    return true;
}

bool LensRemap::vectorKernelsAvailable()
{
    return &bestKernels() != &kPortableKernels;
}
