#include "render/LensRemap.h"

#include "render/LensRemapKernels.h"

#include <QSemaphore>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#ifdef __linux__
#include <sched.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using namespace zd::render::remap;

namespace {

// Keeps sampling away from the rows that encoders blur at the frame edges,
// as the lens programs do.
constexpr float kCropMargin = 15.0f / 2048.0f;

// The colour contract of the programs: YUV (full range, chroma centred) to
// RGB, the per-vertex RGB gain and offset, then the video-range matrices of
// the plane passes. One output row per plane (Y, Cb, Cr), one column per
// input (Y, Cb - 128, Cr - 128), per RGB channel of the gain.
struct ColourTerms {
    float through[3][3][3]; // [output][channel][input]
    float offset[3][3];     // [output][channel], times 255
    float neutral[3][3];    // gain 1, offset 0
};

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

// Inlined, so that the AVX2 row loop runs it as its own code (see `lines`
// in runRowsWith).
inline __attribute__((always_inline)) void correctedTerms(const float gain[3], const float offset[3], Affine *a)
{
    const ColourTerms &t = colourTerms();
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j)
            a->m[k][j] = gain[0] * t.through[k][0][j] + gain[1] * t.through[k][1][j] + gain[2] * t.through[k][2][j];
        a->b[k] = offset[0] * t.offset[k][0] + offset[1] * t.offset[k][1] + offset[2] * t.offset[k][2];
    }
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

// The colour terms where a line's gains and offsets are at x (inlined, as
// correctedTerms).
inline __attribute__((always_inline)) void termsAlong(const Line &c, float x, Affine *a)
{
    using F = LensRemap::Field;
    const float gain[3] = {c.at(F::Gain0, x), c.at(F::Gain1, x), c.at(F::Gain2, x)};
    const float offset[3] = {c.at(F::Offset0, x), c.at(F::Offset1, x), c.at(F::Offset2, x)};
    correctedTerms(gain, offset, a);
}

inline FieldLines fieldsOf(const Line &e)
{
    return FieldLines{e.base, e.slope, 1};
}

} // namespace

// What a cell of the output needs of each lens, decided from its corners:
// the fade, the border mask and the colour correction are each either the
// same all over the cell or worked out per pixel.
struct LensRemap::Cell {
    enum Alpha : uint8_t { None, Full, Mixed };
    uint8_t alpha[2];
    bool masked[2];  // some pixel may lie outside the lens border
    bool neutral[2]; // gain 1 and offset 0 throughout
};

// Per cell row, the cells that samplers able to work cells out whole take
// that way (drawn by one lens alone, or of the seam, over sixteen pixels and
// eight blocks), and the others.
struct LensRemap::Plans {
    std::vector<std::vector<PlannedCell>> whole, seams;
    std::vector<std::vector<int>> others;
    // Every cell column, for rows that are not worked out whole.
    std::vector<int> all;
};

namespace {

// Lens 0 is drawn over lens 1: lens 1 shows only where lens 0 lets it
// through. Whether each lens shows in a cell, and whether its fade or
// border must be worked out per pixel.
template<class Cell> void drawnBy(const Cell &cell, bool use[2], bool *perPixel)
{
    use[0] = cell.alpha[0] != Cell::None;
    use[1] = cell.alpha[0] != Cell::Full && cell.alpha[1] != Cell::None;
    bool any = false;
    for (int l = 0; l < 2; ++l)
        any = any || (use[l] && (cell.alpha[l] == Cell::Mixed || cell.masked[l]));
    *perPixel = any || (use[1] && cell.alpha[0] == Cell::Mixed);
}

} // namespace

