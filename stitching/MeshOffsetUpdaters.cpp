/*
 * Reduces a list of seam matches to a smoothed phi/theta shift for each cell of the two lens
 * meshes' seam bands. A weighted or median update drops match indexes into cell lists per lens,
 * reduces each list to one shift, smooths every ring of cells and stores the rows in the current
 * history slot; the temporal median then combines the three slots of a lens. The grid variant
 * works on coarse cells of its own and keeps no history, so each update replaces its results. Lens
 * 0's phi is mirrored (2 pi - phi0) wherever a match is placed on a mesh. Meshes are looked up
 * anew at every update, and without both of them an update returns with earlier results untouched.
 */
#include "stitching/MeshOffsetUpdaters.h"

#include "render/RenderController.h"
#include "render/SphereVertexBuffer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPi = 6.2831855f;
// Both windows reach this far to each side of a match, not in total: the binning loops run from -M
// to M columns and from -N to N rows.
constexpr float kWeightedWindow = 0.20943952f; // 12 degrees
constexpr float kMedianWindow = 0.62831855f;   // 36 degrees
// A band grid past this many cells is not a sphere mesh's.
constexpr long kMaxCells = 1L << 22;

// The median of a list (the mean of the middle two for an even count).
float medianOf(std::vector<float> &values)
{
    if (values.empty())
        return 0.0f;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5f;
}

float medianOfFive(float v[5])
{
    std::sort(v, v + 5);
    return v[2];
}

// QVector keeps its existing elements on resize and zeroes new ones, so history slots survive an
// update as long as the cell count stays the same.
void resizeTo(QVector<QVector2D> &v, int size)
{
    v.resize(size);
}

} // namespace

float matchWeight(const SeamMatch &m)
{
    // Maps a quality of 7 to 0 and 20 to 20 before squaring: 13.5 gives 6.5 * 20 / 13 = 10, hence
    // a weight of 100.
    const float x = (m.factorD * m.factorC * m.factorA * m.factorB / m.divisor - 7.0f) * 20.0f / 13.0f;
    // The finite test turns a zero divisor, which yields infinity or NaN, into weight 0, so that
    // one match cannot spoil a whole cell's sums.
    return x < 0.0f || !std::isfinite(x) ? 0.0f : x * x;
}

SeamBandGrid SeamBandGrid::of(const SphereVertexBuffer &b)
{
    SeamBandGrid g;
    g.gridColumns = b.columns;
    // A subdivision below 1 would make the interval count zero or negative and the grid unusable,
    // so it counts as 1.
    g.bandSubdivision = std::max(b.bandSubdivision, 1);
    g.bandRows = b.bandRows;
    g.thetaFrom = b.bandFrom;
    g.thetaTo = b.bandTo;
    return g;
}

float SeamBandGrid::columnStep() const
{
    // 73 grid columns with a subdivision of 4 make 72 * 4 = 288 intervals of 1.25 degrees and 289
    // columns. The result is 0 without intervals, so check usable() before dividing by it.
    const int o = phiIntervals();
    return o > 0 ? float(2.0 * kPi / double(o)) : 0.0f;
}

OffsetsUpdating::LensBuffers OffsetsUpdating::buffersOf(RenderController *controller)
{
    // The lambda keeps the bare controller pointer and asks it again on each call, so a replaced
    // mesh is picked up, but the controller must outlive the updater. A buffer of another type
    // comes back as null through the dynamic_cast.
    return [controller](int lens) -> SphereVertexBuffer * {
        if (!controller || lens < 0 || lens >= controller->partCount())
            return nullptr;
        return dynamic_cast<SphereVertexBuffer *>(controller->vertexBuffer(lens));
    };
}

// ---- Ring smoothing and cell values ----

