#pragma once

#include <opencv2/core.hpp>

namespace zd::lensdetect {

// Bilinear sample of an 8-bit grey picture; the caller keeps (x, y) at least
// one pixel inside.
inline double sampleGrey(const cv::Mat &grey, double x, double y)
{
    const int x0 = int(x);
    const int y0 = int(y);
    const double fx = x - x0;
    const double fy = y - y0;
    const uchar *r0 = grey.ptr<uchar>(y0) + x0;
    const uchar *r1 = grey.ptr<uchar>(y0 + 1) + x0;
    return (1.0 - fy) * ((1.0 - fx) * r0[0] + fx * r0[1]) + fy * ((1.0 - fx) * r1[0] + fx * r1[1]);
}

} // namespace zd::lensdetect
