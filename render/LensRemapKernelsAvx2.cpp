// The sampling loops eight lanes at a time with AVX2. Only this file is
// built for AVX2, and nothing here runs before the processor is found to
// have it. No FMA: a fused multiply-add rounds once where the portable
// loops round twice, and every set must make the same planes.
#include "render/LensRemapKernels.h"

#ifndef __AVX2__
#error "this file is built with AVX2 enabled (-mavx2)"
#endif
#ifdef __FMA__
#error "this file is built without FMA, so that every float rounds as in the portable loops"
#endif

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace zd::render::remap {

namespace {

// Eight samples at once: positions and weights in vectors, the two rows'
// neighbour pairs weighted by pmaddwd, the same integer sums as fetchFixed.
struct Avx2Loops {
    // The bilinear sums of both rows' neighbour pairs, given as the 16-bit
    // halves of each lane, weighted by wx (256 - fx, fx) and fy.
    static __m256i bilinear(__m256i pairs0, __m256i pairs1, __m256i wx, __m256i fy)
    {
        const __m256i top = _mm256_madd_epi16(pairs0, wx);
        const __m256i bottom = _mm256_madd_epi16(pairs1, wx);
        return _mm256_add_epi32(_mm256_slli_epi32(top, 8), _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), fy));
    }

    // The bilinear samples of one plane at whole positions (xi, yi) with
    // the horizontal weights wx and vertical fractions fy.
    static __m256i fetch8(const uint8_t *plane, int stride, __m256i xi, __m256i yi, __m256i wx, __m256i fy)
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

    // All ones in the lanes whose pair lies in a window of sixteen columns
    // and two rows and the next from (dx, dy) before them. Unsigned: a
    // lane before the window counts as far past it.
    static inline __m256i inWindow(__m256i dx, __m256i dy)
    {
        return _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(dx, _mm256_set1_epi32(14)), dx),
                                _mm256_cmpeq_epi32(_mm256_min_epu32(dy, _mm256_set1_epi32(1)), dy));
    }

    // False where the lanes spread too far for one window.
    static bool window(__m256i xi, __m256i yi, int width, Window *w)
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
        if (_mm256_movemask_epi8(inWindow(dx, dy)) != -1)
            return false;
        w->index = pairIndex(dx);
        w->lower = _mm256_sub_epi32(_mm256_setzero_si256(), dy);
        w->lowerUsed = !_mm256_testz_si256(dy, dy);
        return true;
    }

    // Per lane, the shuffle index of the pair at column dx of a window:
    // bytes dx, zero, dx + 1, zero (an index with its top bit set writes
    // zero).
    static inline __m256i pairIndex(__m256i dx)
    {
        return _mm256_add_epi32(_mm256_add_epi32(dx, _mm256_slli_epi32(dx, 16)),
                                _mm256_set1_epi32(int32_t(0x80018000u)));
    }

    // Sixteen bytes in both halves.
    static __m256i row(const uint8_t *bytes)
    {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)));
    }

    // The pairs of a window's lanes from its three rows.
    static inline __m256i fromRows(__m256i a, __m256i b, __m256i c, __m256i index, __m256i lower, __m256i wx,
                                   __m256i fy)
    {
        const __m256i pb = _mm256_shuffle_epi8(b, index);
        const __m256i pairs0 = _mm256_blendv_epi8(_mm256_shuffle_epi8(a, index), pb, lower);
        const __m256i pairs1 = _mm256_blendv_epi8(pb, _mm256_shuffle_epi8(c, index), lower);
        return bilinear(pairs0, pairs1, wx, fy);
    }

    // A window's first row, the next, and the one after only where a lane
    // needs it: it may be past the plane otherwise.
    static inline void windowRows(const uint8_t *plane, int stride, int column, int top, bool lowerUsed,
                                  __m256i rows[3])
    {
        const uint8_t *at = plane + ptrdiff_t(top) * stride + column;
        rows[0] = row(at);
        rows[1] = row(at + stride);
        rows[2] = row(at + (lowerUsed ? 2 * ptrdiff_t(stride) : ptrdiff_t(stride)));
    }

    static inline __m256i windowFetch8(const uint8_t *plane, int stride, const Window &w, __m256i wx, __m256i fy)
    {
        __m256i rows[3];
        windowRows(plane, stride, w.column, w.row, w.lowerUsed, rows);
        return fromRows(rows[0], rows[1], rows[2], w.index, w.lower, wx, fy);
    }

    // Where eight samples spread too far for one window but each four of
    // them fit one (an output much coarser than the source, as 640 wide
    // from lenses 1920 wide, samples three pixels apart), each 128-bit half
    // takes its pairs from rows of its own: the scalar pair loads cost
    // twice what the rest of such a sample costs.
    struct Halves {
        int column[2], row[2];
        bool lowerUsed[2];
        __m256i index, lower;
    };

    static bool halves(__m256i xi, __m256i yi, int width, Halves *h)
    {
        if (width < 16)
            return false;
        alignas(32) int32_t x[8], y[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(x), xi);
        _mm256_store_si256(reinterpret_cast<__m256i *>(y), yi);
        // The lanes of a run are in order either way, so each half's
        // first and last lanes bound it.
        for (int k = 0; k < 2; ++k) {
            h->column[k] = std::min(std::min(x[4 * k], x[4 * k + 3]), width - 16);
            h->row[k] = std::min(y[4 * k], y[4 * k + 3]);
        }
        const __m256i columns = _mm256_setr_epi32(h->column[0], h->column[0], h->column[0], h->column[0], h->column[1],
                                                  h->column[1], h->column[1], h->column[1]);
        const __m256i rows =
            _mm256_setr_epi32(h->row[0], h->row[0], h->row[0], h->row[0], h->row[1], h->row[1], h->row[1], h->row[1]);
        const __m256i dx = _mm256_sub_epi32(xi, columns);
        const __m256i dy = _mm256_sub_epi32(yi, rows);
        if (_mm256_movemask_epi8(inWindow(dx, dy)) != -1)
            return false;
        h->index = pairIndex(dx);
        h->lower = _mm256_sub_epi32(_mm256_setzero_si256(), dy);
        const int lower = _mm256_movemask_ps(_mm256_castsi256_ps(h->lower));
        h->lowerUsed[0] = (lower & 0x0f) != 0;
        h->lowerUsed[1] = (lower & 0xf0) != 0;
        return true;
    }

    static inline __m256i halvesFetch8(const uint8_t *plane, int stride, const Halves &h, __m256i wx, __m256i fy)
    {
        const uint8_t *low = plane + ptrdiff_t(h.row[0]) * stride + h.column[0];
        const uint8_t *high = plane + ptrdiff_t(h.row[1]) * stride + h.column[1];
        auto rowPair = [](const uint8_t *lowAt, const uint8_t *highAt) {
            return _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(highAt),
                                       reinterpret_cast<const __m128i *>(lowAt));
        };
        // The row after the next only where a lane of that half needs it.
        return fromRows(rowPair(low, high), rowPair(low + stride, high + stride),
                        rowPair(low + (h.lowerUsed[0] ? 2 * ptrdiff_t(stride) : ptrdiff_t(stride)),
                                high + (h.lowerUsed[1] ? 2 * ptrdiff_t(stride) : ptrdiff_t(stride))),
                        h.index, h.lower, wx, fy);
    }

    // Where eight samples of a run fall: whole pixels, the horizontal
    // weights (256 - fx, fx) as the two 16-bit halves of each lane, and
    // the vertical fractions.
    struct Where {
        __m256i xi, yi, wx, fy;
    };
    __attribute__((always_inline)) static inline Where where8(const Run &r, int k)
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
    __attribute__((always_inline)) static inline void fetchAt(const Run &r, const Where &at, __m256i *out,
                                                              __m256i *otherOut)
    {
        Window w;
        if (window(at.xi, at.yi, r.width, &w)) {
            *out = windowFetch8(r.plane, r.stride, w, at.wx, at.fy);
            if (r.other)
                *otherOut = windowFetch8(r.other, r.otherStride, w, at.wx, at.fy);
            return;
        }
        Halves h;
        if (halves(at.xi, at.yi, r.width, &h)) {
            *out = halvesFetch8(r.plane, r.stride, h, at.wx, at.fy);
            if (r.other)
                *otherOut = halvesFetch8(r.other, r.otherStride, h, at.wx, at.fy);
            return;
        }
        *out = fetch8(r.plane, r.stride, at.xi, at.yi, at.wx, at.fy);
        if (r.other)
            *otherOut = fetch8(r.other, r.otherStride, at.xi, at.yi, at.wx, at.fy);
    }

    // Samples k to k + 7 of a run (of both planes where it has two).
    __attribute__((always_inline)) static inline void sample8(const Run &r, int k, __m256i *out, __m256i *otherOut)
    {
        fetchAt(r, where8(r, k), out, otherOut);
    }

    // The first sixteen samples of a run of one plane: where they fall on
    // sixteen columns of two rows and the next, both halves come out of
    // one window.
    __attribute__((always_inline)) static inline void sample16(const Run &r, __m256i *first, __m256i *last)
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
            const __m256i fits = _mm256_and_si256(inWindow(dxa, dya), inWindow(dxb, dyb));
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

    static void sample(const Run &r, int n, int32_t *out, int32_t *otherOut)
    {
        if (!r.offsets32) {
            sampleRange(r, 0, n, out, otherOut);
            return;
        }
        int k = 0;
        for (; k + 8 <= n; k += 8) {
            __m256i samples, others = _mm256_setzero_si256();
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
    static __m256 seamAlpha8(__m256 edge, __m256 band, __m256 part, float blendWidth, const float *fade)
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

    static __m256 along(const FieldLines &e, int f, __m256 x)
    {
        return _mm256_add_ps(_mm256_set1_ps(e.base[size_t(f) * e.step]),
                             _mm256_mul_ps(_mm256_set1_ps(e.slope[size_t(f) * e.step]), x));
    }

    // All ones where insideBorder holds.
    static __m256 insideBorder8(const RemapLens &lens, __m256 u, __m256 v)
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
    __attribute__((always_inline)) static inline void weights8(const SeamRow &s, int k, __m256 *w0, __m256 *w1)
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

    static void seamWeights(const SeamRow &s, float *w0, float *w1)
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
    static void blend(const BlendRow &r)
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

    static __m256 all(float v)
    {
        return _mm256_set1_ps(v);
    }
    static __m256i load(const int32_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    // What the colour terms make of eight blocks for Cb (k = 1) or Cr
    // (k = 2), before the centre is added.
    static __m256 chromaTerm(const Affine &a, int k, __m256 ybar, __m256 bu, __m256 bv)
    {
        return _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(all(a.m[k][0]), ybar), _mm256_mul_ps(all(a.m[k][1]), bu)),
                          _mm256_mul_ps(all(a.m[k][2]), bv)),
            all(a.b[k]));
    }

    // seamChromaRange eight blocks at a time where each lens has the same
    // terms all along; a lens adds nothing where its weight is zero.
    static void seamChroma(const SeamChroma &c)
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
    static void span(const Span &s)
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
    static void cellRuns(const CellRuns &c)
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
    static inline void terms8(bool varies, const Affine &first, const Affine &last, Terms8 *t)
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

    static inline __m256 chromaTerm8(const Terms8 &a, int k, __m256 ybar, __m256 bu, __m256 bv)
    {
        return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a.m[k][0], ybar), _mm256_mul_ps(a.m[k][1], bu)),
                                           _mm256_mul_ps(a.m[k][2], bv)),
                             a.b[k]);
    }

    // Where the output is much coarser than the source, each output row
    // reads source rows no row before it read, along a curve the
    // processor cannot foresee, and waits for every one of them: the rows
    // a cell a few ahead reads are asked for early.
    static constexpr int kAhead = 2;
    static inline void prefetchRun(const Run &r, int n)
    {
        for (int k : {0, n - 1}) {
            // Clamped as the samples are (a NaN to the low end), so never
            // outside the plane.
            float x = r.x + r.dx * float(k), y = r.y + r.dy * float(k);
            x = r.xLow < x ? x : r.xLow;
            x = x < r.xHigh ? x : r.xHigh;
            y = r.yLow < y ? y : r.yLow;
            y = y < r.yHigh ? y : r.yHigh;
            const uint8_t *at = r.plane + ptrdiff_t(y) * r.stride + ptrdiff_t(x);
            _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(at + r.stride), _MM_HINT_T0);
            if (r.other) {
                const uint8_t *other = r.other + ptrdiff_t(y) * r.otherStride + ptrdiff_t(x);
                _mm_prefetch(reinterpret_cast<const char *>(other), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char *>(other + r.otherStride), _MM_HINT_T0);
            }
        }
    }
    static inline void prefetchLens(const WholeCells &w, int lens, int column)
    {
        prefetchRun(runOf(w, lens, 0, column), 16);
        prefetchRun(runOf(w, lens, 1, column), 16);
        prefetchRun(runOf(w, lens, 2, column), 8);
    }

    // sample and span for whole cells, in registers: the same float
    // operations, so the same values.
    static void wholeCells(const WholeCells &w)
    {
        const __m256 scale = all(1.0f / 65536.0f), centre = all(128.0f);
        const __m256i firstFour = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
        const __m256i lastFour = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
        Terms8 neutral;
        terms8(false, *w.neutral, *w.neutral, &neutral);
        for (int n = 0; n < w.count; ++n) {
            const PlannedCell &c = w.cells[n];
            const int l = c.lens;
            if (n + kAhead < w.count)
                prefetchLens(w, w.cells[n + kAhead].lens, w.cells[n + kAhead].column);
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
        for (int n = 0; n < w.seamCount; ++n) {
            if (n + kAhead < w.seamCount)
                for (int l = 0; l < 2; ++l)
                    if (w.seams[n + kAhead].use[l])
                        prefetchLens(w, l, w.seams[n + kAhead].column);
            seamCell(w, w.seams[n], w.seamTerms + 2 * n, neutral);
        }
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

    static void seamCell(const WholeCells &w, const PlannedCell &c, const CellTerms terms[2], const Terms8 &neutral)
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
    static inline void bytes16(__m256 first, __m256 last, uint8_t *out)
    {
        // Four values of each at a time: first 0-3, last 0-3 | first 4-7,
        // last 4-7, twice over.
        const __m256i packed = _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(pack16(first, last), pack16(first, last)), _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
    }
    static inline __m256i pack16(__m256 first, __m256 last)
    {
        const __m256 half = _mm256_set1_ps(0.5f);
        return _mm256_packs_epi32(_mm256_cvttps_epi32(_mm256_add_ps(first, half)),
                                  _mm256_cvttps_epi32(_mm256_add_ps(last, half)));
    }

    // toByte for eight blocks' Cb and Cr, into the chroma rows from block
    // `first` on.
    static inline void chromaBytes8(__m256 cb, __m256 cr, const WholeCells &w, int first)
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
    static void bytes(const float *values, int n, uint8_t *out)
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
        bytesRange(values, k, n, out);
    }
};

} // namespace

const KernelSet kAvx2Kernels = {
    Avx2Loops::wholeCells, Avx2Loops::cellRuns, cellTermsOf,           Avx2Loops::sample, Avx2Loops::seamWeights,
    Avx2Loops::blend,      Avx2Loops::span,     Avx2Loops::seamChroma, Avx2Loops::bytes,
};

} // namespace zd::render::remap
