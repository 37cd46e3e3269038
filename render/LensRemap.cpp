#include "render/LensRemap.h"

#include <QSemaphore>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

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

struct Affine {
    float m[3][3];
    float b[3];
};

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

// Bilinear fetch in fixed point, as the textures sample: x, y in 1/256ths
// of a pixel (pixel centres at whole numbers), already clamped inside
// [0, w - 1) x [0, h - 1), so the right and lower neighbours exist.
inline int fetchFixed(const uint8_t *plane, int stride, int xf, int yf)
{
    const int xi = xf >> 8, fx = xf & 255, yi = yf >> 8, fy = yf & 255;
    const uint8_t *r0 = plane + ptrdiff_t(yi) * stride + xi;
    const uint8_t *r1 = r0 + stride;
    const int top = (int(r0[0]) << 8) + (int(r0[1]) - int(r0[0])) * fx;
    const int bottom = (int(r1[0]) << 8) + (int(r1[1]) - int(r1[0])) * fx;
    return (top << 8) + (bottom - top) * fy; // 1/65536ths
}

// Written so that a NaN position lands on the low bound rather than
// indexing anywhere.
inline float clampPosition(float v, float lo, float hi)
{
    v = v > lo ? v : lo;
    return v < hi ? v : hi;
}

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

inline void sampleRange(const Run &r, int from, int to, int32_t *out, int32_t *otherOut)
{
    for (int k = from; k < to; ++k) {
        const float x = clampPosition(r.x + r.dx * float(k), r.xLow, r.xHigh);
        const float y = clampPosition(r.y + r.dy * float(k), r.yLow, r.yHigh);
        const int xf = int(x * 256.0f), yf = int(y * 256.0f);
        out[k] = fetchFixed(r.plane, r.stride, xf, yf);
        if (r.other)
            otherOut[k] = fetchFixed(r.other, r.otherStride, xf, yf);
    }
}

// The fade's raised cosine over its width, tabulated: a cosine per seam
// pixel cost more than the rest of the seam's work, and the table read
// linearly between entries is within 1e-6 of it.
constexpr int kFadeSteps = 1024;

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

// The seam fade of the programs.
inline float seamAlpha(float edge, float band, float part, float blendWidth, const float *fade)
{
    const float x = edge / band;
    const float start = 0.5f - 0.5f * blendWidth;
    const float end = 0.5f + 0.5f * blendWidth;
    float f = 0.0f;
    if (x < start) {
        f = 1.0f;
    } else if (x < end) {
        const float at = std::min((x - start) / blendWidth, 1.0f) * float(kFadeSteps);
        const int i = int(at);
        f = fade[i] + (fade[i + 1] - fade[i]) * (at - float(i));
    }
    return 1.0f - (1.0f - part) * f;
}

inline bool insideBorder(const RemapLens &lens, float u, float v)
{
    if ((lens.borderX0 && u <= 0.0f) || (lens.borderX1 && u >= 1.0f) || (lens.borderY0 && v <= 0.0f)
        || (lens.borderY1 && v >= 1.0f))
        return false;
    const float ex = lens.radiusY * (u - lens.borderCx);
    const float ey = lens.radiusX * (v - lens.borderCy);
    const float rr = lens.radiusX * lens.radiusY;
    return ex * ex + ey * ey < rr * rr;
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

// One output row of a seam cell: per lens, whether it is drawn, its
// fade (worked out per pixel where mixed, else the same all along) and
// whether its border may cut it.
// A cell's fields along one output row, read from a Line or from the
// arrays of a whole row of cells.
struct FieldLines {
    const float *base;
    const float *slope;
    size_t step; // from one field to the next
    float at(int f, float x) const { return base[size_t(f) * step] + slope[size_t(f) * step] * x; }
};

inline FieldLines fieldsOf(const Line &e)
{
    return FieldLines{e.base, e.slope, 1};
}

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

// Each pixel's weight of the two lenses: lens 0 by its fade and border,
// lens 1 by its own where lens 0 lets it through.
inline void seamWeightsRange(const SeamRow &s, int from, int to, float *w0, float *w1)
{
    using F = LensRemap::Field;
    for (int k = from; k < to; ++k) {
        const float x = float(s.x0 + k) + 0.5f;
        float alpha[2] = {s.alpha[0], s.alpha[1]}, mask[2] = {1.0f, 1.0f};
        for (int l = 0; l < 2; ++l) {
            if (!s.use[l])
                continue;
            const FieldLines &e = s.line[l];
            if (s.mixed[l])
                alpha[l] =
                    seamAlpha(e.at(F::Edge, x), e.at(F::Band, x), e.at(F::Part, x), s.lens[l]->blendWidth, s.fade);
            if (s.masked[l]
                && !insideBorder(*s.lens[l], (e.at(F::X, x) + 0.5f) / s.sourceWidth,
                                 (e.at(F::Y, x) + 0.5f) / s.sourceHeight))
                mask[l] = 0.0f;
        }
        w0[k] = s.use[0] ? alpha[0] * mask[0] : 0.0f;
        w1[k] = s.use[1] ? (1.0f - alpha[0]) * alpha[1] * mask[1] : 0.0f;
    }
}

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

inline void blendPair(const BlendRow &r, int k, int count)
{
    const int b = k >> 1;
    for (int i = k; i < k + count; ++i) {
        float value = 16.0f;
        for (int l = 0; l < 2; ++l)
            if (r.use[l])
                value += r.weight[l][i] * (r.gain[l][i] * float(r.luma[l][i]) + r.cross[l][b]);
        r.value[i] = value;
    }
    for (int l = 0; l < 2; ++l) {
        if (!r.use[l])
            continue;
        r.blockWeight[l][b] += count == 2 ? r.weight[l][k] + r.weight[l][k + 1] : r.weight[l][k];
        r.blockLuma[l][b] += count == 2 ? r.luma[l][k] + r.luma[l][k + 1] : r.luma[l][k];
    }
}

// From pixel `from` (even) to the end of the row.
inline void blendRange(const BlendRow &r, int from)
{
    for (int k = from; k < r.n; k += 2)
        blendPair(r, k, std::min(2, r.n - k));
}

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

inline void seamChromaRange(const SeamChroma &c, int from)
{
    for (int b = from; b < c.blocks; ++b) {
        const float pixels = float(std::min(2, c.pixels - 2 * b) * c.rows);
        float cb = 128.0f, cr = 128.0f;
        for (int l = 0; l < 2; ++l) {
            if (!c.use[l] || c.weight[l][b] == 0.0f)
                continue;
            const float w = c.weight[l][b] / pixels;
            const Affine &a = c.terms[l][size_t(b) * c.termsStep[l]];
            const float ybar = float(c.luma[l][b]) * (1.0f / 65536.0f) / pixels;
            const float u = c.u[l][b], v = c.v[l][b];
            cb += w * (a.m[1][0] * ybar + a.m[1][1] * u + a.m[1][2] * v + a.b[1]);
            cr += w * (a.m[2][0] * ybar + a.m[2][1] * u + a.m[2][2] * v + a.b[2]);
        }
        c.cb[b] = cb;
        c.cr[b] = cr;
    }
}

// From block `from` to the end of the span.
inline void spanRange(const Span &s, int from)
{
    for (int b = from; b < s.blocks; ++b) {
        const Affine &a = s.terms[size_t(b) * s.termsStep];
        const float bu = float(s.u[b]) * (1.0f / 65536.0f) - 128.0f;
        const float bv = float(s.v[b]) * (1.0f / 65536.0f) - 128.0f;
        const float g = a.m[0][0] * (1.0f / 65536.0f);
        const float constant = 16.0f + (a.m[0][1] * bu + a.m[0][2] * bv + a.b[0]);
        const int k = 2 * b, count = std::min(2, s.pixels - k);
        int32_t sum = 0;
        for (int r = 0; r < s.rows; ++r)
            for (int i = k; i < k + count; ++i) {
                s.value[r][i] = g * float(s.luma[r][i]) + constant;
                sum += s.luma[r][i];
            }
        const float ybar = float(sum) * (1.0f / 65536.0f) / float(count * s.rows);
        s.cb[b] = 128.0f + (a.m[1][0] * ybar + a.m[1][1] * bu + a.m[1][2] * bv + a.b[1]);
        s.cr[b] = 128.0f + (a.m[2][0] * ybar + a.m[2][1] * bu + a.m[2][2] * bv + a.b[2]);
    }
}

inline uint8_t toByte(float v)
{
    return uint8_t(std::min(std::max(int(v + 0.5f), 0), 255));
}

// Per cell of a row of cells: where the runs of its two output rows and its
// chroma row start and their steps, as `lines` and the row loop lay them
// out cell by cell.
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
    // Per row and field up to the part index: the Line's base and slope,
    // each a row of cells.
    float *lines;
};

