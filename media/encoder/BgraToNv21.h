#pragma once

#include <cstdint>

// 32-bit pixels (bytes blue, green, red, ignored) to NV21: a full-size luma
// plane and one interleaved V,U plane at half size both ways, ITU-R BT.601
// limited range. Allocates nothing; conversions of different images may run
// at the same time. Sizes must be even (each chroma pair covers a 2x2 block):
// odd sizes, null planes and strides shorter than a row are refused (false,
// nothing written). A height below 1 converts nothing.
bool convertBgraToNv21(const uint32_t *source, uint8_t *luma, uint8_t *chroma, uint8_t *extraPlane, int width,
                       int height, int sourceStride, int lumaStride, int chromaStride);

// One pair of rows (width even): two source rows, two luma rows, the chroma row.
void convertBgraRowPair(const uint32_t *row0, const uint32_t *row1, uint8_t *luma0, uint8_t *luma1, uint8_t *chroma,
                        uint8_t *extraPlane, int width);

// Entry i of the lookup table for source byte `byte` (0 blue, 1 green, 2
// red): (Y, 0, U, V) contributions scaled by 64.
void bgraTableEntry(int byte, int i, int16_t out[4]);
