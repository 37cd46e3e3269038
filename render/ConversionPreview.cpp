#include "render/ConversionPreview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// Two neighbouring samples and the second one's weight in 1/256.
struct Tap {
    int first = 0;
    int second = 0;
    int weight = 0;
};

// The sample at `at` (in samples, 0 the first sample's centre) of a line of
// `count` samples, held at the ends.
Tap tapAt(float at, int count)
{
    at = std::min(std::max(at, 0.0f), float(count - 1));
    const int first = int(at);
    Tap t;
    t.first = first;
    t.second = std::min(first + 1, count - 1);
    t.weight = int(std::lround((at - float(first)) * 256.0f));
    return t;
}

// Two source rows blended by the second one's weight in 1/256, unrounded
// (at most 255 * 256, which a 16-bit value holds).
void blendRows(const uint8_t *__restrict row0, const uint8_t *__restrict row1, int weight, int count,
               uint16_t *__restrict out)
{
    const uint16_t w1 = uint16_t(weight), w0 = uint16_t(256 - weight);
    for (int i = 0; i < count; ++i)
        out[i] = uint16_t(row0[i] * w0 + row1[i] * w1);
}

// A blended row's value between a column's two neighbours, rounded.
inline int lerp(const uint16_t *row, const Tap &column, int step)
{
    return (int(row[column.first * step]) * (256 - column.weight) + int(row[column.second * step]) * column.weight
            + (1 << 15))
        >> 16;
}

inline uint32_t clampByte(int v)
{
    return uint32_t(std::min(std::max(v, 0), 255));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a packed pixel's first byte is its lowest");

// One row of video-range samples, already scaled to the preview's columns,
// to packed BGRA (B first in memory), the lens programs' matrix turned back:
// luma 219 and chroma 224 steps of 255, in 1/1024. Apart from the lookups a
// loop of plain arithmetic, which the compiler turns into vector code.
void rowToBgra(const int16_t *__restrict luma, const int16_t *__restrict u, const int16_t *__restrict v, int count,
               uint32_t *__restrict out)
{
    for (int x = 0; x < count; ++x) {
        const int yy = (int(luma[x]) - 16) * 1192;
        const int uu = int(u[x]) - 128;
        const int vv = int(v[x]) - 128;
        const uint32_t r = clampByte((yy + 1634 * vv + 512) >> 10);
        const uint32_t g = clampByte((yy - 401 * uu - 832 * vv + 512) >> 10);
        const uint32_t b = clampByte((yy + 2066 * uu + 512) >> 10);
        out[x] = b | (g << 8) | (r << 16) | (0xffu << 24);
    }
}

} // namespace