inline void cellRunsRange(const CellRuns &c, int from, int to)
{
    const size_t C = size_t(c.columns);
    for (int q = 0; q < 3; ++q) {
        float *runs = c.runs + size_t(q) * 4 * C;
        const bool chroma = q == 2;
        for (int f = 0; f < (chroma ? 2 : LensRemap::Part + 1); ++f) {
            const float *corner = c.corners[f];
            const float scale = chroma ? c.toChroma[f] : 1.0f;
            float *lines = c.lines + size_t(q * (LensRemap::Part + 1) + f) * 2 * C;
            for (int i = from; i < to; ++i) {
                const float a = corner[i], b = corner[i + 1];
                const float down0 = corner[size_t(i) + c.stride] - a, down1 = corner[size_t(i) + 1 + c.stride] - b;
                const float left = a + down0 * c.t[q];
                const float right = b + down1 * c.t[q];
                const float slope = (right - left) * c.sx;
                const float base = left - (right - left) * c.index[i];
                if (chroma) {
                    runs[size_t(f) * C + size_t(i)] = (base + slope * (c.start[i] + 0.5f) + 0.5f) * scale - 0.5f;
                    runs[size_t(2 + f) * C + size_t(i)] = 2.0f * slope * scale;
                    continue;
                }
                lines[i] = base;
                lines[C + size_t(i)] = slope;
                if (f < 2) {
                    runs[size_t(f) * C + size_t(i)] = base + slope * c.start[i];
                    runs[size_t(2 + f) * C + size_t(i)] = slope;
                }
            }
        }
    }
}

// A cell over two full rows of sixteen pixels and eight blocks, worked
// out whole by samplers that can: drawn by one lens alone (`lens`), or a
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
// loop lays them) and where their values go.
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

struct ScalarSampler {
    static constexpr bool kWholeCells = false;
    static void wholeCells(const WholeCells &) {}
    static void cellRuns(const CellRuns &c) { cellRunsRange(c, 0, c.columns); }
    static void sample(const Run &r, int n, int32_t *out, int32_t *otherOut = nullptr)
    {
        sampleRange(r, 0, n, out, otherOut);
    }
    static void seamWeights(const SeamRow &s, float *w0, float *w1) { seamWeightsRange(s, 0, s.n, w0, w1); }
    static void blend(const BlendRow &r) { blendRange(r, 0); }
    static void span(const Span &s) { spanRange(s, 0); }
    static void seamChroma(const SeamChroma &c) { seamChromaRange(c, 0); }
    static void bytes(const float *values, int n, uint8_t *out)
    {
        for (int k = 0; k < n; ++k)
            out[k] = toByte(values[k]);
    }
};

#if defined(__x86_64__) || defined(__i386__)
#define ZD_REMAP_AVX2 1

