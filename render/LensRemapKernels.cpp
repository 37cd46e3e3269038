/*
 * Turns cell corners into lines and runs, runs into fixed-point samples, and samples into
 * video-range values, on any processor. Cells of one lens go from samples straight through their
 * colour terms. Seam cells take per-pixel weights first, then a luma blend, and last a chroma pass
 * that reads the sums the blend gathered. The final loop rounds values to bytes. The loops hold no
 * state and write into the caller's memory; the range forms can start partway along, which lets a
 * wider set leave its tail to them.
 */
#include "render/LensRemapKernels.h"

#include <algorithm>

namespace zd::render::remap {

namespace {

// Bilinear fetch in fixed point, as the textures sample: x, y in 1/256ths
// of a pixel (pixel centres at whole numbers), already clamped inside
// [0, w - 1) x [0, h - 1), so the right and lower neighbours exist.
inline int fetchFixed(const uint8_t *plane, int stride, int xf, int yf)
{
    const int xi = xf >> 8, fx = xf & 255, yi = yf >> 8, fy = yf & 255;
    const uint8_t *r0 = plane + ptrdiff_t(yi) * stride + xi;
    const uint8_t *r1 = r0 + stride;
    // Each row keeps 8 fraction bits: 10 and 20 at fx = 128 give 2560 + 1280 = 3840, which is 15 x
    // 256. The vertical step adds 8 more, and 255 x 65536 still fits an int.
    const int top = (int(r0[0]) << 8) + (int(r0[1]) - int(r0[0])) * fx;
    const int bottom = (int(r1[0]) << 8) + (int(r1[1]) - int(r1[0])) * fx;
    return (top << 8) + (bottom - top) * fy; // 1/65536ths
}

// Written so that a NaN position lands on the low bound rather than
// indexing anywhere.
inline float clampPosition(float v, float lo, float hi)
{
    // The low bound must be tested first and in this form: a NaN fails the comparison and becomes
    // lo before it can reach the conversion to int.
    v = v > lo ? v : lo;
    return v < hi ? v : hi;
}

// The seam fade of the programs, the raised cosine read linearly between
// the table's entries.
inline float seamAlpha(float edge, float band, float part, float blendWidth, const float *fade)
{
    const float x = edge / band;
    const float start = 0.5f - 0.5f * blendWidth;
    const float end = 0.5f + 0.5f * blendWidth;
    float f = 0.0f;
    // With blendWidth 0.2 the fade runs from 0.4 to 0.6, so x = 0.45 reads about entry 256 of
    // 1024. A blendWidth of 0 makes start and end equal, so the division below is not reached. A
    // NaN from 0 / 0 fails both tests and leaves f at 0, giving alpha 1.
    if (x < start) {
        f = 1.0f;
    } else if (x < end) {
        const float at = std::min((x - start) / blendWidth, 1.0f) * float(kFadeSteps);
        const int i = int(at);
        f = fade[i] + (fade[i + 1] - fade[i]) * (at - float(i));
    }
    return 1.0f - (1.0f - part) * f;
}

// Blends one chroma block's pixels of a row, starting from video black (16), so weights that sum
// to less than 1 darken the pixel. The gain has to include the 1/65536 scale, since luma goes in
// as raw fixed point.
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
        // The pair is summed before it joins the block's total because float addition depends on
        // its order, and the sets must agree bit for bit.
        r.blockWeight[l][b] += count == 2 ? r.weight[l][k] + r.weight[l][k + 1] : r.weight[l][k];
        r.blockLuma[l][b] += count == 2 ? r.luma[l][k] + r.luma[l][k + 1] : r.luma[l][k];
    }
}

inline uint8_t toByte(float v)
{
    return uint8_t(std::min(std::max(int(v + 0.5f), 0), 255));
}

// The wrappers from here on run the range loops over the full length, in the signatures KernelSet
// asks for.
void sampleAll(const Run &r, int n, int32_t *out, int32_t *otherOut)
{
    sampleRange(r, 0, n, out, otherOut);
}

void seamWeightsAll(const SeamRow &s, float *w0, float *w1)
{
    seamWeightsRange(s, 0, s.n, w0, w1);
}

void blendAll(const BlendRow &r)
{
    blendRange(r, 0);
}

void spanAll(const Span &s)
{
    spanRange(s, 0);
}

void seamChromaAll(const SeamChroma &c)
{
    seamChromaRange(c, 0);
}

void cellRunsAll(const CellRuns &c)
{
    cellRunsRange(c, 0, c.columns);
}

void bytesAll(const float *values, int n, uint8_t *out)
{
    bytesRange(values, 0, n, out);
}

} // namespace

void sampleRange(const Run &r, int from, int to, int32_t *out, int32_t *otherOut)
{
    for (int k = from; k < to; ++k) {
        // The position is worked out from k rather than accumulated, so a run resumed at any
        // `from` gives the same samples as one started at 0.
        const float x = clampPosition(r.x + r.dx * float(k), r.xLow, r.xHigh);
        const float y = clampPosition(r.y + r.dy * float(k), r.yLow, r.yHigh);
        const int xf = int(x * 256.0f), yf = int(y * 256.0f);
        out[k] = fetchFixed(r.plane, r.stride, xf, yf);
        if (r.other)
            otherOut[k] = fetchFixed(r.other, r.otherStride, xf, yf);
    }
}

