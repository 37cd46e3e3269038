#include "stitching/SectorShifts.h"

#include "stitching/KeypointDetection.h"
#include "stitching/KeypointMatching.h"
#include "stitching/Stitcher.h"

#include <QVector>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// A pixel-identical match would get an infinite weight; its distance is
// floored so the mean stays finite and such a match simply dominates.
constexpr float kMinMatchDistance = 1e-6f;
// A pair whose patches are less alike than a reliable sector's crops is no
// evidence of the shift: unrelated pairs (up to 1.0, inverted patches)
// would otherwise still carry weight and drag every estimate towards the
// mean of chance pairings, columns off on an aligned source.
constexpr float kReliableDistance = 0.25f;

struct ProcessSectorTask {
    Stitcher *stitcher = nullptr;
    int first = 0;
    int last = -1;
    const std::vector<int> *sectors = nullptr;
    // Counts finished chunks for the caller's acquire read after the map.
    std::atomic<int> *finished = nullptr;
};

void runProcessSectorTask(ProcessSectorTask &task)
{
    for (int i = task.first; i <= task.last; ++i)
        task.stitcher->shiftCalculator->processSector((*task.sectors)[size_t(i)]);
    if (task.finished)
        task.finished->fetch_add(1, std::memory_order_release);
}

cv::Mat rowsOf(const cv::Mat &stripe, const QRect &r)
{
    const cv::Rect rect(r.x(), r.y(), r.width(), r.height());
    const cv::Rect all(0, 0, stripe.cols, stripe.rows);
    if (stripe.empty() || r.height() <= 0 || (rect & all) != rect)
        return cv::Mat();
    return stripe(rect);
}

// The sector's extended rows of a stripe, the wrapped tail first.
cv::Mat crop(const cv::Mat &stripe, const QRect &rect, const QRect &tail)
{
    if (tail.height() != 0) {
        cv::Mat a = rowsOf(stripe, tail), b = rowsOf(stripe, rect), out;
        if (a.empty() || b.empty())
            return a.empty() ? b.clone() : a.clone();
        cv::vconcat(a, b, out);
        return out;
    }
    cv::Mat a = rowsOf(stripe, rect);
    return a.empty() ? cv::Mat() : a.clone();
}

} // namespace

cv::Point2f weightedMatchShift(const Stitcher &owner, const KeypointMatch *matches, int count)
{
    float sx = 0.0f, sy = 0.0f, sw = 0.0f;
    for (int i = 0; i < count; ++i) {
        const KeypointMatch &m = matches[i];
        const KeypointStats &a = owner.keypoints0[size_t(m.idx0)];
        const KeypointStats &b = owner.keypoints1[size_t(m.idx1)];
        const float weight = b.response * a.response * a.stdDev * b.stdDev / std::max(m.distance, kMinMatchDistance);
        sx += (a.x - b.x) * weight;
        sy += (a.y - b.y) * weight;
        sw += weight;
    }
    if (std::fabs(sw) > 1e-10f && std::isfinite(sw))
        return cv::Point2f(sx / sw, sy / sw);
    return std::isfinite(sx) && std::isfinite(sy) ? cv::Point2f(sx, sy) : cv::Point2f(0.0f, 0.0f);
}