struct LensRemap::Planes {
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
struct LensRemap::Bands {
    std::atomic<int> *next;
    int count;
    int rows;
    int chromaRows;
};

namespace {

// The processors this process may run on: more workers than that only
// take turns on them, and a band held by a worker waiting for its turn
// holds back the whole frame.
int usableProcessors()
{
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    return QThread::idealThreadCount();
}

} // namespace

namespace {

bool sameUniforms(const RemapLens &a, const RemapLens &b)
{
    return a.linesizeFactor == b.linesizeFactor && a.blendWidth == b.blendWidth && a.borderX0 == b.borderX0
        && a.borderX1 == b.borderX1 && a.borderY0 == b.borderY0 && a.borderY1 == b.borderY1 && a.borderCx == b.borderCx
        && a.borderCy == b.borderCy && a.radiusX == b.radiusX && a.radiusY == b.radiusY;
}

} // namespace

LensRemap::LensRemap()
{
    // The caller works too: one helper fewer than there are processors.
    m_helpers = std::max(0, std::min(8, usableProcessors()) - 1);
    m_pool.setMaxThreadCount(std::max(1, m_helpers));
    m_pool.setExpiryTimeout(-1);
}

LensRemap::~LensRemap()
{
    m_pool.waitForDone();
}

bool LensRemap::prepare(const RemapLens lenses[2], int columns, int rows, int outputWidth, int outputHeight,
                        int sourceWidth, int sourceHeight)
{
    // The lens meshes stay as they are from frame to frame until the view
    // turns or the seam corrector moves them: the layout is then the last
    // one, and only the corners are worked out to see that.
    bool unchanged = m_columns == columns && m_rows == rows && m_width == outputWidth && m_height == outputHeight
        && m_sourceWidth == sourceWidth && m_sourceHeight == sourceHeight;
    m_columns = m_rows = 0;
    // Bilinear samples need two chroma pixels each way.
    if (columns < 1 || rows < 1 || outputWidth < 2 || outputHeight < 2 || sourceWidth < 4 || sourceHeight < 4
        || !lenses[0].grid || !lenses[1].grid)
        return false;
    const size_t stride = size_t(columns) + 1;
    const size_t count = stride * (size_t(rows) + 1);
    for (int l = 0; l < 2; ++l) {
        unchanged = unchanged && sameUniforms(m_lenses[l], lenses[l]);
        m_lenses[l] = lenses[l];
        m_lenses[l].grid = nullptr;
        const float lsf = lenses[l].linesizeFactor;
        std::vector<Corner> &corners = m_corners[l];
        corners.resize(count);
        for (int r = 0; r <= rows; ++r)
            for (int c = 0; c <= columns; ++c) {
                // The read-back's first row is the bottom of what is drawn.
                const Vertex &v = lenses[l].grid[size_t(rows - r) * stride + size_t(c)];
                Corner k;
                const float u = v.uv0[0] * lsf - v.texCoordCorr[0];
                const float w = v.uv0[1] - v.texCoordCorr[1];
                k[X] = u * float(sourceWidth) - 0.5f;
                k[Y] = w * float(sourceHeight) - 0.5f;
                k[Edge] = v.blend_params[0];
                k[Band] = v.blend_params[1];
                k[Part] = v.blend_params[2];
                for (int ch = 0; ch < 3; ++ch) {
                    k[Gain0 + ch] = v.correction_coef[ch];
                    k[Offset0 + ch] = v.correction_shift[ch];
                }
                Corner &kept = corners[size_t(r) * stride + size_t(c)];
                // Bit for bit: the layout is a function of these bits.
                if (unchanged && std::memcmp(&kept, &k, sizeof k) != 0)
                    unchanged = false;
                kept = k;
            }
    }
    if (unchanged) {
        m_columns = columns;
        m_rows = rows;
        return true;
    }

    for (int l = 0; l < 2; ++l)
        for (int f = 0; f <= Part; ++f) {
            m_cornerFields[l][f].resize(count);
            for (size_t n = 0; n < count; ++n)
                m_cornerFields[l][f][n] = m_corners[l][n][size_t(f)];
        }
    m_cells.assign(size_t(columns) * size_t(rows), Cell{});
    for (int l = 0; l < 2; ++l) {
        const RemapLens &lens = m_lenses[l];
        const float start = 0.5f - 0.5f * lens.blendWidth;
        const float end = 0.5f + 0.5f * lens.blendWidth;
        const std::vector<Corner> &corners = m_corners[l];
        // Per corner: 1 alpha 1, 2 alpha 0, 4 inside the border, 8 neutral.
        std::vector<uint8_t> state(count);
        for (size_t n = 0; n < count; ++n) {
            const Corner &k = corners[n];
            const float x = k[Edge] / k[Band];
            const bool sane =
                std::isfinite(k[Edge]) && k[Band] > 0.0f && std::isfinite(k[Band]) && std::isfinite(k[Part]);
            uint8_t s = 0;
            if (sane && (k[Part] == 1.0f || (!(x < start) && !(x < end))))
                s |= 1;
            if (sane && k[Part] == 0.0f && x < start)
                s |= 2;
            if (insideBorder(lens, (k[X] + 0.5f) / float(sourceWidth), (k[Y] + 0.5f) / float(sourceHeight)))
                s |= 4;
            if (k[Gain0] == 1.0f && k[Gain1] == 1.0f && k[Gain2] == 1.0f && k[Offset0] == 0.0f && k[Offset1] == 0.0f
                && k[Offset2] == 0.0f)
                s |= 8;
            state[n] = s;
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const size_t n = size_t(r) * stride + size_t(c);
                // Every point of a cell is a blend of its corners with
                // weights of one sign, so what holds at all four holds
                // inside: the fade is monotonic and the border convex.
                const uint8_t all = state[n] & state[n + 1] & state[n + stride] & state[n + stride + 1];
                Cell &cell = m_cells[size_t(r) * size_t(columns) + size_t(c)];
                cell.alpha[l] = (all & 1) ? Cell::Full : (all & 2) ? Cell::None : Cell::Mixed;
                cell.masked[l] = !(all & 4);
                cell.neutral[l] = (all & 8) != 0;
            }
    }

    m_cellFirstColumn.resize(size_t(columns) + 1);
    const int chromaWidth = (outputWidth + 1) / 2;
    // A chroma block belongs to the cell its centre (luma x = 2 cx + 1)
    // lies in.
    for (int c = 0; c <= columns; ++c) {
        const double edge = double(c) * outputWidth / columns;
        const int first = int(std::ceil((edge - 1.0) / 2.0));
        m_cellFirstColumn[size_t(c)] = std::max(0, std::min(chromaWidth, first));
    }
    m_cellFirstColumn[size_t(columns)] = chromaWidth;
    m_cellStart.resize(size_t(columns));
    m_cellIndex.resize(size_t(columns));
    for (int c = 0; c < columns; ++c) {
        m_cellStart[size_t(c)] = float(2 * m_cellFirstColumn[size_t(c)]) + 0.5f;
        m_cellIndex[size_t(c)] = float(c);
    }

    if (!m_plans)
        m_plans = std::make_unique<Plans>();
    Plans &plans = *m_plans;
    plans.all.resize(size_t(columns));
    for (int i = 0; i < columns; ++i)
        plans.all[size_t(i)] = i;
    plans.whole.resize(size_t(rows));
    plans.seams.resize(size_t(rows));
    plans.others.resize(size_t(rows));
    for (int j = 0; j < rows; ++j) {
        plans.whole[size_t(j)].clear();
        plans.seams[size_t(j)].clear();
        plans.others[size_t(j)].clear();
        for (int i = 0; i < columns; ++i) {
            const int c0 = m_cellFirstColumn[size_t(i)], c1 = m_cellFirstColumn[size_t(i) + 1];
            const Cell &cell = m_cells[size_t(j) * size_t(columns) + size_t(i)];
            bool use[2], perPixel;
            drawnBy(cell, use, &perPixel);
            if (c1 - c0 != 8 || std::min(outputWidth, 2 * c1) - 2 * c0 != 16 || !(use[0] || use[1])) {
                plans.others[size_t(j)].push_back(i);
                continue;
            }
            PlannedCell planned{};
            planned.column = i;
            planned.firstBlock = c0;
            if (!perPixel) {
                planned.lens = use[0] ? 0 : 1;
                planned.varies[planned.lens] = !cell.neutral[planned.lens];
                plans.whole[size_t(j)].push_back(planned);
                continue;
            }
            for (int l = 0; l < 2; ++l) {
                planned.use[l] = use[l];
                planned.mixed[l] = use[l] && cell.alpha[l] == Cell::Mixed;
                planned.alpha[l] = cell.alpha[l] == Cell::Full ? 1.0f : 0.0f;
                planned.masked[l] = cell.masked[l];
                planned.varies[l] = use[l] && !cell.neutral[l];
            }
            plans.seams[size_t(j)].push_back(planned);
        }
    }
    m_columns = columns;
    m_rows = rows;
    m_width = outputWidth;
    m_height = outputHeight;
    m_sourceWidth = sourceWidth;
    m_sourceHeight = sourceHeight;
    return true;
}

bool LensRemap::run(const AVFrame *const sources[2], AVFrame *out)
{
    if (m_columns < 1 || !out || out->width != m_width || out->height != m_height)
        return false;
    Planes p{};
    for (int l = 0; l < 2; ++l) {
        const AVFrame *s = sources[l];
        if (!s || s->width != m_sourceWidth || s->height != m_sourceHeight
            || (s->format != AV_PIX_FMT_YUV420P && s->format != AV_PIX_FMT_YUVJ420P) || !s->data[0] || !s->data[1]
            || !s->data[2] || s->linesize[0] < s->width || s->linesize[1] < (s->width + 1) / 2
            || s->linesize[2] < (s->width + 1) / 2)
            return false;
        p.y[l] = s->data[0];
        p.u[l] = s->data[1];
        p.v[l] = s->data[2];
        p.ys[l] = s->linesize[0];
        p.us[l] = s->linesize[1];
        p.vs[l] = s->linesize[2];
    }
    p.nv12 = out->format == AV_PIX_FMT_NV12;
    if ((!p.nv12 && out->format != AV_PIX_FMT_YUV420P) || !out->data[0] || !out->data[1] || (!p.nv12 && !out->data[2]))
        return false;
    p.oy = out->data[0];
    p.oys = out->linesize[0];
    p.ou = out->data[1];
    p.ous = out->linesize[1];
    p.ov = p.nv12 ? out->data[1] + 1 : out->data[2];
    p.ovs = p.nv12 ? out->linesize[1] : out->linesize[2];

    const int chromaRows = (m_height + 1) / 2;
    constexpr int kBandRows = 8;
    const int bands = (chromaRows + kBandRows - 1) / kBandRows;
    std::atomic<int> next{0};
    Bands shared{&next, bands, kBandRows, chromaRows};
    auto work = [&] { runRows(p, shared); };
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

void LensRemap::runRowsWith(const KernelSet &loops, const Planes &p, Bands &bands) const
{
    const int W = m_width, H = m_height, C = m_columns, R = m_rows;
    const int SW = m_sourceWidth, SH = m_sourceHeight;
    // The chroma textures are half the picture, rounded down.
    const int CW = SW / 2, CH = SH / 2;
    const float toChromaX = float(CW) / float(SW), toChromaY = float(CH) / float(SH);
    const float yLow = kCropMargin * float(SH) - 0.5f, yHigh = (1.0f - kCropMargin) * float(SH) - 0.5f;
    const float sx = float(C) / float(W), sy = float(R) / float(H);
    const size_t stride = size_t(C) + 1;
    const ColourTerms &terms = colourTerms();
    const float *fade = fadeTable().data();
    Affine neutral{};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            neutral.m[k][j] = terms.neutral[k][j];

    // Where samples may go: inside the cropped rows, and far enough from
    // the last row and column that the right and lower neighbours exist.
    const float xHigh = float(SW - 1) - 1.0f / 512.0f;
    const float yTop = std::max(yLow, 0.0f), yBottom = std::min(yHigh, float(SH - 1) - 1.0f / 512.0f);
    const float cxHigh = float(CW - 1) - 1.0f / 512.0f;
    const float cyTop = std::max(0.0f, (yLow + 0.5f) * toChromaY - 0.5f);
    const float cyBottom = std::min(float(CH - 1) - 1.0f / 512.0f, (yHigh + 0.5f) * toChromaY - 0.5f);
    auto offsets32 = [](int height, const int *strides) {
        return int64_t(height) * std::max(strides[0], strides[1]) < std::numeric_limits<int32_t>::max();
    };
    const bool lumaOffsets32 = offsets32(SH, p.ys);
    const bool chromaOffsets32 = offsets32(CH, p.us) && offsets32(CH, p.vs);

    // Fields of lens l's corners inside cell column i: [0, n) along the
    // output rows at ta and tb (in cell rows from row j), [0, nc) along
    // the chroma row at tc. The corners are read once for the three, and
    // the loops unrolled for the counts the cells ask for: a loop's own
    // steps cost as much as its two or five fields.
    // Every helper the row loop calls per cell is inlined (these lambdas,
    // termsOf, termsAlong): one left out of line is plain SSE code, and
    // each call from the AVX2 loop and return into it cost the processor
    // far more than the helper's work. Colour-corrected cells, which call
    // them for every chroma row, ran about nine times slower than neutral
    // ones that way.
    auto lines = [&](int l, int j, int i, float ta, float tb, float tc, int n, int nc, Line *rowA, Line *rowB,
                     Line *centre) __attribute__((always_inline))
    {
        const Corner *top = m_corners[l].data() + size_t(j) * stride + size_t(i);
        const Corner *bottom = top + stride;
        auto fields = [&](auto from, auto to, bool rows, bool chroma) __attribute__((always_inline))
        {
#pragma GCC unroll 11
            for (int f = decltype(from)::value; f < decltype(to)::value; ++f) {
                const float a = top[0][size_t(f)], b = top[1][size_t(f)];
                const float down0 = bottom[0][size_t(f)] - a, down1 = bottom[1][size_t(f)] - b;
                auto put = [&](float t, Line *out) __attribute__((always_inline))
                {
                    const float left = a + down0 * t;
                    const float right = b + down1 * t;
                    out->slope[f] = (right - left) * sx;
                    out->base[f] = left - (right - left) * float(i);
                };
                if (rows) {
                    put(ta, rowA);
                    put(tb, rowB);
                }
                if (chroma)
                    put(tc, centre);
            }
        };
        using Position = std::integral_constant<int, Y + 1>;
        using Seam = std::integral_constant<int, Part + 1>;
        fields(std::integral_constant<int, 0>(), Position(), true, true);
        if (n > Y + 1 || nc > Y + 1)
            fields(Position(), Seam(), n > Y + 1, nc > Y + 1);
        if (nc > Part + 1)
            fields(Seam(), std::integral_constant<int, kFields>(), false, true);
    };

    // Per lens and block: its colour terms where they vary along the cell,
    // its chroma samples, what it adds to its pixels' luma, and its
    // pixels' summed weights and summed luma (1/65536ths); per pixel of the
    // row, its block's luma gain and constant, so that the luma loops run
    // over plain arrays.
    std::vector<Affine> blockTerms[2];
    std::vector<int32_t> chromaU[2], chromaV[2], blockLuma[2];
    std::vector<float> blockU[2], blockV[2], blockCross[2], blockWeight[2], pixelGain[2];
    // Per lens, one row segment's luma samples, and the pixels' weights.
    std::vector<int32_t> luma[2];
    std::vector<float> weight[2];
    // The samples of one row's cells drawn by one lens alone, worked out a
    // span of them at a time, and every cell's values before rounding,
    // rounded a whole row at a time: luma (two rows), Cb and Cr.
    const size_t chromaWidth = size_t(W + 1) / 2;
    std::vector<int32_t> spanLuma[2], spanU(chromaWidth), spanV(chromaWidth);
    std::vector<float> rowValue[2], rowCb(chromaWidth), rowCr(chromaWidth);
    std::vector<uint8_t> chromaBytes[2];
    // Per lens and line (the two rows, the chroma row), per cell: where its
    // run starts and its step, x and y.
    std::vector<float> runs(loops.wholeCells ? size_t(2 * 3 * 4) * size_t(C) : 0);
    // Per lens, row and field up to the part index: base and slope.
    constexpr size_t kLineArrays = 2 * (Part + 1) * 2;
    std::vector<float> cellLines(loops.wholeCells ? 2 * kLineArrays * size_t(C) : 0);
    // Per whole cell (two per seam cell) whose colour terms vary.
    std::vector<CellTerms> wholeTerms(loops.wholeCells ? size_t(C) : 0);
    std::vector<CellTerms> seamTerms(loops.wholeCells ? 2 * size_t(C) : 0);
    // The blocks of a row whose cells were not worked out whole, as runs of
    // neighbouring cells: their values wait in the row arrays.
    std::vector<std::pair<int, int>> slowRanges;
    slowRanges.reserve(size_t(C));
    for (int r = 0; r < 2; ++r) {
        spanLuma[r].resize(size_t(W));
        rowValue[r].resize(size_t(W));
        if (p.nv12)
            chromaBytes[r].resize(chromaWidth);
    }

    // Bands taken in turn, each worker's arrays kept for all it takes.
    for (int band = bands.next->fetch_add(1); band < bands.count; band = bands.next->fetch_add(1))
        for (int cy = band * bands.rows, end = std::min(bands.chromaRows, (band + 1) * bands.rows); cy < end; ++cy) {
            const int ya = 2 * cy, yb = 2 * cy + 1;
            const bool hasB = yb < H;
            const float centre = float(2 * cy + 1) * sy;
            const int j = std::max(0, std::min(R - 1, int(centre)));
            const float ta = (float(ya) + 0.5f) * sy - float(j);
            const float tb = (float(yb) + 0.5f) * sy - float(j);
            const float tc = centre - float(j);
            uint8_t *rows[2] = {p.oy + ptrdiff_t(ya) * p.oys, hasB ? p.oy + ptrdiff_t(yb) * p.oys : nullptr};
            uint8_t *rowU = p.ou + ptrdiff_t(cy) * p.ous;
            uint8_t *rowV = p.ov + ptrdiff_t(cy) * p.ovs;
            const int rowsHere = hasB ? 2 : 1;
            auto spanAt = [&](int first, int blocks, const Affine *terms, size_t termsStep) {
                const int x = 2 * first;
                return Span{blocks,
                            std::min(W, 2 * (first + blocks)) - x,
                            rowsHere,
                            {spanLuma[0].data() + x, spanLuma[1].data() + x},
                            spanU.data() + first,
                            spanV.data() + first,
                            terms,
                            termsStep,
                            {rowValue[0].data() + x, rowValue[1].data() + x},
                            rowCb.data() + first,
                            rowCr.data() + first};
            };
            // Cells worked out whole where the sampler can and the row is
            // whole; the rest one by one below.
            const bool wholeCells = loops.wholeCells && rowsHere == 2 && lumaOffsets32 && chromaOffsets32;
            const std::vector<PlannedCell> &planWhole = m_plans->whole[size_t(j)];
            const std::vector<PlannedCell> &planSeams = m_plans->seams[size_t(j)];
            if (wholeCells) {
                for (int l = 0; l < 2; ++l) {
                    CellRuns runsOf{{},
                                    stride,
                                    m_cellStart.data(),
                                    m_cellIndex.data(),
                                    {ta, tb, tc},
                                    sx,
                                    {toChromaX, toChromaY},
                                    C,
                                    runs.data() + size_t(l * 3) * 4 * size_t(C),
                                    cellLines.data() + size_t(l) * kLineArrays * size_t(C)};
                    for (int f = 0; f <= Part; ++f)
                        runsOf.corners[f] = m_cornerFields[l][f].data() + size_t(j) * stride;
                    loops.cellRuns(runsOf);
                }
                // Colour terms along the chroma row where they vary.
                auto termsOf = [&](const PlannedCell &c, int l, CellTerms *t) __attribute__((always_inline))
                {
                    if (!c.varies[l])
                        return;
                    Line rowA, rowB, centreLine;
                    lines(l, j, c.column, ta, tb, tc, Y + 1, kFields, &rowA, &rowB, &centreLine);
                    const float xc = float(2 * c.firstBlock + 1);
                    termsAlong(centreLine, xc, &t->first);
                    termsAlong(centreLine, xc + 2.0f, &t->last);
                };
                for (size_t n = 0; n < planWhole.size(); ++n)
                    termsOf(planWhole[n], planWhole[n].lens, &wholeTerms[n]);
                for (size_t n = 0; n < planSeams.size(); ++n)
                    for (int l = 0; l < 2; ++l)
                        termsOf(planSeams[n], l, &seamTerms[2 * n + size_t(l)]);
                loops.wholeCells(WholeCells{planWhole.data(),
                                            int(planWhole.size()),
                                            wholeTerms.data(),
                                            planSeams.data(),
                                            int(planSeams.size()),
                                            seamTerms.data(),
                                            cellLines.data(),
                                            {&m_lenses[0], &m_lenses[1]},
                                            float(SW),
                                            float(SH),
                                            fade,
                                            runs.data(),
                                            C,
                                            {p.y[0], p.y[1]},
                                            {p.u[0], p.u[1]},
                                            {p.v[0], p.v[1]},
                                            {p.ys[0], p.ys[1]},
                                            {p.us[0], p.us[1]},
                                            {p.vs[0], p.vs[1]},
                                            SW,
                                            CW,
                                            {xHigh, yTop, yBottom},
                                            {cxHigh, cyTop, cyBottom},
                                            &neutral,
                                            {rows[0], rows[1]},
                                            rowU,
                                            rowV,
                                            p.nv12});
            }
            slowRanges.clear();
            // Neighbouring cells with the neutral terms go as one span.
            int runFirst = 0, runBlocks = 0;
            auto flush = [&] {
                if (runBlocks > 0)
                    loops.span(spanAt(runFirst, runBlocks, &neutral, 0));
                runBlocks = 0;
            };

            const std::vector<int> &others = wholeCells ? m_plans->others[size_t(j)] : m_plans->all;
            for (const int i : others) {
                const int c0 = m_cellFirstColumn[size_t(i)], c1 = m_cellFirstColumn[size_t(i) + 1];
                if (c0 >= c1)
                    continue;
                const Cell &cell = m_cells[size_t(j) * size_t(C) + size_t(i)];
                bool use[2], perPixel;
                drawnBy(cell, use, &perPixel);
                const int fields = perPixel ? Part + 1 : Y + 1;
                const int nBlocks = c1 - c0;
                const int x0 = 2 * c0, xEnd = std::min(W, 2 * c1), n = xEnd - x0;
                if (int(luma[0].size()) < n) {
                    for (int l = 0; l < 2; ++l) {
                        luma[l].resize(size_t(n));
                        weight[l].resize(size_t(n));
                    }
                }
                if (!slowRanges.empty() && slowRanges.back().second == c0)
                    slowRanges.back().second = c1;
                else
                    slowRanges.emplace_back(c0, c1);
                Line rowLine[2][2], lc[2];
                const Affine *termsOf[2] = {&neutral, &neutral};
                size_t termsStep[2] = {0, 0};

                // Chroma samples and colour terms, one per block and lens.
                for (int l = 0; l < 2; ++l) {
                    if (!use[l])
                        continue;
                    lines(l, j, i, ta, tb, tc, fields, cell.neutral[l] ? Y + 1 : kFields, &rowLine[l][0],
                          &rowLine[l][1], &lc[l]);
                    const Line &c = lc[l];
                    if (int(blockU[l].size()) < nBlocks) {
                        for (auto *v : {&blockU[l], &blockV[l], &blockCross[l], &blockWeight[l]})
                            v->resize(size_t(nBlocks));
                        for (auto *v : {&chromaU[l], &chromaV[l], &blockLuma[l]})
                            v->resize(size_t(nBlocks));
                        blockTerms[l].resize(size_t(nBlocks));
                        pixelGain[l].resize(2 * size_t(nBlocks));
                    }
                    // Block centres (luma x = 2 cx + 1) are two pixels apart.
                    const float xc = float(2 * c0 + 1);
                    const Run run{p.u[l],
                                  p.us[l],
                                  CW,
                                  (c.at(X, xc) + 0.5f) * toChromaX - 0.5f,
                                  (c.at(Y, xc) + 0.5f) * toChromaY - 0.5f,
                                  2.0f * c.slope[X] * toChromaX,
                                  2.0f * c.slope[Y] * toChromaY,
                                  0.0f,
                                  cxHigh,
                                  cyTop,
                                  cyBottom,
                                  chromaOffsets32,
                                  p.v[l],
                                  p.vs[l]};
                    loops.sample(run, nBlocks, perPixel ? chromaU[l].data() : spanU.data() + c0,
                                 perPixel ? chromaV[l].data() : spanV.data() + c0);

                    // The colour terms are linear in the gains and offsets, and
                    // those in x: the cell's two ends give every block's.
                    if (!cell.neutral[l]) {
                        Affine first, last;
                        termsAlong(c, xc, &first);
                        termsAlong(c, xc + 2.0f, &last);
                        for (int b = 0; b < nBlocks; ++b) {
                            Affine &a = blockTerms[l][size_t(b)];
                            for (int r = 0; r < 3; ++r) {
                                for (int m = 0; m < 3; ++m)
                                    a.m[r][m] = first.m[r][m] + (last.m[r][m] - first.m[r][m]) * float(b);
                                a.b[r] = first.b[r] + (last.b[r] - first.b[r]) * float(b);
                            }
                        }
                        termsOf[l] = blockTerms[l].data();
                        termsStep[l] = 1;
                    }
                    if (!perPixel) // the span works out the rest
                        continue;
                    float *__restrict bu = blockU[l].data(), *__restrict bv = blockV[l].data();
                    float *__restrict cross = blockCross[l].data();
                    float *__restrict gain = pixelGain[l].data();
                    const int32_t *__restrict cu = chromaU[l].data(), *__restrict cv = chromaV[l].data();
                    for (int b = 0; b < nBlocks; ++b) {
                        bu[b] = float(cu[b]) * (1.0f / 65536.0f) - 128.0f;
                        bv[b] = float(cv[b]) * (1.0f / 65536.0f) - 128.0f;
                    }
                    if (termsStep[l] == 0) {
                        // One set of terms for the whole cell.
                        const Affine &a = *termsOf[l];
                        const float g = a.m[0][0] * (1.0f / 65536.0f);
                        for (int b = 0; b < nBlocks; ++b) {
                            cross[b] = a.m[0][1] * bu[b] + a.m[0][2] * bv[b] + a.b[0];
                            gain[2 * b] = gain[2 * b + 1] = g;
                        }
                    } else {
                        for (int b = 0; b < nBlocks; ++b) {
                            const Affine &a = termsOf[l][size_t(b)];
                            cross[b] = a.m[0][1] * bu[b] + a.m[0][2] * bv[b] + a.b[0];
                            gain[2 * b] = gain[2 * b + 1] = a.m[0][0] * (1.0f / 65536.0f);
                        }
                    }
                    std::fill_n(blockWeight[l].data(), nBlocks, 0.0f);
                    std::fill_n(blockLuma[l].data(), nBlocks, 0);
                }

                for (int r = 0; r < rowsHere; ++r) {
                    for (int l = 0; l < 2; ++l) {
                        if (!use[l])
                            continue;
                        const Line &e = rowLine[l][r];
                        const float xs = float(x0) + 0.5f;
                        const Run run{p.y[l],     p.ys[l], SW,    e.at(X, xs), e.at(Y, xs), e.slope[X],
                                      e.slope[Y], 0.0f,    xHigh, yTop,        yBottom,     lumaOffsets32};
                        loops.sample(run, n, perPixel ? luma[l].data() : spanLuma[r].data() + x0, nullptr);
                    }
                    if (!perPixel)
                        continue;
                    // Seam fade and border mask per pixel.
                    const SeamRow seam{
                        x0,
                        n,
                        {use[0], use[1]},
                        {use[0] && cell.alpha[0] == Cell::Mixed, use[1] && cell.alpha[1] == Cell::Mixed},
                        {cell.alpha[0] == Cell::Full ? 1.0f : 0.0f, cell.alpha[1] == Cell::Full ? 1.0f : 0.0f},
                        {cell.masked[0], cell.masked[1]},
                        {fieldsOf(rowLine[0][r]), fieldsOf(rowLine[1][r])},
                        {&m_lenses[0], &m_lenses[1]},
                        float(SW),
                        float(SH),
                        fade};
                    loops.seamWeights(seam, weight[0].data(), weight[1].data());
                    const BlendRow blend{n,
                                         {use[0], use[1]},
                                         {luma[0].data(), luma[1].data()},
                                         {weight[0].data(), weight[1].data()},
                                         {pixelGain[0].data(), pixelGain[1].data()},
                                         {blockCross[0].data(), blockCross[1].data()},
                                         rowValue[r].data() + x0,
                                         {blockWeight[0].data(), blockWeight[1].data()},
                                         {blockLuma[0].data(), blockLuma[1].data()}};
                    loops.blend(blend);
                }
                if (!perPixel) {
                    const int l = use[0] ? 0 : 1;
                    if (termsStep[l] != 0) {
                        loops.span(spanAt(c0, nBlocks, termsOf[l], 1));
                    } else if (runBlocks > 0 && runFirst + runBlocks == c0) {
                        runBlocks += nBlocks;
                    } else {
                        flush();
                        runFirst = c0;
                        runBlocks = nBlocks;
                    }
                    continue;
                }

                loops.seamChroma(SeamChroma{nBlocks,
                                            n,
                                            rowsHere,
                                            {use[0], use[1]},
                                            {blockWeight[0].data(), blockWeight[1].data()},
                                            {blockLuma[0].data(), blockLuma[1].data()},
                                            {blockU[0].data(), blockU[1].data()},
                                            {blockV[0].data(), blockV[1].data()},
                                            {termsOf[0], termsOf[1]},
                                            {termsStep[0], termsStep[1]},
                                            rowCb.data() + c0,
                                            rowCr.data() + c0});
            }
            flush();
            // The other cells' values, rounded a run of them at a time.
            for (const auto &range : slowRanges) {
                const int c0 = range.first, n = range.second - range.first;
                const int x0 = 2 * c0, xEnd = std::min(W, 2 * range.second);
                for (int r = 0; r < rowsHere; ++r)
                    loops.bytes(rowValue[r].data() + x0, xEnd - x0, rows[r] + x0);
                if (!p.nv12) {
                    loops.bytes(rowCb.data() + c0, n, rowU + c0);
                    loops.bytes(rowCr.data() + c0, n, rowV + c0);
                } else {
                    loops.bytes(rowCb.data() + c0, n, chromaBytes[0].data());
                    loops.bytes(rowCr.data() + c0, n, chromaBytes[1].data());
                    for (int b = 0; b < n; ++b) {
                        rowU[2 * (c0 + b)] = chromaBytes[0][size_t(b)];
                        rowV[2 * (c0 + b)] = chromaBytes[1][size_t(b)];
                    }
                }
            }
        }
}

void LensRemap::runRows(const Planes &p, Bands &bands) const
{
    runRowsWith(m_kernels == Kernels::Best ? bestKernels() : kPortableKernels, p, bands);
}

bool LensRemap::vectorKernelsAvailable()
{
    return &bestKernels() != &kPortableKernels;
}
