#pragma once

#include <cstdint>
#include <vector>

// One mesh vertex, also the GL attribute layout (stride 80, all floats).
// The stitching code reads phi/theta and writes the correction fields in
// place, so the layout is a contract with it.
struct Vertex {
    float position[3];         // 0
    float uv0[4];              // 12: s, t, 0, 1
    float correction_shift[3]; // 28: RGB offset added after the gain
    float correction_coef[3];  // 40: RGB gain
    float blend_params[3];     // 52: distance to the fading edge, band width, part index
    float texCoordCorr[2];     // 64: subtracted from uv0 by the fragment stage
    float phi;                 // 72
    float theta;               // 76
};
static_assert(sizeof(Vertex) == 80, "the vertex record is 80 bytes");

using IndexList = std::vector<uint16_t>;
