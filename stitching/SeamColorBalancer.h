#pragma once

#include "core/Profile.h"
#include "stitching/SeamBalanceState.h"
#include "stitching/VignetteModel.h"

#include <QVector>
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

private:
    // The two-lens paths: the geometry set-up of the lens bands and the
    // passes over one side-by-side frame or one frame per lens. They are
    // the overlap sampling and stripe gains, which this balancer does not
    // measure yet: the calls leave every two-lens list empty.
    void setupTwoLens(int lensWidth, bool sideBySide);
    void processOneFrame(const QVector<AVFrame *> &frames);
    void processTwoFrames(const QVector<AVFrame *> &frames);

    // What the mapper's position caches were filled for: each frame's size
    // and line sizes, and each sensor's geometry.
    std::vector<int> frameGeometry(const QVector<AVFrame *> &frames) const;
    static std::vector<float> sensorGeometry(const std::vector<CylSensor> &records);

    bool m_sectorSetupDone = false;
    std::vector<int> m_cachedFrames;
    std::vector<float> m_cachedSensors;
};
