#pragma once

#include <opencv2/core.hpp>

namespace zd::lensdetect {

// Tells from brightness alone whether a frame shows no fisheye image circle,
// one, or two side by side: the corners outside an image circle are dark,
// and a picture with content has contrast. Works on a copy 100 rows high.
//
// Limitation: a single disc small enough to leave all four corners of both
// halves dark (a radius below about 0.46 of the frame height in a 16:9
// frame) looks like two discs and is counted as 2.
class FrameLayoutClassifier {
public:
    // 0, 1 or 2.
    int countCircles(const cv::Mat &image) const;

    static void imageMeanStdDev(const cv::Mat &image, float *mean, float *deviation);
    static void splitHalves(const cv::Mat &image, cv::Mat *left, cv::Mat *right);
    void cornerStats(const cv::Mat &piece, float *darkerMean, float *cornerRatio) const;
    static void orderPair(float a, float b, float *larger, float *smaller);
    int classify(float darkerMean, float cornerRatio, float deviation) const;

    const int scaledHeight = 100;
    const int parts = 2;
    const int cornerDivisor = 8;
    const float ratioThreshold = 3.5f;
    const float darkThreshold = 50.0f;
    const float contrastThreshold = 30.0f;
};

} // namespace zd::lensdetect