float shiftedPatchDistance(const Stitcher &owner, const StitchSector &S, float dx, float dy)
{
    const float wL = float(owner.stripeWidthLow), W = float(owner.stripeWidth);
    const float hr = owner.extRowsHigh, lr = owner.extRowsLow;
    if (S.crop0Low.empty() || S.crop1Low.empty() || hr <= 0.0f)
        return 1.0f;
    const float dyL = dy * lr / hr;
    const float c = std::clamp(dx, -0.5f * wL, 0.5f * wL);
    // Beyond half the high width the windows of the unscaled clamp would
    // reach past the crops and compare repeated border columns: they are
    // narrowed to the overlap the shift leaves.
    const float ww = std::min(wL - std::fabs(c), wL - std::fabs(wL * dx / W));
    const float wh = lr - std::fabs(dyL);
    if (int(wh) <= 0 || int(ww) <= 0)
        return 1.0f;
    const float hx = 0.5f * (wL * dx / W), hy = 0.5f * dyL;
    const cv::Size size(int(std::lround(ww)), int(std::lround(wh)));
    cv::Mat P, Q;
    cv::getRectSubPix(S.crop0Low, size, cv::Point2f(0.5f * wL + hx, 0.5f * lr + hy), P);
    cv::getRectSubPix(S.crop1Low, size, cv::Point2f(0.5f * wL - hx, 0.5f * lr - hy), Q);
    cv::Scalar mp, sp, mq, sq;
    cv::meanStdDev(P, mp, sp);
    cv::meanStdDev(Q, mq, sq);
    if (std::fabs(sp[0]) < 1e-10 || std::fabs(sq[0]) < 1e-10)
        return 1.0f;
    return patchDistance(P, Q, float(mp[0]), float(mq[0]), float(sp[0]), float(sq[0]));
}

void SphereMeshShiftCalculator::processSector(int a)
{
    Stitcher &o = *stitcher;
    const int n = o.sectorsCount;
    if (a < 0 || a >= int(o.sectors.size()))
        return;
    StitchSector &S = o.sectors[size_t(a)];
    S.processed = true;
    S.referenceSector = 0;
    if (!o.static_stitch.isEmpty() && a < o.static_stitch.size() && !o.static_stitch.at(a).free)
        return;

    S.crop0High = crop(o.highStripe0, S.highRect, S.highTailRect);
    S.crop1High = crop(o.highStripe1, S.highRect, S.highTailRect);
    S.crop0Low = crop(o.lowStripe0, S.lowRect, S.lowTailRect);
    S.crop1Low = crop(o.lowStripe1, S.lowRect, S.lowTailRect);
    const int e = S.highTailRect.height() != 0 ? S.highTailRect.y() : S.highRect.y();
    const int H = o.stripeHeight;

    float sx = 0.0f, sy = 0.0f, d = 1.0f;
    if (o.keypointProcessing) {
        const int w = int(std::ceil(double(o.extWidth) / (kTwoPi / n)));
        const int first = int(double(a) - std::floor(w * 0.5));
        float end = float(e) + o.extRowsHigh;
        if (end >= float(H))
            end -= float(H);
        const bool wrapped = !(end > float(e));
        std::vector<KeypointMatch> taken;
        for (int j = 0; j < w; ++j) {
            const int ws = ((first + j) % n + n) % n;
            if (size_t(ws) >= o.sectorMatches.size())
                continue;
            for (int k : o.sectorMatches[size_t(ws)]) {
                const KeypointMatch &m = o.matches[size_t(k)];
                const float y0 = o.keypoints0[size_t(m.idx0)].y, y1 = o.keypoints1[size_t(m.idx1)].y;
                auto inRange = [&](float y) {
                    return wrapped ? (y >= float(e) || y <= end) : (y >= float(e) && y <= end);
                };
                if ((inRange(y0) || inRange(y1)) && m.distance <= kReliableDistance)
                    taken.push_back(m);
            }
        }
        std::sort(taken.begin(), taken.end(),
                  [](const KeypointMatch &x, const KeypointMatch &y) { return x.score < y.score; });
        const int count = std::min(int(taken.size()), 100);
        const cv::Point2f shift = weightedMatchShift(o, taken.data(), count);
        sx = shift.x;
        sy = shift.y;
        d = shiftedPatchDistance(o, S, sx, sy);
    } else {
        const int v = int(float(o.stripeWidth / 2 - 1) * 0.75f);
        float best = 1.0f;
        int bx = 0;
        for (int x = -v; x <= v; ++x) {
            const float q = shiftedPatchDistance(o, S, float(x), 0.0f);
            if (q < best) {
                best = q;
                bx = x;
            }
        }
        sx = float(bx);
        sy = 0.0f;
        d = best;
    }

    // The profile's own seam is always a candidate. Where a sector has few
    // good matches, their weighted mean lands between the true shift and
    // stray pairs, and such a blend can still match the crops well enough
    // to count as reliable and be held from then on: an aligned pair of
    // lenses came out misaligned, by how much depending on which frames
    // happened to be analysed.
    const float dProfile = shiftedPatchDistance(o, S, o.profileSeamShiftX, 0.0f);
    if (dProfile < d) {
        sx = o.profileSeamShiftX;
        sy = 0.0f;
        d = dProfile;
    }
    if (S.distance < 1.0f) {
        if (d > 0.15f && d > S.distance) {
            sx = S.shiftX;
            sy = S.shiftY;
            d = S.distance;
            ++S.keptCount;
        } else {
            S.keptCount = 0;
            const float dp = shiftedPatchDistance(o, S, S.shiftX, S.shiftY);
            if (d > dp) {
                sx = S.shiftX;
                sy = S.shiftY;
                d = dp;
            }
        }
    }
    S.shiftHistory.push_back(sx);
    while (S.shiftHistory.size() > 3)
        S.shiftHistory.erase(S.shiftHistory.begin());
    if (S.shiftHistory.size() == 3) {
        std::vector<float> sorted = S.shiftHistory;
        std::sort(sorted.begin(), sorted.end());
        S.shiftX = sorted[1];
    } else {
        S.shiftX = sx;
    }
    S.shiftY = sy;
    // The distance must describe the shift that is stored: the median can
    // keep an older column shift that matches far worse than d, and a wrong
    // shift carrying d would count as reliable and turn away every later
    // estimate that is not better than d.
    S.distance = S.shiftX == sx ? d : shiftedPatchDistance(o, S, S.shiftX, S.shiftY);
}

