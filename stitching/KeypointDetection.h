#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <utility>
#include <vector>

class Stitcher;

// One keypoint of a stripe with the statistics of its square patch.
struct KeypointStats {
    int index = -1;
    int sector = -1;
    cv::Rect patchRect;
    float offsetX = 0.0f; // patch centre minus the point
    float offsetY = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    cv::Mat patch; // view into the stripe
    float mean = 0.0f;
    float stdDev = 0.0f;
    bool valid = true;
    float response = 0.0f;
};

class FeatureDetector {
public:
    explicit FeatureDetector(Stitcher *owner)
        : stitcher(owner)
    {}
    virtual void detect(const cv::Mat &stripe, std::vector<KeypointStats> &out) = 0;
    virtual KeypointStats makeKeypoint(const cv::KeyPoint &point, const cv::Mat &stripe);

    Stitcher *stitcher;

protected:
    ~FeatureDetector() = default;
};

// Inclusive index ranges [first, last] of the parallel chunks over n items:
// at most `threads` chunks of `chunk` items (the last may be shorter); one
// empty chunk {0, -1} when n is 0.
std::vector<std::pair<int, int>> chunkRanges(int n, int threads, int chunk);
// The pool width the stitching chunks are planned for (at least 1).
int stitchThreadCount();

class FASTFeatureDetector : public FeatureDetector {
public:
    explicit FASTFeatureDetector(Stitcher *owner);
    virtual ~FASTFeatureDetector();
    void detect(const cv::Mat &stripe, std::vector<KeypointStats> &out) override;
    // detect() on given points instead of FAST's, with a given pool width.
    void detectPoints(const cv::Mat &stripe, const std::vector<cv::KeyPoint> &points, int threads,
                      std::vector<KeypointStats> &out);

    cv::Ptr<cv::FastFeatureDetector> fast;
};
