/*
 * Counts fisheye circles from the brightness of a picture's corners. countCircles shrinks the
 * picture, takes the contrast of the whole, averages the corner measurements of the left and right
 * halves and hands the three numbers to classify, which decides by fixed thresholds.
 */
#include "lensdetect/FrameLayoutClassifier.h"

#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

int FrameLayoutClassifier::countCircles(const cv::Mat &image) const
{
    if (image.rows <= 0 || image.cols <= 0)
        return 0;
    // A 1920 x 1080 picture becomes 177 x 100, with halves 88 wide and corner squares of side 12.
    // The 64-bit product keeps a very wide picture from overflowing int.
    const int cols = int((static_cast<long long>(scaledHeight) * image.cols) / image.rows);
    // Halves narrower than a corner square cannot hold the corners the
    // decision rests on: such a strip is no lens picture.
    if (cols < 2 * (scaledHeight / cornerDivisor))
        return 0;
    cv::Mat small;
    cv::resize(image, small, cv::Size(cols, scaledHeight), 0, 0, cv::INTER_LINEAR);
    cv::Mat grey;
    if (small.channels() == 3)
        cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    else if (small.channels() == 1)
        grey = small;
    else
        return 0;
    float mean = 0.0f;
    float deviation = 0.0f;
    imageMeanStdDev(grey, &mean, &deviation);
    cv::Mat left;
    cv::Mat right;
    splitHalves(grey, &left, &right);
    float darkL = 0.0f;
    float ratioL = 0.0f;
    float darkR = 0.0f;
    float ratioR = 0.0f;
    cornerStats(left, &darkL, &ratioL);
    cornerStats(right, &darkR, &ratioR);
    return classify((darkL + darkR) / 2.0f, (ratioL + ratioR) / 2.0f, deviation);
}

void FrameLayoutClassifier::imageMeanStdDev(const cv::Mat &image, float *mean, float *deviation)
{
    cv::Scalar m;
    cv::Scalar d;
    cv::meanStdDev(image, m, d);
    *mean = float(m[0]);
    *deviation = float(d[0]);
}

void FrameLayoutClassifier::splitHalves(const cv::Mat &image, cv::Mat *left, cv::Mat *right)
{
    // An odd width loses its last column, so that both halves are equally wide: 177 gives two of
    // 88.
    const int half = image.cols / 2;
    *left = image(cv::Rect(0, 0, half, image.rows)).clone();
    *right = image(cv::Rect(half, 0, half, image.rows)).clone();
}

void FrameLayoutClassifier::cornerStats(const cv::Mat &piece, float *darkerMean, float *cornerRatio) const
{
    const int s = piece.rows / cornerDivisor;
    float ratioSum = 0.0f;
    float darkerSum = 0.0f;
    int darkerCount = 0;
    for (int pass = 0; pass < parts; ++pass) {
        const int top = pass == 0 ? 0 : piece.rows - s;
        float meanL = 0.0f;
        float meanR = 0.0f;
        float unused = 0.0f;
        imageMeanStdDev(piece(cv::Rect(0, top, s, s)).clone(), &meanL, &unused);
        imageMeanStdDev(piece(cv::Rect(piece.cols - s, top, s, s)).clone(), &meanR, &unused);
        float brighter = 0.0f;
        float darker = 0.0f;
        orderPair(meanL, meanR, &brighter, &darker);
        // A black corner would divide by zero, so the brighter mean stands in for the ratio: 60
        // against 0 counts as 60, 60 against 10 as 6.
        ratioSum += darker == 0.0f ? brighter : brighter / darker;
        darkerSum += darker;
        ++darkerCount;
    }
    *darkerMean = darkerSum / float(darkerCount);
    *cornerRatio = ratioSum / float(parts);
}

void FrameLayoutClassifier::orderPair(float a, float b, float *larger, float *smaller)
{
    if (a > b) {
        *larger = a;
        *smaller = b;
    } else {
        *larger = b;
        *smaller = a;
    }
}

int FrameLayoutClassifier::classify(float darkerMean, float cornerRatio, float deviation) const
{
    // One circle across the middle leaves a half's outer corners dark and its inner ones bright;
    // two circles leave both dark. With enough contrast, corner means of 5 and 100 give a ratio of
    // 20 and the answer 1, means of 5 and 8 give 1.6 and the answer 2.
    if (darkerMean < darkThreshold && deviation > contrastThreshold)
        return cornerRatio < ratioThreshold ? 2 : 1;
    return 0;
}

} // namespace zd::lensdetect