bool insideBorder(const RemapLens &lens, float u, float v)
{
    if ((lens.borderX0 && u <= 0.0f) || (lens.borderX1 && u >= 1.0f) || (lens.borderY0 && v <= 0.0f)
        || (lens.borderY1 && v >= 1.0f))
        return false;
    // The ellipse equation multiplied through by both radii, which avoids dividing; a zero radius
    // leaves no point inside.
    const float ex = lens.radiusY * (u - lens.borderCx);
    const float ey = lens.radiusX * (v - lens.borderCy);
    const float rr = lens.radiusX * lens.radiusY;
    return ex * ex + ey * ey < rr * rr;
}

void seamWeightsRange(const SeamRow &s, int from, int to, float *w0, float *w1)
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
        // Lens 0 lies on top: an alpha of 0.75 leaves lens 1 a quarter of its own alpha. alpha[0]
        // scales lens 1 even when lens 0 is not drawn, so the caller's value matters then too.
        w0[k] = s.use[0] ? alpha[0] * mask[0] : 0.0f;
        w1[k] = s.use[1] ? (1.0f - alpha[0]) * alpha[1] * mask[1] : 0.0f;
    }
}

// From pixel `from` (even) to the end of the row.
void blendRange(const BlendRow &r, int from)
{
    // An odd n ends in a single pixel: n = 5 gives counts of 2, 2 and 1.
    for (int k = from; k < r.n; k += 2)
        blendPair(r, k, std::min(2, r.n - k));
}

void seamChromaRange(const SeamChroma &c, int from)
{
    for (int b = from; b < c.blocks; ++b) {
        // Pixels the block really covers, 4 for a full block over two rows and fewer at an odd
        // right edge, so that the sums below become true averages.
        const float pixels = float(std::min(2, c.pixels - 2 * b) * c.rows);
        float cb = 128.0f, cr = 128.0f;
        for (int l = 0; l < 2; ++l) {
            if (!c.use[l] || c.weight[l][b] == 0.0f)
                continue;
            // Weights summing to 3 over four pixels give this lens a share of 0.75; whatever
            // neither lens takes stays at neutral 128.
            const float w = c.weight[l][b] / pixels;
            const Affine &a = c.terms[l][size_t(b) * c.termsStep[l]];
            const float ybar = float(c.luma[l][b]) * (1.0f / 65536.0f) / pixels;
            // Used as they are, so they must come already centred on zero, unlike the raw samples
            // spanRange centres itself.
            const float u = c.u[l][b], v = c.v[l][b];
            cb += w * (a.m[1][0] * ybar + a.m[1][1] * u + a.m[1][2] * v + a.b[1]);
            cr += w * (a.m[2][0] * ybar + a.m[2][1] * u + a.m[2][2] * v + a.b[2]);
        }
        c.cb[b] = cb;
        c.cr[b] = cr;
    }
}

void spanRange(const Span &s, int from)
{
    for (int b = from; b < s.blocks; ++b) {
        const Affine &a = s.terms[size_t(b) * s.termsStep];
        const float bu = float(s.u[b]) * (1.0f / 65536.0f) - 128.0f;
        const float bv = float(s.v[b]) * (1.0f / 65536.0f) - 128.0f;
        const float g = a.m[0][0] * (1.0f / 65536.0f);
        // Chroma is shared by the whole block, so its part of the luma equation is worked out once
        // and each pixel costs one multiply and one add.
        const float constant = 16.0f + (a.m[0][1] * bu + a.m[0][2] * bv + a.b[0]);
        const int k = 2 * b, count = std::min(2, s.pixels - k);
        // At most four samples of 255 x 65536 are added, which fits 32 bits.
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

void cellRunsRange(const CellRuns &c, int from, int to)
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
                // Moves the line's origin to output x = 0. For column 2 of 16-pixel cells with
                // left 10 and right 14, slope is 0.25 and base is 2, so x = 32 gives 10 again.
                const float base = left - (right - left) * c.index[i];
                if (chroma) {
                    // Half a pixel past the first pixel's centre is the block's centre. Adding 0.5
                    // before scaling and taking it off after keeps pixel centres at whole numbers
                    // in both planes: 10.25 at a scale of 0.5 becomes 4.875.
                    runs[size_t(f) * C + size_t(i)] = (base + slope * (c.start[i] + 0.5f) + 0.5f) * scale - 0.5f;
                    // Doubled because neighbouring blocks are two output pixels apart.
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

void bytesRange(const float *values, int from, int to, uint8_t *out)
{
    for (int k = from; k < to; ++k)
        out[k] = toByte(values[k]);
}

// Entries are matched by position, so they must follow the order of KernelSet's members.
const KernelSet kPortableKernels = {
    nullptr, cellRunsAll, cellTermsOf, sampleAll, seamWeightsAll, blendAll, spanAll, seamChromaAll, bytesAll,
};

// The local static is initialised once even when several threads ask at the same moment.
const KernelSet &bestKernels()
{
    // The processor's features are read once; a set it cannot run is
    // never called, as its file is built for instructions it may lack.
    static const KernelSet &best = []() -> const KernelSet & {
#ifdef ZD_REMAP_X86_KERNELS
        if (__builtin_cpu_supports("avx2"))
            return kAvx2Kernels;
#endif
        return kPortableKernels;
    }();
    return best;
}

} // namespace zd::render::remap
