#pragma once

#include <opencv2/core.hpp>

extern "C" {
struct AVFrame;
}

namespace zd::lensdetect {

// A decoded frame as a new continuous 8-bit BGR image of the frame's size.
// Empty when the frame is missing, has no size, or is in a format the
// scaling library cannot convert: the caller treats it as a frame without a
// lens circle.
cv::Mat avFrameToMat(const AVFrame *frame);

// Largest frame side the detector converts; bigger frames are not camera
// pictures and are refused rather than allocated.
constexpr int kMaxFrameSide = 16384;

} // namespace zd::lensdetect