void averageFiveCircular(const QVector<QVector2D> &a, const QVector<QVector2D> &b, QVector<QVector2D> &outA,
                         QVector<QVector2D> &outB, int row, int C)
{
    // The inputs hold one row, the outputs the whole grid, already sized by the caller; if
    // anything is too short, nothing is written.
    if (C <= 0 || a.size() < C || b.size() < C || outA.size() < (row + 1) * C || outB.size() < (row + 1) * C)
        return;
    for (int c = 0; c < C; ++c) {
        QVector2D sa, sb;
        for (int j = c - 2; j <= c + 2; ++j) {
            int k = j < 0 ? j + C : j >= C ? j - C : j;
            // Matters for very narrow rings: with C = 1, j = -2 is still -1 after the wrap and
            // would index before the start.
            k = std::min(C - 1, std::max(0, k));
            sa += a[k];
            sb += b[k];
        }
        outA[row * C + c] = sa / 5.0f;
        outB[row * C + c] = sb / 5.0f;
    }
}

void runningMedianFive(const QVector<QVector2D> &a, const QVector<QVector2D> &b, QVector<QVector2D> &outA,
                       QVector<QVector2D> &outB, int row, int C)
{
    // The last column repeats the first, so the ring has C - 1 distinct columns. Columns 0 and C -
    // 1 therefore get the same window and the same result, which keeps the mesh closed at 2 pi.
    const int P = C - 1;
    if (P < 1 || a.size() < C || b.size() < C || outA.size() < (row + 1) * C || outB.size() < (row + 1) * C)
        return;
    for (int c = 0; c < C; ++c) {
        float va[2][5], vb[2][5];
        for (int j = -2; j <= 2; ++j) {
            // The remainder of a negative number is negative in C++, hence the added P: with P =
            // 288, c = 0 and j = -2 give 286.
            const int k = ((c + j) % P + P) % P;
            va[0][j + 2] = a[k].x();
            va[1][j + 2] = a[k].y();
            vb[0][j + 2] = b[k].x();
            vb[1][j + 2] = b[k].y();
        }
        // The two components are sorted apart, so the result may join the x of one column with the
        // y of another. A single outlier has no effect: 1, 1, 9, 1, 1 gives 1.
        outA[row * C + c] = QVector2D(medianOfFive(va[0]), medianOfFive(va[1]));
        outB[row * C + c] = QVector2D(medianOfFive(vb[0]), medianOfFive(vb[1]));
    }
}

void runningMedianFiveIndexed(const QVector<QVector2D> &a, const QVector<QVector2D> &b, QVector<QVector2D> &outA,
                              QVector<QVector2D> &outB, int row, int C)
{
    const int P = C - 1;
    if (P < 1 || a.size() < C || b.size() < C || outA.size() < (row + 1) * C || outB.size() < (row + 1) * C)
        return;
    // Each channel's window as column indexes ordered by value, equal
    // values in arrival order.
    auto middle = [P](int c, const std::function<float(int)> &value) {
        int window[5];
        for (int j = -2; j <= 2; ++j)
            window[j + 2] = ((c + j) % P + P) % P;
        std::stable_sort(window, window + 5, [&](int x, int y) { return value(x) < value(y); });
        return value(window[2]);
    };
    for (int c = 0; c < C; ++c) {
        outA[row * C + c] =
            QVector2D(middle(c, [&](int k) { return a[k].x(); }), middle(c, [&](int k) { return a[k].y(); }));
        outB[row * C + c] =
            QVector2D(middle(c, [&](int k) { return b[k].x(); }), middle(c, [&](int k) { return b[k].y(); }));
    }
}

QVector2D angleWeightedShift(float vertexPhi, const std::vector<int> &indices, const QVector<OffsetSample> &samples)
{
    float sumPhi = 0.0f, sumTheta = 0.0f;
    double sumWeight = 0.0;
    for (const int i : indices) {
        if (i < 0 || i >= samples.size())
            continue;
        const OffsetSample &s = samples[i];
        float distance = std::fabs(s.match.phi0 - vertexPhi);
        // Takes the shorter way round the circle: angles 0.1 and 6.2 are 6.1 apart directly, but
        // about 0.18 across the seam.
        if (distance > float(kPi))
            distance = kTwoPi - distance;
        const float w = distance * s.weight;
        sumPhi += s.shiftPhi * w;
        sumTheta += s.shiftTheta * w;
        sumWeight += double(w);
    }
    // Written as a negated comparison so that a NaN sum also ends in a zero shift, like an empty
    // list or one whose weights are all 0.
    if (!(std::fabs(sumWeight) > 1e-10))
        return QVector2D();
    return QVector2D(float(double(sumPhi) / sumWeight), float(double(sumTheta) / sumWeight));
}

