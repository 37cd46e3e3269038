#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace zd::lensdetect {

// A decoded frame as a new continuous 8-bit BGR image of the frame's size.
// Empty when the frame is missing, has no size, or is in a format the
// scaling library cannot convert: the caller treats it as a frame without a
// lens circle.
cv::Mat avFrameToMat(const AVFrame *frame);

// The same in RGB byte order, with bilinear rather than fast bilinear
// filtering of the chroma planes. The image owns its pixels.
cv::Mat avFrameToRgbMat(const AVFrame *frame);

// Largest frame side the detector converts; bigger frames are not camera
// pictures and are refused rather than allocated.
constexpr int kMaxFrameSide = 16384;

// A frame a lens image circle can lie in: every camera frame is at most
// twice as wide as high (two lenses side by side) or high as wide, and no
// side is a handful of pixels. A 16384 x 2 frame is none, and measuring it
// as one costs half a gigabyte; such frames are refused before any work.
constexpr int kMinLensFrameSide = 16;
constexpr int kMaxLensFrameAspect = 4;
bool canHoldLens(int width, int height);

// A planar 4:2:0 picture held in one block: the luma plane, then the two
// chroma planes of half the width and half the height (rounded up).
struct I420Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;

    static size_t sizeFor(int width, int height);
    // Fills the three planes of a frame of the picture's size and format,
    // row by row at the frame's own line sizes. False, leaving the frame,
    // when the frame has another size or format or the picture is short.
    bool copyI420ToFrame(AVFrame *frame) const;
};

} // namespace zd::lensdetect