void SphereMeshShiftCalculator::processSectors(const std::vector<int> &list)
{
    Stitcher &o = *stitcher;
    const int threads = stitchThreadCount();
    const int c = int(list.size());
    const int chunk = std::max(1, int(std::ceil(float(c) / float(threads))));
    QVector<ProcessSectorTask> tasks;
    std::atomic<int> finished{0};
    for (const auto &[first, last] : chunkRanges(c, threads, chunk))
        tasks.append(ProcessSectorTask{stitcher, first, last, &list, &finished});
    if (tasks.size() == 1)
        runProcessSectorTask(tasks[0]);
    else
        QtConcurrent::blockingMap(tasks, runProcessSectorTask);
    if (finished.load(std::memory_order_acquire) != tasks.size())
        qWarning("SphereMeshShiftCalculator::processSectors: %d of %d chunks finished", finished.load(),
                 int(tasks.size()));

    const int n = int(o.sectors.size());
    const int R = std::clamp(o.sectorMedianWinRad, 0, std::max(0, n - 1));
    std::vector<std::pair<float, float>> table(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        table[size_t(i)] = {o.sectors[size_t(i)].shiftX, o.sectors[size_t(i)].shiftY};
    std::vector<float> xs, ys;
    for (int i = 0; i < n; ++i) {
        if (!o.sectors[size_t(i)].visible)
            continue;
        xs.clear();
        ys.clear();
        for (int j = i - R; j <= i + R; ++j) {
            const StitchSector &s = o.sectors[size_t(((j % n) + n) % n)];
            xs.push_back(s.shiftX);
            ys.push_back(s.shiftY);
        }
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        table[size_t(i)] = {xs[size_t(R)], ys[size_t(R)]};
    }
    for (int i = 0; i < n; ++i) {
        StitchSector &s = o.sectors[size_t(i)];
        const bool moved = s.shiftX != table[size_t(i)].first || s.shiftY != table[size_t(i)].second;
        s.shiftX = table[size_t(i)].first;
        s.shiftY = table[size_t(i)].second;
        // A shift taken over from the neighbours is judged on this sector's
        // own crops, like the median of the history above (sectors never
        // measured keep their state).
        if (moved && !s.crop0Low.empty() && !s.crop1Low.empty())
            s.distance = shiftedPatchDistance(o, s, s.shiftX, s.shiftY);
    }
}
