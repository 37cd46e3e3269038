#pragma once

#include <cstdint>

// 32-bit pixels (bytes blue, green, red, ignored, as a GL_BGRA read-back
// gives them) to NV12: a full-size luma plane and one interleaved U,V plane
// at half size both ways, ITU-R BT.601 video range. `unusedPlane` is
// ignored. Sizes must be even; odd sizes, null planes and strides shorter
// than a row are refused (false, nothing written). A height below 1
// converts nothing.
bool convertRgbaToNv12(const uint8_t *pixels, uint8_t *luma, uint8_t *chroma, uint8_t *unusedPlane, int width,
                       int height, int sourceStride, int lumaStride, int chromaStride);
