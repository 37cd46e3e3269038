/*
 * Converts 32-bit pixels to NV21 with lookup tables and SSE2, two rows at a time. The tables are
 * filled during static initialization and only read by the conversions. convertBgraToNv21 checks
 * the image once, then hands each pair of rows to convertBgraRowPair, which turns every 2x2 block
 * into four luma bytes and one V,U pair. Contributions stay scaled by 64 until a pixel's three
 * colours are summed.
 */
#include "media/encoder/BgraToNv21.h"

#include <array>
#include <cstring>
#include <emmintrin.h>

namespace {

struct alignas(8) Entry {
    int16_t v[4];
};
using Table = std::array<Entry, 256>;

// Entry i holds i x c x 64 + 0.5 truncated toward zero for each coefficient.
Table makeTable(double y, double u, double v)
{
    Table t{};
    for (int i = 0; i < 256; ++i) {
        // The largest product, green's 0.504 x 255 x 64 = 8225.28, is stored as 8225. Even white's
        // sum, 1599 + 8225 + 4145 = 13969, fits 16 bits.
        t[size_t(i)].v[0] = int16_t(int(i * y * 64 + 0.5));
        t[size_t(i)].v[1] = 0;
        t[size_t(i)].v[2] = int16_t(int(i * u * 64 + 0.5));
        t[size_t(i)].v[3] = int16_t(int(i * v * 64 + 0.5));
    }
    return t;
}

// Red's share of Y is 0.254 (BT.601 says 0.257): the values the program has
// always produced.
const Table kRed = makeTable(0.254, -0.148, 0.439);
const Table kGreen = makeTable(0.504, -0.291, -0.368);
// Across the three tables the U shares sum to zero, and so do the V shares, which puts greys at
// 128.
const Table kBlue = makeTable(0.098, 0.439, -0.071);

inline __m128i lookup(uint32_t pixel)
{
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&kBlue[pixel & 0xFF]));
    const __m128i g = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&kGreen[(pixel >> 8) & 0xFF]));
    const __m128i r = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&kRed[(pixel >> 16) & 0xFF]));
    return _mm_adds_epi16(_mm_adds_epi16(b, g), r);
}

// Two neighbouring pixels as (Y, 0, U, V | Y, 0, U, V), offset added.
inline __m128i pixelPair(const uint32_t *p)
{
    const __m128i offset = _mm_setr_epi16(16, 0, 128, 128, 16, 0, 128, 128);
    const __m128i pair = _mm_unpacklo_epi64(lookup(p[0]), lookup(p[1]));
    // The offsets are unscaled, so they are added after the shift: white gives 13969 >> 6 = 218,
    // plus 16 = 234. The shift keeps the sign and rounds down.
    return _mm_adds_epi16(_mm_srai_epi16(pair, 6), offset);
}

} // namespace

void bgraTableEntry(int byte, int i, int16_t out[4])
{
    const Table &t = byte == 0 ? kBlue : byte == 1 ? kGreen : kRed;
    memcpy(out, t[size_t(i & 0xFF)].v, sizeof(int16_t) * 4);
}

void convertBgraRowPair(const uint32_t *row0, const uint32_t *row1, uint8_t *luma0, uint8_t *luma1, uint8_t *chroma,
                        uint8_t *, int width)
{
    for (int c = 0; c + 1 < width; c += 2) {
        const __m128i top = pixelPair(row0 + c);
        const __m128i bottom = pixelPair(row1 + c);
        // Luma: lanes 0 and 4 of each pair, clamped to a byte.
        const __m128i lumaWords = _mm_packus_epi16(top, bottom);
        // Packing leaves each Y in the low byte of an even word, with the zero lane above it.
        const int t = _mm_extract_epi16(lumaWords, 0) & 0xFF;
        const int t1 = _mm_extract_epi16(lumaWords, 2) & 0xFF;
        const int b = _mm_extract_epi16(lumaWords, 4) & 0xFF;
        const int b1 = _mm_extract_epi16(lumaWords, 6) & 0xFF;
        luma0[c] = uint8_t(t);
        luma0[c + 1] = uint8_t(t1);
        luma1[c] = uint8_t(b);
        luma1[c + 1] = uint8_t(b1);
        // Chroma: the block's four U and V lanes summed (each row's pair first), averaged.
        const __m128i topSum = _mm_adds_epi16(top, _mm_srli_si128(top, 8));
        const __m128i bottomSum = _mm_adds_epi16(bottom, _mm_srli_si128(bottom, 8));
        // The shift divides by four, rounding down: U values 128, 128, 128 and 131 sum to 515 and
        // give 128.
        const __m128i avg = _mm_packus_epi16(_mm_srai_epi16(_mm_adds_epi16(topSum, bottomSum), 2), _mm_setzero_si128());
        const int uv = _mm_extract_epi16(avg, 1); // bytes: U (lane 2), V (lane 3)
        // NV21 stores V before U. One pair covers two columns, so c indexes the chroma row too.
        chroma[c] = uint8_t(uv >> 8);
        chroma[c + 1] = uint8_t(uv & 0xFF);
    }
}

bool convertBgraToNv21(const uint32_t *source, uint8_t *luma, uint8_t *chroma, uint8_t *extraPlane, int width,
                       int height, int sourceStride, int lumaStride, int chromaStride)
{
    // Tested before the arguments, so an empty image succeeds even with null planes.
    if (height < 1)
        return true;
    // Strides count bytes; negative ones are refused here as well.
    if (!source || !luma || !chroma || width < 2 || (width & 1) || (height & 1) || sourceStride < width * 4
        || lumaStride < width || chromaStride < width)
        return false;
    const auto *src = reinterpret_cast<const uint8_t *>(source);
    for (int r = 0; r < height; r += 2) {
        const auto *row0 = reinterpret_cast<const uint32_t *>(src + size_t(r) * size_t(sourceStride));
        const auto *row1 = reinterpret_cast<const uint32_t *>(src + size_t(r + 1) * size_t(sourceStride));
        convertBgraRowPair(row0, row1, luma + size_t(r) * size_t(lumaStride), luma + size_t(r + 1) * size_t(lumaStride),
                           chroma + size_t(r / 2) * size_t(chromaStride), extraPlane, width);
    }
    return true;
}