// Eight samples at once: positions and weights in vectors, the two rows'
// neighbour pairs weighted by pmaddwd, the same integer sums as fetchFixed.
struct Avx2Sampler {
    static constexpr bool kWholeCells = true;
    // The bilinear sums of both rows' neighbour pairs, given as the 16-bit
    // halves of each lane, weighted by wx (256 - fx, fx) and fy.
    __attribute__((target("avx2"))) static __m256i bilinear(__m256i pairs0, __m256i pairs1, __m256i wx, __m256i fy)
    {
        const __m256i top = _mm256_madd_epi16(pairs0, wx);
        const __m256i bottom = _mm256_madd_epi16(pairs1, wx);
        return _mm256_add_epi32(_mm256_slli_epi32(top, 8), _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), fy));
    }

    // The bilinear samples of one plane at whole positions (xi, yi) with
    // the horizontal weights wx and vertical fractions fy.
    __attribute__((target("avx2"))) static __m256i fetch8(const uint8_t *plane, int stride, __m256i xi, __m256i yi,
                                                          __m256i wx, __m256i fy)
    {
        const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(yi, _mm256_set1_epi32(stride)), xi);
        // Each lane's two neighbours in both rows, read as pairs of
        // bytes: never past a row's last pixel, unlike a wider gather.
        alignas(32) int32_t offsets[8];
        alignas(16) uint16_t pairs[2][8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(offsets), offset);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            std::memcpy(&pairs[0][i], plane + offsets[i], 2);
            std::memcpy(&pairs[1][i], plane + offsets[i] + stride, 2);
        }
        // As 16-bit halves of each lane: the left and right neighbours.
        const __m256i pairs0 = _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(pairs[0])));
        const __m256i pairs1 = _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(pairs[1])));
        return bilinear(pairs0, pairs1, wx, fy);
    }

    // Where eight neighbouring samples fall on sixteen columns of at most
    // two rows and the next (as they do wherever the output is not much
    // coarser than the source), their pairs come out of three 16-byte row
    // loads by byte shuffles instead of sixteen pair loads.
    struct Window {
        int column, row;
        __m256i index;  // per lane: its pair's bytes, each followed by a zero
        __m256i lower;  // all ones in lanes one row below `row`
        bool lowerUsed; // some lane is
    };

    // False where the lanes spread too far for one window.
    __attribute__((target("avx2"))) static bool window(__m256i xi, __m256i yi, int width, Window *w)
    {
        if (width < 16)
            return false;
        const int x0 = _mm256_cvtsi256_si32(xi), x7 = _mm256_extract_epi32(xi, 7);
        const int y0 = _mm256_cvtsi256_si32(yi), y7 = _mm256_extract_epi32(yi, 7);
        // The right neighbour is at most the row's last pixel, so a window
        // moved back to end there still holds every lane.
        w->column = std::min(std::min(x0, x7), width - 16);
        w->row = std::min(y0, y7);
        const __m256i dx = _mm256_sub_epi32(xi, _mm256_set1_epi32(w->column));
        const __m256i dy = _mm256_sub_epi32(yi, _mm256_set1_epi32(w->row));
        // Unsigned: a lane before the window counts as far past it.
        const __m256i fits = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(dx, _mm256_set1_epi32(14)), dx),
                                              _mm256_cmpeq_epi32(_mm256_min_epu32(dy, _mm256_set1_epi32(1)), dy));
        if (_mm256_movemask_epi8(fits) != -1)
            return false;
        w->index = pairIndex(dx);
        w->lower = _mm256_sub_epi32(_mm256_setzero_si256(), dy);
        w->lowerUsed = !_mm256_testz_si256(dy, dy);
        return true;
    }

    // Per lane, the shuffle index of the pair at column dx of a window:
    // bytes dx, zero, dx + 1, zero (an index with its top bit set writes
    // zero).
    __attribute__((target("avx2"))) static inline __m256i pairIndex(__m256i dx)
    {
        return _mm256_add_epi32(_mm256_add_epi32(dx, _mm256_slli_epi32(dx, 16)),
                                _mm256_set1_epi32(int32_t(0x80018000u)));
    }

    // Sixteen bytes in both halves.
    __attribute__((target("avx2"))) static __m256i row(const uint8_t *bytes)
    {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)));
    }

    // The pairs of a window's lanes from its three rows.
    __attribute__((target("avx2"))) static inline __m256i fromRows(__m256i a, __m256i b, __m256i c, __m256i index,
                                                                   __m256i lower, __m256i wx, __m256i fy)
    {
        const __m256i pb = _mm256_shuffle_epi8(b, index);
        const __m256i pairs0 = _mm256_blendv_epi8(_mm256_shuffle_epi8(a, index), pb, lower);
        const __m256i pairs1 = _mm256_blendv_epi8(pb, _mm256_shuffle_epi8(c, index), lower);
        return bilinear(pairs0, pairs1, wx, fy);
    }

    // A window's first row, the next, and the one after only where a lane
    // needs it: it may be past the plane otherwise.
    __attribute__((target("avx2"))) static inline void windowRows(const uint8_t *plane, int stride, int column, int top,
                                                                  bool lowerUsed, __m256i rows[3])
    {
        const uint8_t *at = plane + ptrdiff_t(top) * stride + column;
        rows[0] = row(at);
        rows[1] = row(at + stride);
        rows[2] = row(at + (lowerUsed ? 2 * ptrdiff_t(stride) : ptrdiff_t(stride)));
    }

    __attribute__((target("avx2"))) static inline __m256i windowFetch8(const uint8_t *plane, int stride,
                                                                       const Window &w, __m256i wx, __m256i fy)
    {
        __m256i rows[3];
        windowRows(plane, stride, w.column, w.row, w.lowerUsed, rows);
        return fromRows(rows[0], rows[1], rows[2], w.index, w.lower, wx, fy);
    }

    // Where eight samples of a run fall: whole pixels, the horizontal
    // weights (256 - fx, fx) as the two 16-bit halves of each lane, and
    // the vertical fractions.
    struct Where {
        __m256i xi, yi, wx, fy;
    };
    __attribute__((target("avx2"), always_inline)) static inline Where where8(const Run &r, int k)
    {
        const __m256 at = _mm256_add_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_ps(float(k)));
        // max(v, lo) keeps lo for a NaN, as clampPosition does.
        __m256 x = _mm256_add_ps(_mm256_set1_ps(r.x), _mm256_mul_ps(_mm256_set1_ps(r.dx), at));
        __m256 y = _mm256_add_ps(_mm256_set1_ps(r.y), _mm256_mul_ps(_mm256_set1_ps(r.dy), at));
        x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(r.xLow)), _mm256_set1_ps(r.xHigh));
        y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(r.yLow)), _mm256_set1_ps(r.yHigh));
        const __m256 fixed = _mm256_set1_ps(256.0f);
        const __m256i xf = _mm256_cvttps_epi32(_mm256_mul_ps(x, fixed));
        const __m256i yf = _mm256_cvttps_epi32(_mm256_mul_ps(y, fixed));
        const __m256i low8 = _mm256_set1_epi32(255);
        const __m256i fx = _mm256_and_si256(xf, low8);
        return Where{_mm256_srai_epi32(xf, 8), _mm256_srai_epi32(yf, 8),
                     _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), fx), _mm256_slli_epi32(fx, 16)),
                     _mm256_and_si256(yf, low8)};
    }

    // The samples at eight places (of both planes where the run has two).
    __attribute__((target("avx2"), always_inline)) static inline void fetchAt(const Run &r, const Where &at,
                                                                              __m256i *out, __m256i *otherOut)
    {
        Window w;
        if (window(at.xi, at.yi, r.width, &w)) {
            *out = windowFetch8(r.plane, r.stride, w, at.wx, at.fy);
            if (r.other)
                *otherOut = windowFetch8(r.other, r.otherStride, w, at.wx, at.fy);
            return;
        }
        *out = fetch8(r.plane, r.stride, at.xi, at.yi, at.wx, at.fy);
        if (r.other)
            *otherOut = fetch8(r.other, r.otherStride, at.xi, at.yi, at.wx, at.fy);
    }

    // Samples k to k + 7 of a run (of both planes where it has two).
    __attribute__((target("avx2"), always_inline)) static inline void sample8(const Run &r, int k, __m256i *out,
                                                                              __m256i *otherOut)
    {
        fetchAt(r, where8(r, k), out, otherOut);
    }

    // The first sixteen samples of a run of one plane: where they fall on
    // sixteen columns of two rows and the next, both halves come out of
    // one window.
    __attribute__((target("avx2"), always_inline)) static inline void sample16(const Run &r, __m256i *first,
                                                                               __m256i *last)
    {
        const Where a = where8(r, 0), b = where8(r, 8);
        if (r.width >= 16) {
            const int x0 = _mm256_cvtsi256_si32(a.xi), x15 = _mm256_extract_epi32(b.xi, 7);
            const int y0 = _mm256_cvtsi256_si32(a.yi), y15 = _mm256_extract_epi32(b.yi, 7);
            const int column = std::min(std::min(x0, x15), r.width - 16), top = std::min(y0, y15);
            const __m256i dxa = _mm256_sub_epi32(a.xi, _mm256_set1_epi32(column));
            const __m256i dxb = _mm256_sub_epi32(b.xi, _mm256_set1_epi32(column));
            const __m256i dya = _mm256_sub_epi32(a.yi, _mm256_set1_epi32(top));
            const __m256i dyb = _mm256_sub_epi32(b.yi, _mm256_set1_epi32(top));
            const __m256i c14 = _mm256_set1_epi32(14), c1 = _mm256_set1_epi32(1);
            const __m256i fits = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(dxa, c14), dxa),
                                                                   _mm256_cmpeq_epi32(_mm256_min_epu32(dxb, c14), dxb)),
                                                  _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(dya, c1), dya),
                                                                   _mm256_cmpeq_epi32(_mm256_min_epu32(dyb, c1), dyb)));
            if (_mm256_movemask_epi8(fits) == -1) {
                const __m256i dy = _mm256_or_si256(dya, dyb);
                __m256i rows[3];
                windowRows(r.plane, r.stride, column, top, !_mm256_testz_si256(dy, dy), rows);
                *first = fromRows(rows[0], rows[1], rows[2], pairIndex(dxa),
                                  _mm256_sub_epi32(_mm256_setzero_si256(), dya), a.wx, a.fy);
                *last = fromRows(rows[0], rows[1], rows[2], pairIndex(dxb),
                                 _mm256_sub_epi32(_mm256_setzero_si256(), dyb), b.wx, b.fy);
                return;
            }
        }
        __m256i unused;
        fetchAt(r, a, first, &unused);
        fetchAt(r, b, last, &unused);
    }

    __attribute__((target("avx2"))) static void sample(const Run &r, int n, int32_t *out, int32_t *otherOut = nullptr)
    {
        if (!r.offsets32) {
            sampleRange(r, 0, n, out, otherOut);
            return;
        }
        int k = 0;
        for (; k + 8 <= n; k += 8) {
            __m256i samples, others;
            sample8(r, k, &samples, &others);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), samples);
            if (r.other)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(otherOut + k), others);
        }
        sampleRange(r, k, n, out, otherOut);
    }

    // seamWeightsRange eight pixels at a time, in the same float
    // operations: the fade's table read by gathers, the comparisons false
    // for a NaN as the scalar ones are.
    __attribute__((target("avx2"))) static __m256 seamAlpha8(__m256 edge, __m256 band, __m256 part, float blendWidth,
                                                             const float *fade)
    {
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 x = _mm256_div_ps(edge, band);
        const float startAt = 0.5f - 0.5f * blendWidth, endAt = 0.5f + 0.5f * blendWidth;
        const __m256 start = _mm256_set1_ps(startAt);
        const __m256 before = _mm256_cmp_ps(x, start, _CMP_LT_OQ);
        const __m256 inside = _mm256_andnot_ps(before, _mm256_cmp_ps(x, _mm256_set1_ps(endAt), _CMP_LT_OQ));
        __m256 f = _mm256_and_ps(before, one);
        if (_mm256_movemask_ps(inside)) {
            const __m256 at =
                _mm256_mul_ps(_mm256_min_ps(one, _mm256_div_ps(_mm256_sub_ps(x, start), _mm256_set1_ps(blendWidth))),
                              _mm256_set1_ps(float(kFadeSteps)));
            // Lanes outside the fade read the first entry, then drop it.
            const __m256i i = _mm256_and_si256(_mm256_cvttps_epi32(at), _mm256_castps_si256(inside));
            const __m256 f0 = _mm256_i32gather_ps(fade, i, 4);
            const __m256 f1 = _mm256_i32gather_ps(fade + 1, i, 4);
            const __m256 faded =
                _mm256_add_ps(f0, _mm256_mul_ps(_mm256_sub_ps(f1, f0), _mm256_sub_ps(at, _mm256_cvtepi32_ps(i))));
            f = _mm256_blendv_ps(f, faded, inside);
        }
        return _mm256_sub_ps(one, _mm256_mul_ps(_mm256_sub_ps(one, part), f));
    }

    __attribute__((target("avx2"))) static __m256 along(const FieldLines &e, int f, __m256 x)
    {
        return _mm256_add_ps(_mm256_set1_ps(e.base[size_t(f) * e.step]),
                             _mm256_mul_ps(_mm256_set1_ps(e.slope[size_t(f) * e.step]), x));
    }

    // All ones where insideBorder holds.
    __attribute__((target("avx2"))) static __m256 insideBorder8(const RemapLens &lens, __m256 u, __m256 v)
    {
        const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
        __m256 cut = zero;
        if (lens.borderX0)
            cut = _mm256_or_ps(cut, _mm256_cmp_ps(u, zero, _CMP_LE_OQ));
        if (lens.borderX1)
            cut = _mm256_or_ps(cut, _mm256_cmp_ps(u, one, _CMP_GE_OQ));
        if (lens.borderY0)
            cut = _mm256_or_ps(cut, _mm256_cmp_ps(v, zero, _CMP_LE_OQ));
        if (lens.borderY1)
            cut = _mm256_or_ps(cut, _mm256_cmp_ps(v, one, _CMP_GE_OQ));
        const __m256 ex = _mm256_mul_ps(_mm256_set1_ps(lens.radiusY), _mm256_sub_ps(u, _mm256_set1_ps(lens.borderCx)));
        const __m256 ey = _mm256_mul_ps(_mm256_set1_ps(lens.radiusX), _mm256_sub_ps(v, _mm256_set1_ps(lens.borderCy)));
        const float rr = lens.radiusX * lens.radiusY;
        const __m256 in = _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(ex, ex), _mm256_mul_ps(ey, ey)),
                                        _mm256_set1_ps(rr * rr), _CMP_LT_OQ);
        return _mm256_andnot_ps(cut, in);
    }

    // The weights of pixels k to k + 7 of a seam row.
    __attribute__((target("avx2"), always_inline)) static inline void weights8(const SeamRow &s, int k, __m256 *w0,
                                                                               __m256 *w1)
    {
        using F = LensRemap::Field;
        const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
        const __m256 x = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(s.x0 + k),
                                                                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
                                       half);
        __m256 alpha[2], mask[2];
        for (int l = 0; l < 2; ++l) {
            alpha[l] = _mm256_set1_ps(s.alpha[l]);
            mask[l] = one;
            if (!s.use[l])
                continue;
            const FieldLines &e = s.line[l];
            if (s.mixed[l])
                alpha[l] = seamAlpha8(along(e, F::Edge, x), along(e, F::Band, x), along(e, F::Part, x),
                                      s.lens[l]->blendWidth, s.fade);
            if (s.masked[l])
                mask[l] = _mm256_and_ps(
                    one,
                    insideBorder8(*s.lens[l], _mm256_div_ps(_mm256_add_ps(along(e, F::X, x), half), all(s.sourceWidth)),
                                  _mm256_div_ps(_mm256_add_ps(along(e, F::Y, x), half), all(s.sourceHeight))));
        }
        *w0 = s.use[0] ? _mm256_mul_ps(alpha[0], mask[0]) : zero;
        *w1 = s.use[1] ? _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(one, alpha[0]), alpha[1]), mask[1]) : zero;
    }

    __attribute__((target("avx2"))) static void seamWeights(const SeamRow &s, float *w0, float *w1)
    {
        int k = 0;
        for (; k + 8 <= s.n; k += 8) {
            __m256 a, b;
            weights8(s, k, &a, &b);
            _mm256_storeu_ps(w0 + k, a);
            _mm256_storeu_ps(w1 + k, b);
        }
        seamWeightsRange(s, k, s.n, w0, w1);
    }

    // blendRange eight pixels (four blocks) at a time, the pairs summed
    // by horizontal adds in the scalar order.
    __attribute__((target("avx2"))) static void blend(const BlendRow &r)
    {
        const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        int k = 0;
        for (; k + 8 <= r.n; k += 8) {
            const int b = k >> 1;
            __m256 value = _mm256_set1_ps(16.0f);
            for (int l = 0; l < 2; ++l) {
                if (!r.use[l])
                    continue;
                const __m256 w = _mm256_loadu_ps(r.weight[l] + k);
                const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r.luma[l] + k));
                const __m256 cross =
                    _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(r.cross[l] + b)), twice);
                value = _mm256_add_ps(
                    value,
                    _mm256_mul_ps(
                        w, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(r.gain[l] + k), _mm256_cvtepi32_ps(y)), cross)));
                const __m256 weights = _mm256_castpd_ps(
                    _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_hadd_ps(w, w)), _MM_SHUFFLE(3, 1, 2, 0)));
                _mm_storeu_ps(r.blockWeight[l] + b,
                              _mm_add_ps(_mm_loadu_ps(r.blockWeight[l] + b), _mm256_castps256_ps128(weights)));
                const __m256i lumas = _mm256_permute4x64_epi64(_mm256_hadd_epi32(y, y), _MM_SHUFFLE(3, 1, 2, 0));
                __m128i *sums = reinterpret_cast<__m128i *>(r.blockLuma[l] + b);
                _mm_storeu_si128(sums, _mm_add_epi32(_mm_loadu_si128(sums), _mm256_castsi256_si128(lumas)));
            }
            _mm256_storeu_ps(r.value + k, value);
        }
        blendRange(r, k);
    }

    __attribute__((target("avx2"))) static __m256 all(float v)
    {
        return _mm256_set1_ps(v);
    }
    __attribute__((target("avx2"))) static __m256i load(const int32_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    // What the colour terms make of eight blocks for Cb (k = 1) or Cr
    // (k = 2), before the centre is added.
    __attribute__((target("avx2"))) static __m256 chromaTerm(const Affine &a, int k, __m256 ybar, __m256 bu, __m256 bv)
    {
        return _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(all(a.m[k][0]), ybar), _mm256_mul_ps(all(a.m[k][1]), bu)),
                          _mm256_mul_ps(all(a.m[k][2]), bv)),
            all(a.b[k]));
    }

    // seamChromaRange eight blocks at a time where each lens has the same
    // terms all along; a lens adds nothing where its weight is zero.
    __attribute__((target("avx2"))) static void seamChroma(const SeamChroma &c)
    {
        if ((c.use[0] && c.termsStep[0] != 0) || (c.use[1] && c.termsStep[1] != 0)) {
            seamChromaRange(c, 0);
            return;
        }
        const __m256 scale = all(1.0f / 65536.0f), pixels = all(float(2 * c.rows)), zero = _mm256_setzero_ps();
        int b = 0;
        for (; b + 8 <= c.blocks && 2 * b + 16 <= c.pixels; b += 8) {
            __m256 cb = all(128.0f), cr = all(128.0f);
            for (int l = 0; l < 2; ++l) {
                if (!c.use[l])
                    continue;
                const __m256 weight = _mm256_loadu_ps(c.weight[l] + b);
                const __m256 shown = _mm256_cmp_ps(weight, zero, _CMP_NEQ_UQ);
                const __m256 w = _mm256_div_ps(weight, pixels);
                const __m256 ybar =
                    _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(load(c.luma[l] + b)), scale), pixels);
                const __m256 u = _mm256_loadu_ps(c.u[l] + b), v = _mm256_loadu_ps(c.v[l] + b);
                const Affine &a = *c.terms[l];
                cb = _mm256_add_ps(cb, _mm256_and_ps(shown, _mm256_mul_ps(w, chromaTerm(a, 1, ybar, u, v))));
                cr = _mm256_add_ps(cr, _mm256_and_ps(shown, _mm256_mul_ps(w, chromaTerm(a, 2, ybar, u, v))));
            }
            _mm256_storeu_ps(c.cb + b, cb);
            _mm256_storeu_ps(c.cr + b, cr);
        }
        seamChromaRange(c, b);
    }

    // spanRange eight blocks (sixteen pixels) at a time where the terms
    // are the same all along, in the same float operations.
    __attribute__((target("avx2"))) static void span(const Span &s)
    {
        if (s.termsStep != 0) {
            spanRange(s, 0);
            return;
        }
        const Affine &a = *s.terms;
        const __m256 scale = all(1.0f / 65536.0f), centre = all(128.0f), black = all(16.0f);
        const __m256 g = all(a.m[0][0] * (1.0f / 65536.0f));
        const __m256 pixels = all(float(2 * s.rows));
        const __m256i firstFour = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i lastFour = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        int b = 0;
        for (; b + 8 <= s.blocks && 2 * b + 16 <= s.pixels; b += 8) {
            const __m256 bu = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(load(s.u + b)), scale), centre);
            const __m256 bv = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(load(s.v + b)), scale), centre);
            const __m256 constant = _mm256_add_ps(
                black,
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(all(a.m[0][1]), bu), _mm256_mul_ps(all(a.m[0][2]), bv)),
                              all(a.b[0])));
            const __m256 constantFirst = _mm256_permutevar8x32_ps(constant, firstFour);
            const __m256 constantLast = _mm256_permutevar8x32_ps(constant, lastFour);
            __m256i sums = _mm256_setzero_si256();
            for (int r = 0; r < s.rows; ++r) {
                const __m256i first = load(s.luma[r] + 2 * b), last = load(s.luma[r] + 2 * b + 8);
                _mm256_storeu_ps(s.value[r] + 2 * b,
                                 _mm256_add_ps(_mm256_mul_ps(g, _mm256_cvtepi32_ps(first)), constantFirst));
                _mm256_storeu_ps(s.value[r] + 2 * b + 8,
                                 _mm256_add_ps(_mm256_mul_ps(g, _mm256_cvtepi32_ps(last)), constantLast));
                // Pair sums come out in 128-bit halves: blocks 0 1 4 5 2 3 6 7.
                sums = _mm256_add_epi32(
                    sums, _mm256_permute4x64_epi64(_mm256_hadd_epi32(first, last), _MM_SHUFFLE(3, 1, 2, 0)));
            }
            const __m256 ybar = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), scale), pixels);
            _mm256_storeu_ps(s.cb + b, _mm256_add_ps(centre, chromaTerm(a, 1, ybar, bu, bv)));
            _mm256_storeu_ps(s.cr + b, _mm256_add_ps(centre, chromaTerm(a, 2, ybar, bu, bv)));
        }
        spanRange(s, b);
    }

    // cellRunsRange eight cells at a time.
    __attribute__((target("avx2"))) static void cellRuns(const CellRuns &c)
    {
        const size_t C = size_t(c.columns);
        const __m256 half = all(0.5f), two = all(2.0f), sx = all(c.sx);
        int i = 0;
        for (; i + 8 <= c.columns; i += 8) {
            const __m256 start = _mm256_loadu_ps(c.start + i), index = _mm256_loadu_ps(c.index + i);
            for (int f = 0; f <= LensRemap::Part; ++f) {
                const float *corner = c.corners[f] + i;
                const __m256 a = _mm256_loadu_ps(corner), b = _mm256_loadu_ps(corner + 1);
                const __m256 down0 = _mm256_sub_ps(_mm256_loadu_ps(corner + c.stride), a);
                const __m256 down1 = _mm256_sub_ps(_mm256_loadu_ps(corner + c.stride + 1), b);
                for (int q = 0; q < (f < 2 ? 3 : 2); ++q) {
                    float *runs = c.runs + size_t(q) * 4 * C + size_t(i);
                    const __m256 t = all(c.t[q]);
                    const __m256 left = _mm256_add_ps(a, _mm256_mul_ps(down0, t));
                    const __m256 right = _mm256_add_ps(b, _mm256_mul_ps(down1, t));
                    const __m256 slope = _mm256_mul_ps(_mm256_sub_ps(right, left), sx);
                    const __m256 base = _mm256_sub_ps(left, _mm256_mul_ps(_mm256_sub_ps(right, left), index));
                    if (q == 2) {
                        const __m256 scale = all(c.toChroma[f]);
                        const __m256 at = _mm256_add_ps(base, _mm256_mul_ps(slope, _mm256_add_ps(start, half)));
                        _mm256_storeu_ps(runs + size_t(f) * C,
                                         _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(at, half), scale), half));
                        _mm256_storeu_ps(runs + size_t(2 + f) * C, _mm256_mul_ps(_mm256_mul_ps(two, slope), scale));
                        continue;
                    }
                    float *lines = c.lines + size_t(q * (LensRemap::Part + 1) + f) * 2 * C + size_t(i);
                    _mm256_storeu_ps(lines, base);
                    _mm256_storeu_ps(lines + C, slope);
                    if (f < 2) {
                        _mm256_storeu_ps(runs + size_t(f) * C, _mm256_add_ps(base, _mm256_mul_ps(slope, start)));
                        _mm256_storeu_ps(runs + size_t(2 + f) * C, slope);
                    }
                }
            }
        }
        cellRunsRange(c, i, c.columns);
    }

    // The terms of eight blocks along a cell, as spanRange and the seam
    // lay them out block by block.
    struct Terms8 {
        __m256 m[3][3];
        __m256 b[3];
    };
    __attribute__((target("avx2"))) static inline void terms8(bool varies, const Affine &first, const Affine &last,
                                                              Terms8 *t)
    {
        const __m256 blocks = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
        for (int r = 0; r < 3; ++r) {
            for (int m = 0; m < 3; ++m)
                t->m[r][m] = varies
                    ? _mm256_add_ps(all(first.m[r][m]),
                                    _mm256_mul_ps(_mm256_sub_ps(all(last.m[r][m]), all(first.m[r][m])), blocks))
                    : all(first.m[r][m]);
            t->b[r] = varies
                ? _mm256_add_ps(all(first.b[r]), _mm256_mul_ps(_mm256_sub_ps(all(last.b[r]), all(first.b[r])), blocks))
                : all(first.b[r]);
        }
    }

    __attribute__((target("avx2"))) static inline __m256 chromaTerm8(const Terms8 &a, int k, __m256 ybar, __m256 bu,
                                                                     __m256 bv)
    {
        return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a.m[k][0], ybar), _mm256_mul_ps(a.m[k][1], bu)),
                                           _mm256_mul_ps(a.m[k][2], bv)),
                             a.b[k]);
    }

    // sample and span for whole cells, in registers: the same float
    // operations, so the same values.
    __attribute__((target("avx2"))) static void wholeCells(const WholeCells &w)
    {
        const __m256 scale = all(1.0f / 65536.0f), centre = all(128.0f);
        const __m256i firstFour = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i lastFour = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        Terms8 neutral;
        terms8(false, *w.neutral, *w.neutral, &neutral);
        for (int n = 0; n < w.count; ++n) {
            const PlannedCell &c = w.cells[n];
            const int l = c.lens;
            const Run chroma = runOf(w, l, 2, c.column);
            Terms8 a = neutral;
            if (c.varies[l])
                terms8(true, w.terms[n].first, w.terms[n].last, &a);
            __m256i u, v = _mm256_setzero_si256();
            sample8(chroma, 0, &u, &v);
            const __m256 bu = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(u), scale), centre);
            const __m256 bv = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(v), scale), centre);
            const __m256 constant = _mm256_add_ps(
                all(16.0f),
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a.m[0][1], bu), _mm256_mul_ps(a.m[0][2], bv)), a.b[0]));
            const __m256 g = _mm256_mul_ps(a.m[0][0], scale);
            const __m256 constantFirst = _mm256_permutevar8x32_ps(constant, firstFour);
            const __m256 constantLast = _mm256_permutevar8x32_ps(constant, lastFour);
            const __m256 gFirst = _mm256_permutevar8x32_ps(g, firstFour);
            const __m256 gLast = _mm256_permutevar8x32_ps(g, lastFour);
            __m256i sums = _mm256_setzero_si256();
            const int x0 = 2 * c.firstBlock;
            for (int r = 0; r < 2; ++r) {
                const Run luma = runOf(w, l, r, c.column);
                __m256i first, last;
                sample16(luma, &first, &last);
                bytes16(_mm256_add_ps(_mm256_mul_ps(gFirst, _mm256_cvtepi32_ps(first)), constantFirst),
                        _mm256_add_ps(_mm256_mul_ps(gLast, _mm256_cvtepi32_ps(last)), constantLast), w.rows[r] + x0);
                // Pair sums come out in 128-bit halves: blocks 0 1 4 5 2 3 6 7.
                sums = _mm256_add_epi32(
                    sums, _mm256_permute4x64_epi64(_mm256_hadd_epi32(first, last), _MM_SHUFFLE(3, 1, 2, 0)));
            }
            const __m256 ybar = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), scale), all(4.0f));
            chromaBytes8(_mm256_add_ps(centre, chromaTerm8(a, 1, ybar, bu, bv)),
                         _mm256_add_ps(centre, chromaTerm8(a, 2, ybar, bu, bv)), w, c.firstBlock);
        }
        for (int n = 0; n < w.seamCount; ++n)
            seamCell(w, w.seams[n], w.seamTerms + 2 * n, neutral);
    }

    // The seam's sample, seamWeights, blend and seamChroma for one whole
    // cell, in registers: the same float operations, so the same values.
    // A cell's run along one of its lines (its two rows, its chroma row).
    static Run runOf(const WholeCells &w, int lens, int line, int column)
    {
        const size_t C = size_t(w.columns);
        const float *at = w.runs + size_t(lens * 3 + line) * 4 * C + size_t(column);
        if (line < 2)
            return Run{w.y[lens], w.ys[lens], w.lumaWidth,     at[0],           at[C],           at[2 * C],
                       at[3 * C], 0.0f,       w.lumaBounds[0], w.lumaBounds[1], w.lumaBounds[2], true};
        return Run{
            w.u[lens],         w.us[lens],        w.chromaWidth,     at[0], at[C],     at[2 * C], at[3 * C], 0.0f,
            w.chromaBounds[0], w.chromaBounds[1], w.chromaBounds[2], true,  w.v[lens], w.vs[lens]};
    }

    static FieldLines lineAt(const WholeCells &w, int lens, int row, int column)
    {
        const size_t C = size_t(w.columns);
        const float *base = w.lines + (size_t(lens * 2 + row) * (LensRemap::Part + 1)) * 2 * C + size_t(column);
        return FieldLines{base, base + C, 2 * C};
    }

    __attribute__((target("avx2"))) static void seamCell(const WholeCells &w, const PlannedCell &c,
                                                         const CellTerms terms[2], const Terms8 &neutral)
    {
        const __m256 scale = all(1.0f / 65536.0f), centre = all(128.0f);
        const __m256i firstFour = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i lastFour = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        Terms8 a[2];
        __m256 bu[2], bv[2], cross[2][2], gain[2][2], blockWeight[2];
        __m256i blockLuma[2];
        for (int l = 0; l < 2; ++l) {
            if (!c.use[l])
                continue;
            const Run chroma = runOf(w, l, 2, c.column);
            a[l] = neutral;
            if (c.varies[l])
                terms8(true, terms[l].first, terms[l].last, &a[l]);
            __m256i u, v = _mm256_setzero_si256();
            sample8(chroma, 0, &u, &v);
            bu[l] = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(u), scale), centre);
            bv[l] = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(v), scale), centre);
            const __m256 blockCross = _mm256_add_ps(
                _mm256_add_ps(_mm256_mul_ps(a[l].m[0][1], bu[l]), _mm256_mul_ps(a[l].m[0][2], bv[l])), a[l].b[0]);
            const __m256 blockGain = _mm256_mul_ps(a[l].m[0][0], scale);
            cross[l][0] = _mm256_permutevar8x32_ps(blockCross, firstFour);
            cross[l][1] = _mm256_permutevar8x32_ps(blockCross, lastFour);
            gain[l][0] = _mm256_permutevar8x32_ps(blockGain, firstFour);
            gain[l][1] = _mm256_permutevar8x32_ps(blockGain, lastFour);
            blockWeight[l] = _mm256_setzero_ps();
            blockLuma[l] = _mm256_setzero_si256();
        }
        const int x0 = 2 * c.firstBlock;
        for (int r = 0; r < 2; ++r) {
            const SeamRow seam{x0,
                               16,
                               {c.use[0], c.use[1]},
                               {c.mixed[0], c.mixed[1]},
                               {c.alpha[0], c.alpha[1]},
                               {c.masked[0], c.masked[1]},
                               {lineAt(w, 0, r, c.column), lineAt(w, 1, r, c.column)},
                               {w.lenses[0], w.lenses[1]},
                               w.sourceWidth,
                               w.sourceHeight,
                               w.fade};
            __m256 weight[2][2];
            weights8(seam, 0, &weight[0][0], &weight[1][0]);
            weights8(seam, 8, &weight[0][1], &weight[1][1]);
            __m256 value[2] = {all(16.0f), all(16.0f)};
            for (int l = 0; l < 2; ++l) {
                if (!c.use[l])
                    continue;
                const Run luma = runOf(w, l, r, c.column);
                __m256i y[2];
                sample16(luma, &y[0], &y[1]);
                for (int h = 0; h < 2; ++h) {
                    value[h] = _mm256_add_ps(
                        value[h],
                        _mm256_mul_ps(weight[l][h],
                                      _mm256_add_ps(_mm256_mul_ps(gain[l][h], _mm256_cvtepi32_ps(y[h])), cross[l][h])));
                }
                // Pair sums come out in 128-bit halves: blocks 0 1 4 5 2 3 6 7.
                blockWeight[l] = _mm256_add_ps(
                    blockWeight[l],
                    _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_hadd_ps(weight[l][0], weight[l][1])),
                                                           _MM_SHUFFLE(3, 1, 2, 0))));
                blockLuma[l] = _mm256_add_epi32(
                    blockLuma[l], _mm256_permute4x64_epi64(_mm256_hadd_epi32(y[0], y[1]), _MM_SHUFFLE(3, 1, 2, 0)));
            }
            bytes16(value[0], value[1], w.rows[r] + x0);
        }
        const __m256 pixels = all(4.0f), zero = _mm256_setzero_ps();
        __m256 cb = centre, cr = centre;
        for (int l = 0; l < 2; ++l) {
            if (!c.use[l])
                continue;
            const __m256 shown = _mm256_cmp_ps(blockWeight[l], zero, _CMP_NEQ_UQ);
            const __m256 share = _mm256_div_ps(blockWeight[l], pixels);
            const __m256 ybar = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(blockLuma[l]), scale), pixels);
            cb =
                _mm256_add_ps(cb, _mm256_and_ps(shown, _mm256_mul_ps(share, chromaTerm8(a[l], 1, ybar, bu[l], bv[l]))));
            cr =
                _mm256_add_ps(cr, _mm256_and_ps(shown, _mm256_mul_ps(share, chromaTerm8(a[l], 2, ybar, bu[l], bv[l]))));
        }
        chromaBytes8(cb, cr, w, c.firstBlock);
    }

    // toByte for sixteen values, as bytes rounds them.
    __attribute__((target("avx2"))) static inline void bytes16(__m256 first, __m256 last, uint8_t *out)
    {
        // Four values of each at a time: first 0-3, last 0-3 | first 4-7,
        // last 4-7, twice over.
        const __m256i packed = _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(pack16(first, last), pack16(first, last)), _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
    }
    __attribute__((target("avx2"))) static inline __m256i pack16(__m256 first, __m256 last)
    {
        const __m256 half = _mm256_set1_ps(0.5f);
        return _mm256_packs_epi32(_mm256_cvttps_epi32(_mm256_add_ps(first, half)),
                                  _mm256_cvttps_epi32(_mm256_add_ps(last, half)));
    }

    // toByte for eight blocks' Cb and Cr, into the chroma rows from block
    // `first` on.
    __attribute__((target("avx2"))) static inline void chromaBytes8(__m256 cb, __m256 cr, const WholeCells &w,
                                                                    int first)
    {
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(pack16(cb, cr), pack16(cb, cr)),
                                                           _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
        const __m128i both = _mm256_castsi256_si128(packed); // Cb 0-7, Cr 0-7
        if (w.nv12) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(w.cb + 2 * first),
                             _mm_unpacklo_epi8(both, _mm_unpackhi_epi64(both, both)));
            return;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i *>(w.cb + first), both);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(w.cr + first), _mm_unpackhi_epi64(both, both));
    }

    // toByte eight at a time: the packs saturate as its clamps do (a
    // conversion out of range gives INT_MIN, which both make 0).
    __attribute__((target("avx2"))) static void bytes(const float *values, int n, uint8_t *out)
    {
        const __m256 half = _mm256_set1_ps(0.5f);
        const __m256i order = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
        int k = 0;
        for (; k + 8 <= n; k += 8) {
            const __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_loadu_ps(values + k), half));
            const __m256i words = _mm256_packs_epi32(i, i);
            const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + k), _mm256_castsi256_si128(packed));
        }
        for (; k < n; ++k)
            out[k] = toByte(values[k]);
    }
};