bool ConversionPreview::draw(const AVFrame *picture, const PreviewPlacement &p, uint8_t *bgra)
{
    if (!picture || !bgra || p.width <= 0 || p.height <= 0 || p.width > kMaxSide || p.height > kMaxSide
        || p.zoom <= 0.0f || picture->width < 2 || picture->height < 2 || !picture->data[0] || !picture->data[1])
        return false;
    const bool nv12 = picture->format == AV_PIX_FMT_NV12;
    if (!nv12 && (picture->format != AV_PIX_FMT_YUV420P || !picture->data[2]))
        return false;
    const int w = picture->width, h = picture->height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;

    // The view draws the picture's clip-space square [-1, 1] scaled by
    // zoom / scale around the pan and turned over, its first row at the top;
    // a preview pixel is looked up the other way.
    std::vector<Tap> luma(size_t(p.width)), chroma(size_t(p.width));
    std::vector<char> inside(size_t(p.width));
    for (int x = 0; x < p.width; ++x) {
        const float clip = -1.0f + (2.0f * float(x) + 1.0f) / float(p.width);
        const float u = clip * p.scaleX / p.zoom + p.panX;
        inside[size_t(x)] = u >= -1.0f && u <= 1.0f;
        luma[size_t(x)] = tapAt((u + 1.0f) * 0.5f * float(w) - 0.5f, w);
        chroma[size_t(x)] = tapAt((u + 1.0f) * 0.5f * float(cw) - 0.5f, cw);
    }
    const int chromaStep = nv12 ? 2 : 1;
    // Each row of the preview blends its two source rows first, all along
    // (a loop the compiler turns into vector code), then takes its columns'
    // two neighbours from that one row: the same sums as blending the four
    // samples of each pixel, in half the lookups.
    std::vector<uint16_t> lumaRow(static_cast<size_t>(w));
    std::vector<uint16_t> chromaRows(static_cast<size_t>(cw) * 2 * static_cast<size_t>(chromaStep));
    uint16_t *const cu = chromaRows.data();
    uint16_t *const cv = nv12 ? cu + 1 : cu + cw;
    std::vector<int16_t> scaledY(size_t(p.width)), scaledU(size_t(p.width)), scaledV(size_t(p.width));
    std::vector<uint32_t> rowPixels(size_t(p.width));
    for (int y = 0; y < p.height; ++y) {
        // Row y counts from the bottom, as clip space does.
        uint8_t *out = bgra + size_t(p.height - 1 - y) * size_t(p.width) * 4;
        const float clip = -1.0f + (2.0f * float(y) + 1.0f) / float(p.height);
        const float v = -clip * p.scaleY / p.zoom + p.panY;
        if (v < -1.0f || v > 1.0f) {
            for (int x = 0; x < p.width; ++x, out += 4) {
                out[0] = out[1] = out[2] = 0;
                out[3] = 255;
            }
            continue;
        }
        const Tap row = tapAt((v + 1.0f) * 0.5f * float(h) - 0.5f, h);
        const Tap chromaRow = tapAt((v + 1.0f) * 0.5f * float(ch) - 0.5f, ch);
        blendRows(picture->data[0] + size_t(row.first) * size_t(picture->linesize[0]),
                  picture->data[0] + size_t(row.second) * size_t(picture->linesize[0]), row.weight, w, lumaRow.data());
        const uint8_t *u0 = picture->data[1] + size_t(chromaRow.first) * size_t(picture->linesize[1]);
        const uint8_t *u1 = picture->data[1] + size_t(chromaRow.second) * size_t(picture->linesize[1]);
        if (nv12) {
            blendRows(u0, u1, chromaRow.weight, 2 * cw, cu);
        } else {
            blendRows(u0, u1, chromaRow.weight, cw, cu);
            blendRows(picture->data[2] + size_t(chromaRow.first) * size_t(picture->linesize[2]),
                      picture->data[2] + size_t(chromaRow.second) * size_t(picture->linesize[2]), chromaRow.weight, cw,
                      cv);
        }
        // Columns outside the picture take black's samples.
        for (int x = 0; x < p.width; ++x) {
            if (!inside[size_t(x)]) {
                scaledY[size_t(x)] = 16;
                scaledU[size_t(x)] = scaledV[size_t(x)] = 128;
                continue;
            }
            const Tap &l = luma[size_t(x)], &c = chroma[size_t(x)];
            scaledY[size_t(x)] = int16_t(lerp(lumaRow.data(), l, 1));
            scaledU[size_t(x)] = int16_t(lerp(cu, c, chromaStep));
            scaledV[size_t(x)] = int16_t(lerp(cv, c, chromaStep));
        }
        rowToBgra(scaledY.data(), scaledU.data(), scaledV.data(), p.width, rowPixels.data());
        std::memcpy(out, rowPixels.data(), size_t(p.width) * 4);
    }
    return true;
}

bool ConversionPreview::make(const AVFrame *picture, const PreviewPlacement &placement)
{
    std::vector<uint8_t> made;
    {
        // The last picture's memory, unless the render thread holds it.
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_fresh)
            made.swap(m_bgra);
    }
    if (placement.width <= 0 || placement.height <= 0 || placement.width > kMaxSide || placement.height > kMaxSide)
        return false;
    made.resize(size_t(placement.width) * size_t(placement.height) * 4);
    if (!draw(picture, placement, made.data()))
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_bgra.swap(made);
    m_width = placement.width;
    m_height = placement.height;
    m_fresh = true;
    return true;
}

bool ConversionPreview::take(int width, int height, std::vector<uint8_t> &bgra)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_fresh || width != m_width || height != m_height)
        return false;
    bgra.swap(m_bgra);
    m_fresh = false;
    return true;
}
