#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <vector>

struct LensCorrectionState;
struct SeamBalanceState;
struct Source;

// Measures how far two images of one overlap are shifted against each other
// across the seam, block row by block row: small windows of both strips are
// compared at a range of opposite horizontal offsets, the offset with the
// smallest mean difference wins where both windows carry texture, and the
// per-row shifts are smoothed along the seam and averaged over the last
// results. The shifts become texture-coordinate corrections in the
// balancer's state records. A shift is counted in columns of one strip: the
// two strips move by it in opposite directions, so their contents are twice
// that far apart. Render thread only.
class OverlapComparator {
public:
    explicit OverlapComparator(Source *source);

    // ---- Entry points of the seam colour balancer ----
    // Two pointer grids of `rows` x `columns` (row-major) into the two lens
    // pictures, cell for cell the same place of the seam; `divisor` is the
    // length of the records' per-stripe gain lists.
    void compareLensStrips(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, LensCorrectionState &recordA,
                           LensCorrectionState &recordB, const std::vector<cv::Point2d> &pointsA,
                           const std::vector<cv::Point2d> &pointsB, int rows, int columns, int divisor);
    // The band images a and b of seam `row` of a four-sector rig.
    void compareSectorStrips(const std::vector<cv::Mat> &images, SeamBalanceState &state, int row, int a, int b);

    // ---- Shift search ----
    void findShifts(const cv::Mat &A, const cv::Mat &B, std::vector<float> &out);
    void findWindowShifts(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, std::vector<float> &out,
                          const LensCorrectionState &recordA, const LensCorrectionState &recordB, int rows, int columns,
                          int divisor);
    static void bestShiftPerRow(const std::vector<float> &scores, int rows, int n, int start,
                                const std::vector<float> &factors, std::vector<float> &out);
    void averageShifts(std::vector<float> &list);
    void averageRowShifts(std::vector<float> &list, int row);
    static void smoothShifts(std::vector<float> &list, int medianKernel, double size);
    static void smoothImage(cv::Mat &matrix, int medianKernel, double size);

    // ---- Scores ----
    // Mean |a - b| over the pixel pairs that are non-zero in both; `pairs`
    // gets their count (a window without pairs scores nothing).
    static float meanAbsDiffNonZero(const cv::Mat &A, const cv::Mat &B, int *pairs);
    static float meanAbsDiff(const cv::Mat &A, const cv::Mat &B);
    // Mean |a * gB - b * gA| over the pixel pairs where both products are
    // non-zero, appended to `out`; the gain of a row is entry
    // (int)(row / rows * gainCount) of its list.
    static void weightedMeanAbsDiff(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, int startA,
                                    int startB, int width, int rowFrom, int rowTo, int rowWidth, int rows,
                                    const std::vector<float> &gainsA, const std::vector<float> &gainsB, int gainCount,
                                    std::vector<float> &out);
    static void meanStd(const cv::Mat &window, float *mean, float *deviation);
    static void normaliseMoments(double sumA, double squaresA, double sumB, double squaresB, int count,
                                 float *deviationA, float *deviationB);
    static void keepMinimum(double sum, float *best, int *bestIndex, int index, int count);

    // ---- Geometry and corrections ----
    // Degrees from straight down (+y) towards the right: 90 to the right,
    // 270 to the left, 0 for the centre itself.
    static float polarAngle(const cv::Point2d &point, const cv::Point2d &centre, float *distance = nullptr);
    static void positionAngles(const LensCorrectionState &record, std::vector<float> &out);
    void selectMatchPoints(const std::vector<cv::Point2d> &pointsA, const std::vector<cv::Point2d> &pointsB,
                           const LensCorrectionState &recordA, const LensCorrectionState &recordB);
    void matchPointStats(const std::vector<cv::Point2d> &points, const LensCorrectionState &record,
                         std::vector<std::pair<double, double>> &polar, float *meanRadius);
    static void sectorCorrections(SeamBalanceState &state, int slot, const std::vector<float> &shifts, float scale,
                                  bool mirror);
    void lensCorrections(LensCorrectionState &record, const std::vector<float> &shifts, float scale, int lens,
                         const std::vector<float> &angles) const;
    // The two edge-pass slots of the seam between band images a and b, and
    // the two sectors they belong to; any other pair leaves them unchanged.
    static void seamSlots(int a, int b, int *slotA, int *slotB, int *sectorA, int *sectorB);
    void windowBounds(int block, int shift, int columns, int *xA, int *xB, int *rowFrom, int *rowTo) const;
    // The per-row gain index of a strip of `rows` rows whose gain lists
    // hold `divisor` entries; false for a size that cannot be allocated.
    bool allocateWindowBuffers(int rows, int divisor);

    // ---- Image operations ----
    static void scaleSlices(cv::Mat &A, cv::Mat &B, const std::vector<float> &gainsA, const std::vector<float> &gainsB,
                            int slices);
    static void scaleSlicesFromTable(cv::Mat &A, cv::Mat &B, const cv::Mat &table, int slices, int row);
    static void copyPixels(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, int rows, int columns,
                           cv::Mat &A, cv::Mat &B);
    static void pixelPairAt(const uint8_t *const *pixelsA, const uint8_t *const *pixelsB, int index, uint8_t *a,
                            uint8_t *b);
    static std::vector<float> negateReversed(const std::vector<float> &list);

    // ---- Diagnostics ----
    void drawOverlapDebug(cv::Mat &A, cv::Mat &B, int shift, int block, cv::Mat &combined) const;
    void drawMatches(const std::vector<float> &shifts, cv::Mat &image) const;

    // ---- Settings ----
    void applyDefaultSettings();
    void applyReactorSettings();

    // The averaged shift list of the last two-lens comparison.
    const std::vector<float> &lastShifts() const { return m_lastShifts; }

    Source *source = nullptr;
    std::vector<std::vector<float>> history;
    std::vector<std::vector<std::vector<float>>> rowHistories;
    std::vector<cv::Point2d> matchPointsA, matchPointsB;
    std::vector<std::pair<double, double>> matchPolar[2];
    std::vector<cv::Point2d> debugPointsA, debugPointsB;
    std::vector<float> anglesA, anglesB;
    std::vector<int> blockRows;
    std::vector<int> gainIndex;
    bool firstPass = true;
    float halfWindowHeight = 4.0f;
    float halfWindowWidth = 4.0f;
    int blockStep = 5;
    int shiftStep = 1;
    float textureThreshold = 10.0f;
    float brightnessThreshold = 30.0f;
    int medianKernel = 5;
    double smoothSize = 21.0;
    float correctionScale = 11.0f;
    int scoreMode = 1;
    float meanRadiusA = 0.0f;
    float meanRadiusB = 0.0f;
    int historyLength = 5;
    int rowCount = 0;
    int historyCount = 0;
    std::vector<int> rowHistoryCounts;
    float angleStep = 0.0f;

private:
    // The shift list of a search: chosen from the collected scores when
    // every window was scored, then smoothed along the seam.
    void finishShifts(const std::vector<float> &scores, const std::vector<float> &factors, int shiftsPerRow,
                      int firstShift, std::vector<float> &out) const;

    // The strip size the block rows and gain indexes were laid out for.
    int m_layoutRows = -1;
    int m_layoutColumns = -1;
    int m_layoutDivisor = -1;
    std::vector<float> m_lastShifts;
};
