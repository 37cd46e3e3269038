#pragma once

// How well a seam correction lines the two lenses up, measured the same way
// by the seam tests and the seam bench.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace zd::bench {

// PSNR of lens 0's high stripe against lens 1's displaced by each row's
// sector shift (bilinear), over the columns every shift keeps inside.
inline double seamPsnr(const cv::Mat &a, const cv::Mat &b, const std::vector<float> &sx, const std::vector<float> &sy)
{
    const int W = a.cols, H = a.rows, n = int(sx.size());
    if (n == 0 || b.size() != a.size())
        return 0.0;
    float widest = 0.0f;
    for (float x : sx)
        widest = std::max(widest, std::fabs(x));
    const int margin = 8 + int(std::ceil(widest));
    cv::Mat mapX(H, W, CV_32F), mapY(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        const int k = std::min(n - 1, y * n / H);
        for (int x = 0; x < W; ++x) {
            mapX.at<float>(y, x) = float(x) - sx[size_t(k)];
            mapY.at<float>(y, x) = float(y) - sy[size_t(k)];
        }
    }
    cv::Mat moved;
    cv::remap(b, moved, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP);
    double sum = 0.0;
    long count = 0;
    for (int y = 0; y < H; ++y)
        for (int x = margin; x < W - margin; ++x) {
            const double d = double(a.at<uint8_t>(y, x)) - double(moved.at<uint8_t>(y, x));
            sum += d * d;
            ++count;
        }
    return sum > 0.0 ? 10.0 * std::log10(255.0 * 255.0 * double(count) / sum) : 99.0;
}

} // namespace zd::bench