QVector2D gaussianWeightedShift(float vertexPhi, float vertexTheta, const std::vector<int> &indices,
                                const QVector<OffsetSample> &samples, const std::vector<SeamMatch> &matches)
{
    float sumPhi = 0.0f, sumTheta = 0.0f, sumG = 0.0f;
    for (const int a : indices) {
        // An index addresses samples and matches alike, so both lists must be in the same order.
        // Angles are read from matches because samples made for the median window don't carry
        // them.
        if (a < 0 || a >= samples.size() || size_t(a) >= matches.size())
            continue;
        float dphi = vertexPhi - matches[size_t(a)].phi0;
        if (dphi > float(kPi))
            dphi = kTwoPi - dphi;
        else if (dphi < -float(kPi))
            dphi += kTwoPi;
        const float dtheta = vertexTheta - matches[size_t(a)].theta0;
        // The weight falls with the squared angular distance: 1 at the match itself, about 0.37 at
        // 0.314 radians, about 0.02 at 0.628.
        const float g = std::exp(-4.0f * (dphi * dphi + dtheta * dtheta) / 0.39478421211242676f);
        sumPhi += samples[a].shiftPhi * g;
        sumTheta += samples[a].shiftTheta * g;
        sumG += g;
    }
    if (!(std::fabs(sumG) > 1e-10f))
        return QVector2D();
    return QVector2D(sumPhi / sumG, sumTheta / sumG);
}

// Takes the median of each component on its own and ignores the weights. A cell without matches
// gets a zero shift, the same value as a cell whose lenses agree.
QVector2D medianShift(const std::vector<int> &indices, const QVector<OffsetSample> &samples)
{
    std::vector<float> phi, theta;
    for (const int i : indices) {
        if (i < 0 || i >= samples.size())
            continue;
        phi.push_back(samples[i].shiftPhi);
        theta.push_back(samples[i].shiftTheta);
    }
    return QVector2D(medianOf(phi), medianOf(theta));
}

// ---- Weighted updater ----

WeightedOffsetsUpdating::WeightedOffsetsUpdating(void *ctx, RenderController *controller)
    : WeightedOffsetsUpdating(ctx, buffersOf(controller))
{}

WeightedOffsetsUpdating::WeightedOffsetsUpdating(void *ctx, LensBuffers buffers)
    : context(ctx)
    , m_buffers(std::move(buffers))
{
    const SphereVertexBuffer *lens0 = m_buffers ? m_buffers(0) : nullptr;
    if (lens0) {
        const SeamBandGrid g = SeamBandGrid::of(*lens0);
        // Negative counts are raised to 0 first, since two negative ones would multiply to a
        // plausible positive size.
        const long cells = long(std::max(g.bandRows, 0)) * long(std::max(g.columns(), 0));
        if (g.usable() && cells <= kMaxCells) {
            offsets0.resize(int(cells));
            offsets1.resize(int(cells));
        }
    }
}

void WeightedOffsetsUpdating::updateOffsets(const std::vector<SeamMatch> &matches)
{
    update(matches, Window::Weighted, false);
}

void WeightedOffsetsUpdating::updateOffsetsByLens(const std::vector<SeamMatch> &matches)
{
    update(matches, Window::Median, true);
}

void WeightedOffsetsUpdating::updateOffsetsByMedian(const std::vector<SeamMatch> &matches)
{
    update(matches, Window::Median, false);
}

