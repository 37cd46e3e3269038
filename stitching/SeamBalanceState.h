#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <vector>

// What the seam colour balancer measures of a four-sector rig, shared with
// the sectors mapper (its position caches) and the per-vertex correction
// (gains, factors, vertex positions). Render thread only.
struct SeamBalanceState {
    // gainRows x 2 columns per seam, float (one channel, or three when the
    // segments are measured per colour). Column 2i: the second band of sector
    // (i + 3) mod 4, column 2i + 1: the first band of sector i, both at seam
    // i; the top row is the largest theta.
    cv::Mat gainTable;
    std::vector<cv::Point2d> sectorCentres; // relative (cx, cy) per sector
    cv::Mat sectorFactors;                  // 3 rows (r, g, b) x one column per sector, float
    std::vector<cv::Point2d> pixelPositions;
    std::vector<std::vector<cv::Point2d>> vertexPositions; // one list per edge pass
    std::vector<std::vector<cv::Point2d>> texCorrections;  // index 2 * sector + side
    std::vector<std::vector<float>> fineAngles;
    std::vector<std::vector<int>> mapXCache; // per mapper slot 2 * sector + band
    std::vector<std::vector<int>> mapYCache;
    std::vector<std::vector<int>> fineCells;
    bool positionsComplete = false;
    bool mapCacheValid = false;
    bool fineAnglesDone = false;
    int tableRows = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    int verticesPerRow = 0;
    int fineColumns = 0;
    int fineCellCount = 0;
    bool applyTexCorrections = false;
    float vignetteStrength = 0.0f;
};

// The per-lens record of the two-lens balancing paths, shared with the
// per-vertex correction and the overlap comparator.
struct LensCorrectionState {
    std::vector<float> redGain, greenGain, blueGain;
    std::vector<float> redOffset, greenOffset, blueOffset;
    std::vector<float> lumaGain;
    std::vector<float> unused;
    std::vector<float> colourScale; // |r|, |g|, |b| of the lens record
    std::vector<float> centre;      // lens centre in frame pixels
    std::vector<float> gainCache;
    std::vector<cv::Point2d> positions;
    std::vector<cv::Point2d> texCorrections;
    bool positionsComplete = false;
    bool gainCacheValid = false;
    float radius = 0.0f;
    int frameWidth = 0;
    int frameHeight = 0;
    bool collectPositions = false;
    float vignetteStrength = 0.0f;
    float lastOffset = 0.0f;
    float lastLineOffset = 0.0f;
};
