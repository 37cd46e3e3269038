#pragma once

#include <opencv2/core.hpp>
#include <vector>

class Stitcher;
struct KeypointMatch;
struct StitchSector;

class ShiftCalculator {
public:
    explicit ShiftCalculator(Stitcher *owner)
        : stitcher(owner)
    {}
    virtual void processSector(int sector) = 0;
    virtual void processSectors(const std::vector<int> &sectors) = 0;

    Stitcher *stitcher;

protected:
    ~ShiftCalculator() = default;
};

// Turns the frame's matches into one seam shift per sector, checked on the
// low stripes, kept when the old one compares better, and smoothed over
// time and over neighbouring sectors.
class SphereMeshShiftCalculator : public ShiftCalculator {
public:
    explicit SphereMeshShiftCalculator(Stitcher *owner)
        : ShiftCalculator(owner)
    {}
    virtual ~SphereMeshShiftCalculator() = default;
    void processSector(int sector) override;
    void processSectors(const std::vector<int> &sectors) override;
};

// Weighted mean of (x0 - x1, y0 - y1) over the first `count` matches.
cv::Point2f weightedMatchShift(const Stitcher &owner, const KeypointMatch *matches, int count);
// Patch distance of the sector's two low crops displaced by (dx, dy) high-stripe units.
float shiftedPatchDistance(const Stitcher &owner, const StitchSector &sector, float dx, float dy);
