#pragma once

#include <cstdint>

// The H.264 parameter sets (start code, SPS, start code, PPS) that describe the
// hardware library's stream at each output size it is used with; sizes not
// listed have none.
struct NativeParameterSet {
    int size = 0;
    const uint8_t *bytes = nullptr;
};

NativeParameterSet nativeParameterSets(int width, int height);
