/*
 * Pairs keypoints of the two lenses whose patches could show the same detail and rates each pair
 * by correlation. match() sorts both lists into sectors by height, tests the most textured points
 * of neighbouring sectors through isCandidatePair(), and files the accepted pairs under the
 * sectors of both their points. It appends to its output and to the owner's sectorMatches, so the
 * caller empties both beforehand; otherwise old pairs would be filed again. The index of each
 * keypoint must be its position in the list passed in.
 */
#include "stitching/KeypointMatching.h"

#include "stitching/KeypointDetection.h"
#include "stitching/Stitcher.h"

#include <algorithm>
#include <cmath>

namespace {

bool keypointOrder(const KeypointStats &a, const KeypointStats &b)
{
    // match() cuts the sorted lists to their first entries, so invalid points must not take the
    // places of usable ones.
    if (a.valid != b.valid)
        return a.valid;
    return a.stdDev > b.stdDev;
}

// Moves `rect` by the other keypoint's patch offset and cuts it again from
// `stripe`; false when it leaves the stripe.
bool recut(const KeypointStats &other, cv::Rect rect, const cv::Mat &stripe, cv::Mat &patch, float &mean, float &sd)
{
    // If the other patch was pushed 3 pixels right of its point, a rectangle at x = 40 moves to
    // 43, and both patches are again off their points by the same amount.
    rect.x = int(other.offsetX + float(rect.x));
    rect.y = int(other.offsetY + float(rect.y));
    if (rect.x < 0 || rect.y < 0 || rect.x + rect.width > stripe.cols || rect.y + rect.height > stripe.rows)
        return false;
    patch = stripe(rect);
    cv::Scalar m, s;
    cv::meanStdDev(patch, m, s);
    mean = float(m[0]);
    sd = float(s[0]);
    return true;
}

} // namespace

float patchDistance(const cv::Mat &p, const cv::Mat &q, float mp, float mq, float sp, float sq)
{
    const int R = p.rows, C = p.cols;
    if (R <= 0 || C <= 0 || q.rows != R || q.cols != C)
        return 1.0f;
    float S = 0.0f;
    for (int y = 0; y < R; ++y) {
        const uchar *a = p.ptr<uchar>(y);
        const uchar *b = q.ptr<uchar>(y);
        for (int x = 0; x < C; ++x)
            S += (float(a[x]) - mp) * (float(b[x]) - mq);
    }
    // Subtracting the means and dividing by the deviations cancels brightness and contrast. Pixels
    // {10, 20} and {30, 50} have means 15 and 40 and deviations 5 and 10: S = 50 + 50 = 100, the
    // divisor is 2 * 5 * 10 = 100, and the distance is 0.
    return (1.0f - S / (float(R * C) * sp * sq)) * 0.5f;
}

KeypointMatch isCandidatePair(const KeypointMatcher *matcher, const cv::Mat &stripe0, const cv::Mat &stripe1,
                              const KeypointStats &a, const KeypointStats &b, int idx0, int idx1)
{
    KeypointMatch m;
    m.idx0 = idx0;
    m.idx1 = idx1;
    if (!a.valid || !b.valid) {
        m.valid = false;
        return m;
    }
    const Stitcher *owner = matcher->stitcher;
    // The stripe's height spans the full turn, so this is half a degree: 2 rows for a height of
    // 1440.
    if (double(std::fabs(a.y - b.y)) >= owner->stripeHeight * 0.5 / 360.0) {
        m.valid = false;
        return m;
    }
    const double d = double(a.x - b.x);
    const double C = stripe0.cols;
    if (d < -0.7 * C || d > 0.7 * C) {
        m.valid = false;
        return m;
    }
    cv::Mat pa = a.patch, pb = b.patch;
    float ma = a.mean, sa = a.stdDev, mb = b.mean, sb = b.stdDev;
    // An offset above half a pixel means the patch was pushed in from an edge. The other lens's
    // patch is then cut again with the same offset, along with its mean and deviation, which must
    // belong to the pixels compared.
    if (std::fabs(a.offsetX) > 0.5f || std::fabs(a.offsetY) > 0.5f) {
        if (!recut(a, b.patchRect, stripe1, pb, mb, sb)) {
            m.valid = false;
            return m;
        }
    }
    if (std::fabs(b.offsetX) > 0.5f || std::fabs(b.offsetY) > 0.5f) {
        if (!recut(b, a.patchRect, stripe0, pa, ma, sa)) {
            m.valid = false;
            return m;
        }
    }
    if (a.stdDev > 0.0f && b.stdDev > 0.0f && pa.size() == pb.size()) {
        m.distance = patchDistance(pa, pb, ma, mb, sa, sb);
        // A re-cut patch can be flat: no defined distance, the worst one.
        if (!std::isfinite(m.distance))
            m.distance = 1.0f;
        // The score divides by the deviations of the original patches, not of the re-cut ones, so
        // at equal distance a pair with more texture gets the smaller score.
        m.score = m.distance * m.distance / (b.stdDev * a.stdDev);
    } else {
        m.distance = 1.0f;
    }
    return m;
}

