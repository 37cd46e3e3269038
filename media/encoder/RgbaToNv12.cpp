/*
 * Converts 32-bit pixels with convertBgraToNv21, then swaps the two bytes of each chroma pair in
 * place to get NV12's order.
 */
#include "media/encoder/RgbaToNv12.h"

#include "media/encoder/BgraToNv21.h"

#include <cstddef>
#include <utility>

bool convertRgbaToNv12(const uint8_t *pixels, uint8_t *luma, uint8_t *chroma, uint8_t *unusedPlane, int width,
                       int height, int sourceStride, int lumaStride, int chromaStride)
{
    (void)unusedPlane;
    // Nothing to convert counts as success, even with null pixels.
    if (height < 1)
        return true;
    // Rows of 32-bit pixels must start on a pixel.
    if (!pixels || sourceStride % 4 != 0)
        return false;
    if (!convertBgraToNv21(reinterpret_cast<const uint32_t *>(pixels), luma, chroma, nullptr, width, height,
                           sourceStride, lumaStride, chromaStride))
        return false;
    // NV21 holds V before U in each pair.
    for (int y = 0; y < height / 2; ++y) {
        uint8_t *row = chroma + std::size_t(y) * std::size_t(chromaStride);
        // An odd width still swaps whole pairs: width 5 touches bytes 0 to 5 of the row.
        for (int x = 0; x < width; x += 2)
            std::swap(row[x], row[x + 1]);
    }
    return true;
}
