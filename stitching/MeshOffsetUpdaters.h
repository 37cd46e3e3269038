#pragma once

#include <QVector2D>
#include <QVector>
#include <functional>
#include <vector>

class RenderController;
class SphereVertexBuffer;

// One seam match: a point found on both lenses near the seam, with its
// angles on lens 0 and on lens 1 and its quality factors.
struct SeamMatch {
    float factorA = 0.0f;
    float factorB = 0.0f;
    float phi0 = 0.0f;
    float theta0 = 0.0f;
    float phi1 = 0.0f;
    float theta1 = 0.0f;
    float reserved0 = 0.0f;
    float factorC = 0.0f;
    float reserved1 = 0.0f;
    float factorD = 0.0f;
    float divisor = 1.0f;
    float extentA = 0.0f; // angular extents of the match, radians
    float extentB = 0.0f;
};

// The weight of a match: 0 up to a quality of 7, then growing with its
// square (400 at a quality of 20).
float matchWeight(const SeamMatch &match);

// One match as the updaters use it, with the shift half-way between the
// two lenses.
struct OffsetSample {
    SeamMatch match;
    float shiftPhi = 0.0f;
    float shiftTheta = 0.0f;
    float weight = 0.0f;
};

// Per-cell filter record of the weighted updater; kept for a filter over
// time that no update runs yet.
struct OffsetFilterState {
    double estimate = 0.0;
    double rate = 0.0;
    double errorCovariance = 1.0;
    double processNoise = 0.01;
    double measurementNoise = 1.0;
    double gain = 1.0;
    double lastMeasurement = 0.0;
    double lastTime = 0.0;
    bool initialised = false;
};

// The seam band grid of one lens mesh and what the updaters derive from it:
// `phiIntervals` = (gridColumns - 1) * bandSubdivision, one more column
// than intervals (the last at 2 pi repeats the first).
struct SeamBandGrid {
    int gridColumns = 0;
    int bandSubdivision = 1;
    int bandRows = 0;
    float thetaFrom = 0.0f;
    float thetaTo = 0.0f;

    static SeamBandGrid of(const SphereVertexBuffer &buffer);
    int phiIntervals() const { return (gridColumns - 1) * bandSubdivision; }
    int columns() const { return phiIntervals() + 1; }
    float columnStep() const;
    float rowStep() const { return bandRows > 0 ? (thetaTo - thetaFrom) / float(bandRows) : 0.0f; }
    // At least one phi interval and one row.
    bool usable() const { return phiIntervals() >= 1 && bandRows >= 1; }
};

// Turns seam matches into a two-dimensional shift per cell of the seam band
// of each lens mesh: matches are binned into a phi/theta grid matching the
// band grid, combined per cell, smoothed along each ring of cells (which
// wraps at 2 pi) and kept in a short history. Render thread only.
class OffsetsUpdating {
public:
    // The sphere mesh of lens 0 or 1; null when there is none.
    using LensBuffers = std::function<SphereVertexBuffer *(int lens)>;
    // The lens meshes of a render strategy (its vertex buffers 0 and 1).
    static LensBuffers buffersOf(RenderController *controller);

    OffsetsUpdating() = default;
    virtual ~OffsetsUpdating() = default;
    OffsetsUpdating(const OffsetsUpdating &) = delete;
    OffsetsUpdating &operator=(const OffsetsUpdating &) = delete;

    virtual void updateOffsets(const std::vector<SeamMatch> &matches) = 0;
    virtual void applyOffsets() = 0;

    QVector<QVector2D> offsets0;
    QVector<QVector2D> offsets1;
};

class WeightedOffsetsUpdating : public OffsetsUpdating {
public:
    // `context` is kept for the owner; the band grids come from the
    // strategy's lens meshes at every update.
    WeightedOffsetsUpdating(void *context, RenderController *controller);
    WeightedOffsetsUpdating(void *context, LensBuffers buffers);

    // Angle-weighted cells over a 12-degree window, bounded by each match's
    // extent; running median of five along the rings.
    void updateOffsets(const std::vector<SeamMatch> &matches) override;
    void applyOffsets() override {}
    // Median cells over a 36-degree window; mean of five along the rings.
    // Both give the same result, binning the lenses one after the other
    // or together.
    virtual void updateOffsetsByLens(const std::vector<SeamMatch> &matches);
    virtual void updateOffsetsByMedian(const std::vector<SeamMatch> &matches);

    // The per-element median of the lens's three history slots.
    void temporalMedian(int lens);
    void temporalMedianWithFilters(int lens);

    void *context = nullptr;
    QVector<QVector2D> history[6]; // slots 0-2 lens 0, 3-5 lens 1
    QVector<QVector2D> median[2];
    QVector<OffsetFilterState> filters[2];
    int ring = 0; // the slot the next update writes

private:
    enum class Window { Weighted, Median };
    // One update: false (nothing written) without two usable band grids.
    bool update(const std::vector<SeamMatch> &matches, Window window, bool lensByLens);

    LensBuffers m_buffers;
};

// A coarse grid of its own (72 columns by 2 rows) over the seam band, one
// result per lens, each cell the median of its neighbourhood.
class GridOffsetsUpdating : public OffsetsUpdating {
public:
    explicit GridOffsetsUpdating(RenderController *controller);
    explicit GridOffsetsUpdating(LensBuffers buffers);

    void updateOffsets(const std::vector<SeamMatch> &) override {}
    void applyOffsets() override {}
    // Matches whose cell falls outside the grid are left out.
    void updateGrid(const std::vector<SeamMatch> &matches);

    int slot = 0;
    int columns = 72;
    int rows = 2;
    std::vector<std::vector<QVector2D>> results[2]; // [lens][column][row]
    QVector<QVector2D> bandOffsets[2];

private:
    void init();

    LensBuffers m_buffers;
};

// ---- The steps, shared by both variants ----

// Mean of columns c - 2 .. c + 2 (indexes wrapped by C) of the row arrays,
// written at row * C + c of the outputs.
void averageFiveCircular(const QVector<QVector2D> &a, const QVector<QVector2D> &b, QVector<QVector2D> &outA,
                         QVector<QVector2D> &outB, int row, int C);
// Median of columns c - 2 .. c + 2 taken modulo C - 1 (the ring of distinct
// columns), per component; column C - 1 repeats column 0.
void runningMedianFive(const QVector<QVector2D> &a, const QVector<QVector2D> &b, QVector<QVector2D> &outA,
                       QVector<QVector2D> &outB, int row, int C);
void runningMedianFiveIndexed(const QVector<QVector2D> &a, const QVector<QVector2D> &b, QVector<QVector2D> &outA,
                              QVector<QVector2D> &outB, int row, int C);
QVector2D angleWeightedShift(float vertexPhi, const std::vector<int> &indices, const QVector<OffsetSample> &samples);
QVector2D gaussianWeightedShift(float vertexPhi, float vertexTheta, const std::vector<int> &indices,
                                const QVector<OffsetSample> &samples, const std::vector<SeamMatch> &matches);
QVector2D medianShift(const std::vector<int> &indices, const QVector<OffsetSample> &samples);