void KeypointMatcher::match(std::vector<KeypointStats> &keypoints0, std::vector<KeypointStats> &keypoints1,
                            std::vector<KeypointMatch> &out)
{
    Stitcher *owner = stitcher;
    const int n = owner->sectorsCount;
    // Rows per sector: a height of 1440 in 36 sectors gives 40, and y = 95 falls into sector 2.
    const float q = float(owner->stripeHeight) / float(n);
    std::vector<std::vector<int>> bins[2];
    bins[0].resize(size_t(n));
    bins[1].resize(size_t(n));
    owner->sectorMatches.resize(size_t(n));
    std::vector<KeypointStats> *lists[2] = {&keypoints0, &keypoints1};
    for (int l = 0; l < 2; ++l) {
        std::vector<KeypointStats> &list = *lists[l];
        for (size_t i = 0; i < list.size(); ++i) {
            // The clamp keeps a point on the bottom edge, or a rounded quotient, inside the bins.
            const int s = std::clamp(int(std::floor(list[i].y / q)), 0, n - 1);
            list[i].sector = s;
            bins[l][size_t(s)].push_back(int(i));
        }
    }
    pairTests = 0;
    const int M = owner->max_sector_matches;
    std::vector<KeypointStats> A, B;
    for (int s = 0; s < n; ++s) {
        A.clear();
        B.clear();
        for (int i : bins[0][size_t(s)])
            A.push_back(keypoints0[size_t(i)]);
        // The sector before 0 is the last one, as the stripe runs round the full circle.
        for (int i : bins[1][size_t((s - 1 + n) % n)])
            B.push_back(keypoints1[size_t(i)]);
        // With a single sector the previous one is the same sector, and its points would be added
        // twice.
        if (n > 1)
            for (int i : bins[1][size_t(s)])
                B.push_back(keypoints1[size_t(i)]);
        std::sort(A.begin(), A.end(), keypointOrder);
        std::sort(B.begin(), B.end(), keypointOrder);
        const int a1 = std::min(M, int(A.size())), a2 = std::min(2 * M, int(A.size()));
        const int b1 = std::min(M, int(B.size())), b2 = std::min(2 * M, int(B.size()));
        auto tryPairs = [&](int i0, int i1, int jEnd) {
            for (int i = i0; i < i1; ++i)
                for (int j = 0; j < jEnd; ++j) {
                    ++pairTests;
                    KeypointMatch k = isCandidatePair(this, owner->highStripe0, owner->highStripe1, A[size_t(i)],
                                                      B[size_t(j)], A[size_t(i)].index, B[size_t(j)].index);
                    if (k.valid)
                        out.push_back(k);
                }
        };
        // Strong points meet strong and middling ones, while middling points meet just the strong
        // ones. With M = 10 and enough points that is 10 * 20 + 10 * 10 = 300 tests per sector,
        // where pairing both groups fully would take 400.
        tryPairs(0, a1, b2);
        tryPairs(a1, a2, b1);
    }
    for (size_t k = 0; k < out.size(); ++k) {
        const KeypointMatch &m = out[k];
        if (m.idx0 < 0 || m.idx1 < 0 || size_t(m.idx0) >= keypoints0.size() || size_t(m.idx1) >= keypoints1.size())
            continue;
        const int s0 = keypoints0[size_t(m.idx0)].sector, s1 = keypoints1[size_t(m.idx1)].sector;
        // A pair across a sector border is listed under both sectors, so each can use it.
        owner->sectorMatches[size_t(s0)].push_back(int(k));
        if (s1 != s0)
            owner->sectorMatches[size_t(s1)].push_back(int(k));
    }
}
