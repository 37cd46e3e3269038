#pragma once

#include "core/Profile.h"
#include "stitching/OverlapComparator.h"
#include "stitching/SeamBalanceState.h"
#include "stitching/VignetteModel.h"

#include <QSize>
#include <QVector>
#include <array>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <utility>
#include <vector>

extern "C" {
struct AVFrame;
}

class SectorsMapper;
struct Source;

// Measures how the brightness of neighbouring camera images differs where
// they meet and turns the difference into gains. The number of frames of a
// call tells the layout: one side-by-side two-lens picture, one picture per
// lens, or four sectors of a "pano_reactor" rig. The four-sector result is
// the gain table of `state`, which the per-vertex correction reads. Render
// thread only.
class SeamColorBalancer {
public:
    explicit SeamColorBalancer(Source *source);
    ~SeamColorBalancer();
    SeamColorBalancer(const SeamColorBalancer &) = delete;
    SeamColorBalancer &operator=(const SeamColorBalancer &) = delete;

    // One step on one set of decoded planar 4:2:0 frames; keeps no
    // reference to them.
    void processFrames(const QVector<AVFrame *> &frames);

    // ---- Two-lens steps (public for their tests) ----
    // The lens bands of a lens image `lensWidth` x `imageHeight`, either
    // half of one side-by-side frame or a frame of its own.
    void setupTwoLens(int lensWidth, bool sideBySide);
    // Refreshes lens `lens`'s pointer grid and colour stripe from `frame`;
    // `atLeft` is false for the right half of a side-by-side frame. False
    // (nothing read) for a frame the bands were not set up for.
    bool gatherLens(const AVFrame *frame, bool atLeft, int lens);
    void processOneFrame(const QVector<AVFrame *> &frames);
    void processTwoFrames(const QVector<AVFrame *> &frames);
    void stripeStatistics();
    // One channel of one stripe: gains (and offsets on the 0..1 scale)
    // that bring both lenses to a common level. NaN gains when a lens has
    // too few samples in the region to measure.
    void channelGains(const uint8_t *plane1, const uint8_t *plane0, int firstColumn, int firstRow, int columns,
                      int rows, float *gain0, float *gain1, float *offset0, float *offset1) const;
    void lumaGains(int firstColumn, int firstRow, int columns, int rows, float *gain0, float *gain1) const;
    void smoothGainLists();
    void smoothOffsetLists();
    static void circularTrimmedMean(std::vector<float> &x);
    static void gaussianSmooth(std::vector<float> &x, float kernel);
    void runComparator();
    bool isBrightEnough(const AVFrame *frame) const;
    bool anyBrightEnough(const QVector<AVFrame *> &frames) const;

    // Lens `lens`'s gathered bands: the pointer grid (gridColumns x
    // gridRows, row-major) and the red, green and blue planes of the colour
    // stripe (stripeColumns x stripeRows); empty before the first gathering.
    const std::vector<const uint8_t *> &lumaGrid(int lens) const { return m_tables[lens ? 1 : 0].grid; }
    const std::vector<uint8_t> &colourPlane(int lens, int channel) const;

    // ---- Four-sector steps (public for their tests) ----
    void processFourSectors(const QVector<AVFrame *> &frames);
    void sectorSetup(const QVector<AVFrame *> &frames);
    cv::Mat previousSectorBand(const QVector<AVFrame *> &frames, int seam, bool colour, int band);
    void seamGains(cv::Mat &raw, cv::Mat &perChannel, const cv::Mat &A, const cv::Mat &B, int seam);
    void segmentGains(const cv::Mat &A, const cv::Mat &B, const cv::Rect &rect, float *gainA, float *gainB) const;
    static float nonzeroMean(const cv::Mat &image);
    static void columnTrimmedMean(cv::Mat &table);
    cv::Mat averageGainTables(const cv::Mat &table);
    void fineBandAngles(const std::vector<cv::Point2d> &points);
    static float lineAngle(const cv::Point &first, const cv::Point &last);