// Every check comes before the first write, so a refused update leaves the history and the ring
// position as they were.
bool WeightedOffsetsUpdating::update(const std::vector<SeamMatch> &matches, Window window, bool lensByLens)
{
    const SphereVertexBuffer *b0 = m_buffers ? m_buffers(0) : nullptr;
    const SphereVertexBuffer *b1 = m_buffers ? m_buffers(1) : nullptr;
    if (!b0 || !b1)
        return false;
    const SeamBandGrid g0 = SeamBandGrid::of(*b0);
    const SeamBandGrid g1 = SeamBandGrid::of(*b1);
    // The grid comes from lens 0's mesh; lens 1 gives only its rows' origin.
    const int o = g0.phiIntervals();
    const int C = g0.columns();
    const int R = g0.bandRows;
    if (!g0.usable() || long(R) * long(C) > kMaxCells)
        return false;
    const float G = g0.columnStep();
    const float H = g0.rowStep();
    const float from[2] = {g0.thetaFrom, g1.thetaFrom};
    const int cells = R * C;

    // One list of match indexes per cell, at row * C + column, separately for each lens.
    std::vector<std::vector<int>> buckets[2];
    buckets[0].assign(size_t(cells), {});
    buckets[1].assign(size_t(cells), {});
    resizeTo(offsets0, cells);
    resizeTo(offsets1, cells);
    for (QVector<QVector2D> &slot : history)
        resizeTo(slot, cells);

    const float span = window == Window::Weighted ? kWeightedWindow : kMedianWindow;
    // Whole columns and rows within the window, rounded down: with columns 1.25 degrees apart, the
    // 12-degree window spans 12 / 1.25 = 9.6, so 9 to each side, and the 36-degree one 28.
    const int M = int(span / G);
    const int N = H > 0.0f ? int(span / H) : 0;
    auto add = [&](int lens, int column, int row, int k) {
        // Columns wrap round the ring once, while rows past the band's edges are dropped. A column
        // still out of range after one wrap is dropped as well.
        if (column < 0)
            column += C;
        else if (column >= C)
            column -= C;
        if (row < 0 || row >= R || column < 0 || column >= C)
            return;
        std::vector<std::vector<int>> &b = buckets[lens];
        // The seam column and its repeat at 2 pi are one place.
        if (column == 0 || column == o) {
            // Filing the match under both columns gives the two ends of the ring the same list, so
            // their shifts don't part at the seam.
            b[size_t(row * C)].push_back(k);
            b[size_t(row * C + o)].push_back(k);
        } else {
            b[size_t(row * C + column)].push_back(k);
        }
    };
    auto bin = [&](int lens, int k) {
        const SeamMatch &m = matches[size_t(k)];
        // Lens 0's columns run against phi0: a match at phi0 = 1.0 belongs at 5.28 on its mesh,
        // while phi1 is used as it is.
        const float phi = lens == 0 ? kTwoPi - m.phi0 : m.phi1;
        const float theta = lens == 0 ? m.theta0 : m.theta1;
        // Must precede the conversions below, because turning NaN or infinity into an int is
        // undefined; a band of no height would also divide by zero.
        if (!std::isfinite(phi) || !std::isfinite(theta) || !(H > 0.0f))
            return;
        // Adding a half before truncating picks the nearest column: 10.6 steps become 11.
        const int column = int(phi / G + 0.5f);
        const int row = int((theta - from[lens]) / H + 0.5f);
        for (int c = -M; c <= M; ++c) {
            for (int r = -N; r <= N; ++r) {
                if (window == Window::Weighted) {
                    int wrapped = column + c;
                    wrapped = wrapped < 0 ? wrapped + C : wrapped >= C ? wrapped - C : wrapped;
                    const float angle = float(wrapped) * G;
                    // The extents trade sides between the lenses because lens 0's angle is
                    // mirrored: what lies above phi0 lies below 2 pi - phi0. Both bounds are
                    // exclusive, so a match with zero extents reaches no cell.
                    const float below = lens == 0 ? m.extentB : m.extentA;
                    const float above = lens == 0 ? m.extentA : m.extentB;
                    if (!(angle > phi - below && angle < phi + above))
                        continue;
                }
                add(lens, column + c, row + r, k);
            }
        }
    };
    const int count = int(matches.size());
    // Either order fills the same lists, as each lens has its own buckets and k rises in both.
    if (lensByLens) {
        for (int lens = 0; lens < 2; ++lens)
            for (int k = 0; k < count; ++k)
                bin(lens, k);
    } else {
        for (int k = 0; k < count; ++k) {
            bin(0, k);
            bin(1, k);
        }
    }

    // One sample per match, in the same order, since the buckets hold match indexes that are used
    // to look up samples.
    QVector<OffsetSample> samples;
    samples.reserve(count);
    for (const SeamMatch &m : matches) {
        OffsetSample s;
        if (window == Window::Weighted) {
            s.match = m;
            s.weight = matchWeight(m);
        } else {
            s.match.factorA = s.match.factorB = 1.0f;
            s.weight = 1.0f;
        }
        // Each lens covers half the disagreement: phi0 = 1.00 and phi1 = 1.04 give a shift of
        // 0.02.
        s.shiftPhi = (m.phi1 - m.phi0) * 0.5f;
        s.shiftTheta = (m.theta1 - m.theta0) * 0.5f;
        samples.append(s);
    }

    QVector<QVector2D> rowA(C), rowB(C);
    for (int row = 0; row < R; ++row) {
        for (int c = 0; c < C; ++c) {
            const std::vector<int> &a = buckets[0][size_t(row * C + c)];
            const std::vector<int> &b = buckets[1][size_t(row * C + c)];
            if (window == Window::Weighted) {
                // The column angle is mirrored back here, because samples keep phi0 unmirrored.
                rowA[c] = angleWeightedShift(kTwoPi - float(c) * G, a, samples);
                rowB[c] = angleWeightedShift(float(c) * G, b, samples);
            } else {
                rowA[c] = medianShift(a, samples);
                rowB[c] = medianShift(b, samples);
            }
        }
        // Smoothing needs the complete row, so it runs after the column loop. Lens 0 goes to slot
        // ring and lens 1 to ring + 3, which keeps both lenses of one update at the same position.
        if (window == Window::Weighted)
            runningMedianFive(rowA, rowB, history[ring], history[ring + 3], row, C);
        else
            averageFiveCircular(rowA, rowB, history[ring], history[ring + 3], row, C);
    }
    // Moves on only after all rows are written; ring then points at the oldest slot, which the
    // next update overwrites.
    ring = ring == 2 ? 0 : ring + 1;
    return true;
}