bool avx2Available()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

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

template<class Sampler>
inline __attribute__((always_inline)) void LensRemap::runRowsWith(const Planes &p, Bands &bands) const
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
    std::vector<float> runs(Sampler::kWholeCells ? size_t(2 * 3 * 4) * size_t(C) : 0);
    // Per lens, row and field up to the part index: base and slope.
    constexpr size_t kLineArrays = 2 * (Part + 1) * 2;
    std::vector<float> cellLines(Sampler::kWholeCells ? 2 * kLineArrays * size_t(C) : 0);
    // Per whole cell (two per seam cell) whose colour terms vary.
    std::vector<CellTerms> wholeTerms(Sampler::kWholeCells ? size_t(C) : 0);
    std::vector<CellTerms> seamTerms(Sampler::kWholeCells ? 2 * size_t(C) : 0);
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
            const bool wholeCells = Sampler::kWholeCells && rowsHere == 2 && lumaOffsets32 && chromaOffsets32;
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
                    Sampler::cellRuns(runsOf);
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
                Sampler::wholeCells(WholeCells{planWhole.data(),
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
                    Sampler::span(spanAt(runFirst, runBlocks, &neutral, 0));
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
                    Sampler::sample(run, nBlocks, perPixel ? chromaU[l].data() : spanU.data() + c0,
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
                        Sampler::sample(run, n, perPixel ? luma[l].data() : spanLuma[r].data() + x0);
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
                    Sampler::seamWeights(seam, weight[0].data(), weight[1].data());
                    const BlendRow blend{n,
                                         {use[0], use[1]},
                                         {luma[0].data(), luma[1].data()},
                                         {weight[0].data(), weight[1].data()},
                                         {pixelGain[0].data(), pixelGain[1].data()},
                                         {blockCross[0].data(), blockCross[1].data()},
                                         rowValue[r].data() + x0,
                                         {blockWeight[0].data(), blockWeight[1].data()},
                                         {blockLuma[0].data(), blockLuma[1].data()}};
                    Sampler::blend(blend);
                }
                if (!perPixel) {
                    const int l = use[0] ? 0 : 1;
                    if (termsStep[l] != 0) {
                        Sampler::span(spanAt(c0, nBlocks, termsOf[l], 1));
                    } else if (runBlocks > 0 && runFirst + runBlocks == c0) {
                        runBlocks += nBlocks;
                    } else {
                        flush();
                        runFirst = c0;
                        runBlocks = nBlocks;
                    }
                    continue;
                }

                Sampler::seamChroma(SeamChroma{nBlocks,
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
                    Sampler::bytes(rowValue[r].data() + x0, xEnd - x0, rows[r] + x0);
                if (!p.nv12) {
                    Sampler::bytes(rowCb.data() + c0, n, rowU + c0);
                    Sampler::bytes(rowCr.data() + c0, n, rowV + c0);
                } else {
                    Sampler::bytes(rowCb.data() + c0, n, chromaBytes[0].data());
                    Sampler::bytes(rowCr.data() + c0, n, chromaBytes[1].data());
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
#ifdef ZD_REMAP_AVX2
    if (m_kernels == Kernels::Best && avx2Available()) {
        runRowsAvx2(p, bands);
        return;
    }
#endif
    runRowsWith<ScalarSampler>(p, bands);
}

#ifdef ZD_REMAP_AVX2
// The whole row loop again for AVX2, so that its plain loops widen too; no
// FMA, so that every float rounds as in the portable build.
__attribute__((target("avx2"))) void LensRemap::runRowsAvx2(const Planes &p, Bands &bands) const
{
    runRowsWith<Avx2Sampler>(p, bands);
}
#else
void LensRemap::runRowsAvx2(const Planes &p, Bands &bands) const
{
    runRowsWith<ScalarSampler>(p, bands);
}
#endif

bool LensRemap::vectorKernelsAvailable()
{
#ifdef ZD_REMAP_AVX2
    return avx2Available();
#else
    return false;
#endif
}
