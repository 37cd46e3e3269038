#pragma once

#include <opencv2/core.hpp>
#include <vector>

class Stitcher;
struct KeypointStats;

// One admissible lens-0 / lens-1 keypoint pair.
struct KeypointMatch {
    int idx0 = -1;
    int idx1 = -1;
    float distance = 0.0f; // 0 equal patches .. 1 inverted
    float score = 0.0f;    // distance^2 / (stdDev0 * stdDev1), smaller is better
    bool valid = true;
};

class Matcher {
public:
    explicit Matcher(Stitcher *owner)
        : stitcher(owner)
    {}
    virtual void match(std::vector<KeypointStats> &keypoints0, std::vector<KeypointStats> &keypoints1,
                       std::vector<KeypointMatch> &out) = 0;

    Stitcher *stitcher;

protected:
    ~Matcher() = default;
};

// Pairs keypoints sector by sector: sector s of lens 0 against sectors s-1
// and s of lens 1, strongest-textured first.
class KeypointMatcher : public Matcher {
public:
    explicit KeypointMatcher(Stitcher *owner)
        : Matcher(owner)
    {}
    virtual ~KeypointMatcher() = default;
    void match(std::vector<KeypointStats> &keypoints0, std::vector<KeypointStats> &keypoints1,
               std::vector<KeypointMatch> &out) override;

    // Pair tests run by the last match() (for the cost bound).
    long pairTests = 0;
};

KeypointMatch isCandidatePair(const KeypointMatcher *matcher, const cv::Mat &stripe0, const cv::Mat &stripe1,
                              const KeypointStats &a, const KeypointStats &b, int idx0, int idx1);
// 0.5 * (1 - normalised cross-correlation) of two equal-sized 8-bit patches.
float patchDistance(const cv::Mat &p, const cv::Mat &q, float mp, float mq, float sp, float sq);