void WeightedOffsetsUpdating::temporalMedian(int lens)
{
    if (lens < 0 || lens > 1)
        return;
    // Order doesn't matter to a median, so the slots are read as they lie, without regard to ring.
    // Slots not yet written count as zero: after one update, 0.02, 0, 0 gives 0, so a steady shift
    // first shows after the second.
    const QVector<QVector2D> *kept[3] = {&history[3 * lens], &history[3 * lens + 1], &history[3 * lens + 2]};
    QVector<QVector2D> &out = median[lens];
    out.resize(history[3 * lens + ring].size());
    // Scratch of its own per call: two updaters may run on two threads.
    for (int i = 0; i < out.size(); ++i) {
        float phi[3], theta[3];
        for (int s = 0; s < 3; ++s) {
            const QVector2D v = i < kept[s]->size() ? kept[s]->at(i) : QVector2D();
            phi[s] = v.x();
            theta[s] = v.y();
        }
        std::sort(phi, phi + 3);
        std::sort(theta, theta + 3);
        out[i] = QVector2D(phi[1], theta[1]);
    }
}

// Gives the same median as temporalMedian and also keeps one filter record per cell; the records'
// contents play no part in the result.
void WeightedOffsetsUpdating::temporalMedianWithFilters(int lens)
{
    if (lens < 0 || lens > 1)
        return;
    filters[lens].resize(history[3 * lens + ring].size());
    median[lens] = history[3 * lens + ring];
    temporalMedian(lens);
}

// ---- Grid updater ----

GridOffsetsUpdating::GridOffsetsUpdating(RenderController *controller)
    : m_buffers(buffersOf(controller))
{
    init();
}

GridOffsetsUpdating::GridOffsetsUpdating(LensBuffers buffers)
    : m_buffers(std::move(buffers))
{
    init();
}