    Source *source = nullptr;
    int stripeCount = 35;
    int gainRows = 17;
    bool initialised = false;
    LensCorrectionState lens0;
    LensCorrectionState lens1;
    SectorsMapper *mapper = nullptr; // the sectors strategy's balance mapper, not owned
    SeamBalanceState state;
    bool analyse = true;
    bool disabled = false;
    int lumaBandWidth = 0;
    int colourBandWidth = 0;
    int imageHeight = 0;
    int imageWidth = 0;
    float lumaBandDivisor = 20.48f;
    float colourBandDivisor = 24.0f;
    bool compareOverlap = false;
    VignetteModel vignette;
    std::vector<CylSensor> sectorRecords;
    float maxSegmentGain = 1.7f;
    float minSegmentGain = 0.7f;
    bool colourSegments = false;
    std::vector<cv::Mat> gainHistory;
    int historyLength = 7;
    float smoothingKernel = 7.0f;

    // ---- Two-lens band geometry (set up once) ----
    float lumaAngleStep = 0.5f;   // degrees
    float colourAngleStep = 2.0f; // degrees
    float lumaRadialStep = 7.0f;  // pixels at an image height of 2048, rescaled at set-up
    float colourRadialStep = 20.0f;
    int lumaColumns = 0;
    int colourColumns = 0;
    int lumaRows = 0;
    int colourRows = 0;
    float overlapPercent = 50.0f;
    // Per lens: pixel positions in the lens image and (column, row) cells of
    // the band grid; entry k of both lists is one sample.
    std::array<std::vector<cv::Point>, 2> lumaFramePositions, colourFramePositions;
    std::array<std::vector<cv::Point>, 2> lumaStripePositions, colourStripePositions;
    bool seamLineDone[2] = {false, false};
    std::array<std::vector<cv::Point2d>, 2> seamLine; // frame positions of the band's middle column
    OverlapComparator comparator;
    int gridRows = 0;
    int stripeRows = 0;
    int gridColumns = 0;
    int stripeColumns = 0;
    cv::Point2d centre0, centre1;
    double radius0 = 0.0;
    double radius1 = 0.0;
    int darkStep = 40;
    float minBrightness = 30.0f;

private:
    // A lens's index tables, built at its first gathering: offsets into the
    // planes of a frame with the line sizes they were built for (plain for
    // a lens image at the frame's left edge, shifted for the right half of
    // a side-by-side frame) and the grid cell of every sample.
    struct LensTables {
        std::vector<int> lumaPlain, lumaShifted, lumaCells;
        std::vector<int> colourY, colourU, colourV;
        std::vector<int> colourYShifted, colourUShifted, colourVShifted;
        std::vector<int> colourCells;
        std::vector<const uint8_t *> grid;
        std::vector<uint8_t> red, green, blue;
        int lineSizes[3] = {-1, -1, -1};
    };
    void buildTables(int lens, const AVFrame *frame);
    // Whether `frame` is a planar 4:2:0 picture of the size the bands were
    // set up for, with every plane row long enough; logs a refusal once per
    // size.
    bool acceptFrame(const AVFrame *frame);
    // Entries without a measurement take the last pass's value of their
    // stripe (or `neutral` before any).
    static void fillGaps(std::vector<float> &list, const std::vector<float> &previous, float neutral);

    // What the mapper's position caches were filled for: each frame's size
    // and line sizes, and each sensor's geometry.
    std::vector<int> frameGeometry(const QVector<AVFrame *> &frames) const;
    static std::vector<float> sensorGeometry(const std::vector<CylSensor> &records);

    std::array<LensTables, 2> m_tables;
    QSize m_frameSize;   // the frame the two-lens bands were set up for
    QSize m_refusedSize; // the last frame size refused, logged once
    bool m_sideBySide = false;
    // The smoothed lists of the last pass, per lens: red, green, blue
    // gain, luminance gain, then red, green, blue offset.
    std::array<std::array<std::vector<float>, 7>, 2> m_previousLists;
    static const uint8_t kEmptySample;

    bool m_sectorSetupDone = false;
    std::vector<int> m_cachedFrames;
    std::vector<float> m_cachedSensors;
};
