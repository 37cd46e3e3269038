#pragma once

#include "core/Profile.h"

#include <atomic>
#include <iosfwd>
#include <opencv2/core.hpp>
#include <vector>

class BaseMapper;

namespace zd::lensdetect {

// Fine-tunes where one sensor's lens picture lies in its frame (centre and
// rotation of its sector record): every pose on a small grid around the
// current one is rendered through the mapper, and the one whose boundary
// strips best match what the neighbouring sectors see at the same
// boundaries is kept. The aligner owns no mapper, images or records: every
// call gets them, and only one thread drives a mapper at a time.
class SensorAligner {
public:
    explicit SensorAligner(int costMethod = 2);

    const float positionRange = 0.03f;
    const float rotationRange = 0.1f;
    const float positionStep = 0.01f;
    const float rotationStep = 0.05f;
    const float angleLimit = 30.0f;
    const int angleBins = 14;
    const int lengthBins = 2;
    const int costMethod;
    const int resizeRows = 500;
    const int resizeCols = 100;

    void applySensorPose(float x, float y, float phi, float radiusX, float radiusY, CylSensor &record, int sector,
                         BaseMapper &mapper, std::vector<CylSensor> &records) const;
    void setSensorPose(float x, float y, float phi, CylSensor &record, int sector, BaseMapper &mapper,
                       std::vector<CylSensor> &records) const;
    // The cost of sector k's start boundary with the pose in the mapper.
    float evaluatePose(float x, float y, float phi, int k, CylSensor &record, BaseMapper &mapper, int &counter) const;
    // Mean absolute grey difference (0..255) of the upper two thirds of two
    // boundary images, each equalised.
    float imageDifference(const cv::Mat &a, const cv::Mat &b, int &counter) const;
    // Mean vertical distance of matched features (returned) and mean
    // horizontal one (xCost), each divided by the number of matches; NaN
    // without an accepted match, 0 (xCost untouched) without features.
    float matchFeatures(const cv::Mat &a, const cv::Mat &b, float *xCost, int &counter) const;
    static cv::Mat sectorGridImage(BaseMapper &mapper, int sector);
    static cv::Mat neighbourImage(BaseMapper &mapper, int k);

    // One alignment of sector a against its neighbours (b the next sector),
    // resumable in slices of candidates.
    struct Run {
        int a = 0, b = 0;
        CylSensor recordA, recordB;
        std::vector<float> phis, xs, ys;
        size_t next = 0; // candidate index, phi outer, x, then y inner
        int counter = 0;
        float best = 0.0f;
        float bestX = 0.0f, bestY = 0.0f, bestPhi = 0.0f;
        bool done = false;
        size_t candidates() const { return phis.size() * xs.size() * ys.size(); }
    };
    Run startAlignment(int a, int b, const std::vector<CylSensor> &records) const;
    // Evaluates up to maxCandidates more candidates (all when 0, or until
    // cancel is set); at the end prints the closing block and writes the
    // best pose. True when the run is done.
    bool continueAlignment(Run &run, BaseMapper &mapper, std::vector<CylSensor> &records, size_t maxCandidates,
                           std::ostream &out, const std::atomic<bool> *cancel = nullptr) const;
    void align(int a, int b, BaseMapper &mapper, std::vector<CylSensor> &records, std::ostream &out) const;
    // Sector a alone, phi around 0 rather than around its record's.
    void alignSingle(int a, BaseMapper &mapper, std::vector<CylSensor> &records, std::ostream &out) const;
    float evaluateFeaturePose(float x, float y, float phi, float radiusX, int k, CylSensor &record, BaseMapper &mapper,
                              int &counter) const;

    // Loop values as a float loop visits them: from - range upward by step
    // while not above from + range.
    static std::vector<float> steps(float from, float range, float step);
};

} // namespace zd::lensdetect