void GridOffsetsUpdating::init()
{
    // Sized before the mesh check, so results can be indexed even when there is no lens mesh.
    for (auto &r : results)
        r.assign(size_t(columns), std::vector<QVector2D>(size_t(rows)));
    const SphereVertexBuffer *lens0 = m_buffers ? m_buffers(0) : nullptr;
    if (!lens0)
        return;
    const SeamBandGrid g = SeamBandGrid::of(*lens0);
    const long cells = long(std::max(g.bandRows, 0)) * long(std::max(g.columns(), 0));
    if (g.usable() && cells <= kMaxCells)
        for (QVector<QVector2D> &v : bandOffsets)
            v.resize(int(cells));
}

void GridOffsetsUpdating::updateGrid(const std::vector<SeamMatch> &matches)
{
    const SphereVertexBuffer *b0 = m_buffers ? m_buffers(0) : nullptr;
    const SphereVertexBuffer *b1 = m_buffers ? m_buffers(1) : nullptr;
    if (!b0 || !b1 || columns <= 0 || rows <= 0)
        return;
    const SeamBandGrid g0 = SeamBandGrid::of(*b0);
    const SeamBandGrid g1 = SeamBandGrid::of(*b1);
    // With the default 72 columns a cell is 5 degrees wide. Both lenses use the cell height of
    // lens 0's band, each measured from its own band's start.
    const float width = float(2.0 * kPi) / float(columns);
    const float height = (g0.thetaTo - g0.thetaFrom) / float(rows);
    if (!(height > 0.0f))
        return;
    // Per lens and cell, the shifts of the matches that fall in it.
    std::vector<std::vector<QVector2D>> cells[2];
    for (auto &c : cells)
        c.assign(size_t(columns) * size_t(rows), {});
    for (const SeamMatch &m : matches) {
        const QVector2D shift((m.phi1 - m.phi0) * 0.5f, (m.theta1 - m.theta0) * 0.5f);
        const float at[2][2] = {{(kTwoPi - m.phi0) / width, (m.theta0 - g0.thetaFrom) / height},
                                {m.phi1 / width, (m.theta1 - g1.thetaFrom) / height}};
        for (int lens = 0; lens < 2; ++lens) {
            // Outside the band or the circle a match has no cell.
            if (!(at[lens][0] >= 0.0f && at[lens][0] < float(columns) && at[lens][1] >= 0.0f
                  && at[lens][1] < float(rows)))
                continue;
            // Rounds down, as these are cells and not vertex columns: phi0 = 1.0 falls at 60.5,
            // column 60 on lens 0, and phi1 = 1.0 at 11.5, column 11 on lens 1.
            const int c = int(at[lens][0]);
            const int r = int(at[lens][1]);
            cells[lens][size_t(r) * size_t(columns) + size_t(c)].push_back(shift);
        }
    }
    for (int lens = 0; lens < 2; ++lens) {
        results[lens].assign(size_t(columns), std::vector<QVector2D>(size_t(rows)));
        for (int c = 0; c < columns; ++c) {
            // Carries the last median down the column, so a row without nearby matches takes the
            // value of the row above, or zero if none had any. It restarts for each column.
            QVector2D running;
            for (int row = 0; row < rows; ++row) {
                std::vector<float> phi, theta;
                for (int dc = -2; dc <= 2; ++dc) {
                    // This grid has no repeated end column, so it wraps over all its columns: from
                    // column 0 the neighbours are 70, 71, 1 and 2. Rows stop at the band's edges,
                    // so with two rows both cells of a column draw on the same matches.
                    const int cc = ((c + dc) % columns + columns) % columns;
                    for (int r = row - 1; r <= row + 1; ++r) {
                        if (r < 0 || r >= rows)
                            continue;
                        for (const QVector2D &s : cells[lens][size_t(r) * size_t(columns) + size_t(cc)]) {
                            phi.push_back(s.x());
                            theta.push_back(s.y());
                        }
                    }
                }
                if (!phi.empty())
                    running = QVector2D(medianOf(phi), medianOf(theta));
                results[lens][size_t(c)][size_t(row)] = running;
            }
        }
    }
    slot = 0;
}
