#include "render/LensRemap.h"

#include <QSemaphore>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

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

inline void correctedTerms(const float gain[3], const float offset[3], Affine *a)
{
    const ColourTerms &t = colourTerms();
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j)
            a->m[k][j] = gain[0] * t.through[k][0][j] + gain[1] * t.through[k][1][j] + gain[2] * t.through[k][2][j];
        a->b[k] = offset[0] * t.offset[k][0] + offset[1] * t.offset[k][1] + offset[2] * t.offset[k][2];
    }
}

inline float clampf(float v, float lo, float hi)
{
    return std::min(std::max(v, lo), hi);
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

inline uint8_t toByte(float v)
{
    return uint8_t(std::min(std::max(int(v + 0.5f), 0), 255));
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

LensRemap::LensRemap()
{
    m_pool.setMaxThreadCount(std::max(1, std::min(8, QThread::idealThreadCount())));
    m_pool.setExpiryTimeout(-1);
}

LensRemap::~LensRemap()
{
    m_pool.waitForDone();
}

bool LensRemap::prepare(const RemapLens lenses[2], int columns, int rows, int outputWidth, int outputHeight,
                        int sourceWidth, int sourceHeight)
{
    m_columns = m_rows = 0;
    if (columns < 1 || rows < 1 || outputWidth < 2 || outputHeight < 2 || sourceWidth < 2 || sourceHeight < 2
        || !lenses[0].grid || !lenses[1].grid)
        return false;
    const size_t stride = size_t(columns) + 1;
    const size_t count = stride * (size_t(rows) + 1);
    for (int l = 0; l < 2; ++l) {
        m_lenses[l] = lenses[l];
        m_lenses[l].grid = nullptr;
        const float lsf = lenses[l].linesizeFactor;
        std::vector<Corner> &corners = m_corners[l];
        corners.resize(count);
        for (int r = 0; r <= rows; ++r)
            for (int c = 0; c <= columns; ++c) {
                // The read-back's first row is the bottom of what is drawn.
                const Vertex &v = lenses[l].grid[size_t(rows - r) * stride + size_t(c)];
                Corner &k = corners[size_t(r) * stride + size_t(c)];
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
            }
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
    // Bands of a few rows, taken in turn, so that a slow thread holds
    // back no more than one band.
    constexpr int kBandRows = 8;
    const int bands = (chromaRows + kBandRows - 1) / kBandRows;
    std::atomic<int> next{0};
    auto work = [&] {
        for (int b = next.fetch_add(1); b < bands; b = next.fetch_add(1))
            runRows(p, b * kBandRows, std::min(chromaRows, (b + 1) * kBandRows));
    };
    const int helpers = std::min(bands, m_pool.maxThreadCount()) - 1;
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

void LensRemap::runRows(const Planes &p, int firstChromaRow, int endChromaRow) const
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

    // Fields [0, n) of lens l's corners along output row coordinate t
    // (in cell rows from row j) inside cell column i.
    auto line = [&](int l, int j, int i, float t, int n, Line *out) {
        const Corner &a = m_corners[l][size_t(j) * stride + size_t(i)];
        const Corner &b = m_corners[l][size_t(j) * stride + size_t(i) + 1];
        const Corner &c = m_corners[l][size_t(j + 1) * stride + size_t(i)];
        const Corner &d = m_corners[l][size_t(j + 1) * stride + size_t(i) + 1];
        for (int f = 0; f < n; ++f) {
            const float left = a[size_t(f)] + (c[size_t(f)] - a[size_t(f)]) * t;
            const float right = b[size_t(f)] + (d[size_t(f)] - b[size_t(f)]) * t;
            out->slope[f] = (right - left) * sx;
            out->base[f] = left - (right - left) * float(i);
        }
    };

    // Per lens, what one chroma block carries from its chroma sample to its
    // luma pixels and back.
    struct Block {
        Affine a;
        float u, v, cross;
    };
    std::vector<Block> blocks[2];
    // Per lens and block, kept apart from the blocks so that the luma loops
    // run over plain arrays: the pixels' summed weights and summed luma; per
    // pixel of the row, its block's luma gain and constant.
    std::vector<float> blockWeight[2], blockLuma[2], pixelGain[2], pixelConstant[2];
    // Per lens, one row segment's luma samples, and the pixels' weights.
    std::vector<float> luma[2], weight[2];
    std::vector<int> fixedX, fixedY;
    const float xHigh = float(SW - 1) - 1.0f / 512.0f;
    const float yTop = std::max(yLow, 0.0f), yBottom = std::min(yHigh, float(SH - 1) - 1.0f / 512.0f);

    for (int cy = firstChromaRow; cy < endChromaRow; ++cy) {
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
        const int chromaStep = p.nv12 ? 2 : 1;

        for (int i = 0; i < C; ++i) {
            const int c0 = m_cellFirstColumn[size_t(i)], c1 = m_cellFirstColumn[size_t(i) + 1];
            if (c0 >= c1)
                continue;
            const Cell &cell = m_cells[size_t(j) * size_t(C) + size_t(i)];
            // Lens 0 is drawn over lens 1: lens 1 shows only where lens 0
            // lets it through.
            const bool use[2] = {cell.alpha[0] != Cell::None,
                                 cell.alpha[0] != Cell::Full && cell.alpha[1] != Cell::None};
            bool perPixel = false;
            for (int l = 0; l < 2; ++l)
                perPixel = perPixel || (use[l] && (cell.alpha[l] == Cell::Mixed || cell.masked[l]));
            perPixel = perPixel || (use[1] && cell.alpha[0] == Cell::Mixed);
            const int fields = perPixel ? Part + 1 : Y + 1;
            const int nBlocks = c1 - c0;
            const int x0 = 2 * c0, xEnd = std::min(W, 2 * c1), n = xEnd - x0;
            if (int(fixedX.size()) < n) {
                fixedX.resize(size_t(n));
                fixedY.resize(size_t(n));
                for (int l = 0; l < 2; ++l) {
                    luma[l].resize(size_t(n));
                    weight[l].resize(size_t(n));
                }
            }
            Line rowLine[2][2], lc[2];

            // Chroma samples and colour terms, one per block and lens.
            for (int l = 0; l < 2; ++l) {
                if (!use[l])
                    continue;
                line(l, j, i, ta, fields, &rowLine[l][0]);
                line(l, j, i, tb, fields, &rowLine[l][1]);
                line(l, j, i, tc, cell.neutral[l] ? Y + 1 : kFields, &lc[l]);
                const Line &c = lc[l];
                if (int(blocks[l].size()) < nBlocks) {
                    blocks[l].resize(size_t(nBlocks));
                    pixelGain[l].resize(2 * size_t(nBlocks));
                    pixelConstant[l].resize(2 * size_t(nBlocks));
                    blockWeight[l].resize(size_t(nBlocks));
                    blockLuma[l].resize(size_t(nBlocks));
                }
                // The colour terms are linear in the gains and offsets, and
                // those in x: the cell's two ends give every block's.
                Affine first = neutral, step{};
                if (!cell.neutral[l]) {
                    auto termsAt = [&](float xc, Affine *a) {
                        const float gain[3] = {c.at(Gain0, xc), c.at(Gain1, xc), c.at(Gain2, xc)};
                        const float offset[3] = {c.at(Offset0, xc), c.at(Offset1, xc), c.at(Offset2, xc)};
                        correctedTerms(gain, offset, a);
                    };
                    Affine last;
                    termsAt(float(2 * c0 + 1), &first);
                    termsAt(float(2 * c0 + 3), &last);
                    for (int k = 0; k < 3; ++k) {
                        for (int m = 0; m < 3; ++m)
                            step.m[k][m] = last.m[k][m] - first.m[k][m];
                        step.b[k] = last.b[k] - first.b[k];
                    }
                }
                const float cxHigh = float(CW - 1) - 1.0f / 512.0f, cyHigh = float(CH - 1) - 1.0f / 512.0f;
                for (int b = 0; b < nBlocks; ++b) {
                    Block &k = blocks[l][size_t(b)];
                    const float xc = float(2 * (c0 + b) + 1);
                    k.a = first;
                    if (!cell.neutral[l])
                        for (int r = 0; r < 3; ++r) {
                            for (int m = 0; m < 3; ++m)
                                k.a.m[r][m] += step.m[r][m] * float(b);
                            k.a.b[r] += step.b[r] * float(b);
                        }
                    const float cyc = clampf(c.at(Y, xc), yLow, yHigh);
                    const float chromaX = clampf((c.at(X, xc) + 0.5f) * toChromaX - 0.5f, 0.0f, cxHigh);
                    const float chromaY = clampf((cyc + 0.5f) * toChromaY - 0.5f, 0.0f, cyHigh);
                    const int fx = int(chromaX * 256.0f), fy = int(chromaY * 256.0f);
                    k.u = float(fetchFixed(p.u[l], p.us[l], fx, fy)) * (1.0f / 65536.0f) - 128.0f;
                    k.v = float(fetchFixed(p.v[l], p.vs[l], fx, fy)) * (1.0f / 65536.0f) - 128.0f;
                    k.cross = k.a.m[0][1] * k.u + k.a.m[0][2] * k.v + k.a.b[0];
                    pixelGain[l][2 * size_t(b)] = pixelGain[l][2 * size_t(b) + 1] = k.a.m[0][0] * (1.0f / 65536.0f);
                    pixelConstant[l][2 * size_t(b)] = pixelConstant[l][2 * size_t(b) + 1] = 16.0f + k.cross;
                    blockWeight[l][size_t(b)] = 0.0f;
                    blockLuma[l][size_t(b)] = 0.0f;
                }
            }

            for (int r = 0; r < (hasB ? 2 : 1); ++r) {
                // The luma samples of each lens along the row: positions
                // first (a loop the compiler can widen), then the fetches.
                for (int l = 0; l < 2; ++l) {
                    if (!use[l])
                        continue;
                    const Line &e = rowLine[l][r];
                    const float bx = e.base[X] + 0.5f * e.slope[X], by = e.base[Y] + 0.5f * e.slope[Y];
                    const float dx = e.slope[X], dy = e.slope[Y];
                    for (int k = 0; k < n; ++k) {
                        const float x = float(x0 + k);
                        fixedX[size_t(k)] = int(clampf(bx + dx * x, 0.0f, xHigh) * 256.0f);
                        fixedY[size_t(k)] = int(clampf(by + dy * x, yTop, yBottom) * 256.0f);
                    }
                    const uint8_t *plane = p.y[l];
                    const int ps = p.ys[l];
                    float *out = luma[l].data();
                    for (int k = 0; k < n; ++k)
                        out[k] = float(fetchFixed(plane, ps, fixedX[size_t(k)], fixedY[size_t(k)]));
                }
                uint8_t *out = rows[r];
                if (!perPixel) {
                    const int l = use[0] ? 0 : 1;
                    const float *__restrict y = luma[l].data();
                    const float *__restrict g = pixelGain[l].data();
                    const float *__restrict constant = pixelConstant[l].data();
                    float *__restrict sums = blockLuma[l].data();
                    float *__restrict weights = blockWeight[l].data();
                    uint8_t *__restrict o = out + x0;
                    for (int k = 0; k < n; ++k)
                        o[k] = toByte(g[k] * y[k] + constant[k]);
                    const int pairs = n / 2;
                    for (int b = 0; b < pairs; ++b) {
                        sums[b] += y[2 * b] + y[2 * b + 1];
                        weights[b] += 2.0f;
                    }
                    if (n % 2) { // an odd picture width ends on half a block
                        sums[pairs] += y[n - 1];
                        weights[pairs] += 1.0f;
                    }
                    continue;
                }
                // Seam fade and border mask per pixel.
                for (int k = 0; k < n; ++k) {
                    const float x = float(x0 + k) + 0.5f;
                    float alpha[2] = {1.0f, 1.0f}, mask[2] = {1.0f, 1.0f};
                    for (int l = 0; l < 2; ++l) {
                        if (!use[l])
                            continue;
                        const Line &e = rowLine[l][r];
                        if (cell.alpha[l] == Cell::Mixed)
                            alpha[l] =
                                seamAlpha(e.at(Edge, x), e.at(Band, x), e.at(Part, x), m_lenses[l].blendWidth, fade);
                        else
                            alpha[l] = cell.alpha[l] == Cell::Full ? 1.0f : 0.0f;
                        if (cell.masked[l]
                            && !insideBorder(m_lenses[l], (e.at(X, x) + 0.5f) / float(SW),
                                             (e.at(Y, x) + 0.5f) / float(SH)))
                            mask[l] = 0.0f;
                    }
                    weight[0][size_t(k)] = use[0] ? alpha[0] * mask[0] : 0.0f;
                    weight[1][size_t(k)] = use[1] ? (1.0f - alpha[0]) * alpha[1] * mask[1] : 0.0f;
                }
                for (int k = 0; k < n; ++k) {
                    float value = 16.0f;
                    for (int l = 0; l < 2; ++l) {
                        if (!use[l])
                            continue;
                        const Block &blk = blocks[l][size_t(k >> 1)];
                        const float w = weight[l][size_t(k)];
                        value += w * (blk.a.m[0][0] * (1.0f / 65536.0f) * luma[l][size_t(k)] + blk.cross);
                        blockWeight[l][size_t(k >> 1)] += w;
                        blockLuma[l][size_t(k >> 1)] += luma[l][size_t(k)];
                    }
                    out[x0 + k] = toByte(value);
                }
            }

            // Chroma: each lens by its share of the block's pixels.
            for (int b = 0; b < nBlocks; ++b) {
                const int cx = c0 + b;
                const float pixels = float((std::min(2 * cx + 2, W) - 2 * cx) * (hasB ? 2 : 1));
                float cb = 128.0f, cr = 128.0f;
                for (int l = 0; l < 2; ++l) {
                    if (!use[l])
                        continue;
                    const Block &k = blocks[l][size_t(b)];
                    if (blockWeight[l][size_t(b)] == 0.0f)
                        continue;
                    const float ybar = blockLuma[l][size_t(b)] * (1.0f / 65536.0f) / pixels;
                    const float w = blockWeight[l][size_t(b)] / pixels;
                    cb += w * (k.a.m[1][0] * ybar + k.a.m[1][1] * k.u + k.a.m[1][2] * k.v + k.a.b[1]);
                    cr += w * (k.a.m[2][0] * ybar + k.a.m[2][1] * k.u + k.a.m[2][2] * k.v + k.a.b[2]);
                }
                rowU[cx * chromaStep] = toByte(cb);
                rowV[cx * chromaStep] = toByte(cr);
            }
        }
    }
}
