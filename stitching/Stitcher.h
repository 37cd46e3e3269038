#pragma once

#include "core/Profile.h"

#include <QElapsedTimer>
#include <QMatrix4x4>
#include <QRect>
#include <QVector3D>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

class FASTFeatureDetector;
class KeypointMatcher;
class SphereMeshShiftCalculator;
struct KeypointStats;
struct KeypointMatch;

// One azimuth sector of the seam circle with its stripe rows and the shift
// measured in it.
struct StitchSector {
    float angle = 0.0f;    // start azimuth, radians
    float width = 0.0f;    // 2 pi / n
    float extStart = 0.0f; // start of the extended sector
    float extWidth = 0.0f;
    QRect lowRect, lowTailRect, highRect, highTailRect; // a tail of height 0 is unused
    cv::Mat crop0High, crop1High, crop0Low, crop1Low;
    float distance = 1e10f; // patch distance of the current shift; <= 0.25 is reliable
    float shiftX = 0.0f;    // across the seam, high-stripe columns
    float shiftY = 0.0f;    // along the seam, high-stripe rows
    float smoothShiftX = 0.0f;
    float smoothShiftY = 0.0f;
    std::vector<float> shiftHistory; // last three column shifts
    float columnEstimate = 0.0f;
    bool visible = true;
    bool processed = false;
    QVector3D upperSeamPoint, lowerSeamPoint; // seam at +20 and -20 degrees
    int referenceSector = -1;
    int keptCount = 0;
};

// Gain per channel (blue, green, red), offset per channel in full-scale
// units, and the vignetting factor.
struct SectorColor {
    double gain[3] = {0, 0, 0};
    double offset[3] = {0, 0, 0};
    double vignetting = 0;
};

// Settings as the stitcher can work with them: a value that it would divide
// or index by and that is out of range is logged and replaced by its
// default (or the nearest workable value). Returns whether all were valid.
bool sanitizeStitchSettings(DynamicStitchSettings &settings);

// Seam-alignment state between the two lenses: settings, sector table,
// stripe images, keypoints, matches and colour statistics. The detector,
// matcher and shift calculator work on its members. Render thread only;
// the pipeline fans out over the global pool inside its own calls.
class Stitcher : public DynamicStitchSettings, public CorrectionParams {
public:
    Stitcher(const DynamicStitchSettings *settings, const CorrectionParams *params);
    virtual ~Stitcher();
    Stitcher(const Stitcher &) = delete;
    Stitcher &operator=(const Stitcher &) = delete;

    void init();
    void fillSeamPoints();
    void updateSectorVisibility();
    void matchSectorColors(const cv::Mat &stripe0, const cv::Mat &stripe1, bool stitching);
    void groupSectors();
    bool isWarmingUp() const { return processedFrames < kWarmUpFrames; }
    void colorGainPair(float mean0, float mean1, float &gain0, float &gain1) const;

    static constexpr int kWarmUpFrames = 20;

    // ---- Pipeline (render thread) ----
    std::shared_ptr<FASTFeatureDetector> detector;
    std::shared_ptr<KeypointMatcher> matcher;
    std::shared_ptr<SphereMeshShiftCalculator> shiftCalculator;

    // ---- Scheduling (render thread) ----
    int schemePosition = -1;
    int processedFrames = 0;
    QElapsedTimer intervalTimer;
    int sectorRotation = 0;
    double rowsPerSectorLow = 0;

    // ---- Images of the current frame (views of the read-back buffers) ----
    cv::Mat highStripe0, highStripe1, lowStripe0, lowStripe1;
    cv::Mat lowColorStripe0, lowColorStripe1;

    // ---- Sector table and pipeline data ----
    float extWidth = 3.0f;
    // Column shift at which the stripes show the seam where the lens
    // profile puts it (no correction), in high-stripe columns.
    float profileSeamShiftX = 0.0f;
    std::vector<StitchSector> sectors;
    float extRowsHigh = -1.0f;
    float extRowsLow = -1.0f;
    std::vector<KeypointMatch> matches;
    std::vector<KeypointStats> keypoints0, keypoints1;
    std::vector<std::vector<int>> sectorMatches;
    bool stitchingEnabled = false;
    bool colorCorrectionEnabled = false;
    bool keypointProcessing = true;
    bool columnRefinement = false;
    QMatrix4x4 viewMatrix;
    std::vector<SectorColor> rawColors[2];
    std::vector<SectorColor> smoothColors[2];
};
